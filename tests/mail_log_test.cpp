// The mail log (src/mail_log.hpp): the line byte for byte, what a poster's
// bytes become in it, its limit; then, as root in private mount namespaces
// (support/log_socket.hpp), the line at /dev/log beside the one glibc's
// syslog(3) sends, and the sockets that must never delay, fail or kill a
// posting: none, one nobody listens on, one whose reader stopped with its
// queue full, a stream socket; and descriptors 0, 1 and 2 closed, in a
// child of the test and in this binary run as a small program.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include "io.hpp"
#include "log_socket.hpp"
#include "mail_log.hpp"

namespace {

// The MTA's ID in the environment the program reads, which main is given
// and this test makes as the MTA would: nullptr takes it out.
void set_mta_id(const char *id) {
  if (id)
    setenv("MESSAGE_ID", id, 1);
  else
    unsetenv("MESSAGE_ID");
  environment = environ;
}

using test_support::log_socket;
using test_support::parse_syslog_line;
using test_support::syslog_line;

// 2 December 2026, 09:03:05: a day of one digit, which syslog(3) pads
// with a space.
std::tm a_morning() {
  std::tm t{};
  t.tm_year = 126;
  t.tm_mon = 11;
  t.tm_mday = 2;
  t.tm_hour = 9;
  t.tm_min = 3;
  t.tm_sec = 5;
  return t;
}

std::string line_of(log_event event, const std::vector<std::string_view> &detail,
                    const std::tm &when = a_morning(), long pid = 4711) {
  char line[MAIL_LOG_LINE_MAX];
  std::size_t n = mail_log_line(line, event, detail.data(), detail.size(), when, pid);
  return std::string(line, n);
}

constexpr std::string_view header = "<20>Dec  2 09:03:05 quorvenal[4711]: ";

// Nothing but printable ASCII: no byte of a poster's reaches the log as it came.
bool printable(const std::string &line) {
  for (unsigned char c : line)
    if (c < 0x20 || c > 0x7e)
      return false;
  return true;
}

std::string repeated(std::string_view piece, std::size_t times) {
  std::string s;
  for (std::size_t i = 0; i < times; ++i)
    s += piece;
  return s;
}

// Each test starts with no names known.
class mail_log_line_test : public ::testing::Test {
protected:
  void SetUp() override {
    forget_names();
  }
  void TearDown() override {
    forget_names();
  }
  static void forget_names() {
    mail_log_message_id(nullptr, 0);
    mail_log_list(nullptr);
    set_mta_id(nullptr);
  }
  static void message_id(std::string_view bytes) {
    mail_log_message_id(bytes.data(), bytes.size());
  }
};

// --- The line ---------------------------------------------------------------

struct form_row {
  const char *name;
  std::string message_id; // as the filter read it; empty: none
  const char *mta_id;     // MESSAGE_ID in the environment, or none
  const char *list;       // -x, or none
  log_event event;
  std::vector<std::string_view> detail;
  std::string line;
};

const std::vector<form_row> &form_rows() {
  static const std::vector<form_row> rows = {
      {"deferred_with_every_name",
       "<20261222.GA4711@example.com>",
       "1xkOwy-00005a-2I",
       "list@example.org",
       log_event::deferred,
       {"read() failed: ", "Input/output error"},
       "<20>Dec  2 09:03:05 quorvenal[4711]: message-id=<20261222.GA4711@example.com>, "
       "mta-id=1xkOwy-00005a-2I, list=list@example.org, status=deferred (read() failed: "
       "Input/output error)"},
      {"truncated_without_names",
       "",
       nullptr,
       nullptr,
       log_event::truncated,
       {"write() failed: No space left on device"},
       "<19>Dec  2 09:03:05 quorvenal[4711]: status=truncated (write() failed: No space left "
       "on device)"},
      {"dropped_with_the_carried_value",
       "<minutes.1@example.org>",
       nullptr,
       "list@example.org",
       log_event::dropped,
       {"list@Example.org"},
       "<21>Dec  2 09:03:05 quorvenal[4711]: message-id=<minutes.1@example.org>, "
       "list=list@example.org, status=dropped (mail loop, X-Loop: list@Example.org)"},
      {"keep_signed_note",
       "<minutes.1@example.org>",
       nullptr,
       "list@example.org",
       log_event::keep_signed_note,
       {"List-Id: <list.example.org>", " left out: the poster's signature covers List-Id"},
       "<22>Dec  2 09:03:05 quorvenal[4711]: message-id=<minutes.1@example.org>, "
       "list=list@example.org, note=keep-signed (List-Id: <list.example.org> left out: the "
       "poster's signature covers List-Id)"},
      {"mta_id_alone",
       "",
       "1xkOwy-00005a-2I",
       nullptr,
       log_event::deferred,
       {"x"},
       "<20>Dec  2 09:03:05 quorvenal[4711]: mta-id=1xkOwy-00005a-2I, status=deferred (x)"},
      {"list_alone",
       "",
       nullptr,
       "list@example.org",
       log_event::deferred,
       {"x"},
       "<20>Dec  2 09:03:05 quorvenal[4711]: list=list@example.org, status=deferred (x)"},
      // The value of a folded header as read: its white space around goes.
      {"message_id_folded",
       " \r\n\t<a@b>  \r\n",
       nullptr,
       nullptr,
       log_event::deferred,
       {"x"},
       "<20>Dec  2 09:03:05 quorvenal[4711]: message-id=<a@b>, status=deferred (x)"},
      {"message_id_of_white_space_alone",
       " \t\r\n",
       nullptr,
       nullptr,
       log_event::deferred,
       {"x"},
       "<20>Dec  2 09:03:05 quorvenal[4711]: status=deferred (x)"},
      {"empty_mta_id_and_list",
       "",
       "",
       "",
       log_event::deferred,
       {"x"},
       "<20>Dec  2 09:03:05 quorvenal[4711]: status=deferred (x)"},
      {"no_detail",
       "",
       nullptr,
       nullptr,
       log_event::deferred,
       {},
       "<20>Dec  2 09:03:05 quorvenal[4711]: status=deferred ()"},
  };
  return rows;
}

using test_support::PrintTo;

class line_form : public mail_log_line_test,
                  public ::testing::WithParamInterface<const form_row *> {};

TEST_P(line_form, is_byte_for_byte) {
  const form_row &row = *GetParam();
  message_id(row.message_id);
  if (row.mta_id)
    set_mta_id(row.mta_id);
  mail_log_list(row.list);
  std::string got = line_of(row.event, row.detail);
  EXPECT_EQ(test_support::escaped(got), test_support::escaped(row.line));
  std::optional<syslog_line> parsed = parse_syslog_line(got);
  ASSERT_TRUE(parsed) << got;
  EXPECT_EQ(parsed->facility, LOG_MAIL);
  EXPECT_EQ(parsed->ident, "quorvenal");
  EXPECT_EQ(parsed->pid, 4711);
}

INSTANTIATE_TEST_SUITE_P(mail_log, line_form,
                         ::testing::ValuesIn(test_support::row_addresses(form_rows())),
                         test_support::row_name);

// The date and time as syslog(3) writes them, "%h %e %T", and the PID.
TEST_F(mail_log_line_test, header_shows_local_date_and_time_and_the_process_id) {
  struct row {
    int mon, mday, hour, min, sec;
    long pid;
    std::string_view header;
  };
  for (const row &r : {
           row{0, 1, 0, 0, 0, 1, "<20>Jan  1 00:00:00 quorvenal[1]: "},
           row{1, 9, 23, 59, 59, 4194304, "<20>Feb  9 23:59:59 quorvenal[4194304]: "},
           row{5, 10, 12, 7, 30, 77, "<20>Jun 10 12:07:30 quorvenal[77]: "},
           row{11, 31, 9, 3, 5, 4711, "<20>Dec 31 09:03:05 quorvenal[4711]: "},
       }) {
    std::tm t{};
    t.tm_mon = r.mon;
    t.tm_mday = r.mday;
    t.tm_hour = r.hour;
    t.tm_min = r.min;
    t.tm_sec = r.sec;
    EXPECT_EQ(line_of(log_event::deferred, {"x"}, t, r.pid),
              std::string(r.header) + "status=deferred (x)");
  }
}

TEST_F(mail_log_line_test, severity_follows_the_event) {
  struct row {
    log_event event;
    int severity;
  };
  for (row r : {row{log_event::deferred, LOG_WARNING}, row{log_event::truncated, LOG_ERR},
                row{log_event::dropped, LOG_NOTICE}, row{log_event::keep_signed_note, LOG_INFO}}) {
    std::optional<syslog_line> l = parse_syslog_line(line_of(r.event, {"x"}));
    ASSERT_TRUE(l);
    EXPECT_EQ(l->facility, LOG_MAIL);
    EXPECT_EQ(l->severity, r.severity);
  }
}

// --- What a poster's bytes become --------------------------------------------

struct escape_row {
  const char *name;
  std::string message_id; // as read
  std::string shown;      // what follows "message-id="
};

const std::vector<escape_row> &escape_rows() {
  using namespace std::string_literals;
  static const std::vector<escape_row> rows = {
      {"plain", "<a.b-c_d+e@example.org>", "<a.b-c_d+e@example.org>"},
      {"cr_lf", "<a\r\nb@c>", "<a\\r\\nb@c>"},
      {"lf_that_would_start_a_line", "<a@b>\n<13>Dec  2 09:03:05 quorvenal[1]: status=sent",
       "<a@b>\\n<13>Dec\\x20\\x202\\x2009:03:05\\x20quorvenal[1]:\\x20status=sent"},
      {"nul", "<a\0b@c>"s, "<a\\x00b@c>"},
      {"tab", "<a\tb@c>", "<a\\tb@c>"},
      {"control_bytes", "<\x01\x1b\x7f@c>", "<\\x01\\x1b\\x7f@c>"},
      {"eight_bit", "<caf\xc3\xa9\xff@c>", "<caf\\xc3\\xa9\\xff@c>"},
      {"backslash", "<a\\b\\\\@c>", "<a\\\\b\\\\\\\\@c>"},
      {"backslash_before_x", "<\\x41@c>", "<\\\\x41@c>"},
      // A space would let the Message-ID forge the fields that follow it.
      {"forged_fields", "<a@b>, status=sent (delivered)", "<a@b>,\\x20status=sent\\x20(delivered)"},
      // 256 bytes shown at most, the mark included.
      {"fits_exactly", "<" + std::string(254, 'a') + ">", "<" + std::string(254, 'a') + ">"},
      {"one_byte_too_long", "<" + std::string(255, 'a') + ">",
       "<" + std::string(251, 'a') + "\\..."},
      {"five_kib", "<" + std::string(5 * 1024, 'a') + ">", "<" + std::string(251, 'a') + "\\..."},
      // Cut between escapes, never inside one.
      {"five_kib_of_control_bytes", "<" + std::string(5 * 1024, '\x01') + ">",
       "<" + repeated("\\x01", 62) + "\\..."},
      {"five_kib_of_backslashes", std::string(5 * 1024, '\\'), repeated("\\\\", 126) + "\\..."},
  };
  return rows;
}

class escaping : public mail_log_line_test,
                 public ::testing::WithParamInterface<const escape_row *> {};

TEST_P(escaping, of_a_message_id) {
  const escape_row &row = *GetParam();
  message_id(row.message_id);
  std::string got = line_of(log_event::deferred, {"x"});
  EXPECT_EQ(got, std::string(header) + "message-id=" + row.shown + ", status=deferred (x)");
  EXPECT_TRUE(printable(got)) << test_support::escaped(got);
}

INSTANTIATE_TEST_SUITE_P(mail_log, escaping,
                         ::testing::ValuesIn(test_support::row_addresses(escape_rows())),
                         test_support::row_name);

// The same rules in the other names and in the detail, where a space is a space.
TEST_F(mail_log_line_test, the_mta_id_list_and_detail_are_escaped_too) {
  set_mta_id("1xkOwy\n-00005a 2I");
  mail_log_list("list@example.org\r\\");
  using namespace std::string_view_literals;
  EXPECT_EQ(line_of(log_event::deferred,
                    {"open() of a temporary file in ", "/tmp/a\nb c\\\t\xe9\0"sv, " failed: x"}),
            std::string(header) +
                "mta-id=1xkOwy\\n-00005a\\x202I, list=list@example.org\\r\\\\, "
                "status=deferred (open() of a temporary file in /tmp/a\\nb c\\\\\\t\\xe9\\x00 "
                "failed: x)");
}

TEST_F(mail_log_line_test, the_mta_id_is_cut_at_64_bytes_and_the_list_at_256) {
  set_mta_id(std::string(100, 'm').c_str());
  std::string list(300, 'l');
  mail_log_list(list.c_str());
  EXPECT_EQ(line_of(log_event::deferred, {"x"}),
            std::string(header) + "mta-id=" + std::string(60, 'm') +
                "\\..., list=" + std::string(252, 'l') + "\\..., status=deferred (x)");
}

// --- The limit of a line -----------------------------------------------------

TEST_F(mail_log_line_test, a_detail_that_just_fits_is_whole_and_one_byte_more_is_cut) {
  const std::string opening = std::string(header) + "status=deferred (";
  const std::size_t room = MAIL_LOG_LINE_MAX - opening.size() - 1;
  std::string fits(room, 'd');
  EXPECT_EQ(line_of(log_event::deferred, {fits}), opening + fits + ")");
  std::string over(room + 1, 'd');
  std::string cut = line_of(log_event::deferred, {over});
  EXPECT_EQ(cut, opening + std::string(room - 4, 'd') + "\\...)");
  EXPECT_EQ(cut.size(), MAIL_LOG_LINE_MAX);
  // In a second part, an escape that would straddle the end.
  std::string escapes = line_of(log_event::deferred, {std::string(room - 1, 'd'), "\n"});
  EXPECT_EQ(escapes, opening + std::string(room - 4, 'd') + "\\...)");
  std::string two_escapes = line_of(log_event::deferred, {std::string(room - 4, 'd'), "\n", "\n"});
  EXPECT_EQ(two_escapes, opening + std::string(room - 4, 'd') + "\\n\\n)") << "they just fit";
}

TEST_F(mail_log_line_test, every_part_at_its_longest_still_makes_one_line_of_1024_bytes) {
  std::string id = "<" + std::string(5 * 1024, '\xff') + ">";
  message_id(id);
  set_mta_id(std::string(1024, '\n').c_str());
  std::string list(1024, ' ');
  mail_log_list(list.c_str());
  std::string detail(5 * 1024, '\x1b');
  // The longest PID a long can hold in ten digits.
  std::string got = line_of(log_event::keep_signed_note, {detail}, a_morning(), 2147483647);
  EXPECT_LE(got.size(), MAIL_LOG_LINE_MAX);
  EXPECT_TRUE(printable(got));
  std::optional<syslog_line> l = parse_syslog_line(got);
  ASSERT_TRUE(l) << got;
  EXPECT_EQ(l->pid, 2147483647);
  const std::string &m = l->message;
  std::size_t mta = m.find(", mta-id="), lst = m.find(", list="),
              note = m.find(", note=keep-signed (");
  ASSERT_NE(mta, std::string::npos);
  ASSERT_NE(lst, std::string::npos);
  ASSERT_NE(note, std::string::npos);
  // Each part cut between its escapes, the mark within its limit.
  EXPECT_EQ(m.substr(0, mta), "message-id=<" + repeated("\\xff", 62) + "\\...");
  EXPECT_EQ(m.substr(mta, lst - mta), ", mta-id=" + repeated("\\n", 30) + "\\...");
  EXPECT_EQ(m.substr(lst, note - lst), ", list=" + repeated("\\x20", 63) + "\\...");
  EXPECT_EQ(m.substr(m.size() - 5), "\\...)");
}

TEST_F(mail_log_line_test, a_name_set_again_replaces_the_last_and_an_empty_one_forgets_it) {
  message_id("<first@example.org>");
  message_id("<second@example.org>");
  mail_log_list("first@example.org");
  mail_log_list("second@example.org");
  EXPECT_EQ(line_of(log_event::deferred, {"x"}),
            std::string(header) +
                "message-id=<second@example.org>, list=second@example.org, status=deferred (x)");
  message_id("");
  mail_log_list(nullptr);
  EXPECT_EQ(line_of(log_event::deferred, {"x"}), std::string(header) + "status=deferred (x)");
}

TEST_F(mail_log_line_test, the_mta_id_comes_from_message_id_in_the_environment) {
  EXPECT_EQ(mta_posting_id(), nullptr);
  set_mta_id("");
  EXPECT_EQ(mta_posting_id(), nullptr);
  set_mta_id("1xkOwy-00005a-2I");
  ASSERT_NE(mta_posting_id(), nullptr);
  EXPECT_STREQ(mta_posting_id(), "1xkOwy-00005a-2I");
}

// --- At /dev/log ----------------------------------------------------------------

// How a child of the test ended, and what it wrote to its report.
struct child_end {
  bool exited = false;
  int status = -1;
  int signal = 0;
  pid_t pid = -1;
  std::string report;
};

std::string describe(const child_end &c) {
  std::string how = c.exited ? "exit status " + std::to_string(c.status)
                             : "killed by signal " + std::to_string(c.signal);
  if (!c.exited && c.signal == SIGALRM)
    how += " (its safety net: a call blocked)";
  return how + ", report: " + c.report;
}

// The safety net of a child that must not block: were it to, SIGALRM ends
// it and its test fails. Nothing waits for this time to pass.
constexpr unsigned safety_net_seconds = 60;

// Runs body in a child whose /dev/log is log; body's result is its exit
// status, and what it writes to the descriptor it is given, its report.
child_end in_child(const log_socket &log, const std::function<int(int report)> &body) {
  test_support::pipe_ends report = test_support::make_pipe();
  pid_t pid = fork();
  if (pid < 0)
    throw std::system_error(errno, std::generic_category(), "fork");
  if (pid == 0) {
    alarm(safety_net_seconds);
    if (const char *failure = test_support::use_as_dev_log(log.path().c_str())) {
      (void)!write(report.write.get(), failure, std::strlen(failure));
      _exit(99);
    }
    _exit(body(report.write.get()));
  }
  report.write.reset();
  child_end end;
  end.pid = pid;
  end.report = test_support::read_all(report.read.get());
  int status = 0;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR)
      throw std::system_error(errno, std::generic_category(), "waitpid");
  end.exited = WIFEXITED(status);
  end.status = end.exited ? WEXITSTATUS(status) : -1;
  end.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  return end;
}

