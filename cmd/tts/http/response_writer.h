// SPDX-License-Identifier: MIT
// How the audio worker writes answers on a connection, in Beast's terms, and
// the AudioResponder of the seam (cmd/tts/http/http.h) built on top of it.
#pragma once

#include <string>
#include <string_view>

#include <boost/beast/http.hpp>
#include <tl/expected.hpp>

#include "cmd/tts/http/http.h"
#include "pkg/types/types.h"

namespace tts {

namespace http = boost::beast::http;
using Request = http::request<http::string_body>;

// Writes the answer of one audio request on its connection. Used from the
// audio worker thread, never from an I/O thread: each Send blocks until the
// response has been written completely, or has failed (the client went away,
// or the write time-out passed without progress). Returns false on failure.
// One answer per request: a second Send sends nothing and returns false.
//
// The worker hands the writer to processing, which calls Send, and then
// calls Finish itself; a request that is never processed (the server stops)
// drops its writer without Finish.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual bool Send(http::response<http::string_body> response) = 0;
  virtual bool Send(http::response<http::file_body> response) = 0;
  // Whether the client is still connected; any thread.
  virtual bool ClientConnected() = 0;
  // The worker's, not processing's: processing has returned (completed
  // false: it failed with an exception) and the connection may go on.
  // Called once, on the worker thread.
  virtual void Finish(bool completed) = 0;
};

// The AudioResponder of the request r, answering through w: status answers
// take r's version, file answers r's ranges and conditions (see
// fileResponse). w and r must outlive it. Not thread-safe.
class RequestResponder final : public AudioResponder {
 public:
  RequestResponder(ResponseWriter& w, const Request& r) : w_(w), r_(r) {}

  bool SendStatus(int status, const HeaderFields& fields) override;
  tl::expected<bool, types::Error> SendFile(const std::string& path, std::string_view disposition,
                                            std::string_view content_type) override;
  bool ClientConnected() override { return w_.ClientConnected(); }

 private:
  ResponseWriter& w_;
  const Request& r_;
};

}  // namespace tts
