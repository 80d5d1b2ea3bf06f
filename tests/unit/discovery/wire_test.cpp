#include "discovery/wire.hpp"

#include <gtest/gtest.h>

#include <bson/bson.h>

namespace ferry::test {
namespace {

using namespace ferry::discovery;

std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s += static_cast<char>(c);
  return s;
}

// Key and type code of each top-level element, in order.
std::vector<std::pair<std::string, int>> elements(const std::string& doc) {
  bson_t b;
  EXPECT_TRUE(bson_init_static(&b, reinterpret_cast<const uint8_t*>(doc.data()), doc.size()));
  EXPECT_TRUE(bson_validate(&b, BSON_VALIDATE_NONE, nullptr));
  std::vector<std::pair<std::string, int>> out;
  bson_iter_t it;
  bson_iter_init(&it, &b);
  while (bson_iter_next(&it)) out.emplace_back(bson_iter_key(&it), bson_iter_type(&it));
  return out;
}

TEST(DiscoveryWire, SubscriptionIsThe52ByteDocument) {
  DiscoverySubscribeQueries s;
  s.Active = true;
  Result<std::string> doc = EncodeSubscribeQueries(s);
  ASSERT_TRUE(doc.ok());
  std::string expected = bytes({0x34, 0, 0, 0}) + '\x02' + "type" + '\0' + bytes({6, 0, 0, 0}) + "query" + '\0' +
                         '\x02' + "source" + '\0' + bytes({10, 0, 0, 0}) + "echoferry" + '\0' + '\x08' + "active" +
                         '\0' + '\x01' + '\0';
  EXPECT_EQ(doc.value(), expected);
  std::string frame = Frame(doc.value());
  EXPECT_EQ(frame.size(), 56u);
  EXPECT_EQ(frame.substr(0, 4), bytes({0x34, 0, 0, 0}));
}

TEST(DiscoveryWire, EntryElementsInOrderWithTheirTypes) {
  DiscoveryEntry e;
  e.Instance = "SD-1";
  e.Port = 21001;
  e.HostName = "host.local.";
  e.Text = {"pid=96", "vid=4057", "sn=A1", "proto=2"};
  e.Service = "_pnud._tcp";
  e.Domain = "local";
  Result<std::string> doc = EncodeEntry(e);
  ASSERT_TRUE(doc.ok());
  using P = std::pair<std::string, int>;
  EXPECT_EQ(elements(doc.value()),
            (std::vector<P>{{"type", 2}, {"instance", 2}, {"addresses", 4}, {"port", 0x10}, {"hostname", 2},
                            {"text", 4}, {"service", 2}, {"domain", 2}, {"source", 2}}));
  // The port as a 32-bit little-endian integer, and the empty list still present as a
  // 5-byte empty array.
  EXPECT_NE(doc->find(std::string("\x10port\0", 6) + bytes({0x09, 0x52, 0, 0})), std::string::npos);
  EXPECT_NE(doc->find(std::string("\x04" "addresses\0", 11) + bytes({5, 0, 0, 0, 0})), std::string::npos);

  bson_t b;
  bson_init_static(&b, reinterpret_cast<const uint8_t*>(doc->data()), doc->size());
  bson_iter_t it, child;
  ASSERT_TRUE(bson_iter_init_find(&it, &b, "text"));
  ASSERT_TRUE(bson_iter_recurse(&it, &child));
  std::vector<std::string> keys, values;
  while (bson_iter_next(&child)) {
    keys.push_back(bson_iter_key(&child));
    values.push_back(bson_iter_utf8(&child, nullptr));
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"0", "1", "2", "3"}));
  EXPECT_EQ(values, e.Text);
  ASSERT_TRUE(bson_iter_init_find(&it, &b, "type"));
  EXPECT_STREQ(bson_iter_utf8(&it, nullptr), "entry");
  ASSERT_TRUE(bson_iter_init_find(&it, &b, "source"));
  EXPECT_STREQ(bson_iter_utf8(&it, nullptr), "hidferry");
}

TEST(DiscoveryWire, PortBeyond32BitsIsA64BitElement) {
  DiscoveryEntry e;
  e.Port = 1LL << 33;
  Result<std::string> doc = EncodeEntry(e);
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(elements(doc.value())[3], (std::pair<std::string, int>{"port", 0x12}));
}

TEST(DiscoveryWire, FormatEntryIsTheLoggedForm) {
  DiscoveryEntry e;
  e.Instance = "i";
  e.Addresses = {"10.0.0.1", "fe80::1"};
  e.Port = 21001;
  e.HostName = "h";
  e.Text = {"a=1"};
  e.Service = "_pnud._tcp";
  e.Domain = "local";
  EXPECT_EQ(FormatEntry(e), "{entry i [10.0.0.1 fe80::1] 21001 h [a=1] _pnud._tcp local hidferry}");
}

std::string doc(const std::function<void(bson_t*)>& fill) {
  bson_t* b = bson_new();
  fill(b);
  std::string s(reinterpret_cast<const char*>(bson_get_data(b)), b->len);
  bson_destroy(b);
  return s;
}

