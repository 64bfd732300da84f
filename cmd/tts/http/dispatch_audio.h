// Audio requests: decoding and logging on the connection's I/O thread, then
// processing one at a time on the audio worker thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include "cmd/tts/http/response_writer.h"
#include "pkg/types/types.h"

namespace tts {

// "Retry-After" of the 503 answers: the queue is full, or the server stops.
inline constexpr std::string_view kRetryAfter = "5";

// What runs one audio request on the worker: the service's AudioHandler
// (see serveHttp), or a stand-in in tests. r is the request whose body
// decoded into the payload, without its body and with only the headers a
// download answer reads (see slimRequest).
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

// Observes how long audio requests take, from queueing to the end of the
// answer. Thread-safe.
using LatencyObserver = std::function<void(std::chrono::steady_clock::duration)>;

// One audio request waiting for processing.
struct AudioCall {
  std::unique_ptr<CallWriter> writer;
  Request request;  // without its body
  types::AudioPayload payload;
  std::chrono::steady_clock::time_point received = std::chrono::steady_clock::now();
};

enum class PushResult {
  kQueued,
  kFull,      // max_queued calls wait already: answer 503
  kStopping,  // the worker drains or has stopped: answer 503
};

// The audio worker: one thread that runs the queued calls in the order they
// arrived. Push, Drain, Draining and RefuseQueued are thread-safe; Push
// never blocks on processing.
class AudioWorker {
 public:
  // At most max_queued calls wait (0: no bound); observe, when set, learns
  // each processed call's time.
  explicit AudioWorker(ProcessFunction process, size_t max_queued = 0, LatencyObserver observe = {});
  ~AudioWorker();  // Stop()
  AudioWorker(const AudioWorker&) = delete;
  AudioWorker& operator=(const AudioWorker&) = delete;

  // Queues a call unless the queue is full or the worker drains or has
  // stopped; a call that is not queued is dropped (its writer unused).
  // received, when set, sees the call first, under the queue's lock: what it
  // does comes before the decision on any later call and before Drain.
  PushResult Push(AudioCall call, const std::function<void(AudioCall&)>& received = {});

  // Takes no more calls, goes on with the queued ones, and waits until the
  // queue is empty and no call is in progress, or the deadline passes:
  // true when all were done.
  bool Drain(std::chrono::steady_clock::time_point deadline);
  bool Draining() const { return draining_.load(std::memory_order_relaxed); }

  // Messages longer than n bytes are cut to n + 1 before they wait (0: kept
  // whole). Set before the first Push.
  void set_max_message_length(size_t n) { max_message_length_ = n; }
  size_t max_message_length() const { return max_message_length_; }

  // Answers the calls still queued with 503 and "Retry-After", on the
  // calling thread (not an I/O thread: the answers block until written).
  // Returns how many.
  size_t RefuseQueued();

  // Lets the call in progress finish, drops the calls still queued and joins
  // the thread. Calls that are dropped go away unanswered (their writers are
  // destroyed without Finish).
  void Stop();

 private:
  void Run();

  ProcessFunction process_;
  size_t max_queued_;
  size_t max_message_length_ = 0;
  LatencyObserver observe_;
  std::atomic<bool> draining_{false};
  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<AudioCall> queue_;  // guarded by mu_
  bool busy_ = false;            // guarded by mu_: a call is in progress
  bool stopping_ = false;        // guarded by mu_
  std::thread thread_;
};

// The request as the worker keeps it: version, method, target and the
// headers of ranges and conditions, without the body or anything else.
Request slimRequest(const Request& r);

// The handler of "/v1/getaudio": decodes the body of r into a new
// AudioPayload (a body that does not decode leaves members zero), releases
// the body, logs "Received call of type %s (%s)" and queues the call on
// worker, which answers through w. When the call is not queued, w is
// dropped unused and the caller answers 503. Takes no lock but the queue's;
// runs on an I/O thread. The line is logged under the queue's lock, so the
// lines come in the order the calls are queued, and a call whose line is out
// before the server stops is one the server has taken.
PushResult dispatchAudio(AudioWorker& worker, std::unique_ptr<CallWriter> w, Request r);

}  // namespace tts
