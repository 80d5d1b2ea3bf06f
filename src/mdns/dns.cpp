#include "mdns/dns.hpp"

#include <map>

namespace ferry::mdns {
namespace {

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool LabelEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

std::string LowerText(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = Lower(c);
  return out;
}

// Reads big-endian integers and names from a message, never past its end.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : b_(bytes) {}

  std::size_t pos() const { return pos_; }
  std::size_t size() const { return b_.size(); }
  bool AtEnd() const { return pos_ == b_.size(); }

  bool U8(std::uint8_t& v) {
    if (b_.size() - pos_ < 1) return false;
    v = b_[pos_++];
    return true;
  }
  bool U16(std::uint16_t& v) {
    if (b_.size() - pos_ < 2) return false;
    v = static_cast<std::uint16_t>(b_[pos_] << 8 | b_[pos_ + 1]);
    pos_ += 2;
    return true;
  }
  bool U32(std::uint32_t& v) {
    if (b_.size() - pos_ < 4) return false;
    v = static_cast<std::uint32_t>(b_[pos_]) << 24 | static_cast<std::uint32_t>(b_[pos_ + 1]) << 16 |
        static_cast<std::uint32_t>(b_[pos_ + 2]) << 8 | b_[pos_ + 3];
    pos_ += 4;
    return true;
  }
  bool Bytes(std::size_t n, const std::uint8_t*& p) {
    if (b_.size() - pos_ < n) return false;
    p = b_.data() + pos_;
    pos_ += n;
    return true;
  }

  // A compression pointer must point before the start of the run of labels that holds
  // it; each jump therefore lands strictly earlier and the walk always ends.
  Status ReadName(Name& out) {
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

Status ReadQuestion(Reader& r, Question& q) {
  if (auto s = r.ReadName(q.name); !s) return s;
  std::uint16_t klass = 0;
  if (!r.U16(q.type) || !r.U16(klass)) return Error{"question cut short"};
  q.unicastResponse = (klass & kClassTopBit) != 0;
  q.klass = klass & ~kClassTopBit;
  return Ok{};
}

Status ReadRecord(Reader& r, Record& rr) {
  if (auto s = r.ReadName(rr.name); !s) return s;
  std::uint16_t klass = 0, rdlength = 0;
  if (!r.U16(rr.type) || !r.U16(klass) || !r.U32(rr.ttl) || !r.U16(rdlength)) {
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
      if (rdlength != n || !r.Bytes(n, p)) return Error{"address record of the wrong length"};
      std::copy(p, p + n, rr.address.begin());
      break;
    }
    case kTypePTR:
      if (auto s = r.ReadName(rr.target); !s) return s;
      break;
    case kTypeSRV:
      if (rdlength < 7 || !r.U16(rr.priority) || !r.U16(rr.weight) || !r.U16(rr.port)) {
        return Error{"SRV record cut short"};
      }
      if (auto s = r.ReadName(rr.target); !s) return s;
      break;
    case kTypeTXT:
      while (r.pos() < end) {
        std::uint8_t len = 0;
        const std::uint8_t* p = nullptr;
        if (!r.U8(len) || end - r.pos() < len || !r.Bytes(len, p)) return Error{"TXT string runs past its record"};
        rr.txt.emplace_back(reinterpret_cast<const char*>(p), len);
      }
      break;
    default: {
      const std::uint8_t* p = nullptr;
      r.Bytes(rdlength, p);  // length checked above
      rr.raw.assign(p, p + rdlength);
      break;
    }
  }
  if (r.pos() != end) return Error{"rdata does not fill its declared length"};
  return Ok{};
}

class Writer {
 public:
  void U8(std::uint8_t v) { out_.push_back(v); }
  void U16(std::uint16_t v) {
    out_.push_back(static_cast<std::uint8_t>(v >> 8));
    out_.push_back(static_cast<std::uint8_t>(v));
  }
  void U32(std::uint32_t v) {
    U16(static_cast<std::uint16_t>(v >> 16));
    U16(static_cast<std::uint16_t>(v));
  }
  void Raw(const void* p, std::size_t n) {
    auto b = static_cast<const std::uint8_t*>(p);
    out_.insert(out_.end(), b, b + n);
  }

  // Each suffix written in place is remembered (lower-cased) for later pointers, as long
  // as its offset fits the 14 bits of a pointer.
  void Name(const mdns::Name& name) {
    for (std::size_t i = 0; i < name.size(); ++i) {
      std::string key = SuffixKey(name, i);
      if (auto it = offsets_.find(key); it != offsets_.end()) {
        U16(static_cast<std::uint16_t>(0xC000 | it->second));
        return;
      }
      if (out_.size() < 0x4000) offsets_.emplace(std::move(key), out_.size());
      U8(static_cast<std::uint8_t>(name[i].size()));
      Raw(name[i].data(), name[i].size());
    }
    U8(0);
  }

