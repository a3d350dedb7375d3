// A deliberately plain model of the header filter, for the tests: the
// whole message is cut into lines, and each line meets the rules in turn.
// It is written to be read and checked by eye, not to be fast: nothing is
// streamed, nothing is held across reads, no prefix is judged early. The
// fuzz target and the long-run test hold the streaming code against it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace model {

// A header word of -A, -a or -I: "Name: value", as the command line
// accepts it (a name before a colon, no line break).
struct edit {
  enum kind_t { add, add_if_absent, replace } kind;
  std::string line;
};

struct options {
  bool reply_to = false;            // -r
  std::optional<std::string> xloop; // -x value, the value as given
  std::vector<edit> edits;          // -A, -a, -I in the order given
  bool keep_signed = false;         // -k
  // -k's bound: a header block longer than this, its empty line counted,
  // is filtered as without -k; so is one with more than 64 signatures, or
  // whose counted signatures list more than 512 different names, or
  // different names of more than 16 KiB in all.
  std::size_t block_max = 256 * 1024;
  // With -k, where the rules would break a signature that counts: what
  // the From domain's DMARC policy says.
  enum class policy { enforced, not_enforced, unanswered } dmarc = policy::enforced;
  // The domain of a From field, given whole, as the program's address
  // parser reads it ("" for none). The address grammar is held to its own
  // table of cases; the model takes it as given. Null: no From domain.
  std::string (*from_domain)(std::string_view field) = nullptr;
};

struct result {
  std::string output;
  // Where the body begins in the input, when the header block ended.
  std::optional<std::size_t> body_start;
  // The line that ended the header block ("\n" or "\r\n"), when it ended.
  std::string blank_line;
  // The lines the filter added, each with its line end; with -k they
  // stand at the top, after the envelope line, else before the empty line.
  std::string ours;
  bool held = false;      // -k had the block in hand (not beyond its bound)
  std::string envelope;   // with held: the envelope line and any lines that continue nothing
  bool looked_up = false; // the From domain's DMARC policy was asked for
};

// The bytes up to and including each line feed; the last line may lack one.
inline std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::size_t len = nl == std::string_view::npos ? text.size() : nl + 1;
    lines.push_back(text.substr(0, len));
    text.remove_prefix(len);
  }
  return lines;
}

// ASCII letters only: a zero byte or a CR is equal to nothing but itself.
inline char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

inline std::string lowered(std::string_view s) {
  std::string out;
  for (char c : s)
    out += lower(c);
  return out;
}

inline bool same_letters(std::string_view a, std::string_view b) {
  return lowered(a) == lowered(b);
}

inline bool begins_with(std::string_view line, std::string_view name) {
  return line.size() >= name.size() && same_letters(line.substr(0, name.size()), name);
}

inline bool is_blank_line(std::string_view line) {
  return line == "\n" || line == "\r\n";
}

inline bool is_continuation(std::string_view line) {
  return line[0] == ' ' || line[0] == '\t';
}

// "Name:" of an edit.
inline std::string name_with_colon(const edit &e) {
  return e.line.substr(0, e.line.find(':') + 1);
}

inline std::string name_of(const edit &e) {
  return e.line.substr(0, e.line.find(':'));
}

inline bool removes_only(const edit &e) {
  std::string after = e.line.substr(e.line.find(':') + 1);
  return e.kind == edit::replace && after.find_first_not_of(" \t") == std::string::npos;
}

// Every name that removes a line in a run with these options.
inline std::vector<std::string> removed_names(const options &opt) {
  std::vector<std::string> names = {
      "Return-Path:", "Received:", "Errors-To:", "Return-Receipt-To:", "Sender:", "Precedence:"};
  if (opt.xloop)
    names.push_back("X-Loop");
  if (opt.reply_to)
    names.push_back("Reply-To");
  for (const edit &e : opt.edits)
    if (e.kind == edit::replace)
      names.push_back(name_with_colon(e));
  return names;
}

inline bool is_removed(std::string_view line, const options &opt) {
  for (const std::string &name : removed_names(opt))
    if (begins_with(line, name))
      return true;
  return false;
}

// The input's header lines the rules keep, for -a.
inline bool has_kept_header(const std::vector<std::string_view> &kept_header_lines, const edit &e) {
  for (std::string_view line : kept_header_lines)
    if (begins_with(line, name_with_colon(e)))
      return true;
  return false;
}

inline std::string xloop_line(const options &opt, std::string_view eol) {
  return "X-Loop: " + *opt.xloop + std::string(eol);
}

