#pragma once
// The server's side of the WebSocket frame format (RFC 6455, no extensions): a reader for
// what a viewer sends, which checks every rule that applies to a peer and reports the
// frames that matter to the feed, and the few frames the server writes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/beast/websocket/detail/utf8_checker.hpp>

namespace ferry::feedferry {

namespace ws {
constexpr std::uint16_t kNormal = 1000;
constexpr std::uint16_t kProtocolError = 1002;
constexpr std::uint16_t kBadPayload = 1007;
constexpr std::uint16_t kTooBig = 1009;

constexpr std::uint8_t kText = 0x1;
constexpr std::uint8_t kClose = 0x8;
constexpr std::uint8_t kPing = 0x9;
constexpr std::uint8_t kPong = 0xA;

// Close codes a peer may send (the registered ones in use, and 3000-4999).
bool ValidCloseCode(unsigned code);

// The header of an unmasked server frame with FIN set, into out (at least 10 bytes);
// returns its length.
std::size_t FrameHeader(std::uint8_t opcode, std::uint64_t payloadSize, std::uint8_t* out);

// The Sec-WebSocket-Accept value for a viewer's key.
std::string AcceptKey(std::string_view key);
}  // namespace ws

class FrameReader {
 public:
  struct Sink {
    virtual void OnPing(std::string_view payload) = 0;
    virtual void OnPong() = 0;
    // The peer's close: its code, or 0 when it gave none.
    virtual void OnClose(std::uint16_t code) = 0;
    // The peer broke a rule: the connection ends with this close code.
    virtual void OnFail(std::uint16_t code) = 0;

   protected:
    ~Sink() = default;
  };

  explicit FrameReader(std::size_t maxMessage) : maxMessage_(maxMessage) {}

  // Takes the next n bytes from the peer (unmasking them in place). Data messages are
  // checked and dropped. After a close or a failure nothing more is read: returns false.
  bool Feed(std::uint8_t* p, std::size_t n, Sink& sink);

 private:
  bool headerDone(Sink& sink);
  bool frameDone(Sink& sink);
  bool fail(Sink& sink, std::uint16_t code) {
    done_ = true;
    sink.OnFail(code);
    return false;
  }

  std::size_t maxMessage_;
  std::uint8_t head_[14]{};
  std::uint8_t headHave_ = 0, headNeed_ = 2;
  std::uint8_t key_[4]{};
  std::uint8_t opcode_ = 0;
  bool fin_ = false, inMessage_ = false, text_ = false, done_ = false;
  std::uint64_t left_ = 0, at_ = 0;  // payload bytes to come in this frame, and taken so far
  std::uint64_t messageSize_ = 0;
  std::string control_;  // a control frame's payload while it comes in (at most 125 bytes)
  boost::beast::websocket::detail::utf8_checker utf8_;
};

}  // namespace ferry::feedferry
