#include "mdns/dns.hpp"

#include <map>

namespace ferry::mdns {
namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool labelEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string lowerText(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

// Reads big-endian integers and names from a message, never past its end.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : b_(bytes) {}

  std::size_t pos() const { return pos_; }
  std::size_t size() const { return b_.size(); }
  bool atEnd() const { return pos_ == b_.size(); }

  bool u8(std::uint8_t& v) {
    if (b_.size() - pos_ < 1) return false;
    v = b_[pos_++];
    return true;
  }
  bool u16(std::uint16_t& v) {
    if (b_.size() - pos_ < 2) return false;
    v = static_cast<std::uint16_t>(b_[pos_] << 8 | b_[pos_ + 1]);
    pos_ += 2;
    return true;
  }
  bool u32(std::uint32_t& v) {
    if (b_.size() - pos_ < 4) return false;
    v = static_cast<std::uint32_t>(b_[pos_]) << 24 | static_cast<std::uint32_t>(b_[pos_ + 1]) << 16 |
        static_cast<std::uint32_t>(b_[pos_ + 2]) << 8 | b_[pos_ + 3];
    pos_ += 4;
    return true;
  }
  bool bytes(std::size_t n, const std::uint8_t*& p) {
    if (b_.size() - pos_ < n) return false;
    p = b_.data() + pos_;
    pos_ += n;
    return true;
  }

  // A compression pointer must point before the start of the run of labels that holds
  // it; each jump therefore lands strictly earlier and the walk always ends.
  Status readName(Name& out) {
    out.clear();
    std::size_t cur = pos_;
    std::size_t runStart = pos_;
    bool jumped = false;
    std::size_t wire = 1;  // the root's zero byte
    for (;;) {
      if (cur >= b_.size()) return Error{"name runs past the end of the message"};
      std::uint8_t len = b_[cur];
      if ((len & 0xC0) == 0xC0) {
        if (cur + 1 >= b_.size()) return Error{"compression pointer cut short"};
        std::size_t target = static_cast<std::size_t>(len & 0x3F) << 8 | b_[cur + 1];
        if (target >= runStart) return Error{"compression pointer does not point backwards"};
        if (!jumped) pos_ = cur + 2;
        jumped = true;
        runStart = target;
        cur = target;
        continue;
      }
      if ((len & 0xC0) != 0) return Error{"unknown label type"};
      if (len == 0) {
        if (!jumped) pos_ = cur + 1;
        return Ok{};
      }
      if (b_.size() - cur - 1 < len) return Error{"label runs past the end of the message"};
      wire += 1 + len;
      if (wire > kMaxName) return Error{"name longer than 255 bytes"};
      out.emplace_back(reinterpret_cast<const char*>(b_.data() + cur + 1), len);
      cur += 1 + len;
    }
  }

 private:
  std::span<const std::uint8_t> b_;
  std::size_t pos_ = 0;
};

Status readQuestion(Reader& r, Question& q) {
  if (auto s = r.readName(q.name); !s) return s;
  std::uint16_t klass = 0;
  if (!r.u16(q.type) || !r.u16(klass)) return Error{"question cut short"};
  q.unicastResponse = (klass & kClassTopBit) != 0;
  q.klass = klass & ~kClassTopBit;
  return Ok{};
}

Status readRecord(Reader& r, Record& rr) {
  if (auto s = r.readName(rr.name); !s) return s;
  std::uint16_t klass = 0, rdlength = 0;
  if (!r.u16(rr.type) || !r.u16(klass) || !r.u32(rr.ttl) || !r.u16(rdlength)) {
    return Error{"record header cut short"};
  }
  rr.cacheFlush = (klass & kClassTopBit) != 0;
  rr.klass = klass & ~kClassTopBit;
  if (r.size() - r.pos() < rdlength) return Error{"rdata runs past the end of the message"};
  const std::size_t end = r.pos() + rdlength;
  switch (rr.type) {
    case kTypeA:
    case kTypeAAAA: {
      const std::size_t n = rr.type == kTypeA ? 4 : 16;
      const std::uint8_t* p = nullptr;
      if (rdlength != n || !r.bytes(n, p)) return Error{"address record of the wrong length"};
      std::copy(p, p + n, rr.address.begin());
      break;
    }
    case kTypePTR:
      if (auto s = r.readName(rr.target); !s) return s;
      break;
    case kTypeSRV:
      if (rdlength < 7 || !r.u16(rr.priority) || !r.u16(rr.weight) || !r.u16(rr.port)) {
        return Error{"SRV record cut short"};
      }
      if (auto s = r.readName(rr.target); !s) return s;
      break;
    case kTypeTXT:
      while (r.pos() < end) {
        std::uint8_t len = 0;
        const std::uint8_t* p = nullptr;
        if (!r.u8(len) || end - r.pos() < len || !r.bytes(len, p)) return Error{"TXT string runs past its record"};
        rr.txt.emplace_back(reinterpret_cast<const char*>(p), len);
      }
      break;
    default: {
      const std::uint8_t* p = nullptr;
      r.bytes(rdlength, p);  // length checked above
      rr.raw.assign(p, p + rdlength);
      break;
    }
  }
  if (r.pos() != end) return Error{"rdata does not fill its declared length"};
  return Ok{};
}

class Writer {
 public:
  void u8(std::uint8_t v) { out_.push_back(v); }
  void u16(std::uint16_t v) {
    out_.push_back(static_cast<std::uint8_t>(v >> 8));
    out_.push_back(static_cast<std::uint8_t>(v));
  }
  void u32(std::uint32_t v) {
    u16(static_cast<std::uint16_t>(v >> 16));
    u16(static_cast<std::uint16_t>(v));
  }
  void raw(const void* p, std::size_t n) {
    auto b = static_cast<const std::uint8_t*>(p);
    out_.insert(out_.end(), b, b + n);
  }

