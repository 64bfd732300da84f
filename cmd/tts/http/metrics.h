// The metrics page's own part: how long audio requests take, as a
// Prometheus histogram.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>

#include "pkg/sync/sync.h"

namespace tts {

// Times of audio requests, from their arrival at the worker's queue to the
// end of their answer, counted into fixed buckets. Thread-safe.
class LatencyHistogram {
 public:
  // Upper bounds of the buckets, in seconds; +Inf follows.
  static constexpr std::array<double, 11> kBounds = {0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60, 120};

  void Observe(std::chrono::steady_clock::duration d) TTS_EXCLUDES(mu_);

  // The histogram "tts_audio_request_duration_seconds" in Prometheus' text
  // format (HELP, TYPE, cumulative buckets, sum, count), ending with a line
  // feed.
  std::string Text() const TTS_EXCLUDES(mu_);

 private:
  mutable sync::Mutex mu_;
  std::array<uint64_t, kBounds.size() + 1> counts_ TTS_GUARDED_BY(mu_){};  // the last is +Inf
  double sum_ TTS_GUARDED_BY(mu_) = 0;
};

// The Content-Type of Prometheus' text format.
inline constexpr const char* kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace tts
