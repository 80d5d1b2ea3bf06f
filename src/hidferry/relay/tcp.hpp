#pragma once
// The relay's listener and accepted connections, on blocking sockets. Whole writes to
// the client go through core/write_all.hpp.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/fd.hpp"
#include "core/result.hpp"

namespace ferry::hidferry {

// A port outside 0..65535 is an error, with the text a listener would give.
Status CheckPort(std::int64_t port);
// IPv4, every local address, address reuse on. A port outside 0..65535 is an error.
Result<Fd> OpenListener(std::int64_t port);

// One connection, with Nagle off and keep-alive probes after 15 s idle, every 15 s,
// 9 unanswered probes. clientAddress gets the client's address as host:port.
Result<Fd> AcceptClient(const Fd& listener, std::string& clientAddress);

}  // namespace ferry::hidferry
