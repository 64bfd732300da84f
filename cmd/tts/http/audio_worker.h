// SPDX-License-Identifier: MIT
// The audio worker: the threads that process audio requests, one per lane
// (a voice, or voices that share one engine), each in the order its requests
// arrived.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string_view>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cmd/tts/http/metrics.h"
#include "cmd/tts/http/response_writer.h"
#include "pkg/sync/sync.h"
#include "pkg/types/types.h"

namespace tts {

// "Retry-After" of the 503 answers: the queue is full, or the server stops.
inline constexpr std::string_view kRetryAfter = "5";
// The reasons of those answers, in "Tts-Error".
inline constexpr std::string_view kQueueFull = "the audio request queue is full";
inline constexpr std::string_view kStoppingReason = "the service is stopping";

// What runs one audio request on the worker: the service's AudioHandler
// (see serveHttp), or a stand-in in tests. r is the request whose body
// decoded into the payload, without its body and with only the headers a
// download answer reads (see slimRequest).
using ProcessFunction = std::function<void(ResponseWriter&, const Request&, types::AudioPayload)>;

// The lane of a request, from 0 (a number past the last lane is the last);
// called on an I/O thread, so it must not block.
using LaneFunction = std::function<size_t(const types::AudioPayload&)>;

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

// A thread per lane that runs the lane's queued calls in the order they
// arrived, and counts how long each took from its arrival to the end of its
// answer and how many it refused. Calls of different lanes run at the same
// time. A call is done when processing has handed its answer to the
// connection; the answer is written from there. Push, Drain, Draining,
// RefuseQueued, latencies, Queued, QueuedByLane and the refusal counts are
// thread-safe; Push never blocks on processing.
class AudioWorker {
 public:
  // At most max_queued calls wait in each lane (0: no bound). lanes names
  // the lanes (empty: one lane, named ""); lane_of gives a call's lane
  // (unset: the first).
  explicit AudioWorker(ProcessFunction process, size_t max_queued = 0, std::vector<std::string> lanes = {},
                       LaneFunction lane_of = {});
  ~AudioWorker();  // Stop()
  AudioWorker(const AudioWorker&) = delete;
  AudioWorker& operator=(const AudioWorker&) = delete;

  // Queues a call unless the queue is full or the worker drains or has
  // stopped; a call that is not queued is dropped (its writer unused).
  // received, when set, sees the call first, under the queue's lock: what it
  // does comes before the decision on any later call and before Drain.
  PushResult Push(AudioCall call, const std::function<void(AudioCall&)>& received = {}) TTS_EXCLUDES(mu_);

  // Takes no more calls, goes on with the queued ones, and waits until the
  // queues are empty and no call is in progress, or the deadline passes:
  // true when all were done.
  bool Drain(std::chrono::steady_clock::time_point deadline) TTS_EXCLUDES(mu_);
  bool Draining() const { return draining_.load(std::memory_order_relaxed); }

  // Answers the calls still queued with 503 and "Retry-After", handing the
  // answers to their connections. Returns how many.
  size_t RefuseQueued() TTS_EXCLUDES(mu_);

  // Lets the calls in progress finish, drops the calls still queued and joins
  // the threads. Calls that are dropped go away unanswered (their writers are
  // destroyed without Finish).
  void Stop() TTS_EXCLUDES(mu_);

  // The times of the calls processed so far.
  const LatencyHistogram& latencies() const { return latencies_; }
  // The connections of this server cut for a slow client, counted by the
  // connections themselves; kept here with the server's other counters.
  ClientCuts& cuts() { return cuts_; }
  const ClientCuts& cuts() const { return cuts_; }

  // For the metrics page: the calls waiting now, and the calls refused
  // (answered 503) so far because the queue was full, or because the worker
  // drained or had stopped (Push) or the drain limit passed (RefuseQueued).
  size_t Queued() const TTS_EXCLUDES(mu_);
  // The calls waiting now in each lane, with the lane's name.
  std::vector<std::pair<std::string, size_t>> QueuedByLane() const TTS_EXCLUDES(mu_);
  uint64_t RefusedFull() const { return refused_full_.load(std::memory_order_relaxed); }
  uint64_t RefusedStopping() const { return refused_stopping_.load(std::memory_order_relaxed); }
  // Requests refused (403) before they reached the queue because they came
  // from a foreign web page; counted by the connections.
  void CountForeignOrigin() { refused_origin_.fetch_add(1, std::memory_order_relaxed); }
  uint64_t RefusedForeignOrigin() const { return refused_origin_.load(std::memory_order_relaxed); }
  // Requests refused (401) before they reached the queue for want of a
  // valid API key; counted by the connections, apart from bad calls.
  void CountUnauthorized() { refused_key_.fetch_add(1, std::memory_order_relaxed); }
  uint64_t RefusedUnauthorized() const { return refused_key_.load(std::memory_order_relaxed); }

 private:
  struct Lane {
    std::string name;
    sync::CondVar wake;
    std::deque<AudioCall> queue;
    bool busy = false;  // a call is in progress
    std::thread thread;
  };

  void Run(Lane& lane) TTS_EXCLUDES(mu_);
  bool Idle() const TTS_REQUIRES(mu_);

  const ProcessFunction process_;
  const size_t max_queued_;
  const LaneFunction lane_of_;
  LatencyHistogram latencies_{"tts_audio_request_duration_seconds",
                              "Time from receiving an audio request to the end of its answer."};
  ClientCuts cuts_;
  std::atomic<bool> draining_{false};
  std::atomic<uint64_t> refused_full_{0};
  std::atomic<uint64_t> refused_stopping_{0};
  std::atomic<uint64_t> refused_origin_{0};
  std::atomic<uint64_t> refused_key_{0};
  mutable sync::Mutex mu_;
  sync::CondVar idle_;
  bool stopping_ TTS_GUARDED_BY(mu_) = false;
  // Made by the constructor and unchanged after it; each lane's queue and
  // busy flag are used under mu_ only (Lane cannot name mu_ for the
  // analysis). The threads start once the members above exist.
  std::vector<std::unique_ptr<Lane>> lanes_;
};

}  // namespace tts
