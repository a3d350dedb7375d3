// What the built program says in the mail log, run with a /dev/log of
// the test's own: one line for each posting not handed on whole, or
// handed on without a line the admin asked for; nothing for a plain run;
// and a log that nobody reads, or whose reader has stopped, changes
// nothing for the posting.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <syslog.h>

#include "expect_run.hpp"
#include "fd.hpp"
#include "io.hpp"
#include "log_socket.hpp"
#include "run_binary.hpp"

using test_support::expect_run;
using test_support::input_kind;
using test_support::log_socket;
using test_support::output_kind;
using test_support::run_options;
using test_support::run_result;

namespace {

const std::string posting = "Received: from mx.example.org\n"
                            "Message-ID: <20261222.GA4711@example.com>\n"
                            "From: Alice <alice@example.com>\nSubject: hello\n\nbody\n";
const std::string looping = "Message-ID: <minutes.1@example.org>\n"
                            "X-Loop: LIST@example.org\nSubject: again\n\nbody\n";

// The one line a run sent: its severity and what follows "quorvenal[PID]: ".
struct logged {
  int severity;
  std::string message;
};

std::vector<logged> lines_of(log_socket &log, pid_t not_before = 0) {
  std::vector<logged> out;
  for (const std::string &datagram : log.received()) {
    std::optional<test_support::syslog_line> l = test_support::parse_syslog_line(datagram);
    EXPECT_TRUE(l) << "not a syslog line: " << datagram;
    if (!l)
      continue;
    EXPECT_EQ(l->facility, LOG_MAIL);
    EXPECT_EQ(l->ident, "quorvenal");
    EXPECT_GT(l->pid, not_before);
    out.push_back({l->severity, l->message});
  }
  return out;
}

struct log_row {
  const char *name;
  std::vector<std::string> args;
  std::vector<std::string> env;
  std::string input;
  output_kind out;
  int status;
  std::vector<logged> lines;
  bool preload = false;
};

void PrintTo(const log_row &r, std::ostream *os) {
  *os << r.name;
}

const std::string handed = "/bin/cat";
const std::string shown_line = "quorvenal [option ...] -- mailer [argument ...]";

// clang-format off
const std::vector<log_row> &rows() {
  static const std::vector<log_row> table = {
    // A plain run, in both forms: the MTA logs the delivery.
    {"plain_stream_form", {"-x", "list@example.org", "-r"}, {}, posting, output_kind::pipe, 0, {}},
    {"plain_hand_off", {"-x", "list@example.org", "--", handed}, {}, posting, output_kind::pipe, 0, {}},
    // A line with a mistake, refused before anything is read.
    {"refused_in_the_hand_off_form", {"-x", "list@example.org", "-q", "--", handed}, {}, posting,
     output_kind::pipe, STATUS_TEMPFAIL,
     {{LOG_WARNING, "list=list@example.org, status=deferred (the word \"-q\" before \"--\" is no "
                    "option of this version; "
                    "with a mailer every word before \"--\" must be one: " + shown_line + ")"}}},
    {"refused_in_the_stream_form", {"-x", "list@example.org", "-r", "sendmail", "-oi"}, {}, posting,
     output_kind::pipe, STATUS_TEMPFAIL,
     {{LOG_WARNING, "list=list@example.org, status=deferred (the word \"sendmail\" is a command, "
                    "which quorvenal never "
                    "runs without \"--\", so the message would be lost; put the mailer after "
                    "\"--\": " + shown_line + ")"}}},
    // A failure of the posting, with its names: Exim's ID, the Message-ID
    // read before the failure, the list.
    {"read_error_in_the_hand_off_form", {"-x", "list@example.org", "--", handed},
     {"FAIL_READ_AFTER=100", "MESSAGE_ID=1xkOwy-00005a-2I"}, posting, output_kind::pipe,
     STATUS_TEMPFAIL,
     {{LOG_WARNING, "message-id=<20261222.GA4711@example.com>, mta-id=1xkOwy-00005a-2I, "
                    "list=list@example.org, status=deferred (read() failed: Input/output error)"}},
     true},
    {"mailer_missing", {"--", "/nonexistent/mailer"}, {}, posting, output_kind::pipe,
     STATUS_TEMPFAIL,
     {{LOG_WARNING, "message-id=<20261222.GA4711@example.com>, status=deferred (cannot run the "
                    "mailer /nonexistent/mailer: No such file or directory)"}}},
    // The stream form hands the next stage a cut copy.
    {"write_error_in_the_stream_form", {"-x", "list@example.org"}, {}, posting, output_kind::path, 1,
     {{LOG_ERR, "message-id=<20261222.GA4711@example.com>, list=list@example.org, "
                "status=truncated (write() failed: No space left on device)"}}},
    // Dropped as a loop: the MTA logs a delivery.
    {"loop_dropped", {"-x", "list@example.org", "--", handed}, {"MESSAGE_ID=1xkPDn-000060-2C"},
     looping, output_kind::pipe, 0,
     {{LOG_NOTICE, "message-id=<minutes.1@example.org>, mta-id=1xkPDn-000060-2C, "
                   "list=list@example.org, status=dropped (mail loop, X-Loop: list@example.org)"}}},
  };
  return table;
}
// clang-format on

class mail_log_lines : public ::testing::TestWithParam<log_row> {};

TEST_P(mail_log_lines, as_the_run_ends) {
  SKIP_WITHOUT_DEV_LOG();
  const log_row &row = GetParam();
  if (row.preload)
    SKIP_WITHOUT_PRELOAD();
  log_socket log;
  run_options o;
  o.args = row.args;
  o.env = row.env;
  if (row.preload)
    o.env.push_back(std::string("LD_PRELOAD=") + test_support::refuse_alloc_path());
  o.input = row.input;
  o.out = row.out;
  o.out_path = "/dev/full";
  run_result r = test_support::run_quorvenal_with_dev_log(log, o);
  EXPECT_TRUE(r.exited && r.status == row.status) << test_support::describe(r);
  std::vector<logged> got = lines_of(log);
  ASSERT_EQ(got.size(), row.lines.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].severity, row.lines[i].severity);
    EXPECT_EQ(got[i].message, row.lines[i].message);
  }
}

