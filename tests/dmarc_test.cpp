// The parts of the DMARC lookup that need no DNS: the From domain, the
// alignment a signature may have, a DMARC record, and the resolver's
// reading of resolv.conf. The lookups themselves are in
// dmarc_lookup_test.cpp, against a DNS server of the tests' own.
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "dmarc.hpp"
#include "dns.hpp"
#include "fd.hpp"

namespace {

// --- The From domain -------------------------------------------------------

struct from_case {
  const char *what;
  std::string field;
  std::string domain; // empty: no result
};

std::string s(const char *text, std::size_t n) {
  return {text, n};
}

const std::string long_label(63, 'a');
// 253 bytes: labels of 62, 62, 62, 60 and 3, and their four dots.
const std::string longest = std::string(62, 'a') + "." + std::string(62, 'b') + "." +
                            std::string(62, 'c') + "." + std::string(60, 'd') + ".com";

const from_case from_cases[] = {
    {"plain", "From: user@example.com\r\n", "example.com"},
    {"lf_only", "From: user@example.com\n", "example.com"},
    {"no_line_end", "From: user@example.com", "example.com"},
    {"domain_in_lower_case", "From: User@Example.COM\n", "example.com"},
    {"name_in_any_case", "FROM: user@example.com\n", "example.com"},
    {"blank_before_colon", "From : user@example.com\n", "example.com"},
    {"no_blank_after_colon", "From:user@example.com\n", "example.com"},
    {"display_name", "From: John Doe <john@example.com>\r\n", "example.com"},
    {"quoted_display_name_with_comma", "From: \"Doe, John\" <john@example.com>\n", "example.com"},
    {"quoted_pairs", "From: \"John \\\"JD\\\" Doe\" <john@example.com>\n", "example.com"},
    {"encoded_word", "From: =?UTF-8?Q?J=C3=B6rg_M=C3=BCller?= <j@example.de>\n", "example.de"},
    {"eight_bit_display_name", "From: J\xc3\xb6rg M\xc3\xbcller <j@example.de>\n", "example.de"},
    {"eight_bit_quoted_name", "From: \"J\xc3\xb6rg\" <j@example.de>\n", "example.de"},
    {"eight_bit_local_part", "From: j\xc3\xb6rg@example.de\n", "example.de"},
    {"a_label", "From: j@xn--exmple-cua.de\n", "xn--exmple-cua.de"},
    {"angle_without_name", "From: <john@example.com>\n", "example.com"},
    {"folded_before_angle", "From: John Doe\r\n <john@example.com>\r\n", "example.com"},
    {"folded_after_colon_with_tab", "From:\r\n\tjohn@example.com\r\n", "example.com"},
    {"folded_lf", "From: \"John\n Doe\"\n  <john@example.com>\n", "example.com"},
    {"trailing_blanks", "From: john@example.com  \t\r\n", "example.com"},
    {"comment_after", "From: john@example.com (John Doe)\n", "example.com"},
    {"nested_comment", "From: (a (nested (deeper)) comment) john@example.com\n", "example.com"},
    {"escaped_paren_in_comment", "From: john@example.com (a \\) paren)\n", "example.com"},
    {"comments_inside_address", "From: john(here)@(there)example.com\n", "example.com"},
    {"cfws_around_domain_dots", "From: john@example (a dot next) . com\n", "example.com"},
    {"comment_inside_angle", "From: John <john@example.com (work)>\n", "example.com"},
    {"quoted_local_part", "From: \"john doe\"@example.com\n", "example.com"},
    {"double_dot_local_part", "From: john..doe@example.com\n", "example.com"},
    {"dot_before_at", "From: john.@example.com\n", "example.com"},
    {"obs_phrase_with_dot", "From: John Q. Public <jqp@example.com>\n", "example.com"},
    {"source_route", "From: <@relay.example.net,@other.example:john@example.com>\n", "example.com"},
    {"group_of_one", "From: Friends: john@example.com;\n", "example.com"},
    {"group_with_angle_address", "From: Friends: John <john@example.com> ; (end)\n", "example.com"},
    {"empty_list_elements", "From: , john@example.com ,\n", "example.com"},
    {"longest_label", "From: a@" + long_label + ".com\n", long_label + ".com"},
    {"longest_domain", "From: a@" + longest + "\n", longest},
    // No result.
    {"empty_group", "From: undisclosed-recipients:;\n", ""},
    {"group_of_two", "From: Friends: a@example.com, b@example.org;\n", ""},
    {"group_unterminated", "From: Friends: a@example.com\n", ""},
    {"two_addresses", "From: a@example.com, b@example.org\n", ""},
    {"two_addresses_one_domain", "From: a@example.com, b@example.com\n", ""},
    {"empty_value", "From: \r\n", ""},
    {"only_a_comment", "From: (nobody)\n", ""},
    {"name_without_address", "From: John Doe\n", ""},
    {"no_domain", "From: john\n", ""},
    {"angle_without_domain", "From: <john>\n", ""},
    {"nothing_after_at", "From: john@\n", ""},
    {"empty_angle", "From: <>\n", ""},
    {"domain_literal", "From: john@[192.0.2.1]\n", ""},
    {"ipv6_literal_in_angle", "From: John <john@[IPv6:2001:db8::1]>\n", ""},
    {"eight_bit_domain", "From: j@exampl\xc3\xa9.de\n", ""},
    {"eight_bit_display_name_eight_bit_domain", "From: J\xc3\xb6rg <j@m\xc3\xbcller.de>\n", ""},
    {"two_words_no_dot", "From: john doe@example.com\n", ""},
    {"domain_with_final_dot", "From: john@example.com.\n", ""},
    {"empty_label", "From: john@example..com\n", ""},
    {"label_of_64", "From: a@" + long_label + "a.com\n", ""},
    {"domain_of_254", "From: a@x" + longest + "\n", ""},
    {"zero_byte", s("From: john@exa\0mple.com\n", 24), ""},
    {"unterminated_comment", "From: john@example.com (oops\n", ""},
    {"unterminated_quote", "From: \"John <john@example.com>\n", ""},
    {"missing_close_angle", "From: <john@example.com\n", ""},
    {"words_after_address", "From: John <john@example.com> extra\n", ""},
    {"stray_close_paren", "From: john@example.com)\n", ""},
    {"not_a_from_field", "Sender: john@example.com\n", ""},
    {"longer_name", "From-Address: john@example.com\n", ""},
    {"no_colon", "From john@example.com\n", ""},
};

void PrintTo(const from_case &c, std::ostream *o) {
  *o << c.what;
}

class from_field : public testing::TestWithParam<from_case> {};

TEST_P(from_field, domain) {
  const from_case &c = GetParam();
  from_domain d;
  bool found = from_field_domain(c.field.data(), c.field.size(), d);
  EXPECT_EQ(found, !c.domain.empty()) << test_support::escaped(c.field);
  EXPECT_EQ(std::string(d.view()), c.domain) << test_support::escaped(c.field);
  EXPECT_EQ(std::strlen(d.text), d.size);
}

INSTANTIATE_TEST_SUITE_P(table, from_field, testing::ValuesIn(from_cases),
                         [](const testing::TestParamInfo<from_case> &i) { return i.param.what; });

// --- Alignment without a lookup --------------------------------------------

struct align_case {
  const char *signer, *from;
  bool may;
};

const align_case align_cases[] = {
    {"example.com", "example.com", true},
    {"mail.example.com", "example.com", true},
    {"example.com", "news.example.com", true},
    {"a.example.com", "b.example.com", true},
    {"EXAMPLE.com.", "example.COM", true},
    {"example.com", "example.com.", true},
    {"com", "com", true},
    {"example.co.uk", "other.co.uk", true}, // more than relaxed alignment, and said so
    {"example.net", "example.com", false},
    {"com", "example.com", false},
    {"example.com", "com", false},
    {"xexample.com", "example.com", false},
    {"example.com", "example.com.au", false},
    {"", "example.com", false},
    {"example.com", "", false},
    {".", ".", false},
    {"a..com", "b..com", false},
};

TEST(may_align, table) {
  for (const align_case &c : align_cases)
    EXPECT_EQ(may_align(c.signer, c.from), c.may) << c.signer << " / " << c.from;
}

// --- A DMARC record ---------------------------------------------------------

using P = dmarc_policy;

struct record_case {
  const char *text;
  bool is_dmarc;
  dmarc_policy p, sp, np;
  char psd;
};

const record_case record_cases[] = {
    {"v=DMARC1; p=reject", true, P::reject, P::absent, P::absent, 'u'},
    {"v=DMARC1;p=quarantine", true, P::quarantine, P::absent, P::absent, 'u'},
    {"v = DMARC1 ; p = reject ; sp = none ", true, P::reject, P::none, P::absent, 'u'},
    {"v=DMARC1\t;\tp=none;\tnp=reject", true, P::none, P::absent, P::reject, 'u'},
    {"V=DMARC1; P=Reject; SP=QUARANTINE", true, P::reject, P::quarantine, P::absent, 'u'},
    {"v=DMARC1", true, P::absent, P::absent, P::absent, 'u'},
    {"v=DMARC1;", true, P::absent, P::absent, P::absent, 'u'},
    {"v=DMARC1; rua=mailto:d@example.com; p=reject", true, P::reject, P::absent, P::absent, 'u'},
    {"v=DMARC1; p=bogus; rua=mailto:d@example.com", true, P::invalid, P::absent, P::absent, 'u'},
    {"v=DMARC1; p=none; p=reject", true, P::reject, P::absent, P::absent, 'u'},
    {"v=DMARC1; p=reject; p=bogus", true, P::reject, P::absent, P::absent, 'u'},
    {"v=DMARC1; p=reject; np=quarantine; psd=y", true, P::reject, P::absent, P::quarantine, 'y'},
    {"v=DMARC1; p=none; psd=n", true, P::none, P::absent, P::absent, 'n'},
    {"v=DMARC1; p=none; psd=N", true, P::none, P::absent, P::absent, 'n'},
    {"v=DMARC1; p=none; psd=x", true, P::none, P::absent, P::absent, 'u'},
    {"v=DMARC1; p=none; psd=yes", true, P::none, P::absent, P::absent, 'u'},
    {"v=DMARC1; p=quarantine; t=y", true, P::quarantine, P::absent, P::absent, 'u'},
    {"v=DMARC1; junk; p=reject; =x", true, P::reject, P::absent, P::absent, 'u'},
    {"v=DMARC1; sp=reject", true, P::absent, P::reject, P::absent, 'u'},
    // Not DMARC records.
    {"v=dmarc1; p=reject", false, P::absent, P::absent, P::absent, 'u'},
    {"v=DMARC1x; p=reject", false, P::absent, P::absent, P::absent, 'u'},
    {"v=DMARC2; p=reject", false, P::absent, P::absent, P::absent, 'u'},
    {"p=reject; v=DMARC1", false, P::absent, P::absent, P::absent, 'u'},
    {" v=DMARC1; p=reject", false, P::absent, P::absent, P::absent, 'u'},
    {"v:DMARC1; p=reject", false, P::absent, P::absent, P::absent, 'u'},
    {"v=spf1 -all", false, P::absent, P::absent, P::absent, 'u'},
    {"", false, P::absent, P::absent, P::absent, 'u'},
};

TEST(read_dmarc_record, table) {
  for (const record_case &c : record_cases) {
    dmarc_record rec{P::invalid, P::invalid, P::invalid, '?'};
    bool is = read_dmarc_record(c.text, std::strlen(c.text), rec);
    EXPECT_EQ(is, c.is_dmarc) << c.text;
    if (!is || !c.is_dmarc)
      continue;
    EXPECT_EQ(rec.p, c.p) << c.text;
    EXPECT_EQ(rec.sp, c.sp) << c.text;
    EXPECT_EQ(rec.np, c.np) << c.text;
    EXPECT_EQ(rec.psd, c.psd) << c.text;
  }
}

// --- Resolver parts ---------------------------------------------------------

// The interface index of lo, as if_nametoindex(3) finds it.
unsigned lo_index() {
  std::ifstream f("/sys/class/net/lo/ifindex");
  unsigned index = 0;
  f >> index;
  return index;
}

struct address_case {
  const char *text;
  int family;           // 0: refused
  const char *bytes_as; // for inet_pton, where it differs from text
  unsigned scope;
};

TEST(dns_server_address, table) {
  const address_case cases[] = {
      {"127.0.0.1", AF_INET, nullptr, 0},
      {"10.0.0.53", AF_INET, nullptr, 0},
      {"0.0.0.0", AF_INET, nullptr, 0},
      {"255.255.255.255", AF_INET, nullptr, 0},
      {"::1", AF_INET6, nullptr, 0},
      {"::", AF_INET6, nullptr, 0},
      {"2001:db8::53", AF_INET6, nullptr, 0},
      {"2001:DB8:0:0:1:0:0:53", AF_INET6, nullptr, 0},
      {"1:2:3:4:5:6:7:8", AF_INET6, nullptr, 0},
      {"1:2:3:4:5:6:7::", AF_INET6, nullptr, 0},
      {"::2:3:4:5:6:7:8", AF_INET6, nullptr, 0},
      {"::ffff:192.0.2.1", AF_INET6, nullptr, 0},
      {"64:ff9b::1:2:192.0.2.1", AF_INET6, nullptr, 0},
      {"fe80::1%3", AF_INET6, "fe80::1", 3},
      {"fe80::1%lo", AF_INET6, "fe80::1", lo_index()},
      {"256.1.1.1", 0, nullptr, 0},
      {"1.2.3", 0, nullptr, 0},
      {"1.2.3.4.5", 0, nullptr, 0},
      {"01.2.3.4", 0, nullptr, 0},
      {"1.2.3.4 ", 0, nullptr, 0},
      {"1:2:3:4:5:6:7:8:9", 0, nullptr, 0},
      {"1::2::3", 0, nullptr, 0},
      {"1:::2", 0, nullptr, 0},
      {":1", 0, nullptr, 0},
      {"1:", 0, nullptr, 0},
      {"12345::1", 0, nullptr, 0},
      {"gggg::1", 0, nullptr, 0},
      {"1:2:3:4:5:6:7:1.2.3.4", 0, nullptr, 0},
      {"fe80::1%", 0, nullptr, 0},
      {"fe80::1%no-such-if0", 0, nullptr, 0},
      {"fe80::1%../lo", 0, nullptr, 0},
      {"localhost", 0, nullptr, 0},
      {"", 0, nullptr, 0},
  };
  for (const address_case &c : cases) {
    sockaddr_storage a;
    socklen_t size = 0;
    bool ok = dns_server_address(c.text, a, size);
    EXPECT_EQ(ok, c.family != 0) << c.text;
    if (!ok || c.family == 0)
      continue;
    ASSERT_EQ(a.ss_family, c.family) << c.text;
    const char *as = c.bytes_as ? c.bytes_as : c.text;
    if (c.family == AF_INET) {
      const auto &in = reinterpret_cast<const sockaddr_in &>(a);
      in_addr want;
      ASSERT_EQ(inet_pton(AF_INET, as, &want), 1) << as;
      EXPECT_EQ(std::memcmp(&in.sin_addr, &want, 4), 0) << c.text;
      EXPECT_EQ(ntohs(in.sin_port), 53);
      EXPECT_EQ(size, sizeof in);
    } else {
      const auto &in6 = reinterpret_cast<const sockaddr_in6 &>(a);
      in6_addr want;
      ASSERT_EQ(inet_pton(AF_INET6, as, &want), 1) << as;
      EXPECT_EQ(std::memcmp(&in6.sin6_addr, &want, 16), 0) << c.text;
      EXPECT_EQ(ntohs(in6.sin6_port), 53);
      EXPECT_EQ(in6.sin6_scope_id, c.scope) << c.text;
      EXPECT_EQ(size, sizeof in6);
    }
  }
}

// The wire form of these labels.
std::string wire_of(std::initializer_list<std::string> labels) {
  std::string w;
  for (const std::string &l : labels) {
    w.push_back(static_cast<char>(l.size()));
    w.append(l);
  }
  w.push_back('\0');
  return w;
}

struct wire_case {
  const char *prefix;
  std::string name;
  std::string wire; // empty: refused
};

TEST(dns_wire_name, table) {
  std::string l62a(62, 'a'), l62b(62, 'b'), l62c(62, 'c'), l62d(62, 'd'), l63(63, 'x');
  // 253 bytes of text, 255 in wire form: four labels of 62 and one of 1.
  std::string n253 = l62a + "." + l62b + "." + l62c + "." + l62d + ".e";
  const wire_case cases[] = {
      {"_dmarc.", "example.com", wire_of({"_dmarc", "example", "com"})},
      {"", "Example.COM", wire_of({"example", "com"})},
      {"", "com", wire_of({"com"})},
      {"", l63 + ".com", wire_of({l63, "com"})},
      {"", n253, wire_of({l62a, l62b, l62c, l62d, "e"})},
      {"", n253 + "e", ""},
      {"_dmarc.", n253, ""},
      {"", l63 + "x.com", ""},
      {"", "", ""},
      {"_dmarc.", "", ""},
      {"", "example..com", ""},
      {"", ".example.com", ""},
      {"", "example.com.", ""},
  };
  for (const wire_case &c : cases) {
    unsigned char wire[DNS_NAME_MAX];
    std::size_t size = 0;
    bool ok = dns_wire_name(c.prefix, c.name, wire, size);
    EXPECT_EQ(ok, !c.wire.empty()) << c.prefix << c.name;
    if (ok) {
      EXPECT_EQ(std::string(reinterpret_cast<char *>(wire), size), c.wire) << c.name;
    }
  }
}

struct resolv_case {
  const char *what;
  std::optional<std::string> content; // none: no such file
  std::vector<std::string> servers;
};

TEST(dns_begin, reads_the_servers_of_resolv_conf) {
  const resolv_case cases[] = {
      {"one", "nameserver 10.0.0.53\n", {"10.0.0.53"}},
      {"none_named", "search example.com\noptions ndots:2\n", {"127.0.0.1"}},
      {"empty", "", {"127.0.0.1"}},
      {"missing", std::nullopt, {"127.0.0.1"}},
      {"comments_and_options",
       "# comment\n; comment\noptions timeout:30 attempts:5 rotate\ndomain example.com\n"
       "nameserver 192.0.2.1\n",
       {"192.0.2.1"}},
      {"at_most_three",
       "nameserver 192.0.2.1\nnameserver ::1\nnameserver 192.0.2.3\nnameserver 192.0.2.4\n",
       {"192.0.2.1", "::1", "192.0.2.3"}},
      {"blank_before_keyword_as_glibc",
       " nameserver 192.0.2.1\nnameserver 192.0.2.2\n",
       {"192.0.2.2"}},
      {"tab_and_trailing_words", "nameserver\t192.0.2.1   # the office\n", {"192.0.2.1"}},
      {"bad_address_skipped", "nameserver resolver.example\nnameserver 192.0.2.2", {"192.0.2.2"}},
      {"keyword_prefix_only", "nameservers 192.0.2.1\nnameserver192.0.2.2\n", {"127.0.0.1"}},
      {"crlf", "nameserver 192.0.2.1\r\nnameserver 2001:db8::1\r\n", {"192.0.2.1", "2001:db8::1"}},
      {"scope", "nameserver fe80::1%lo\n", {"fe80::1%lo"}},
      {"overlong_line_then_server",
       std::string(5000, 'x') + "\nnameserver 192.0.2.9\n",
       {"192.0.2.9"}},
  };
  for (const resolv_case &c : cases) {
    std::string path = testing::TempDir() + "dmarc_test_resolv.conf";
    std::remove(path.c_str());
    if (c.content) {
      std::ofstream f(path, std::ios::binary);
      f << *c.content;
    }
    dns_resolver r;
    dns_begin(r, 1000, path.c_str());
    std::vector<std::string> got;
    for (int i = 0; i < r.server_count; ++i) {
      got.emplace_back(r.servers[i].text);
      EXPECT_EQ(r.servers[i].fd, -1) << "a socket before any question";
    }
    EXPECT_EQ(got, c.servers) << c.what;
    dns_end(r);
    std::remove(path.c_str());
  }
}

} // namespace
