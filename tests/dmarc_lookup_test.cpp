// The DMARC lookup against a DNS server of the tests' own. main() runs
// this binary again under tests/dns/with_dns, in private network and
// mount namespaces: the server answers from tests/dns/dmarc.zone at
// 127.0.0.1 and ::1, stays silent at 127.0.0.2 to 127.0.0.4, and logs
// every query it receives, so that each case states the exact queries of
// its walk. Each case writes its own /etc/resolv.conf there.
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "dmarc.hpp"

static std::ostream &operator<<(std::ostream &o, dmarc_verdict v) {
  switch (v) {
  case dmarc_verdict::enforced:
    return o << "enforced";
  case dmarc_verdict::not_enforced:
    return o << "not_enforced";
  case dmarc_verdict::unanswered:
    return o << "unanswered";
  }
  return o << "?";
}

namespace {

using dmarc_verdict::enforced;
using dmarc_verdict::not_enforced;
using dmarc_verdict::unanswered;
using std::chrono::milliseconds;

// Set in main() where with_dns could not give the namespaces.
std::string skip_reason;

std::vector<std::string> query_log() {
  std::vector<std::string> lines;
  std::ifstream f(std::getenv("QUORVENAL_DNS_QUERYLOG"));
  for (std::string line; std::getline(f, line);)
    lines.push_back(line);
  return lines;
}

// Rewrites the file bound over /etc/resolv.conf, in place: the bind
// mount holds its inode.
void write_resolv_conf(const std::string &content) {
  std::ofstream f(std::getenv("QUORVENAL_DNS_RESOLV_CONF"), std::ios::binary | std::ios::trunc);
  f << content;
}

class dmarc_dns : public testing::Test {
protected:
  void SetUp() override {
    if (!skip_reason.empty())
      GTEST_SKIP() << skip_reason;
    write_resolv_conf("nameserver 127.0.0.1\n");
    mark_ = query_log().size();
  }

  // The queries the servers received since the case began.
  std::vector<std::string> received() {
    std::vector<std::string> all = query_log();
    return {all.begin() + static_cast<std::ptrdiff_t>(mark_), all.end()};
  }

