#include "feedferry/escape.hpp"

#include "core/utf8.hpp"

namespace ferry::feedferry {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendU(std::string& out, char32_t cp) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(cp >> shift) & 0xF];
}

}  // namespace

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
    std::size_t n = DecodeUtf8At(s, i, cp);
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

}  // namespace ferry::feedferry
