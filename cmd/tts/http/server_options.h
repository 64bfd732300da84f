// SPDX-License-Identifier: MIT
// How an HttpServer runs: the settings and hooks of serveHttp, the
// time-outs and size limits of a connection, and what processes audio
// requests.
#pragma once

#include <chrono>
#include <cstdint>

#include "cmd/tts/http/audio_worker.h"
#include "cmd/tts/http/http.h"

namespace tts {

// The time-outs and size limits of a connection. Not settings of the
// service: fixed, but for tests that need them shorter.
struct SessionOptions {
  // Between requests (keep-alive): how long a connection may wait for the
  // first byte of its next request.
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(60);
  // While a request's body is read: the longest time without progress.
  std::chrono::milliseconds request_timeout = std::chrono::seconds(30);
  // While an answer is written: the longest time without progress (for an
  // audio answer, progress its client has acknowledged; and only without a
  // minimum send rate, which governs it otherwise).
  std::chrono::milliseconds write_timeout = std::chrono::seconds(30);
  // How long an audio request's answer goes before the minimum send rate
  // (ServeOptions::min_send_rate) applies: from then on its client must have
  // taken at least the rate times the time since this grace ended.
  std::chrono::milliseconds send_rate_grace = std::chrono::seconds(5);
  // After the last answer of a connection: how long unread input is drained
  // before the connection closes (so that the client sees the answer).
  std::chrono::milliseconds linger_timeout = std::chrono::seconds(2);
  uint32_t header_limit = 1 << 20;           // bytes of a request's header
  uint64_t body_limit = uint64_t{64} << 20;  // bytes of a request's body; more: 413
};

struct ServerOptions {
  // The settings (header time-out, connection cap, queue bound, message
  // length, metrics page) as serveHttp was given them. Its hooks of the
  // process (ready, stopping, drain_limit_passed, abort) are serveHttp's.
  ServeOptions serve;
  SessionOptions session;
  ProcessFunction process;  // runs on the audio worker thread
  // I/O threads, each with an io_context of its own; connections are spread
  // over them. They never block on the engine, sox or the service lock.
  int io_threads = 2;
};

}  // namespace tts
