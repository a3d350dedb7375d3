#include "mail_log.hpp"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include "ascii.hpp"
#include "io.hpp"

namespace {

// How each event is written, and at which severity.
struct event_form {
  int severity;
  std::string_view opening; // the field and the parenthesis it opens
  std::string_view lead;    // the program's own words before the detail
};

constexpr event_form event_forms[] = {
    {LOG_WARNING, "status=deferred (", ""},
    {LOG_ERR, "status=truncated (", ""},
    {LOG_NOTICE, "status=dropped (", "mail loop, X-Loop: "},
    {LOG_INFO, "note=keep-signed (", ""},
};

// The most each name may take in a line, as shown (escaped, the mark
// included), so that the detail keeps room however long they are.
constexpr std::size_t MESSAGE_ID_SHOWN = 256;
constexpr std::size_t MTA_ID_SHOWN = 64;
constexpr std::size_t LIST_SHOWN = 256;

// What ends a part that was cut. An escaped byte never makes it: a
// backslash is always followed by another, n, r, t or x.
constexpr std::string_view cut_mark = "\\...";

// The program's own text of the longest line: "<PRI>", the date, the
// ident and a PID of up to 10 digits, each name's key and separator, the
// longest opening and lead, room for a cut detail, the closing parenthesis.
constexpr std::size_t LONGEST_OWN =
    5 + 16 + 10 + 10 + 3 + 11 + 9 + 7 + 2 + 18 + 19 + cut_mark.size() + 1;
static_assert(LONGEST_OWN + MESSAGE_ID_SHOWN + MTA_ID_SHOWN + LIST_SHOWN < MAIL_LOG_LINE_MAX,
              "the names must leave the detail room in a line");

// The Message-ID as the filter read it, as much of it as can be shown.
// Every byte shows as at least one, so the copy needs no more.
char kept_id[MESSAGE_ID_SHOWN];
std::size_t kept_id_len;
bool kept_id_cut; // the value went on beyond the copy
const char *list_value;

// The socket to /dev/log, once a line has been sent.
int log_fd = -1;

// A line being built in a buffer of MAIL_LOG_LINE_MAX bytes.
struct line_writer {
  char *buf;
  std::size_t len;
  bool fields = false; // a field has been written: the next is after ", "
};

// The program's own text, which the limits above always leave room for.
void put_own(line_writer &w, std::string_view s) {
  std::size_t n = std::min(s.size(), MAIL_LOG_LINE_MAX - w.len);
  std::memcpy(w.buf + w.len, s.data(), n);
  w.len += n;
}

// value in decimal, at least width digits, padded in front with pad.
void put_number(line_writer &w, long value, std::size_t width, char pad) {
  char digits[20];
  std::string_view shown = decimal(value < 0 ? 0 : static_cast<unsigned long>(value), digits);
  for (std::size_t n = shown.size(); n < width; ++n)
    put_own(w, {&pad, 1});
  put_own(w, shown);
}

// How byte c shows in the line: itself, or an escape. A space is itself
// in the detail, an escape in a name, which thus never holds ", ".
std::size_t escape(unsigned char c, bool in_name, char (&out)[4]) {
  static constexpr char hex[] = "0123456789abcdef";
  char named = c == '\\' ? '\\' : c == '\n' ? 'n' : c == '\r' ? 'r' : c == '\t' ? 't' : 0;
  if (named) {
    out[0] = '\\';
    out[1] = named;
    return 2;
  }
  if ((c > ' ' && c < 0x7f) || (c == ' ' && !in_name)) {
    out[0] = static_cast<char>(c);
    return 1;
  }
  out[0] = '\\';
  out[1] = 'x';
  out[2] = hex[c >> 4];
  out[3] = hex[c & 0xf];
  return 4;
}

// Bytes that are not the program's own, escaped, up to end; past it, the
// part is cut after the last escape that leaves room for the mark.
struct escaped_part {
  line_writer &w;
  std::size_t end;
  bool in_name;
  std::size_t mark_at = MAIL_LOG_LINE_MAX; // where the mark goes if the part is cut
  bool cut = false;
};

void put_escaped(escaped_part &p, std::string_view bytes) {
  for (char byte : bytes) {
    if (p.cut)
      return;
    char shown[4];
    std::size_t n = escape(static_cast<unsigned char>(byte), p.in_name, shown);
    if (p.mark_at == MAIL_LOG_LINE_MAX && p.w.len + n > p.end - cut_mark.size())
      p.mark_at = p.w.len;
    if (p.w.len + n > p.end) {
      p.w.len = p.mark_at;
      put_own(p.w, cut_mark);
      p.cut = true;
      return;
    }
    std::memcpy(p.w.buf + p.w.len, shown, n);
    p.w.len += n;
  }
}

// The end of a part; source_cut: what was given was cut already.
void end_escaped(escaped_part &p, bool source_cut) {
  if (p.cut || !source_cut)
    return;
  if (p.mark_at != MAIL_LOG_LINE_MAX)
    p.w.len = p.mark_at;
  put_own(p.w, cut_mark);
}

// ", " before every field but the first, then its key.
void put_key(line_writer &w, std::string_view key) {
  if (w.fields)
    put_own(w, ", ");
  w.fields = true;
  put_own(w, key);
}

// One name: "key=value", the value escaped and cut at shown bytes.
void put_name(line_writer &w, std::string_view key, std::string_view value, std::size_t shown,
              bool source_cut) {
  put_key(w, key);
  escaped_part p{w, w.len + shown, true};
  put_escaped(p, value);
  end_escaped(p, source_cut);
}

constexpr std::string_view months = "JanFebMarAprMayJunJulAugSepOctNovDec";

// "<PRI>Mmm dd hh:mm:ss quorvenal[PID]: ", as syslog(3) writes it
// (strftime's "%h %e %T" in the C locale).
void put_header(line_writer &w, int severity, const std::tm &when, long pid) {
  put_own(w, "<");
  put_number(w, LOG_MAIL | severity, 1, '0');
  put_own(w, ">");
  int month = when.tm_mon >= 0 && when.tm_mon < 12 ? when.tm_mon : 0;
  put_own(w, months.substr(static_cast<std::size_t>(month) * 3, 3));
  put_own(w, " ");
  put_number(w, when.tm_mday % 100, 2, ' ');
  put_own(w, " ");
  put_number(w, when.tm_hour % 100, 2, '0');
  put_own(w, ":");
  put_number(w, when.tm_min % 100, 2, '0');
  put_own(w, ":");
  put_number(w, when.tm_sec % 100, 2, '0');
  put_own(w, " quorvenal[");
  put_number(w, pid, 1, '0');
  put_own(w, "]: ");
}

std::string_view text_of(std::string_view part) {
  return part;
}
std::string_view text_of(const char *part) {
  return part ? view_of(part) : std::string_view();
}

template <typename Part>
std::size_t build_line(char *buf, log_event event, const Part *detail, const Part *detail_end,
                       const std::tm &when, long pid) {
  const event_form &form = event_forms[static_cast<std::size_t>(event)];
  line_writer w{buf, 0};
  put_header(w, form.severity, when, pid);
  if (kept_id_len > 0)
    put_name(w, "message-id=", {kept_id, kept_id_len}, MESSAGE_ID_SHOWN, kept_id_cut);
  if (const char *id = mta_posting_id())
    put_name(w, "mta-id=", view_of(id), MTA_ID_SHOWN, false);
  if (list_value && *list_value)
    put_name(w, "list=", view_of(list_value), LIST_SHOWN, false);
  put_key(w, form.opening);
  put_own(w, form.lead);
  escaped_part p{w, MAIL_LOG_LINE_MAX - 1, false};
  for (const Part *part = detail; part != detail_end; ++part)
    put_escaped(p, text_of(*part));
  end_escaped(p, false);
  put_own(w, ")");
  return w.len;
}

// A datagram socket for /dev/log, above descriptor 2, or -1.
int open_log_socket() {
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0 || fd > STDERR_FILENO)
    return fd;
  int high = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  close(fd);
  return high;
}

