#include "loop_watch.hpp"

#include <cstring>

#include "ascii.hpp"
#include "header_rules.hpp"

namespace {

// The bytes of the watched header's name, its colon included, passed
// over before its value.
constexpr auto XLOOP_NAME_SIZE = static_cast<std::uint16_t>(rule_tab[WATCH_RULE].name.size());

// One byte of an unfolded X-Loop value, compared with ours; white space
// before the first byte and after the last that matched is passed over.
void compare_value_byte(loop_watch &w, char c) {
  if (w.matched == 0 && is_blank(c))
    return;
  if (!w.past_value && w.matched < w.ours.size() && to_lower(c) == to_lower(w.ours[w.matched])) {
    ++w.matched;
    return;
  }
  if (is_blank(c))
    w.past_value = true; // only more white space may follow
  else
    w.differs = true;
}

} // namespace

loop_watch::loop_watch(const run_settings &settings) {
  if (!settings.detect_loops || !settings.xloop_value)
    return;
  ours = trimmed(view_of(settings.xloop_value));
  plain = ours.find_first_of("\r\n") == std::string_view::npos;
}

// A line end, CR LF or LF, is taken out where lines are unfolded, so the
// blank that begins a continuation line stays in the value.
void watch_bytes(loop_watch &w, const char *p, std::size_t n) {
  std::size_t i = w.name_left < n ? w.name_left : n;
  w.name_left = static_cast<std::uint16_t>(w.name_left - i);
  while (i < n && !w.differs) {
    if (w.matched > 0 && !w.past_value && !w.cr_waits && w.plain) {
      // Most of a value goes on matching ours, byte for byte; eight at a
      // time while they are the same bytes. (On a block of X-Loop headers
      // with the list's own value, a twentieth of the hand-off's work.)
      std::size_t run = n - i < w.ours.size() - w.matched ? n - i : w.ours.size() - w.matched;
      const char *o = w.ours.data() + w.matched;
      const char *q = p + i;
      std::size_t k = 0;
      for (std::uint64_t a, b; k + 8 <= run; k += 8) {
        std::memcpy(&a, q + k, 8);
        std::memcpy(&b, o + k, 8);
        if (a != b)
          break;
      }
      while (k < run &&
             (q[k] == o[k] || (q[k] != '\r' && q[k] != '\n' && to_lower(q[k]) == to_lower(o[k]))))
        ++k;
      w.matched += k;
      i += k;
      if (i == n)
        break;
    }
    char c = p[i++];
    if (c == '\n') {
      w.cr_waits = false;
      continue;
    }
    if (w.cr_waits)
      compare_value_byte(w, '\r');
    w.cr_waits = c == '\r';
    if (!w.cr_waits)
      compare_value_byte(w, c);
  }
}

void watch_header(loop_watch &w) {
  w.name_left = XLOOP_NAME_SIZE;
  w.matched = 0;
  w.cr_waits = w.past_value = w.differs = false;
}

void watch_header_ends(loop_watch &w) {
  if (!w.differs && w.matched == w.ours.size())
    w.found = true;
}
