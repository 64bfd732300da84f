#include "cmd/tts/recode.h"

#include <cstdio>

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

}  // namespace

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
                                                            std::string_view t) {
  std::vector<std::string> args = recodeArguments(j, a, t);
  if (logging::StandardLogger().Admits(logging::Level::kDebug)) {
    logging::StandardLogger().Log(logging::Level::kDebug, recodeDebugLine(args));
  }
  auto status = runProgram("sox", args);
  if (!status) return tl::make_unexpected(status.error());
  if (*status != 0) return tl::make_unexpected(types::Error(fmt::format("sox ended with status {}", *status)));
  return args;
}

}  // namespace tts
