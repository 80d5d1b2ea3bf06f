#include "frame/banner.hpp"
#include "frame/log.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string_view>

namespace ferry {
namespace banner {
namespace {

enum Style { Red, White, Grey };

constexpr Rgb kStyleColors[] = {
    {0xdc, 0x26, 0x26},  // red "#dc2626"
    {0xff, 0xff, 0xff},  // white "#ffffff"
    {0x7f, 0x7f, 0x7f},  // grey "#7f7f7f"
};

// The picture: a red speech bubble whose tail points down to the left, with a white
// hook-shaped figure inside and the contact block set into the figure's foot. Trailing
// blanks are part of the picture; the layout below cuts each line into its styled runs.
constexpr const char* kArt[24] = {
    "   ˙.ommmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmo.˙",
    " .ommmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmo. ",
    ".ommmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmo.",
    "ommmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmo",
    "mmmmmmmmmmmmmmmmmmmmmmmmo˙   oooooooooooooooooooooooooooooooooooooooo   ˙ommmmmo",
    "mmmmmmmmmmmmmmmmmmmmmmmmo˙   oooooooooooooooooooooooooooooooooooooooo   ˙ommmmmm",
    "mmmmmmmmmmmmmmmmmmmmmmmmo˙   oooooooooooooooooooooooooooooooooooooooo   ˙ommmmmm",
    "mmmmmmmmmmmmmmmmmmmmmmmmo˙   ooooooooooooooooooooooo                    ˙ommmmm",
    "mmmmmmmmmmmmmmmmmmmmmmmmo˙   ooooooooooooooooooooooo     ˙ommmmmmmmmmmmmmmmmmo",
    "mmmmmmmmmmmmmmmmmmmmmmmmo˙   ooooooooooooooooooooooo     ˙ommmmmmmmmmmmmmmmmo",
    "mmmmmmmmmmmmmmmmmmmmmmmmo˙   ooooooooooooooooooooooo     ˙ommmmmmmmmmmmmmo˙",
    "mmmmmmmmmmmmmmmmmmmmmmmmo˙   ooooooooooooooooooooooo     ˙ommmmmmmmmmmmo˙",
    "mmmmmmmmmmmmmmmmmmmmmmmmo˙   ooooooooooooooooooooooo     ˙ommmmmmmmmmmmo˙",
    "mmmmmmmmmmmmmmmmmmmmmmmmo˙   ooooooooooooooooooooooo     ˙ommmmmmmmmmmmmo˙",
    "                           ooooooooooooooooooooooo       ˙ommmmmmmmmmmmmmo˙",
    "  oooooooooooooooooooooooooooooooooooooo              Corvane  ˙ommmmmmmmmo˙",
    "  oooooooooooooooooooooooooooooo        Unit 4, 21 Ferry Road  ˙ommmmmmmmmo˙",
    "   ooooooooooooooooooooooooooo            Harbourtown HT1 0PN  ˙ommmmmmmmmo˙",
    "                                      📫 help@corvane.example    ˙ommmmmo˙",
    " ˙ommmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmo˙",
    "mmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmo.",
    "mmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmo.",
    "mmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmo.˙",
    " mmo˙ ",
};

struct Run {
  Style style;
  int columns;
};
struct LineLayout {
  int count;
  Run runs[3];
};

// Each art line as runs of one style, left to right, widths in terminal columns.
constexpr LineLayout kLayout[24] = {
    {1, {{Red, 75}}},
    {1, {{Red, 78}}},
    {1, {{Red, 79}}},
    {1, {{Red, 80}}},
    {3, {{Red, 27}, {White, 44}, {Red, 9}}},
    {3, {{Red, 27}, {White, 44}, {Red, 9}}},
    {3, {{Red, 27}, {White, 44}, {Red, 9}}},
    {3, {{Red, 27}, {White, 44}, {Red, 8}}},
    {3, {{Red, 27}, {White, 28}, {Red, 23}}},
    {3, {{Red, 27}, {White, 28}, {Red, 22}}},
    {3, {{Red, 27}, {White, 28}, {Red, 20}}},
    {3, {{Red, 27}, {White, 28}, {Red, 18}}},
    {3, {{Red, 27}, {White, 28}, {Red, 18}}},
    {3, {{Red, 27}, {White, 28}, {Red, 19}}},
    {2, {{White, 55}, {Red, 20}}},
    {2, {{White, 61}, {Red, 15}}},
    {3, {{White, 36}, {Grey, 25}, {Red, 15}}},
    {3, {{White, 36}, {Grey, 25}, {Red, 15}}},
    {3, {{White, 38}, {Grey, 27}, {Red, 9}}},
    {1, {{Red, 73}}},
    {1, {{Red, 71}}},
    {1, {{Red, 69}}},
    {1, {{Red, 66}}},
    {1, {{Red, 6}}},
};

// Columns taken by the code point starting at s[i]; advances i past it. Enough for the
// picture's own characters: East Asian wide ranges and the pictographs count two.
int nextColumns(std::string_view s, std::size_t& i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  for (std::size_t k = 1; k < len && i + k < s.size(); ++k) cp = (cp << 6) | (s[i + k] & 0x3F);
  i += len;
  bool wide = (cp >= 0x1100 && cp <= 0x115F) || (cp >= 0x2E80 && cp <= 0xA4CF) || (cp >= 0xAC00 && cp <= 0xD7A3) ||
              (cp >= 0xF900 && cp <= 0xFAFF) || (cp >= 0xFF00 && cp <= 0xFF60) || (cp >= 0x1F300 && cp <= 0x1FAFF) ||
              (cp >= 0x20000 && cp <= 0x3FFFD);
  return wide ? 2 : 1;
}

// Nearest entry of a palette by squared distance in RGB.
int nearest(const Rgb* palette, std::size_t count, Rgb c) {
  int best = 0;
  long bestDistance = std::numeric_limits<long>::max();
  for (std::size_t i = 0; i < count; ++i) {
    long dr = long(palette[i].r) - c.r, dg = long(palette[i].g) - c.g, db = long(palette[i].b) - c.b;
    long d = dr * dr + dg * dg + db * db;
    if (d < bestDistance) {
      bestDistance = d;
      best = static_cast<int>(i);
    }
  }
  return best;
}

// The common default RGB values of the 16 basic colours.
constexpr Rgb kAnsi16[16] = {
    {0, 0, 0},       {205, 0, 0},     {0, 205, 0},     {205, 205, 0},   {0, 0, 238},     {205, 0, 205},
    {0, 205, 205},   {229, 229, 229}, {127, 127, 127}, {255, 0, 0},     {0, 255, 0},     {255, 255, 0},
    {92, 92, 255},   {255, 0, 255},   {0, 255, 255},   {255, 255, 255},
};

// Index 16..255 of the 256-colour palette: the 6x6x6 cube and the grey ramp. The first
// 16 entries are left out on purpose: terminals theme them, so they are no reliable match.
int nearest256(Rgb c) {
  static const std::array<Rgb, 240> kPalette = [] {
    std::array<Rgb, 240> t{};
    constexpr std::uint8_t kLevels[6] = {0, 95, 135, 175, 215, 255};
    for (int i = 0; i < 216; ++i) t[i] = {kLevels[i / 36], kLevels[(i / 6) % 6], kLevels[i % 6]};
    for (int i = 0; i < 24; ++i) {
      auto v = static_cast<std::uint8_t>(8 + 10 * i);
      t[216 + i] = {v, v, v};
    }
    return t;
  }();
  return 16 + nearest(kPalette.data(), kPalette.size(), c);
}

bool contains(const char* text, const char* part) { return text != nullptr && std::strstr(text, part) != nullptr; }

}  // namespace

ColorLevel DetectColorLevel(bool isTerminal, const char* term, const char* colorterm) {
  if (!isTerminal) return ColorLevel::None;
  std::string_view t = term ? term : "";
  if (t.empty() || t == "dumb") return ColorLevel::None;
  std::string_view ct = colorterm ? colorterm : "";
  if (ct == "truecolor" || ct == "24bit" || contains(term, "-direct")) return ColorLevel::TrueColor;
  if (contains(term, "256color")) return ColorLevel::Ansi256;
  return ColorLevel::Ansi16;
}

std::string ForegroundParams(Rgb rgb, ColorLevel level) {
  switch (level) {
    case ColorLevel::None:
      return "";
    case ColorLevel::TrueColor:
      return "38;2;" + std::to_string(rgb.r) + ";" + std::to_string(rgb.g) + ";" + std::to_string(rgb.b);
    case ColorLevel::Ansi256:
      return "38;5;" + std::to_string(nearest256(rgb));
    case ColorLevel::Ansi16: {
      int i = nearest(kAnsi16, 16, rgb);
      return std::to_string(i < 8 ? 30 + i : 90 + (i - 8));
    }
  }
  return "";
}

std::vector<std::string> Render(ColorLevel level) {
  std::vector<std::string> lines;
  lines.reserve(25);
  for (std::size_t n = 0; n < 24; ++n) {
    std::string_view art = kArt[n];
    std::string line;
    std::size_t pos = 0;
    for (int r = 0; r < kLayout[n].count; ++r) {
      const Run& run = kLayout[n].runs[r];
      std::size_t start = pos;
      for (int cols = 0; cols < run.columns && pos < art.size();) cols += nextColumns(art, pos);
      std::string_view text = art.substr(start, pos - start);
      if (level == ColorLevel::None) {
        line += text;
      } else {
        line += "\x1b[" + ForegroundParams(kStyleColors[run.style], level) + "m";
        line += text;
        line += "\x1b[0m";
      }
    }
    line += '\n';
    lines.push_back(std::move(line));
  }
  lines.emplace_back("\n");
  return lines;
}

}  // namespace banner

void PrintLogo() {
  const char* vxs = std::getenv("VXS");
  if (vxs != nullptr && std::string_view(vxs) == "true") return;
  auto level = banner::DetectColorLevel(::isatty(STDOUT_FILENO) == 1, std::getenv("TERM"), std::getenv("COLORTERM"));
  // One unit per line: a line never mixes with a log line written by another thread.
  for (const std::string& line : banner::Render(level)) log::Stdout(line);
}

}  // namespace ferry
