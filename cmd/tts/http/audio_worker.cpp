// SPDX-License-Identifier: MIT
#include "cmd/tts/http/audio_worker.h"

#include <exception>
#include <utility>

#include "pkg/logging/logging.h"

namespace tts {

AudioWorker::AudioWorker(ProcessFunction process, size_t max_queued)
    : process_(std::move(process)), max_queued_(max_queued), thread_([this] { Run(); }) {}

AudioWorker::~AudioWorker() { Stop(); }

void AudioWorker::Stop() {
  std::deque<AudioCall> dropped;
  {
    sync::MutexLock lock(mu_);
    stopping_ = true;
    dropped.swap(queue_);
  }
  wake_.NotifyAll();
  if (thread_.joinable()) thread_.join();
}

PushResult AudioWorker::Push(AudioCall call, const std::function<void(AudioCall&)>& received) {
  PushResult result = PushResult::kQueued;
  {
    sync::MutexLock lock(mu_);
    if (received) received(call);
    if (stopping_ || Draining()) {
      result = PushResult::kStopping;
    } else if (max_queued_ > 0 && queue_.size() >= max_queued_) {
      result = PushResult::kFull;
    } else {
      queue_.push_back(std::move(call));
    }
  }
  if (result == PushResult::kQueued) wake_.NotifyOne();
  if (result == PushResult::kFull) refused_full_.fetch_add(1, std::memory_order_relaxed);
  if (result == PushResult::kStopping) refused_stopping_.fetch_add(1, std::memory_order_relaxed);
  // A call that was not queued is dropped here, outside the lock.
  return result;
}

size_t AudioWorker::Queued() const {
  sync::MutexLock lock(mu_);
  return queue_.size();
}

bool AudioWorker::Drain(std::chrono::steady_clock::time_point deadline) {
  sync::MutexLock lock(mu_);
  draining_.store(true, std::memory_order_relaxed);
  while (!queue_.empty() || busy_) {
    if (!idle_.WaitUntil(mu_, deadline)) return queue_.empty() && !busy_;
  }
  return true;
}

size_t AudioWorker::RefuseQueued() {
  std::deque<AudioCall> refused;
  {
    sync::MutexLock lock(mu_);
    refused.swap(queue_);
  }
  refused_stopping_.fetch_add(refused.size(), std::memory_order_relaxed);
  for (AudioCall& call : refused) {
    http::response<http::string_body> res{http::status::service_unavailable, call.request.version()};
    res.set(http::field::retry_after, std::string(kRetryAfter));
    res.content_length(0);
    call.writer->Send(std::move(res));
    call.writer->Finish(true, nullptr);
  }
  {
    sync::MutexLock lock(mu_);
    if (queue_.empty() && !busy_) idle_.NotifyAll();
  }
  return refused.size();
}

void AudioWorker::Run() {
  while (true) {
    AudioCall call;
    {
      sync::MutexLock lock(mu_);
      busy_ = false;
      if (queue_.empty()) idle_.NotifyAll();
      while (!stopping_ && queue_.empty()) wake_.Wait(mu_);
      if (stopping_) return;
      call = std::move(queue_.front());
      queue_.pop_front();
      busy_ = true;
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
      latencies_.Observe(std::chrono::steady_clock::now() - received);
    });
  }
}

}  // namespace tts
