// quorvenal: cleans up the headers of a message for a mailing list, as a
// stage of the pipe that a mail transport agent runs from an alias file,
// or, given a mailer after "--", as the stage that hands the cleaned
// message to the mailer only once it is whole.

#include <csignal>
#include <cstdlib>

#include "command_line.hpp"
#include "hand_off.hpp"
#include "header_filter.hpp"
#include "io.hpp"

// Kept in the binary so that ident(1) and strings(1) can tell the revision.
[[gnu::used]] static const char RCSid[] = "$Id: quorvenal.cpp " QUORVENAL_REVISION " $";

// The input buffer, allocated once and kept for the whole run, whichever
// way the run ends (a leak checker sees it still held).
static char *inbuf;

int main(int argc, char **argv, char **envp) {
  // A process started with no argument words at all still needs a name.
  if (argc > 0 && argv[0])
    invocation_name = argv[0];
  environment = envp;

  run_settings settings;
  char **mailer = scan_options(argc, argv, settings);

  inbuf = static_cast<char *>(std::malloc(INBUFSIZE));
  if (!inbuf)
    die({"malloc(INBUFSIZE) failed!"});

  if (mailer)
    hand_off(settings, inbuf, mailer);
  // A write past a file size limit (RLIMIT_FSIZE, set by a ulimit or a
  // service manager) then fails with EFBIG and is reported like any other
  // failed write, instead of killing the process without a word.
  ignore_signal(SIGXFSZ);
  filter_headers(settings, inbuf, standard_output);
  out_close(standard_output);
  std::exit(0);
}
