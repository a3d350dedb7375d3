// The model of the header filter (model.hpp) as a command, for the tests
// that run quorvenal inside real mail systems: the soak's judge and the
// MTA tests take the filter's part of every copy they expect from it, so
// that the tests know the rules in one place only.
//
//   model_filter [--added FILE] [--dmarc POLICY] [-r] [-k] [-x value]
//                [-A|-a|-I 'Name: value']... [-- mailer [argument ...]]
//
// reads a message on standard input and writes what quorvenal with these
// options writes of it (with a mailer, what it hands the mailer; the
// mailer's words are not looked at). With a mailer and -x, a message that
// carries the list's own X-Loop is dropped, as the hand-off drops a loop:
// nothing is written and the exit status is 3. --added FILE: the lines the
// filter adds, each with its line end, written to FILE too. The From
// domain is read as the program reads it; --dmarc POLICY is what its
// DMARC policy says where -k asks: enforced (the default), not-enforced or
// unanswered. Each option is a word of its own and each value the next
// word. Exit 0; 2 on a word it does not take, a header line without a name
// before its colon and a value of -x with a line break among them
// (quorvenal refuses those too); 1 when the input cannot be read or the
// output not written.
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "from_domain_of.hpp"
#include "model.hpp"

namespace {

int usage(const char *why) {
  std::fprintf(stderr,
               "model_filter: %s\nusage: model_filter [--added FILE] [--dmarc POLICY] [-r] [-k] "
               "[-x value] [-A|-a|-I 'Name: value']... [-- mailer ...]\n",
               why);
  return 2;
}

bool read_all(std::FILE *in, std::string &out) {
  char buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, in)) > 0)
    out.append(buf, n);
  return !std::ferror(in);
}

bool write_all(std::FILE *out, std::string_view bytes) {
  return std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size() && std::fflush(out) == 0;
}

// The model's edits need a name before a colon, on one line.
bool is_header_line(std::string_view line) {
  std::size_t colon = line.find(':');
  return colon != std::string_view::npos && colon > 0 &&
         line.find_first_of("\r\n") == std::string_view::npos;
}

} // namespace

int main(int argc, char **argv) {
  model::options opt;
  opt.from_domain = test_support::from_domain_of;
  const char *added_file = nullptr;
  bool hand_off = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view word = argv[i];
    bool has_value = i + 1 < argc;
    if (word == "--") {
      hand_off = true;
      break;
    } else if (word == "-r") {
      opt.reply_to = true;
    } else if (word == "-k") {
      opt.keep_signed = true;
    } else if (word == "-x" && has_value) {
      std::string_view value = argv[++i];
      if (value.find_first_of("\r\n") != std::string_view::npos)
        return usage("a line break in the value of -x");
      opt.xloop = std::string(value);
    } else if ((word == "-A" || word == "-a" || word == "-I") && has_value) {
      std::string_view line = argv[++i];
      if (!is_header_line(line))
        return usage("a value of -A, -a or -I that is no header line");
      model::edit::kind_t kind = word == "-A"   ? model::edit::add
                                 : word == "-a" ? model::edit::add_if_absent
                                                : model::edit::replace;
      opt.edits.push_back({kind, std::string(line)});
    } else if (word == "--dmarc" && has_value) {
      std::string_view policy = argv[++i];
      if (policy == "enforced")
        opt.dmarc = model::options::policy::enforced;
      else if (policy == "not-enforced")
        opt.dmarc = model::options::policy::not_enforced;
      else if (policy == "unanswered")
        opt.dmarc = model::options::policy::unanswered;
      else
        return usage("--dmarc takes enforced, not-enforced or unanswered");
    } else if (word == "--added" && has_value) {
      added_file = argv[++i];
    } else {
      return usage(("a word it does not take: " + std::string(word)).c_str());
    }
  }

  std::string message;
  if (!read_all(stdin, message)) {
    std::perror("model_filter: standard input");
    return 1;
  }
  bool dropped = hand_off && opt.xloop && model::loops(message, *opt.xloop);
  model::result r;
  if (!dropped)
    r = model::filter(message, opt);
  if (added_file) {
    std::FILE *f = std::fopen(added_file, "wb");
    if (!f || !write_all(f, r.ours) || std::fclose(f) != 0) {
      std::perror(added_file);
      return 1;
    }
  }
  if (dropped)
    return 3;
  if (!write_all(stdout, r.output)) {
    std::perror("model_filter: standard output");
    return 1;
  }
  return 0;
}