void say(int fd, const std::string &text) {
  (void)!write(fd, text.data(), text.size());
}

// The posting's names, as the filter would give them.
void name_the_posting() {
  static const char id[] = "<20261222.GA4711@example.com>";
  mail_log_message_id(id, sizeof id - 1);
  mail_log_list("list@example.org");
  set_mta_id("1xkOwy-00005a-2I");
}

const std::string named_deferral =
    "message-id=<20261222.GA4711@example.com>, mta-id=1xkOwy-00005a-2I, list=list@example.org, "
    "status=deferred (read() failed: Input/output error)";

// A time zone of its own (UTC+05:30, no tzdata needed), so that a line in
// UTC would not pass for local time.
void in_a_zone_of_its_own() {
  setenv("TZ", "QRV-05:30", 1);
  tzset();
}

// The line as glibc's syslog(3) sends it, beside the module's own from the
// const char * parts and from the string_view parts: the same datagram but
// for the time, which is local time for both.
TEST(mail_log_at_dev_log, is_what_syslog_sends_but_for_the_time) {
  SKIP_WITHOUT_DEV_LOG();
  log_socket log;
  child_end c = in_child(log, [](int report) {
    in_a_zone_of_its_own();
    name_the_posting();
    errno = EDOM;
    mail_log(log_event::deferred, {"read() failed: ", "Input/output error"});
    if (errno != EDOM)
      say(report, "errno changed by the const char * form; ");
    using namespace std::string_view_literals;
    mail_log(log_event::deferred, {"read() failed: "sv, "Input/output error"sv});
    if (errno != EDOM)
      say(report, "errno changed by the string_view form; ");
    openlog("quorvenal", LOG_PID, LOG_MAIL);
    syslog(LOG_WARNING, "%s", named_deferral.c_str());
    closelog();
    return 0;
  });
  ASSERT_TRUE(c.exited && c.status == 0 && c.report.empty()) << describe(c);
  std::vector<std::string> got = log.received();
  ASSERT_EQ(got.size(), 3u);
  std::optional<syslog_line> ours = parse_syslog_line(got[0]), glibc = parse_syslog_line(got[2]);
  ASSERT_TRUE(ours) << test_support::escaped(got[0]);
  ASSERT_TRUE(glibc) << test_support::escaped(got[2]) << ": glibc's form is no longer this one";
  EXPECT_EQ(got[0], got[1]);
  EXPECT_EQ(ours->facility, LOG_MAIL);
  EXPECT_EQ(ours->severity, LOG_WARNING);
  EXPECT_EQ(ours->ident, "quorvenal");
  EXPECT_EQ(ours->pid, c.pid);
  EXPECT_EQ(ours->message, named_deferral);
  // Byte for byte glibc's, timestamp aside; that within a second or so
  // of glibc's, which a line in another zone would not be.
  std::string ours_untimed = got[0], glibc_untimed = got[2];
  ours_untimed.erase(4, 15);
  glibc_untimed.erase(4, 15);
  EXPECT_EQ(test_support::escaped(ours_untimed), test_support::escaped(glibc_untimed));
  int apart = (glibc->seconds_of_day - ours->seconds_of_day + 86400) % 86400;
  EXPECT_LE(apart, 2) << ours->timestamp << " and glibc's " << glibc->timestamp;
}

