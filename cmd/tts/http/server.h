// The HTTP server: the liveness page and the router's answers on the I/O
// threads, audio requests on one worker thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <tl/expected.hpp>

#include "cmd/tts/http/dispatch_audio.h"
#include "cmd/tts/http/listen.h"
#include "cmd/tts/http/metrics.h"
#include "cmd/tts/http/session.h"
#include "pkg/types/types.h"

namespace tts {

struct ServerOptions {
  // I/O threads, each with an io_context of its own; connections are spread
  // over them. They never block on the engine, sox or the service lock.
  int io_threads = 2;
  SessionOptions session;
  ProcessFunction process;  // runs on the audio worker thread
  // Open connections at most; 0: derived from the open-file limit (see
  // connectionCap). At the cap, each new connection first closes the one
  // that has waited longest for a request header; when none waits for one,
  // the new connection is closed.
  size_t max_connections = 0;
  // Audio requests waiting for the worker at most (0: no bound); past it
  // they are answered 503 with "Retry-After" at once.
  size_t max_queued_requests = 64;
  // Messages are cut to one byte more than this before they wait (0: kept
  // whole); see ServeOptions.
  size_t max_message_length = 0;
  // The metrics page: its path (empty: none; the router then answers that
  // path as any other) and the request logic's part of it (Prometheus text
  // that ends with a line feed), called on an I/O thread: it must not block.
  std::string metrics_path;
  std::function<std::string()> metrics;
  // The page to try the service: see ServeOptions.
  std::string ui_path;
  std::string version;
  std::string voice;
};

// The connection cap for an open-file limit: the limit less a reserve for
// the files, sox children and logs the service also opens (an eighth of the
// limit, at least 64 and at most 1024).
size_t connectionCap(uint64_t open_file_limit);

// An HTTP/1.1 server on one listening socket. Audio requests are processed
// one at a time, in the order they arrived, on one audio worker thread; all
// else is answered on the I/O threads, so an audio request that waits never
// delays other connections. Use Listen, Start, Wait and the destructor from
// one thread.
class HttpServer {
 public:
  // Opens the listening socket at address ("host:port", see listenTcp).
  static tl::expected<std::unique_ptr<HttpServer>, types::Error> Listen(std::string_view address,
                                                                         ServerOptions options = {});
  // Stops accepting, lets the audio call in progress finish, drops the
  // queued ones and joins every thread. After a Shutdown that returned
  // false the worker may never end: the destructor would wait for it.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  uint16_t Port() const { return port_; }

  // Starts the I/O threads and the audio worker; returns at once. Call once.
  void Start();
  // Blocks until accepting fails for good and returns that error
  // ("accept tcp 127.0.0.1:8080: accept4: ..."), or until RequestStop was
  // called: nullopt.
  std::optional<types::Error> Wait();
  // Has Wait return; thread-safe.
  void RequestStop();

  // The orderly stop, after Start: stops accepting, closes the connections
  // that are not answering a request (idle keep-alive ones too; the others
  // close after their answer), answers audio requests that still arrive
  // with 503, and lets the audio worker finish the call in progress and the
  // queued ones. When the drain limit passes first, at_limit runs (it should
  // end what processing waits for, such as a child process; it runs again
  // every 100 ms while the call in progress lasts), the queued calls are
  // answered 503 with "Retry-After", and the call in progress gets 5 s more.
  // True when the worker has nothing left; false when the call in progress
  // did not end. Blocks; call on a thread that is not an I/O thread.
  bool Shutdown(std::chrono::milliseconds drain_limit, const std::function<void()>& at_limit);

 private:
  HttpServer(const ListenSocket& socket, ServerOptions options);

  void AcceptNext();
  void OnAcceptable(boost::system::error_code ec);
  void Hand(UniqueFd fd);
  void Fail(std::string text);
  void OnHanded(IoThread& io, UniqueFd fd);

  ServerOptions options_;
  size_t max_connections_;
  std::atomic<size_t> open_{0};                 // sessions of every I/O thread
  LatencyHistogram latencies_;
  uint16_t port_;
  std::string shown_;  // the listen address in error texts
  tcp protocol_;
  std::vector<std::unique_ptr<IoThread>> io_;  // io_[0] also accepts
  std::unique_ptr<AudioWorker> worker_;         // outlives every session's use
  tcp::acceptor acceptor_;                      // on io_[0]
  asio::steady_timer retry_;                    // on io_[0]: accept back-off
  std::chrono::milliseconds retry_delay_{0};
  size_t next_io_ = 0;                          // on io_[0]
  std::vector<std::thread> threads_;

  std::mutex mu_;
  std::condition_variable failed_cv_;
  std::optional<types::Error> failure_;  // guarded by mu_
  bool stop_requested_ = false;          // guarded by mu_
};

}  // namespace tts
