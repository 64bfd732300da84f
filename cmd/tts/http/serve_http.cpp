// SPDX-License-Identifier: MIT
// serveHttp: the server of http.h with the process around it, the open-file
// limit and the stop signals.
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "cmd/tts/http/http.h"
#include "cmd/tts/http/router.h"
#include "cmd/tts/http/origin.h"
#include "cmd/tts/http/server.h"
#include "pkg/logging/logging.h"
#include "pkg/types/types.h"

namespace tts {
namespace {

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

std::string_view signalName(int signal) { return signal == SIGINT ? "SIGINT" : "SIGTERM"; }

// Lets the process hold as many connections as its hard limit allows.
void raiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// Ends the process by signal, with its default action.
[[noreturn]] void dieBy(int signal) {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  ::sigaction(signal, &action, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal);
  ::raise(signal);  // pending on this thread until unblocked
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::_exit(128 + signal);  // not reached
}

// Takes the stop signals (blocked in every thread) on a thread of its own:
// the first is handed to first, every later one to second.
class StopSignalThread {
 public:
  StopSignalThread(std::function<void(int)> first, std::function<void(int)> second)
      : first_(std::move(first)), second_(std::move(second)) {
    const sigset_t set = stopSignals();
    signal_fd_ = types::UniqueFd(::signalfd(-1, &set, SFD_CLOEXEC));
    quit_fd_ = types::UniqueFd(::eventfd(0, EFD_CLOEXEC));
    if (signal_fd_.get() < 0 || quit_fd_.get() < 0) {
      logging::Errorf("stop signals cannot be taken: {}", types::SystemErrorText(errno));
      return;
    }
    thread_ = std::thread([this] { Run(); });
  }
  ~StopSignalThread() {
    if (!thread_.joinable()) return;
    const uint64_t one = 1;
    // An eventfd write of 1 cannot fail short of a broken descriptor.
    [[maybe_unused]] const ssize_t written = ::write(quit_fd_.get(), &one, sizeof one);
    thread_.join();
  }
  StopSignalThread(const StopSignalThread&) = delete;
  StopSignalThread& operator=(const StopSignalThread&) = delete;

 private:
  void Run() {
    int taken = 0;
    while (true) {
      pollfd fds[2] = {{signal_fd_.get(), POLLIN, 0}, {quit_fd_.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      signalfd_siginfo info{};
      if (::read(signal_fd_.get(), &info, sizeof info) != sizeof info) continue;
      const int signal = static_cast<int>(info.ssi_signo);
      if (taken++ == 0) {
        first_(signal);
      } else {
        second_(signal);
      }
    }
  }

  std::function<void(int)> first_;
  std::function<void(int)> second_;
  types::UniqueFd signal_fd_;
  types::UniqueFd quit_fd_;
  std::thread thread_;
};

}  // namespace

void blockStopSignals() {
  const sigset_t set = stopSignals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

std::shared_ptr<void> endOnStopSignal() {
  const auto end = [](int signal) {
    logging::Infof("Stopping on {} during start-up", signalName(signal));
    dieBy(signal);
  };
  return std::make_shared<StopSignalThread>(end, end);
}

tl::expected<void, types::Error> serveHttp(std::string_view address, AudioHandler handler, ServeOptions serve) {
  if (!serve.ui_path.empty()) {
    if (auto bad = badPagePath("ui_path", serve.ui_path)) return tl::make_unexpected(types::Error(std::move(*bad)));
    if (serve.ui_path == serve.metrics_path) {
      return tl::make_unexpected(types::Error("ui_path and metrics_path are the same path"));
    }
  }
  for (std::string& origin : serve.allowed_origins) {
    auto canonical = canonicalOrigin(origin);
    if (!canonical) {
      return tl::make_unexpected(types::Error(fmt::format(
          "allowed_origins: \"{}\" is not an origin (scheme://host or scheme://host:port)", origin)));
    }
    origin = std::move(*canonical);
  }
  raiseOpenFileLimit();
  ServerOptions options;
  options.serve = serve;
  options.process = [handler = std::move(handler)](ResponseWriter& w, const Request& r, types::AudioPayload a) {
    RequestResponder responder(w, r);
    handler(responder, std::move(a));
  };
  auto listening = HttpServer::Listen(address, std::move(options));
  if (!listening) return tl::make_unexpected(listening.error());
  std::unique_ptr<HttpServer> server = std::move(*listening);
  server->Start();
  // Before the signals are taken: a stop signal that came during start-up
  // (pending since then) is told after the readiness.
  if (serve.listening) serve.listening(server->Address());
  if (serve.ready) serve.ready();

  StopSignalThread signals(
      [&](int signal) {
        if (serve.stopping) serve.stopping(signalName(signal));
        server->RequestStop();
      },
      [&](int signal) {
        logging::Warnf("{} again: stopping at once", signalName(signal));
        if (serve.abort) serve.abort();
        dieBy(signal);
      });

  if (auto failure = server->Wait()) return tl::make_unexpected(*failure);
  if (!server->Shutdown(serve.shutdown_timeout, serve.drain_limit_passed)) {
    // The worker is stuck in the call in progress: destroying the server
    // would wait for it for good.
    (void)server.release();
    return tl::make_unexpected(types::Error(fmt::format(
        "the audio request in progress did not end 5 s after the drain limit of {} s",
        std::chrono::duration_cast<std::chrono::seconds>(serve.shutdown_timeout).count())));
  }
  server.reset();
  return {};
}

}  // namespace tts
