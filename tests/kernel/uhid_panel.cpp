#include "uhid_panel.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/uhid.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "common/files.hpp"

namespace ferry::kernel {
namespace {

constexpr std::uint16_t kBusUsb = 3;
constexpr std::uint8_t kFeature = UHID_FEATURE_REPORT;

void Put(Bytes& b, std::initializer_list<std::uint8_t> items) { b.insert(b.end(), items); }

}  // namespace

Bytes PanelModel::Descriptor() const {
  // Vendor-defined page, one application collection, one 8-bit array item per report.
  Bytes d;
  Put(d, {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01});
  std::uint8_t usage = 0x10;
  auto item = [&](std::uint8_t id, std::size_t count, std::uint8_t main) {
    if (numbered) Put(d, {0x85, id});
    Put(d, {0x09, usage++, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08, 0x96,
            static_cast<std::uint8_t>(count & 0xFF), static_cast<std::uint8_t>(count >> 8), main, 0x02});
  };
  item(inputId, inputSize, 0x81);
  item(outputId, outputSize, 0x91);
  for (const auto& [id, size] : features) item(id, size, 0xB1);
  Put(d, {0xC0});
  return d;
}

PanelModel NumberedPanel(const std::string& serial) {
  PanelModel m;
  m.name = "Kernel Tier Panel MK.2";
  m.serial = serial;
  m.vendorId = 0x0FD9;
  m.productId = 0x0080;
  m.numbered = true;
  m.inputId = 1;
  m.inputSize = 511;
  m.outputId = 2;
  m.outputSize = 1023;
  m.features = {{3, 31}, {5, 31}, {6, 31}};
  return m;
}

PanelModel UnnumberedPanel(const std::string& serial) {
  PanelModel m;
  m.name = "Kernel Tier Pedal";
  m.serial = serial;
  m.vendorId = 0x0FD9;
  m.productId = 0x0086;
  m.numbered = false;
  m.inputSize = 64;
  m.outputSize = 64;
  m.features = {{0, 32}};
  return m;
}

std::unique_ptr<UhidPanel> UhidPanel::Plug(const PanelModel& model, std::string* error) {
  int fd = ::open("/dev/uhid", O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    if (error) *error = std::string("/dev/uhid: ") + std::strerror(errno);
    return nullptr;
  }
  auto panel = std::unique_ptr<UhidPanel>(new UhidPanel(model, fd));
  auto ev = std::make_unique<uhid_event>();
  std::memset(ev.get(), 0, sizeof *ev);
  ev->type = UHID_CREATE2;
  auto& c = ev->u.create2;
  std::snprintf(reinterpret_cast<char*>(c.name), sizeof c.name, "%s", model.name.c_str());
  std::snprintf(reinterpret_cast<char*>(c.phys), sizeof c.phys, "uhid-%s", model.serial.c_str());
  std::snprintf(reinterpret_cast<char*>(c.uniq), sizeof c.uniq, "%s", model.serial.c_str());
  Bytes rd = model.Descriptor();
  std::memcpy(c.rd_data, rd.data(), rd.size());
  c.rd_size = static_cast<std::uint16_t>(rd.size());
  c.bus = kBusUsb;
  c.vendor = model.vendorId;
  c.product = model.productId;
  if (!panel->WriteEvent(ev.get())) {
    if (error) *error = std::string("uhid create: ") + std::strerror(errno);
    return nullptr;
  }
  panel->thread_ = std::thread([p = panel.get()] { p->Serve(); });
  return panel;
}

UhidPanel::UhidPanel(PanelModel model, int fd) : model_(std::move(model)), fd_(fd) {
  // Firmware-style answers: the report id, then a version text.
  for (const auto& [id, size] : model_.features) {
    Bytes answer(size, 0);
    const char* text = "1.00.000";
    std::memcpy(answer.data() + std::min<std::size_t>(5, size), text, std::min<std::size_t>(8, size > 5 ? size - 5 : 0));
    answers_[id] = answer;
  }
}

UhidPanel::~UhidPanel() { Unplug(); }

bool UhidPanel::WriteEvent(const void* ev) {
  // Every event goes whole; uhid reads its type and then the size that type needs.
  return ::write(fd_, ev, sizeof(uhid_event)) == static_cast<ssize_t>(sizeof(uhid_event));
}

void UhidPanel::Unplug() {
  if (fd_ < 0) return;
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  auto ev = std::make_unique<uhid_event>();
  std::memset(ev.get(), 0, sizeof *ev);
  ev->type = UHID_DESTROY;
  WriteEvent(ev.get());
  ::close(fd_);
  fd_ = -1;
  open_ = false;
}

std::string UhidPanel::WaitHidraw(std::chrono::milliseconds timeout) {
  // The hidraw node whose HID parent carries this panel's serial as its uniq.
  const std::string want = "HID_UNIQ=" + model_.serial + "\n";
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (DIR* d = ::opendir("/sys/class/hidraw")) {
      std::string found;
      while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::string uevent = test::ReadFile(std::string("/sys/class/hidraw/") + e->d_name + "/device/uevent");
        if (uevent.find(want) != std::string::npos) found = std::string("/dev/") + e->d_name;
      }
      ::closedir(d);
      if (!found.empty() && ::access(found.c_str(), R_OK | W_OK) == 0) return found;
    }
    if (std::chrono::steady_clock::now() > end) return "";
    std::this_thread::sleep_for(10ms);
  }
}

