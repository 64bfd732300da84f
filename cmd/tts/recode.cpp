// SPDX-License-Identifier: MIT
#include "cmd/tts/recode.h"

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <string_view>

#include <fmt/format.h>

#include "cmd/tts/scratch_file.h"
#include "cmd/tts/subprocess.h"
#include "cmd/tts/wav_file.h"
#include "pkg/logging/logging.h"

namespace tts {
namespace {

// Turns a RecodeJob into argument lists for sox and, for Ogg Opus, opusenc, and carries them out
// under shared limits. The list builders only compute; recode() builds the sox list, hands it to
// the in-process recoder or the program, and for Opus then runs opusenc on the stage file that the
// first step wrote. The first step that fails ends the run with its error. jingleAtSpeechRate is a
// recode() of the jingle alone, to be done before the job that joins both files, since that job
// needs its result as the jingle.
std::string fileOperand(std::string_view path) {
  if (path.starts_with('-')) return "./" + std::string(path);
  return std::string(path);
}

// "%f": fixed point, six decimals, rounded as printf rounds.
std::string normArgument(double gain) {
  // Room for the longest finite value: "%f" of the largest negative double takes a sign, 309
  // digits, a point and 6 decimals, 317 characters, and "--norm=" adds 7.
  char buf[512];
  std::snprintf(buf, sizeof buf, "--norm=%f", gain);
  return buf;
}

// A file that cannot be examined counts as 0 bytes. That lowers the output limit, at the least to
// the floor, but raises no error here: the step that reads the file reports it.
uint64_t fileSize(std::string_view path) {
  struct stat st {};
  if (::stat(std::string(path).c_str(), &st) != 0 || st.st_size < 0) return 0;
  return static_cast<uint64_t>(st.st_size);
}

uint64_t saturatingMul(uint64_t a, uint64_t b) {
  // Dividing first finds the overflow before it happens, and the test for 0 keeps the division
  // valid. A saturated product stays saturated under further factors of 1 or more, so calls can be
  // nested.
  if (a != 0 && b > std::numeric_limits<uint64_t>::max() / a) return std::numeric_limits<uint64_t>::max();
  return a * b;
}

// Adds the remainder's 1 after dividing, so a near the maximum does not wrap as a + b - 1 would.
// 44100 / 8000 is 5 with a remainder, hence 6. b must not be 0.
uint64_t ceilDiv(uint64_t a, uint64_t b) { return a / b + (a % b != 0); }

// Runs program with args within limits: nothing when it ended with status 0.
tl::expected<void, types::Error> runStep(const std::string& program, const std::vector<std::string>& args,
                                         const SubprocessLimits& limits) {
  auto status = runProgram(program, args, limits);
  if (!status) return tl::make_unexpected(status.error());
  // A process that writes past its file size limit gets SIGXFSZ, and 128 + signal is the status
  // for a death by signal. This has to precede the general test below, which would report the same
  // status as a bare number. With no limit set, the general message applies.
  if (*status == 128 + SIGXFSZ && limits.output_size_limit != 0) {
    return tl::make_unexpected(
        types::Error(fmt::format("{} output exceeded {} bytes", program, limits.output_size_limit)));
  }
  if (*status != 0) return tl::make_unexpected(types::Error(fmt::format("{} ended with status {}", program, *status)));
  return {};
}

}  // namespace

uint64_t recodeOutputLimit(uint64_t input_bytes, const RecodeJob& job, uint64_t floor) {
  // |rate| without overflow for the most negative value.
  const uint64_t rate =
      job.rate < 0 ? uint64_t{0} - static_cast<uint64_t>(job.rate) : static_cast<uint64_t>(job.rate);
  // The cap comes before the division, so the factor is at most 1,000,000 / 8000 = 125. Rate 0
  // gives 0, which max raises to 1; 4000 gives 1 as well, so a lower rate does not shrink the
  // limit.
  const uint64_t rate_factor = std::max<uint64_t>(1, ceilDiv(std::min<uint64_t>(rate, 1'000'000), 8000));
  const uint64_t depth_factor = std::max<uint64_t>(1, ceilDiv(std::min<uint64_t>(job.depth, 64), 8));
  // For 1000 input bytes at 48000 Hz and 24 bits: 4000 * 6 * 3 = 72000.
  const uint64_t need = saturatingMul(saturatingMul(saturatingMul(input_bytes, 4), rate_factor), depth_factor);
  return std::max(floor, need);
}

bool needsEncoder(AudioFormat format) { return format == AudioFormat::kOpus; }

std::vector<std::string> soxFormatOptions(const RecodeJob& job) {
  switch (job.format) {
    case AudioFormat::kNone:
      return {};
    case AudioFormat::kWav:
      return {"-t", "wav"};
    case AudioFormat::kMp3:
      // ".5": LAME's algorithm quality 5 of 0 (best, slowest) to 9, its
      // "good speed, reasonable quality", a fifth faster than its default
      // and no different for speech.
      return {"-t", "mp3", "-C", fmt::format("{}.5", job.encoder.mp3_bitrate_kbps)};
    case AudioFormat::kOpus:  // the stage opusenc reads
      return {"-t", "wav", "-e", "signed-integer", "-b", "16"};
    case AudioFormat::kOgg:
      return {"-t", "vorbis"};
    case AudioFormat::kFlac:
      return {"-t", "flac"};
    case AudioFormat::kUlaw:
      return {"-t", "wav", "-e", "u-law"};
    case AudioFormat::kAlaw:
      return {"-t", "wav", "-e", "a-law"};
    case AudioFormat::kPcm:
      // Raw output has no header to describe it, so encoding, width and byte order (-L,
      // little-endian) are all spelled out.
      return {"-t", "raw", "-e", "signed-integer", "-b", "16", "-L"};
  }
  // Reached only by a value outside the enumerators above; it is then treated like kNone.
  return {};
}

std::vector<std::string> encoderArguments(const RecodeJob& job) {
  if (!needsEncoder(job.format)) return {};
  // Complexity 5 of 10 takes a third of the time of 10, and speech at
  // these bit rates sounds the same; below 7 free VBR overshoots the bit
  // rate by four fifths, constrained VBR keeps it.
  std::vector<std::string> args = {"--quiet", "--bitrate", fmt::format("{}", job.encoder.opus_bitrate_kbps),
                                    "--comp", "5", "--cvbr"};
  // The Ogg stream's serial number is random unless given.
  if (job.repeatable) args.insert(args.end(), {"--serial", "1"});
  args.push_back(fileOperand(job.stage));
  args.push_back(fileOperand(job.output));
  return args;
}

// The order carries meaning for sox: global options, input files, options of the output, the
// output file, effects. "-r" placed before the speech file would describe that input instead of
// asking for a conversion.
std::vector<std::string> recodeArguments(const RecodeJob& job) {
  std::vector<std::string> args;
  if (job.repeatable) args.push_back("-R");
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
  for (std::string& option : soxFormatOptions(job)) args.push_back(std::move(option));
  args.push_back(fileOperand(needsEncoder(job.format) ? job.stage : job.output));
  // A tempo of 0, a negative one or NaN adds no effect. With 1.25, ten seconds of speech last
  // eight.
  if (job.tempo != 1 && job.tempo > 0) {
    // "-s": tuned for speech. Pitch stays; the length is 1/tempo.
    args.push_back("tempo");
    args.push_back("-s");
    args.push_back(fmt::format("{}", job.tempo));
  }
  return args;
}

std::string recodeDebugLine(const std::vector<std::string>& args) {
  return fmt::format("Recoding file[{}]", fmt::join(args, " "));
}

tl::expected<std::vector<std::string>, types::Error> recode(const RecodeJob& job, const RecodeLimits& limits,
                                                            BuiltinRecoder* builtin) {
  // Taken before the first step, so that the time left for opusenc can be worked out below.
  const auto started = std::chrono::steady_clock::now();
  std::vector<std::string> args = recodeArguments(job);
  // Asks first, so the line is not put together when debug logging is off.
  if (logging::StandardLogger().Admits(logging::Level::kDebug)) {
    logging::StandardLogger().Log(logging::Level::kDebug, recodeDebugLine(args));
  }
  SubprocessLimits child;
  child.time_limit = limits.timeout;
  if (limits.limit_output) {
    const uint64_t input = (job.jingle ? fileSize(*job.jingle) : 0) + fileSize(job.speech);
    child.output_size_limit = recodeOutputLimit(input, job, limits.output_floor);
  }
  std::optional<std::string> declined;
  // An empty result means builtin takes the job; otherwise it holds what in the argument list made
  // it decline.
  if (builtin != nullptr) declined = builtin->Declines(args);
  if (builtin != nullptr && !declined) {
    const BuiltinLimits own{.timeout = child.time_limit, .output_size_limit = child.output_size_limit};
    if (auto ran = builtin->Run(args, own); !ran) return tl::make_unexpected(ran.error());
  } else {
    // declined is set only when builtin is not null, so the call through the pointer is valid.
    if (declined && builtin->FirstFallback(*declined)) {
      logging::Debugf("recoding with the sox program where the argument list has {}", *declined);
    }
    if (auto ran = runStep("sox", args, child); !ran) return tl::make_unexpected(ran.error());
  }
  if (!needsEncoder(job.format)) return args;

  const std::vector<std::string> encoder_args = encoderArguments(job);
  logging::Debugf("Encoding file[{}]", fmt::join(encoder_args, " "));
  if (limits.timeout.count() > 0) {
    // One time limit for both steps: opusenc has what sox left of it.
    const auto spent =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    // Equality has to fail too: a remainder of 0 would reach opusenc as "no time limit". With a
    // limit of 500 ms and 200 ms spent, opusenc gets 300 ms.
    if (spent >= limits.timeout) {
      return tl::make_unexpected(
          types::Error(fmt::format("sox timed out after {:g} s", limits.timeout.count() / 1000.0)));
    }
    child.time_limit = limits.timeout - spent;
  }
  if (auto ran = runStep("opusenc", encoder_args, child); !ran) return tl::make_unexpected(ran.error());
  return args;
}

tl::expected<std::optional<files::NewFile>, types::Error> jingleAtSpeechRate(const std::string& jingle,
                                                                            const std::string& speech,
                                                                            const std::string& dir,
                                                                            const RecodeLimits& limits,
                                                                            BuiltinRecoder* builtin) {
  const auto jingle_format = readWavFormat(jingle);
  const auto speech_format = readWavFormat(speech);
  if (!jingle_format || !speech_format || jingle_format->rate == speech_format->rate) return std::nullopt;
  auto resampled = createScratchFile(dir);
  if (!resampled) return tl::make_unexpected(resampled.error());
  RecodeJob job;
  // The jingle takes the speech's place in a job with no jingle of its own. Depth, gain, tempo and
  // format keep their defaults, so the rate is the one change asked for.
  job.speech = jingle;
  job.output = resampled->path();
  job.rate = speech_format->rate;
  if (auto recoded = recode(job, limits, builtin); !recoded) return tl::make_unexpected(recoded.error());
  return std::optional<files::NewFile>(std::move(*resampled));
}

}  // namespace tts
