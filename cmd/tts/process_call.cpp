// SPDX-License-Identifier: MIT
#include "cmd/tts/process_call.h"

#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "cmd/tts/audio_cache.h"
#include "cmd/tts/audio_job.h"
#include "cmd/tts/output_file.h"
#include "cmd/tts/recode.h"
#include "cmd/tts/scratch_file.h"
#include "pkg/logging/logging.h"

namespace tts {
namespace {

constexpr int kFileChecks = 101;
constexpr auto kFileCheckPause = std::chrono::milliseconds(5);

// Beyond these no sound file makes sense: sox spins or writes without end.
constexpr int64_t kMaxRate = 384000;
constexpr double kMaxGain = 1000;
// What sox may take past its own limit before the watchdog steps in.
constexpr std::chrono::seconds kSoxGrace{10};

constexpr std::string_view kDisposition = "attachment; filename=\"sound.wav\"";
constexpr std::string_view kContentType = "application/octet-stream";

// Everything one request made on disk. Cleared before an answer without a
// body leaves, so a client that has its answer finds no scratch file.
struct CallFiles {
  std::optional<files::NewFile> speech;
  std::optional<files::NewFile> result;
  std::optional<files::NewFile> output;  // a "file" result before its rename

  // The result before the speech file, as the clean-up order has it.
  void Clear() {
    output.reset();
    result.reset();
    speech.reset();
  }
  std::vector<std::string> Paths() const {
    std::vector<std::string> paths;
    if (output) paths.push_back(output->path());
    if (result) paths.push_back(result->path());
    if (speech) paths.push_back(speech->path());
    return paths;
  }
};

// Why a request that passed the basic checks asks for what no sound file
// can be; nullopt when it does not.
std::optional<std::string> runaway(const types::CreateAudio& c, const RequestOptions& options) {
  if (c.Rate > kMaxRate || c.Rate < -kMaxRate) return "rate out of range";
  if (!std::isfinite(c.Gain) || std::fabs(c.Gain) > kMaxGain) return "gain out of range";
  if (c.Message.size() > options.maxMessageLength) return "message too long";
  return std::nullopt;
}

// The cache key of job, or nullopt when its jingle cannot be identified
// (the request then goes past the cache).
std::optional<AudioKey> cacheKeyOf(const Service& service, const AudioJob& job) {
  FileIdentity jingle;
  if (job.recode.jingle) {
    auto identity = IdentifyFile(*job.recode.jingle);
    if (!identity) {
      logging::Debugf("not using the cache: {}", identity.error().text);
      return std::nullopt;
    }
    jingle = *identity;
  }
  return audioKeyOf(job, service.identities, jingle);
}

// The first cache failure is a warning, later ones are debug lines: a full
// or unwritable cache must not flood the log.
void cacheFailed(Service& service, std::string_view what, const types::Error& e) TTS_REQUIRES(service.m) {
  const auto level = service.cacheWarned ? logging::Level::kDebug : logging::Level::kWarning;
  service.cacheWarned = true;
  logging::StandardLogger().Log(level, what, {{"error", e.text}});
}

// One request on its way: where it is answered and what it made on disk.
struct Call {
  AudioResponder& w;
  CallFiles files;

