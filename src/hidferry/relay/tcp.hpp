#pragma once
// The relay's TCP plumbing on blocking sockets.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/fd.hpp"
#include "core/result.hpp"

namespace ferry::hidferry {

// A port outside 0..65535 is an error, with the text a listener would give.
Status CheckPort(std::int64_t port);
// IPv4, every local address, address reuse on. A port outside 0..65535 is an error.
Result<Fd> OpenListener(std::int64_t port);

// One connection, with Nagle off and keep-alive probes after 15 s idle, every 15 s,
// 9 unanswered probes. peer gets the remote address as host:port.
Result<Fd> AcceptClient(const Fd& listener, std::string& peer);

struct WriteOutcome {
  enum class Kind { Ok, Error, Short };
  Kind kind = Kind::Ok;
  std::string text;
};
// Writes every byte unless the connection fails; never raises SIGPIPE.
WriteOutcome WriteAll(int fd, std::span<const std::uint8_t> data);
// The same for several buffers in order, gathered into as few system calls as possible.
WriteOutcome WriteAllGather(int fd, std::span<const std::vector<std::uint8_t>> buffers);

}  // namespace ferry::hidferry
