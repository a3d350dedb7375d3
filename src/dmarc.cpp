#include "dmarc.hpp"

#include "ascii.hpp"
#include "dns.hpp"

namespace {

// RFC 9989 4.10: at most eight queries for a From domain of any length.
constexpr std::size_t WALK_QUERIES_MAX = 8;

std::string_view without_dot(std::string_view d) {
  if (!d.empty() && d.back() == '.')
    d.remove_suffix(1);
  return d;
}

// The last two labels, or nothing where there are not two of them.
std::string_view last_two_labels(std::string_view d) {
  std::size_t dot = d.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == d.size())
    return {};
  std::size_t before = d.rfind('.', dot - 1);
  if (before == std::string_view::npos)
    return d;
  if (before + 1 == dot)
    return {};
  return part(d, before + 1);
}

bool is_wsp(char c) {
  return c == ' ' || c == '\t';
}

dmarc_policy policy_value(std::string_view v) {
  if (same_name(v, "none"))
    return dmarc_policy::none;
  if (same_name(v, "quarantine"))
    return dmarc_policy::quarantine;
  if (same_name(v, "reject"))
    return dmarc_policy::reject;
  return dmarc_policy::invalid;
}

// For a repeated tag: invalid counts only against absent.
dmarc_policy stricter(dmarc_policy a, dmarc_policy b) {
  auto rank = [](dmarc_policy p) {
    switch (p) {
    case dmarc_policy::absent:
      return 0;
    case dmarc_policy::invalid:
      return 1;
    case dmarc_policy::none:
      return 2;
    case dmarc_policy::quarantine:
      return 3;
    case dmarc_policy::reject:
      return 4;
    }
    return 0;
  };
  return rank(b) > rank(a) ? b : a;
}

bool enforcing(dmarc_policy p) {
  return p == dmarc_policy::quarantine || p == dmarc_policy::reject;
}

std::string_view policy_name(dmarc_policy p) {
  switch (p) {
  case dmarc_policy::quarantine:
    return "quarantine";
  case dmarc_policy::reject:
    return "reject";
  default:
    return "none";
  }
}

// The From domain in lower case, without a trailing dot, checked as a
// name to ask for, and where each of its labels begins.
struct domain_labels {
  std::string_view name;
  std::size_t count;
  std::size_t begin[DOMAIN_MAX / 2 + 1];
  char text[DOMAIN_MAX];
};

bool split_labels(std::string_view d, domain_labels &out) {
  d = without_dot(d);
  if (d.empty() || d.size() > DOMAIN_MAX)
    return false;
  out.count = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= d.size(); ++i) {
    if (i < d.size() && d[i] != '.') {
      if (d[i] <= ' ' || d[i] > '~')
        return false;
      out.text[i] = static_cast<char>(to_lower(d[i]));
      continue;
    }
    if (i == start || i - start > 63)
      return false;
    if (i < d.size())
      out.text[i] = '.';
    out.begin[out.count++] = start;
    start = i + 1;
  }
  out.name = {out.text, d.size()};
  return true;
}

// What one _dmarc name holds.
enum class held { failed, no_record, record };

// One lookup's state; its buffers are left as they come (no clearing of
// 8 KiB a lookup): each is written before it is read.
struct lookup {
  dmarc_result &result;
  text_out note;
  dns_resolver r;
  domain_labels labels;
  dns_answer answer;
  char text[DNS_PACKET_MAX];

  explicit lookup(dmarc_result &res) : result(res), note{res.note, sizeof res.note} {}

  std::string_view suffix(std::size_t label) const {
    return part(labels.name, labels.begin[label]);
  }

  // The _dmarc record of the domain's suffix from label on. Records that
  // do not begin with v=DMARC1 are not DMARC records, and two DMARC
  // records at one name count as none. A name too long to ask for
  // holds nothing.
  held ask_record(std::size_t label, dmarc_record &rec, bool &name_exists) {
    unsigned char wire[DNS_NAME_MAX];
    std::size_t size;
    name_exists = false;
    if (!dns_wire_name("_dmarc.", suffix(label), wire, size))
      return held::no_record;
    if (!dns_ask(r, wire, DNS_TYPE_TXT, answer))
      return held::failed;
    name_exists = answer.name_exists;
    int found = 0;
    dns_cursor c;
    std::size_t size_of_text;
    dmarc_record one;
    while (dns_next_txt(answer, c, text, size_of_text))
      if (read_dmarc_record(text, size_of_text, one) && found++ == 0)
        rec = one;
    return found == 1 ? held::record : held::no_record;
  }

  dmarc_result &unanswered() {
    result.verdict = dmarc_verdict::unanswered;
    note.put(r.failure);
    return result;
  }

