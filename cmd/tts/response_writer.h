// The seam between the HTTP connections and audio request processing.
#pragma once

#include <boost/beast/http.hpp>

#include "pkg/types/types.h"

namespace tts {

namespace http = boost::beast::http;
using Request = http::request<http::string_body>;

// Writes the answer of one audio request on its connection. Used from the
// audio worker thread, never from an I/O thread: each Send blocks until the
// response has been written completely, or has failed (the client went away,
// or 30 s passed without progress). Returns false on failure. Call Send once
// per request.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual bool Send(http::response<http::string_body> response) = 0;
  virtual bool Send(http::response<http::file_body> response) = 0;
};

// Processes one audio request under the service lock and answers it
// through w. r gives the request's headers (ranges, conditions).
void processCall(ResponseWriter& w, const Request& r, types::AudioPayload a);

}  // namespace tts
