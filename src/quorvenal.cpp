// quorvenal: cleans up the headers of a message for a mailing list, as a
// stage of the pipe that a mail transport agent runs from an alias file.

#include <cstdlib>
#include <cstring>

#include "header_filter.hpp"
#include "io.hpp"

// Kept in the binary so that ident(1) and strings(1) can tell the revision.
[[gnu::used]] static const char RCSid[] = "$Id: quorvenal.cpp " QUORVENAL_REVISION " $";

static constexpr char help_screen[] =
    "quorvenal - Written by the quorvenal developers in 2026.\n"
    "            It is free software under the MIT licence, without any warranty.\n"
    "\n"
    "Clean up headers in mail destined for a mailing list.\n"
    "\n"
    "--help|-h            Display this help screen\n"
    "--xloop|-x loop      Inserts X-Loop header\n"
    "\n"
    "Call it from the smail alias file as follows:\n"
    "  foo: \"|/usr/sbin/quorvenal|/usr/bin/smail -oi -q -f foo-request foo-redist\"\n";

// Writes the help screen to standard output, checked like the message.
static void help() {
  out_put(standard_output, help_screen, sizeof help_screen - 1);
  out_flush(standard_output);
}

// Applies the argument words to settings. Unknown words are ignored, so
// that an alias line written for another version still delivers mail.
// Ends the process after the help screen (0) or when the X-Loop value
// cannot be copied (1).
static void scan_options(int argc, char **argv, run_settings &settings) {
  for (int i = 1; i < argc; ++i) {
    const char *word = argv[i];
    if (word[0] != '-')
      continue;
    if (!std::strcmp(word, "-h") || !std::strcmp(word, "--help")) {
      help();
      std::exit(0);
    }
    if (!std::strcmp(word, "-r") || !std::strcmp(word, "--reply-to")) {
      settings.reply_to = true;
    } else if (!std::strcmp(word, "-x") || !std::strcmp(word, "--xloop")) {
      if (i + 1 == argc)
        continue; // no value: an earlier one stays
      const char *value = argv[++i];
      std::size_t size = std::strlen(value) + 1;
      auto *copy = static_cast<char *>(std::malloc(size));
      if (!copy)
        die("malloc() failed!");
      std::memcpy(copy, value, size);
      // The value it replaces is never read again: given back, so that a
      // leak checker sees a clean run when -x comes twice.
      std::free(const_cast<char *>(settings.xloop_value));
      settings.xloop_value = copy;
    }
  }
}

int main(int argc, char **argv) {
  // A process started with no argument words at all still needs a name.
  if (argc > 0 && argv[0])
    invocation_name = argv[0];

  run_settings settings;
  scan_options(argc, argv, settings);

  auto *inbuf = static_cast<char *>(std::malloc(INBUFSIZE));
  if (!inbuf)
    die("malloc(INBUFSIZE) failed!");

  filter_headers(settings, inbuf);
  out_flush(standard_output);
  // Given back so that a leak checker sees a clean run.
  std::free(inbuf);
  std::exit(0);
}
