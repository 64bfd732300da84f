// SPDX-License-Identifier: MIT
// The audio worker: the one thread that processes audio requests, in the
// order they arrived.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string_view>
#include <thread>

#include "cmd/tts/http/metrics.h"
#include "cmd/tts/http/response_writer.h"
#include "pkg/sync/sync.h"
#include "pkg/types/types.h"

namespace tts {

// "Retry-After" of the 503 answers: the queue is full, or the server stops.
inline constexpr std::string_view kRetryAfter = "5";

// What runs one audio request on the worker: the service's AudioHandler
// (see serveHttp), or a stand-in in tests. r is the request whose body
// decoded into the payload, without its body and with only the headers a
// download answer reads (see slimRequest).
using ProcessFunction = std::function<void(ResponseWriter&, const Request&, types::AudioPayload)>;

// One audio request waiting for processing.
struct AudioCall {
  std::unique_ptr<ResponseWriter> writer;
  Request request;  // without its body
  types::AudioPayload payload;
  std::chrono::steady_clock::time_point received = std::chrono::steady_clock::now();
};

enum class PushResult {
  kQueued,
  kFull,      // max_queued calls wait already: answer 503
  kStopping,  // the worker drains or has stopped: answer 503
};

// One thread that runs the queued calls in the order they arrived, and
// counts how long each took from its arrival to the end of its answer and
// how many it refused. A call is done when processing has handed its answer
// to the connection; the answer is written from there. Push, Drain,
// Draining, RefuseQueued, latencies, Queued and the refusal counts are
// thread-safe; Push never blocks on processing.
class AudioWorker {
 public:
  // At most max_queued calls wait (0: no bound).
  explicit AudioWorker(ProcessFunction process, size_t max_queued = 0);
  ~AudioWorker();  // Stop()
  AudioWorker(const AudioWorker&) = delete;
  AudioWorker& operator=(const AudioWorker&) = delete;

  // Queues a call unless the queue is full or the worker drains or has
  // stopped; a call that is not queued is dropped (its writer unused).
  // received, when set, sees the call first, under the queue's lock: what it
  // does comes before the decision on any later call and before Drain.
  PushResult Push(AudioCall call, const std::function<void(AudioCall&)>& received = {}) TTS_EXCLUDES(mu_);

  // Takes no more calls, goes on with the queued ones, and waits until the
  // queue is empty and no call is in progress, or the deadline passes:
  // true when all were done.
  bool Drain(std::chrono::steady_clock::time_point deadline) TTS_EXCLUDES(mu_);
  bool Draining() const { return draining_.load(std::memory_order_relaxed); }

  // Answers the calls still queued with 503 and "Retry-After", handing the
  // answers to their connections. Returns how many.
  size_t RefuseQueued() TTS_EXCLUDES(mu_);

  // Lets the call in progress finish, drops the calls still queued and joins
  // the thread. Calls that are dropped go away unanswered (their writers are
  // destroyed without Finish).
  void Stop() TTS_EXCLUDES(mu_);

  // The times of the calls processed so far.
  const LatencyHistogram& latencies() const { return latencies_; }

  // For the metrics page: the calls waiting now, and the calls refused
  // (answered 503) so far because the queue was full, or because the worker
  // drained or had stopped (Push) or the drain limit passed (RefuseQueued).
  size_t Queued() const TTS_EXCLUDES(mu_);
  uint64_t RefusedFull() const { return refused_full_.load(std::memory_order_relaxed); }
  uint64_t RefusedStopping() const { return refused_stopping_.load(std::memory_order_relaxed); }

 private:
  void Run() TTS_EXCLUDES(mu_);

  const ProcessFunction process_;
  const size_t max_queued_;
  LatencyHistogram latencies_;
  std::atomic<bool> draining_{false};
  std::atomic<uint64_t> refused_full_{0};
  std::atomic<uint64_t> refused_stopping_{0};
  mutable sync::Mutex mu_;
  sync::CondVar wake_;
  sync::CondVar idle_;
  std::deque<AudioCall> queue_ TTS_GUARDED_BY(mu_);
  bool busy_ TTS_GUARDED_BY(mu_) = false;  // a call is in progress
  bool stopping_ TTS_GUARDED_BY(mu_) = false;
  std::thread thread_;  // last: starts once the members above exist
};

}  // namespace tts