bool UhidPanel::Input(const Bytes& report) {
  auto ev = std::make_unique<uhid_event>();
  std::memset(ev.get(), 0, sizeof *ev);
  ev->type = UHID_INPUT2;
  std::size_t full = model_.inputSize + (model_.numbered ? 1 : 0);
  std::size_t n = std::max(full, report.size());
  if (n > UHID_DATA_MAX) return false;
  std::memcpy(ev->u.input2.data, report.data(), report.size());
  ev->u.input2.size = static_cast<std::uint16_t>(n);
  return WriteEvent(ev.get());
}

void UhidPanel::AnswerFeature(std::uint8_t id, const Bytes& payload) {
  std::lock_guard lock(mu_);
  answers_[id] = payload;
}

void UhidPanel::RefuseFeature(std::uint8_t id) {
  std::lock_guard lock(mu_);
  answers_[id] = std::nullopt;
}

bool UhidPanel::WaitOpen(bool open, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (open_ != open) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

std::vector<Received> UhidPanel::Records() const {
  std::lock_guard lock(mu_);
  return received_;
}

std::size_t UhidPanel::Count() const {
  std::lock_guard lock(mu_);
  return received_.size();
}

std::vector<Received> UhidPanel::WaitReceived(std::size_t n, std::size_t from, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, timeout, [&] { return received_.size() >= from + n; });
  if (received_.size() <= from) return {};
  return {received_.begin() + static_cast<std::ptrdiff_t>(from), received_.end()};
}

void UhidPanel::Serve() {
  auto ev = std::make_unique<uhid_event>();
  auto reply = std::make_unique<uhid_event>();
  // uhid has no flow control towards the device: its queue holds 32 events and drops
  // what comes on top, so the queue is drained without a poll between events.
  ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
  while (!stop_) {
    ssize_t n = ::read(fd_, ev.get(), sizeof *ev);
    if (n <= 0) {
      pollfd p{fd_, POLLIN, 0};
      ::poll(&p, 1, 50);
      continue;
    }
    switch (ev->type) {
      case UHID_OPEN:
        open_ = true;
        break;
      case UHID_CLOSE:
        open_ = false;
        break;
      case UHID_OUTPUT: {
        ++outputs_;
        if (!recording_) break;
        const auto& o = ev->u.output;
        Received r{Received::Output, 0, {}, Bytes(o.data, o.data + o.size)};
        r.data = r.raw;
        // USB carries an unnumbered report without the 0x00 hidapi puts in front of it.
        if (!model_.numbered && !r.data.empty() && r.data[0] == 0) r.data.erase(r.data.begin());
        if (model_.numbered && !r.data.empty()) r.reportId = r.data[0];
        std::lock_guard lock(mu_);
        received_.push_back(std::move(r));
        cv_.notify_all();
        break;
      }
      case UHID_SET_REPORT: {
        const auto& s = ev->u.set_report;
        Received r{Received::SetFeature, s.rnum, {}, Bytes(s.data, s.data + s.size)};
        r.data = r.raw;
        if (!model_.numbered && s.rnum == 0 && !r.data.empty() && r.data[0] == 0) r.data.erase(r.data.begin());
        std::memset(reply.get(), 0, sizeof *reply);
        reply->type = UHID_SET_REPORT_REPLY;
        reply->u.set_report_reply.id = s.id;
        {
          std::lock_guard lock(mu_);
          bool known = s.rtype == kFeature && answers_.count(s.rnum) && answers_[s.rnum].has_value();
          reply->u.set_report_reply.err = known ? 0 : EIO;
          received_.push_back(std::move(r));
          cv_.notify_all();
        }
        WriteEvent(reply.get());
        break;
      }
      case UHID_GET_REPORT: {
        ++fetches_;
        const auto& g = ev->u.get_report;
        std::memset(reply.get(), 0, sizeof *reply);
        reply->type = UHID_GET_REPORT_REPLY;
        reply->u.get_report_reply.id = g.id;
        std::optional<Bytes> answer;
        {
          std::lock_guard lock(mu_);
          auto it = answers_.find(g.rnum);
          if (g.rtype == kFeature && it != answers_.end()) answer = it->second;
        }
        if (!answer) {
          reply->u.get_report_reply.err = EIO;
        } else {
          // The caller's buffer is filled from uhid's first byte: the report id first (0
          // for an unnumbered report, as USB leaves it), then the payload.
          Bytes data{g.rnum};
          data.insert(data.end(), answer->begin(), answer->end());
          std::memcpy(reply->u.get_report_reply.data, data.data(), data.size());
          reply->u.get_report_reply.size = static_cast<std::uint16_t>(data.size());
        }
        WriteEvent(reply.get());
        break;
      }
      default:
        break;  // START, STOP
    }
  }
}

}  // namespace ferry::kernel
