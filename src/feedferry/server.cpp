#include "feedferry/server.hpp"

#include "feedferry/net.hpp"

#include <algorithm>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include "feedferry/change_watcher.hpp"
#include "feedferry/feed.hpp"
#include "feedferry/hub.hpp"
#include "feedferry/listener.hpp"
#include "frame/log.hpp"

namespace ferry::feedferry {
namespace {

// A handler that throws unwinds out of its loop's run(), releasing that connection (its
// session goes with the last handler that holds it); the loop itself goes on.
void runLoop(asio::io_context& loop) {
  for (;;) {
    try {
      loop.run();
      return;
    } catch (const std::exception& e) {
      log::Errorf("feedferry:Serve(): connection dropped after a failure: %s", e.what());
    } catch (...) {
      log::Error("feedferry:Serve(): connection dropped after an unknown failure");
    }
  }
}

}  // namespace

std::string Serve(const std::string& addr, const FeedFile& file) {
  unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::unique_ptr<asio::io_context>> loops;
  for (unsigned i = 0; i < threads; ++i) loops.push_back(std::make_unique<asio::io_context>(1));
  // The file is looked at before the port opens, so the first visitors never wait for it.
  Feed feed{file, {}, nullptr, {}};
  for (auto& loop : loops) feed.hubs.push_back(std::make_unique<Hub>(*loop));
  // Each new version goes to every loop once; each loop hands it to its own viewers.
  feed.watcher = std::make_unique<ChangeWatcher>(file, [&feed](const VersionPtr& v) {
    for (auto& hub : feed.hubs) asio::post(hub->Loop(), [h = hub.get(), v] { h->Deliver(v); });
  });
  feed.watcher->Start();
  for (auto& hub : feed.hubs) hub->StartSweep();
  tcp::acceptor acceptor(*loops[0]);
  if (std::string failure = OpenAcceptor(*loops[0], addr, acceptor); !failure.empty()) {
    feed.watcher.reset();
    for (auto& hub : feed.hubs) hub->Stop();
    return failure;
  }

  std::string failure;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keepRunning;
  for (auto& loop : loops) keepRunning.push_back(asio::make_work_guard(*loop));
  std::make_shared<Listener>(loops, std::move(acceptor), feed, failure)->Start();
  std::vector<std::thread> pool;
  for (unsigned i = 1; i < threads; ++i) pool.emplace_back([&loop = *loops[i]] { runLoop(loop); });
  runLoop(*loops[0]);
  for (auto& t : pool) t.join();
  // Taken apart in an order where nothing outlives what it uses: no more versions, then the
  // sweeps, then the loops with every connection still in them, which leave their hubs.
  feed.watcher.reset();
  for (auto& hub : feed.hubs) hub->Stop();
  keepRunning.clear();
  loops.clear();
  return failure.empty() ? "serve: stopped" : failure;
}

}  // namespace ferry::feedferry
