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
  // is filtered as without -k; so is one whose signatures list more than
  // 512 different names, or names of more than 16 KiB in all.
  std::size_t block_max = 256 * 1024;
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
  bool held = false;    // -k had the block in hand (not beyond its bound)
  std::string envelope; // with held: the envelope line, written first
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

// The names a signature field lists in its h= tags, in lower case, in
// order: its value with every blank, CR and LF taken out, cut into
// tag=value at the semicolons.
inline std::vector<std::string> listed_names(const field &f) {
  std::string text = f.text();
  std::string value;
  for (char c : text.substr(text.find(':') + 1))
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n')
      value += c;
  std::vector<std::string> names;
  for (const std::string &tag : split(value, ';')) {
    std::size_t eq = tag.find('=');
    if (eq == std::string::npos || tag.substr(0, eq) != "h")
      continue;
    for (const std::string &name : split(tag.substr(eq + 1), ':'))
      if (!name.empty())
        names.push_back(lowered(name));
  }
  return names;
}

inline bool is_signature(const field &f) {
  std::string name = lowered(field_name(f));
  return name == "dkim-signature" || name == "arc-message-signature";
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

  // For each name, the most times one signature lists it.
  std::map<std::string, std::size_t> listed;
  std::set<std::string> distinct;
  std::size_t name_bytes = 0;
  for (const field &f : fields) {
    if (!is_signature(f))
      continue;
    std::map<std::string, std::size_t> in_this;
    for (const std::string &name : listed_names(f)) {
      if (name_bytes + name.size() > 16 * 1024)
        return filter_as_stream(message, opt);
      if (distinct.insert(name).second) {
        if (distinct.size() > 512)
          return filter_as_stream(message, opt);
        name_bytes += name.size();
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

  // A field is kept by the rules, or as one of the bottom `listed`
  // fields of its name.
  std::vector<bool> kept(fields.size());
  std::map<std::string, std::size_t> below;
  for (std::size_t i = fields.size(); i-- > 0;) {
    const field &f = fields[i];
    std::string name = lowered(field_name(f));
    bool by_rule = is_continuation(f.lines[0]) || !is_removed(f.lines[0], opt);
    bool is_signed = !name.empty() && below[name] < listed_of(name);
    if (!name.empty())
      ++below[name];
    kept[i] = by_rule || is_signed;
  }
  std::vector<std::string_view> kept_by_rule;
  for (const field &f : fields)
    if (!is_continuation(f.lines[0]) && !is_removed(f.lines[0], opt))
      kept_by_rule.push_back(f.lines[0]);

  result r;
  r.held = true;
  r.envelope = envelope;
  if (ended) {
    std::string_view eol = lines[block_lines - 1];
    for (const edit &e : opt.edits) {
      std::size_t n = listed_of(name_of(e));
      bool adds = e.kind == edit::add             ? n <= total_of(name_of(e))
                  : e.kind == edit::add_if_absent ? !has_kept_header(kept_by_rule, e) && n == 0
                                                  : !removes_only(e) && n == 0;
      if (adds)
        r.ours += e.line + std::string(eol);
    }
    if (opt.xloop)
      r.ours += xloop_line(opt, eol);
    if (listed_of("Precedence") <= total_of("Precedence"))
      r.ours += "Precedence: bulk" + std::string(eol);
    r.blank_line = eol;
    r.body_start = block_size;
  }
  r.output = envelope + r.ours;
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (kept[i])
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