// What the stream form adds where the header block ends, in the line end
// of the blank line that ended it, the blank line itself not counted.
inline std::string added_lines(const options &opt, std::string_view eol,
                               const std::vector<std::string_view> &kept_header_lines) {
  std::string t;
  for (const edit &e : opt.edits) {
    bool adds = e.kind == edit::add ||
                (e.kind == edit::add_if_absent && !has_kept_header(kept_header_lines, e)) ||
                (e.kind == edit::replace && !removes_only(e));
    if (adds)
      t += e.line + std::string(eol);
  }
  if (opt.xloop)
    t += xloop_line(opt, eol);
  t += "Precedence: bulk" + std::string(eol);
  return t;
}

inline result filter_as_stream(std::string_view message, const options &opt) {
  result r;
  bool dropping = false;
  std::vector<std::string_view> kept_header_lines;
  std::size_t offset = 0;
  for (std::string_view line : split_lines(message)) {
    offset += line.size();
    if (is_blank_line(line)) {
      r.ours = added_lines(opt, line, kept_header_lines);
      r.output += r.ours + std::string(line);
      r.output += message.substr(offset);
      r.body_start = offset;
      r.blank_line = line;
      return r;
    }
    if (dropping && is_continuation(line))
      continue;
    dropping = is_removed(line, opt);
    if (!dropping) {
      r.output += line;
      if (!is_continuation(line))
        kept_header_lines.push_back(line);
    }
  }
  return r;
}

// --- -k ---------------------------------------------------------------------

// A header field: its first line and its continuation lines. Lines that
// continue nothing (at the top of the block) make a field without a name.
struct field {
  std::vector<std::string_view> lines;
  std::string text() const {
    std::string t;
    for (std::string_view l : lines)
      t += l;
    return t;
  }
};

// The bytes before the colon of the first line, without the blanks before
// the colon; empty without a colon.
inline std::string field_name(const field &f) {
  if (is_continuation(f.lines[0]))
    return "";
  std::string_view first = f.lines[0];
  std::size_t colon = first.find(':');
  if (colon == std::string_view::npos || first.substr(0, colon).find('\n') != std::string::npos)
    return "";
  std::string name(first.substr(0, colon));
  while (!name.empty() && (name.back() == ' ' || name.back() == '\t'))
    name.pop_back();
  return name;
}

inline std::vector<std::string> split(const std::string &s, char sep) {
  std::vector<std::string> parts;
  std::string part;
  for (char c : s) {
    if (c == sep) {
      parts.push_back(part);
      part.clear();
    } else {
      part += c;
    }
  }
  parts.push_back(part);
  return parts;
}

// The tags of a signature field: tag=value at the semicolons of its value
// (after the first colon), empty ones skipped. False where the list does
// not parse: a tag without "=", a name empty or with a blank inside, a
// name twice, more than 64 tags.
inline bool split_tags(const field &f, std::vector<std::pair<std::string, std::string>> &tags) {
  std::string text = f.text();
  auto is_blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  auto trim = [&](std::string t) {
    while (!t.empty() && is_blank(t.front()))
      t.erase(t.begin());
    while (!t.empty() && is_blank(t.back()))
      t.pop_back();
    return t;
  };
  bool parses = true;
  for (const std::string &tag_text : split(text.substr(text.find(':') + 1), ';')) {
    if (trim(tag_text).empty())
      continue;
    std::size_t eq = tag_text.find('=');
    std::string name = eq == std::string::npos ? "" : trim(tag_text.substr(0, eq));
    if (name.empty() || name.find_first_of(" \t\r\n") != std::string::npos)
      parses = false;
    for (const auto &[other, value] : tags)
      if (other == name)
        parses = false;
    if (tags.size() == 64)
      parses = false;
    else
      tags.push_back({name, eq == std::string::npos ? "" : tag_text.substr(eq + 1)});
  }
  return parses;
}

inline std::string without_blanks(const std::string &s) {
  std::string out;
  for (char c : s)
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n')
      out += c;
  return out;
}

// The names a signature field lists in its h= tags, in lower case, in
// order, folding white space taken out.
inline std::vector<std::string> listed_names(const field &f) {
  std::vector<std::pair<std::string, std::string>> tags;
  split_tags(f, tags);
  std::vector<std::string> names;
  for (const auto &[name, value] : tags) {
    if (name != "h")
      continue;
    for (const std::string &n : split(without_blanks(value), ':'))
      if (!n.empty())
        names.push_back(lowered(n));
  }
  return names;
}

enum class signature_kind { none, dkim, arc };

inline signature_kind kind_of(const field &f) {
  std::string name = lowered(field_name(f));
  return name == "dkim-signature"          ? signature_kind::dkim
         : name == "arc-message-signature" ? signature_kind::arc
                                           : signature_kind::none;
}

// What a verifier needs of a signature: the tag list parses, and a
// DKIM-Signature has v=1, a, b, bh, d, s and h naming From; an
// ARC-Message-Signature i (1 to 50), a, b, bh, d, s and h; d a domain of
// at most 253 bytes.
struct signature_tags {
  bool well_formed = false;
  std::string domain;
  int instance = 0;
};

