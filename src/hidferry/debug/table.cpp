#include "hidferry/debug/table.hpp"

#include <locale.h>

#include <algorithm>
#include <cwchar>
#include <cwctype>

namespace ferry::hidferry::debug {
namespace {

constexpr int kSectionWidth = 16;
constexpr int kStatusWidth = 64;
constexpr int kBodyHeight = 20;
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Width measurement needs a UTF-8 character type; the process itself may run in the "C"
// locale, so the view switches only its own thread while it measures.
class Utf8Scope {
 public:
  Utf8Scope() {
    static locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    if (utf8 != static_cast<locale_t>(nullptr)) previous_ = uselocale(utf8);
  }
  ~Utf8Scope() {
    if (previous_ != static_cast<locale_t>(nullptr)) uselocale(previous_);
  }
  Utf8Scope(const Utf8Scope&) = delete;
  Utf8Scope& operator=(const Utf8Scope&) = delete;

 private:
  locale_t previous_ = static_cast<locale_t>(nullptr);
};

// One displayable piece of a text: its bytes and its columns.
struct Glyph {
  std::string bytes;
  int width;
};

std::vector<Glyph> glyphs(std::string_view text) {
  Utf8Scope utf8;
  std::vector<Glyph> out;
  std::mbstate_t state{};
  while (!text.empty()) {
    wchar_t wc = 0;
    std::size_t n = std::mbrtowc(&wc, text.data(), text.size(), &state);
    if (n == static_cast<std::size_t>(-1) || n == static_cast<std::size_t>(-2) || n == 0) {
      // An invalid or cut sequence (or a NUL): one byte becomes one replacement glyph.
      out.push_back({std::string(kReplacement), 1});
      state = std::mbstate_t{};
      text.remove_prefix(1);
      continue;
    }
    int w = ::wcwidth(wc);
    if (w < 0 || std::iswcntrl(static_cast<wint_t>(wc))) out.push_back({std::string(kReplacement), 1});
    else out.push_back({std::string(text.substr(0, n)), w});
    text.remove_prefix(n);
  }
  return out;
}

// Cells have one blank on each side of their fitted text.
std::string cell(std::string_view text, int width) { return " " + FitCell(text, width) + " "; }

}  // namespace

std::string FitCell(std::string_view text, int width) {
  std::vector<Glyph> gs = glyphs(text);
  int total = 0;
  for (const Glyph& g : gs) total += g.width;
  std::string out;
  int used = 0;
  if (total <= width) {
    for (const Glyph& g : gs) out += g.bytes;
    used = total;
  } else if (width > 0) {
    for (const Glyph& g : gs) {
      if (used + g.width > width - 1) break;
      out += g.bytes;
      used += g.width;
    }
    out += "…";
    used += 1;
  }
  out.append(static_cast<std::size_t>(std::max(0, width - used)), ' ');
  return out;
}

void Table::SetRows(std::vector<Row> newRows) {
  rows = std::move(newRows);
  RenderBody();
}

void Table::RenderBody() {
  body.clear();
  for (std::size_t i = 0; i < rows.size() && static_cast<int>(i) < height; ++i) {
    std::string line;
    for (std::size_t c = 0; c < columns.size(); ++c) line += cell(rows[i][c], columns[c].width);
    body.push_back(std::move(line));
  }
}

std::string Table::View() const {
  int inner = 0;
  std::string header;
  for (const Column& c : columns) {
    inner += c.width + 2;
    header += cell(c.title, c.width);
  }
  const std::string& on = styles.frameOn;
  const std::string& off = styles.frameOff;
  const std::string side = on + "│" + off;
  std::string view;
  view += on + "┌" + repeat("─", inner) + "┐" + off + "\n";
  view += side + header + side + "\n";
  view += on + "│" + repeat("─", inner) + "│" + off + "\n";
  for (int i = 0; i < height; ++i) {
    const std::string blank(static_cast<std::size_t>(inner), ' ');
    view += side + (i < static_cast<int>(body.size()) ? body[i] : blank) + side + "\n";
  }
  view += on + "└" + repeat("─", inner) + "┘" + off;
  return view;
}

Table newTable(std::vector<Row> rows, TableStyles styles) {
  Table t;
  t.columns = {{"Section", kSectionWidth}, {"Status", kStatusWidth}};
  t.rows = std::move(rows);
  t.focused = false;
  t.height = kBodyHeight;
  t.styles = std::move(styles);
  t.RenderBody();
  return t;
}

}  // namespace ferry::hidferry::debug
