#pragma once
// A control surface plugged into the running kernel through /dev/uhid: the kernel makes a
// real HID device of it (a /dev/hidrawN node that hidapi enumerates and opens like a USB
// panel), and this object plays the panel's firmware. It records the output reports and
// feature reports it is sent, answers feature fetches, injects input reports, and unplugs.
//
// Reports are recorded as the panel's firmware would see them over USB: report id first
// for a model with numbered reports, no id byte for one without. uhid differs from USB
// there (it keeps the 0x00 that hidapi puts in front of an unnumbered report, and copies a
// fetched feature report into the caller's buffer from its first byte), so the model
// undoes those differences; `raw` keeps the bytes uhid delivered.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace ferry::kernel {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

struct PanelModel {
  std::string name;  // what hidapi reports as the product string
  std::string serial;
  std::uint16_t vendorId = 0;
  std::uint16_t productId = 0;
  bool numbered = true;
  // Report ids (0 for a model without numbered reports) and payload sizes without the id.
  std::uint8_t inputId = 0;
  std::size_t inputSize = 0;
  std::uint8_t outputId = 0;
  std::size_t outputSize = 0;
  std::map<std::uint8_t, std::size_t> features;

  Bytes Descriptor() const;
};

// Stream Deck 15 MK.2 (0fd9:0080, reset by feature report 03 02): input report 1 of 512
// bytes, output report 2 of 1024, feature reports 3 (reset, brightness), 5 and 6 of 32.
PanelModel NumberedPanel(const std::string& serial);
// Stream Deck Pedal (0fd9:0086, no reset report): reports without ids, input and output
// of 64 bytes, one feature report of 32.
PanelModel UnnumberedPanel(const std::string& serial);

struct Received {
  enum Kind { Output, SetFeature } kind;
  std::uint8_t reportId = 0;  // SET_REPORT's report number; the first byte of a numbered output
  Bytes data;                 // as the firmware sees it (see above)
  Bytes raw;                  // as uhid delivered it
};

class UhidPanel {
 public:
  // Plugs the panel; nullptr (with why in *error) when /dev/uhid refuses.
  static std::unique_ptr<UhidPanel> Plug(const PanelModel& model, std::string* error = nullptr);
  ~UhidPanel();  // unplugs
  UhidPanel(const UhidPanel&) = delete;
  UhidPanel& operator=(const UhidPanel&) = delete;

  const PanelModel& model() const { return model_; }

  // "/dev/hidrawN" once the kernel has made the node; empty on time-out.
  std::string WaitHidraw(std::chrono::milliseconds timeout = 5s);

  // Sends one input report: `report` is what the panel sends over USB (report id first
  // for a numbered model), padded with zeros to the descriptor's length, since the kernel
  // drops shorter reports.
  bool Input(const Bytes& report);

  // Feature fetches: the answer for a report id (payload without the id), or a refusal.
  void AnswerFeature(std::uint8_t id, const Bytes& payload);
  void RefuseFeature(std::uint8_t id);

  // Whether some program holds the device open (uhid OPEN without a later CLOSE).
  bool IsOpen() const { return open_; }
  bool WaitOpen(bool open, std::chrono::milliseconds timeout = 5s);

  std::vector<Received> Records() const;
  std::size_t Count() const;
  // The records from index `from` on, once at least n have arrived (fewer on time-out).
  std::vector<Received> WaitReceived(std::size_t n, std::size_t from = 0,
                                     std::chrono::milliseconds timeout = 5s);
  // Benchmarks: count output reports without keeping them.
  void SetRecording(bool on) { recording_ = on; }
  std::uint64_t Outputs() const { return outputs_; }
  std::uint64_t FeatureFetches() const { return fetches_; }

  void Unplug();  // uhid DESTROY; the hidraw node disappears

 private:
  UhidPanel(PanelModel model, int fd);
  void Serve();
  bool WriteEvent(const void* ev);

  PanelModel model_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<bool> open_{false};
  std::atomic<bool> recording_{true};
  std::atomic<std::uint64_t> outputs_{0};
  std::atomic<std::uint64_t> fetches_{0};
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Received> received_;
  std::map<std::uint8_t, std::optional<Bytes>> answers_;  // nullopt: refused
  std::thread thread_;
};

}  // namespace ferry::kernel
