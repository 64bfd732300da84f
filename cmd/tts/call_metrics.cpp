// SPDX-License-Identifier: MIT
#include "cmd/tts/call_metrics.h"

#include <fmt/format.h>

namespace tts {

// Builds the metrics page's text from one relaxed load of each counter, taking no lock here, so
// counts still moving may come from slightly different moments.
std::string CallMetrics::Text(bool cache) const {
  // Indexed by Outcome, so the order must follow the enum: kClientGone is 3 and prints as
  // "client_gone".
  static constexpr const char* kOutcomes[kOutcomeCount] = {"good", "refused", "failed", "client_gone"};
  std::string out =
      "# HELP tts_audio_requests_total Audio requests processed, by outcome (503 answers: "
      "tts_unavailable_answers_total).\n"
      "# TYPE tts_audio_requests_total counter\n";
  for (int i = 0; i < kOutcomeCount; ++i) {
    // Doubled braces come out as single ones, giving {outcome="good"}; outcomes not yet seen still
    // print, as 0.
    out += fmt::format("tts_audio_requests_total{{outcome=\"{}\"}} {}\n", kOutcomes[i],
                       outcomes_[static_cast<size_t>(i)].load(std::memory_order_relaxed));
  }
  // With the cache off both counters are left out, not shown as 0.
  if (cache) {
    out += fmt::format(
        "# HELP tts_cache_hits_total Audio requests answered from the cache.\n"
        "# TYPE tts_cache_hits_total counter\ntts_cache_hits_total {}\n"
        "# HELP tts_cache_misses_total Audio requests the cache could not answer.\n"
        "# TYPE tts_cache_misses_total counter\ntts_cache_misses_total {}\n",
        hits_.load(std::memory_order_relaxed), misses_.load(std::memory_order_relaxed));
  }
  return out + engine_.Text() + sox_.Text();
}

}  // namespace tts
