// Any bytes a browser or a stranger may send to feedferry's port, handled by the real
// server in this process. Every connection ends once the client has ended its side, every
// answer starts with a well-formed status line that is no server error, and the page is
// still served afterwards.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "server_harness.hpp"

using namespace ferry::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static unsigned runs = 0;
  FeedServer& srv = Server();
  int s = DialPatiently(srv.port);
  SendAll(s, std::string_view(reinterpret_cast<const char*>(data), size));
  ::shutdown(s, SHUT_WR);
  std::string reply;
  if (!ReadToEnd(s, reply)) std::abort();
  ::close(s);

  if (!reply.empty()) {
    if (reply.size() < 13 || (reply.compare(0, 9, "HTTP/1.1 ") != 0 && reply.compare(0, 9, "HTTP/1.0 ") != 0)) std::abort();
    int status = std::atoi(reply.substr(9, 3).c_str());
    if (status < 100 || status > 499) std::abort();
    if (reply.find("\r\n\r\n") == std::string::npos) std::abort();
  }
  if (++runs % 16 == 0) srv.CheckAlive();
  return 0;
}