// What each socket leaves of a line: nothing, and the call returns at once
// with errno as it was, a second line too (through the socket the first
// opened). A call that blocked would meet the child's safety net.
TEST(mail_log_at_dev_log, never_holds_up_a_posting_whatever_the_socket) {
  SKIP_WITHOUT_DEV_LOG();
  struct row {
    const char *name;
    log_socket::kind kind;
  };
  for (row r : {row{"missing", log_socket::kind::missing},
                row{"nobody listening", log_socket::kind::unheard},
                row{"reader stopped with its queue full", log_socket::kind::full},
                row{"stream socket", log_socket::kind::stream}}) {
    SCOPED_TRACE(r.name);
    log_socket log(r.kind);
    child_end c = in_child(log, [](int report) {
      name_the_posting();
      for (int line = 1; line <= 2; ++line) {
        errno = EDOM;
        mail_log(log_event::deferred, {"read() failed: ", "Input/output error"});
        if (errno != EDOM)
          say(report,
              "line " + std::to_string(line) + " changed errno to " + std::to_string(errno) + "; ");
      }
      say(report, "returned");
      return 0;
    });
    EXPECT_TRUE(c.exited && c.status == 0 && c.report == "returned") << describe(c);
    std::vector<std::string> left = log.received();
    if (r.kind == log_socket::kind::full) {
      EXPECT_EQ(left.size(), log.filled()) << "a line got into the full queue";
      for (const std::string &d : left)
        EXPECT_EQ(d, "filler");
    } else {
      EXPECT_TRUE(left.empty());
    }
    EXPECT_FALSE(log.connection_waiting()) << "a stream connection was opened to /dev/log";
  }
}

