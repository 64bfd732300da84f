// SPDX-License-Identifier: MIT
#include "cmd/tts/recode.h"

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <limits>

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

uint64_t recodeOutputLimit(uint64_t input_bytes, const types::CreateAudio& c, uint64_t floor) {
  // |Rate| without overflow for the most negative value.
  const uint64_t rate = c.Rate < 0 ? uint64_t{0} - static_cast<uint64_t>(c.Rate) : static_cast<uint64_t>(c.Rate);
  const uint64_t rate_factor = std::max<uint64_t>(1, ceilDiv(std::min<uint64_t>(rate, 1'000'000), 8000));
  const uint64_t depth_factor = std::max<uint64_t>(1, ceilDiv(std::min<uint64_t>(c.Depth, 64), 8));
  const uint64_t need = saturatingMul(saturatingMul(saturatingMul(input_bytes, 4), rate_factor), depth_factor);
  return std::max(floor, need);
}

std::vector<std::string> recodeArguments(std::string_view j, const types::AudioPayload& a, std::string_view t) {
  const types::CreateAudio& c = a.CreateAudio;
  std::vector<std::string> args;
  if (c.Jingle) args.push_back(fileOperand(j));
  args.push_back(fileOperand(t));
  if (c.Rate != 0) {
    args.push_back("-r");
    args.push_back(fmt::format("{}", c.Rate));
  }
  if (c.Depth != 0) {
    args.push_back("-b");
    args.push_back(fmt::format("{}", c.Depth));
  }
  // Negative zero compares equal to zero, so it adds nothing either.
  if (c.Gain != 0) args.push_back(normArgument(c.Gain));
  args.push_back(fileOperand(c.Path));
  return args;
}

std::string recodeDebugLine(const std::vector<std::string>& args) {
  return fmt::format("Recoding file[{}]", fmt::join(args, " "));
}

tl::expected<std::vector<std::string>, types::Error> recode(std::string_view j, const types::AudioPayload& a,
                                                            std::string_view t, const RecodeLimits& limits) {
  std::vector<std::string> args = recodeArguments(j, a, t);
  if (logging::StandardLogger().Admits(logging::Level::kDebug)) {
    logging::StandardLogger().Log(logging::Level::kDebug, recodeDebugLine(args));
  }
  SubprocessLimits child;
  child.time_limit = limits.timeout;
  if (limits.limit_output) {
    const uint64_t input = (a.CreateAudio.Jingle ? fileSize(j) : 0) + fileSize(t);
    child.output_size_limit = recodeOutputLimit(input, a.CreateAudio, limits.output_floor);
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
