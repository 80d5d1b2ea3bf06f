#pragma once
// Escaping for the two contexts the page fills: HTML text and a JavaScript string.
#include <string>
#include <string_view>

namespace ferry::feedferry {

// For text between HTML tags: & < > " ' become references, NUL becomes U+FFFD.
std::string EscapeHtmlText(std::string_view s);
// For the inside of a quoted JavaScript string within a <script> element: quotes,
// backslash, backtick, < > & /, control characters and the two line separators become
// escapes; invalid UTF-8 becomes U+FFFD. The result cannot end the string or the element.
std::string EscapeJsString(std::string_view s);

}  // namespace ferry::feedferry
