// The command line: one table of options that both forms read, the
// mistakes in an alias line that would lose the posting (refused before
// anything is read), the help screen and the version.
#pragma once

#include "settings.hpp"

// Reads the argument words into settings. Returns the mailer's words
// (argv from the word after "--", null-terminated), or null when there is
// no "--" and the message goes to standard output.
//
// A word that shows a mistake in the line (a pipe no shell acted on, a
// command in the stream form, an option's value left out, a header that
// is not one, in the hand-off form any word that is not an option) ends
// the process with STATUS_TEMPFAIL and one line naming the word, so that
// the transport agent keeps the posting until the line is mended. Then
// -h and -V end the process with 0 after the help screen or the version;
// a refused allocation ends it with failure_status.
char **scan_options(int argc, char **argv, run_settings &settings);
