// SPDX-License-Identifier: MIT
// The recoding step: sox joins the jingle and the speech and writes the
// result with the requested rate, depth and normalisation, in the requested
// format; Ogg Opus, which sox cannot write, takes a second step through
// opusenc.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "pkg/files/files.h"
#include "cmd/tts/audio_format.h"
#include "cmd/tts/builtin_recoder.h"
#include "pkg/types/types.h"

namespace tts {

// How the compressed formats are encoded (config.yaml's mp3_bitrate_in_kbps
// and opus_bitrate_in_kbps, which give the defaults).
struct EncoderSettings {
  int64_t mp3_bitrate_kbps = 0;   // constant bit rate of MP3 answers
  int64_t opus_bitrate_kbps = 0;  // target bit rate of Ogg Opus answers

  bool operator==(const EncoderSettings&) const = default;
};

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
  // What output writes: kNone is sox's choice by the output's name (a WAV
  // for the service's own names), any other format is written whatever the
  // name. rate and depth are given as they apply to it (see audioJobOf).
  AudioFormat format = AudioFormat::kNone;
  EncoderSettings encoder;
  // Where sox writes the 16-bit WAV that the second step encodes, for a
  // format that takes one (needsEncoder); unused otherwise.
  std::string stage;
  // The pace of the speech, its pitch kept ("tempo -s TEMPO", an effect
  // after the output); 1 (or 0): as spoken.
  double tempo = 1;
  // sox's "-R": its dither (after a rate change, a tempo or a
  // normalisation) seeded the same every time, so the same job gives the
  // same bytes. The audio is the same either way.
  bool repeatable = false;
};

// Whether format is written in two steps: sox writes job.stage, which
// opusenc encodes into job.output. Only Ogg Opus.
bool needsEncoder(AudioFormat format);

// The argument list for sox, without the program name: "-R" when the job
// is repeatable, the jingle (when
// there is one), the speech file, "-r RATE", "-b DEPTH", "--norm=GAIN" (when
// not zero), the format's options (none for kNone: see soxFormatOptions)
// and the output path (also when empty), or the stage for a format that
// needsEncoder, then the "tempo -s" effect when the tempo is not 1. A
// relative file name that starts with "-" gets "./" in
// front, so sox never takes it for an option.
std::vector<std::string> recodeArguments(const RecodeJob& job);

// The sox output options of job's format: "-t TYPE" and the encoding
// ("-e u-law", "-C KBPS.5" for MP3's bit rate and LAME's quality 5,
// "-b 16 -L" for raw PCM).
std::vector<std::string> soxFormatOptions(const RecodeJob& job);

// The argument list of opusenc for a job that needsEncoder, without the
// program name: "--quiet", "--bitrate KBPS", "--comp 5 --cvbr", for a
// repeatable job "--serial 1", the stage and the output.
// Empty for any other job.
std::vector<std::string> encoderArguments(const RecodeJob& job);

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
// PATH) and waits for it, within limits, or with builtin (when not null)
// does what sox would do in-process, unless builtin declines the argument
// list (that case, logged once at debug level, runs the program); for a
// format that needsEncoder,
// then "opusenc" (logged as "Encoding file[ARG ...]") within what is left of
// the time limit and the same output limit. Returns sox's argument list when
// every step ended with status 0; otherwise why a step could not be started,
// its status or the limit it broke. The programs are killed when the
// service dies, whatever the limits. Thread-safe; the service calls it under
// its lock, from a thread that lives as long as the service.
tl::expected<std::vector<std::string>, types::Error> recode(const RecodeJob& job, const RecodeLimits& limits = {},
                                                            BuiltinRecoder* builtin = nullptr);

// sox joins only files of one rate. The jingle as sox can put it in front of
// the speech file: nullopt when both have the same rate (or either cannot be
// read, which the recoding then reports), else a scratch file in dir that
// holds the jingle resampled by sox (or by builtin, as recode does it),
// within limits, to the speech's rate. The caller owns the file and puts it
// in the job in the jingle's place. Thread-safe.
tl::expected<std::optional<files::NewFile>, types::Error> jingleAtSpeechRate(const std::string& jingle,
                                                                            const std::string& speech,
                                                                            const std::string& dir,
                                                                            const RecodeLimits& limits,
                                                                            BuiltinRecoder* builtin = nullptr);

}  // namespace tts