INSTANTIATE_TEST_SUITE_P(runs, mail_log_lines, ::testing::ValuesIn(rows()),
                         [](const auto &info) { return std::string(info.param.name); });

// A poster's Message-ID never breaks the line or adds one: its bytes are
// escaped and cut, the line is one datagram of at most 1024 bytes.
TEST(mail_log_lines, a_posters_message_id_is_escaped_and_cut) {
  SKIP_WITHOUT_DEV_LOG();
  log_socket log;
  run_options o;
  o.args = {"--", "/nonexistent/mailer"};
  o.input = "Message-ID: <a\r\n\tb@x>\x01\\" + std::string(3000, 'm') + "\nSubject: s\n\nbody\n";
  run_result r = test_support::run_quorvenal_with_dev_log(log, o);
  EXPECT_TRUE(r.exited && r.status == STATUS_TEMPFAIL) << test_support::describe(r);
  std::vector<std::string> datagrams = log.received();
  ASSERT_EQ(datagrams.size(), 1u);
  EXPECT_LE(datagrams[0].size(), 1024u);
  std::optional<test_support::syslog_line> l = test_support::parse_syslog_line(datagrams[0]);
  ASSERT_TRUE(l);
  EXPECT_TRUE(l->message.starts_with("message-id=<a\\r\\n\\tb@x>\\x01\\\\mmm")) << l->message;
  EXPECT_NE(l->message.find("\\..., status=deferred (cannot run the mailer"), std::string::npos)
      << l->message;
}

// A log socket that is missing, that nobody reads, or whose reader has
// stopped with its queue full: the posting goes as it would have, at
// once, and the status is the program's own.
TEST(mail_log_lines, a_log_nobody_reads_changes_nothing) {
  SKIP_WITHOUT_DEV_LOG();
  for (log_socket::kind k : {log_socket::kind::missing, log_socket::kind::unheard,
                             log_socket::kind::full, log_socket::kind::stream}) {
    for (const char *mailer : {"/bin/cat", "/nonexistent/mailer"}) {
      log_socket log(k);
      run_options o;
      o.args = {"-x", "list@example.org", "--", mailer};
      o.input = posting;
      run_result r = test_support::run_quorvenal_with_dev_log(log, o);
      SCOPED_TRACE(std::string("mailer ") + mailer + ", log kind " +
                   std::to_string(static_cast<int>(k)));
      if (mailer[1] == 'b') {
        expect_run(r, 0,
                   "Message-ID: <20261222.GA4711@example.com>\nFrom: Alice <alice@example.com>\n"
                   "Subject: hello\nX-Loop: list@example.org\nPrecedence: bulk\n\nbody\n",
                   "");
      } else {
        EXPECT_TRUE(r.exited && r.status == STATUS_TEMPFAIL) << test_support::describe(r);
      }
      if (k == log_socket::kind::full) {
        EXPECT_EQ(log.received().size(), log.filled()) << "a line got into a full queue";
      }
    }
  }
}