// The full queue blocks whoever sends to it without care: glibc's syslog(3)
// sleeps in the send until the reader reads, which it never does.
TEST(mail_log_at_dev_log, a_full_queue_blocks_syslog_which_is_why_the_line_goes_without_it) {
  SKIP_WITHOUT_DEV_LOG();
  log_socket log(log_socket::kind::full);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    alarm(safety_net_seconds);
    if (test_support::use_as_dev_log(log.path().c_str()))
      _exit(99);
    openlog("quorvenal", LOG_PID | LOG_NDELAY, LOG_MAIL);
    syslog(LOG_WARNING, "%s", "status=deferred (x)");
    _exit(0);
  }
  const std::vector<long> send_calls{SYS_sendto, SYS_sendmsg, SYS_write};
  test_support::wait_until(
      [&] {
        return test_support::process_ended(pid) || test_support::sleeps_in(pid, pid, send_calls);
      },
      "syslog(3) blocks or returns");
  bool blocked = test_support::sleeps_in(pid, pid, send_calls);
  if (blocked)
    kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(blocked) << "syslog(3) returned: the child ended with wait status " << status;
}

// Which of the process's descriptors are sockets.
std::set<int> socket_descriptors() {
  std::set<int> found;
  DIR *dir = opendir("/proc/self/fd");
  if (!dir)
    return found;
  int own = dirfd(dir);
  while (dirent *e = readdir(dir)) {
    int fd = std::atoi(e->d_name);
    struct stat st;
    if (e->d_name[0] != '.' && fd != own && fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode))
      found.insert(fd);
  }
  closedir(dir);
  return found;
}

