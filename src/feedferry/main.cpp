#include <malloc.h>

#include <string>
#include <vector>

#include "core/descriptor_limit.hpp"
#include "feedferry/feed_file.hpp"
#include "feedferry/server.hpp"
#include "frame/banner.hpp"
#include "frame/flags.hpp"
#include "frame/log.hpp"
#include "frame/proctitle.hpp"
#include "frame/sentry.hpp"
#include "frame/version.hpp"

int main(int argc, char** argv) {
  using namespace ferry;

  // Logging first: everything after it logs JSON lines.
  log::Setup("feedferry");
  // Error reporting; every normal return of main flushes pending reports (at most 2 s).
  sentry::SentryInit("feedferry");
  const sentry::FlushOnReturn flushOnReturn;
  // Process title; a failure is harmless.
  SetProcTitle("panelry-feedferry");
  // Banner, then the start-up lines.
  PrintLogo();
  log::InfoLine("> Corvane Panelry - Feedferry");
  log::InfoLine("> Version: " FERRY_VERSION);
  log::Info("");

  // Flags; the file path is the one positional argument.
  std::string addr;
  FlagSet flags(argc > 0 ? argv[0] : "feedferry");
  flags.String("addr", &addr, ":8080", "http service address");
  flags.ParseOrExit(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
  // Exactly one file; a flag after it counts as a further argument.
  if (flags.Args().size() != 1) log::Fatal("filename not specified");
  const feedferry::FeedFile file(flags.Args()[0]);

  // File versions and pages are large and short-lived: such buffers are mapped and unmapped
  // whole, so a dropped version goes back to the system at once instead of staying in one of
  // the per-thread heaps (the default threshold moves up after each such free).
  ::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  // Serve "/" and "/ws" until the process is killed; failing to listen or serve is fatal
  // (and, like every log-fatal exit, skips the flush). Viewers are not capped at 1,024
  // descriptors.
  RaiseDescriptorLimit();
  std::string failure = feedferry::Serve(addr, file);
  log::Fatal(failure);
  // A normal return would flush pending error reports (flushOnReturn); serving never
  // returns normally.
}
