// The loop watch of the hand-off: whether the header block holds an
// X-Loop header whose value is ours, so that a posting that has been
// round the list once is not sent round again. Values are compared as a
// reader sees them: white space around either removed, folded lines
// joined, ASCII case ignored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "settings.hpp"

struct loop_watch {
  std::string_view ours;       // our value, without white space around it
  bool plain = true;           // ours holds no CR or LF, which unfolding would take out
  bool found = false;          // an X-Loop header carries our value
  std::uint16_t name_left = 0; // bytes of its name not yet passed over
  std::size_t matched = 0;     // bytes of ours matched in the header being read
  bool cr_waits = false;       // a CR in the value, unless a line feed follows
  bool past_value = false;     // white space after what matched
  bool differs = false;

  explicit loop_watch(const run_settings &settings);
};

// An X-Loop header begins.
void watch_header(loop_watch &w);

// The next bytes of the X-Loop header being read, its name and line ends
// included.
void watch_bytes(loop_watch &w, const char *p, std::size_t n);

// The X-Loop header being read has ended, where a line begins that does
// not continue it.
void watch_header_ends(loop_watch &w);
