#include "cmd/tts/http/dispatch_audio.h"

#include <exception>
#include <utility>

#include "pkg/logging/logging.h"
#include "pkg/types/types.h"

namespace tts {

AudioWorker::AudioWorker(ProcessFunction process, size_t max_queued, LatencyObserver observe)
    : process_(std::move(process)),
      max_queued_(max_queued),
      observe_(std::move(observe)),
      thread_([this] { Run(); }) {}

AudioWorker::~AudioWorker() { Stop(); }

void AudioWorker::Stop() {
  std::deque<AudioCall> dropped;
  {
    std::scoped_lock lock(mu_);
    stopping_ = true;
    dropped.swap(queue_);
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

PushResult AudioWorker::Push(AudioCall call, const std::function<void(AudioCall&)>& received) {
  PushResult result = PushResult::kQueued;
  {
    std::scoped_lock lock(mu_);
    if (received) received(call);
    if (stopping_ || Draining()) {
      result = PushResult::kStopping;
    } else if (max_queued_ > 0 && queue_.size() >= max_queued_) {
      result = PushResult::kFull;
    } else {
      queue_.push_back(std::move(call));
    }
  }
  if (result == PushResult::kQueued) wake_.notify_one();
  // A call that was not queued is dropped here, outside the lock.
  return result;
}

bool AudioWorker::Drain(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  draining_.store(true, std::memory_order_relaxed);
  return idle_.wait_until(lock, deadline, [this] { return queue_.empty() && !busy_; });
}

size_t AudioWorker::RefuseQueued() {
  std::deque<AudioCall> refused;
  {
    std::scoped_lock lock(mu_);
    refused.swap(queue_);
  }
  for (AudioCall& call : refused) {
    http::response<http::string_body> res{http::status::service_unavailable, call.request.version()};
    res.set(http::field::retry_after, std::string(kRetryAfter));
    res.content_length(0);
    call.writer->Send(std::move(res));
    call.writer->Finish(true);
  }
  {
    std::scoped_lock lock(mu_);
    if (queue_.empty() && !busy_) idle_.notify_all();
  }
  return refused.size();
}

void AudioWorker::Run() {
  while (true) {
    AudioCall call;
    {
      std::unique_lock lock(mu_);
      busy_ = false;
      if (queue_.empty()) idle_.notify_all();
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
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
    call.writer->Finish(completed);
    if (observe_) observe_(std::chrono::steady_clock::now() - call.received);
  }
}

Request slimRequest(const Request& r) {
  static constexpr http::field kKept[] = {
      http::field::range,         http::field::if_range,          http::field::if_match,
      http::field::if_none_match, http::field::if_modified_since, http::field::if_unmodified_since,
  };
  Request slim;
  slim.version(r.version());
  slim.method_string(r.method_string());
  slim.target(r.target());
  for (const http::field name : kKept) {
    for (auto [it, end] = r.equal_range(name); it != end; ++it) slim.insert(name, it->value());
  }
  return slim;
}

PushResult dispatchAudio(AudioWorker& worker, std::unique_ptr<CallWriter> w, Request r) {
  auto decoded = types::DecodeAudioPayload(r.body());
  types::AudioPayload payload = decoded ? std::move(*decoded) : types::AudioPayload{};
  // The body (up to the body limit) is not kept while the call waits: only
  // what the answer needs.
  Request slim = slimRequest(r);
  r = Request();
  const size_t limit = worker.max_message_length();
  const PushResult result = worker.Push(
      AudioCall{std::move(w), std::move(slim), std::move(payload)}, [limit](AudioCall& call) {
        const types::CreateAudio& c = call.payload.CreateAudio;
        logging::Infof("Received call of type {} ({})", c.Type, c.Message);
        // Nor is a message too long to be processed kept whole: what is
        // left of it is still too long.
        std::string& message = call.payload.CreateAudio.Message;
        if (limit > 0 && message.size() > limit) {
          message.resize(limit + 1);
          message.shrink_to_fit();
        }
      });
  if (result == PushResult::kFull) logging::Warnf("Refused call: the audio request queue is full");
  return result;
}

}  // namespace tts
