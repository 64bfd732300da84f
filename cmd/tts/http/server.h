// SPDX-License-Identifier: MIT
// The HTTP server: the liveness page and the router's answers on the I/O
// threads, audio requests on one worker thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <tl/expected.hpp>

#include "cmd/tts/http/audio_worker.h"
#include "cmd/tts/http/io_thread.h"
#include "cmd/tts/http/listen.h"
#include "cmd/tts/http/loop_watchdog.h"
#include "cmd/tts/http/server_options.h"
#include "cmd/tts/http/transfer_count.h"
#include "pkg/sync/sync.h"
#include "pkg/types/types.h"

namespace tts {

// The connection cap for an open-file limit: the limit less a reserve for
// the files, sox children and logs the service also opens (an eighth of the
// limit, at least 64 and at most 1024).
size_t connectionCap(uint64_t open_file_limit);

// An HTTP/1.1 server on one listening socket. Audio requests are processed
// one at a time, in the order they arrived, on one audio worker thread; all
// else is answered on the I/O threads, so an audio request that waits never
// delays other connections. At the connection cap (options.serve.
// max_connections, or connectionCap of the open-file limit), each new
// connection first closes the one that has waited longest for a request
// header; when none waits for one, the new connection is closed. Use Listen,
// Start, Wait and the destructor from one thread.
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
  // The address listened on, the port being the bound one ("127.0.0.1:41217").
  const std::string& Address() const { return shown_; }
  // Answers handed to connections and not yet written (or failed).
  size_t AnswersInFlight() const { return transfers_.InFlight(); }

  // Starts the I/O threads and the audio worker; returns at once. Call once.
  void Start();
  // Blocks until accepting fails for good and returns that error
  // ("accept tcp 127.0.0.1:8080: accept4: ..."), or until RequestStop was
  // called: nullopt.
  std::optional<types::Error> Wait() TTS_EXCLUDES(mu_);
  // Has Wait return; thread-safe.
  void RequestStop() TTS_EXCLUDES(mu_);

  // The orderly stop, after Start: stops accepting, closes the connections
  // that are not answering a request (idle keep-alive ones too; the others
  // close after their answer), answers audio requests that still arrive
  // with 503, and lets the audio worker finish the call in progress and the
  // queued ones, and the connections write the answers handed to them. When
  // the drain limit passes first, at_limit runs (it should end what
  // processing waits for, such as a child process; it runs again every
  // 100 ms while the call in progress lasts), the queued calls are answered
  // 503 with "Retry-After", and the call in progress and the answers being
  // written get 5 s more; answers still being written then are cut (a
  // warning says how many) when the server is destroyed. True when the
  // worker has nothing left; false when the call in progress did not end.
  // Blocks; call on a thread that is not an I/O thread.
  bool Shutdown(std::chrono::milliseconds drain_limit, const std::function<void()>& at_limit);

 private:
  HttpServer(const ListenSocket& socket, ServerOptions options);

  // Closes the listening socket, on the accepting I/O thread.
  void StopAccepting();
  void AcceptNext();
  void OnAcceptable(boost::system::error_code ec);
  void Hand(UniqueFd fd);
  void Fail(std::string text) TTS_EXCLUDES(mu_);
  void OnHanded(IoThread& io, UniqueFd fd);

  const ServerOptions options_;
  const size_t max_connections_;
  std::atomic<size_t> open_{0};                 // sessions of every I/O thread
  TransferCount transfers_;                     // answers being written; outlives every session
  uint16_t port_;
  std::string shown_;  // the listen address in error texts
  tcp protocol_;
  std::vector<std::unique_ptr<IoThread>> io_;  // io_[0] also accepts
  std::unique_ptr<AudioWorker> worker_;         // outlives every session's use
  tcp::acceptor acceptor_;                      // on io_[0]
  asio::steady_timer retry_;                    // on io_[0]: accept back-off
  std::chrono::milliseconds retry_delay_{0};
  size_t next_io_ = 0;                          // on io_[0]
  std::unique_ptr<LoopWatchdog> watchdog_;      // timers on every io_ loop
  std::vector<std::thread> threads_;

  sync::Mutex mu_;
  sync::CondVar failed_cv_;
  std::optional<types::Error> failure_ TTS_GUARDED_BY(mu_);
  bool stop_requested_ TTS_GUARDED_BY(mu_) = false;
};

}  // namespace tts
