#include "header_filter.hpp"

#include <cerrno>
#include <cstdlib>

#include <unistd.h>

#include "ascii.hpp"
#include "mail_log.hpp"

filter_state::filter_state(const run_settings &s, std::size_t block_max)
    : settings(s), rules(s), watch(s) {
  if (s.keep_signed) {
    block = new_signed_block(block_max);
    holding = true;
  }
}

filter_state::~filter_state() {
  std::free(block);
}

namespace {

constexpr auto MESSAGE_ID_NAME_SIZE =
    static_cast<std::uint16_t>(rule_tab[MESSAGE_ID_RULE].name.size());

// The line end of the empty line that ended the block, for the list's lines.
std::string_view line_end(bool crlf) {
  using namespace std::string_view_literals;
  return crlf ? "\r\n"sv : "\n"sv;
}

// The list's lines where a header block ends, in the line end of its
// empty line: those of -A, -a and -I in the order given, then X-Loop,
// then Precedence. -a adds only where no kept header of the input has
// its name; where a held block's signatures are honoured, a line a
// signature would take for the poster's is left out. X-Loop and
// Precedence are always added: the guards against loops and
// autoresponders are the list's, worth more than a signature.
void write_list_lines(const filter_state &st, signed_block *honoured, std::string_view eol,
                      out_stream &out) {
  auto put_line = [&](std::string_view line) {
    out_put(out, line.data(), line.size());
    out_put(out, eol.data(), eol.size());
  };
  for (std::size_t i = 0; i < st.settings.edit_count; ++i) {
    const header_edit &e = st.settings.edits[i];
    if (rules_add(st.rules, st.settings, i) && !(honoured && leaves_out(*honoured, e)))
      put_line(e.line);
  }
  if (st.settings.xloop_value) {
    out_put(out, "X-Loop: ", 8);
    put_line(view_of(st.settings.xloop_value));
  }
  put_line("Precedence: bulk");
}

// The header whose value is read as it goes by: its first bytes, then
// the bytes of its lines, then its end, where a line begins that does not
// continue it.
void start_reading(filter_state &st, read_as what) {
  st.reading = what;
  if (what == read_as::loop_value)
    watch_header(st.watch);
  else
    st.message_id.name_left = MESSAGE_ID_NAME_SIZE;
}

void read_bytes(filter_state &st, const char *p, std::size_t n) {
  if (st.reading == read_as::loop_value) {
    watch_bytes(st.watch, p, n);
    return;
  }
  message_id_reader &m = st.message_id;
  std::size_t skip = m.name_left < n ? m.name_left : n;
  m.name_left = static_cast<std::uint16_t>(m.name_left - skip);
  for (std::size_t i = skip; i < n && m.size < sizeof m.text; ++i)
    m.text[m.size++] = p[i];
}

void end_reading(filter_state &st) {
  if (st.reading == read_as::loop_value) {
    watch_header_ends(st.watch);
  } else if (st.reading == read_as::message_id) {
    // The first Message-ID names the posting; no other is looked for.
    st.rules.in_force &= ~(1u << MESSAGE_ID_RULE);
    mail_log_message_id(st.message_id.text, st.message_id.size);
  }
  st.reading = read_as::nothing;
}

// Writes the kept lines in runs: `pending` is where the run of kept bytes
// not yet written begins. Where a held block's signatures are honoured,
// the headers they cover stay.
struct stream_writer {
  filter_state &st;
  out_stream &out;
  signed_block *honoured = nullptr;
  bool lines_at_top = false; // -k: the list's lines are written already
  const char *pending = nullptr;

