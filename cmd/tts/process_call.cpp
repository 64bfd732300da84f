// SPDX-License-Identifier: MIT
#include "cmd/tts/process_call.h"

#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "cmd/tts/audio_cache.h"
#include "cmd/tts/audio_job.h"
#include "cmd/tts/output_file.h"
#include "cmd/tts/recode.h"
#include "cmd/tts/result_journal.h"
#include "cmd/tts/scratch_file.h"
#include "cmd/tts/sha256.h"
#include "cmd/tts/speech_api.h"
#include "cmd/tts/http/speech_request.h"
#include "cmd/tts/speech_length.h"
#include "cmd/tts/speech_pieces.h"
#include "pkg/lexicon/lexicon.h"
#include "pkg/sync/sync.h"
#include "pkg/logging/logging.h"

namespace tts {
namespace {

constexpr int kFileChecks = 101;
constexpr auto kFileCheckPause = std::chrono::milliseconds(5);

// Beyond these no sound file makes sense: sox spins or writes without end.
constexpr int64_t kMaxRate = 384000;
constexpr uint64_t kMaxDepth = 64;
constexpr double kMaxGain = 1000;
// What sox may take past its own limit before the watchdog steps in.
constexpr std::chrono::seconds kSoxGrace{10};

// Everything one request made on disk. Cleared before an answer without a
// body leaves, so a client that has its answer finds no scratch file.
struct CallFiles {
  std::optional<files::NewFile> speech;
  std::optional<files::NewFile> result;
  std::optional<files::NewFile> output;   // a "file" result before its rename
  std::optional<files::NewFile> journal;  // names output while it is in flight
  std::optional<files::NewFile> stage;    // sox's WAV for a second encoding step
  std::optional<files::NewFile> jingle;   // the jingle at the speech's rate

