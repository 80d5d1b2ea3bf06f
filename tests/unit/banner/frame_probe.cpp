// frame_probe logo        : PrintLogo
// frame_probe title TEXT  : SetProcTitle(TEXT); prints "ok" or the error, then what the
//                           process and a child of it read from FERRY_PROBE_VAR; then
//                           waits for stdin to close so the test can read its /proc entries
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "frame/banner.hpp"
#include "frame/proctitle.hpp"

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "logo") {
    ferry::PrintLogo();
    return 0;
  }
  if (mode == "title" && argc > 2) {
    auto set = ferry::SetProcTitle(argv[2]);
    const char* var = std::getenv("FERRY_PROBE_VAR");
    std::printf("%s\nenv=%s\n", set.ok() ? "ok" : set.error().c_str(), var ? var : "(unset)");
    std::fflush(stdout);
    if (std::system("printf 'child=%s\\n' \"${FERRY_PROBE_VAR-(unset)}\"") != 0) std::printf("child failed\n");
    std::fflush(stdout);
    char c;
    while (::read(STDIN_FILENO, &c, 1) > 0) {
    }
    return 0;
  }
  return 2;
}
