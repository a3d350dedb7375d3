#include "header_rules.hpp"

#include <cstdint>
#include <cstdlib>

#include "io.hpp"

namespace {

constexpr unsigned rules_in_force(const run_settings &settings) {
  unsigned bits = 0;
  for (std::size_t i = 0; i < RULE_COUNT; ++i) {
    rule_when w = rule_tab[i].when;
    bool applies = w == rule_when::always || w == rule_when::message_id ||
                   (w == rule_when::with_xloop && settings.xloop_value) ||
                   (w == rule_when::with_reply_to && settings.reply_to) ||
                   (w == rule_when::loop_watch && settings.detect_loops && settings.xloop_value);
    bits |= applies ? 1u << i : 0;
  }
  return bits;
}

} // namespace

filter_rules::filter_rules(const run_settings &settings)
    : in_force(rules_in_force(settings)), judge_len(LONGEST_RULE) {
  // The names of -I and -a, folded, and the marks of -a, in one allocation.
  std::size_t count = 0;
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < settings.edit_count; ++i)
    if (settings.edits[i].kind != header_edit::add) {
      ++count;
      bytes += 2 * (settings.edits[i].name_len + 1);
    }
  if (count == 0)
    return;
  storage = std::malloc(count * sizeof(given_name) + settings.edit_count * sizeof(bool) + bytes);
  if (!storage)
    die({"malloc() failed!"});
  given = static_cast<given_name *>(storage);
  present = reinterpret_cast<bool *>(given + count);
  auto *text = reinterpret_cast<unsigned char *>(present + settings.edit_count);
  for (std::size_t i = 0; i < settings.edit_count; ++i) {
    const header_edit &e = settings.edits[i];
    present[i] = false;
    if (e.kind == header_edit::add)
      continue;
    std::size_t size = e.name_len + 1; // the colon too
    unsigned char *bit = text + size;
    for (std::size_t k = 0; k < size; ++k) {
      text[k] = to_lower(e.line[k]);
      bit[k] = is_letter(text[k]) ? 0x20 : 0;
    }
    given[given_count++] = {text, bit, size, e.kind == header_edit::replace, i};
    given_first.add_either_case(e.line[0]);
    if (size > judge_len)
      judge_len = size;
    text += 2 * size;
  }
}

filter_rules::~filter_rules() {
  std::free(storage);
}

line_fate judge_given(const filter_rules &r, const char *line, std::size_t len) {
  line_fate f;
  for (std::size_t i = 0; i < r.given_count; ++i) {
    const given_name &g = r.given[i];
    if (!begins_with(line, len, g.text, g.case_bit, g.size, 0))
      continue;
    if (g.removes) {
      f = {.removed = true};
      return f;
    }
    f.names_given = true;
  }
  return f;
}

void mark_present(filter_rules &r, const char *line, std::size_t len) {
  for (std::size_t i = 0; i < r.given_count; ++i) {
    const given_name &g = r.given[i];
    if (!g.removes && begins_with(line, len, g.text, g.case_bit, g.size, 0))
      r.present[g.edit] = true;
  }
}
