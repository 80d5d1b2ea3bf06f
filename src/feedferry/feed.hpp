#pragma once
// What every connection of the process shares.
#include <memory>
#include <vector>

#include "feedferry/change_watcher.hpp"
#include "feedferry/connection_count.hpp"
#include "feedferry/feed_file.hpp"
#include "feedferry/hub.hpp"

namespace ferry::feedferry {

// The process's file and the viewers of every loop.
struct Feed {
  const FeedFile& file;
  std::vector<std::unique_ptr<Hub>> hubs;
  std::unique_ptr<ChangeWatcher> watcher;
  ConnectionCount connections;
};

}  // namespace ferry::feedferry
