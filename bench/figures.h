// SPDX-License-Identifier: MIT
// What the benchmarks share: the sentence they speak, and the figures they
// take of a series of samples and of a process.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace tts::bench {

// Twenty words, the length of a typical announcement.
inline constexpr char kSentence[] =
    "The quick brown fox jumps over the lazy dog while the sun sets slowly behind the quiet "
    "green hills tonight.";

inline double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The sample below which a fraction p (0 to 1) of the samples lie.
inline double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// CPU time (user and system) of process pid so far, in ms, from
// /proc/pid/stat; with_children adds that of its children it has waited
// for (sox, say). 0 when the process is gone.
inline double CpuMs(pid_t pid, bool with_children) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t name_end = stat.rfind(')');
  if (name_end == std::string::npos) return 0;
  std::istringstream fields(stat.substr(name_end + 2));  // from field 3 on
  const std::vector<std::string> f((std::istream_iterator<std::string>(fields)), std::istream_iterator<std::string>());
  if (f.size() < 15) return 0;
  double ticks = std::stod(f[11]) + std::stod(f[12]);     // utime, stime
  if (with_children) ticks += std::stod(f[13]) + std::stod(f[14]);  // cutime, cstime
  return ticks * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace tts::bench
