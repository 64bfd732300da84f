// SPDX-License-Identifier: MIT
#include "cmd/tts/http/metrics.h"

#include <dirent.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <vector>

#include <fmt/format.h>

#include "cmd/tts/http/http.h"

namespace tts {

// Collects counts and renders them as Prometheus text, HELP and TYPE lines included. A histogram
// observation goes into a single bucket, and the running totals the format needs are built only
// when the text is made. The histogram uses a mutex because its buckets and sum must agree, while
// the counters of ClientCuts stand alone and are relaxed atomics. The process figures are read
// afresh on each call, and a figure that cannot be obtained is left out.
void LatencyHistogram::Observe(std::chrono::steady_clock::duration d) {
  const double seconds = std::chrono::duration<double>(d).count();
  // A value equal to a bound stays in that bound's bucket, as "le" means less or equal. One above
  // the last bound ends at index kBounds.size(), the extra slot behind "+Inf".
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
    // Copies counts and sum as of one moment; the formatting then runs without the lock, so it
    // does not hold up Observe.
    sync::MutexLock lock(mu_);
    counts = counts_;
    sum = sum_;
  }
  const std::string& kName = name_;
  std::string out = fmt::format("# HELP {0} {1}\n# TYPE {0} histogram\n", kName, help_);
  uint64_t cumulative = 0;
  for (size_t i = 0; i < kBounds.size(); ++i) {
    // Each line includes the buckets below it: with two bounds and counts 2, 3 and 1, the lines
    // read 2, 5 and, for "+Inf", 6.
    cumulative += counts[i];
    out += fmt::format("{}_bucket{{le=\"{}\"}} {}\n", kName, kBounds[i], cumulative);
  }
  cumulative += counts[kBounds.size()];
  out += fmt::format("{}_bucket{{le=\"+Inf\"}} {}\n", kName, cumulative);
  // The count reuses the running total, so it equals the "+Inf" bucket.
  out += fmt::format("{}_sum {}\n{}_count {}\n", kName, sum, kName, cumulative);
  return out;
}

std::string QueueMetricsText(size_t queued, uint64_t refused_full, uint64_t refused_stopping) {
  return fmt::format(
      "# HELP tts_audio_requests_queued Audio requests waiting for processing.\n"
      "# TYPE tts_audio_requests_queued gauge\n"
      "tts_audio_requests_queued {}\n"
      "# HELP tts_unavailable_answers_total Audio requests answered 503, by reason.\n"
      "# TYPE tts_unavailable_answers_total counter\n"
      "tts_unavailable_answers_total{{reason=\"queue_full\"}} {}\n"
      "tts_unavailable_answers_total{{reason=\"stopping\"}} {}\n",
      queued, refused_full, refused_stopping);
}

std::string LaneQueueMetricsText(const std::vector<std::pair<std::string, size_t>>& lanes) {
  // With fewer than two lanes even the HELP and TYPE lines are left out.
  if (lanes.size() < 2) return {};
  std::string text =
      "# HELP tts_voice_requests_queued Audio requests waiting for processing, by voice.\n"
      "# TYPE tts_voice_requests_queued gauge\n";
  for (const auto& [name, queued] : lanes) {
    text += fmt::format("tts_voice_requests_queued{{voice=\"{}\"}} {}\n", PrometheusLabelValue(name), queued);
  }
  return text;
}

std::string ClientCuts::Text() const {
  // Entry i labels counts_[i], so the order here must match the indexes under which cuts are
  // counted.
  static constexpr const char* kReasons[kReasonCount] = {"header_timeout", "body_timeout", "write_timeout",
                                                         "send_rate"};
  std::string out =
      "# HELP tts_clients_cut_total Connections closed because their client was too slow, by reason.\n"
      "# TYPE tts_clients_cut_total counter\n";
  for (int i = 0; i < kReasonCount; ++i) {
    out += fmt::format("tts_clients_cut_total{{reason=\"{}\"}} {}\n", kReasons[i],
                       counts_[static_cast<size_t>(i)].load(std::memory_order_relaxed));
  }
  return out;
}

