#pragma once
// The coloured start-up banner: character art with a contact block beside it.
#include <cstdint>
#include <string>
#include <vector>

namespace ferry {

// Writes the banner (24 art lines and an empty line) straight to stdout, bypassing the
// logger, coloured as far as stdout's terminal allows. VXS=true suppresses it. Output
// errors are ignored.
void PrintLogo();

namespace banner {

enum class ColorLevel { None, Ansi16, Ansi256, TrueColor };

struct Rgb {
  std::uint8_t r, g, b;
};

// What a terminal can show, judged from whether stdout is one and from TERM/COLORTERM
// (either may be null).
ColorLevel DetectColorLevel(bool isTerminal, const char* term, const char* colorterm);

// The SGR parameters selecting rgb as foreground at the given level ("38;2;r;g;b",
// "38;5;n" or "3n"/"9n"); empty for None.
std::string ForegroundParams(Rgb rgb, ColorLevel level);

// The 25 lines of the banner, each ending in a line feed.
std::vector<std::string> Render(ColorLevel level);

}  // namespace banner
}  // namespace ferry