// With 0, 1 and 2 closed, as a careless caller may start the program, the
// log's socket lands above them, non-blocking and close-on-exec, and no
// socket is opened before a line is sent. Returns the problems found, or
// nothing.
std::string log_with_0_1_2_closed() {
  std::string problems;
  for (int fd = 0; fd <= 2; ++fd)
    if (fcntl(fd, F_GETFD) >= 0)
      problems += "descriptor " + std::to_string(fd) + " is open before; ";
  std::set<int> before = socket_descriptors();
  name_the_posting();
  if (socket_descriptors() != before)
    problems += "the names opened a socket; ";
  mail_log(log_event::deferred, {"read() failed: ", "Input/output error"});
  mail_log(log_event::deferred, {"read() failed: ", "Input/output error"});
  for (int fd = 0; fd <= 2; ++fd)
    if (fcntl(fd, F_GETFD) >= 0)
      problems += "descriptor " + std::to_string(fd) + " is open after; ";
  std::set<int> opened;
  for (int fd : socket_descriptors())
    if (!before.count(fd))
      opened.insert(fd);
  if (opened.size() != 1)
    problems += std::to_string(opened.size()) + " sockets opened for two lines; ";
  for (int fd : opened) {
    if (fd <= 2)
      problems += "the socket is descriptor " + std::to_string(fd) + "; ";
    if (!(fcntl(fd, F_GETFD) & FD_CLOEXEC))
      problems += "the socket is not close-on-exec; ";
    if (!(fcntl(fd, F_GETFL) & O_NONBLOCK))
      problems += "the socket blocks; ";
  }
  return problems;
}

