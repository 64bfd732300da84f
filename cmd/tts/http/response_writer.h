// SPDX-License-Identifier: MIT
// How the audio worker hands answers to a connection, in Beast's terms, and
// the AudioResponder of the seam (cmd/tts/http/http.h) built on top of it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/beast/http.hpp>
#include <tl/expected.hpp>

#include "cmd/tts/http/http.h"
#include "cmd/tts/http/wire_answer.h"
#include "pkg/types/types.h"

namespace tts {

namespace http = boost::beast::http;
using Request = http::request<http::string_body>;

// Hands the answer of one audio request to its connection. Used from the
// audio worker thread, never from an I/O thread. Send returns at once: the
// connection writes the answer on its own thread, and closes when that
// fails (the client went away, or took no byte for the write time-out, or
// fell below the minimum send rate). One answer per request.
//
// The worker hands the writer to processing, which calls Send, and then
// calls Finish itself; a request that is never processed (the server stops)
// drops its writer without Finish.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // True when the connection took the answer; false when an answer was
  // handed over already or the connection has closed.
  virtual bool Send(http::response<http::string_body> response) = 0;
  // An answer whose body is written from an open file: head, whose
  // Content-Length is body.size(), then body. As the other Send.
  virtual bool Send(http::response<http::empty_body> head, WireAnswer body) = 0;
  // Whether the client is still connected; any thread.
  virtual bool ClientConnected() = 0;
  // The worker's, not processing's: processing has returned (completed
  // false: it failed with an exception) and the connection may go on once
  // its answer is written. answered, when set, runs on the connection's
  // thread when the answer has been written or has failed. Called once, on
  // the worker thread.
  virtual void Finish(bool completed, std::function<void()> answered) = 0;

  // Why the request's body did not decode (its members were left zero);
  // empty when it did. Set before the call is queued.
  std::string body_error;
};

// The AudioResponder of the request r, answering through w: status answers
// take r's version, file answers r's ranges and conditions (see
// fileResponse). w and r must outlive it. Not thread-safe.
class RequestResponder final : public AudioResponder {
 public:
  RequestResponder(ResponseWriter& w, const Request& r) : w_(w), r_(r) {}

  bool SendStatus(int status, const HeaderFields& fields) override;
  tl::expected<std::unique_ptr<FileAnswer>, types::Error> OpenFile(const std::string& path,
                                                                  std::string_view disposition,
                                                                  std::string_view content_type) override;
  bool SendFile(std::unique_ptr<FileAnswer> answer) override;
  bool ClientConnected() override { return w_.ClientConnected(); }
  std::string_view BodyError() const override { return w_.body_error; }
  std::string Accept() const override;
  bool SendBody(int status, const HeaderFields& fields, std::string_view content_type, std::string body) override;
  void AddFileFields(HeaderFields fields) override;

 private:
  ResponseWriter& w_;
  const Request& r_;
  HeaderFields file_fields_;
};

}  // namespace tts
