// SPDX-License-Identifier: MIT
// The recoding step: sox joins the jingle and the speech and writes the
// result with the requested rate, depth and normalisation.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "pkg/types/types.h"

namespace tts {

// One run of sox: what request processing asks of it. The audio cache key is
// built from the same record (see audioKeyOf), so a member added here has to
// be placed there too.
struct RecodeJob {
  std::optional<std::string> jingle;  // the jingle put in front; nullopt: none
  std::string speech;                 // the engine's WAV file
  std::string output;                 // where sox writes the result
  int64_t rate = 0;                   // "-r RATE"; 0 keeps the input's
  uint64_t depth = 0;                 // "-b DEPTH"; 0 keeps the input's
  double gain = 0;                    // "--norm=GAIN"; 0 (or -0): none
};

// The argument list for sox, without the program name: the jingle (when
// there is one), the speech file, "-r RATE", "-b DEPTH", "--norm=GAIN" (when
// not zero) and the output path (also when empty). A relative file name that
// starts with "-" gets "./" in front, so sox never takes it for an option.
std::vector<std::string> recodeArguments(const RecodeJob& job);

// "Recoding file[ARG ARG ...]": the arguments unquoted, separated by spaces.
std::string recodeDebugLine(const std::vector<std::string>& args);

// The smallest output size limit recodeOutputLimit gives: 256 MiB.
inline constexpr uint64_t kRecodeOutputFloor = uint64_t{256} << 20;

// Limits for one run of sox. The defaults limit nothing.
struct RecodeLimits {
  // Zero: wait as long as sox takes. Otherwise sox (and its process group)
  // is killed when it runs longer: the error "sox timed out after N s".
  std::chrono::milliseconds timeout{0};
  // Whether sox may write no file larger than recodeOutputLimit (with this
  // floor): a larger output ends sox, the error "sox output exceeded N bytes".
  bool limit_output = false;
  uint64_t output_floor = kRecodeOutputFloor;
};

// The most a sox run for job may write, from the bytes of its input files:
//   max(floor, 4 * input_bytes * rate_factor * depth_factor)
// rate_factor = ceil(|rate| / 8000) and depth_factor = ceil(depth / 8), each
// at least 1 and 1 when the member is 0 (sox keeps the input's), |rate|
// counted up to 1 MHz and depth up to 64. The inputs are PCM files of at
// least 8 kHz and 8 bits, so the output holds at most input_bytes times the
// two factors; the 4 covers headers, 4-bit inputs and rounding. Saturates
// rather than overflows.
uint64_t recodeOutputLimit(uint64_t input_bytes, const RecodeJob& job, uint64_t floor = kRecodeOutputFloor);

// Builds the argument list, logs its debug line, runs "sox" (found through
// PATH) and waits for it, within limits. Returns the argument list when sox
// ended with status 0; otherwise why it could not be started, its status or
// the limit it broke. sox is killed when the service dies, whatever the
// limits. Thread-safe; the service calls it under its lock, from a thread
// that lives as long as the service.
tl::expected<std::vector<std::string>, types::Error> recode(const RecodeJob& job, const RecodeLimits& limits = {});

}  // namespace tts
