#pragma once
// One entry of the shared logger as a JSON line: the members app, level, msg and time in
// that (sorted) order, text escaped as HTML-safe JSON ("<", ">", "&" as \u003c...), invalid
// UTF-8 as \ufffd, the local time in RFC 3339 form.
#include <ctime>
#include <string>
#include <string_view>

namespace ferry::log {

std::string EncodeEntry(std::string_view app, std::string_view level, std::string_view msg, std::time_t t);
// Building blocks of an entry.
std::string JsonString(std::string_view s);  // quoted and escaped
std::string Rfc3339Local(std::time_t t);

}  // namespace ferry::log