  // The result before the speech file, as the clean-up order has it; the
  // journal entry after what it names.
  void Clear() {
    jingle.reset();
    stage.reset();
    output.reset();
    journal.reset();
    result.reset();
    speech.reset();
  }
  std::vector<std::string> Paths() const {
    std::vector<std::string> paths;
    if (jingle) paths.push_back(jingle->path());
    if (stage) paths.push_back(stage->path());
    if (output) paths.push_back(output->path());
    if (journal) paths.push_back(journal->path());
    if (result) paths.push_back(result->path());
    if (speech) paths.push_back(speech->path());
    return paths;
  }
};

// Why a request that passed the basic checks asks for what no sound file
// can be; nullopt when it does not.
std::optional<std::string> runaway(const types::CreateAudio& c, const RequestOptions& options) {
  // 0 keeps the engine's rate; a negative one is no rate at all.
  if (c.Rate > kMaxRate || c.Rate < 0) return "rate out of range";
  if (c.Depth > kMaxDepth) return "depth out of range";
  if (!std::isfinite(c.Gain) || std::fabs(c.Gain) > kMaxGain) return "gain out of range";
  if (c.Message.size() > options.maxMessageLength) return "message too long";
  return std::nullopt;
}

// The cache key of job, or nullopt when its jingle cannot be identified
// (the request then goes past the cache).
std::optional<AudioKey> cacheKeyOf(const Voice& voice, const AudioJob& job) {
  FileIdentity jingle;
  if (job.recode.jingle) {
    auto identity = IdentifyFile(*job.recode.jingle);
    if (!identity) {
      logging::Debugf("not using the cache: {}", identity.error().text);
      return std::nullopt;
    }
    jingle = *identity;
  }
  return audioKeyOf(job, voice.identities, jingle);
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
  bool speech = false;  // came through the speech API: errors in its envelope

  // Answers with status, once the request's files are gone; a refusal
  // carries its reason in "Tts-Error" and, for the speech API, in its
  // error envelope (param: the request member it concerns).
  void Answer(int status, std::string_view reason = {}, std::string_view param = {}) {
    files.Clear();
    HeaderFields fields;
    if (!reason.empty()) fields.emplace_back(std::string(kErrorHeader), HeaderSafeText(reason));
    if (speech && status >= 400) {
      w.SendBody(status, fields, "application/json", SpeechErrorBody(status, reason, param));
      return;
    }
    w.SendStatus(status, fields);
  }
};

// A request answered with status (400 and up): counted as a bad call, its
// reason logged once as a warning and told to the client.
void refuse(Service& service, Call& call, int status, std::string_view reason, std::string_view param = {})
    TTS_EXCLUDES(service.m) {
  {
    sync::MutexLock lock(service.m);
    service.stats.badCalls += 1;
  }
  service.metrics.Count(CallMetrics::kRefused);
  LogRefusal(status, reason);
  call.Answer(status, reason, param);
}

// A request that could not be completed: logged, counted as a bad call and
// answered 500.
void fail(Service& service, Call& call, std::string_view message, const types::Error& e) TTS_EXCLUDES(service.m) {
  logging::StandardLogger().Log(logging::Level::kError, message, {{"error", e.text}});
  {
    sync::MutexLock lock(service.m);
    service.stats.badCalls += 1;
  }
  service.metrics.Count(CallMetrics::kFailed);
  call.Answer(500, message);
}

void countGood(Service& service, const std::string& message) TTS_REQUIRES(service.m) {
  service.stats.lastCall = message;
  service.stats.goodCalls += 1;
  service.metrics.Count(CallMetrics::kGood);
}

// How a "download" answer is labelled: its Content-Disposition and
// Content-Type.
struct Labels {
  std::string disposition;
  std::string content_type;
};

// The labels of job's answer. rate is the answer's sample rate when the job
// names none (raw PCM says it in its type).
Labels labelsOf(const AudioJob& job, int64_t rate, bool speech) {
  const AudioFormat format = job.recode.format;
  // The speech API's audio is played where it arrives, not saved.
  std::string disposition =
      speech ? fmt::format("inline; filename=\"speech{}\"", formatInfo(format).extension) : dispositionOf(format);
  return {std::move(disposition), contentTypeOf(format, job.recode.rate != 0 ? job.recode.rate : rate)};
}

// The entity tag of the audio with key: the same request gives the same
// audio, so its cache key names it.
std::string entityTagOf(const AudioKey& key) { return "\"" + Sha256Hex(KeyText(key)).substr(0, 32) + "\""; }

// Answers from the cache entry at hit, as a fresh request would be
// answered; false when that failed before anything was sent (the request
// then goes on as a miss).
bool serveHit(Service& service, Call& call, const std::string& hit, const std::string& message,
              const std::string& target, bool download, const Labels& labels) TTS_REQUIRES(service.m) {
  if (download) {
    // The entry is open from here on: an eviction while it is sent takes
    // nothing from the answer.
    auto answer = call.w.OpenFile(hit, labels.disposition, labels.content_type);
    if (!answer) {
      logging::Debugf("cache entry not sent: {}", answer.error().text);
      return false;
    }
    call.w.SendFile(std::move(*answer));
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

// Answers from the cache when it holds key's audio; false when it does not
// (or answering from it failed before anything was sent).
bool answerFromCache(Service& service, Call& call, const AudioKey& key, const std::string& message,
                     const std::string& target, bool download, const Labels& labels) TTS_EXCLUDES(service.m) {
  // Held while the entry is opened or placed: a store of another voice's
  // request could evict it.
  sync::MutexLock lock(service.m);
  if (!service.cache) return false;
  auto hit = service.cache->Lookup(key);
  return hit && serveHit(service, call, *hit, message, target, download, labels);
}

// Keeps a finished result; a failure never fails the request.
void storeInCache(Service& service, const std::optional<AudioKey>& key, const std::string& source,
                  AudioCache::StoreMode mode) TTS_EXCLUDES(service.m) {
  sync::MutexLock lock(service.m);
  if (!key || !service.cache) return;
  auto stored = service.cache->Store(*key, source, mode);
  if (!stored) cacheFailed(service, "failed to store audio in the cache", stored.error());
}

std::optional<Watchdog::Watch> watch(const Voice& voice, const Call& call, std::string what,
                                     std::chrono::seconds limit,
                                     std::optional<Watchdog::Progress> progress = std::nullopt) {
  Watchdog* dog = voice.lane().watchdog.get();
  if (dog == nullptr) return std::nullopt;
  return dog->Arm(std::move(what), limit, call.files.Paths(), std::move(progress));
}

void countGoodCall(Service& service, const std::string& message) TTS_EXCLUDES(service.m) {
  sync::MutexLock lock(service.m);
  countGood(service, message);
}

// The format of c's answer: the request's own, else for a "download" the
// one its Accept header asks for, unless the request's rate is one that
// format cannot take (an Accept header is a wish: it never fails a
// request). nullopt when the request names a format unknown here.
std::optional<AudioFormat> answerFormat(const types::CreateAudio& c, const AudioResponder& w) {
  auto format = parseFormat(c.Format);
  if (!format || *format != AudioFormat::kNone || c.Type != "download") return format;
  const AudioFormat accepted = formatFromAccept(w.Accept());
  return formatTakesRate(accepted, c.Rate) ? accepted : AudioFormat::kNone;
}

void run(Service& service, Voice& voice, Call& call, const types::CreateAudio& c) TTS_EXCLUDES(service.m) {
  // The speech API calls the message "input".
  const std::string_view message_param = call.speech ? "input" : "";
  const auto format = answerFormat(c, call.w);
  if (!format) return refuse(service, call, 400, unknownFormatReason(c.Format), "response_format");
  if (!formatTakesRate(*format, c.Rate)) return refuse(service, call, 400, rateReason(*format, c.Rate));
  if (c.Message.empty()) {
    // A body that is no JSON object leaves every member empty.
    if (const std::string_view bad = call.w.BodyError(); !bad.empty()) {
      return refuse(service, call, 400, fmt::format("message is empty: the body is not valid JSON ({})", bad));
    }
    return refuse(service, call, 400, "message is empty", message_param);
  }
  // Every type but "download" is written to its path, so needs one; the
  // speech API answers with the audio.
  if (c.Path.empty() && c.Type != "download" && !call.speech) {
    return refuse(service, call, 400, fmt::format("a \"{}\" request needs a path", c.Type));
  }
  if (auto why = runaway(c, service.options)) return refuse(service, call, 400, *why, message_param);
  // SSML is checked and the lexicons applied before anything is made; the
  // client's message stays what is logged and counted.
  auto text = lexicon::SpeechText(c.Message, voice.lexicons);
  if (!text) return refuse(service, call, 400, text.error().text, message_param);
  if (text->size() > service.options.maxMessageLength) {
    // Aliases longer than their graphemes must not take a message past
    // what a client may send.
    return refuse(service, call, 400, "message too long with the lexicons applied", message_param);
  }
  if (*text != c.Message) logging::Debugf("Text for the engine: {}", *text);
  // An engine that reads no SSML hears the text of an SSML message, in
  // pieces between its breaks.
  std::optional<std::vector<lexicon::PlainPiece>> pieces;
  if (!voice.takes_ssml && lexicon::IsSsml(*text)) {
    auto plain = lexicon::PlainPieces(*text);
    if (!plain) return refuse(service, call, 400, plain.error().text, message_param);
    pieces = std::move(*plain);
  }

  // Only "download" and the speech API answer with the audio; every other
  // type writes its path.
  const bool download = c.Type == "download" || call.speech;
  std::string target;
  if (!download) {
    auto resolved = service.outputs.Resolve(c.Path);
    if (!resolved) return refuse(service, call, 400, resolved.error().text);
    target = std::move(*resolved);
  }

  // What the engine and sox are to make, and the cache key built from it:
  // the engine speaks the text for the engine (the message itself when no
  // lexicon entry matched).
  AudioJob job = audioJobOf(c, *format, service.options.encoder);
  job.message = std::move(*text);
  // The speech API's answers carry an entity tag: the same request must
  // give the same bytes.
  job.recode.repeatable = call.speech;
  // Raw PCM says its rate in its Content-Type, and its file cannot tell it:
  // without a rate of the request's it is made at the speech's own, named,
  // so that the key (and so a cached answer) holds it. Until that is known
  // such a request goes past the cache.
  const bool rate_unknown = download && job.recode.format == AudioFormat::kPcm && job.recode.rate == 0;
  if (rate_unknown) job.recode.rate = voice.speech_rate.load();
  std::optional<AudioKey> key;
  bool cached = false;
  {
    sync::MutexLock lock(service.m);
    cached = service.cache.has_value();
  }
  // The speech API's answers carry their key as entity tag, cache or not.
  if ((cached || call.speech) && (job.recode.rate != 0 || !rate_unknown)) key = cacheKeyOf(voice, job);
  if (call.speech && key) {
    // Audio behind a key is no shared cache's to keep.
    call.w.AddFileFields({{"ETag", entityTagOf(*key)},
                          {"Cache-Control", service.apiKeys ? "private, max-age=86400" : "public, max-age=86400"}});
  }
  if (key && cached) {
    if (answerFromCache(service, call, *key, c.Message, target, download, labelsOf(job, 0, call.speech))) {
      return service.metrics.CacheHit();
    }
    service.metrics.CacheMiss();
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
  if (needsEncoder(job.recode.format)) {
    auto stage = createScratchFile(dir);
    if (!stage) return fail(service, call, "failed to create scratch file", stage.error());
    files.stage = std::move(*stage);
    job.recode.stage = files.stage->path();
  }

  logging::Debugf("Type is {}", c.Type);
  logging::Debugf("Recode path set to {}", download ? files.result->path() : c.Path);
  job.recode.speech = files.speech->path();
  if (download) {
    job.recode.output = files.result->path();
  } else {
    // Journaled before it exists: a process killed from here on leaves an
    // entry that the next start finds.
    auto journal = createJournalEntry(dir);
    if (!journal) return fail(service, call, "failed to create scratch file", journal.error());
    files.journal = std::move(*journal);
    auto output = createPendingFile(target, service.options.outputFileMode, [&files](const std::string& path) {
      return journalPath(*files.journal, path);
    });
    if (!output) return fail(service, call, "failed to create the output file", output.error());
    files.output = std::move(*output);
    // sox writes it by name.
    if (auto closed = files.output->Close(); !closed) {
      return fail(service, call, "failed to create the output file", closed.error());
    }
    job.recode.output = files.output->path();
  }

  {
    // The engine's own result says little: whether a usable file came out
    // is settled by the file check and by sox.
    // A long synthesis is no hung engine as long as its file grows. An
    // engine that cannot stop at the audio limit itself is kept from
    // writing past it.
    Watchdog::Progress progress{job.recode.speech, std::nullopt};
    const bool limited = service.options.maxAudioLength.count() > 0;  // 0: no limit (in-process tests)
    if (limited && !voice.engine_stops_at_max_audio) progress.max_audio = service.options.maxAudioLength;
    auto watched = watch(voice, call, "engine", service.options.engineTimeout, std::move(progress));
    const auto start = std::chrono::steady_clock::now();
    tl::expected<void, PiecesError> spoken;
    {
      // The engine takes one call at a time; other voices' engines are
      // separate copies of their libraries and go on meanwhile.
      sync::MutexLock engine(voice.engineLock());
      if (pieces) {
        // The joined file grows piece by piece: progress as for one file.
        spoken = speakPieces(voice.connection, *pieces, dir, job.recode.speech);
      } else {
        (void)voice.connection.GenerateFile(job.message, job.recode.speech);
      }
    }
    const auto took = std::chrono::steady_clock::now() - start;
    voice.engine_microseconds +=
        static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(took).count());
    service.metrics.EngineTook(took);
    if (!spoken) {
      if (!spoken.error().engine) return fail(service, call, "failed to join the speech", spoken.error().error);
      logging::Debugf("No audio of the message's text: {}", spoken.error().error.text);
      return refuse(service, call, 400, "the engine made no audio of the message");
    }
  }
  if (!waitForFile(job.recode.speech)) return refuse(service, call, 400, "the engine made no audio of the message");
  if (service.options.maxAudioLength.count() > 0 && speechPastLimit(job.recode.speech, service.options.maxAudioLength)) {
    return refuse(service, call, 413,
                  fmt::format("the audio would be longer than max_audio_length_in_sec ({} s)",
                              service.options.maxAudioLength.count()));
  }
  if (rate_unknown && job.recode.rate == 0) {
    // One whose rate cannot be read fails in sox all the same.
    if (auto layout = readWavLayout(job.recode.speech); layout && layout->sample_rate != 0) {
      voice.speech_rate = layout->sample_rate;
    }
  }

  {
    auto watched = watch(voice, call, "sox", service.options.recodeTimeout + kSoxGrace);
    RecodeLimits limits;
    limits.timeout = service.options.recodeTimeout;
    limits.limit_output = true;
    if (job.recode.jingle) {
      // An engine of another rate than the jingle's: the jingle follows the
      // speech, whose rate is the voice's.
      auto jingle = jingleAtSpeechRate(*job.recode.jingle, job.recode.speech, dir, limits,
                                       service.recoder.get());
      if (!jingle) return fail(service, call, "recoding failed", jingle.error());
      if (*jingle) {
        files.jingle = std::move(**jingle);
        job.recode.jingle = files.jingle->path();
      }
    }
    const auto started = std::chrono::steady_clock::now();
    auto recoded = recode(job.recode, limits, service.recoder.get());
    service.metrics.SoxTook(std::chrono::steady_clock::now() - started);
    if (!recoded) {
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
    countGoodCall(service, c.Message);
    return call.Answer(200);
  }

  // The answer holds the result open, so its name can go before a byte is
  // sent: the result scratch file becomes the cache entry where it can, and
  // the scratch files are gone before the client has its answer. The
  // connection then sends it on its own, without the service lock. A client
  // that goes away or stops reading mid-transfer still counts as a good
  // call: the audio was made.
  const Labels labels = labelsOf(job, voice.speech_rate.load(), call.speech);
  auto answer = call.w.OpenFile(files.result->path(), labels.disposition, labels.content_type);
  if (!answer) return fail(service, call, "failed to send the result file", answer.error());
  countGoodCall(service, c.Message);
  storeInCache(service, key, files.result->path(), AudioCache::StoreMode::kMove);
  files.Clear();
  call.w.SendFile(std::move(*answer));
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
  Call call{w, {}, a.api == types::Api::kSpeech};
  const types::CreateAudio& c = a.CreateAudio;
  if (a.problem) return refuse(service, call, 400, a.problem->message, a.problem->param);
  Voice* voice = requestVoice(service, a);
  if (voice == nullptr) {
    return refuse(service, call, 400,
                  fmt::format("voice \"{}\" is not served; served voices: {}{}", c.Voice, service.voices.Types(),
                              call.speech ? " and the stock voice names" : ""),
                  "voice");
  }
  voice->requests += 1;
  run(service, *voice, call, c);
}

}  // namespace tts