  // Answers with status and no body, once the request's files are gone.
  void Answer(int status) {
    files.Clear();
    w.SendStatus(status, {});
  }
};

void refuse(Service& service, Call& call, int status) TTS_REQUIRES(service.m) {
  service.stats.badCalls += 1;
  call.Answer(status);
}

// A request that could not be completed: logged, counted as a bad call and
// answered 500.
void fail(Service& service, Call& call, std::string_view message, const types::Error& e) TTS_REQUIRES(service.m) {
  logging::StandardLogger().Log(logging::Level::kError, message, {{"error", e.text}});
  refuse(service, call, 500);
}

void countGood(Service& service, const std::string& message) TTS_REQUIRES(service.m) {
  service.stats.lastCall = message;
  service.stats.goodCalls += 1;
}

// Answers from the cache entry at hit, as a fresh request would be
// answered; false when that failed before anything was sent (the request
// then goes on as a miss).
bool serveHit(Service& service, Call& call, const std::string& hit, const std::string& message,
              const std::string& target, bool download) TTS_REQUIRES(service.m) {
  if (download) {
    auto sent = call.w.SendFile(hit, kDisposition, kContentType);
    if (!sent) {
      logging::Debugf("cache entry not sent: {}", sent.error().text);
      return false;
    }
  } else {
    if (auto placed = PlaceFile(hit, target, service.options.outputFileMode); !placed) {
      logging::Debugf("cache entry not placed: {}", placed.error().text);
      return false;
    }
    call.Answer(200);
  }
  countGood(service, message);
  logging::Debugf("served from the cache");
  return true;
}

// Keeps a finished result; a failure never fails the request.
void storeInCache(Service& service, const std::optional<AudioKey>& key, const std::string& source,
                  AudioCache::StoreMode mode) TTS_REQUIRES(service.m) {
  if (!key || !service.cache) return;
  auto stored = service.cache->Store(*key, source, mode);
  if (!stored) cacheFailed(service, "failed to store audio in the cache", stored.error());
}

std::optional<Watchdog::Watch> watch(Service& service, const Call& call, std::string what,
                                     std::chrono::seconds limit) {
  if (!service.watchdog) return std::nullopt;
  return service.watchdog->Arm(std::move(what), limit, call.files.Paths());
}

void run(Service& service, Call& call, const types::CreateAudio& c) TTS_REQUIRES(service.m) {
  if ((c.Path.empty() && c.Type == "file") || c.Message.empty()) return refuse(service, call, 400);
  if (auto why = runaway(c, service.options)) {
    logging::Debugf("refused: {}", *why);
    return refuse(service, call, 400);
  }

  // Only "download" answers with the audio; every other type writes its
  // path (an empty one only reaches sox, which fails on it).
  const bool download = c.Type == "download";
  std::string target;
  if (!download && !c.Path.empty()) {
    auto resolved = service.outputs.Resolve(c.Path);
    if (!resolved) {
      logging::Debugf("refused output path {}", resolved.error().text);
      return refuse(service, call, 400);
    }
    target = std::move(*resolved);
  }

  // What the engine and sox are to make, and the cache key built from it.
  AudioJob job = audioJobOf(c);
  std::optional<AudioKey> key;
  if (service.cache) key = cacheKeyOf(service, job);
  if (key) {
    auto hit = service.cache->Lookup(*key);
    if (hit && serveHit(service, call, *hit, c.Message, target, download)) return;
  }

  // The result file is made after the speech file, so it is removed first.
  CallFiles& files = call.files;
  const std::string dir = scratchDirectory(service.options.tmpLocation);
  auto speech = createScratchFile(dir);
  if (!speech) return fail(service, call, "failed to create scratch file", speech.error());
  files.speech = std::move(*speech);
  auto result = createScratchFile(dir);
  if (!result) return fail(service, call, "failed to create scratch file", result.error());
  files.result = std::move(*result);

  logging::Debugf("Type is {}", c.Type);
  logging::Debugf("Recode path set to {}", download ? files.result->path() : c.Path);
  job.recode.speech = files.speech->path();
  if (download) {
    job.recode.output = files.result->path();
  } else if (!target.empty()) {
    auto output = createPendingFile(target, service.options.outputFileMode);
    if (!output) return fail(service, call, "failed to create the output file", output.error());
    files.output = std::move(*output);
    // sox writes it by name.
    if (auto closed = files.output->Close(); !closed) {
      return fail(service, call, "failed to create the output file", closed.error());
    }
    job.recode.output = files.output->path();
  }  // else no output path: sox alone sees it, and fails on it

  {
    // The engine's own result says little: whether a usable file came out
    // is settled by the file check and by sox.
    auto watched = watch(service, call, "engine", service.options.engineTimeout);
    (void)service.connection.GenerateFile(job.message, job.recode.speech);
  }
  if (!waitForFile(job.recode.speech)) return refuse(service, call, 400);

  {
    auto watched = watch(service, call, "sox", service.options.recodeTimeout + kSoxGrace);
    RecodeLimits limits;
    limits.timeout = service.options.recodeTimeout;
    limits.limit_output = true;
    if (auto recoded = recode(job.recode, limits); !recoded) {
      return fail(service, call, "recoding failed", recoded.error());
    }
  }

  // Only complete audio is kept: sox ended with status 0, and Store refuses
  // an empty result.
  if (!download) {
    if (files.output) {
      storeInCache(service, key, files.output->path(), AudioCache::StoreMode::kCopy);
      if (auto committed = files.output->RenameOver(target); !committed) {
        return fail(service, call, "failed to write the output file", committed.error());
      }
    }
    countGood(service, c.Message);
    return call.Answer(200);
  }

  // A client that goes away or stops reading mid-transfer still counts as a
  // good call: the audio was made. The entry is stored once the client has
  // its answer; the result scratch file itself becomes it where it can.
  auto sent = call.w.SendFile(files.result->path(), kDisposition, kContentType);
  if (!sent) return fail(service, call, "failed to send the result file", sent.error());
  countGood(service, c.Message);
  storeInCache(service, key, files.result->path(), AudioCache::StoreMode::kMove);
}

}  // namespace

bool waitForFile(const std::string& path) {
  for (int check = 0; check < kFileChecks; ++check) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return true;
    std::this_thread::sleep_for(kFileCheckPause);
  }
  return false;
}

void processCall(Service& service, AudioResponder& w, types::AudioPayload a) {
  // Declared first, released last: after the call's files are gone.
  sync::MutexLock lock(service.m);
  Call call{w, {}};
  run(service, call, a.CreateAudio);
}

}  // namespace tts