namespace {

// The fields of /proc/self/stat after the command name, from the state on
// (field 3 of proc(5) is [0]); empty when it cannot be read.
std::vector<std::string> statFields() {
  std::ifstream in("/proc/self/stat");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name may itself contain spaces and parentheses, so the last ")" ends it: "42 (a)
  // b) S 1" leaves "S 1".
  const size_t end_of_name = text.rfind(')');
  if (end_of_name == std::string::npos) return {};
  std::istringstream rest(text.substr(end_of_name + 1));
  std::vector<std::string> fields;
  for (std::string field; rest >> field;) fields.push_back(field);
  return fields;
}

double seconds(const timespec& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9; }

}  // namespace

std::string ProcessMetricsText() {
  std::string out;
  const long page = ::sysconf(_SC_PAGESIZE);
  const long ticks = ::sysconf(_SC_CLK_TCK);
  const std::vector<std::string> stat = statFields();
  // proc(5): utime and stime are fields 14 and 15, in clock ticks.
  if (stat.size() > 12 && ticks > 0) {
    // Field n is at index n - 3, hence 11 and 12. With 100 ticks a second, 250 user and 50 system
    // ticks give 3 seconds.
    const double cpu = static_cast<double>(std::strtoull(stat[11].c_str(), nullptr, 10) +
                                           std::strtoull(stat[12].c_str(), nullptr, 10)) /
                       static_cast<double>(ticks);
    out += fmt::format(
        "# HELP process_cpu_seconds_total Total user and system CPU time spent in seconds.\n"
        "# TYPE process_cpu_seconds_total counter\n"
        "process_cpu_seconds_total {}\n",
        cpu);
  }
  // proc(5): rss is field 24, starttime field 22 (clock ticks after boot).
  if (stat.size() > 21 && page > 0) {
    // The kernel reports this field in pages, so it is multiplied by the page size.
    out += fmt::format(
        "# HELP process_resident_memory_bytes Resident memory size in bytes.\n"
        "# TYPE process_resident_memory_bytes gauge\n"
        "process_resident_memory_bytes {}\n",
        std::strtoull(stat[21].c_str(), nullptr, 10) * static_cast<unsigned long long>(page));
  }
  if (const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir("/proc/self/fd"), ::closedir); dir) {
    // Adds one for each entry whose name does not start with a dot, which passes over "." and
    // "..".
    size_t open = 0;
    while (const dirent* entry = ::readdir(dir.get())) open += entry->d_name[0] != '.';
    out += fmt::format(
        "# HELP process_open_fds Number of open file descriptors.\n"
        "# TYPE process_open_fds gauge\n"
        "process_open_fds {}\n",
        open - 1);  // less the one reading the directory
  }
  // An unlimited setting has no number to report, so the metric is left out.
  if (rlimit limit{}; ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    out += fmt::format(
        "# HELP process_max_fds Maximum number of open file descriptors.\n"
        "# TYPE process_max_fds gauge\n"
        "process_max_fds {}\n",
        static_cast<unsigned long long>(limit.rlim_cur));
  }
  timespec boot{}, now{};
  if (stat.size() > 19 && ticks > 0 && ::clock_gettime(CLOCK_BOOTTIME, &boot) == 0 &&
      ::clock_gettime(CLOCK_REALTIME, &now) == 0) {
    // The start is known only relative to boot, so the process's age is taken from the wall clock.
    // With 300 seconds since boot, a start at 250 and a wall clock of 1000, the age is 50 and the
    // result 950.
    const double since_boot = static_cast<double>(std::strtoull(stat[19].c_str(), nullptr, 10)) / static_cast<double>(ticks);
    out += fmt::format(
        "# HELP process_start_time_seconds Start time of the process since unix epoch in seconds.\n"
        "# TYPE process_start_time_seconds gauge\n"
        "process_start_time_seconds {:.2f}\n",
        seconds(now) - (seconds(boot) - since_boot));
  }
  return out;
}

// Escapes the characters that would end a quoted label value or its line: a backslash or quote
// gets a backslash in front, and a newline becomes a backslash and "n". Other bytes pass
// unchanged.
std::string PrometheusLabelValue(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace tts
