#pragma once
// Writing every byte of a buffer to a blocking descriptor: a socket, a pipe, a terminal or a
// file. Interrupted calls are retried, a socket never raises SIGPIPE, and a failure comes back
// as the errno of the call that failed, for the caller to word as it always has.
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace ferry {

struct WriteResult {
  enum class Kind {
    Done,
    Failed,  // `error` holds the errno
    Short,   // the system took nothing and reported no error
  };
  Kind kind = Kind::Done;
  int error = 0;
  explicit operator bool() const noexcept { return kind == Kind::Done; }
};

// What a descriptor that would block (EAGAIN) means: a failure, or a wait until it takes more.
// A shared standard output may have been made non-blocking by another process.
enum class WhenFull { Fail, Wait };

WriteResult WriteAll(int fd, std::span<const std::uint8_t> data, WhenFull whenFull = WhenFull::Fail);
WriteResult WriteAll(int fd, std::string_view data, WhenFull whenFull = WhenFull::Fail);
// The same for several buffers in order, gathered into as few system calls as possible;
// empty buffers are skipped.
WriteResult WriteAllGather(int fd, std::span<const std::vector<std::uint8_t>> buffers,
                           WhenFull whenFull = WhenFull::Fail);

}  // namespace ferry
