// The HTTP server: the liveness page and the router's answers on the I/O
// threads, audio requests on one worker thread.
#pragma once

#include <condition_variable>
#include <cstdint>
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
#include "cmd/tts/http/session.h"
#include "pkg/types/types.h"

namespace tts {

struct ServerOptions {
  // I/O threads, each with an io_context of its own; connections are spread
  // over them. They never block on the engine, sox or the service lock.
  int io_threads = 2;
  SessionOptions session;
  ProcessFunction process;  // runs on the audio worker thread
};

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
  // queued ones and joins every thread.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  uint16_t Port() const { return port_; }

  // Starts the I/O threads and the audio worker; returns at once. Call once.
  void Start();
  // Blocks until accepting fails for good and returns that error
  // ("accept tcp 127.0.0.1:8080: accept4: ...").
  types::Error Wait();

 private:
  HttpServer(const ListenSocket& socket, ServerOptions options);

  void AcceptNext();
  void OnAcceptable(boost::system::error_code ec);
  void Hand(UniqueFd fd);
  void Fail(std::string text);

  ServerOptions options_;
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
};

}  // namespace tts
