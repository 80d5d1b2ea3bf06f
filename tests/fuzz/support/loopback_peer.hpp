#pragma once
// A one-connection-at-a-time TCP peer on 127.0.0.1 for fuzz targets whose input is what a
// server answers: it reads a request up to its blank line, answers with the bytes set
// for the current input, ends its side and waits for the client to close.
#include <cstdint>
#include <string>

namespace ferry::fuzz {

class LoopbackPeer {
 public:
  LoopbackPeer();  // starts listening and serving at once
  std::uint16_t Port() const { return port_; }
  // The bytes every following connection is answered with.
  void SetReply(std::string reply);

 private:
  void serve();
  int listener_ = -1;
  std::uint16_t port_ = 0;
};

// __wrap_getaddrinfo, __wrap_connect and __wrap_dlopen (loopback_peer.cpp) keep the
// target on loopback: a fuzzed redirect must never reach another host. Link with
// -Wl,--wrap=getaddrinfo,--wrap=connect,--wrap=dlopen.
}  // namespace ferry::fuzz
