#include "frame/banner.hpp"

#include <gtest/gtest.h>

#include <clocale>
#include <cwchar>
#include <string>
#include <string_view>
#include <vector>

#include "probe.hpp"

namespace ferry::test {
namespace {

using namespace ferry::banner;

// Display width as the terminal library of the C runtime sees it.
int displayWidth(std::string_view s) {
  static const bool localeSet = std::setlocale(LC_CTYPE, "C.UTF-8") != nullptr;
  EXPECT_TRUE(localeSet);
  std::mbstate_t state{};
  int width = 0;
  while (!s.empty()) {
    wchar_t wc;
    std::size_t n = std::mbrtowc(&wc, s.data(), s.size(), &state);
    if (n == 0 || n > s.size()) {
      ADD_FAILURE() << "invalid UTF-8 in " << s;
      return -1;
    }
    int w = ::wcwidth(wc);
    EXPECT_GE(w, 0) << "unprintable character in " << s;
    width += w;
    s.remove_prefix(n);
  }
  return width;
}

struct Segment {
  std::string params;  // SGR parameters; empty when uncoloured
  std::string text;
};

// Splits "ESC[pm text ESC[0m ..." into its segments; fails on anything else.
std::vector<Segment> parseColoured(std::string_view line) {
  std::vector<Segment> segments;
  EXPECT_FALSE(line.empty());
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  while (!line.empty()) {
    if (line.substr(0, 2) != "\x1b[") {
      ADD_FAILURE() << "text outside a coloured segment: " << line;
      return segments;
    }
    auto m = line.find('m');
    auto reset = line.find("\x1b[0m");
    if (m == std::string_view::npos || reset == std::string_view::npos || reset < m) {
      ADD_FAILURE() << "unterminated segment: " << line;
      return segments;
    }
    segments.push_back({std::string(line.substr(2, m - 2)), std::string(line.substr(m + 1, reset - m - 1))});
    line.remove_prefix(reset + 4);
  }
  return segments;
}

enum Style { R, W, G };
struct Expected {
  Style style;
  int width;
};

// The banner's layout: style and width of each segment of the 24 art lines.
const std::vector<std::vector<Expected>> kLayout = {
    {{R, 75}}, {{R, 78}}, {{R, 79}}, {{R, 80}},
    {{R, 27}, {W, 44}, {R, 9}}, {{R, 27}, {W, 44}, {R, 9}}, {{R, 27}, {W, 44}, {R, 9}},
    {{R, 27}, {W, 44}, {R, 8}},
    {{R, 27}, {W, 28}, {R, 23}}, {{R, 27}, {W, 28}, {R, 22}}, {{R, 27}, {W, 28}, {R, 20}},
    {{R, 27}, {W, 28}, {R, 18}}, {{R, 27}, {W, 28}, {R, 18}}, {{R, 27}, {W, 28}, {R, 19}},
    {{W, 55}, {R, 20}},
    {{W, 61}, {R, 15}},
    {{W, 36}, {G, 25}, {R, 15}}, {{W, 36}, {G, 25}, {R, 15}},
    {{W, 38}, {G, 27}, {R, 9}},
    {{R, 73}}, {{R, 71}}, {{R, 69}}, {{R, 66}}, {{R, 6}},
};

std::string join(const std::vector<std::string>& lines) {
  std::string all;
  for (const auto& l : lines) all += l;
  return all;
}

TEST(Banner, EverySegmentHasItsStyleAndWidth) {
  struct Palette {
    ColorLevel level;
    std::string params[3];  // red, white, grey
  };
  const Palette palettes[] = {
      {ColorLevel::TrueColor, {"38;2;220;38;38", "38;2;255;255;255", "38;2;127;127;127"}},
      {ColorLevel::Ansi256, {"38;5;160", "38;5;231", "38;5;244"}},
      {ColorLevel::Ansi16, {"31", "97", "90"}},
  };
  for (const Palette& p : palettes) {
    SCOPED_TRACE(p.params[0]);
    auto lines = Render(p.level);
    ASSERT_EQ(lines.size(), 25u);
    EXPECT_EQ(lines[24], "\n");
    for (std::size_t n = 0; n < 24; ++n) {
      SCOPED_TRACE("line " + std::to_string(n + 1));
      auto segments = parseColoured(lines[n]);
      ASSERT_EQ(segments.size(), kLayout[n].size());
      for (std::size_t s = 0; s < segments.size(); ++s) {
        EXPECT_EQ(segments[s].params, p.params[kLayout[n][s].style]);
        EXPECT_EQ(displayWidth(segments[s].text), kLayout[n][s].width) << '"' << segments[s].text << '"';
      }
    }
  }
}

TEST(Banner, PlainTextIsTheSameArtWithoutControls) {
  auto plain = Render(ColorLevel::None);
  auto coloured = Render(ColorLevel::TrueColor);
  ASSERT_EQ(plain.size(), 25u);
  int widest = 0;
  for (std::size_t n = 0; n < 25; ++n) {
    EXPECT_EQ(plain[n].find('\x1b'), std::string::npos);
    std::string stripped;
    for (const auto& seg : n < 24 ? parseColoured(coloured[n]) : std::vector<Segment>{}) stripped += seg.text;
    EXPECT_EQ(plain[n], stripped + "\n");
    int w = displayWidth(std::string_view(plain[n]).substr(0, plain[n].size() - 1));
    EXPECT_LE(w, 80) << "line " << n + 1;
    widest = std::max(widest, w);
  }
  EXPECT_EQ(widest, 80);
}

TEST(Banner, ArtUsesOnlyItsCharacterSetOutsideTheContactBlock) {
  auto lines = Render(ColorLevel::TrueColor);
  for (std::size_t n = 0; n < 24; ++n) {
    auto segments = parseColoured(lines[n]);
    for (std::size_t s = 0; s < segments.size(); ++s) {
      bool contact = kLayout[n][s].style == G || (n == 15 && s == 0);
      if (contact) continue;
      std::string_view t = segments[s].text;
      for (std::size_t i = 0; i < t.size(); ++i) {
        if (t.compare(i, 2, "˙") == 0) {
          ++i;
          continue;
        }
        char c = t[i];
        EXPECT_TRUE(c == ' ' || c == 'm' || c == 'o' || (std::ispunct(static_cast<unsigned char>(c)) != 0))
            << "line " << n + 1 << ": '" << c << "'";
      }
    }
  }
  // The contact block: maker at the right end of line 16's white run, mailbox on line 19.
  auto line16 = parseColoured(lines[15]);
  EXPECT_EQ(line16[0].text.back(), 'e');
  EXPECT_NE(line16[0].text.find("Corvane"), std::string::npos);
  auto line19 = parseColoured(lines[18]);
  EXPECT_NE(line19[1].text.find("\U0001F4EB "), std::string::npos);
  EXPECT_NE(line19[1].text.find('@'), std::string::npos);
}

TEST(Banner, ColourLevelFollowsTheTerminal) {
  struct Case {
    bool tty;
    const char* term;
    const char* colorterm;
    ColorLevel want;
  };
  const Case cases[] = {
      {false, "xterm-256color", "truecolor", ColorLevel::None},
      {true, nullptr, nullptr, ColorLevel::None},
      {true, "", "truecolor", ColorLevel::None},
      {true, "dumb", "truecolor", ColorLevel::None},
      {true, "xterm-256color", "truecolor", ColorLevel::TrueColor},
      {true, "xterm", "24bit", ColorLevel::TrueColor},
      {true, "xterm-direct", nullptr, ColorLevel::TrueColor},
      {true, "tmux-256color", nullptr, ColorLevel::Ansi256},
      {true, "xterm-256color", "yes", ColorLevel::Ansi256},
      {true, "xterm", nullptr, ColorLevel::Ansi16},
      {true, "linux", "", ColorLevel::Ansi16},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DetectColorLevel(c.tty, c.term, c.colorterm), c.want)
        << c.tty << " " << (c.term ? c.term : "null") << " " << (c.colorterm ? c.colorterm : "null");
  }
}

// PrintLogo in a real process: stdout a pseudo-terminal or a pipe, environment as given.
TEST(Banner, PrintLogoChoosesOutputByEnvironment) {
  using Env = std::map<std::string, std::optional<std::string>>;
  const std::string truecolor = join(Render(ColorLevel::TrueColor));
  const std::string ansi256 = join(Render(ColorLevel::Ansi256));
  const std::string plain = join(Render(ColorLevel::None));
  struct Case {
    const char* name;
    bool terminal;
    Env env;
    const std::string& want;
  };
  const std::string nothing;
  const Case cases[] = {
      {"truecolor terminal", true, {{"TERM", "xterm-256color"}, {"COLORTERM", "truecolor"}, {"VXS", std::nullopt}}, truecolor},
      {"256-colour terminal", true, {{"TERM", "tmux-256color"}, {"COLORTERM", std::nullopt}, {"VXS", std::nullopt}}, ansi256},
      {"dumb terminal", true, {{"TERM", "dumb"}, {"COLORTERM", std::nullopt}, {"VXS", std::nullopt}}, plain},
      {"pipe", false, {{"TERM", "xterm-256color"}, {"COLORTERM", "truecolor"}, {"VXS", std::nullopt}}, plain},
      {"VXS=true on a terminal", true, {{"TERM", "xterm-256color"}, {"COLORTERM", "truecolor"}, {"VXS", "true"}}, nothing},
      {"VXS=true on a pipe", false, {{"VXS", "true"}}, nothing},
      {"VXS=TRUE", false, {{"VXS", "TRUE"}}, plain},
      {"VXS=1", false, {{"VXS", "1"}}, plain},
      {"VXS empty", false, {{"VXS", ""}}, plain},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto probe = test::Probe::Start({"logo"}, c.env, c.terminal);
    ASSERT_GT(probe.pid, 0);
    EXPECT_EQ(probe.ReadAllAndWait(), c.want);
  }
}

}  // namespace
}  // namespace ferry::test