inline signature_tags tags_of(const field &f) {
  signature_tags t;
  std::vector<std::pair<std::string, std::string>> tags;
  bool parses = split_tags(f, tags);
  std::map<std::string, std::string> value;
  for (const auto &[name, v] : tags)
    value[name] = without_blanks(v);
  bool arc = kind_of(f) == signature_kind::arc;
  for (const char *needed : {"a", "b", "bh", "d", "s", "h", arc ? "i" : "v"})
    parses = parses && value.count(needed);
  if (!parses)
    return t;
  t.domain = value["d"];
  bool domain_ok = !t.domain.empty() && t.domain.size() <= 253;
  if (arc) {
    const std::string &i = value["i"];
    bool digits =
        !i.empty() && i.size() <= 2 && i.find_first_not_of("0123456789") == std::string::npos;
    t.instance = digits ? std::stoi(i) : 0;
    t.well_formed = domain_ok && t.instance >= 1 && t.instance <= 50;
  } else {
    bool from = false;
    for (const std::string &n : split(value["h"], ':'))
      from = from || lowered(n) == "from";
    t.well_formed = domain_ok && value["v"] == "1" && from;
  }
  return t;
}

// Same domain, or the same last two labels, ASCII case ignored, a final
// dot dropped.
inline bool may_align(std::string d, std::string from) {
  d = lowered(d);
  from = lowered(from);
  for (std::string *x : {&d, &from})
    if (!x->empty() && x->back() == '.')
      x->pop_back();
  if (d.empty() || from.empty())
    return false;
  if (d == from)
    return true;
  auto last_two = [](const std::string &x) -> std::string {
    std::vector<std::string> labels = split(x, '.');
    if (labels.size() < 2 || labels[labels.size() - 1].empty() || labels[labels.size() - 2].empty())
      return "";
    return labels[labels.size() - 2] + "." + labels[labels.size() - 1];
  };
  std::string a = last_two(d);
  return !a.empty() && a == last_two(from);
}