  std::size_t received_at(const std::string &server) {
    std::size_t n = 0;
    for (const std::string &line : received())
      n += line.starts_with(server + " ");
    return n;
  }

private:
  std::size_t mark_ = 0;
};

// Queries as the server logs them, each at server.
std::vector<std::string> at(const char *server, std::initializer_list<const char *> queries) {
  std::vector<std::string> lines;
  for (const char *q : queries)
    lines.push_back(std::string(server) + " " + q);
  return lines;
}

std::vector<std::string> at1(std::initializer_list<const char *> queries) {
  return at("127.0.0.1", queries);
}

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct lookup_case {
  const char *what;
  const char *domain;
  dmarc_verdict verdict;
  const char *note;
  std::vector<std::string> received; // in order
  unsigned questions;
  const char *resolv_conf = nullptr; // else "nameserver 127.0.0.1"
};

const lookup_case lookup_cases[] = {
    // The From domain's own record.
    {"reject", "reject.test", enforced, "p=reject at _dmarc.reject.test",
     at1({"TXT _dmarc.reject.test"}), 1},
    {"quarantine", "quarantine.test", enforced, "p=quarantine at _dmarc.quarantine.test",
     at1({"TXT _dmarc.quarantine.test"}), 1},
    {"none", "none.test", not_enforced, "p=none at _dmarc.none.test", at1({"TXT _dmarc.none.test"}),
     1},
    {"two_strings", "split.test", enforced, "p=reject at _dmarc.split.test",
     at1({"TXT _dmarc.split.test"}), 1},
    {"behind_a_cname", "hosted.test", enforced, "p=reject at _dmarc.hosted.test",
     at1({"TXT _dmarc.hosted.test"}), 1},
    {"beside_an_spf_record", "mixed.test", enforced, "p=reject at _dmarc.mixed.test",
     at1({"TXT _dmarc.mixed.test"}), 1},
    {"any_case_and_final_dot", "Reject.TEST.", enforced, "p=reject at _dmarc.reject.test",
     at1({"TXT _dmarc.reject.test"}), 1},
    {"invalid_policy", "invalid.test", not_enforced,
     "an invalid policy at _dmarc.invalid.test, taken as p=none", at1({"TXT _dmarc.invalid.test"}),
     1},
    {"no_p", "nop.test", not_enforced, "p=none at _dmarc.nop.test", at1({"TXT _dmarc.nop.test"}),
     1},
    // No record.
    {"two_records_count_as_none", "two.test", not_enforced, "no DMARC record",
     at1({"TXT _dmarc.two.test", "TXT _dmarc.test"}), 2},
    {"lower_case_version", "lowercase.test", not_enforced, "no DMARC record",
     at1({"TXT _dmarc.lowercase.test", "TXT _dmarc.test"}), 2},
    {"version_not_first", "notfirst.test", not_enforced, "no DMARC record",
     at1({"TXT _dmarc.notfirst.test", "TXT _dmarc.test"}), 2},
    {"none_at_all", "nothing.test", not_enforced, "no DMARC record",
     at1({"TXT _dmarc.nothing.test", "TXT _dmarc.test"}), 2},
    {"single_label", "test", not_enforced, "no DMARC record", at1({"TXT _dmarc.test"}), 1},
    // A subdomain: sp=, np=.
    {"sp_for_a_subdomain", "mail.sp.test", enforced, "sp=reject at _dmarc.sp.test",
     at1({"TXT _dmarc.mail.sp.test", "TXT _dmarc.sp.test", "TXT _dmarc.test"}), 3},
    {"sp_not_for_the_domain_itself", "sp.test", not_enforced, "p=none at _dmarc.sp.test",
     at1({"TXT _dmarc.sp.test"}), 1},
    {"np_for_a_domain_that_does_not_exist", "ghost.np.test", enforced,
     "np=reject at _dmarc.np.test: ghost.np.test does not exist",
     at1({"TXT _dmarc.ghost.np.test", "TXT _dmarc.np.test", "TXT _dmarc.test", "A ghost.np.test"}),
     4},
    {"np_not_for_a_domain_that_exists", "real.np.test", not_enforced, "p=none at _dmarc.np.test",
     at1({"TXT _dmarc.real.np.test", "TXT _dmarc.np.test", "TXT _dmarc.test", "A real.np.test"}),
     4},
    {"np_existence_known_from_its_dmarc_name", "listed.np.test", not_enforced,
     "p=none at _dmarc.np.test",
     at1({"TXT _dmarc.listed.np.test", "TXT _dmarc.np.test", "TXT _dmarc.test"}), 3},
    {"np_existence_unanswered", "ghost.npfail.test", unanswered,
     "SERVFAIL from 127.0.0.1 for ghost.npfail.test",
     at1({"TXT _dmarc.ghost.npfail.test", "TXT _dmarc.npfail.test", "TXT _dmarc.test",
          "A ghost.npfail.test"}),
     4},
    // The tree walk.
    {"record_at_the_organisational_domain_only", "a.b.c.orgonly.test", enforced,
     "p=reject at _dmarc.orgonly.test",
     at1({"TXT _dmarc.a.b.c.orgonly.test", "TXT _dmarc.b.c.orgonly.test",
          "TXT _dmarc.c.orgonly.test", "TXT _dmarc.orgonly.test", "TXT _dmarc.test"}),
     5},
    {"nearest_the_root_without_psd", "a.mid.levels.test", not_enforced,
     "p=none at _dmarc.levels.test",
     at1({"TXT _dmarc.a.mid.levels.test", "TXT _dmarc.mid.levels.test", "TXT _dmarc.levels.test",
          "TXT _dmarc.test"}),
     4},
    {"psd_n_stops_the_walk", "a.dept.psdn.test", enforced, "p=reject at _dmarc.dept.psdn.test",
     at1({"TXT _dmarc.a.dept.psdn.test", "TXT _dmarc.dept.psdn.test"}), 2},
    {"psd_y_below_it_the_organisational_record", "mail.org.suffix.test", not_enforced,
     "p=none at _dmarc.org.suffix.test",
     at1({"TXT _dmarc.mail.org.suffix.test", "TXT _dmarc.org.suffix.test",
          "TXT _dmarc.suffix.test"}),
     3},
    {"psd_y_where_the_organisation_has_none", "other.suffix.test", enforced,
     "p=reject at _dmarc.suffix.test",
     at1({"TXT _dmarc.other.suffix.test", "TXT _dmarc.suffix.test"}), 2},
    {"organisational_domain_under_a_psd", "org.suffix.test", not_enforced,
     "p=none at _dmarc.org.suffix.test", at1({"TXT _dmarc.org.suffix.test"}), 1},
    {"eight_labels", "a.b.c.d.e.f.deep.test", enforced, "p=reject at _dmarc.deep.test",
     at1({"TXT _dmarc.a.b.c.d.e.f.deep.test", "TXT _dmarc.b.c.d.e.f.deep.test",
          "TXT _dmarc.c.d.e.f.deep.test", "TXT _dmarc.d.e.f.deep.test", "TXT _dmarc.e.f.deep.test",
          "TXT _dmarc.f.deep.test", "TXT _dmarc.deep.test", "TXT _dmarc.test"}),
     8},
    {"nine_labels_skip_to_seven", "z.a.b.c.d.e.f.deep.test", enforced,
     "p=reject at _dmarc.deep.test",
     at1({"TXT _dmarc.z.a.b.c.d.e.f.deep.test", "TXT _dmarc.b.c.d.e.f.deep.test",
          "TXT _dmarc.c.d.e.f.deep.test", "TXT _dmarc.d.e.f.deep.test", "TXT _dmarc.e.f.deep.test",
          "TXT _dmarc.f.deep.test", "TXT _dmarc.deep.test", "TXT _dmarc.test"}),
     8},
    {"twelve_labels", "a.b.c.d.e.f.g.h.i.j.deep.test", enforced, "p=reject at _dmarc.deep.test",
     at1({"TXT _dmarc.a.b.c.d.e.f.g.h.i.j.deep.test", "TXT _dmarc.f.g.h.i.j.deep.test",
          "TXT _dmarc.g.h.i.j.deep.test", "TXT _dmarc.h.i.j.deep.test", "TXT _dmarc.i.j.deep.test",
          "TXT _dmarc.j.deep.test", "TXT _dmarc.deep.test", "TXT _dmarc.test"}),
     8},
    // Failures, at the first step and at a later one.
    {"servfail_first", "servfail.test", unanswered,
     "SERVFAIL from 127.0.0.1 for _dmarc.servfail.test", at1({"TXT _dmarc.servfail.test"}), 1},
    {"servfail_later", "a.later.test", unanswered, "SERVFAIL from 127.0.0.1 for _dmarc.later.test",
     at1({"TXT _dmarc.a.later.test", "TXT _dmarc.later.test"}), 2},
    {"refused", "refused.test", unanswered, "REFUSED from 127.0.0.1 for _dmarc.refused.test",
     at1({"TXT _dmarc.refused.test"}), 1},
    {"malformed", "malformed.test", unanswered,
     "malformed answer from 127.0.0.1 for _dmarc.malformed.test",
     at1({"TXT _dmarc.malformed.test"}), 1},
    {"truncated", "truncated.test", unanswered,
     "truncated answer from 127.0.0.1 for _dmarc.truncated.test",
     at1({"TXT _dmarc.truncated.test"}), 1},
    {"referral_from_a_server_that_does_not_recurse", "referral.test", unanswered,
     "no recursion from 127.0.0.1 for _dmarc.referral.test", at1({"TXT _dmarc.referral.test"}), 1},
    // Spoofed answers come first and are passed over.
    {"wrong_id_ignored", "spoofed.test", enforced, "p=reject at _dmarc.spoofed.test",
     at1({"TXT _dmarc.spoofed.test"}), 1},
    {"wrong_question_ignored", "misdirected.test", enforced, "p=reject at _dmarc.misdirected.test",
     at1({"TXT _dmarc.misdirected.test"}), 1},
    // No usable From domain: nothing is asked.
    {"empty_domain", "", unanswered, "no usable From domain", {}, 0},
    {"empty_label", "example..test", unanswered, "no usable From domain", {}, 0},
    {"blank_in_domain", "exa mple.test", unanswered, "no usable From domain", {}, 0},
    // The servers of resolv.conf.
    {"ipv6_server", "reject.test", enforced, "p=reject at _dmarc.reject.test",
     at("::1", {"TXT _dmarc.reject.test"}), 1, "nameserver ::1\n"},
    {"default_server_when_none_named", "reject.test", enforced, "p=reject at _dmarc.reject.test",
     at1({"TXT _dmarc.reject.test"}), 1, "# no server\noptions timeout:30\n"},
    {"unusable_lines_skipped", "reject.test", enforced, "p=reject at _dmarc.reject.test",
     at1({"TXT _dmarc.reject.test"}), 1, "nameserver resolver.example\nnameserver 127.0.0.1\n"},
    {"silent_server_then_an_answering_one", "a.b.c.orgonly.test", enforced,
     "p=reject at _dmarc.orgonly.test",
     at("127.0.0.2", {"TXT _dmarc.a.b.c.orgonly.test"}) +
         at1({"TXT _dmarc.a.b.c.orgonly.test", "TXT _dmarc.b.c.orgonly.test",
              "TXT _dmarc.c.orgonly.test", "TXT _dmarc.orgonly.test", "TXT _dmarc.test"}),
     5, "nameserver 127.0.0.2\nnameserver 127.0.0.1\n"},
    {"closed_port_then_an_answering_server", "mail.sp.test", enforced,
     "sp=reject at _dmarc.sp.test",
     at1({"TXT _dmarc.mail.sp.test", "TXT _dmarc.sp.test", "TXT _dmarc.test"}), 3,
     "nameserver 127.0.0.9\nnameserver 127.0.0.1\n"},
    {"closed_port_alone",
     "reject.test",
     unanswered,
     "no DNS server at 127.0.0.9: Connection refused",
     {},
     1,
     "nameserver 127.0.0.9\n"},
    {"no_route_to_the_server",
     "reject.test",
     unanswered,
     "cannot reach 192.0.2.1: Network is unreachable",
     {},
     1,
     "nameserver 192.0.2.1\n"},
};

void PrintTo(const lookup_case &c, std::ostream *o) {
  *o << c.what;
}

class lookup_in_zone : public dmarc_dns, public testing::WithParamInterface<lookup_case> {};

TEST_P(lookup_in_zone, finds) {
  const lookup_case &c = GetParam();
  if (c.resolv_conf)
    write_resolv_conf(c.resolv_conf);
  if (std::strstr(c.what, "ipv6") && std::string(std::getenv("QUORVENAL_DNS_IPV6")) != "1")
    GTEST_SKIP() << "the network namespace has no IPv6";
  dmarc_result r = dmarc_lookup(c.domain);
  EXPECT_EQ(r.verdict, c.verdict);
  EXPECT_STREQ(r.note, c.note);
  std::vector<std::string> got = received();
  EXPECT_EQ(got, c.received);
  EXPECT_EQ(r.questions, c.questions);
  // Each datagram was received, but the one to a closed port.
  unsigned to_closed_port = c.resolv_conf && std::strstr(c.resolv_conf, "127.0.0.9") ? 1 : 0;
  EXPECT_EQ(r.queries, got.size() + to_closed_port);
  std::set<std::string> walk; // the names asked of the walk, from any server
  for (const std::string &line : got)
    if (std::size_t at = line.find(" TXT _dmarc."); at != std::string::npos)
      walk.insert(line.substr(at));
  EXPECT_LE(walk.size(), 8u);
  EXPECT_EQ(std::strlen(r.note), std::strspn(r.note, " !\"#$%&'()*+,-./0123456789:;<=>?@"
                                                     "ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_`"
                                                     "abcdefghijklmnopqrstuvwxyz{|}~"))
      << "the note is plain ASCII";
}

INSTANTIATE_TEST_SUITE_P(dmarc, lookup_in_zone, testing::ValuesIn(lookup_cases),
                         [](const testing::TestParamInfo<lookup_case> &i) { return i.param.what; });

// Servers that never answer: the lookup ends unanswered at its deadline,
// not later, however many of them resolv.conf names. A bound of
// correctness, not a measure of speed: the deadline and a second.
struct silence_case {
  const char *what;
  const char *resolv_conf;
  const char *domain;
  int deadline_ms;
  const char *note;
  const char *servers; // each asked at least once, separated by blanks
  unsigned questions = 1;
};

const silence_case silence_cases[] = {
    {"one_silent_server", "nameserver 127.0.0.2\n", "reject.test", DMARC_DEADLINE_MS,
     "no answer from 127.0.0.2 within 5 s", "127.0.0.2"},
    {"three_silent_servers", "nameserver 127.0.0.2\nnameserver 127.0.0.3\nnameserver 127.0.0.4\n",
     "reject.test", DMARC_DEADLINE_MS, "no answer from 127.0.0.2, 127.0.0.3, 127.0.0.4 within 5 s",
     "127.0.0.2 127.0.0.3 127.0.0.4"},
    {"a_name_its_server_never_answers", "nameserver 127.0.0.1\n", "silent.test", 2000,
     "no answer from 127.0.0.1 within 2 s", "127.0.0.1"},
    {"a_shorter_deadline", "nameserver 127.0.0.2\nnameserver 127.0.0.3\n", "reject.test", 1500,
     "no answer from 127.0.0.2, 127.0.0.3 within 1500 ms", "127.0.0.2 127.0.0.3"},
    {"a_longer_deadline_is_cut_to_5_s", "nameserver 127.0.0.2\n", "reject.test", 60000,
     "no answer from 127.0.0.2 within 5 s", "127.0.0.2"},
    {"slow_answers_add_up_to_the_one_deadline", "nameserver 127.0.0.1\n", "a.b.c.slow.test",
     DMARC_DEADLINE_MS, "no answer from 127.0.0.1 within 5 s", "127.0.0.1", 4},
};

void PrintTo(const silence_case &c, std::ostream *o) {
  *o << c.what;
}

class silent_servers : public dmarc_dns, public testing::WithParamInterface<silence_case> {};

TEST_P(silent_servers, ends_at_the_deadline) {
  const silence_case &c = GetParam();
  write_resolv_conf(c.resolv_conf);
  auto start = std::chrono::steady_clock::now();
  dmarc_result r = dmarc_lookup(c.domain, c.deadline_ms);
  auto took = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start);
  EXPECT_EQ(r.verdict, unanswered);
  EXPECT_STREQ(r.note, c.note);
  int in_force = c.deadline_ms < DMARC_DEADLINE_MS ? c.deadline_ms : DMARC_DEADLINE_MS;
  EXPECT_LE(took, milliseconds(in_force + 1000));
  EXPECT_EQ(r.questions, c.questions);
  EXPECT_EQ(r.queries, received().size());
  std::istringstream servers(c.servers);
  for (std::string server; servers >> server;)
    EXPECT_GE(received_at(server), 1u) << server << " was never asked";
}

