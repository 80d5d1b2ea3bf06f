#include "core/write_all.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/fd.hpp"

namespace ferry::test {
namespace {

std::string readAll(int fd, std::size_t want) {
  std::string got;
  char buf[1000];
  while (got.size() < want) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

TEST(WriteAll, GatheredBuffersArriveWholeAndInOrderOverSocketsAndPipes) {
  // Small buffers on the way force partial writes that end inside a buffer; 1500 buffers
  // are more than one gathered call takes; empty ones are skipped.
  std::vector<std::vector<std::uint8_t>> buffers;
  std::string want;
  for (int i = 0; i < 1500; ++i) {
    std::vector<std::uint8_t> b(static_cast<std::size_t>(1 + (i * 37) % 700), static_cast<std::uint8_t>(i));
    if (i % 100 == 0) b.clear();
    want.append(b.begin(), b.end());
    buffers.push_back(std::move(b));
  }
  for (bool socket : {true, false}) {
    SCOPED_TRACE(socket ? "socket" : "pipe");
    int ends[2];
    ASSERT_EQ(socket ? ::socketpair(AF_UNIX, SOCK_STREAM, 0, ends) : ::pipe(ends), 0);
    Fd reading(ends[0]), writing(ends[1]);
    if (socket) {
      int small = 4096;
      ::setsockopt(writing.Get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    } else {
      ::fcntl(writing.Get(), F_SETPIPE_SZ, 4096);
    }
    std::string got;
    std::thread reader([&] { got = readAll(reading.Get(), want.size()); });
    WriteResult gathered = WriteAllGather(writing.Get(), buffers);
    reader.join();
    EXPECT_TRUE(gathered) << gathered.error;
    EXPECT_EQ(got, want);
  }
}

TEST(WriteAll, APeerThatLeftIsAnErrnoNotASignal) {
  // The default disposition would end the test binary if the write raised SIGPIPE.
  ASSERT_EQ(::signal(SIGPIPE, SIG_DFL), SIG_DFL);
  int ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
  Fd writing(ends[1]);
  ::close(ends[0]);
  WriteResult single = WriteAll(writing.Get(), std::string(100000, 'x'));
  EXPECT_EQ(single.kind, WriteResult::Kind::Failed);
  EXPECT_EQ(single.error, EPIPE);
  std::vector<std::vector<std::uint8_t>> two{{1, 2}, {3}};
  EXPECT_EQ(WriteAllGather(writing.Get(), two).error, EPIPE);
}

TEST(WriteAll, AFullNonBlockingDescriptorFailsOrWaitsAsAsked) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_NONBLOCK), 0);
  Fd reading(ends[0]), writing(ends[1]);
  ::fcntl(writing.Get(), F_SETPIPE_SZ, 4096);
  const std::string big(64 * 1024, 'y');

  WriteResult failed = WriteAll(writing.Get(), big);
  EXPECT_EQ(failed.kind, WriteResult::Kind::Failed);
  EXPECT_EQ(failed.error, EAGAIN);
  // Drain what the failed attempt left, then write with waiting while a reader keeps up.
  std::string drained(1 << 20, '\0');
  while (::read(reading.Get(), drained.data(), drained.size()) > 0) {
  }
  ::fcntl(reading.Get(), F_SETFL, 0);
  std::string got;
  std::thread reader([&] { got = readAll(reading.Get(), big.size()); });
  WriteResult waited = WriteAll(writing.Get(), big, WhenFull::Wait);
  reader.join();
  EXPECT_TRUE(waited) << waited.error;
  EXPECT_EQ(got, big);
}

}  // namespace
}  // namespace ferry::test