  void cut(const char *p, std::size_t len) {
    out_put(out, pending, static_cast<std::size_t>(p - pending));
    pending = p + len;
  }
  void piece_start(const char *p) {
    pending = p;
  }
  void line(line_kind kind, const char *p, std::size_t len, std::size_t, bool in_piece) {
    if (kind == line_kind::header) {
      if (st.reading != read_as::nothing)
        end_reading(st);
      line_fate f = judge(st.rules, p, len);
      if (f.names_given)
        mark_present(st.rules, p, len);
      st.header_removed = f.removed;
      if (honoured && stays_signed(*honoured, p, len))
        st.header_removed = false;
      if (f.read != read_as::nothing)
        start_reading(st, f.read);
    }
    if (st.reading != read_as::nothing)
      read_bytes(st, p, len);
    if (st.header_removed) {
      if (in_piece)
        cut(p, len);
    } else if (!in_piece) {
      out_put(out, p, len);
    }
  }
  void rest(const char *p, std::size_t len) {
    if (st.reading != read_as::nothing)
      read_bytes(st, p, len);
    if (st.header_removed)
      cut(p, len);
  }
  void blank(line_kind kind, const char *p, std::size_t len, std::size_t, bool in_piece) {
    if (st.reading != read_as::nothing)
      end_reading(st);
    if (lines_at_top)
      return; // the empty line stays, in the run
    if (in_piece)
      cut(p, len); // the last line end of the list's lines stands for it
    std::string_view eol = line_end(kind == line_kind::blank_crlf);
    write_list_lines(st, nullptr, eol, out);
    out_put(out, eol.data(), eol.size()); // the empty line that ends the block
  }
  void wait(const char *p) {
    out_put(out, pending, static_cast<std::size_t>(p - pending));
  }
  void piece_end(const char *end) {
    out_put(out, pending, static_cast<std::size_t>(end - pending));
  }
};

void stream_piece(filter_state &st, const char *data, std::size_t n, bool input_ends,
                  out_stream &out) {
  stream_writer writer{st, out};
  walk(st.walk, st.rules.judge_len, data, n, input_ends, writer);
}

// The held block, once it has ended (or the input ended within it) and
// its signatures are weighed: the envelope line and any lines at the top
// that continue nothing, the list's lines where the block ended, the
// headers (with the signed ones kept where the signatures are honoured),
// the empty line and the body read with it.
void write_held(filter_state &st, out_stream &out) {
  signed_block &b = *st.block;
  st.holding = false;
  std::string_view headers = held_headers(b);
  std::size_t from = static_cast<std::size_t>(headers.data() - b.bytes);
  std::size_t top = from + leading_continuation(headers);
  out_put(out, b.bytes, top);
  bool ended = !b.walk.in_headers;
  signed_block *honoured = b.honoured ? &b : nullptr;
  if (ended)
    write_list_lines(st, honoured, line_end(b.blank_crlf), out);
  stream_writer writer{st, out, honoured, true};
  header_walk w;
  walk(w, st.rules.judge_len, b.bytes + top, from + headers.size() - top, true, writer);
  if (st.reading != read_as::nothing)
    end_reading(st);
  if (ended) {
    st.walk.in_headers = false;
    out_put(out, b.bytes + b.end, b.size - b.end);
  }
}

// The block outgrew its bound, or its signatures list more names than are
// held: what is held goes through the stream form, which goes on from there.
void stop_holding(filter_state &st, out_stream &out) {
  st.holding = false;
  stream_piece(st, st.block->bytes, st.block->size, false, out);
}

} // namespace

void filter_chunk(filter_state &st, const char *data, std::size_t n, out_stream &out) {
  if (st.holding) {
    std::size_t taken;
    switch (hold_piece(*st.block, data, n, taken)) {
    case hold_result::more:
      return;
    case hold_result::beyond:
      stop_holding(st, out);
      filter_chunk(st, data + taken, n - taken, out);
      return;
    case hold_result::ended:
      if (!weigh_signatures(*st.block, st.rules, st.settings, st.lookup)) {
        stop_holding(st, out);
        filter_chunk(st, data + taken, n - taken, out);
        return;
      }
      write_held(st, out);
      out_put(out, data + taken, n - taken); // the body from here
      return;
    }
  }
  if (!st.walk.in_headers) {
    out_put(out, data, n);
    return;
  }
  stream_piece(st, data, n, false, out);
}

void filter_end(filter_state &st, out_stream &out) {
  static const char nothing[1] = {};
  if (st.holding) {
    if (hold_end(*st.block) == hold_result::more &&
        weigh_signatures(*st.block, st.rules, st.settings, st.lookup)) {
      write_held(st, out);
      return;
    }
    stop_holding(st, out);
  }
  if (!st.walk.in_headers)
    return;
  // A last line shorter than judge_len: judged on what there is.
  stream_piece(st, nothing, 0, true, out);
  if (st.reading != read_as::nothing)
    end_reading(st);
}

bool filter_stream(filter_state &state, in_stream &in, char *buf, std::size_t size,
                   out_stream &out) {
  for (;;) {
    ssize_t n = read_input(in, buf, size);
    if (n < 0) {
      // What the bytes read so far amount to goes out before the failure
      // is reported: a waiting line start judged as at the end.
      int err = errno;
      filter_end(state, out);
      out_flush(out);
      die_errno("read()", err);
    }
    if (n == 0) {
      filter_end(state, out);
      break;
    }
    filter_chunk(state, buf, static_cast<std::size_t>(n), out);
    if (!state.walk.in_headers) {
      copy_rest(in, out, buf, size);
      break;
    }
  }
  return state.watch.found;
}

bool filter_headers(const run_settings &settings, char *inbuf, out_stream &out) {
  in_stream in{::read, STDIN_FILENO};
  filter_state state(settings);
  return filter_stream(state, in, inbuf, INBUFSIZE, out);
}
