// SPDX-License-Identifier: MIT
// The metrics page's own part: how long audio requests take, as a
// Prometheus histogram, the audio queue, the connections cut, and the
// process.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/sync/sync.h"

namespace tts {

// Durations counted into fixed buckets, as a Prometheus histogram of the
// given name and help text. Thread-safe.
class LatencyHistogram {
 public:
  // Upper bounds of the buckets, in seconds; +Inf follows.
  static constexpr std::array<double, 11> kBounds = {0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60, 120};

  LatencyHistogram(std::string_view name, std::string_view help) : name_(name), help_(help) {}

  void Observe(std::chrono::steady_clock::duration d) TTS_EXCLUDES(mu_);

  // The histogram in Prometheus' text format (HELP, TYPE, cumulative
  // buckets, sum, count), ending with a line feed.
  std::string Text() const TTS_EXCLUDES(mu_);

 private:
  const std::string name_;
  const std::string help_;
  mutable sync::Mutex mu_;
  std::array<uint64_t, kBounds.size() + 1> counts_ TTS_GUARDED_BY(mu_){};  // the last is +Inf
  double sum_ TTS_GUARDED_BY(mu_) = 0;
};

// The audio queue: "tts_audio_requests_queued" (gauge) and
// "tts_unavailable_answers_total" (counter) with reason "queue_full" and
// "stopping", in Prometheus' text format.
std::string QueueMetricsText(size_t queued, uint64_t refused_full, uint64_t refused_stopping);

// The queue of each lane, when there are several: "tts_voice_requests_queued"
// (gauge) with the lane's name as label "voice"; empty for one lane.
std::string LaneQueueMetricsText(const std::vector<std::pair<std::string, size_t>>& lanes);

// Connections closed because their client was too slow, by reason:
// "header_timeout" (the request header took too long), "body_timeout" (a
// piece of the body did), "write_timeout" (the client took no byte of the
// answer for the write time-out), "send_rate" (it fell below the minimum
// send rate). A connection idle between requests is not counted. Thread-safe.
class ClientCuts {
 public:
  enum Reason { kHeaderTimeout, kBodyTimeout, kWriteTimeout, kSendRate, kReasonCount };

  void Count(Reason reason) { counts_[reason].fetch_add(1, std::memory_order_relaxed); }
  // "tts_clients_cut_total" with one line per reason, in Prometheus' text
  // format.
  std::string Text() const;

 private:
  std::array<std::atomic<uint64_t>, kReasonCount> counts_{};
};

// The standard process metrics of this process, as Prometheus' client
// libraries name them: process_cpu_seconds_total,
// process_resident_memory_bytes, process_open_fds, process_max_fds,
// process_start_time_seconds. Read from /proc/self only (a unit's
// ProcSubset=pid leaves that) and getrlimit; a value that cannot be read is
// left out.
std::string ProcessMetricsText();

// The Content-Type of Prometheus' text format.
inline constexpr const char* kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace tts
