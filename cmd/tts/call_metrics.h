// SPDX-License-Identifier: MIT
// What request processing shows on the metrics page besides the call
// counters: the outcome of each audio request, the cache's hits and misses,
// and how long the engine and sox took.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "cmd/tts/http/metrics.h"

namespace tts {

// Updated by processing, read by the metrics page on an I/O thread; takes
// no lock of the service (which a call holds for its whole length).
// Thread-safe.
class CallMetrics {
 public:
  enum Outcome {
    kGood,        // audio made (also served from the cache)
    kRefused,     // answered 4xx: the request asked for what cannot be made
    kFailed,      // answered 500
    kClientGone,  // the client hung up while the request waited: not processed
    kOutcomeCount
  };

  void Count(Outcome outcome) { outcomes_[outcome].fetch_add(1, std::memory_order_relaxed); }
  void CacheHit() { hits_.fetch_add(1, std::memory_order_relaxed); }
  void CacheMiss() { misses_.fetch_add(1, std::memory_order_relaxed); }
  void EngineTook(std::chrono::steady_clock::duration d) { engine_.Observe(d); }
  void SoxTook(std::chrono::steady_clock::duration d) { sox_.Observe(d); }

  // tts_audio_requests_total{outcome}, tts_cache_hits_total,
  // tts_cache_misses_total (with cache set: the cache is on),
  // tts_engine_duration_seconds and tts_sox_duration_seconds, in
  // Prometheus' text format.
  std::string Text(bool cache) const;

 private:
  std::array<std::atomic<uint64_t>, kOutcomeCount> outcomes_{};
  std::atomic<uint64_t> hits_{0};
  std::atomic<uint64_t> misses_{0};
  LatencyHistogram engine_{"tts_engine_duration_seconds", "Time the engine took to speak a message."};
  LatencyHistogram sox_{"tts_sox_duration_seconds", "Time sox took to make the answer's audio."};
};

}  // namespace tts
