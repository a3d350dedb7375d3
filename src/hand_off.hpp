// The hand-off: the filtered message is spooled to an unlinked file and,
// once whole, the mailer runs in this process's place with that file as
// its standard input.
#pragma once

#include "settings.hpp"

// Filters standard input into the spool through inbuf (INBUFSIZE bytes)
// and execs mailer (a null-terminated argument vector), whose exit status
// the transport agent then sees. A posting that carries our own X-Loop is
// dropped with status 0. Every failure before the exec ends the process
// with STATUS_TEMPFAIL, nothing handed on.
[[noreturn]] void hand_off(const run_settings &settings, char *inbuf, char **mailer);
