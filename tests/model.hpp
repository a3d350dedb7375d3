// A deliberately plain model of the header filter, for the tests: the
// whole message is cut into lines, and each line meets the rules in turn.
// It is written to be read and checked by eye, not to be fast: nothing is
// streamed, nothing is held across reads, no prefix is judged early. The
// fuzz target and the long-run test hold the streaming code against it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace model {

struct options {
  bool reply_to = false;            // -r
  std::optional<std::string> xloop; // -x value, the value as given
};

struct result {
  std::string output;
  // Where the body begins in the input, when the header block ended.
  std::optional<std::size_t> body_start;
  // The line that ended the header block ("\n" or "\r\n"), when it ended.
  std::string blank_line;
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

inline bool begins_with(std::string_view line, std::string_view name) {
  if (line.size() < name.size())
    return false;
  for (std::size_t i = 0; i < name.size(); ++i)
    if (lower(line[i]) != lower(name[i]))
      return false;
  return true;
}

// Every header name that removes a line in a run with these options.
inline std::vector<std::string_view> removed_names(const options &opt) {
  std::vector<std::string_view> names = {
      "Return-Path:", "Received:", "Errors-To:", "Return-Receipt-To:", "Sender:", "Precedence:"};
  if (opt.xloop)
    names.push_back("X-Loop");
  if (opt.reply_to)
    names.push_back("Reply-To");
  return names;
}

inline bool is_removed(std::string_view line, const options &opt) {
  for (std::string_view name : removed_names(opt))
    if (begins_with(line, name))
      return true;
  return false;
}

// What the filter adds where the header block ends, in the line end of
// the blank line that ended it.
inline std::string trailer(const options &opt, std::string_view eol) {
  std::string t;
  if (opt.xloop)
    t += "X-Loop: " + *opt.xloop + std::string(eol);
  t += "Precedence: bulk" + std::string(eol) + std::string(eol);
  return t;
}

inline result filter(std::string_view message, const options &opt) {
  result r;
  bool dropping = false;
  std::size_t offset = 0;
  for (std::string_view line : split_lines(message)) {
    offset += line.size();
    if (line == "\n" || line == "\r\n") {
      r.output += trailer(opt, line);
      r.output += message.substr(offset);
      r.body_start = offset;
      r.blank_line = line;
      return r;
    }
    bool continuation = line[0] == ' ' || line[0] == '\t';
    if (dropping && continuation)
      continue;
    dropping = is_removed(line, opt);
    if (!dropping)
      r.output += line;
  }
  return r;
}

} // namespace model
