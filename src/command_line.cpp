#include "command_line.hpp"

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "ascii.hpp"
#include "io.hpp"
#include "mail_log.hpp"

namespace {

constexpr char help_screen[] =
    "quorvenal - Written by the quorvenal developers in 2026.\n"
    "            It is free software under the MIT licence, without any warranty.\n"
    "\n"
    "Clean up headers in mail destined for a mailing list.\n"
    "\n"
    "--help|-h            Display this help screen\n"
    "--xloop|-x loop      Inserts X-Loop header\n"
    "\n"
    "Call it from the smail alias file as follows:\n"
    "  foo: \"|/usr/sbin/quorvenal|/usr/bin/smail -oi -q -f foo-request foo-redist\"\n";

constexpr char version_line[] = "quorvenal " QUORVENAL_VERSION "\n";

enum class opt : unsigned char {
  help,
  version,
  reply_to,
  xloop,
  add,
  add_if_absent,
  replace,
  keep_signed
};

// Every option, for both forms. A short option is one letter after "-",
// and several may share one word ("-rk"), of which only the last may take
// a value, then the next word. A long option takes its value after "=" or
// as the next word.
struct option_def {
  char letter;
  std::string_view name; // without the leading "--"
  bool takes_value;
  opt id;
};

constexpr option_def opt_tab[] = {
    {'h', "help", false, opt::help},
    {'V', "version", false, opt::version},
    {'r', "reply-to", false, opt::reply_to},
    {'x', "xloop", true, opt::xloop},
    {'A', "add", true, opt::add},
    {'a', "add-if-absent", true, opt::add_if_absent},
    {'I', "replace", true, opt::replace},
    {'k', "keep-signed", false, opt::keep_signed},
};

constexpr std::string_view line_form = "quorvenal [option ...] -- mailer [argument ...]";

const option_def *by_letter(char c) {
  for (const option_def &d : opt_tab)
    if (d.letter == c)
      return &d;
  return nullptr;
}

const option_def *by_name(std::string_view name) {
  for (const option_def &d : opt_tab)
    if (d.name == name)
      return &d;
  return nullptr;
}

// One argument word read against the table.
struct reading {
  bool is_option = false; // a long option, or a word of option letters
  const option_def *long_def = nullptr;
  const char *letters = nullptr;      // the letters of a short form
  const option_def *valued = nullptr; // the option among them that takes a value
  const char *value = nullptr;        // null when the words ran out before it
  bool value_is_next = false;         // the value is the next word, used up by it
};

reading read_word(char **argv, int i, int end) {
  std::string_view word = view_of(argv[i]);
  reading r;
  if (word.size() > 2 && word.starts_with("--")) {
    std::string_view name = word.substr(2);
    std::size_t eq = name.find('=');
    const option_def *d = by_name(name.substr(0, eq));
    if (!d || (eq != std::string_view::npos && !d->takes_value))
      return r;
    r.long_def = d;
    if (d->takes_value)
      r.valued = d;
    if (eq != std::string_view::npos)
      r.value = argv[i] + 2 + eq + 1;
  } else {
    if (word.size() < 2 || word[0] != '-' || word[1] == '-')
      return r;
    for (std::size_t k = 1; k < word.size(); ++k) {
      const option_def *d = by_letter(word[k]);
      // A value glued to its letter ("-xlist") is not taken apart.
      if (!d || (d->takes_value && k + 1 < word.size()))
        return reading{};
      if (d->takes_value)
        r.valued = d;
    }
    r.letters = argv[i] + 1;
  }
  r.is_option = true;
  if (r.valued && !r.value && i + 1 < end) {
    r.value = argv[i + 1];
    r.value_is_next = true;
  }
  return r;
}

bool names(const reading &r, opt id) {
  if (r.long_def)
    return r.long_def->id == id;
  for (const char *c = r.letters; r.letters && *c; ++c)
    if (by_letter(*c)->id == id)
      return true;
  return false;
}

// A word as a diagnostic names it: on one line, its control bytes written
// as C escapes, cut after 1000 bytes. One word a diagnostic.
const char *shown(const char *word) {
  static char text[4 * 1000 + 4];
  char *t = text;
  for (const char *w = word; *w; ++w) {
    if (w - word == 1000) {
      std::memcpy(t, "...", 3);
      t += 3;
      break;
    }
    auto c = static_cast<unsigned char>(*w);
    if (c >= 32 && c != 127) {
      *t++ = *w;
      continue;
    }
    const char *hex = "0123456789abcdef";
    *t++ = '\\';
    if (c == '\n' || c == '\r' || c == '\t') {
      *t++ = c == '\n' ? 'n' : c == '\r' ? 'r' : 't';
    } else {
      *t++ = 'x';
      *t++ = hex[c >> 4];
      *t++ = hex[c & 15];
    }
  }
  *t = '\0';
  return text;
}

[[noreturn]] void refuse(std::initializer_list<const char *> parts) {
  failure_status = STATUS_TEMPFAIL;
  die(parts);
}

// Whether text holds any of the bytes of some.
bool holds(std::string_view text, std::string_view some) {
  for (char c : text)
    for (char s : some)
      if (c == s)
        return true;
  return false;
}

// Why a word cannot be added as a header line, or null when it can. A
// header line is a name of printable ASCII other than the colon, the
// colon, and a value on the same line, at most 998 bytes in all.
const char *header_line_fault(std::string_view line) {
  std::size_t colon = line.find(':');
  if (colon == 0 || colon == std::string_view::npos)
    return "it has no name before a colon; write it as \"Name: value\"";
  for (char c : line.substr(0, colon))
    if (c < 33 || c > 126)
      return "its name holds a byte that is not printable ASCII; write it as \"Name: value\"";
  if (holds(line, "\r\n"))
    return "it holds a line break, which would end the header early; give it on one line";
  if (line.size() > 998)
    return "it is longer than 998 bytes, the most a header line may hold; fold it";
  std::string_view name = line.substr(0, colon);
  if (same_name(name, "X-Loop"))
    return "X-Loop is the list's own, given with -x value";
  if (same_name(name, "Precedence"))
    return "quorvenal writes \"Precedence: bulk\" itself";
  return nullptr;
}

// The mail submission programs a stream-form line that lost its "|"
// names without a slash: a fixed list, so that whether a posting is
// delivered does not depend on what this machine has installed.
constexpr std::string_view submission_programs[] = {
    "sendmail",          "exim", "exim4", "smail", "postdrop", "qmail-inject", "msmtp", "ssmtp",
    "nullmailer-inject",
};

bool is_submission_program(std::string_view word) {
  for (std::string_view name : submission_programs)
    if (word == name)
      return true;
  return false;
}

// Looks at every word before the mailer's, or at all of them in the
// stream form, for a mistake that would lose the posting.
void check_words(char **argv, int end, bool handing_off) {
  for (int i = 1; i < end; ++i) {
    const char *word = argv[i];
    // A pipe inside a word, or a word that is a shell operator, reaches
    // us only when the transport agent split the line itself: the mailer
    // meant to read our output would never run.
    reading r = read_word(argv, i, end);
    const char *shell_word = holds(view_of(word), "|") ? word : nullptr;
    if (!r.is_option && word[0] && holds("&;<>", {word, 1}))
      shell_word = word;
    if (r.value_is_next && holds(view_of(r.value), "|"))
      shell_word = shell_word ? shell_word : r.value;
    if (shell_word)
      refuse({"no shell read this command line (it holds the word \"", shown(shell_word),
              "\"), so the message would be lost; put the mailer after \"--\" instead: ",
              line_form.data()});
    if (!r.is_option) {
      if (handing_off)
        refuse({"the word \"", shown(word),
                "\" before \"--\" is no option of this version; with a mailer every word "
                "before \"--\" must be one: ",
                line_form.data()});
      if (word[0] == '/' || is_submission_program(view_of(word)))
        refuse({"the word \"", shown(word),
                "\" is a command, which quorvenal never runs without \"--\", so the message "
                "would be lost; put the mailer after \"--\": ",
                line_form.data()});
      continue; // ignored, so that a line written for another version still delivers
    }
    if (handing_off && (names(r, opt::help) || names(r, opt::version)))
      refuse({"the word \"", shown(word), "\" before \"--\" would hand the transport agent ",
              names(r, opt::help) ? "the help screen" : "the version",
              " instead of the posting; take it out of the line"});
    if (!r.value)
      continue; // a value option as the last word is ignored
    char option[] = {'-', r.valued->letter, '\0'};
    if (r.value_is_next && !std::strcmp(r.value, "--"))
      refuse({"\"", shown(word), "\" is followed by \"--\", so the value of ", option,
              " was left out; write ", option, " value -- mailer ..."});
    if (r.valued->id == opt::xloop && holds(view_of(r.value), "\r\n"))
      refuse({"the value of ", option, ", \"", shown(r.value),
              "\", holds a line break, which would end the X-Loop header early"});
    if (r.valued->id != opt::xloop)
      if (const char *fault = header_line_fault(view_of(r.value)))
        refuse({"the value of ", option, ", \"", shown(r.value),
                "\", is no header line to add: ", fault});
    if (r.value_is_next)
      ++i;
  }
}

// Writes text to standard output and ends the process, checked like the
// message.
[[noreturn]] void show(const char *text, std::size_t size) {
  out_put(standard_output, text, size);
  out_close(standard_output);
  std::exit(0);
}

[[noreturn]] void help() {
  show(help_screen, sizeof help_screen - 1);
}

char *copy_of(const char *text) {
  std::size_t size = view_of(text).size() + 1;
  auto *copy = static_cast<char *>(std::malloc(size));
  if (!copy)
    die({"malloc() failed!"});
  std::memcpy(copy, text, size);
  return copy;
}

void apply(const option_def &d, const char *value, run_settings &settings, int max_edits) {
  switch (d.id) {
  case opt::help:
    help();
  case opt::version:
    show(version_line, sizeof version_line - 1);
  case opt::reply_to:
    settings.reply_to = true;
    return;
  case opt::keep_signed:
    settings.keep_signed = true;
    return;
  case opt::xloop:
    if (!value)
      return; // no value: an earlier one stays
    // The value it replaces is never read again: given back, so that a
    // leak checker sees a clean run when -x comes twice.
    std::free(const_cast<char *>(settings.xloop_value));
    settings.xloop_value = copy_of(value);
    return;
  case opt::add:
  case opt::add_if_absent:
  case opt::replace: {
    if (!value)
      return;
    if (!settings.edits) {
      settings.edits = static_cast<header_edit *>(std::malloc(sizeof(header_edit) * max_edits));
      if (!settings.edits)
        die({"malloc() failed!"});
    }
    std::string_view line = view_of(value);
    std::size_t colon = line.find(':');
    header_edit &e = settings.edits[settings.edit_count++];
    e.kind = d.id == opt::add             ? header_edit::add
             : d.id == opt::add_if_absent ? header_edit::add_if_absent
                                          : header_edit::replace;
    e.line = line;
    e.name_len = colon;
    e.removes_only = e.kind == header_edit::replace &&
                     line.find_first_not_of(" \t", colon + 1) == std::string_view::npos;
    return;
  }
  }
}

// Where the mailer's words begin: after the first "--" that is not an
// option's value. 0 when there is none.
int mailer_start(int argc, char **argv) {
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--"))
      return i + 1;
    if (read_word(argv, i, argc).value_is_next)
      ++i;
  }
  return 0;
}

} // namespace