// With -k, in the hand-off form: what the members' copies lack, and why,
// each in a line of its own; in the stream form, nothing of -k.
TEST(mail_log_lines, what_keep_signed_left_out_or_could_not_keep) {
  SKIP_WITHOUT_DEV_LOG();
  // Signed as Exim signs by default: the absence of the list headers too.
  auto signed_by = [](const std::string &domain) {
    return "DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed; d=" + domain +
           "; s=s1;\n"
           "\th=From:Subject:Sender:Reply-To:List-Id:List-Post:Message-ID; bh=x=; b=y=\n"
           "Message-ID: <signed.1@" +
           domain + ">\nFrom: Bob <bob@" + domain +
           ">\n"
           "Subject: hello\nSender: bob@" +
           domain + "\n\nbody\n";
  };
  struct run {
    std::string domain;
    bool hand_off;
    std::vector<std::string> notes;
  };
  const std::string names = "message-id=<signed.1@example.com>, list=list@example.org, ";
  const std::vector<run> runs = {
      {"example.com",
       true,
       {names + "note=keep-signed (List-Id left out: the poster's signature covers it (p=reject "
                "at _dmarc.example.com))",
        names + "note=keep-signed (List-Post left out: the poster's signature covers it (p=reject "
                "at _dmarc.example.com))"}},
      {"example.net",
       true,
       {"message-id=<signed.1@example.net>, list=list@example.org, note=keep-signed (the list's "
        "rules broke a signature of example.net, which does not enforce DMARC (p=none at "
        "_dmarc.example.net))"}},
      {"example.com", false, {}},
  };
  for (const run &each : runs) {
    SCOPED_TRACE(each.domain + (each.hand_off ? ", hand-off form" : ", stream form"));
    log_socket log;
    test_support::temp_dir dir;
    run_options o;
    o.args = {"-k",
              "-x",
              "list@example.org",
              "-A",
              "List-Id: <list.example.org>",
              "-A",
              "List-Post: <mailto:list@example.org>"};
    if (each.hand_off)
      o.args.insert(o.args.end(), {"--", "/bin/cat"});
    o.input = signed_by(each.domain);
    o.launcher =
        test_support::private_dns(test_support::test_zone("lists.zone"), dir.path() + "/queries");
    run_result r = test_support::run_quorvenal_with_dev_log(log, o);
    if (std::string why = test_support::private_dns_skipped(r); !why.empty())
      GTEST_SKIP() << why;
    EXPECT_TRUE(r.exited && r.status == 0) << test_support::describe(r);
    std::vector<logged> got = lines_of(log);
    ASSERT_EQ(got.size(), each.notes.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].severity, LOG_INFO);
      EXPECT_EQ(got[i].message, each.notes[i]);
    }
  }
}

// A plain run does nothing about the log: no socket, no system call.
TEST(mail_log_lines, a_plain_run_makes_no_system_call_for_the_log) {
  std::string strace = test_support::find_program("strace");
  if (strace.empty())
    GTEST_SKIP() << "strace is needed to see the system calls";
  if (!test_support::wrapper_words().empty())
    GTEST_SKIP() << "QUORVENAL_TEST_WRAPPER is set: strace would trace the wrapper";
  if (test_support::sanitizer_build())
    GTEST_SKIP() << "sanitizer build: its runtime makes system calls of its own";
  for (bool hand_off : {false, true}) {
    SCOPED_TRACE(hand_off ? "hand-off form" : "stream form");
    test_support::temp_dir dir;
    run_options o;
    o.args = {"-f",
              "-qq",
              "-e",
              "trace=socket,connect,sendto,sendmsg,time,clock_gettime",
              "-o",
              dir.path() + "/trace",
              test_support::quorvenal_path(),
              "-x",
              "list@example.org"};
    if (hand_off)
      o.args.insert(o.args.end(), {"--", "/bin/true"});
    o.input = posting;
    o.use_wrapper = false;
    run_result r = test_support::run_program(strace, o);
    EXPECT_TRUE(r.exited && r.status == 0) << test_support::describe(r);
    std::ifstream trace(dir.path() + "/trace");
    std::string calls((std::istreambuf_iterator<char>(trace)), std::istreambuf_iterator<char>());
    EXPECT_EQ(calls, "") << "system calls of the log in a plain run";
  }
}

TEST(mail_log_lines, a_block_beyond_keep_signeds_bound) {
  SKIP_WITHOUT_DEV_LOG();
  log_socket log;
  run_options o;
  o.args = {"-k", "--", "/bin/cat"};
  std::string filler;
  while (filler.size() <= 256 * 1024)
    filler += "X-Filler: " + std::string(70, 'f') + "\n";
  o.input = "Message-ID: <big@example.org>\n" + filler + "\nbody\n";
  run_result r = test_support::run_quorvenal_with_dev_log(log, o);
  EXPECT_TRUE(r.exited && r.status == 0) << test_support::describe(r);
  std::vector<logged> got = lines_of(log);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].severity, LOG_INFO);
  EXPECT_EQ(got[0].message, "message-id=<big@example.org>, note=keep-signed (header block "
                            "filtered as without -k: longer than 262144 bytes)");
}

} // namespace
