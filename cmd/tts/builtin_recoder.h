// SPDX-License-Identifier: MIT
// The recode step's sox run done in the service's own process with libsox,
// the library the sox program is built on: for the argument list the
// program would get, the same input combiner, effects (the guard and the
// normalising gain, the rate change, the dither) in the same order, and the
// same output file, so that the bytes are the program's. It saves the
// program's start and its loading of the format libraries on every request.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "cmd/tts/sox_command.h"
#include "pkg/sync/sync.h"
#include "pkg/types/types.h"

namespace tts {

// Limits of one in-process run, as the program has them.
struct BuiltinLimits {
  // Zero: none. Otherwise a run that takes longer stops: the error "sox
  // timed out after N s".
  std::chrono::milliseconds timeout{0};
  // Zero: none. Otherwise the output may hold no more bytes: a run that
  // would write more stops with "sox output exceeded N bytes".
  uint64_t output_size_limit = 0;
};

// libsox, initialised for the process. libsox keeps global state (its
// settings, its random generator, the name of the code writing a message,
// its transform tables), so one run at a time goes through it: runs take
// the recoder's own lock, which nothing else takes. At most one exists in a
// process: libsox is initialised once and not again after it was shut down.
class BuiltinRecoder {
 public:
  // Initialises libsox and loads its format libraries (the program does so
  // on each start). Fails when libsox cannot be initialised or a recoder
  // was started before in this process.
  static tl::expected<std::unique_ptr<BuiltinRecoder>, types::Error> Start();
  ~BuiltinRecoder();
  BuiltinRecoder(const BuiltinRecoder&) = delete;
  BuiltinRecoder& operator=(const BuiltinRecoder&) = delete;

  // Why the run of sox with args (a recodeArguments list) is left to the
  // program: a short phrase naming the case (an option or file name this
  // reading does not take, a playlist or effect name among the files, the
  // SOX_OPTS variable set); nullopt when Run writes it. Thread-safe.
  std::optional<std::string> Declines(const std::vector<std::string>& args) const;

  // Writes what "sox ARGS" would write, where Declines(args) is nullopt.
  // On failure (an input that cannot be read, an output that cannot be
  // written, a limit reached) the output file is removed, as the program
  // removes it, and the error says why. A read or write that fails midway
  // fails the run (the program would end with status 0 and a short file).
  // Thread-safe: runs go one at a time.
  tl::expected<void, types::Error> Run(const std::vector<std::string>& args, const BuiltinLimits& limits = {})
      TTS_EXCLUDES(mu_);

  // Whether the random generator (the dither's noise, an Ogg stream's serial
  // number) starts from libsox's fixed seed, as with "sox -R", instead of
  // from the clock as the program seeds it. For comparing outputs.
  void SetRepeatable(bool repeatable) TTS_EXCLUDES(mu_);

  // Whether reason (a Declines phrase) is seen for the first time: callers
  // log each case of falling back to the program once. Thread-safe.
  bool FirstFallback(const std::string& reason) TTS_EXCLUDES(mu_);

 private:
  BuiltinRecoder() = default;

  // The run itself: every call into libsox that reads or changes its global
  // state happens in here, under mu_.
  tl::expected<void, types::Error> Recode(const SoxCommand& command, const BuiltinLimits& limits,
                                          std::chrono::steady_clock::time_point started) TTS_REQUIRES(mu_);

  // Held through a run: libsox's settings, its random generator, the name of
  // the code writing a message and its transform tables are global. Only
  // this recoder takes it, and it takes no other lock while holding it.
  sync::Mutex mu_;
  bool repeatable_ TTS_GUARDED_BY(mu_) = false;
  std::set<std::string> fallbacks_ TTS_GUARDED_BY(mu_);
};

}  // namespace tts