  // The policy the record at label sets for the From domain: its p where
  // it is the domain's own record, else sp, or np where the domain does
  // not exist. Whether it exists the answer for its _dmarc name may have
  // told already (that name exists, so the domain does); else the domain
  // itself is asked.
  dmarc_result &apply(const dmarc_record &rec, std::size_t label, bool domain_exists) {
    dmarc_policy p = rec.p == dmarc_policy::absent ? dmarc_policy::none : rec.p;
    dmarc_policy sp = rec.sp == dmarc_policy::absent ? p : rec.sp;
    dmarc_policy np = rec.np == dmarc_policy::absent ? sp : rec.np;
    std::string_view tag = "p";
    dmarc_policy applied = p;
    bool missing = false;
    if (rec.p == dmarc_policy::invalid || rec.sp == dmarc_policy::invalid ||
        rec.np == dmarc_policy::invalid) {
      // As p=none where it gives a report address, else as no record:
      // not enforced either way (RFC 9989 4.10.1).
      result.verdict = dmarc_verdict::not_enforced;
      note.put("an invalid policy at _dmarc.");
      note.put(suffix(label));
      note.put(", taken as p=none");
      return result;
    }
    if (label != 0) {
      tag = rec.sp == dmarc_policy::absent ? "p" : "sp";
      applied = sp;
      if (enforcing(np) != enforcing(sp)) {
        if (!domain_exists) {
          unsigned char wire[DNS_NAME_MAX];
          std::size_t size;
          dns_wire_name("", labels.name, wire, size);
          if (!dns_ask(r, wire, DNS_TYPE_A, answer))
            return unanswered();
          domain_exists = answer.name_exists;
        }
        if (!domain_exists) {
          tag = "np";
          applied = np;
          missing = true;
        }
      }
    }
    result.verdict = enforcing(applied) ? dmarc_verdict::enforced : dmarc_verdict::not_enforced;
    note.put(tag);
    note.put("=");
    note.put(policy_name(applied));
    note.put(" at _dmarc.");
    note.put(suffix(label));
    if (missing) {
      note.put(": ");
      note.put(labels.name);
      note.put(" does not exist");
    }
    return result;
  }

  // RFC 9989 4.10.1: the From domain's own record; else the DNS tree walk
  // from its parent (or, for a domain of more than eight labels, from its
  // last seven) up to its last label, which stops at a record with psd=n
  // (that domain is the organisational domain) or psd=y (the domain one
  // label below it is); without either, the record nearest the root is
  // the organisational domain's. Its record applies; where the domain
  // below a psd=y record has none, the public suffix domain's does.
  dmarc_result &run() {
    dmarc_record rec{}, nearest{};
    bool domain_exists;
    held own = ask_record(0, rec, domain_exists);
    if (own == held::failed)
      return unanswered();
    if (own == held::record)
      return apply(rec, 0, true);
    bool any = false;
    std::size_t nearest_at = 0;
    std::size_t first = labels.count > WALK_QUERIES_MAX ? labels.count - (WALK_QUERIES_MAX - 1) : 1;
    for (std::size_t label = first; label < labels.count; ++label) {
      bool exists;
      held h = ask_record(label, rec, exists);
      if (h == held::failed)
        return unanswered();
      if (h == held::no_record)
        continue;
      if (rec.psd == 'n')
        return apply(rec, label, domain_exists);
      if (rec.psd == 'y') {
        if (any && nearest_at == label - 1)
          return apply(nearest, nearest_at, domain_exists);
        return apply(rec, label, domain_exists);
      }
      any = true;
      nearest = rec;
      nearest_at = label;
    }
    if (any)
      return apply(nearest, nearest_at, domain_exists);
    result.verdict = dmarc_verdict::not_enforced;
    note.put("no DMARC record");
    return result;
  }
};

} // namespace

bool may_align(std::string_view signer_d, std::string_view from_domain) {
  signer_d = without_dot(signer_d);
  from_domain = without_dot(from_domain);
  if (signer_d.empty() || from_domain.empty())
    return false;
  if (same_name(signer_d, from_domain))
    return true;
  std::string_view a = last_two_labels(signer_d), b = last_two_labels(from_domain);
  return !a.empty() && same_name(a, b);
}

bool read_dmarc_record(const char *text, std::size_t size, dmarc_record &rec) {
  std::string_view t(text, size);
  if (t.empty() || static_cast<char>(to_lower(t[0])) != 'v')
    return false;
  std::size_t at = 1;
  while (at < t.size() && is_wsp(t[at]))
    ++at;
  if (at == t.size() || t[at] != '=')
    return false;
  ++at;
  while (at < t.size() && is_wsp(t[at]))
    ++at;
  constexpr std::string_view version = "DMARC1"; // in this case alone
  if (part(t, at, version.size()) != version)
    return false;
  at += version.size();
  while (at < t.size() && is_wsp(t[at]))
    ++at;
  if (at != t.size() && t[at] != ';')
    return false;
  rec = {dmarc_policy::absent, dmarc_policy::absent, dmarc_policy::absent, 'u'};
  while (at < t.size()) {
    ++at; // the semicolon
    std::size_t end = t.find(';', at);
    if (end == std::string_view::npos)
      end = t.size();
    std::string_view tag = part(t, at, end - at);
    at = end;
    std::size_t equals = tag.find('=');
    if (equals == std::string_view::npos)
      continue;
    std::string_view name = trimmed(part(tag, 0, equals)), value = trimmed(part(tag, equals + 1));
    if (same_name(name, "p"))
      rec.p = stricter(rec.p, policy_value(value));
    else if (same_name(name, "sp"))
      rec.sp = stricter(rec.sp, policy_value(value));
    else if (same_name(name, "np"))
      rec.np = stricter(rec.np, policy_value(value));
    else if (same_name(name, "psd") && rec.psd == 'u' && value.size() == 1)
      rec.psd = static_cast<char>(to_lower(value[0])) == 'y'   ? 'y'
                : static_cast<char>(to_lower(value[0])) == 'n' ? 'n'
                                                               : 'u';
  }
  return true;
}

dmarc_result dmarc_lookup(std::string_view from_domain, int deadline_ms) {
  dmarc_result result;
  result.verdict = dmarc_verdict::unanswered;
  result.questions = 0;
  result.queries = 0;
  result.note[0] = 0;
  if (deadline_ms > DMARC_DEADLINE_MS)
    deadline_ms = DMARC_DEADLINE_MS;
  lookup l(result);
  if (!split_labels(from_domain, l.labels)) {
    l.note.put("no usable From domain");
    return result;
  }
  dns_begin(l.r, deadline_ms);
  l.run();
  dns_end(l.r);
  result.questions = l.r.questions;
  result.queries = l.r.queries;
  return result;
}
