// Audio requests: decoding and logging on the connection's I/O thread, then
// processing one at a time on the audio worker thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "cmd/tts/http/response_writer.h"
#include "pkg/types/types.h"

namespace tts {

// What runs one audio request on the worker: the service's AudioHandler
// (see serveHttp), or a stand-in in tests. r is the request whose body
// decoded into the payload; its headers are still there.
using ProcessFunction = std::function<void(ResponseWriter&, const Request&, types::AudioPayload)>;

// The response writer of one audio request. The worker calls Send (through
// processing) and then Finish, or only drops it when the request is never
// processed (the server stops).
class CallWriter : public ResponseWriter {
 public:
  // Processing has returned (completed false: it failed with an exception);
  // the connection may go on. Called once, on the worker thread.
  virtual void Finish(bool completed) = 0;
};

// One audio request waiting for processing.
struct AudioCall {
  std::unique_ptr<CallWriter> writer;
  Request request;
  types::AudioPayload payload;
};

// The audio worker: one thread that runs the queued calls in the order they
// arrived. Push is thread-safe and never blocks on processing.
class AudioWorker {
 public:
  explicit AudioWorker(ProcessFunction process);
  ~AudioWorker();  // Stop()
  AudioWorker(const AudioWorker&) = delete;
  AudioWorker& operator=(const AudioWorker&) = delete;

  // Queues a call; after Stop the call is dropped at once.
  void Push(AudioCall call);

  // Lets the call in progress finish, drops the calls still queued and joins
  // the thread. Calls that are dropped go away unanswered (their writers are
  // destroyed without Finish).
  void Stop();

 private:
  void Run();

  ProcessFunction process_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<AudioCall> queue_;  // guarded by mu_
  bool stopping_ = false;        // guarded by mu_
  std::thread thread_;
};

// The handler of "/v1/getaudio": decodes the body of r into a new
// AudioPayload (a body that does not decode leaves members zero), logs
// "Received call of type %s (%s)" and queues the call on worker, which
// answers through w. Takes no lock but the queue's; runs on an I/O thread.
void dispatchAudio(AudioWorker& worker, std::unique_ptr<CallWriter> w, Request r);

}  // namespace tts
