#pragma once
// Independent mDNS peers run in a test's own namespace: Debian's python3-zeroconf through
// a small browser script, and avahi-daemon on a private D-Bus with avahi-browse.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "netns/netns.hpp"
#include "subprocess.hpp"

namespace ferry::test {

// The suite stand-in inside a namespace, on that namespace's loopback (where a relay child
// started in the same namespace looks for it). Its frames come from its own output.
class StandinInNamespace {
 public:
  explicit StandinInNamespace(const std::string& ns)
      : process_(Subprocess::Options{{FERRY_BIN_DIR "/suite-standin", "--host", "127.0.0.1"}, {}, {},
                                     NetnsExec(ns)}) {}
  bool Start() {
    if (!process_.WaitForStdout("\n", std::chrono::seconds(10))) return false;
    std::smatch m;
    const std::string out = process_.Stdout();
    if (!std::regex_search(out, m, std::regex("READY watchdog=(\\S+) discovery=(\\d+)"))) return false;
    watchdog_ = m[1];
    return true;
  }
  const std::string& Watchdog() const { return watchdog_; }
  // The "doc" of every entry frame received so far.
  std::vector<nlohmann::json> Entries() {
    std::vector<nlohmann::json> out;
    std::istringstream lines(process_.Stdout());
    for (std::string line; std::getline(lines, line);) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (!j.is_discarded() && j.value("event", "") == "frame" && j["doc"].is_object() &&
          j["doc"].value("type", "") == "entry") {
        out.push_back(j["doc"]);
      }
    }
    return out;
  }
  std::vector<nlohmann::json> WaitEntries(std::size_t n, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    auto e = Entries();
    while (e.size() < n && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      e = Entries();
    }
    return e;
  }

 private:
  Subprocess process_;
  std::string watchdog_;
};

// Browses a service type from namespace ns with python3-zeroconf; events come back as the
// script's JSON lines (see zeroconf_peer.py). With an instance name, the peer registers
// that instance itself before it browses.
class ZeroconfPeer {
 public:
  ZeroconfPeer(const std::string& ns, const std::string& ownIpv4, const std::string& type,
               const std::string& ownInstance = "")
      : process_(Subprocess::Options{Argv(ownIpv4, type, ownInstance), {{"PYTHONDONTWRITEBYTECODE", "1"}}, {},
                                     NetnsExec(ns)}) {}

  bool WaitReady(std::chrono::milliseconds timeout) { return process_.WaitForStdout("\"ready\"", timeout); }

