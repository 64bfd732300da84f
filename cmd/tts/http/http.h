// SPDX-License-Identifier: MIT
// The HTTP layer as the rest of the service sees it: how audio requests are
// answered, and how the server is started with what answers them. Nothing
// here names an HTTP library type; the layer knows nothing of the engine.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "pkg/types/types.h"

namespace tts {

// Header fields added to an answer, in the order given ({"Retry-After", "5"}).
using HeaderFields = std::vector<std::pair<std::string, std::string>>;

// A "download" answer made from a file, ready to be sent: the file is open,
// so its name may be removed or replaced before it goes out. What it holds
// is the HTTP layer's; the request logic only passes it on.
class FileAnswer {
 public:
  virtual ~FileAnswer() = default;
};

// Answers one audio request on its connection. Used from the thread that
// processes the request, never from an I/O thread. An answer is handed to
// the connection, which writes it on its own thread: no call waits for the
// client, so a slow reader holds up nothing but its own connection. One
// answer per request: once one was handed over, further calls send nothing
// and return false. Not thread-safe per object.
class AudioResponder {
 public:
  virtual ~AudioResponder() = default;

  // An answer with this status, the given header fields and an empty body.
  // True when the connection took it; false when the client has gone away
  // or an answer was given already.
  virtual bool SendStatus(int status, const HeaderFields& fields) = 0;

  // Opens the file at path and makes its answer, with "Content-Disposition"
  // disposition and "Content-Type" content_type, as the request's byte
  // ranges (206, also multipart; 416) and conditional headers (412) ask for
  // it, with "Last-Modified" and "Accept-Ranges". Sends nothing. An error
  // when the file cannot be opened.
  virtual tl::expected<std::unique_ptr<FileAnswer>, types::Error> OpenFile(const std::string& path,
                                                                          std::string_view disposition,
                                                                          std::string_view content_type) = 0;

  // Hands an answer from OpenFile of this responder to the connection, which
  // sends its bytes from the file itself. True when the connection took it,
  // as SendStatus.
  virtual bool SendFile(std::unique_ptr<FileAnswer> answer) = 0;

  // Whether the client is still connected: false once it has hung up (also
  // while its request waited in the queue) or its connection was closed.
  // A request whose client is gone needs no processing.
  virtual bool ClientConnected() { return true; }

  // Why the request's body did not decode as JSON ("syntax error at byte
  // 12"), which left its members zero; empty when it decoded.
  virtual std::string_view BodyError() const { return {}; }

  // The request's Accept header fields, joined by ","; empty when it has
  // none.
  virtual std::string Accept() const { return {}; }

  // An answer with this status, the given header fields and body labelled
  // content_type (a HEAD request's answer leaves the body out). As
  // SendStatus; a responder that sends no bodies sends the status alone.
  virtual bool SendBody(int status, const HeaderFields& fields, std::string_view /*content_type*/,
                        std::string /*body*/) {
    return SendStatus(status, fields);
  }

  // Header fields that every later file answer of this responder carries
  // ("ETag", "Cache-Control"). With an "ETag" among them, the request's
  // "If-None-Match" naming it is answered 304, and an "If-Range" that does
  // not name it makes the whole file the answer.
  virtual void AddFileFields(HeaderFields /*fields*/) {}
};

// What processes one audio request and answers it through the responder.
// Runs on the worker thread of the request's lane (ServeOptions::lanes), one
// request of a lane at a time, in the order the lane's requests arrived;
// requests of different lanes at the same time.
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
  // Audio requests waiting for processing at most, in each lane; past it,
  // 503 with "Retry-After" at once. 0: no bound.
  size_t max_queued_requests = 0;
  // The lanes of audio requests, by name (for the metrics page): each has a
  // queue and a worker thread of its own. Empty: one lane. lane_of gives
  // the lane of a decoded request (unset: the first; past the last: the
  // last); it runs on an I/O thread and must not block.
  std::vector<std::string> lanes;
  std::function<size_t(const types::AudioPayload&)> lane_of;
  // The answer to GET and HEAD "/v1/voices": a JSON document (empty: one
  // with no voices).
  std::string voices_json;
  // The longest message processing takes (it refuses longer ones; 0: no
  // bound). A longer one is cut to one byte more than this as soon as it is
  // decoded and logged, so that a waiting request holds no more of it.
  size_t max_message_length = 0;
  // Characters of a message that its "Received call" line shows; 0: all.
  size_t max_logged_message_length = 0;
  // How long a stop may take to finish the audio request in progress, the
  // queued ones and the answers being sent; the queued ones left are then
  // answered 503 with "Retry-After", and the answers still being sent get
  // 5 s more before their connections close.
  std::chrono::milliseconds shutdown_timeout{0};
  // The slowest an audio request's answer may go to its client, in bytes a
  // second on average from its start (the first seconds free, see
  // SessionOptions::send_rate_grace), counting what the client has
  // acknowledged, until it has acknowledged the last byte: a connection that
  // falls below it is reset, with a warning. While it applies, the write
  // time-out does not. 0: no minimum (the write time-out then counts from
  // the last acknowledged progress).
  uint64_t min_send_rate = 0;
  // The send buffer of each connection, in bytes (SO_SNDBUF): what the
  // kernel holds for a client that stops reading. 0: the system's own,
  // which grows to megabytes.
  size_t send_buffer = 0;
  // Web pages besides the service's own (as "https://host:port", in the
  // form canonicalOrigin gives) whose requests may make it work: a request
  // whose "Origin" is neither is answered 403 before anything is done.
  std::vector<std::string> allowed_origins;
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

  // API keys: when set, a request that needsKey (the audio requests, the
  // voices and models lists) must carry "Authorization: Bearer KEY" with a
  // key this accepts, or it is answered 401 with "WWW-Authenticate: Bearer"
  // before anything is done. Called on an I/O thread: must not block. The
  // key is never logged.
  std::function<bool(std::string_view key)> accept_key;

  // Called on the calling thread once the socket listens and the server
  // serves: listening with the address it listens on ("127.0.0.1:41217",
  // the port the system chose for port 0; ":8080" for every interface),
  // then ready.
  std::function<void(std::string_view address)> listening;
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

// The response header field that tells a client why its request was refused
// (400, 403, 413, 500, 503); the answer itself keeps its empty body.
inline constexpr std::string_view kErrorHeader = "Tts-Error";

// text as a header field value: printable ASCII only (anything else becomes
// "?", so no client input can add a line or a field), cut to 200 bytes.
std::string HeaderSafeText(std::string_view text);

// The one warning line of a refused request: "request refused" with its
// status and reason. Thread-safe.
void LogRefusal(int status, std::string_view reason);

// Blocks SIGTERM and SIGINT in the calling thread, and so in every thread
// started from it afterwards: serveHttp takes them from one thread of its
// own. Call on the main thread before any other thread starts.
void blockStopSignals();

// Until the handle it returns is released, SIGTERM or SIGINT (blocked with
// blockStopSignals) ends the process at once by that signal, after an info
// line: start-up has nothing to finish, and a step that waits (an engine
// that is slow to load, a file system that hangs) must not hold a stop.
// Release it before serveHttp, which takes the signals from then on.
[[nodiscard]] std::shared_ptr<void> endOnStopSignal();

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
