#pragma once
// The network library as the server's files use it. Only the listener, the sessions, the
// hubs and the serving loop include it: it is slow to compile, and keeping it out of the
// rest keeps the program quick to rebuild and test.
#include <utility>  // before any network-library header, for its C++20 build

#include <chrono>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>

namespace ferry::feedferry {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

}  // namespace ferry::feedferry