TEST(mail_log_at_dev_log, takes_no_descriptor_of_0_1_2_when_they_are_closed) {
  SKIP_WITHOUT_DEV_LOG();
  log_socket log;
  child_end c = in_child(log, [](int report) {
    close(0);
    close(1);
    close(2);
    say(report, log_with_0_1_2_closed());
    return 0;
  });
  EXPECT_TRUE(c.exited && c.status == 0 && c.report.empty()) << describe(c);
  std::vector<std::string> got = log.received();
  ASSERT_EQ(got.size(), 2u);
  for (const std::string &d : got) {
    std::optional<syslog_line> l = parse_syslog_line(d);
    ASSERT_TRUE(l) << test_support::escaped(d);
    EXPECT_EQ(l->message, named_deferral);
  }
}

// The same in a program started with 0, 1 and 2 closed: this binary,
// through the command runner, which gives it the socket as /dev/log.
constexpr char closed_descriptors_word[] = "--log-with-0-1-2-closed";

std::string this_binary() {
  char path[4096];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : std::string();
}

TEST(mail_log_at_dev_log, a_program_started_with_0_1_2_closed_logs_through_the_command_runner) {
  SKIP_WITHOUT_DEV_LOG();
  log_socket log;
  test_support::run_options o;
  o.args = {closed_descriptors_word};
  o.in = test_support::input_kind::closed;
  o.out = test_support::output_kind::closed;
  o.err = test_support::error_kind::closed;
  o.use_wrapper = false; // the program is this test binary, not quorvenal
  test_support::run_result r = test_support::run_with_dev_log(log, this_binary(), o);
  EXPECT_TRUE(r.exited && r.status == 0)
      << test_support::describe(r) << " (1: a problem, 99: no namespace)";
  std::vector<std::string> got = log.received();
  ASSERT_EQ(got.size(), 2u);
  std::optional<syslog_line> l = parse_syslog_line(got[0]);
  ASSERT_TRUE(l) << test_support::escaped(got[0]);
  EXPECT_EQ(l->message, named_deferral);
}

