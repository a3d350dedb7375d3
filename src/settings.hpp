// The settings of one run, filled from the command line before the
// message is read and only read afterwards.
#pragma once

#include <cstddef>
#include <string_view>

// A header line given on the command line (-A, -a, -I), in the order given.
struct header_edit {
  enum kind_t : unsigned char {
    add,           // add the line
    add_if_absent, // add it unless the input's kept headers have one of that name
    replace        // remove every header of that name, then add the line
  } kind;
  std::string_view line; // "Name: value" as given
  std::size_t name_len;  // the bytes of Name, without the colon
  bool removes_only;     // a replace with nothing after the colon adds nothing

  std::string_view name() const {
    return line.substr(0, name_len);
  }
};

struct run_settings {
  bool reply_to = false;             // also remove "Reply-To" headers
  const char *xloop_value = nullptr; // when set: remove "X-Loop", add our own
  bool detect_loops = false;         // with xloop_value: look for our own X-Loop
  bool keep_signed = false;          // keep what the poster's signatures cover
  header_edit *edits = nullptr;      // edit_count of them
  std::size_t edit_count = 0;
};