  std::size_t size() const { return out_.size(); }
  void Patch16(std::size_t at, std::uint16_t v) {
    out_[at] = static_cast<std::uint8_t>(v >> 8);
    out_[at + 1] = static_cast<std::uint8_t>(v);
  }
  std::vector<std::uint8_t> Take() { return std::move(out_); }

 private:
  static std::string SuffixKey(const mdns::Name& name, std::size_t from) {
    std::string key;
    for (std::size_t i = from; i < name.size(); ++i) {
      key += static_cast<char>(name[i].size());
      key += LowerText(name[i]);
    }
    return key;
  }
  std::vector<std::uint8_t> out_;
  std::map<std::string, std::size_t> offsets_;
};

void WriteRdata(Writer& w, const Record& rr) {
  switch (rr.type) {
    case kTypeA: w.Raw(rr.address.data(), 4); break;
    case kTypeAAAA: w.Raw(rr.address.data(), 16); break;
    case kTypePTR: w.Name(rr.target); break;
    case kTypeSRV:
      w.U16(rr.priority);
      w.U16(rr.weight);
      w.U16(rr.port);
      w.Name(rr.target);
      break;
    case kTypeTXT:
      // A TXT record always holds at least one string; no items is one empty string.
      if (rr.txt.empty()) w.U8(0);
      for (const auto& s : rr.txt) {
        w.U8(static_cast<std::uint8_t>(s.size()));
        w.Raw(s.data(), s.size());
      }
      break;
    default: w.Raw(rr.raw.data(), rr.raw.size()); break;
  }
}

void WriteRecord(Writer& w, const Record& rr) {
  w.Name(rr.name);
  w.U16(rr.type);
  w.U16(static_cast<std::uint16_t>(rr.klass | (rr.cacheFlush ? kClassTopBit : 0)));
  w.U32(rr.ttl);
  const std::size_t lengthAt = w.size();
  w.U16(0);
  WriteRdata(w, rr);
  w.Patch16(lengthAt, static_cast<std::uint16_t>(w.size() - lengthAt - 2));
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
    if (!LabelEquals(a[i], b[i])) return false;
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
  WriteRdata(w, r);
  return w.Take();
}

std::string RecordKey(const Record& r) {
  std::string key;
  for (const auto& label : r.name) {
    key += static_cast<char>(label.size());
    key += LowerText(label);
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
  if (!r.U16(m.id) || !r.U16(m.flags)) return Error{"header cut short"};
  for (auto& c : counts) {
    if (!r.U16(c)) return Error{"header cut short"};
  }
  // A question takes at least 5 bytes and a record 11: counts that cannot fit are lies,
  // and checking them first keeps a forged header from reserving memory.
  const std::size_t left = bytes.size() - r.pos();
  if (counts[0] * std::size_t{5} + (counts[1] + std::size_t{counts[2]} + counts[3]) * 11 > left) {
    return Error{"section counts exceed the message"};
  }
  m.questions.resize(counts[0]);
  for (auto& q : m.questions) {
    if (auto s = ReadQuestion(r, q); !s) return Error{s.error()};
  }
  std::vector<Record>* sections[3] = {&m.answers, &m.authorities, &m.additionals};
  for (int i = 0; i < 3; ++i) {
    sections[i]->resize(counts[i + 1]);
    for (auto& rr : *sections[i]) {
      if (auto s = ReadRecord(r, rr); !s) return Error{s.error()};
    }
  }
  // Bytes after the last record carry nothing we read; a query padded that way is still
  // a query.
  return m;
}

std::vector<std::uint8_t> SerializeMessage(const Message& m) {
  Writer w;
  w.U16(m.id);
  w.U16(m.flags);
  w.U16(static_cast<std::uint16_t>(m.questions.size()));
  w.U16(static_cast<std::uint16_t>(m.answers.size()));
  w.U16(static_cast<std::uint16_t>(m.authorities.size()));
  w.U16(static_cast<std::uint16_t>(m.additionals.size()));
  for (const auto& q : m.questions) {
    w.Name(q.name);
    w.U16(q.type);
    w.U16(static_cast<std::uint16_t>(q.klass | (q.unicastResponse ? kClassTopBit : 0)));
  }
  for (const auto* section : {&m.answers, &m.authorities, &m.additionals}) {
    for (const auto& rr : *section) WriteRecord(w, rr);
  }
  return w.Take();
}

}  // namespace ferry::mdns
