// SPDX-License-Identifier: MIT
// The audio worker's writer on a session: how the answer of one audio
// request reaches its connection.
#pragma once

#include <functional>
#include <memory>

#include "cmd/tts/http/audio_worker.h"
#include "cmd/tts/http/response_writer.h"

namespace tts {

class Session;

// Serializes an answer's head (a text answer whole) on the worker thread
// and hands it, with a file answer's open file, to the session's I/O
// thread, which writes it on its own: the worker never waits for a client.
// Holds the session until Finish, or until it is dropped unused; either way
// the session learns it on its own thread. Used on the worker thread only.
class SessionWriter final : public ResponseWriter {
 public:
  // version and keep_alive are the request's; a server that stops closes
  // the connection after this answer whatever keep_alive says.
  SessionWriter(std::shared_ptr<Session> session, const AudioWorker& worker, unsigned version, bool keep_alive);
  ~SessionWriter() override;  // never processed: the session goes on
  SessionWriter(const SessionWriter&) = delete;
  SessionWriter& operator=(const SessionWriter&) = delete;

  bool Send(http::response<http::string_body> response) override;
  bool Send(http::response<http::empty_body> head, WireAnswer body) override;
  bool ClientConnected() override;
  void Finish(bool completed, std::function<void()> answered) override;

 private:
  // Sets the version and keep-alive of m and serializes it (for an empty
  // body: its head).
  template <typename Body>
  std::string Serialize(http::response<Body>& m) const;
  bool Hand(WireAnswer answer);

  std::shared_ptr<Session> session_;
  const AudioWorker& worker_;
  unsigned version_;
  bool keep_alive_;
  bool sent_ = false;
};

}  // namespace tts
