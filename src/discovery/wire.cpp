#include "discovery/wire.hpp"

#include <bson/bson.h>

#include <limits>

namespace ferry::discovery {
namespace {

// Owns one heap document (a unique_ptr<bson_t> would drop bson_t's alignment attribute).
class BsonPtr {
 public:
  explicit BsonPtr(bson_t* b) : b_(b) {}
  ~BsonPtr() { bson_destroy(b_); }
  BsonPtr(const BsonPtr&) = delete;
  BsonPtr& operator=(const BsonPtr&) = delete;
  bson_t* get() const { return b_; }
  bson_t* operator->() const { return b_; }

 private:
  bson_t* b_;
};

bool appendText(bson_t* doc, const char* key, const std::string& value) {
  if (value.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return false;
  return bson_append_utf8(doc, key, -1, value.data(), static_cast<int>(value.size()));
}

bool appendList(bson_t* doc, const char* key, const std::vector<std::string>& items) {
  bson_t array;
  if (!bson_append_array_begin(doc, key, -1, &array)) return false;
  bool ok = true;
  for (std::size_t i = 0; i < items.size() && ok; ++i) ok = appendText(&array, std::to_string(i).c_str(), items[i]);
  return bson_append_array_end(doc, &array) && ok;
}

Result<std::string> finish(const BsonPtr& doc, bool ok) {
  if (!ok) return Error{"document too large to encode"};
  return std::string(reinterpret_cast<const char*>(bson_get_data(doc.get())), doc->len);
}

std::string joinList(const std::vector<std::string>& items) {
  std::string s = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) s += ' ';
    s += items[i];
  }
  return s + "]";
}

std::uint32_t readLength(const std::string& b, std::size_t at) {
  auto u = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + k])); };
  return u(0) | u(1) << 8 | u(2) << 16 | u(3) << 24;
}

}  // namespace

Result<std::string> EncodeEntry(const DiscoveryEntry& e) {
  BsonPtr doc(bson_new());
  bool ok = appendText(doc.get(), "type", e.Type) && appendText(doc.get(), "instance", e.Instance) &&
            appendList(doc.get(), "addresses", e.Addresses);
  if (ok) {
    if (e.Port >= std::numeric_limits<std::int32_t>::min() && e.Port <= std::numeric_limits<std::int32_t>::max())
      ok = bson_append_int32(doc.get(), "port", -1, static_cast<std::int32_t>(e.Port));
    else
      ok = bson_append_int64(doc.get(), "port", -1, e.Port);
  }
  ok = ok && appendText(doc.get(), "hostname", e.HostName) && appendList(doc.get(), "text", e.Text) &&
       appendText(doc.get(), "service", e.Service) && appendText(doc.get(), "domain", e.Domain) &&
       appendText(doc.get(), "source", e.Source);
  return finish(doc, ok);
}

Result<std::string> EncodeSubscribeQueries(const DiscoverySubscribeQueries& s) {
  BsonPtr doc(bson_new());
  bool ok = appendText(doc.get(), "type", s.Type) && appendText(doc.get(), "source", s.Source) &&
            bson_append_bool(doc.get(), "active", -1, s.Active);
  return finish(doc, ok);
}

Result<DiscoveryQueryStatus> DecodeQueryStatus(std::string_view payload) {
  bson_t doc;
  if (!bson_init_static(&doc, reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()))
    return Error{"not a document"};
  bson_error_t error;
  // Text elements may carry any bytes; the other programs of the suite do not check them.
  if (!bson_validate_with_error(&doc, BSON_VALIDATE_NONE, &error)) return Error{error.message};
  DiscoveryQueryStatus status;
  bson_iter_t it;
  if (!bson_iter_init(&it, &doc)) return Error{"not a document"};
  while (bson_iter_next(&it)) {
    std::string_view key = bson_iter_key(&it);
    if (BSON_ITER_HOLDS_NULL(&it)) continue;  // a null keeps the zero value
    if (key == "domain") {
      if (!BSON_ITER_HOLDS_UTF8(&it)) return Error{"\"domain\" is not a string"};
      std::uint32_t len = 0;
      const char* s = bson_iter_utf8(&it, &len);
      status.Domain.assign(s, len);
    } else if (key == "active") {
      if (!BSON_ITER_HOLDS_BOOL(&it)) return Error{"\"active\" is not a boolean"};
      status.Active = bson_iter_bool(&it);
    }
  }
  return status;
}

std::string Frame(std::string_view document) {
  std::string out;
  out.reserve(4 + document.size());
  auto n = static_cast<std::uint32_t>(document.size());
  for (int i = 0; i < 4; ++i) out += static_cast<char>(n >> (8 * i));
  out.append(document);
  return out;
}

std::string FormatEntry(const DiscoveryEntry& e) {
  return "{" + e.Type + " " + e.Instance + " " + joinList(e.Addresses) + " " + std::to_string(e.Port) + " " +
         e.HostName + " " + joinList(e.Text) + " " + e.Service + " " + e.Domain + " " + e.Source + "}";
}

void FrameReader::Append(const char* data, std::size_t n) {
  if (skipRemaining_ > 0) {
    std::size_t skip = static_cast<std::size_t>(std::min<std::uint64_t>(skipRemaining_, n));
    skipRemaining_ -= skip;
    data += skip;
    n -= skip;
  }
  if (start_ > 0 && start_ >= buffer_.size() / 2) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
  buffer_.append(data, n);
}

FrameReader::Got FrameReader::Next(std::string& payload, std::uint32_t& length) {
  if (skipRemaining_ > 0 || Buffered() <= 4) return Got::Nothing;
  std::uint32_t len = readLength(buffer_, start_);
  length = len;
  if (len > kMaxFrame) {
    std::size_t have = Buffered() - 4;
    if (have >= len) {
      start_ += 4 + static_cast<std::size_t>(len);
    } else {
      skipRemaining_ = len - have;
      start_ = buffer_.size();
    }
    return Got::Oversized;
  }
  if (Buffered() - 4 < len) return Got::Nothing;
  payload.assign(buffer_, start_ + 4, len);
  start_ += 4 + static_cast<std::size_t>(len);
  if (start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  }
  return Got::Payload;
}

}  // namespace ferry::discovery
