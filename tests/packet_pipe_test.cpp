// Standard input a pipe in packet mode (pipe2 with O_DIRECT): each write
// is one packet or more, and a read of fewer bytes than a packet holds
// throws the rest of it away. Moved on by splice(2) into a pipe, the
// packets would reach the next stage as packets, and a reader with a
// small buffer (dd bs=1000, a shell's read loop) would lose bytes. Each
// row feeds the message in writes of one size and reads the output in
// reads of another; every byte must come out, once and in order.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <ostream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "expect_run.hpp"
#include "run_binary.hpp"

using test_support::run_options;
using test_support::run_result;
using test_support::unique_fd;

namespace {

struct packet_row {
  const char *name;
  std::vector<std::string> args;
  bool packets;           // the input pipe is in packet mode
  std::size_t body_bytes; // of 'b', then "\nend\n"
  std::size_t write_size; // of each write into the input
  std::size_t read_size;  // of each read of the output
};

void PrintTo(const packet_row *r, std::ostream *os) {
  *os << r->name;
}

const std::vector<packet_row> &rows() {
  static const std::vector<packet_row> table = {
      // The reader of the report: 2,000,041 bytes in, dd bs=1000 out.
      {"reads_of_1000", {}, true, 2000000, 65536, 1000},
      {"reads_of_4095", {"-x", "list"}, true, 2000000, 65536, 4095},
      {"reads_of_one_byte", {}, true, 100000, 65536, 1},
      {"packets_of_one_page", {}, true, 1000000, 4096, 1000},
      {"packets_of_one_byte", {}, true, 20000, 1, 1000},
      {"reads_as_large_as_the_pipe", {}, true, 2000000, 65536, 65536},
      // Into the spool, then read by the mailer from the file.
      {"handed_off_to_cat", {"-x", "list", "--", "/bin/cat"}, true, 2000000, 65536, 1000},
      // The same reads from a pipe without packets.
      {"plain_pipe_reads_of_1000", {}, false, 2000000, 65536, 1000},
      {"plain_pipe_reads_of_one_byte", {}, false, 100000, 65536, 1},
  };
  return table;
}

class packet_pipe : public ::testing::TestWithParam<const packet_row *> {};

TEST_P(packet_pipe, every_byte_reaches_a_reader_of_small_reads) {
  const packet_row &row = *GetParam();
  const std::string body = std::string(row.body_bytes, 'b') + "\nend\n";
  const std::string message = "Received: r\nSubject: s\n\n" + body;
  const bool xloop = row.args.size() >= 2 && row.args[0] == "-x";
  const std::string expected =
      std::string("Subject: s\n") + (xloop ? "X-Loop: list\n" : "") + "Precedence: bulk\n\n" + body;

  int in[2];
  ASSERT_EQ(pipe2(in, O_CLOEXEC | (row.packets ? O_DIRECT : 0)), 0) << std::strerror(errno);
  unique_fd in_read(in[0]), in_write(in[1]);
  ASSERT_EQ((fcntl(in_write.get(), F_GETFL) & O_DIRECT) != 0, row.packets);
  test_support::pipe_ends out = test_support::make_pipe();

  run_options o;
  o.args = row.args;
  test_support::started_run run = test_support::start_quorvenal(in_read.get(), out.write.get(), o);
  in_read.reset();
  out.write.reset();

  std::thread writer([&] {
    for (std::size_t done = 0; done < message.size();) {
      std::size_t n = std::min(row.write_size, message.size() - done);
      ssize_t put = write(in_write.get(), message.data() + done, n);
      if (put < 0 && errno == EINTR)
        continue;
      if (put <= 0)
        break; // the program stopped reading: the output shows it
      done += static_cast<std::size_t>(put);
    }
    in_write.reset();
  });
  std::string got;
  std::vector<char> buf(row.read_size);
  for (;;) {
    ssize_t n = read(out.read.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      throw std::system_error(errno, std::generic_category(), "read");
    if (n == 0)
      break;
    got.append(buf.data(), static_cast<std::size_t>(n));
  }
  writer.join();
  run_result r = test_support::wait_for(run);
  test_support::expect_run(r, 0, "", "");
  EXPECT_TRUE(test_support::same_bytes(expected, got));
}

INSTANTIATE_TEST_SUITE_P(input, packet_pipe,
                         ::testing::ValuesIn(test_support::row_addresses(rows())),
                         [](const ::testing::TestParamInfo<const packet_row *> &info) {
                           return std::string(info.param->name);
                         });

} // namespace