  // Each suffix written in place is remembered (lower-cased) for later pointers, as long
  // as its offset fits the 14 bits of a pointer.
  void name(const Name& name) {
    for (std::size_t i = 0; i < name.size(); ++i) {
      std::string key = suffixKey(name, i);
      if (auto it = offsets_.find(key); it != offsets_.end()) {
        u16(static_cast<std::uint16_t>(0xC000 | it->second));
        return;
      }
      if (out_.size() < 0x4000) offsets_.emplace(std::move(key), out_.size());
      u8(static_cast<std::uint8_t>(name[i].size()));
      raw(name[i].data(), name[i].size());
    }
    u8(0);
  }

  std::size_t size() const { return out_.size(); }
  void patch16(std::size_t at, std::uint16_t v) {
    out_[at] = static_cast<std::uint8_t>(v >> 8);
    out_[at + 1] = static_cast<std::uint8_t>(v);
  }
  std::vector<std::uint8_t> take() { return std::move(out_); }

 private:
  static std::string suffixKey(const Name& name, std::size_t from) {
    std::string key;
    for (std::size_t i = from; i < name.size(); ++i) {
      key += static_cast<char>(name[i].size());
      key += lowerText(name[i]);
    }
    return key;
  }
  std::vector<std::uint8_t> out_;
  std::map<std::string, std::size_t> offsets_;
};

void writeRdata(Writer& w, const Record& rr) {
  switch (rr.type) {
    case kTypeA: w.raw(rr.address.data(), 4); break;
    case kTypeAAAA: w.raw(rr.address.data(), 16); break;
    case kTypePTR: w.name(rr.target); break;
    case kTypeSRV:
      w.u16(rr.priority);
      w.u16(rr.weight);
      w.u16(rr.port);
      w.name(rr.target);
      break;
    case kTypeTXT:
      // A TXT record always holds at least one string; no items is one empty string.
      if (rr.txt.empty()) w.u8(0);
      for (const auto& s : rr.txt) {
        w.u8(static_cast<std::uint8_t>(s.size()));
        w.raw(s.data(), s.size());
      }
      break;
    default: w.raw(rr.raw.data(), rr.raw.size()); break;
  }
}

void writeRecord(Writer& w, const Record& rr) {
  w.name(rr.name);
  w.u16(rr.type);
  w.u16(static_cast<std::uint16_t>(rr.klass | (rr.cacheFlush ? kClassTopBit : 0)));
  w.u32(rr.ttl);
  const std::size_t lengthAt = w.size();
  w.u16(0);
  writeRdata(w, rr);
  w.patch16(lengthAt, static_cast<std::uint16_t>(w.size() - lengthAt - 2));
}

}  // namespace

Result<Name> SplitName(std::string_view dotted) {
  Name out;
  if (dotted.empty() || dotted == ".") return out;
  if (dotted.back() == '.') dotted.remove_suffix(1);
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = dotted.find('.', start);
    std::string_view label = dotted.substr(start, dot == std::string_view::npos ? dotted.npos : dot - start);
    if (label.empty()) return Error{"empty label in \"" + std::string(dotted) + "\""};
    out.emplace_back(label);
    if (dot == std::string_view::npos) return out;
    start = dot + 1;
  }
}

