// SPDX-License-Identifier: MIT
#include "cmd/tts/http/server.h"

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "cmd/tts/http/http.h"
#include "cmd/tts/http/session.h"
#include "pkg/logging/logging.h"
#include "pkg/types/types.h"

namespace tts {
namespace {

std::vector<std::unique_ptr<IoThread>> makeIoThreads(int n, std::atomic<size_t>& open) {
  std::vector<std::unique_ptr<IoThread>> threads;
  for (int i = 0; i < std::max(n, 1); ++i) threads.push_back(std::make_unique<IoThread>(open));
  return threads;
}

size_t maxConnections(size_t configured) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return configured;
  const size_t cap = connectionCap(limit.rlim_cur == RLIM_INFINITY ? uint64_t{1} << 20 : limit.rlim_cur);
  return configured == 0 ? cap : std::min(configured, cap);
}

}  // namespace

size_t connectionCap(uint64_t open_file_limit) {
  const uint64_t reserve = std::clamp<uint64_t>(open_file_limit / 8, 64, 1024);
  if (open_file_limit <= 2 * reserve) return static_cast<size_t>(std::max<uint64_t>(open_file_limit / 2, 1));
  return static_cast<size_t>(open_file_limit - reserve);
}

tl::expected<std::unique_ptr<HttpServer>, types::Error> HttpServer::Listen(std::string_view address,
                                                                          ServerOptions options) {
  auto socket = listenTcp(address);
  if (!socket) return tl::make_unexpected(socket.error());
  std::unique_ptr<HttpServer> server(new HttpServer(*socket, std::move(options)));
  boost::system::error_code ec;
  server->acceptor_.assign(server->protocol_, socket->fd.get(), ec);
  if (ec) return tl::make_unexpected(types::Error(fmt::format("listen tcp {}: {}", socket->shown, ec.message())));
  socket->fd.release();
  return server;
}

HttpServer::HttpServer(const ListenSocket& socket, ServerOptions options)
    : options_(std::move(options)),
      max_connections_(maxConnections(options_.serve.max_connections)),
      port_(socket.port),
      shown_(socket.shown),
      protocol_(socket.family == AF_INET6 ? tcp::v6() : tcp::v4()),
      io_(makeIoThreads(options_.io_threads, open_)),
      acceptor_(io_[0]->context()),
      retry_(io_[0]->context()) {}

HttpServer::~HttpServer() {
  if (!threads_.empty()) StopAccepting();
  if (watchdog_) watchdog_->Stop();
  // The call in progress may still write through the running I/O threads.
  if (worker_) worker_->Stop();
  for (auto& io : io_) {
    asio::post(io->context(), [&io = *io] { io.StopSweeper(); });
    io->context().stop();
  }
  for (auto& thread : threads_) thread.join();
}

void HttpServer::Start() {
  worker_ = std::make_unique<AudioWorker>(options_.process, options_.serve.max_queued_requests,
                                          options_.serve.lanes, options_.serve.lane_of);
  AcceptNext();
  if (options_.serve.watchdog_interval.count() > 0 && options_.serve.watchdog) {
    std::vector<asio::io_context*> loops;
    for (auto& io : io_) loops.push_back(&io->context());
    watchdog_ = std::make_unique<LoopWatchdog>(std::move(loops), options_.serve.watchdog_interval,
                                               options_.serve.watchdog);
    watchdog_->Start();
  }
  for (auto& io : io_) {
    io->StartSweeper();
    threads_.emplace_back([&context = io->context()] {
      // sendfile cannot be told not to raise SIGPIPE, as send can: on a
      // connection the client has reset, the write fails with EPIPE alone.
      sigset_t pipe;
      sigemptyset(&pipe);
      sigaddset(&pipe, SIGPIPE);
      ::pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
      while (true) {
        try {
          context.run();
          return;
        } catch (const std::exception& e) {
          // Only the connection whose handler threw is lost.
          logging::Errorf("http: {}", e.what());
        }
      }
    });
  }
}

std::optional<types::Error> HttpServer::Wait() {
  sync::MutexLock lock(mu_);
  while (!failure_ && !stop_requested_) failed_cv_.Wait(mu_);
  return failure_;
}

void HttpServer::RequestStop() {
  {
    sync::MutexLock lock(mu_);
    stop_requested_ = true;
  }
  failed_cv_.NotifyAll();
}

