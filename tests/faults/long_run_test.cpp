// A long run: thousands of generated messages in a row through the built
// binary, with varied options and descriptors, each output held against
// the model. Generated from a fixed seed, so a failure names a message
// that can be made again.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "model.hpp"
#include "run_binary.hpp"

using test_support::input_kind;
using test_support::output_kind;

using namespace std::literals;

namespace {

struct generated {
  std::vector<std::string> args;
  model::options opt;
  std::string message;
};

class generator {
public:
  explicit generator(unsigned seed) : rng_(seed) {}

  generated next() {
    generated g;
    if (chance(3)) {
      g.args.push_back(chance(2) ? "-r" : "--reply-to");
      g.opt.reply_to = true;
    }
    if (chance(2)) {
      std::string value = pick({"list@example.org", "", "a b", "-h", "<l@x>", "x\ty"});
      g.args.push_back(chance(2) ? "-x" : "--xloop");
      g.args.push_back(value);
      g.opt.xloop = value;
    }
    if (chance(8))
      g.args.push_back("--unknown");

    std::string eol = pick({"\n", "\r\n", "\n", "mixed"});
    auto end = [&] { return eol == "mixed" ? pick({"\n", "\r\n"}) : eol; };
    std::size_t headers = below(25);
    for (std::size_t i = 0; i < headers; ++i)
      g.message += header_line() + end();
    // Usually a blank line and a body; sometimes the input ends in the
    // header block, sometimes without a final line feed.
    std::size_t ending = below(10);
    if (ending == 0)
      return g;
    if (ending == 1) {
      g.message += header_line();
      return g;
    }
    g.message += end();
    std::size_t body_lines = chance(20) ? 4000 : below(30);
    for (std::size_t i = 0; i < body_lines; ++i)
      g.message += (chance(3) ? header_line() : text(below(100))) + end();
    return g;
  }

private:
  bool chance(unsigned n) {
    return below(n) == 0;
  }
  std::size_t below(std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_);
  }
  std::string pick(std::initializer_list<std::string_view> words) {
    return std::string(*(words.begin() + below(words.size())));
  }
  std::string text(std::size_t n) {
    static const char bytes[] = "abc XYZ:-\t\0\r019";
    std::string s;
    for (std::size_t i = 0; i < n; ++i)
      s += bytes[below(sizeof bytes - 1)];
    return s;
  }
  // A name in a random letter case: a removed one, a near miss, or a kept one.
  std::string name() {
    std::string n = pick({"Received:", "Return-Path:", "Sender:", "Errors-To:", "Precedence:",
                          "Return-Receipt-To:", "X-Loop:", "X-Loop-Check:", "Reply-To:",
                          "Reply-To-All:", "Received :", "Sender-Name:", "Return-Receipt-To",
                          "Subject:", "From:", "To:", "Rec\0ived:"sv, " continued", "\tcontinued"});
    for (char &c : n)
      if (chance(3) && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')))
        c = static_cast<char>(c ^ 0x20);
    return n;
  }
  std::string header_line() {
    std::size_t len = chance(50) ? 70000 : below(60);
    return name() + " " + text(len);
  }

  std::mt19937 rng_;
};

std::size_t message_count() {
  if (const char *n = std::getenv("QUORVENAL_LONG_RUN_MESSAGES"))
    return std::strtoul(n, nullptr, 10);
  // Each run costs far more under valgrind (about half a second) and in a
  // sanitized build (its start-up): fewer messages there, of the same kinds.
  if (!test_support::wrapper_words().empty())
    return 60;
  return test_support::sanitizer_build() ? 500 : 3000;
}

} // namespace

TEST(faults, long_run_against_the_model) {
  const unsigned seed = 20261222;
  generator gen(seed);
  const std::size_t count = message_count();
  const input_kind ins[] = {input_kind::pipe, input_kind::file, input_kind::socket};
  const output_kind outs[] = {output_kind::pipe, output_kind::file};
  std::size_t failures = 0;
  for (std::size_t i = 0; i < count && failures < 5; ++i) {
    generated g = gen.next();
    test_support::run_options o;
    o.args = g.args;
    o.input = g.message;
    o.in = ins[i % 3];
    o.out = outs[i / 3 % 2];
    test_support::run_result r = test_support::run_quorvenal(o);
    std::string expected = model::filter(g.message, g.opt).output;
    bool ok = r.exited && r.status == 0 && r.err.empty() && r.out == expected;
    if (!ok) {
      ++failures;
      ADD_FAILURE() << "message " << i << " of seed " << seed << ": status " << r.status
                    << ", stderr \"" << r.err << "\"\n  input    "
                    << test_support::escaped(g.message.substr(0, 300)) << "\n  output   "
                    << test_support::escaped(r.out.substr(0, 300)) << "\n  expected "
                    << test_support::escaped(expected.substr(0, 300));
    }
  }
}
