#include "cmd/tts/http/dispatch_audio.h"

#include <exception>

#include "pkg/logging/logging.h"
#include "pkg/types/types.h"

namespace tts {

AudioWorker::AudioWorker(ProcessFunction process) : process_(std::move(process)), thread_([this] { Run(); }) {}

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

void AudioWorker::Push(AudioCall call) {
  {
    std::scoped_lock lock(mu_);
    if (!stopping_) queue_.push_back(std::move(call));
  }
  wake_.notify_one();
  // A call that was not queued is dropped here, outside the lock.
}

void AudioWorker::Run() {
  while (true) {
    AudioCall call;
    {
      std::unique_lock lock(mu_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      call = std::move(queue_.front());
      queue_.pop_front();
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
  }
}

void dispatchAudio(AudioWorker& worker, std::unique_ptr<CallWriter> w, Request r) {
  auto decoded = types::DecodeAudioPayload(r.body());
  types::AudioPayload payload = decoded ? std::move(*decoded) : types::AudioPayload{};
  logging::Infof("Received call of type {} ({})", payload.CreateAudio.Type, payload.CreateAudio.Message);
  worker.Push(AudioCall{std::move(w), std::move(r), std::move(payload)});
}

}  // namespace tts
