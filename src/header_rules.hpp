// The rules a header line is judged by: the names known when the program
// is built, in one table, and the names given on the command line (-I,
// -a). A line is judged by its first bytes alone: it begins with a name
// when its first bytes are the name in any ASCII case.
#pragma once

#include <array>
#include <bit>
#include <cstddef>

#include "ascii.hpp"
#include "settings.hpp"

// When a rule of the table applies.
enum class rule_when : unsigned char { always, with_xloop, with_reply_to, loop_watch, message_id };

struct header_rule {
  std::string_view name;
  rule_when when;
};

// The table. A name with its colon is that name alone; one without is a
// prefix, so that X-Loop-Check: goes with X-Loop. The loop watch's name
// comes before "X-Loop", so that a line is compared with it before a
// removal ends the comparisons.
inline constexpr header_rule rule_tab[] = {
    // Trace and bounce addresses belong to the poster's delivery, not to
    // the list's, and the list sets its own Precedence.
    {"Return-Path:", rule_when::always},
    {"Received:", rule_when::always},
    {"Errors-To:", rule_when::always},
    {"Return-Receipt-To:", rule_when::always},
    {"Sender:", rule_when::always},
    {"Precedence:", rule_when::always},
    // The header the hand-off reads for the list's own value. An
    // X-Loop-Check: header carries no loop.
    {"X-Loop:", rule_when::loop_watch},
    // With -x: the list's own X-Loop replaces the poster's.
    {"X-Loop", rule_when::with_xloop},
    // With -r: the poster's Reply-To is not passed on.
    {"Reply-To", rule_when::with_reply_to},
    // Kept, and read: the mail log names a posting by it.
    {"Message-ID:", rule_when::message_id},
};

inline constexpr std::size_t RULE_COUNT = std::size(rule_tab);
static_assert(RULE_COUNT <= 32, "one bit a rule in an unsigned");

// The rule that applies when.
constexpr std::size_t rule_of(rule_when when) {
  std::size_t i = 0;
  while (rule_tab[i].when != when)
    ++i;
  return i;
}

// The rules that remove nothing: the loop watch's, and the Message-ID's.
inline constexpr std::size_t WATCH_RULE = rule_of(rule_when::loop_watch);
inline constexpr std::size_t MESSAGE_ID_RULE = rule_of(rule_when::message_id);

inline constexpr std::size_t LONGEST_RULE = [] {
  std::size_t longest = 0;
  for (const header_rule &r : rule_tab)
    longest = r.name.size() > longest ? r.name.size() : longest;
  return longest;
}();

// A name as it is compared: in lower case, with bit 0x20 marked where it
// has a letter. That bit maps the two cases of an ASCII letter onto each
// other and no other byte onto a letter; the other bytes ('-', ':') must
// match exactly.
struct folded_rule {
  unsigned char text[LONGEST_RULE];
  unsigned char case_bit[LONGEST_RULE];
  std::size_t size;
};

// Each name of the table folded, in an array of its own rather than
// through pointers, which the loader would have to relocate at every start.
inline constexpr auto folded_rules = [] {
  std::array<folded_rule, RULE_COUNT> f{};
  for (std::size_t i = 0; i < RULE_COUNT; ++i) {
    for (std::size_t k = 0; k < rule_tab[i].name.size(); ++k) {
      f[i].text[k] = to_lower(rule_tab[i].name[k]);
      f[i].case_bit[k] = is_letter(f[i].text[k]) ? 0x20 : 0;
    }
    f[i].size = rule_tab[i].name.size();
  }
  return f;
}();

// For each first byte, the rules whose name begins with it in either
// case, one bit each: a line is compared only with the names it may
// begin with, and most kept lines are told apart by their first byte.
inline constexpr auto rules_by_first_byte = [] {
  std::array<unsigned, 256> bits{};
  for (std::size_t i = 0; i < RULE_COUNT; ++i) {
    unsigned char c = folded_rules[i].text[0];
    bits[c] |= 1u << i;
    bits[is_letter(c) ? c ^ 0x20 : c] |= 1u << i;
  }
  return bits;
}();

// The names of -I and -a, folded once for the run.
struct given_name {
  const unsigned char *text;
  const unsigned char *case_bit;
  std::size_t size;
  bool removes;     // -I; else -a, which only looks for the name
  std::size_t edit; // the edit it comes from
};

// What the settings come to for the judging of a message's lines, worked
// out before it is read, with the marks of -a for that message.
struct filter_rules {
  unsigned in_force = 0; // the rules of the table that apply, one bit each
  std::size_t judge_len; // the leading bytes a line is judged on
  given_name *given = nullptr;
  std::size_t given_count = 0;
  byte_set given_first;    // the first bytes of the given names
  bool *present = nullptr; // for each edit of -a: a kept header has its name
  void *storage = nullptr;

  explicit filter_rules(const run_settings &settings);
  ~filter_rules();
  filter_rules(const filter_rules &) = delete;
  filter_rules &operator=(const filter_rules &) = delete;
};

// A header whose value the filter reads as it goes by.
enum class read_as : unsigned char {
  nothing,
  loop_value, // an X-Loop header, for the loop watch
  message_id, // the Message-ID, for the mail log
};

// A header line's fate.
struct line_fate {
  bool removed = false;
  bool names_given = false; // kept, and of a name of -a: see mark_present
  read_as read = read_as::nothing;
};

// The one rule by which a line is named: its first bytes are the name in
// any ASCII case; bytes before `from` are known to match. A line shorter
// than the name never begins with it.
inline bool begins_with(const char *line, std::size_t len, const unsigned char *text,
                        const unsigned char *case_bit, std::size_t size, std::size_t from) {
  if (len < size)
    return false;
  for (std::size_t i = from; i < size; ++i)
    if ((static_cast<unsigned char>(line[i]) | case_bit[i]) != text[i])
      return false;
  return true;
}

line_fate judge_given(const filter_rules &r, const char *line, std::size_t len);

// The fate of a header line from its first len bytes: judge_len of them,
// or the whole line where it is shorter.
[[gnu::always_inline]] inline line_fate judge(const filter_rules &r, const char *line,
                                              std::size_t len) {
  line_fate f;
  for (unsigned c = rules_by_first_byte[static_cast<unsigned char>(line[0])] & r.in_force; c;
       c &= c - 1) {
    auto i = static_cast<std::size_t>(std::countr_zero(c));
    const folded_rule &k = folded_rules[i];
    if (!begins_with(line, len, k.text, k.case_bit, k.size, 1))
      continue;
    if (i == WATCH_RULE || i == MESSAGE_ID_RULE) {
      f.read = i == WATCH_RULE ? read_as::loop_value : read_as::message_id;
      continue;
    }
    f.removed = true;
    return f;
  }
  if (r.given_count != 0 && r.given_first.has(line[0])) {
    line_fate g = judge_given(r, line, len);
    g.read = f.read;
    return g;
  }
  return f;
}

// Whether the rules add the line of edit i where the block ends: -A
// always, -a where no header the rules keep has its name, -I unless it
// only removes.
inline bool rules_add(const filter_rules &r, const run_settings &settings, std::size_t i) {
  const header_edit &e = settings.edits[i];
  return e.kind == header_edit::add             ? true
         : e.kind == header_edit::add_if_absent ? !r.present[i]
                                                : !e.removes_only;
}

// For a kept line of a name of -a (names_given): marks present[i] for
// each edit i of -a that names it.
void mark_present(filter_rules &r, const char *line, std::size_t len);
