#include "cmd/tts/http/metrics.h"

#include <fmt/format.h>

namespace tts {

void LatencyHistogram::Observe(std::chrono::steady_clock::duration d) {
  const double seconds = std::chrono::duration<double>(d).count();
  size_t bucket = 0;
  while (bucket < kBounds.size() && seconds > kBounds[bucket]) ++bucket;
  sync::MutexLock lock(mu_);
  ++counts_[bucket];
  sum_ += seconds;
}

std::string LatencyHistogram::Text() const {
  std::array<uint64_t, kBounds.size() + 1> counts;
  double sum = 0;
  {
    sync::MutexLock lock(mu_);
    counts = counts_;
    sum = sum_;
  }
  constexpr const char* kName = "tts_audio_request_duration_seconds";
  std::string out = fmt::format(
      "# HELP {0} Time from receiving an audio request to the end of its answer.\n# TYPE {0} histogram\n", kName);
  uint64_t cumulative = 0;
  for (size_t i = 0; i < kBounds.size(); ++i) {
    cumulative += counts[i];
    out += fmt::format("{}_bucket{{le=\"{}\"}} {}\n", kName, kBounds[i], cumulative);
  }
  cumulative += counts[kBounds.size()];
  out += fmt::format("{}_bucket{{le=\"+Inf\"}} {}\n", kName, cumulative);
  out += fmt::format("{}_sum {}\n{}_count {}\n", kName, sum, kName, cumulative);
  return out;
}

}  // namespace tts