// The value the last -x of the words before end gives, or null: the list
// a line in the mail log names, a refused line's too.
const char *xloop_of(char **argv, int end) {
  const char *value = nullptr;
  for (int i = 1; i < end; ++i) {
    reading r = read_word(argv, i, end);
    if (r.valued && r.valued->id == opt::xloop && r.value)
      value = r.value;
    if (r.value_is_next)
      ++i;
  }
  return value;
}

char **scan_options(int argc, char **argv, run_settings &settings) {
  int mailer_at = mailer_start(argc, argv);
  int end = mailer_at ? mailer_at - 1 : argc;
  mail_log_list(xloop_of(argv, end));
  check_words(argv, end, mailer_at != 0);
  // Until the mailer runs, the transport agent can still keep the
  // message and try again: every failure asks it to.
  if (mailer_at)
    failure_status = STATUS_TEMPFAIL;
  if (mailer_at == argc)
    die({"no mailer after \"--\""});

  // Applied in order: "-h" ends the run before the words after it are.
  for (int i = 1; i < end; ++i) {
    reading r = read_word(argv, i, end);
    if (!r.is_option)
      continue;
    if (r.long_def)
      apply(*r.long_def, r.value, settings, end);
    for (const char *c = r.letters; r.letters && *c; ++c)
      apply(*by_letter(*c), c[1] ? nullptr : r.value, settings, end);
    if (r.value_is_next)
      ++i;
  }
  settings.detect_loops = mailer_at != 0;
  return mailer_at ? argv + mailer_at : nullptr;
}
