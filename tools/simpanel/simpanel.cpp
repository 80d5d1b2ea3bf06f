// simpanel: plug, press and unplug simulated control surfaces that programs started with
// FAKEHID_DIR and LD_PRELOAD (see `simpanel env`) see as HID devices.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fakehid/fakehid_control.hpp"

namespace {

using ferry::fakehid::FakeHid;

constexpr const char* kUsage = R"(usage: simpanel [--dir DIR] COMMAND [ARGS]

DIR is the state directory shared with the programs (default: $FAKEHID_DIR).

commands:
  init                       make DIR a fresh state directory (created if missing)
  env                        print the environment a program needs to see the devices
  plug SERIAL [--keys N] [--pid ID] [--vid ID] [--path PATH]
                             plug a panel (default: 15 keys, 0fd9:0080, /dev/hidraw-sim-SERIAL)
  unplug SERIAL              unplug it; open handles fail from then on
  press SERIAL KEY...        hold keys down (numbered from 0) and send the key state
  release SERIAL KEY...      let keys go and send the key state
  tap SERIAL KEY...          press, wait 100 ms, release
  list                       the plugged devices
  log [--follow]             the calls programs made on the devices
  shell SERIAL               read commands (press K, release K, tap K, plug, unplug, quit)
                             from standard input for one panel
)";

[[noreturn]] void Usage(const std::string& why) {
  std::cerr << "simpanel: " << why << "\n\n" << kUsage;
  std::exit(2);
}

std::string PathOf(const std::string& serial) { return "/dev/hidraw-sim-" + serial; }

// Key states live next to the device list, so separate invocations build on each other.
std::string KeyFile(const FakeHid& hid, const std::string& serial) {
  return hid.Dir() + "/simpanel-" + serial + ".keys";
}

std::vector<bool> LoadKeys(const FakeHid& hid, const std::string& serial) {
  std::ifstream in(KeyFile(hid, serial));
  std::string bits;
  in >> bits;
  std::vector<bool> keys;
  for (char c : bits) keys.push_back(c == '1');
  if (keys.empty()) keys.assign(15, false);
  return keys;
}

void SaveKeys(const FakeHid& hid, const std::string& serial, const std::vector<bool>& keys) {
  std::ofstream out(KeyFile(hid, serial));
  for (bool k : keys) out << (k ? '1' : '0');
  out << '\n';
}

unsigned long Number(const std::string& s, const char* what) {
  char* end = nullptr;
  unsigned long v = std::strtoul(s.c_str(), &end, 0);
  if (s.empty() || *end) Usage(std::string("bad ") + what + ": " + s);
  return v;
}

int SetKeys(FakeHid& hid, const std::string& serial, const std::vector<std::string>& keyArgs,
            bool down) {
  auto keys = LoadKeys(hid, serial);
  for (const auto& k : keyArgs) {
    auto index = Number(k, "key");
    if (index >= keys.size()) Usage("key " + k + " out of range (0-" + std::to_string(keys.size() - 1) + ")");
    keys[index] = down;
  }
  SaveKeys(hid, serial, keys);
  int reached = hid.PushInput(PathOf(serial), ferry::fakehid::KeyStateReport(keys));
  std::cout << "key state sent to " << reached << " open handle(s)\n";
  return 0;
}

int Plug(FakeHid& hid, const std::string& serial, const std::vector<std::string>& opts) {
  unsigned long keys = 15, pid = 0x0080, vid = 0x0FD9;
  std::string path;
  for (size_t i = 0; i < opts.size(); ++i) {
    auto value = [&] {
      if (i + 1 >= opts.size()) Usage(opts[i] + " needs a value");
      return opts[++i];
    };
    if (opts[i] == "--keys") keys = Number(value(), "key count");
    else if (opts[i] == "--pid") pid = Number(value(), "product id");
    else if (opts[i] == "--vid") vid = Number(value(), "vendor id");
    else if (opts[i] == "--path") path = value();
    else Usage("unknown option " + opts[i]);
  }
  if (keys == 0 || keys > 255) Usage("key count must be 1-255");
  auto spec = ferry::fakehid::PanelSpec(serial, static_cast<std::uint16_t>(pid),
                                        path.empty() ? PathOf(serial) : path);
  spec.vendorId = static_cast<std::uint16_t>(vid);
  hid.Plug(spec);
  SaveKeys(hid, serial, std::vector<bool>(keys, false));
  std::cout << "plugged " << spec.path << " serial " << serial << "\n";
  return 0;
}

