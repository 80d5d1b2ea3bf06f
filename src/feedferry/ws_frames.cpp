#include "feedferry/ws_frames.hpp"

#include <algorithm>

#include <boost/beast/websocket/detail/hybi13.hpp>

namespace ferry::feedferry {

namespace ws {

bool ValidCloseCode(unsigned code) {
  switch (code) {
    case 1000: case 1001: case 1002: case 1003: case 1007: case 1008: case 1009: case 1010: case 1011:
    case 1012: case 1013:
      return true;
    default:
      return code >= 3000 && code <= 4999;
  }
}

std::size_t FrameHeader(std::uint8_t opcode, std::uint64_t size, std::uint8_t* out) {
  out[0] = static_cast<std::uint8_t>(0x80 | opcode);
  if (size < 126) {
    out[1] = static_cast<std::uint8_t>(size);
    return 2;
  }
  if (size < 65536) {
    out[1] = 126;
    out[2] = static_cast<std::uint8_t>(size >> 8);
    out[3] = static_cast<std::uint8_t>(size);
    return 4;
  }
  out[1] = 127;
  for (int i = 0; i < 8; ++i) out[2 + i] = static_cast<std::uint8_t>(size >> (8 * (7 - i)));
  return 10;
}

std::string AcceptKey(std::string_view key) {
  boost::beast::websocket::detail::sec_ws_accept_type accept;
  boost::beast::websocket::detail::make_sec_ws_accept(accept, {key.data(), key.size()});
  return {accept.data(), accept.size()};
}

}  // namespace ws

bool FrameReader::Feed(std::uint8_t* p, std::size_t n, Sink& sink) {
  std::size_t i = 0;
  while (i < n && !done_) {
    if (left_ == 0) {  // in a frame header
      head_[headHave_++] = p[i++];
      if (headHave_ == 2) {
        if (!(head_[1] & 0x80)) return fail(sink, ws::kProtocolError);  // a viewer masks every frame
        std::uint8_t len7 = head_[1] & 0x7F;
        headNeed_ = static_cast<std::uint8_t>(2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + 4);
      }
      if (headHave_ == headNeed_ && (!headerDone(sink) || (left_ == 0 && !frameDone(sink)))) return false;
      continue;
    }
    auto take = static_cast<std::size_t>(std::min<std::uint64_t>(left_, n - i));
    std::uint8_t* data = p + i;
    for (std::size_t k = 0; k < take; ++k) data[k] ^= key_[(at_ + k) % 4];
    if (opcode_ >= ws::kClose) control_.append(reinterpret_cast<const char*>(data), take);
    else if (text_ && !utf8_.write(data, take)) return fail(sink, ws::kBadPayload);
    left_ -= take;
    at_ += take;
    i += take;
    if (left_ == 0 && !frameDone(sink)) return false;
  }
  return !done_;
}

bool FrameReader::headerDone(Sink& sink) {
  std::uint8_t b0 = head_[0], b1 = head_[1];  // b1's mask bit was checked as it came
  fin_ = b0 & 0x80;
  opcode_ = b0 & 0x0F;
  if (b0 & 0x70) return fail(sink, ws::kProtocolError);  // no extension was agreed
  std::uint64_t len = b1 & 0x7F;
  std::size_t at = 2;
  if (len >= 126) {
    std::size_t bytes = len == 126 ? 2 : 8;
    len = 0;
    for (std::size_t k = 0; k < bytes; ++k) len = len << 8 | head_[at + k];
    at += bytes;
    if (len >> 63) return fail(sink, ws::kProtocolError);
  }
  std::copy_n(head_ + at, 4, key_);
  headHave_ = 0;
  headNeed_ = 2;
  left_ = len;
  at_ = 0;
  if (opcode_ >= ws::kClose) {
    if (opcode_ > ws::kPong || !fin_ || len > 125) return fail(sink, ws::kProtocolError);
    control_.clear();
    return true;
  }
  if (opcode_ == 0) {
    if (!inMessage_) return fail(sink, ws::kProtocolError);
  } else if (opcode_ <= 2) {
    if (inMessage_) return fail(sink, ws::kProtocolError);
    inMessage_ = true;
    text_ = opcode_ == ws::kText;
    messageSize_ = 0;
    utf8_.reset();
  } else {
    return fail(sink, ws::kProtocolError);
  }
  messageSize_ += len;
  if (messageSize_ > maxMessage_) return fail(sink, ws::kTooBig);
  return true;
}

bool FrameReader::frameDone(Sink& sink) {
  switch (opcode_) {
    case ws::kPing:
      sink.OnPing(control_);
      break;
    case ws::kPong:
      sink.OnPong();
      break;
    case ws::kClose: {
      std::uint16_t code = 0;
      if (control_.size() == 1) return fail(sink, ws::kProtocolError);
      if (control_.size() >= 2) {
        code = static_cast<std::uint16_t>(static_cast<std::uint8_t>(control_[0]) << 8 |
                                          static_cast<std::uint8_t>(control_[1]));
        if (!ws::ValidCloseCode(code)) return fail(sink, ws::kProtocolError);
        boost::beast::websocket::detail::utf8_checker reason;
        if (!reason.write(reinterpret_cast<const std::uint8_t*>(control_.data()) + 2, control_.size() - 2) ||
            !reason.finish())
          return fail(sink, ws::kProtocolError);
      }
      done_ = true;
      sink.OnClose(code);
      return false;
    }
    default:  // a data frame
      if (fin_) {
        if (text_ && !utf8_.finish()) return fail(sink, ws::kBadPayload);
        inMessage_ = false;
      }
  }
  if (opcode_ >= ws::kClose) std::string().swap(control_);
  return true;
}

}  // namespace ferry::feedferry
