#include "feedferry/page.hpp"

#include <array>

namespace ferry::feedferry {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendU(std::string& out, char32_t cp) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(cp >> shift) & 0xF];
}

// Length of the valid UTF-8 sequence at s[i] and its code point, or 0 when the bytes there
// are not one (overlong forms, surrogates, values past U+10FFFF, truncation).
std::size_t utf8At(std::string_view s, std::size_t i, char32_t& cp) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = b(0);
  std::size_t n;
  char32_t min;
  if (c < 0x80) return cp = c, 1;
  if ((c & 0xE0) == 0xC0) n = 2, cp = c & 0x1F, min = 0x80;
  else if ((c & 0xF0) == 0xE0) n = 3, cp = c & 0x0F, min = 0x800;
  else if ((c & 0xF8) == 0xF0) n = 4, cp = c & 0x07, min = 0x10000;
  else return 0;
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(k) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr std::int64_t kNano = 1'000'000'000;

// The page's fixed text around the three fields. The line feed after the <pre> start tag
// is eaten by the HTML parser, so a file that starts with an empty line keeps it.
constexpr std::string_view kHead =
    "<!DOCTYPE html>\n"
    "<html lang=\"en\">\n"
    "<head>\n"
    "<meta charset=\"utf-8\">\n"
    "<title>WebSocket Example</title>\n"
    "</head>\n"
    "<body>\n"
    "<pre id=\"fileData\">\n";
constexpr std::string_view kScriptOpen =
    "</pre>\n"
    "<script>\n"
    "(function () {\n"
    "  var view = document.getElementById(\"fileData\");\n"
    "  var url = \"ws://";
constexpr std::string_view kScriptMiddle = "/ws?lastMod=";
// Behind a TLS-terminating proxy the page arrives over https, where a browser refuses a
// plain ws:// feed: the feed then goes over wss:// to the same host.
constexpr std::string_view kScriptClose =
    "\";\n"
    "  if (location.protocol === \"https:\") url = \"wss\" + url.slice(2);\n"
    "  var feed = new WebSocket(url);\n"
    "  feed.onclose = function () {\n"
    "    view.textContent = \"Connection closed\";\n"
    "  };\n"
    "  feed.onmessage = function (event) {\n"
    "    console.log(\"file updated\");\n"
    "    view.textContent = event.data;\n"
    "  };\n"
    "})();\n"
    "</script>\n"
    "</body>\n"
    "</html>\n";

}  // namespace

std::string FormatLastMod(ModTime t) {
  __int128 ns = static_cast<__int128>(t.sec) * kNano + t.nsec;
  bool negative = ns < 0;
  unsigned __int128 v = negative ? -static_cast<unsigned __int128>(ns) : static_cast<unsigned __int128>(ns);
  std::string digits;
  do {
    digits += kHex[static_cast<unsigned>(v & 0xF)];
    v >>= 4;
  } while (v != 0);
  if (negative) digits += '-';
  return {digits.rbegin(), digits.rend()};
}

std::optional<ModTime> ParseLastMod(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  unsigned __int128 v = 0;
  for (char c : text) {
    int d = hexDigit(c);
    if (d < 0) return std::nullopt;
    v = v * 16 + static_cast<unsigned>(d);
    if (v > (static_cast<unsigned __int128>(1) << 63)) return std::nullopt;
  }
  if (!negative && v == (static_cast<unsigned __int128>(1) << 63)) return std::nullopt;
  __int128 ns = negative ? -static_cast<__int128>(v) : static_cast<__int128>(v);
  __int128 sec = ns / kNano, rem = ns % kNano;
  if (rem < 0) rem += kNano, sec -= 1;
  return ModTime{static_cast<std::int64_t>(sec), static_cast<std::int64_t>(rem)};
}

std::string EscapeHtmlText(std::string_view s) {
  std::string out;
  out.reserve(s.size() + s.size() / 8);
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      case '\0': out += "\xEF\xBF\xBD"; break;
      default: out += c;
    }
  }
  return out;
}

std::string EscapeJsString(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    std::size_t n = utf8At(s, i, cp);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    switch (cp) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '/': out += "\\/"; break;
      case '"': case '\'': case '`': case '<': case '>': case '&': case 0x2028: case 0x2029:
        appendU(out, cp);
        break;
      default:
        if (cp < 0x20 || cp == 0x7F) appendU(out, cp);
        else out.append(s.substr(i, n));
    }
    i += n;
  }
  return out;
}

std::string RenderPage(const PageFields& f) {
  std::string data = EscapeHtmlText(f.data), host = EscapeJsString(f.host), mod = EscapeJsString(f.lastMod);
  std::string out;
  out.reserve(kHead.size() + kScriptOpen.size() + kScriptMiddle.size() + kScriptClose.size() + data.size() +
              host.size() + mod.size());
  out.append(kHead).append(data).append(kScriptOpen).append(host).append(kScriptMiddle).append(mod).append(
      kScriptClose);
  return out;
}

}  // namespace ferry::feedferry