// --- The fixture itself ------------------------------------------------------------

// A command of this machine's gets the socket as /dev/log, and the private
// /dev the device nodes a program needs.
TEST(log_socket_fixture, a_command_logs_to_the_socket_in_its_private_dev) {
  SKIP_WITHOUT_DEV_LOG();
  std::string logger = test_support::find_program("logger");
  if (logger.empty())
    GTEST_SKIP() << "logger (Debian package bsdutils) is not installed";
  log_socket log;
  test_support::run_options o;
  o.args = {"-c",
            "test -c /dev/null && test -c /dev/urandom && test -S /dev/log && test -d /dev/shm && "
            "exec \"$0\" -t probe -- hello",
            logger};
  o.use_wrapper = false;
  test_support::run_result r = test_support::run_with_dev_log(log, "/bin/sh", o);
  EXPECT_TRUE(r.exited && r.status == 0) << test_support::describe(r);
  std::string got = log.next();
  EXPECT_TRUE(got.ends_with(" probe: hello") || got.ends_with(" probe: hello\n"))
      << test_support::escaped(got);
  EXPECT_TRUE(log.received().empty()) << "more than one line";
}

TEST(log_socket_fixture, a_missing_socket_is_no_dev_log) {
  SKIP_WITHOUT_DEV_LOG();
  log_socket log(log_socket::kind::missing);
  test_support::run_options o;
  o.args = {"-c", "test -c /dev/null && ! test -e /dev/log"};
  o.use_wrapper = false;
  test_support::run_result r = test_support::run_with_dev_log(log, "/bin/sh", o);
  EXPECT_TRUE(r.exited && r.status == 0) << test_support::describe(r);
}

