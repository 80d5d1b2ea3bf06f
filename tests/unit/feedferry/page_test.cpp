#include "feedferry/escape.hpp"
#include "feedferry/mod_time.hpp"
#include "feedferry/page.hpp"

#include <gtest/gtest.h>

#include <climits>

namespace ferry::test {
namespace {

using namespace feedferry;

TEST(LastMod, FormatAndParseRoundTrip) {
  struct Case {
    ModTime t;
    std::string text;
  } cases[] = {
      {{0, 0}, "0"},
      {{0, 255}, "ff"},
      {{1, 0}, "3b9aca00"},
      {{1765000000, 123456789}, "187e8a2613ec4d15"},
      {{-1, 500000000}, "-1dcd6500"},  // half a second before the epoch
      {{-2, 0}, "-77359400"},
      {{INT64_MAX / 1'000'000'000, 854775807}, "7fffffffffffffff"},
      {{-9223372037, 145224192}, "-8000000000000000"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatLastMod(c.t), c.text) << c.text;
    auto parsed = ParseLastMod(c.text);
    ASSERT_TRUE(parsed) << c.text;
    EXPECT_EQ(*parsed, c.t) << c.text;
  }
}

TEST(LastMod, ParseAcceptsSignsAndEitherCaseRejectsTheRest) {
  EXPECT_EQ(ParseLastMod("+FF"), (ModTime{0, 255}));
  EXPECT_EQ(ParseLastMod("3B9ACA00"), (ModTime{1, 0}));
  EXPECT_EQ(ParseLastMod("-0"), (ModTime{0, 0}));
  for (const char* bad : {"", "-", "+", "0x10", "12g", " 1", "1 ", "1_0", "8000000000000000", "-8000000000000001",
                          "10000000000000000", "--1"})
    EXPECT_FALSE(ParseLastMod(bad)) << bad;
}

TEST(LastMod, EarliestIsBeforeEveryFileTime) {
  EXPECT_LT(kEarliest, (ModTime{INT64_MIN, 1}));
  EXPECT_LT(kEarliest, (ModTime{-9223372037, 145224192}));
  EXPECT_LT(kEarliest, kEpoch);
}

TEST(Escape, HtmlText) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain text\nline 2", "plain text\nline 2"},
      {"</pre><script>alert(1)</script>", "&lt;/pre&gt;&lt;script&gt;alert(1)&lt;/script&gt;"},
      {"a & b \"c\" 'd'", "a &amp; b &#34;c&#34; &#39;d&#39;"},
      {"&lt;", "&amp;lt;"},
      {std::string("nul\0here", 8), "nul\xEF\xBF\xBDhere"},
      {"caf\xC3\xA9 \xFF", "caf\xC3\xA9 \xFF"},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeHtmlText(c.in), c.out) << c.in;
}

TEST(Escape, JsString) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"localhost:8080", "localhost:8080"},
      {"a\"b", "a\\u0022b"},
      {"a'b`c", "a\\u0027b\\u0060c"},
      {"</script><script>alert(1)</script>", "\\u003c\\/script\\u003e\\u003cscript\\u003ealert(1)\\u003c\\/script\\u003e"},
      {"back\\slash", "back\\\\slash"},
      {"\r\n\t\x01\x7f", "\\r\\n\\t\\u0001\\u007f"},
      {"a&b", "a\\u0026b"},
      {"\xE2\x80\xA8\xE2\x80\xA9", "\\u2028\\u2029"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"\xFF\xC3", "\\ufffd\\ufffd"},        // invalid and truncated
      {"\xED\xA0\x80", "\\ufffd\\ufffd\\ufffd"},  // a surrogate is not UTF-8
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeJsString(c.in), c.out) << c.in;
}

// Whatever the fields hold, the page keeps exactly one <pre>, one script and one string
// literal in that script.
TEST(Page, FieldsCannotBreakOut) {
  std::string data = "</pre><script>alert(1)</script>";
  std::string host = "evil\"+alert(1)+\"</script><script>alert(2)</script>";
  std::string page = RenderPage({host, data, "-1a"});

  auto count = [&](std::string_view needle) {
    std::size_t n = 0;
    for (std::size_t p = page.find(needle); p != std::string::npos; p = page.find(needle, p + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("<script"), 1u);
  EXPECT_EQ(count("</script"), 1u);
  EXPECT_EQ(count("</pre"), 1u);
  EXPECT_EQ(count("alert(2)"), 1u);
  EXPECT_NE(page.find("<pre id=\"fileData\">\n&lt;/pre&gt;&lt;script&gt;alert(1)&lt;/script&gt;</pre>"), std::string::npos);
  EXPECT_NE(page.find("\"ws://evil\\u0022+alert(1)+\\u0022\\u003c\\/script\\u003e"), std::string::npos);
  EXPECT_NE(page.find("/ws?lastMod=-1a\";"), std::string::npos);
  EXPECT_NE(page.find("<title>WebSocket Example</title>"), std::string::npos);
  EXPECT_NE(page.find("\"Connection closed\""), std::string::npos);
}

}  // namespace
}  // namespace ferry::test
