// SPDX-License-Identifier: MIT
#include "cmd/tts/request_setup.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "cmd/tts/audio_job.h"
#include "cmd/tts/output_file.h"
#include "cmd/tts/result_journal.h"
#include "cmd/tts/scratch_directory.h"
#include "cmd/tts/scratch_file.h"
#include "pkg/chainmonitoring/chainmonitoring.h"
#include "pkg/files/files.h"
#include "pkg/lexicon/lexicon.h"
#include "pkg/logging/logging.h"

namespace tts {
namespace {

// Readies a Service for requests from the loaded configuration: setUpRequests converts and checks
// the settings, then runs the helpers above it in a fixed order. The options come first, since the
// scratch directory, the output path rules and the engine limits are all taken from them. Each
// voice's cache identity is filled in two steps, the lexicon stamp by loadLexicons and the rest by
// openCache. Settings that cannot be honoured end in logging::Fatalf, while a cache that cannot be
// opened or a missing opusenc costs only a warning.
std::string directoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// "/var/spool/a.prom" gives "a.prom"; a path without a slash comes back whole, and one ending in a
// slash gives an empty name.
std::string baseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Needs service.options and the voices in place. A predicate narrows a directory's protection to
// the names it accepts; without one the rule covers the directory as a whole.
void protectOutputs(Service& service, const config::Container& con) {
  OutputPaths& outputs = service.outputs;
  outputs.ProtectDirectory("config");
  outputs.ProtectFile(kJinglePath);
  outputs.ProtectFile("version.txt");
  for (const auto& voice : service.voices.all()) {
    outputs.ProtectDirectory(voice->entry().EnginePath,
                             [](std::string_view name) { return name == acapella::kLibraryName; });
  }
  // Journal entries lie beside the scratch files, so both kinds of name are matched here.
  outputs.ProtectDirectory(scratchDirectory(service.options.tmpLocation),
                           [](std::string_view name) { return isScratchName(name) || isJournalName(name); });

  auto& registry = chainmonitoring::ChainMonitoring::GetInstance();
  const std::string spool_file = baseName(registry.GetSpoolFile());
  const std::string stats_file = baseName(registry.GetStatsSpoolFile());
  // The names are captured by value: the locals end with this function, while the rule is for
  // requests that come later.
  outputs.ProtectDirectory(registry.GetSpoolDir(), [spool_file, stats_file](std::string_view name) {
    return name == spool_file || name == stats_file;
  });

  for (const logging::LogFile& file : con.Conf.LoggingConfig.LogFiles) {
    const std::string path = logging::LogFilePath(file);
    outputs.ProtectFile(path);
    // A second rule for the same log, since its backups have names of their own beside it: for
    // "/var/log/tts.log" the directory is "/var/log", for a bare "tts.log" it is ".".
    outputs.ProtectDirectory(directoryOf(path),
                             [path](std::string_view name) { return logging::IsLogFileOrBackup(path, name); });
  }
  if (con.Conf.Cache) outputs.ProtectDirectory(con.Conf.Cache->Directory);

  if (!con.Conf.OutputRoot.empty()) {
    if (auto set = outputs.SetRoot(con.Conf.OutputRoot); !set) logging::Fatalf("output_root {}", set.error().text);
  }
}

// Reads the voice's lexicons, leaving out (with a warning each) the entries
// its engine cannot say, and stamps their content for its cache key. A
// lexicon that cannot be read ends the process; naming_voice puts the
// voice's type in front of that line (a voice served besides the configured
// one).
void loadLexicons(Voice& voice, bool naming_voice) {
  const config::Voice& entry = voice.entry();
  if (entry.Lexicons.empty()) return;
  std::vector<lexicon::Lexicon> lexicons;
  std::vector<ContentStamp> stamps;
  for (const std::string& path : entry.Lexicons) {
    auto read = lexicon::ReadLexicon(path);
    if (!read) {
      if (naming_voice) logging::Fatalf("voice {}: {}", entry.Type, read.error().text);
      logging::Fatalf("{}", read.error().text);
    }
    // The digest must be taken before the next line moves the lexicon out of read.
    stamps.push_back(ContentStamp{path, read->digest});
    lexicons.push_back(std::move(*read));
  }
  // Made from the whole content of the files, so entries that Build leaves out below still count
  // towards the stamp.
  voice.identities.lexicon = lexiconStampOf(stamps);
  std::vector<std::string> left_out;
  voice.lexicons = lexicon::Replacer::Build(lexicons, voice.phoneme_alphabets, &left_out);
  for (const std::string& line : left_out) logging::Warnf("{}", line);
  logging::Infof("Lexicons {}: {} graphemes", fmt::join(entry.Lexicons, ", "), voice.lexicons.graphemes());
}

// Opens the cache and gives every voice its identity in it: its engine
// library, dictionary and lexicons, and what all share (the recipe).
void openCache(Service& service, const config::CacheConfig& settings) TTS_REQUIRES(service.m) {
  // All engine libraries are identified before any voice is changed: one failure returns with no
  // cache and no identity half filled.
  std::vector<FileStamp> engines;
  for (const auto& voice : service.voices.all()) {
    const std::string library = fmt::format("{}/{}", voice->entry().EnginePath, acapella::kLibraryName);
    auto engine = IdentifyFile(library);
    if (!engine) {
      logging::Warnf("audio cache off: {}", engine.error().text);
      return;
    }
    // engines[i] belongs to voices.all()[i]; the loop that fills the identities relies on this
    // order.
    engines.push_back(FileStamp{library, *engine});
  }
  auto cache = AudioCache::Open(settings.Directory, CacheSizeLimitBytes(settings));
  if (!cache) {
    logging::Warnf("audio cache off: {}", cache.error().text);
    return;
  }
  // sox shapes the audio too: a new sox (or service) version is a new key.
  // The sox named is the one that recode runs.
  std::string recipe = "version " + service.version;
  if (const auto sox = files::FindProgram("sox")) {
    if (auto id = IdentifyFile(*sox)) {
      // Path, inode, size and modification time together stand for the program's version, without
      // running it. If sox is not found, the recipe holds the service version alone.
      recipe += fmt::format("\nsox {} {} {} {}", *sox, id->inode, id->size, id->mtime_ns);
    }
  }
  // Kept in a field of its own rather than in the recipe; stays empty when opusenc is not found or
  // cannot be identified.
  std::string opus_encoder;
  if (const auto opusenc = files::FindProgram("opusenc")) {
    if (auto id = IdentifyFile(*opusenc)) {
      opus_encoder = fmt::format("opusenc {} {} {} {}", *opusenc, id->inode, id->size, id->mtime_ns);
    }
  }
  for (size_t i = 0; i < service.voices.all().size(); ++i) {
    AudioIdentities& ids = service.voices.all()[i]->identities;
    ids.dictionary = service.voices.all()[i]->entry().Voice;
    ids.engine = engines[i];
    ids.recipe = recipe;
    ids.opus_encoder = opus_encoder;
  }
  // Set last, so a cache is present only once every voice has its full identity.
  service.cache = std::move(*cache);
  logging::Infof("audio cache in {} ({} entries)", settings.Directory, service.cache->entries());
}

}  // namespace

// Converts only; the checks are in setUpRequests. An outputFileMode of nullopt stands for an unset
// mode as well as for one that did not parse.
RequestOptions requestOptions(const config::Config& conf) {
  return RequestOptions{
      .tmpLocation = conf.TmpLocation,
      .maxMessageLength = static_cast<uint64_t>(conf.MaxMessageLength),
      .recodeTimeout = std::chrono::seconds(conf.RecodeTimeout),
      .engineTimeout = std::chrono::seconds(conf.EngineTimeout),
      .maxAudioLength = std::chrono::seconds(conf.MaxAudioLength),
      .outputFileMode = conf.OutputFileMode.empty() ? std::nullopt : ParseFileMode(conf.OutputFileMode),
      .encoder = EncoderSettings{.mp3_bitrate_kbps = conf.Mp3Bitrate, .opus_bitrate_kbps = conf.OpusBitrate},
  };
}

void setUpRequests(Service& service, const config::Container& con) {
  const config::Config& conf = con.Conf;
  service.options = requestOptions(conf);
  // A mode was given but came out as nullopt, so it was refused; an empty setting passes.
  if (!conf.OutputFileMode.empty() && !service.options.outputFileMode) {
    logging::Fatalf("output_file_mode {}: not an octal mode from 0 to 0777", conf.OutputFileMode);
  }
  // Both bounds are allowed: 8 and 320 pass, 7 and 321 end the start.
  if (conf.Mp3Bitrate < 8 || conf.Mp3Bitrate > 320) {
    logging::Fatalf("mp3_bitrate_in_kbps {}: not from 8 to 320", conf.Mp3Bitrate);
  }
  if (conf.OpusBitrate < 6 || conf.OpusBitrate > 256) {
    logging::Fatalf("opus_bitrate_in_kbps {}: not from 6 to 256", conf.OpusBitrate);
  }
  // An empty setting counts as "sox", and both leave service.recoder untouched.
  if (conf.Recoder == "builtin") {
    auto recoder = BuiltinRecoder::Start();
    if (!recoder) logging::Fatalf("recoder builtin: {}", recoder.error().text);
    service.recoder = std::move(*recoder);
  } else if (conf.Recoder != "sox" && !conf.Recoder.empty()) {
    logging::Fatalf("recoder {}: neither sox nor builtin", conf.Recoder);
  }
  if (!files::FindProgram("opusenc")) logging::Warnf("opusenc not found: requests for Ogg Opus answers fail");
  ScratchSetup scratch = prepareScratchDirectory(service.options.tmpLocation, service.options.engineTimeout,
                                                 service.options.recodeTimeout);
  // The lock lasts as long as its descriptor is open, so the service has to own it; otherwise it
  // would go when scratch does, at the end of this function.
  service.scratchLock = std::move(scratch.lock);

  protectOutputs(service, con);
  // libxml2 is set up in any case: SSML messages are checked with it.
  lexicon::Init();
  // Compared by address: every voice but the default one has its type put in front of a fatal
  // lexicon error.
  for (const auto& voice : service.voices.all()) loadLexicons(*voice, voice.get() != &service.voices.Default());
  for (const auto& voice : service.voices.all()) {
    // Held for one voice at a time and released before service.m is taken below, so the two locks
    // never nest here.
    sync::MutexLock engine(voice->engineLock());
    voice->engine_stops_at_max_audio = voice->connection.SetMaxAudioLength(service.options.maxAudioLength);
  }
  // openCache requires this lock; it stays held to the end, so the watchdogs are set under it too.
  sync::MutexLock lock(service.m);
  if (conf.Cache) openCache(service, *conf.Cache);
  for (const auto& lane : service.voices.lanes()) lane->watchdog = std::make_unique<Watchdog>();
}

}  // namespace tts