bool HttpServer::Shutdown(std::chrono::milliseconds drain_limit, const std::function<void()>& at_limit) {
  using std::chrono::steady_clock;
  // After the drain limit: how long the call in progress may still take,
  // and how often at_limit runs meanwhile.
  constexpr auto kGrace = std::chrono::seconds(5);
  constexpr auto kAgain = std::chrono::milliseconds(100);

  const auto deadline = steady_clock::now() + drain_limit;
  StopAccepting();
  for (auto& io : io_) asio::post(io->context(), [&io = *io] { io.StopSessions(); });
  if (!worker_->Drain(deadline)) {
    // The queued calls first: once the call in progress ends, the worker
    // would take the next.
    if (const size_t refused = worker_->RefuseQueued(); refused > 0) {
      logging::Warnf("Drain limit of {} s passed: answered {} queued audio requests with 503",
                     std::chrono::duration_cast<std::chrono::seconds>(drain_limit).count(), refused);
    }
    if (at_limit) at_limit();
    const auto last = steady_clock::now() + kGrace;
    bool drained = false;
    while (!drained && steady_clock::now() < last) {
      drained = worker_->Drain(std::min(last, steady_clock::now() + kAgain));
      if (!drained && at_limit) at_limit();
    }
    if (!drained) return false;
  }
  // The answers handed to connections: until the drain limit, and the grace
  // after it that the call in progress has too.
  if (!transfers_.WaitIdle(deadline + kGrace)) {
    logging::Warnf("Stopping with {} answers still being sent: their connections close",
                   transfers_.InFlight());
  }
  return true;
}

void HttpServer::StopAccepting() {
  asio::post(io_[0]->context(), [this] {
    boost::system::error_code ec;
    acceptor_.close(ec);
    retry_.cancel();
  });
}

void HttpServer::Fail(std::string text) {
  {
    sync::MutexLock lock(mu_);
    if (!failure_) failure_ = types::Error(std::move(text));
  }
  failed_cv_.NotifyAll();
}

void HttpServer::AcceptNext() {
  acceptor_.async_wait(tcp::acceptor::wait_read, [this](boost::system::error_code ec) { OnAcceptable(ec); });
}

void HttpServer::OnAcceptable(boost::system::error_code ec) {
  if (ec == asio::error::operation_aborted) return;  // stopping
  const std::string shown = "accept tcp " + shown_;
  if (ec) return Fail(fmt::format("{}: {}", shown, ec.message()));
  // Take every waiting connection. accept4 makes the sockets close-on-exec
  // from the start, so no child process can inherit one.
  while (true) {
    const int fd = ::accept4(acceptor_.native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      retry_delay_ = std::chrono::milliseconds(0);
      Hand(UniqueFd(fd));
      continue;
    }
    const int err = errno;
    switch (err) {
      case EAGAIN:
        return AcceptNext();
      case EINTR:
      case ECONNABORTED:
      case EPROTO:
      case ENETDOWN:
      case ENOPROTOOPT:
      case EHOSTDOWN:
      case ENONET:
      case EHOSTUNREACH:
      case EOPNOTSUPP:
      case ENETUNREACH:
        continue;  // that connection failed, not the listener
      case EMFILE:
      case ENFILE:
      case ENOBUFS:
      case ENOMEM: {
        // Out of descriptors or memory for now: wait, then try again.
        retry_delay_ = std::clamp(retry_delay_ * 2, std::chrono::milliseconds(5), std::chrono::milliseconds(1000));
        logging::Warnf("{}: accept4: {}; retrying in {}ms", shown, types::SystemErrorText(err), retry_delay_.count());
        retry_.expires_after(retry_delay_);
        retry_.async_wait([this](boost::system::error_code wait_ec) {
          if (!wait_ec) AcceptNext();
        });
        return;
      }
      default:
        return Fail(fmt::format("{}: accept4: {}", shown, types::SystemErrorText(err)));
    }
  }
}

void HttpServer::Hand(UniqueFd fd) {
  IoThread& io = *io_[next_io_];
  next_io_ = (next_io_ + 1) % io_.size();
  asio::post(io.context(), [this, &io, fd = std::move(fd)]() mutable { OnHanded(io, std::move(fd)); });
}

void HttpServer::OnHanded(IoThread& io, UniqueFd fd) {
  if (io.stopping()) return;  // closes fd
  // An answer being written holds a file open: it counts as a connection.
  const size_t busy = open_.load(std::memory_order_relaxed) + transfers_.InFlight();
  if (busy >= max_connections_ && !io.ShedOldestWaiting()) {
    return;  // every connection is busy with a request: this one is closed
  }
  {
    tcp::socket socket(io.context());
    boost::system::error_code ec;
    socket.assign(protocol_, fd.get(), ec);
    if (ec) return;
    fd.release();
    socket.set_option(tcp::no_delay(true), ec);
    if (options_.serve.send_buffer > 0) {
      // The kernel doubles what it is given, for its own bookkeeping: half,
      // so that a client that stops reading holds no more than the setting.
      socket.set_option(asio::socket_base::send_buffer_size(static_cast<int>(options_.serve.send_buffer / 2)), ec);
    }
    std::make_shared<Session>(std::move(socket), io, options_, *worker_, transfers_)->Start();
  }
}

}  // namespace tts
