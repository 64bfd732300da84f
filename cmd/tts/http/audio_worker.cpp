// SPDX-License-Identifier: MIT
#include "cmd/tts/http/audio_worker.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "cmd/tts/http/http.h"
#include "pkg/logging/logging.h"

namespace tts {

// Runs audio calls on one thread per lane. Push places a call in its lane's queue, that lane's Run
// loop takes it out and processes it, and Finish passes the completion on to the writer. One mutex
// covers the queues, the busy flags and stopping_, while each lane has its own condition variable,
// so a push wakes only the thread concerned. Stop discards waiting calls, so a shutdown that is to
// answer them has to call Drain and RefuseQueued first.
AudioWorker::AudioWorker(ProcessFunction process, size_t max_queued, std::vector<std::string> lanes,
                         LaneFunction lane_of)
    : process_(std::move(process)), max_queued_(max_queued), lane_of_(std::move(lane_of)) {
  // Keeps at least one lane in existence, which Push relies on for front() and for size() - 1.
  if (lanes.empty()) lanes.emplace_back();
  for (std::string& name : lanes) {
    lanes_.push_back(std::make_unique<Lane>());
    lanes_.back()->name = std::move(name);
  }
  // Threads start only once the vector is complete, because Run calls Idle, which walks all the
  // lanes.
  for (auto& lane : lanes_) lane->thread = std::thread([this, l = lane.get()] { Run(*l); });
}

AudioWorker::~AudioWorker() { Stop(); }

void AudioWorker::Stop() {
  // Declared outside the locked block, so the dropped writers are destroyed after the joins and
  // without mu_ held.
  std::deque<AudioCall> dropped;
  {
    sync::MutexLock lock(mu_);
    stopping_ = true;
    for (auto& lane : lanes_) {
      for (AudioCall& call : lane->queue) dropped.push_back(std::move(call));
      lane->queue.clear();
    }
  }
  for (auto& lane : lanes_) lane->wake.NotifyAll();
  for (auto& lane : lanes_) {
    // The joinable test lets Stop run twice, as when the destructor follows an explicit call.
    if (lane->thread.joinable()) lane->thread.join();
  }
}

bool AudioWorker::Idle() const {
  return std::all_of(lanes_.begin(), lanes_.end(), [](const auto& l) { return l->queue.empty() && !l->busy; });
}

PushResult AudioWorker::Push(AudioCall call, const std::function<void(AudioCall&)>& received) {
  PushResult result = PushResult::kQueued;
  Lane* lane = nullptr;
  {
    sync::MutexLock lock(mu_);
    if (received) received(call);
    lane = lanes_.front().get();
    // With three lanes, an index of 7 becomes 2. The lane is chosen after received has run, so
    // lane_of_ sees any change made there.
    if (lane_of_) lane = lanes_[std::min(lane_of_(call.payload), lanes_.size() - 1)].get();
    // Tested before the bound, so a full lane counts as stopping during a drain.
    if (stopping_ || Draining()) {
      result = PushResult::kStopping;
    } else if (max_queued_ > 0 && lane->queue.size() >= max_queued_) {
      result = PushResult::kFull;
    } else {
      lane->queue.push_back(std::move(call));
    }
  }
  if (result == PushResult::kQueued) lane->wake.NotifyOne();
  if (result == PushResult::kFull) refused_full_.fetch_add(1, std::memory_order_relaxed);
  if (result == PushResult::kStopping) refused_stopping_.fetch_add(1, std::memory_order_relaxed);
  // A call that was not queued is dropped here, outside the lock.
  return result;
}

size_t AudioWorker::Queued() const {
  sync::MutexLock lock(mu_);
  size_t queued = 0;
  for (const auto& lane : lanes_) queued += lane->queue.size();
  return queued;
}

std::vector<std::pair<std::string, size_t>> AudioWorker::QueuedByLane() const {
  sync::MutexLock lock(mu_);
  std::vector<std::pair<std::string, size_t>> queued;
  for (const auto& lane : lanes_) queued.emplace_back(lane->name, lane->queue.size());
  return queued;
}

bool AudioWorker::Drain(std::chrono::steady_clock::time_point deadline) {
  sync::MutexLock lock(mu_);
  draining_.store(true, std::memory_order_relaxed);
  while (!Idle()) {
    // On a time-out the state is checked once more, since the last call may have ended right at
    // the deadline.
    if (!idle_.WaitUntil(mu_, deadline)) return Idle();
  }
  return true;
}

size_t AudioWorker::RefuseQueued() {
  std::deque<AudioCall> refused;
  {
    sync::MutexLock lock(mu_);
    for (auto& lane : lanes_) {
      for (AudioCall& call : lane->queue) refused.push_back(std::move(call));
      lane->queue.clear();
    }
  }
  refused_stopping_.fetch_add(refused.size(), std::memory_order_relaxed);
  for (AudioCall& call : refused) {
    http::response<http::string_body> res{http::status::service_unavailable, call.request.version()};
    res.set(http::field::retry_after, std::string(kRetryAfter));
    res.set(boost::beast::string_view(kErrorHeader.data(), kErrorHeader.size()), std::string(kStoppingReason));
    res.content_length(0);
    call.writer->Send(std::move(res));
    call.writer->Finish(true, nullptr);
  }
  {
    sync::MutexLock lock(mu_);
    // Emptying the queues may itself have made the worker idle, so a waiting Drain is woken from
    // here too.
    if (Idle()) idle_.NotifyAll();
  }
  return refused.size();
}

void AudioWorker::Run(Lane& lane) {
  while (true) {
    AudioCall call;
    {
      sync::MutexLock lock(mu_);
      lane.busy = false;
      if (Idle()) idle_.NotifyAll();
      while (!stopping_ && lane.queue.empty()) lane.wake.Wait(mu_);
      if (stopping_) return;
      call = std::move(lane.queue.front());
      lane.queue.pop_front();
      // Set under the same lock as the pop, so Idle never finds the call in neither place.
      lane.busy = true;
    }
    bool completed = true;
    try {
      process_(*call.writer, call.request, std::move(call.payload));
    } catch (const std::exception& e) {
      // The connection closes without an answer; the service goes on.
      logging::Errorf("audio request failed: {}", e.what());
      completed = false;
    }
    // Timed to the end of the answer, which the connection writes on its own.
    call.writer->Finish(completed, [this, received = call.received] {
      // received is captured by value because call is gone after this pass of the loop.
      latencies_.Observe(std::chrono::steady_clock::now() - received);
    });
  }
}

}  // namespace tts
