// SPDX-License-Identifier: MIT
#include "cmd/tts/http/session_writer.h"

#include <algorithm>
#include <string>
#include <utility>

#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/file_body.hpp>

#include "cmd/tts/http/session.h"

namespace tts {
namespace {

// Answers are handed to the I/O thread in pieces of at most this size, read
// from the body (a file) on the worker thread. Each piece costs a round trip
// between the two threads, so a typical answer (a few hundred KB of audio)
// goes in one; only one answer is written by the worker at a time, so this
// is also all the memory it takes.
constexpr size_t kChunkSize = 1024 * 1024;

}  // namespace

SessionWriter::SessionWriter(std::shared_ptr<Session> session, const AudioWorker& worker, unsigned version,
                             bool keep_alive)
    : session_(std::move(session)), worker_(worker), version_(version), keep_alive_(keep_alive) {}

SessionWriter::~SessionWriter() {
  if (session_) Session::PostAudioDone(std::move(session_), false, false);
}

bool SessionWriter::Send(http::response<http::string_body> response) { return SendMessage(response); }

bool SessionWriter::Send(http::response<http::file_body> response) { return SendMessage(response); }

bool SessionWriter::ClientConnected() { return session_ && !session_->ClientClosed(); }

void SessionWriter::Finish(bool completed) { Session::PostAudioDone(std::move(session_), sent_, completed); }

template <typename Body>
bool SessionWriter::SendMessage(http::response<Body>& response) {
  if (sent_ || !session_) return false;  // one answer per request
  sent_ = true;
  response.version(version_);
  // A server that stops closes the connection after this answer.
  response.keep_alive(keep_alive_ && !worker_.Draining());
  if (!response.has_content_length() && !response.chunked()) response.prepare_payload();

  http::serializer<false, Body> serializer{response};
  std::string chunk;
  boost::system::error_code ec;
  while (!serializer.is_done()) {
    chunk.clear();
    while (!serializer.is_done() && chunk.size() < kChunkSize) {
      serializer.next(ec, [&](boost::system::error_code&, const auto& buffers) {
        size_t taken = 0;
        for (const auto buffer : boost::beast::buffers_range_ref(buffers)) {
          const size_t n = std::min(buffer.size(), kChunkSize - chunk.size());
          chunk.append(static_cast<const char*>(buffer.data()), n);
          taken += n;
          if (n < buffer.size()) break;
        }
        serializer.consume(taken);
      });
      if (ec) {
        // The body could not be read: the answer cannot be completed, and a
        // client that counts its bytes sees it cut short.
        if (!chunk.empty()) session_->WriteFromWorker(std::move(chunk));
        session_->CloseFromWorker();
        return false;
      }
    }
    if (!session_->WriteFromWorker(std::move(chunk))) return false;
  }
  return true;
}

}  // namespace tts
