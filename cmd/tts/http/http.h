// SPDX-License-Identifier: MIT
// The HTTP layer as the rest of the service sees it: how audio requests are
// answered, and how the server is started with what answers them. Nothing
// here names an HTTP library type; the layer knows nothing of the engine.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "pkg/types/types.h"

namespace tts {

// Header fields added to an answer, in the order given ({"Retry-After", "5"}).
using HeaderFields = std::vector<std::pair<std::string, std::string>>;

// Answers one audio request on its connection. Used from the thread that
// processes the request, never from an I/O thread: each call blocks until
// the answer has been written completely, or has failed (the client went
// away, or did not read for the write time-out). One answer per request:
// once something was sent, further calls send nothing and return false.
// Not thread-safe per object.
class AudioResponder {
 public:
  virtual ~AudioResponder() = default;

  // An answer with this status, the given header fields and an empty body.
  // True when it was written completely.
  virtual bool SendStatus(int status, const HeaderFields& fields) = 0;

  // The file at path, with "Content-Disposition" disposition and
  // "Content-Type" content_type, as the request's byte ranges (206, also
  // multipart; 416) and conditional headers (412) ask for it, with
  // "Last-Modified" and "Accept-Ranges". An error when the file cannot be
  // opened or read, and then nothing has been sent; otherwise whether the
  // answer was written completely.
  virtual tl::expected<bool, types::Error> SendFile(const std::string& path, std::string_view disposition,
                                                    std::string_view content_type) = 0;

  // Whether the client is still connected: false once it has hung up (also
  // while its request waited in the queue) or its connection was closed.
  // A request whose client is gone needs no processing.
  virtual bool ClientConnected() { return true; }
};

// What processes one audio request and answers it through the responder.
// Runs on the server's one audio worker thread, one request at a time, in
// the order the requests arrived.
using AudioHandler = std::function<void(AudioResponder&, types::AudioPayload)>;

// How the server runs besides answering audio requests. The settings come
// from the configuration, which gives each its default (pkg/config); here a
// zero setting means what its comment says.
struct ServeOptions {
  // The whole time a request's header may take (not extended by each byte);
  // 0: no limit.
  std::chrono::milliseconds header_timeout{0};
  // Open connections at most; 0: the open-file limit less a reserve. At the
  // cap the connections without a complete request header go first.
  size_t max_connections = 0;
  // Audio requests waiting for processing at most; past it, 503 with
  // "Retry-After" at once. 0: no bound.
  size_t max_queued_requests = 0;
  // The longest message processing takes (it refuses longer ones; 0: no
  // bound). A longer one is cut to one byte more than this as soon as it is
  // decoded and logged, so that a waiting request holds no more of it.
  size_t max_message_length = 0;
  // How long a stop may take to finish the audio request in progress and
  // the queued ones; the rest are then answered 503 with "Retry-After".
  std::chrono::milliseconds shutdown_timeout{0};
  // The metrics page (GET), when metrics_path is not empty: metrics() (the
  // request logic's counters in Prometheus' text format, ending with a line
  // feed; called on an I/O thread, so it must not block) and the audio
  // requests' latency histogram.
  std::string metrics_path;
  std::function<std::string()> metrics;
  // The service manager's watchdog: when watchdog_interval is not zero,
  // watchdog() is called on an I/O thread every quarter of it for as long
  // as every I/O loop turns (see LoopWatchdog); it should tell the manager
  // (sd_notify "WATCHDOG=1"). Must be quick.
  std::chrono::milliseconds watchdog_interval{0};
  std::function<void()> watchdog;
  // The page to try the service in a browser (GET and HEAD), when ui_path
  // is not empty: the page at ui_path, and below it "info.json" (with
  // version and voice, the service's) and "openapi.yaml". ui_path must
  // start with "/", be in canonical form, not end with "/", and be neither
  // "/", "/v1/getaudio" nor metrics_path, or serveHttp fails.
  std::string ui_path;
  std::string version;
  std::string voice;

  // Called on the calling thread once the socket listens and the server
  // serves.
  std::function<void()> ready;
  // Called when a stop signal (SIGTERM, SIGINT) arrives, with its name
  // ("SIGTERM"), before the server stops accepting.
  std::function<void(std::string_view signal)> stopping;
  // Called when the drain limit has passed while an audio request is still
  // processed, and every 100 ms after that for 5 s: should end what
  // processing waits for (a child process), so that it answers and ends.
  std::function<void()> drain_limit_passed;
  // Called on a second stop signal, just before the process ends by it:
  // should end child processes. Must be quick.
  std::function<void()> abort;
};

// A label value in Prometheus' text format, for the metrics text: backslash,
// double quote and line feed escaped.
std::string PrometheusLabelValue(std::string_view text);

// Blocks SIGTERM and SIGINT in the calling thread, and so in every thread
// started from it afterwards: serveHttp takes them from one thread of its
// own. Call on the main thread before any other thread starts.
void blockStopSignals();

// Listens on address ("host:port"; an IPv6 host in brackets, an empty host
// for every interface, port 0 for the system's choice) and serves on the
// calling thread: the liveness page and the router's fixed answers on the
// I/O threads, audio requests through handler. Raises the open-file limit to
// its hard limit first.
//
// Serves until listening or accepting fails, returning that error ("listen
// tcp 127.0.0.1:80: bind: permission denied"), or until SIGTERM or SIGINT
// (blocked with blockStopSignals): then it stops as HttpServer::Shutdown
// says, within shutdown_timeout, and returns nothing once every thread of
// the server has ended; or the error "the audio request in progress did not
// end N s after the drain limit" (its threads then run on). A second signal
// during the stop calls abort and ends the process by that signal.
tl::expected<void, types::Error> serveHttp(std::string_view address, AudioHandler handler,
                                           ServeOptions options = {});

}  // namespace tts
