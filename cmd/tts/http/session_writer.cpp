// SPDX-License-Identifier: MIT
#include "cmd/tts/http/session_writer.h"

#include <string>
#include <utility>

#include <boost/beast/core/buffers_range.hpp>

#include "cmd/tts/http/session.h"
#include "cmd/tts/http/static_file.h"

namespace tts {

// Turns the answer to one audio request into bytes and passes it to the connection's own thread.
// Both Send overloads build a WireAnswer, with the serialized head in front, and give it to Hand,
// which lets through one answer per request. session_ is the shared state: Finish moves it out, so
// the destructor reports a failed end only when Finish never ran.
SessionWriter::SessionWriter(std::shared_ptr<Session> session, const AudioWorker& worker, unsigned version,
                             bool keep_alive)
    : session_(std::move(session)), worker_(worker), version_(version), keep_alive_(keep_alive) {}

SessionWriter::~SessionWriter() {
  if (session_) Session::PostAudioDone(std::move(session_), false, nullptr);
}

bool SessionWriter::Send(http::response<http::string_body> response) {
  if (!response.has_content_length() && !response.chunked()) response.prepare_payload();
  WireAnswer answer;
  answer.parts.push_back({Serialize(response)});
  return Hand(std::move(answer));
}

bool SessionWriter::Send(http::response<http::empty_body> head, WireAnswer body) {
  std::string text = Serialize(head);
  if (body.parts.empty()) {
    body.parts.push_back({std::move(text)});
  } else {
    // A part's text is written before its file bytes, so the head goes in front of text already
    // there, such as the first multipart delimiter.
    body.parts.front().text.insert(0, text);
  }
  return Hand(std::move(body));
}

bool SessionWriter::ClientConnected() { return session_ && !session_->ClientClosed(); }

void SessionWriter::Finish(bool completed, std::function<void()> answered) {
  Session::PostAudioDone(std::move(session_), completed, std::move(answered));
}

template <typename Body>
std::string SessionWriter::Serialize(http::response<Body>& m) const {
  // The version comes before keep_alive, because Beast chooses the "Connection" value by it: 1.1
  // stays open by default, 1.0 closes.
  m.version(version_);
  m.set(http::field::date, currentHttpDate());
  // A server that stops closes the connection after this answer.
  m.keep_alive(keep_alive_ && !worker_.Draining());
  http::serializer<false, Body> serializer{m};
  std::string out;
  boost::system::error_code ec;
  while (!serializer.is_done() && !ec) {
    serializer.next(ec, [&](boost::system::error_code&, const auto& buffers) {
      size_t taken = 0;
      for (const auto buffer : boost::beast::buffers_range_ref(buffers)) {
        out.append(static_cast<const char*>(buffer.data()), buffer.size());
        taken += buffer.size();
      }
      // Without consume, next would offer the same buffers again.
      serializer.consume(taken);
    });
  }
  return out;
}

bool SessionWriter::Hand(WireAnswer answer) {
  if (sent_ || !session_ || session_->ClientClosed()) return false;  // one answer per request
  sent_ = true;
  // Passes a copy of the reference; session_ itself stays for Finish. True means handed over, not
  // yet written.
  Session::PostAnswer(session_, std::move(answer));
  return true;
}

}  // namespace tts
