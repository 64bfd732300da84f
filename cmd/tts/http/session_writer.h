// SPDX-License-Identifier: MIT
// The audio worker's writer on a session: how the answer of one audio
// request reaches its connection.
#pragma once

#include <memory>

#include "cmd/tts/http/audio_worker.h"
#include "cmd/tts/http/response_writer.h"

namespace tts {

class Session;

// Serializes an answer on the worker thread and hands it to the session's
// I/O thread in pieces (see PieceHandOff), one at a time, each written
// before the next is read: at most one piece of the one answer in progress
// is in memory. Holds the session until Finish, or until it is dropped
// unused; either way the session learns it on its own thread. Used on the
// worker thread only.
class SessionWriter final : public ResponseWriter {
 public:
  // version and keep_alive are the request's; a server that stops closes
  // the connection after this answer whatever keep_alive says.
  SessionWriter(std::shared_ptr<Session> session, const AudioWorker& worker, unsigned version, bool keep_alive);
  ~SessionWriter() override;  // never processed: the session goes on
  SessionWriter(const SessionWriter&) = delete;
  SessionWriter& operator=(const SessionWriter&) = delete;

  bool Send(http::response<http::string_body> response) override;
  bool Send(http::response<http::file_body> response) override;
  bool ClientConnected() override;
  void Finish(bool completed) override;

 private:
  template <typename Body>
  bool SendMessage(http::response<Body>& response);

  std::shared_ptr<Session> session_;
  const AudioWorker& worker_;
  unsigned version_;
  bool keep_alive_;
  bool sent_ = false;
};

}  // namespace tts
