// The mail log: one line to syslog (facility mail) for each posting that
// was not handed on whole, or was handed on without a line the admin asked
// for. The MTA may throw standard error away (Debian's Exim does for a
// pipe, sendmail logs it nowhere), so this is where a list admin finds why
// a posting did not arrive. A plain run logs nothing.
//
// The line is what glibc's syslog(3) sends to /dev/log, in the traditional
// form, local time:
//
//   <PRI>Mmm dd hh:mm:ss quorvenal[PID]: MESSAGE
//
// PRI is LOG_MAIL (16) plus the event's severity. MESSAGE is written in
// the key=value manner of Postfix's and sendmail's own lines: the
// posting's names first, each only where known, then what happened:
//
//   message-id=<20261222.GA4711@example.com>, mta-id=1vXy2Z-000Abc-7Q,
//     list=list@example.org, status=deferred (read() failed: Input/output error)
//
//   message-id  the posting's Message-ID as the filter read it, the
//               white space around it left out (mail_log_message_id);
//               Postfix (cleanup) and sendmail (msgid=) log the same
//               value when the posting comes in, so it joins the lines
//   mta-id      the MTA's own ID for the posting, where the MTA passes one
//               to the pipe (mta_posting_id): Exim's queue ID, which its
//               own lines begin with
//   list        the list's X-Loop value, with -x (mail_log_list)
//
// and then one of these, as one line each (DETAIL: the caller's parts):
//
//   event             severity  what follows the names
//   deferred          warning   status=deferred (DETAIL)
//   truncated         error     status=truncated (DETAIL)
//   dropped           notice    status=dropped (mail loop, X-Loop: DETAIL)
//   keep_signed_note  info      note=keep-signed (DETAIL)
//
// deferred: exit 75, nothing handed on, the MTA keeps the posting; DETAIL
// is the reason as standard error gives it. truncated: the stream form
// failed (exit 1) and the next stage read a copy cut where the failure
// came. dropped: the posting carried the list's own X-Loop (DETAIL, the
// list's value, which the posting's matched in any letter case). keep_signed_note: with -k, what
// the members' copies lack and why, e.g. a list header left out because the poster's signature
// covers it.
//
// Every byte that is not the program's own (a poster's Message-ID, X-Loop
// or anything in DETAIL) is escaped, so that nothing can break the line or
// inject another: a backslash is doubled; LF, CR and TAB are \n, \r, \t;
// any other byte below 0x20, DEL and every 8-bit byte is \xHH (two
// lower-case hex digits, always two). In the names a space is \x20 too, so
// that ", " separates fields there and nowhere else. Each part has a
// limit, past which it is cut, between escapes, and ends in "\..." (which
// no escaped byte makes): the Message-ID at 256 bytes as shown, the MTA's
// ID at 64, the list at 256; DETAIL takes what is left of the line, which
// is never longer than MAIL_LOG_LINE_MAX bytes in all. No line ends in a
// newline, as none that syslog(3) sends does.
//
// Sending: a Unix datagram socket to /dev/log, opened when the first line
// is sent (a run that logs nothing makes no system call for the log) and
// kept for the next: non-blocking and close-on-exec, above descriptor 2
// (never 0, 1 or 2, even when they are closed: syslog(3) would take one),
// the line sent with MSG_DONTWAIT and MSG_NOSIGNAL. A line that cannot go
// at once is dropped: no /dev/log, nobody reading it, a daemon whose queue
// is full, a stream socket there. The log never delays, fails or kills a
// posting, and errno is as it was. No allocation: the names are kept in
// static storage, the line is built on the stack.
#pragma once

#include <cstddef>
#include <ctime>
#include <initializer_list>
#include <string_view>

enum class log_event : unsigned char {
  deferred,
  truncated,
  dropped,
  keep_signed_note,
};

// A line is never longer, its header included.
inline constexpr std::size_t MAIL_LOG_LINE_MAX = 1024;

// The posting's Message-ID: the value of its Message-ID header as read
// (n bytes at value, any bytes, line ends and folding included). The white
// space around it (SP, TAB, CR, LF) is left out, and a bounded copy of the
// rest is kept: value need not outlive the call. n == 0 forgets it.
void mail_log_message_id(const char *value, std::size_t n);

// The list's X-Loop value (-x), shown as list=; nullptr forgets it. The
// text itself is used when a line is sent: it must stay (argv does).
void mail_log_list(const char *xloop_value);

// Sends one line of event with the names known so far; the parts of
// detail are written one after the other, escaped, as one text. Never
// fails, never blocks, keeps errno.
void mail_log(log_event event, std::initializer_list<std::string_view> detail);
// The same with parts as say() and die() take them.
void mail_log(log_event event, std::initializer_list<const char *> detail);

// The MTA's own ID for the posting, from the environment, or nullptr:
// Exim's MESSAGE_ID (16 characters with Exim 4.96, 1xkOwy-00005a-2I).
// Postfix's local(8) and sendmail's prog mailer pass none.
const char *mta_posting_id();

// The line mail_log sends, with the count parts of detail, built in line
// for the time when and the process ID pid; returns its length. For the
// tests.
std::size_t mail_log_line(char (&line)[MAIL_LOG_LINE_MAX], log_event event,
                          const std::string_view *detail, std::size_t count, const std::tm &when,
                          long pid);
