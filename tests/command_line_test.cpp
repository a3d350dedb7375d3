// The command line of the built binary, as an alias line gives it: which
// words are options in both forms, and which mistakes are refused with
// status 75 before anything is read, so that the transport agent keeps
// the posting until the line is mended.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "expect_run.hpp"
#include "header_filter.hpp"
#include "io.hpp"
#include "run_binary.hpp"

using test_support::expect_run;
using test_support::input_kind;
using test_support::run_options;
using test_support::run_quorvenal;
using test_support::run_result;

namespace {

using test_support::PrintTo;

// A message with every header the options act on.
const std::string message = "Received: from a\n\tby b\nX-Loop: old\nReply-To: r\nSubject: s\n\n"
                            "Received: in the body\n";

const std::string kept_all = "X-Loop: old\nReply-To: r\nSubject: s\nPrecedence: bulk\n\n"
                             "Received: in the body\n";
const std::string reply_to_gone = "X-Loop: old\nSubject: s\nPrecedence: bulk\n\n"
                                  "Received: in the body\n";
std::string with_xloop(const std::string &value, bool reply_to_kept = true) {
  return (reply_to_kept ? "Reply-To: r\n" : "") + std::string("Subject: s\nX-Loop: ") + value +
         "\nPrecedence: bulk\n\nReceived: in the body\n";
}

struct option_row {
  std::vector<std::string> args;
  std::string expected;
};

class options : public ::testing::TestWithParam<const option_row *> {};

TEST_P(options, through_the_output) {
  run_options o;
  o.args = GetParam()->args;
  o.input = message;
  expect_run(run_quorvenal(o), 0, GetParam()->expected, "");
}

// clang-format off
const std::vector<option_row> &option_rows() {
  static const std::vector<option_row> table = {
    {{}, kept_all},
    {{"-r"}, reply_to_gone},
    {{"--reply-to"}, reply_to_gone},
    {{"-r", "-r"}, reply_to_gone},
    {{"-rr"}, reply_to_gone},
    {{"-x", "list"}, with_xloop("list")},
    {{"--xloop", "list"}, with_xloop("list")},
    {{"--xloop=list"}, with_xloop("list")},
    {{"--xloop="}, with_xloop("")},
    {{"--xloop=a=b"}, with_xloop("a=b")},
    {{"--xloop", "a", "--xloop=b"}, with_xloop("b")},
    {{"-x", "a", "-x", "b"}, with_xloop("b")},
    {{"-x", "a", "-x"}, with_xloop("a")},      // no value: the earlier one stays
    {{"-x"}, kept_all},
    {{"-x", ""}, with_xloop("")},
    {{"-x", "-h"}, with_xloop("-h")},          // the value, not help
    {{"-x", "-V"}, with_xloop("-V")},          // the value, not the version
    {{"-x", "-r"}, with_xloop("-r")},          // the value, not -r
    {{"-x", "a b\tc"}, with_xloop("a b\tc")},
    {{"-x", "<list@example.org>"}, with_xloop("<list@example.org>")},
    {{"-x", ">list"}, with_xloop(">list")},    // a value may begin with an operator
    {{"-x", ";"}, with_xloop(";")},
    {{"-x", "/usr/sbin/sendmail"}, with_xloop("/usr/sbin/sendmail")},
    {{"-x", "sendmail"}, with_xloop("sendmail")},
    {{"-x", "old"}, with_xloop("old")},        // no loop watch without a mailer
    {{"-r", "-x", "v"}, with_xloop("v", false)},
    {{"-x", "v", "--reply-to"}, with_xloop("v", false)},
    // Bundles: only the last letter may take a value, the next word.
    {{"-rx", "v"}, with_xloop("v", false)},
    {{"-rrx", "v"}, with_xloop("v", false)},
    {{"-rx"}, reply_to_gone},                  // x without a value, as -x alone
    // Not options, so ignored in the stream form.
    {{"-xr", "v"}, kept_all},                  // x must be last
    {{"-xv"}, kept_all},                       // a value glued to its letter
    {{"-rq"}, kept_all},                       // an unknown letter spoils the word
    {{"--reply-to=yes"}, kept_all},            // no "=" for an option without a value
    {{"--xl", "v"}, kept_all},                 // no abbreviations
    {{"foo", "bar"}, kept_all},
    {{"relative/path"}, kept_all},
    {{"sendmailer"}, kept_all},                // not a submission program's name
    {{"Sendmail"}, kept_all},
    {{"--HELP"}, kept_all},
    {{"-H"}, kept_all},
    {{"-X", "v"}, kept_all},
    {{"-R"}, kept_all},
    {{"--reply"}, kept_all},
    {{"-"}, kept_all},
    {{""}, kept_all},
    {{"---"}, kept_all},
    {{"-- "}, kept_all}
  };
  return table;
}
// clang-format on

INSTANTIATE_TEST_SUITE_P(words, options,
                         ::testing::ValuesIn(test_support::row_addresses(option_rows())),
                         test_support::row_words_name);

// The hand-off form reads the same words: the filtered message reaches the
// mailer (cat here), and a bundled -x still finds a loop.
struct handoff_row {
  std::vector<std::string> args;
  std::string out, err_after_name;
};

class handoff_words : public ::testing::TestWithParam<const handoff_row *> {};

TEST_P(handoff_words, reach_the_mailer) {
  run_options o;
  o.args = GetParam()->args;
  o.input = message;
  run_result r = run_quorvenal(o);
  expect_run(r, 0, GetParam()->out,
             GetParam()->err_after_name.empty()
                 ? ""
                 : r.invocation_name + ": " + GetParam()->err_after_name + "\n");
}

const std::string dropped = "message dropped as a mail loop: it already carries \"X-Loop: old\"";

// clang-format off
const std::vector<handoff_row> &handoff_rows() {
  static const std::vector<handoff_row> table = {
    {{"--", "/bin/cat"}, kept_all, ""},
    {{"-rx", "v", "--", "/bin/cat"}, with_xloop("v", false), ""},
    {{"--xloop=v", "--reply-to", "--", "/bin/cat"}, with_xloop("v", false), ""},
    {{"-x", "-r", "--", "/bin/cat"}, with_xloop("-r"), ""},
    {{"-rx", "old", "--", "/bin/cat"}, "", dropped},
    {{"--xloop=old", "--", "/bin/cat"}, "", dropped}
  };
  return table;
}
// clang-format on

INSTANTIATE_TEST_SUITE_P(words, handoff_words,
                         ::testing::ValuesIn(test_support::row_addresses(handoff_rows())),
                         test_support::row_words_name);

// A mistake in the line: one line naming the word, status 75, and
// standard input left as it was. The input is a pipe holding the whole
// message, opened anew through /proc so that the test keeps its read end
// and sees what is left; its write end is closed first, so a program that
// did read would meet the end of the input rather than wait. The mailer,
// where there is one, would print that it ran.
struct refusal_row {
  std::vector<std::string> args;
  std::string diagnostic; // after "<name>: "
};

class refused : public ::testing::TestWithParam<const refusal_row *> {};

TEST_P(refused, with_nothing_read_or_written) {
  int p[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  ASSERT_EQ(write(p[1], message.data(), message.size()), static_cast<ssize_t>(message.size()));
  close(p[1]);
  run_options o;
  o.argv0 = "./lists/../bin/quorvenal";
  o.args = GetParam()->args;
  o.in = input_kind::path;
  o.in_path = "/proc/self/fd/" + std::to_string(p[0]);
  run_result r = run_quorvenal(o);
  expect_run(r, STATUS_TEMPFAIL, "", r.invocation_name + ": " + GetParam()->diagnostic + "\n");
  std::string left;
  char buf[4096];
  for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;)
    left.append(buf, static_cast<std::size_t>(n));
  close(p[0]);
  EXPECT_EQ(left, message) << "standard input was read";
}

const std::string line_form = "quorvenal [option ...] -- mailer [argument ...]";

std::string no_shell(const std::string &word) {
  return "no shell read this command line (it holds the word \"" + word +
         "\"), so the message would be lost; put the mailer after \"--\" instead: " + line_form;
}
std::string command(const std::string &word) {
  return "the word \"" + word +
         "\" is a command, which quorvenal never runs without \"--\", so the message would be "
         "lost; put the mailer after \"--\": " +
         line_form;
}
std::string left_out(const std::string &word, const std::string &option) {
  return "\"" + word + "\" is followed by \"--\", so the value of " + option +
         " was left out; write " + option + " value -- mailer ...";
}
std::string not_option(const std::string &word) {
  return "the word \"" + word +
         "\" before \"--\" is no option of this version; with a mailer every word before \"--\" "
         "must be one: " +
         line_form;
}
std::string hands_on(const std::string &word, const std::string &what) {
  return "the word \"" + word + "\" before \"--\" would hand the transport agent " + what +
         " instead of the posting; take it out of the line";
}
std::string no_header(const std::string &option, const std::string &shown, const std::string &why) {
  return "the value of " + option + ", \"" + shown + "\", is no header line to add: " + why;
}
const std::string unnamed = "it has no name before a colon; write it as \"Name: value\"";
const std::string unprintable =
    "its name holds a byte that is not printable ASCII; write it as \"Name: value\"";
const std::string broken = "it holds a line break, which would end the header early; give it on "
                           "one line";
const std::string too_long =
    "it is longer than 998 bytes, the most a header line may hold; fold it";
const std::string xloop_name = "X-Loop is the list's own, given with -x value";
const std::string precedence_name = "quorvenal writes \"Precedence: bulk\" itself";

const std::string longest_header = "N: " + std::string(995, 'v');  // 998 bytes: taken
const std::string too_long_header = "N: " + std::string(996, 'v'); // 999 bytes
const std::string long_word = std::string(1001, 'w');

// clang-format off
const std::vector<refusal_row> &refusal_rows() {
  static const std::vector<refusal_row> table = {
    // A line whose mailer lost its "--": the mailer's words would be ignored.
    {{"-x", "list", "-r", "/usr/sbin/sendmail", "-oi", "list-redist"}, command("/usr/sbin/sendmail")},
    {{"/usr/sbin/sendmail", "-oi"}, command("/usr/sbin/sendmail")},
    // ... and lost its "|" too, naming the mailer without a slash, as a
    // line under Exim would hand it over: the posting would be lost.
    {{"-x", "list@example.org", "-r", "sendmail", "-oi", "-f", "list-request", "list-redist"},
     command("sendmail")},
    {{"exim"}, command("exim")}, {{"exim4"}, command("exim4")}, {{"smail"}, command("smail")},
    {{"postdrop"}, command("postdrop")}, {{"qmail-inject"}, command("qmail-inject")},
    {{"msmtp", "-t"}, command("msmtp")}, {{"ssmtp"}, command("ssmtp")},
    {{"nullmailer-inject"}, command("nullmailer-inject")},
    // "-x" whose value was left out, so that "--" became the value.
    {{"-x", "--", "/usr/sbin/sendmail", "-oi"}, left_out("-x", "-x")},
    {{"-x", "--"}, left_out("-x", "-x")},
    {{"-x", "--", "-r"}, left_out("-x", "-x")},
    {{"--xloop", "--"}, left_out("--xloop", "-x")},
    {{"-x", "v", "-x", "--"}, left_out("-x", "-x")},
    {{"-r", "-x", "--"}, left_out("-x", "-x")},
    {{"-rx", "--", "/bin/cat"}, left_out("-rx", "-x")},
    {{"-x", "--", "--", "/bin/cat"}, left_out("-x", "-x")},
    {{"-A", "--", "/bin/cat"}, left_out("-A", "-A")},
    // An alias line split at its blanks by the transport agent, or not at
    // all around a "|": the pipe or redirection it meant is not there.
    {{"-x", "list", "|", "/usr/bin/sendmail", "-oi", "list-redist"}, no_shell("|")},
    {{"-r", "|/usr/bin/smail", "-oi"}, no_shell("|/usr/bin/smail")},
    {{"-r|/usr/sbin/sendmail", "-oi"}, no_shell("-r|/usr/sbin/sendmail")},
    {{"-x", "list@example.org|/usr/sbin/sendmail"}, no_shell("list@example.org|/usr/sbin/sendmail")},
    {{"--xloop=a|b"}, no_shell("--xloop=a|b")},
    {{"a|b", "x;y", "2>&1"}, no_shell("a|b")},
    {{"||", "true"}, no_shell("||")},
    {{"&"}, no_shell("&")},
    {{"&&", "x"}, no_shell("&&")},
    {{";", "x"}, no_shell(";")},
    {{"<", "in"}, no_shell("<")},
    {{"<in"}, no_shell("<in")},
    {{">", "out"}, no_shell(">")},
    {{">>log"}, no_shell(">>log")},
    {{"-x", "|x", "|y"}, no_shell("|x")},
    {{"--xloop", "v", ">out"}, no_shell(">out")},
    {{"-x", "-x", "|"}, no_shell("|")},
    {{"-x", "list", "|x", "--", "/bin/echo", "mailer ran"}, no_shell("|x")},
    {{"-A", "List-Id: a|b", "--", "/bin/echo", "mailer ran"}, no_shell("List-Id: a|b")},
    // With a mailer, every word before "--" is an option of this version.
    {{"-q", "--", "/bin/echo", "mailer ran"}, not_option("-q")},
    {{"foo", "--", "/bin/echo", "mailer ran"}, not_option("foo")},
    {{"", "--", "/bin/echo", "mailer ran"}, not_option("")},
    {{"-", "--", "/bin/echo", "mailer ran"}, not_option("-")},
    {{"-xlist", "--", "/bin/echo", "mailer ran"}, not_option("-xlist")},
    {{"-xr", "v", "--", "/bin/echo", "mailer ran"}, not_option("-xr")},
    {{"--reply-to=yes", "--", "/bin/echo", "mailer ran"}, not_option("--reply-to=yes")},
    {{"--xl", "v", "--", "/bin/echo", "mailer ran"}, not_option("--xl")},
    {{"/usr/sbin/sendmail", "--", "/bin/echo", "mailer ran"}, not_option("/usr/sbin/sendmail")},
    {{"-h", "--", "/bin/echo", "mailer ran"}, hands_on("-h", "the help screen")},
    {{"--help", "--", "/bin/echo", "mailer ran"}, hands_on("--help", "the help screen")},
    {{"-rh", "--", "/bin/echo", "mailer ran"}, hands_on("-rh", "the help screen")},
    {{"-V", "--", "/bin/echo", "mailer ran"}, hands_on("-V", "the version")},
    {{"--version", "--", "/bin/echo", "mailer ran"}, hands_on("--version", "the version")},
    // A refusal comes before the help screen and the version.
    {{"-h", "|"}, no_shell("|")},
    {{"-V", "/usr/sbin/sendmail"}, command("/usr/sbin/sendmail")},
    {{"--help", "-x", "--"}, left_out("-x", "-x")},
    // An X-Loop value must stay on its header's line.
    {{"-x", "a\nb"}, "the value of -x, \"a\\nb\", holds a line break, which would end the X-Loop header early"},
    {{"-x", "list\r", "--", "/bin/cat"}, "the value of -x, \"list\\r\", holds a line break, which would end the X-Loop header early"},
    // Header lines to add.
    {{"-A", "List-Id"}, no_header("-A", "List-Id", unnamed)},
    {{"-a", ": x"}, no_header("-a", ": x", unnamed)},
    {{"-I", "Reply To: x"}, no_header("-I", "Reply To: x", unprintable)},
    {{"--add=List\x01Id: x"}, no_header("-A", "List\\x01Id: x", unprintable)},
    {{"-A", "Lüst: x"}, no_header("-A", "Lüst: x", unprintable)},
    {{"-A", "List-Id: a\r\n b"}, no_header("-A", "List-Id: a\\r\\n b", broken)},
    {{"--replace", "List-Id: a\nb"}, no_header("-I", "List-Id: a\\nb", broken)},
    {{"-A", too_long_header, "--", "/bin/cat"}, no_header("-A", too_long_header, too_long)},
    {{"-A", "X-Loop: list"}, no_header("-A", "X-Loop: list", xloop_name)},
    {{"-I", "x-loop:"}, no_header("-I", "x-loop:", xloop_name)},
    {{"-a", "PRECEDENCE: list"}, no_header("-a", "PRECEDENCE: list", precedence_name)},
    // A word is named on one line, and cut when it is long.
    {{"-A", long_word}, no_header("-A", std::string(1000, 'w') + "...", unnamed)}
  };
  return table;
}
// clang-format on

INSTANTIATE_TEST_SUITE_P(words, refused,
                         ::testing::ValuesIn(test_support::row_addresses(refusal_rows())),
                         test_support::row_words_name);

// -V and --version, like the help screen, never read standard input.
TEST(version, printed_with_stdin_untouched) {
  for (const std::vector<std::string> &args :
       std::vector<std::vector<std::string>>{{"-V"}, {"--version"}, {"-rV"}, {"-V", "-h"}}) {
    for (input_kind in : {input_kind::path, input_kind::closed}) {
      run_options o;
      o.args = args;
      o.in = in;
      o.in_path = std::string(1, '/'); // a literal trips a false -Wrestrict in GCC 12 under ASan
      SCOPED_TRACE("quorvenal" + test_support::quoted_words(args));
      expect_run(run_quorvenal(o), 0, "quorvenal " QUORVENAL_VERSION "\n", "");
    }
  }
}

// A header line as long as a line may be is not refused.
TEST(header_words, longest_line_is_not_refused) {
  run_options o;
  o.args = {"-A", longest_header, "-I", "Reply-To:"};
  o.input = message;
  run_result r = run_quorvenal(o);
  EXPECT_TRUE(r.exited && r.status == 0) << test_support::describe(r);
}

} // namespace
