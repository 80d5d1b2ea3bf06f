#pragma once
// The HTTP server: "/" serves the page, "/ws" the feed of the file's changes.
#include <string>

#include "feedferry/feed_file.hpp"

namespace ferry::feedferry {

// Listens on addr and serves until the process ends. Returns only when listening or
// serving fails, with the failure's text.
std::string Serve(const std::string& addr, const FeedFile& file);

}  // namespace ferry::feedferry