// Sends the line if it can go at once. A stream socket at /dev/log
// refuses it (EPROTOTYPE): syslog daemons on Linux listen for datagrams.
void send_line(const char *line, std::size_t n) {
  if (log_fd < 0)
    log_fd = open_log_socket();
  if (log_fd < 0)
    return;
  static constexpr char path[] = "/dev/log";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path, sizeof path);
  const auto addr_len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + sizeof path);
  while (sendto(log_fd, line, n, MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<sockaddr *>(&addr),
                addr_len) < 0 &&
         errno == EINTR) {
  }
}

template <typename Part> void log_line(log_event event, std::initializer_list<Part> detail) {
  int saved_errno = errno;
  // clock_gettime rather than time(2): the resolver imports it already,
  // and every import costs each start of the program.
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  std::time_t now = ts.tv_sec;
  std::tm when{};
  localtime_r(&now, &when);
  char line[MAIL_LOG_LINE_MAX];
  std::size_t n = build_line(line, event, detail.begin(), detail.end(), when, getpid());
  send_line(line, n);
  errno = saved_errno;
}

} // namespace

void mail_log_message_id(const char *value, std::size_t n) {
  std::string_view id = trimmed({value, n});
  kept_id_len = std::min(id.size(), sizeof kept_id);
  kept_id_cut = id.size() > sizeof kept_id;
  if (kept_id_len > 0)
    std::memcpy(kept_id, id.data(), kept_id_len);
}

void mail_log_list(const char *xloop_value) {
  list_value = xloop_value;
}

const char *mta_posting_id() {
  const char *id = environment_value("MESSAGE_ID");
  return id && *id ? id : nullptr;
}

void mail_log(log_event event, std::initializer_list<std::string_view> detail) {
  log_line(event, detail);
}

void mail_log(log_event event, std::initializer_list<const char *> detail) {
  log_line(event, detail);
}

std::size_t mail_log_line(char (&line)[MAIL_LOG_LINE_MAX], log_event event,
                          const std::string_view *detail, std::size_t count, const std::tm &when,
                          long pid) {
  return build_line(line, event, detail, detail + count, when, pid);
}