inline result filter(std::string_view message, const options &opt) {
  if (!opt.keep_signed)
    return filter_as_stream(message, opt);
  std::vector<std::string_view> lines = split_lines(message);
  std::size_t block_lines = 0;
  std::size_t block_size = 0;
  bool ended = false;
  for (std::string_view line : lines) {
    ++block_lines;
    block_size += line.size();
    if (is_blank_line(line)) {
      ended = true;
      break;
    }
  }
  if (block_size > opt.block_max)
    return filter_as_stream(message, opt);

  // The envelope line, "From sender date", stays first.
  std::size_t first = 0;
  std::string envelope;
  if (!lines.empty() && lines[0].substr(0, 5) == "From " && lines[0].back() == '\n') {
    envelope = lines[0];
    first = 1;
  }
  std::vector<field> fields;
  for (std::size_t i = first; i < block_lines - (ended ? 1 : 0); ++i) {
    if (fields.empty() || !is_continuation(lines[i]))
      fields.push_back({});
    fields.back().lines.push_back(lines[i]);
  }

  // The From domain, where there is one From field and it has one.
  std::string from_domain;
  std::size_t from_fields = 0;
  for (const field &f : fields)
    if (lowered(field_name(f)) == "from")
      ++from_fields;
  for (const field &f : fields)
    if (from_fields == 1 && opt.from_domain && lowered(field_name(f)) == "from")
      from_domain = opt.from_domain(f.text());

  // The signatures that count: a well-formed DKIM-Signature that may
  // align with the From domain (any, without one), and the
  // ARC-Message-Signatures of the highest well-formed instance.
  std::vector<const field *> signatures;
  for (const field &f : fields)
    if (kind_of(f) != signature_kind::none)
      signatures.push_back(&f);
  if (signatures.size() > 64)
    return filter_as_stream(message, opt);
  int highest_arc = 0;
  for (const field *f : signatures) {
    signature_tags t = tags_of(*f);
    if (kind_of(*f) == signature_kind::arc && t.well_formed)
      highest_arc = std::max(highest_arc, t.instance);
  }
  // For each name, the most times one counted signature lists it.
  std::map<std::string, std::size_t> listed;
  std::set<std::string> distinct;
  std::size_t name_bytes = 0;
  for (const field *f : signatures) {
    signature_tags t = tags_of(*f);
    bool counts = t.well_formed && (kind_of(*f) == signature_kind::arc
                                        ? t.instance == highest_arc
                                        : from_domain.empty() || may_align(t.domain, from_domain));
    if (!counts)
      continue;
    std::map<std::string, std::size_t> in_this;
    for (const std::string &name : listed_names(*f)) {
      if (distinct.insert(name).second) {
        name_bytes += name.size();
        if (distinct.size() > 512 || name_bytes > 16 * 1024)
          return filter_as_stream(message, opt);
      }
      ++in_this[name];
    }
    for (const auto &[name, n] : in_this)
      listed[name] = std::max(listed[name], n);
  }
  std::map<std::string, std::size_t> total;
  for (const field &f : fields)
    ++total[lowered(field_name(f))];
  auto listed_of = [&](const std::string &name) {
    auto it = listed.find(lowered(name));
    return it == listed.end() ? std::size_t{0} : it->second;
  };
  auto total_of = [&](const std::string &name) {
    auto it = total.find(lowered(name));
    return it == total.end() ? std::size_t{0} : it->second;
  };

  // A field covered by a counted signature: one of the bottom `listed`
  // fields of its name.
  std::vector<bool> covered(fields.size());
  std::map<std::string, std::size_t> below;
  for (std::size_t i = fields.size(); i-- > 0;) {
    std::string name = lowered(field_name(fields[i]));
    covered[i] = !name.empty() && below[name] < listed_of(name);
    if (!name.empty())
      ++below[name];
  }
  auto by_rule = [&](const field &f) {
    return is_continuation(f.lines[0]) || !is_removed(f.lines[0], opt);
  };
  std::vector<std::string_view> kept_by_rule;
  for (const field &f : fields)
    if (!is_continuation(f.lines[0]) && !is_removed(f.lines[0], opt))
      kept_by_rule.push_back(f.lines[0]);
  auto adds_by_rule = [&](const edit &e) {
    return e.kind == edit::add ||
           (e.kind == edit::add_if_absent && !has_kept_header(kept_by_rule, e)) ||
           (e.kind == edit::replace && !removes_only(e));
  };
  auto left_out = [&](const edit &e) {
    std::size_t n = listed_of(name_of(e));
    return e.kind == edit::add ? n > total_of(name_of(e)) : n > 0;
  };

  // A conflict: the rules remove a covered field, or add a line whose
  // absence is covered. Only then is the From domain's policy asked for;
  // enforced or unanswered, and the signatures win (without a From
  // domain too, with nothing to ask).
  bool conflict = false;
  for (std::size_t i = 0; i < fields.size(); ++i)
    conflict = conflict || (covered[i] && !by_rule(fields[i]));
  for (const edit &e : opt.edits)
    conflict = conflict || (adds_by_rule(e) && left_out(e));
  result r;
  r.looked_up = conflict && !from_domain.empty();
  bool honoured = conflict && (from_domain.empty() || opt.dmarc != options::policy::not_enforced);

  r.held = true;
  // Lines at the top that continue nothing stay there, before ours.
  std::size_t orphans = 0;
  while (orphans < fields.size() && is_continuation(fields[orphans].lines[0]))
    ++orphans;
  r.envelope = envelope;
  for (std::size_t i = 0; i < orphans; ++i)
    r.envelope += fields[i].text();
  if (ended) {
    std::string_view eol = lines[block_lines - 1];
    for (const edit &e : opt.edits)
      if (adds_by_rule(e) && !(honoured && left_out(e)))
        r.ours += e.line + std::string(eol);
    if (opt.xloop)
      r.ours += xloop_line(opt, eol);
    r.ours += "Precedence: bulk" + std::string(eol);
    r.blank_line = eol;
    r.body_start = block_size;
  }
  r.output = r.envelope + r.ours;
  for (std::size_t i = orphans; i < fields.size(); ++i)
    if (by_rule(fields[i]) || (honoured && covered[i]))
      r.output += fields[i].text();
  if (ended)
    r.output += r.blank_line + std::string(message.substr(block_size));
  return r;
}

// --- The loop watch -----------------------------------------------------------

inline std::string trimmed(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front()))
    s.remove_prefix(1);
  while (!s.empty() && blank(s.back()))
    s.remove_suffix(1);
  return std::string(s);
}

// Whether the header block holds an X-Loop: header whose value is ours:
// folded lines joined (a line end, CR LF or LF, taken out), white space
// around both values cut, ASCII case ignored.
inline bool loops(std::string_view message, std::string_view ours) {
  std::vector<field> fields;
  for (std::string_view line : split_lines(message)) {
    if (is_blank_line(line))
      break;
    if (fields.empty() || !is_continuation(line))
      fields.push_back({});
    fields.back().lines.push_back(line);
  }
  for (const field &f : fields) {
    if (!begins_with(f.lines[0], "X-Loop:"))
      continue;
    std::string text = f.text().substr(7), value;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\n' || (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n'))
        continue;
      value += text[i];
    }
    if (same_letters(trimmed(value), trimmed(ours)))
      return true;
  }
  return false;
}

} // namespace model
