#pragma once
// The page served at "/": the file's content and the script that follows the feed.
#include <string>
#include <string_view>

namespace ferry::feedferry {

struct PageFields {
  std::string_view host;     // the request's Host, as received
  std::string_view data;     // the file's content or an error text
  std::string_view lastMod;  // FormatLastMod of the content's time
};
std::string RenderPage(const PageFields& fields);

}  // namespace ferry::feedferry
