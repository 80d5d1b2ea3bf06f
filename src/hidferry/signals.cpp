#include "hidferry/signals.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/cancel.hpp"
#include "frame/log.hpp"

namespace ferry::hidferry {

SignalSubscription::SignalSubscription(std::size_t capacity) : queue_(capacity) {
  if (::pipe2(pipe_, O_CLOEXEC) != 0) log::Fatalf("signal pipe: %s", std::strerror(errno));
  // A handler must never block: a delivery that finds the pipe full is dropped.
  ::fcntl(pipe_[1], F_SETFL, O_NONBLOCK);
  writeEnd() = pipe_[1];
  struct sigaction sa {};
  sa.sa_handler = &onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  forwarder_ = std::thread([this] {
    // The handler writes to the pipe this thread reads; it must run on some other
    // thread, or a handler deferred until this read returns would wait for itself.
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGINT);
    sigaddset(&mask, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &mask, nullptr);
    while (true) {
      unsigned char sig;
      ssize_t n = ::read(pipe_[0], &sig, 1);
      if (n == 1) queue_.TryPush(sig);
      else if (n < 0 && errno == EINTR) continue;
      else return;
    }
  });
  forwarder_.detach();  // lives as long as the process; the subscription stays in force
}

int SignalSubscription::Next() {
  unsigned char sig = 0;
  queue_.Pop(sig, CancelToken::Root());
  return sig;
}

int& SignalSubscription::writeEnd() {
  static int fd = -1;
  return fd;
}

void SignalSubscription::onSignal(int sig) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  [[maybe_unused]] ssize_t n = ::write(writeEnd(), &b, 1);
  errno = saved;
}

const char* SignalName(int sig) { return sig == SIGINT ? "interrupt" : "terminated"; }

}  // namespace ferry::hidferry