Status CheckName(const Name& name) {
  std::size_t wire = 1;
  for (const auto& label : name) {
    if (label.empty()) return Error{"empty label in name " + NameText(name)};
    if (label.size() > kMaxLabel) {
      return Error{"label of " + std::to_string(label.size()) + " bytes (at most 63) in name " + NameText(name)};
    }
    wire += 1 + label.size();
  }
  if (wire > kMaxName) {
    return Error{"name of " + std::to_string(wire) + " bytes (at most 255): " + NameText(name)};
  }
  return Ok{};
}

bool NameEquals(const Name& a, const Name& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!labelEquals(a[i], b[i])) return false;
  }
  return true;
}

std::string NameText(const Name& name) {
  std::string out;
  for (const auto& label : name) {
    for (char c : label) {
      if (c == '.' || c == '\\') out += '\\';
      out += c;
    }
    out += '.';
  }
  return out.empty() ? "." : out;
}

Name Concat(const Name& a, const Name& b) {
  Name out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

bool SameRecord(const Record& a, const Record& b) {
  if (a.type != b.type || a.klass != b.klass || !NameEquals(a.name, b.name)) return false;
  switch (a.type) {
    case kTypeA: return std::equal(a.address.begin(), a.address.begin() + 4, b.address.begin());
    case kTypeAAAA: return a.address == b.address;
    case kTypePTR: return NameEquals(a.target, b.target);
    case kTypeSRV:
      return a.priority == b.priority && a.weight == b.weight && a.port == b.port && NameEquals(a.target, b.target);
    case kTypeTXT: {
      // One empty string and no strings are the same TXT record.
      auto norm = [](const std::vector<std::string>& t) {
        return t.size() == 1 && t[0].empty() ? std::vector<std::string>{} : t;
      };
      return norm(a.txt) == norm(b.txt);
    }
    default: return a.raw == b.raw;
  }
}

std::vector<std::uint8_t> RdataBytes(const Record& r) {
  Writer w;  // a fresh writer has nothing to point back to: names go out whole
  writeRdata(w, r);
  return w.take();
}

std::string RecordKey(const Record& r) {
  std::string key;
  for (const auto& label : r.name) {
    key += static_cast<char>(label.size());
    key += lowerText(label);
  }
  key += '\0';
  key += static_cast<char>(r.type >> 8);
  key += static_cast<char>(r.type);
  key += static_cast<char>(r.klass >> 8);
  key += static_cast<char>(r.klass);
  const auto rdata = RdataBytes(r);
  key.append(rdata.begin(), rdata.end());
  return key;
}

Result<Message> ParseMessage(std::span<const std::uint8_t> bytes) {
  Reader r(bytes);
  Message m;
  std::uint16_t counts[4] = {};
  if (!r.u16(m.id) || !r.u16(m.flags)) return Error{"header cut short"};
  for (auto& c : counts) {
    if (!r.u16(c)) return Error{"header cut short"};
  }
  // A question takes at least 5 bytes and a record 11: counts that cannot fit are lies,
  // and checking them first keeps a forged header from reserving memory.
  const std::size_t left = bytes.size() - r.pos();
  if (counts[0] * std::size_t{5} + (counts[1] + std::size_t{counts[2]} + counts[3]) * 11 > left) {
    return Error{"section counts exceed the message"};
  }
  m.questions.resize(counts[0]);
  for (auto& q : m.questions) {
    if (auto s = readQuestion(r, q); !s) return Error{s.error()};
  }
  std::vector<Record>* sections[3] = {&m.answers, &m.authorities, &m.additionals};
  for (int i = 0; i < 3; ++i) {
    sections[i]->resize(counts[i + 1]);
    for (auto& rr : *sections[i]) {
      if (auto s = readRecord(r, rr); !s) return Error{s.error()};
    }
  }
  // Bytes after the last record carry nothing we read; a query padded that way is still
  // a query.
  return m;
}

std::vector<std::uint8_t> SerializeMessage(const Message& m) {
  Writer w;
  w.u16(m.id);
  w.u16(m.flags);
  w.u16(static_cast<std::uint16_t>(m.questions.size()));
  w.u16(static_cast<std::uint16_t>(m.answers.size()));
  w.u16(static_cast<std::uint16_t>(m.authorities.size()));
  w.u16(static_cast<std::uint16_t>(m.additionals.size()));
  for (const auto& q : m.questions) {
    w.name(q.name);
    w.u16(q.type);
    w.u16(static_cast<std::uint16_t>(q.klass | (q.unicastResponse ? kClassTopBit : 0)));
  }
  for (const auto* section : {&m.answers, &m.authorities, &m.additionals}) {
    for (const auto& rr : *section) writeRecord(w, rr);
  }
  return w.take();
}

}  // namespace ferry::mdns