  std::vector<nlohmann::json> Events() {
    std::vector<nlohmann::json> out;
    std::string text = process_.Stdout();
    text.erase(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);  // a line still being written
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (!j.is_discarded()) out.push_back(std::move(j));
    }
    return out;
  }

  // The n-th (0-based) event of this kind, or null after the timeout.
  nlohmann::json WaitEvent(const std::string& kind, std::size_t n, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      std::size_t seen = 0;
      for (auto& e : Events()) {
        if (e.value("event", "") == kind && seen++ == n) return e;
      }
      if (std::chrono::steady_clock::now() >= deadline) return nullptr;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // The first event of this kind for this instance name, or null after the timeout.
  nlohmann::json WaitNamed(const std::string& kind, const std::string& name, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      for (auto& e : Events()) {
        if (e.value("event", "") == kind && e.value("name", "") == name) return e;
      }
      if (std::chrono::steady_clock::now() >= deadline) return nullptr;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  std::string Stderr() { return process_.Stderr(); }

 private:
  static std::vector<std::string> Argv(const std::string& ownIpv4, const std::string& type, const std::string& own) {
    std::vector<std::string> argv{"/usr/bin/python3", FERRY_SOURCE_DIR "/tests/e2e/mdns/zeroconf_peer.py", ownIpv4, type};
    if (!own.empty()) argv.push_back(own);
    return argv;
  }

  Subprocess process_;
};

// avahi-daemon in namespace ns, limited to one interface, on a D-Bus of its own.
class AvahiPeer {
 public:
  AvahiPeer(const std::string& ns, const std::string& interface) {
    char tmpl[] = "/tmp/ferry-avahi-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    busAddress_ = "unix:path=" + dir_ + "/bus";
    std::ofstream(dir_ + "/bus.conf")
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>system</type><listen>"
        << busAddress_
        << "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow user=\"*\"/><allow own=\"*\"/>"
           "<allow send_destination=\"*\"/><allow receive_sender=\"*\"/></policy></busconfig>\n";
    std::ofstream(dir_ + "/avahi.conf") << "[server]\nhost-name=avahipeer\nuse-ipv4=yes\nuse-ipv6=yes\nallow-interfaces="
                                        << interface
                                        << "\nenable-dbus=yes\n[wide-area]\nenable-wide-area=no\n[publish]\n"
                                           "publish-workstation=no\npublish-hinfo=no\n";
    Subprocess::Options bus;
    bus.argv = {"dbus-daemon", "--config-file=" + dir_ + "/bus.conf", "--nofork", "--nopidfile", "--print-address"};
    bus_ = std::make_unique<Subprocess>(bus);
    bus_->WaitForStdout("unix:", std::chrono::seconds(5));
    // ip netns exec gives the daemon a mount namespace of its own: its /run is private.
    daemon_ = std::make_unique<Subprocess>(Subprocess::Options{
        {"sh", "-c",
         "mount -t tmpfs tmpfs /run && mkdir /run/avahi-daemon && exec avahi-daemon --no-drop-root --no-chroot "
         "--no-rlimits -f " +
             dir_ + "/avahi.conf"},
        {{"DBUS_SYSTEM_BUS_ADDRESS", busAddress_}},
        {},
        NetnsExec(ns)});
  }
  ~AvahiPeer() {
    publish_.reset();
    browse_.reset();
    daemon_.reset();
    bus_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  bool WaitReady(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (DaemonLog().find("Server startup complete") == std::string::npos) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }
  std::string DaemonLog() { return daemon_->Stdout() + daemon_->Stderr(); }

  // avahi-browse -rp TYPE, kept running; lines come back parsed at ';'.
  void StartBrowsing(const std::string& type) {
    Subprocess::Options browse;
    browse.argv = {"avahi-browse", "-rp", type};
    browse.env = {{"DBUS_SYSTEM_BUS_ADDRESS", busAddress_}};
    browse_ = std::make_unique<Subprocess>(browse);
  }
  std::vector<std::vector<std::string>> Lines() {
    std::vector<std::vector<std::string>> out;
    std::string text = browse_->Stdout();
    text.erase(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);  // a line still being written
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      std::vector<std::string> fields;
      std::istringstream f(line);
      for (std::string field; std::getline(f, field, ';');) fields.push_back(field);
      out.push_back(std::move(fields));
    }
    return out;
  }
  // The first line starting with kind ("+", "=", "-") for the protocol ("IPv4"/"IPv6").
  std::vector<std::string> WaitLine(const std::string& kind, const std::string& protocol,
                                    std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      for (auto& l : Lines()) {
        if (l.size() > 2 && l[0] == kind && l[2] == protocol) return l;
      }
      if (std::chrono::steady_clock::now() >= deadline) return {};
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  std::string BrowseOutput() { return browse_ ? browse_->Stdout() + browse_->Stderr() : ""; }

  // Registers a service of the daemon's own through avahi-publish, kept until destruction.
  void Publish(const std::string& name, const std::string& type, int port, const std::string& txt) {
    Subprocess::Options publish;
    publish.argv = {"avahi-publish", "-s", name, type, std::to_string(port), txt};
    publish.env = {{"DBUS_SYSTEM_BUS_ADDRESS", busAddress_}};
    publish_ = std::make_unique<Subprocess>(publish);
  }
  bool Running() { return daemon_->Running(); }

 private:
  std::string dir_, busAddress_;
  std::unique_ptr<Subprocess> bus_, daemon_, browse_, publish_;
};

}  // namespace ferry::test
