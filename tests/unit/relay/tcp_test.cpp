#include "hidferry/relay/tcp.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <thread>

#include "core/write_all.hpp"

namespace ferry::test {
namespace {

using namespace ferry::hidferry;

int boundPort(const Fd& fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  ::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&sa), &len);
  return ntohs(sa.sin_port);
}

Fd connectTo(int port) {
  Fd c(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(c.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  return c;
}

int intOption(int fd, int level, int name) {
  int v = -1;
  socklen_t len = sizeof v;
  ::getsockopt(fd, level, name, &v, &len);
  return v;
}

TEST(Tcp, PortsOutsideTheTcpRangeNeverWrap) {
  // 70000 would wrap to 4464 and 65536 + 21001 to 21001 in 16 bits.
  for (std::int64_t port : {std::int64_t{70000}, std::int64_t{65536 + 21001}, std::int64_t{-1},
                            std::int64_t{1} << 40, INT64_MIN}) {
    auto r = OpenListener(port);
    ASSERT_FALSE(r) << port;
    EXPECT_EQ(r.error(), "listen tcp4: address " + std::to_string(port) + ": invalid port");
  }
}

TEST(Tcp, PortInUseIsAnError) {
  auto first = OpenListener(0);
  ASSERT_TRUE(first) << first.error();
  int port = boundPort(first.value());
  auto second = OpenListener(port);
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().find("address already in use"), std::string::npos) << second.error();
}

TEST(Tcp, ListenerReusesTheAddressAndAcceptedSocketsCarryTheirOptions) {
  auto l = OpenListener(0);
  ASSERT_TRUE(l) << l.error();
  EXPECT_EQ(intOption(l.value().Get(), SOL_SOCKET, SO_REUSEADDR), 1);
  int port = boundPort(l.value());
  Fd client = connectTo(port);
  std::string clientAddress;
  auto accepted = AcceptClient(l.value(), clientAddress);
  ASSERT_TRUE(accepted) << accepted.error();
  int fd = accepted.value().Get();
  EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_NODELAY), 1);
  EXPECT_EQ(intOption(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPIDLE), 15);
  EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPINTVL), 15);
  EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPCNT), 9);
  EXPECT_EQ(clientAddress.rfind("127.0.0.1:", 0), 0u) << clientAddress;

  // A port freed by a served client can be bound again at once.
  accepted.value().Reset();
  l.value().Reset();
  auto again = OpenListener(port);
  EXPECT_TRUE(again) << again.error();
}

TEST(Tcp, WriteToAClosedPeerFailsWithoutSignal) {
  auto l = OpenListener(0);
  ASSERT_TRUE(l);
  Fd client = connectTo(boundPort(l.value()));
  std::string clientAddress;
  auto accepted = AcceptClient(l.value(), clientAddress);
  ASSERT_TRUE(accepted);
  client.Reset();
  std::vector<std::uint8_t> chunk(64 * 1024, 1);
  WriteResult w;
  for (int i = 0; i < 100 && w.kind == WriteResult::Kind::Done; ++i) w = WriteAll(accepted.value().Get(), chunk);
  EXPECT_EQ(w.kind, WriteResult::Kind::Failed);  // and the process is still here: no SIGPIPE
}

TEST(Tcp, GatheredWritesArriveWholeAndInOrder) {
  auto l = OpenListener(0);
  ASSERT_TRUE(l);
  Fd client = connectTo(boundPort(l.value()));
  std::string clientAddress;
  auto accepted = AcceptClient(l.value(), clientAddress);
  ASSERT_TRUE(accepted);
  // A small send buffer forces partial writes that end inside a buffer; 1500 buffers
  // are more than one gathered call takes.
  int small = 4096;
  ::setsockopt(accepted.value().Get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  std::vector<std::vector<std::uint8_t>> buffers;
  std::vector<std::uint8_t> want;
  for (int i = 0; i < 1500; ++i) {
    std::vector<std::uint8_t> b(static_cast<std::size_t>(1 + (i * 37) % 700), static_cast<std::uint8_t>(i));
    if (i % 100 == 0) b.clear();  // empty ones are skipped
    want.insert(want.end(), b.begin(), b.end());
    buffers.push_back(std::move(b));
  }
  std::vector<std::uint8_t> got;
  std::thread reader([&] {
    std::uint8_t buf[1000];
    while (got.size() < want.size()) {
      ssize_t n = ::recv(client.Get(), buf, sizeof buf, 0);
      if (n <= 0) break;
      got.insert(got.end(), buf, buf + n);
    }
  });
  WriteResult w = WriteAllGather(accepted.value().Get(), buffers);
  reader.join();
  EXPECT_EQ(w.kind, WriteResult::Kind::Done) << w.error;
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace ferry::test