INSTANTIATE_TEST_SUITE_P(dmarc, silent_servers, testing::ValuesIn(silence_cases),
                         [](const testing::TestParamInfo<silence_case> &i) {
                           return i.param.what;
                         });

// No descriptor left: resolv.conf cannot be read (glibc's default server
// stands in), nor /dev/urandom, nor a socket opened. The lookup says so
// and is unanswered; it runs in a child, whose limit ends with it.
TEST_F(dmarc_dns, a_refused_socket_is_unanswered) {
  int result_pipe[2];
  ASSERT_EQ(pipe(result_pipe), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(result_pipe[0]);
    int lowest_free = open("/dev/null", O_RDONLY);
    close(lowest_free);
    rlimit none_more{static_cast<rlim_t>(lowest_free), static_cast<rlim_t>(lowest_free)};
    setrlimit(RLIMIT_NOFILE, &none_more);
    dmarc_result r = dmarc_lookup("reject.test");
    std::string out = std::to_string(static_cast<int>(r.verdict)) + " " +
                      std::to_string(r.queries) + " " + r.note;
    ssize_t ignored = write(result_pipe[1], out.data(), out.size());
    (void)ignored;
    _exit(0);
  }
  close(result_pipe[1]);
  std::string out;
  char buf[512];
  for (ssize_t n; (n = read(result_pipe[0], buf, sizeof buf)) > 0;)
    out.append(buf, static_cast<std::size_t>(n));
  close(result_pipe[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(out, std::to_string(static_cast<int>(unanswered)) +
                     " 0 no socket for 127.0.0.1: Too many open files");
  EXPECT_TRUE(received().empty());
}

} // namespace

// Runs the tests inside tests/dns/with_dns, unless already there or only
// listing them; where with_dns cannot have its namespaces (77), every test
// is skipped with the reason.
int main(int argc, char **argv) {
  std::vector<char *> words(argv, argv + argc);
  testing::InitGoogleTest(&argc, argv);
  if (testing::GTEST_FLAG(list_tests) || std::getenv("QUORVENAL_DNS_QUERYLOG"))
    return RUN_ALL_TESTS();
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) {
    std::fprintf(stderr, "dmarc_lookup_test: cannot read /proc/self/exe\n");
    return 1;
  }
  self[n] = 0;
  std::string log = testing::TempDir() + "dmarc_lookup_test." + std::to_string(getpid()) + ".log";
  std::vector<const char *> command = {QUORVENAL_WITH_DNS, DMARC_ZONE, log.c_str(), "--", self};
  command.insert(command.end(), words.begin() + 1, words.end());
  command.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    execv(command[0], const_cast<char *const *>(command.data()));
    _exit(127);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) {
    std::fprintf(stderr, "dmarc_lookup_test: cannot run %s\n", QUORVENAL_WITH_DNS);
    return 1;
  }
  std::remove(log.c_str());
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) {
    skip_reason = "tests/dns/with_dns cannot run here (its SKIP line says why)";
    return RUN_ALL_TESTS();
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