TEST(DiscoveryWire, QueryStatusDecoding) {
  struct Case {
    const char* name;
    std::string payload;
    bool ok;
    DiscoveryQueryStatus want;
  };
  const Case cases[] = {
      {"plain", doc([](bson_t* b) { BSON_APPEND_UTF8(b, "domain", "local"); BSON_APPEND_BOOL(b, "active", true); }),
       true, {"local", true}},
      {"type is ignored", doc([](bson_t* b) {
         BSON_APPEND_UTF8(b, "type", "entry");
         BSON_APPEND_UTF8(b, "domain", "d");
         BSON_APPEND_BOOL(b, "active", false);
       }),
       true, {"d", false}},
      {"other elements of any type", doc([](bson_t* b) {
         BSON_APPEND_DOUBLE(b, "x", 1.5);
         BSON_APPEND_INT64(b, "y", 7);
         bson_t sub;
         BSON_APPEND_DOCUMENT_BEGIN(b, "z", &sub);
         BSON_APPEND_INT32(&sub, "q", 1);
         bson_append_document_end(b, &sub);
         uint8_t bin[2] = {1, 2};
         BSON_APPEND_BINARY(b, "w", BSON_SUBTYPE_BINARY, bin, 2);
         BSON_APPEND_NULL(b, "n");
         BSON_APPEND_BOOL(b, "active", true);
       }),
       true, {"", true}},
      {"empty document", doc([](bson_t*) {}), true, {"", false}},
      {"domain of another type", doc([](bson_t* b) { BSON_APPEND_INT32(b, "domain", 3); }), false, {}},
      {"three bytes", bytes({1, 2, 3}), false, {}},
      {"empty payload", "", false, {}},
      {"declared size differs", bytes({6, 0, 0, 0, 0}), false, {}},
      {"missing final zero", bytes({5, 0, 0, 0, 1}), false, {}},
      {"string running past the end", bytes({16, 0, 0, 0, 2, 'd', 0, 100, 0, 0, 0, 'a', 'b', 'c', 0, 0}), false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<DiscoveryQueryStatus> r = DecodeQueryStatus(c.payload);
    ASSERT_EQ(r.ok(), c.ok) << (r.ok() ? "" : r.error());
    if (c.ok) EXPECT_EQ(r.value(), c.want);
  }
}

// Feeds the chunks one after another and collects what comes out after each.
std::vector<std::string> reassemble(const std::vector<std::string>& chunks, std::vector<std::size_t>* afterEach = nullptr) {
  FrameReader r;
  std::vector<std::string> out;
  for (const auto& c : chunks) {
    r.Append(c.data(), c.size());
    std::string p;
    std::uint32_t len;
    for (FrameReader::Got g; (g = r.Next(p, len)) != FrameReader::Got::Nothing;)
      out.push_back(g == FrameReader::Got::Payload ? p : "oversized:" + std::to_string(len));
    if (afterEach) afterEach->push_back(out.size());
  }
  return out;
}

TEST(DiscoveryWire, Reassembly) {
  std::string a = Frame("abc"), b = Frame("defgh");
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<std::string> want;
    std::vector<std::size_t> countAfterEach;
  };
  const Case cases[] = {
      {"two frames in one read", {a + b}, {"abc", "defgh"}, {2}},
      {"split inside the length", {a.substr(0, 2), a.substr(2)}, {"abc"}, {0, 1}},
      {"split inside the payload", {a.substr(0, 5), a.substr(5) + b.substr(0, 4), b.substr(4)}, {"abc", "defgh"}, {0, 1, 2}},
      {"zero length waits with exactly four bytes", {Frame(""), "x"}, {""}, {0, 1}},
      {"zero length taken when a byte follows", {Frame("") + a}, {"", "abc"}, {2}},
      {"a frame ending exactly at the buffer end", {a, b}, {"abc", "defgh"}, {1, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::size_t> after;
    EXPECT_EQ(reassemble(c.chunks, &after), c.want);
    EXPECT_EQ(after, c.countAfterEach);
  }
}

TEST(DiscoveryWire, ByteByByteGivesTheSameFrames) {
  std::string stream = Frame("one") + Frame("") + Frame(std::string(5000, 'x')) + Frame("two") + "z";
  std::vector<std::string> chunks;
  for (char ch : stream) chunks.emplace_back(1, ch);
  EXPECT_EQ(reassemble(chunks), (std::vector<std::string>{"one", "", std::string(5000, 'x'), "two"}));
}

TEST(DiscoveryWire, OversizedFrameIsSkippedNotBuffered) {
  const std::uint32_t big = FrameReader::kMaxFrame + 1;
  std::string header = bytes({static_cast<int>(big & 0xff), static_cast<int>(big >> 8 & 0xff),
                              static_cast<int>(big >> 16 & 0xff), static_cast<int>(big >> 24)});
  FrameReader r;
  std::string p;
  std::uint32_t len = 0;
  r.Append((header + "12345").data(), 9);
  EXPECT_EQ(r.Next(p, len), FrameReader::Got::Oversized);
  EXPECT_EQ(len, big);
  std::string chunk(1 << 20, 'x');
  std::size_t left = big - 5;
  while (left > 0) {
    std::size_t n = std::min(left, chunk.size());
    r.Append(chunk.data(), n);
    left -= n;
    EXPECT_EQ(r.Next(p, len), FrameReader::Got::Nothing);
    EXPECT_EQ(r.Buffered(), 0u);
  }
  std::string after = Frame("ok") + "!";
  r.Append(after.data(), after.size());
  ASSERT_EQ(r.Next(p, len), FrameReader::Got::Payload);
  EXPECT_EQ(p, "ok");
}

}  // namespace
}  // namespace ferry::test