int Log(FakeHid& hid, bool follow) {
  size_t shown = 0;
  for (;;) {
    auto calls = hid.Calls();
    for (; shown < calls.size(); ++shown) {
      const auto& c = calls[shown];
      std::printf("%-12s %-28s pid %-7d handle %-3u %s result %d", ferry::fakehid::Name(c.kind),
                  c.path.c_str(), c.pid, c.handle, c.failed ? "FAILED" : "ok", c.result);
      if (c.length) {
        std::printf(" len %zu:", c.length);
        for (size_t i = 0; i < c.data.size() && i < 16; ++i) std::printf(" %02x", c.data[i]);
        if (c.data.size() > 16) std::printf(" ...");
      }
      std::printf("\n");
    }
    std::fflush(stdout);
    if (!follow) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

int Shell(FakeHid& hid, const std::string& serial) {
  std::cout << "simpanel shell for " << serial << ": press K, release K, tap K, plug, unplug, quit\n";
  for (std::string line; std::cout << "> " << std::flush, std::getline(std::cin, line);) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    std::vector<std::string> args;
    for (std::string a; in >> a;) args.push_back(a);
    try {
      if (cmd.empty()) continue;
      if (cmd == "quit" || cmd == "exit") break;
      if (cmd == "press" || cmd == "release") SetKeys(hid, serial, args, cmd == "press");
      else if (cmd == "tap") {
        SetKeys(hid, serial, args, true);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        SetKeys(hid, serial, args, false);
      } else if (cmd == "plug") Plug(hid, serial, args);
      else if (cmd == "unplug") {
        hid.Unplug(PathOf(serial));
        std::cout << "unplugged\n";
      } else std::cout << "unknown command " << cmd << "\n";
    } catch (const std::exception& e) {
      std::cout << e.what() << "\n";
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string dir = std::getenv("FAKEHID_DIR") ? std::getenv("FAKEHID_DIR") : "";
  if (args.size() >= 2 && args[0] == "--dir") {
    dir = args[1];
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.empty() || args[0] == "--help" || args[0] == "-h") {
    std::cout << kUsage;
    return args.empty() ? 2 : 0;
  }
  if (dir.empty()) Usage("no state directory: pass --dir DIR or set FAKEHID_DIR");
  const std::string cmd = args[0];
  std::vector<std::string> rest(args.begin() + 1, args.end());
  try {
    if (cmd == "init") {
      FakeHid::CreateAt(dir);
      std::cout << dir << "\n";
      return 0;
    }
    auto hid = FakeHid::Attach(dir);
    if (cmd == "env") {
      for (const auto& e : hid->Env()) std::cout << e << "\n";
      return 0;
    }
    if (cmd == "list") {
      for (const auto& d : hid->Devices()) {
        std::printf("%s %04x:%04x serial %s handles %d\n", d.path.c_str(), d.vendorId, d.productId,
                    d.serial.c_str(), hid->OpenHandles(d.path));
      }
      return 0;
    }
    if (cmd == "log") return Log(*hid, !rest.empty() && rest[0] == "--follow");
    if (rest.empty()) Usage(cmd + " needs a serial number");
    const std::string serial = rest[0];
    std::vector<std::string> more(rest.begin() + 1, rest.end());
    if (cmd == "plug") return Plug(*hid, serial, more);
    if (cmd == "unplug") {
      hid->Unplug(PathOf(serial));
      std::cout << "unplugged " << PathOf(serial) << "\n";
      return 0;
    }
    if (cmd == "press" || cmd == "release") {
      if (more.empty()) Usage(cmd + " needs key numbers");
      return SetKeys(*hid, serial, more, cmd == "press");
    }
    if (cmd == "tap") {
      if (more.empty()) Usage("tap needs key numbers");
      SetKeys(*hid, serial, more, true);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      return SetKeys(*hid, serial, more, false);
    }
    if (cmd == "shell") return Shell(*hid, serial);
    Usage("unknown command " + cmd);
  } catch (const std::exception& e) {
    std::cerr << "simpanel: " << e.what() << "\n";
    return 1;
  }
}
