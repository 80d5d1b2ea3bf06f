#pragma once
// One output stream of the process (stdout or stderr) behind a bounded buffer that a
// writer thread of its own drains. Callers only ever wait for the buffer's lock, so a
// reader that stops reading (a stalled journal, a paused terminal, a full pipe) can cost
// log lines but never stalls a task, a signal's handling or the way out.
//
// The descriptor is used as inherited: its flags belong to the open file, which other
// processes (the children, a shell) share, so none is changed; only the writer thread
// may block in it.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace ferry::log {

class Outlet {
 public:
  // notice(n) gives the text written in place of n lines dropped while the stream was
  // not taking them; it runs on the writer thread or in Write, with the outlet's lock
  // held, so it must not log.
  Outlet(int fd, std::size_t bound, std::function<std::string(std::uint64_t)> notice);
  Outlet(const Outlet&) = delete;
  Outlet& operator=(const Outlet&) = delete;

  // Hands over one unit (a whole log line, a banner line, a stack trace) to be written
  // as it is. Dropped and counted when it would take the bytes the writer has not taken
  // yet past `bound` and the writer has made no progress for a while (a burst waits for
  // a writer that is getting on; the first line of a stall waits at most that while);
  // the next unit that fits is preceded by the notice.
  void Write(std::string_view unit);

  // Waits until everything handed over before the call has been written, or until the
  // deadline; false when the stream did not take it in time.
  bool Flush(std::chrono::steady_clock::time_point deadline);

  void SetNotice(std::function<std::string(std::uint64_t)> notice);

  // Tests only: redirect to another descriptor once what is queued has been written.
  void SetFd(int fd);
  int Fd();

  // Around fork(): the lock is held across it, and the copy, which has no writer
  // thread, starts afresh with nothing queued and writes in the caller.
  void BeforeFork();
  void AfterForkInParent();
  void AfterForkInChild();

  // Failures to write are reported through this (the stdout outlet reports to stderr's).
  std::function<void(const std::string&)> onWriteError;

 private:
  void startLocked();
  void run();
  void writeOut(int fd, const std::string& data);

  std::mutex mutex_;
  std::condition_variable wake_;     // the writer: something to write
  std::condition_variable written_;  // flushers: the writer made progress
  int fd_;
  const std::size_t bound_;
  std::function<std::string(std::uint64_t)> notice_;
  std::string pending_;          // handed over, not yet taken by the writer
  std::uint64_t dropped_ = 0;    // units dropped since the last notice
  std::uint64_t handedOver_ = 0; // bytes ever appended to pending_
  std::uint64_t done_ = 0;       // bytes ever written (or given up on)
  std::chrono::steady_clock::time_point progressAt_{};  // the writer's last step, or work arriving
  bool started_ = false;
  bool threadless_ = false;      // no writer thread could be started: write in the caller
};

}  // namespace ferry::log
