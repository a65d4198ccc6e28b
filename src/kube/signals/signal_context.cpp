#include "kube/signals/signal_context.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace kube::signals {

namespace {

constexpr char kSignalled = 's';
constexpr char kStop = 'q';

// Shared with the handler, hence lock-free atomics only.
std::atomic<int> signals_seen{0};
std::atomic<int> wake_fd{-1};

void writeByte(int fd, char byte) {
  while (::write(fd, &byte, 1) < 0 && errno == EINTR) {
  }
}

// Async-signal-safe: counts, and either ends the process or wakes the watcher.
extern "C" void onTerminationSignal(int) {
  int saved_errno = errno;
  if (signals_seen.fetch_add(1) > 0) ::_exit(1);
  if (int fd = wake_fd.load(); fd >= 0) writeByte(fd, kSignalled);
  errno = saved_errno;
}

[[noreturn]] void setupFailed(const char* what) {
  std::perror(what);
  std::abort();
}

// Cancelling a context runs its callbacks, which is not allowed in a signal handler;
// the handler therefore only writes to a pipe and this thread does the cancelling.
class SignalWatcher {
 public:
  SignalWatcher() {
    auto [ctx, cancel] = WithCancel(Context::Background());
    ctx_ = ctx;
    cancel_ = cancel;
    if (::pipe2(fds_, O_CLOEXEC) != 0) setupFailed("signal pipe");
    wake_fd.store(fds_[1]);
    thread_ = std::jthread([this] { run(); });

    struct sigaction action {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    if (::sigaction(SIGINT, &action, nullptr) != 0 || ::sigaction(SIGTERM, &action, nullptr) != 0) {
      setupFailed("signal handlers");
    }
  }

  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

  // Runs at process exit. The handlers stay installed, so a signal arriving now still
  // ends the process with status 1 rather than by the default action.
  ~SignalWatcher() {
    wake_fd.store(-1);
    writeByte(fds_[1], kStop);
    if (thread_.get_id() == std::this_thread::get_id()) {
      // The process is exiting from a cancel callback on the watcher itself, which cannot
      // join itself; nothing runs after this destructor that the thread could disturb.
      thread_.detach();
    } else {
      thread_.join();
    }
    ::close(fds_[0]);
    ::close(fds_[1]);
  }

  const Context& context() const { return ctx_; }

 private:
  void run() {
    for (;;) {
      char byte = 0;
      ssize_t n = ::read(fds_[0], &byte, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || byte == kStop) return;
      cancel_();
    }
  }

  Context ctx_ = Context::Background();
  CancelFunc cancel_;
  int fds_[2] = {-1, -1};
  std::jthread thread_;
};

}  // namespace

Context SetupSignalContext() {
  static SignalWatcher watcher;
  return watcher.context();
}

}  // namespace kube::signals
