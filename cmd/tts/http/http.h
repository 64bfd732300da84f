// The HTTP layer as the rest of the service sees it: how audio requests are
// answered, and how the server is started with what answers them. Nothing
// here names an HTTP library type; the layer knows nothing of the engine.
#pragma once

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
};

// What processes one audio request and answers it through the responder.
// Runs on the server's one audio worker thread, one request at a time, in
// the order the requests arrived.
using AudioHandler = std::function<void(AudioResponder&, types::AudioPayload)>;

// Listens on address ("host:port"; an IPv6 host in brackets, an empty host
// for every interface, port 0 for the system's choice) and serves on the
// calling thread: the liveness page and the router's fixed answers on the
// I/O threads, audio requests through handler. Raises the open-file limit to
// its hard limit first. Returns only when listening or accepting fails, with
// that error ("listen tcp 127.0.0.1:80: bind: permission denied").
types::Error serveHttp(std::string_view address, AudioHandler handler);

}  // namespace tts