// On a machine that has a /dev/log, the socket is bound over it: here the
// first private /dev stands for that machine's.
TEST(log_socket_fixture, a_machine_s_own_dev_log_is_covered_or_hidden) {
  SKIP_WITHOUT_DEV_LOG();
  struct row {
    const char *name;
    log_socket::kind second;
  };
  for (row r :
       {row{"covered", log_socket::kind::listening}, row{"hidden", log_socket::kind::missing}}) {
    SCOPED_TRACE(r.name);
    log_socket machines(log_socket::kind::listening), tests(r.second);
    child_end c = in_child(machines, [&](int report) {
      if (const char *failure = test_support::use_as_dev_log(tests.path().c_str())) {
        say(report, failure);
        return 99;
      }
      mail_log(log_event::deferred, {"x"});
      return 0;
    });
    EXPECT_TRUE(c.exited && c.status == 0) << describe(c);
    EXPECT_TRUE(machines.received().empty()) << "the line reached the machine's own log";
    EXPECT_EQ(tests.received().size(), r.second == log_socket::kind::listening ? 1u : 0u);
  }
}

// The built program, as the integration tests run it: a run that hands
// the whole posting on logs nothing, in either form.
TEST(log_socket_fixture, runs_quorvenal_whose_plain_runs_log_nothing) {
  SKIP_WITHOUT_DEV_LOG();
  const std::string posting = "Received: x\nMessage-ID: <a@b>\nSubject: s\n\nbody\n";
  const std::string filtered = "Message-ID: <a@b>\nSubject: s\nX-Loop: list@example.org\n"
                               "Precedence: bulk\n\nbody\n";
  for (std::vector<std::string> args : {std::vector<std::string>{"-x", "list@example.org"},
                                        {"-x", "list@example.org", "--", "/bin/cat"}}) {
    SCOPED_TRACE(test_support::quoted_words(args));
    log_socket log;
    test_support::run_options o;
    o.args = args;
    o.input = posting;
    test_support::run_result r = test_support::run_quorvenal_with_dev_log(log, o);
    EXPECT_TRUE(r.exited && r.status == 0) << test_support::describe(r);
    EXPECT_EQ(r.out, filtered);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.invocation_name, test_support::quorvenal_path());
    EXPECT_TRUE(log.received().empty());
  }
}

TEST(log_socket_fixture, parses_the_form_alone) {
  for (const char *bad : {"<20>Dec  2 09:03:05 quorvenal[4711] status=x", "Dec  2 09:03:05 q[1]: x",
                          "<20>Dec 2 09:03:05 q[1]: x", "<20>Dex  2 09:03:05 q[1]: x",
                          "<20>Dec  2 24:03:05 q[1]: x", "<20>Dec  2 09:03:05 q[1]: x\n",
                          "<20>Dec  2 09:03:05 q[0]: x", "<20>Dec 32 09:03:05 q[1]: x"})
    EXPECT_FALSE(parse_syslog_line(bad)) << bad;
  std::optional<syslog_line> l = parse_syslog_line("<20>Dec 12 09:03:05 quorvenal[4711]: a: b");
  ASSERT_TRUE(l);
  EXPECT_EQ(l->facility, LOG_MAIL);
  EXPECT_EQ(l->severity, LOG_WARNING);
  EXPECT_EQ(l->timestamp, "Dec 12 09:03:05");
  EXPECT_EQ(l->seconds_of_day, 9 * 3600 + 3 * 60 + 5);
  EXPECT_EQ(l->ident, "quorvenal");
  EXPECT_EQ(l->pid, 4711);
  EXPECT_EQ(l->message, "a: b");
}

} // namespace

int main(int argc, char **argv) {
  // The small program of a_program_started_with_0_1_2_closed_...: its
  // exit status says whether all was well.
  if (argc == 2 && std::strcmp(argv[1], closed_descriptors_word) == 0)
    return log_with_0_1_2_closed().empty() ? 0 : 1;
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
