// SPDX-License-Identifier: MIT
#include "cmd/tts/recode.h"

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <string_view>

#include <fmt/format.h>

#include "cmd/tts/subprocess.h"
#include "pkg/logging/logging.h"

namespace tts {
namespace {

std::string fileOperand(std::string_view path) {
  if (path.starts_with('-')) return "./" + std::string(path);
  return std::string(path);
}

// "%f": fixed point, six decimals, rounded as printf rounds.
std::string normArgument(double gain) {
  char buf[512];
  std::snprintf(buf, sizeof buf, "--norm=%f", gain);
  return buf;
}

uint64_t fileSize(std::string_view path) {
  struct stat st {};
  if (::stat(std::string(path).c_str(), &st) != 0 || st.st_size < 0) return 0;
  return static_cast<uint64_t>(st.st_size);
}

uint64_t saturatingMul(uint64_t a, uint64_t b) {
  if (a != 0 && b > std::numeric_limits<uint64_t>::max() / a) return std::numeric_limits<uint64_t>::max();
  return a * b;
}

uint64_t ceilDiv(uint64_t a, uint64_t b) { return a / b + (a % b != 0); }

}  // namespace

uint64_t recodeOutputLimit(uint64_t input_bytes, const RecodeJob& job, uint64_t floor) {
  // |rate| without overflow for the most negative value.
  const uint64_t rate =
      job.rate < 0 ? uint64_t{0} - static_cast<uint64_t>(job.rate) : static_cast<uint64_t>(job.rate);
  const uint64_t rate_factor = std::max<uint64_t>(1, ceilDiv(std::min<uint64_t>(rate, 1'000'000), 8000));
  const uint64_t depth_factor = std::max<uint64_t>(1, ceilDiv(std::min<uint64_t>(job.depth, 64), 8));
  const uint64_t need = saturatingMul(saturatingMul(saturatingMul(input_bytes, 4), rate_factor), depth_factor);
  return std::max(floor, need);
}

std::vector<std::string> recodeArguments(const RecodeJob& job) {
  std::vector<std::string> args;
  if (job.jingle) args.push_back(fileOperand(*job.jingle));
  args.push_back(fileOperand(job.speech));
  if (job.rate != 0) {
    args.push_back("-r");
    args.push_back(fmt::format("{}", job.rate));
  }
  if (job.depth != 0) {
    args.push_back("-b");
    args.push_back(fmt::format("{}", job.depth));
  }
  // Negative zero compares equal to zero, so it adds nothing either.
  if (job.gain != 0) args.push_back(normArgument(job.gain));
  args.push_back(fileOperand(job.output));
  return args;
}

std::string recodeDebugLine(const std::vector<std::string>& args) {
  return fmt::format("Recoding file[{}]", fmt::join(args, " "));
}

tl::expected<std::vector<std::string>, types::Error> recode(const RecodeJob& job, const RecodeLimits& limits) {
  std::vector<std::string> args = recodeArguments(job);
  if (logging::StandardLogger().Admits(logging::Level::kDebug)) {
    logging::StandardLogger().Log(logging::Level::kDebug, recodeDebugLine(args));
  }
  SubprocessLimits child;
  child.time_limit = limits.timeout;
  if (limits.limit_output) {
    const uint64_t input = (job.jingle ? fileSize(*job.jingle) : 0) + fileSize(job.speech);
    child.output_size_limit = recodeOutputLimit(input, job, limits.output_floor);
  }
  auto status = runProgram("sox", args, child);
  if (!status) return tl::make_unexpected(status.error());
  if (*status == 128 + SIGXFSZ && child.output_size_limit != 0) {
    return tl::make_unexpected(types::Error(fmt::format("sox output exceeded {} bytes", child.output_size_limit)));
  }
  if (*status != 0) return tl::make_unexpected(types::Error(fmt::format("sox ended with status {}", *status)));
  return args;
}

}  // namespace tts
