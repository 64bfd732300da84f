// SPDX-License-Identifier: MIT
#include "cmd/tts/request_setup.h"

#include <algorithm>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "cmd/tts/audio_job.h"
#include "cmd/tts/output_file.h"
#include "cmd/tts/scratch_file.h"
#include "pkg/chainmonitoring/chainmonitoring.h"
#include "pkg/files/files.h"
#include "pkg/logging/logging.h"

namespace tts {
namespace {

std::string directoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

std::string baseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Scratch files are "<decimal>.wav".
bool isScratchName(std::string_view name) {
  if (!name.ends_with(".wav") || name.size() == 4) return false;
  name.remove_suffix(4);
  return std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

void protectOutputs(Service& service, const config::Container& con, const config::Voice& voice) {
  OutputPaths& outputs = service.outputs;
  outputs.ProtectDirectory("config");
  outputs.ProtectFile(kJinglePath);
  outputs.ProtectFile("version.txt");
  outputs.ProtectDirectory(voice.EnginePath, [](std::string_view name) { return name == acapella::kLibraryName; });
  outputs.ProtectDirectory(scratchDirectory(service.options.tmpLocation), isScratchName);

  auto& registry = chainmonitoring::ChainMonitoring::GetInstance();
  const std::string spool_file = baseName(registry.GetSpoolFile());
  const std::string stats_file = baseName(registry.GetStatsSpoolFile());
  outputs.ProtectDirectory(registry.GetSpoolDir(), [spool_file, stats_file](std::string_view name) {
    return name == spool_file || name == stats_file;
  });

  for (const logging::LogFile& file : con.Conf.LoggingConfig.LogFiles) {
    const std::string path = logging::LogFilePath(file);
    outputs.ProtectFile(path);
    outputs.ProtectDirectory(directoryOf(path),
                             [path](std::string_view name) { return logging::IsLogFileOrBackup(path, name); });
  }
  if (con.Conf.Cache) outputs.ProtectDirectory(con.Conf.Cache->Directory);

  if (!con.Conf.OutputRoot.empty()) {
    if (auto set = outputs.SetRoot(con.Conf.OutputRoot); !set) logging::Fatalf("output_root {}", set.error().text);
  }
}

void openCache(Service& service, const config::CacheConfig& settings, const config::Voice& voice)
    TTS_REQUIRES(service.m) {
  const std::string library = fmt::format("{}/{}", voice.EnginePath, acapella::kLibraryName);
  auto engine = IdentifyFile(library);
  if (!engine) {
    logging::Warnf("audio cache off: {}", engine.error().text);
    return;
  }
  auto cache = AudioCache::Open(settings.Directory, CacheSizeLimitBytes(settings));
  if (!cache) {
    logging::Warnf("audio cache off: {}", cache.error().text);
    return;
  }
  AudioIdentities& ids = service.identities;
  ids.dictionary = voice.Voice;
  ids.engine = FileStamp{library, *engine};
  // sox shapes the audio too: a new sox (or service) version is a new key.
  // The sox named is the one that recode runs.
  ids.recipe = "version " + service.version;
  if (const auto sox = files::FindProgram("sox")) {
    if (auto id = IdentifyFile(*sox)) {
      ids.recipe += fmt::format("\nsox {} {} {} {}", *sox, id->inode, id->size, id->mtime_ns);
    }
  }
  service.cache = std::move(*cache);
  logging::Infof("audio cache in {} ({} entries)", settings.Directory, service.cache->entries());
}

}  // namespace

RequestOptions requestOptions(const config::Config& conf) {
  return RequestOptions{
      .tmpLocation = conf.TmpLocation,
      .maxMessageLength = static_cast<uint64_t>(conf.MaxMessageLength),
      .recodeTimeout = std::chrono::seconds(conf.RecodeTimeout),
      .engineTimeout = std::chrono::seconds(conf.EngineTimeout),
      .outputFileMode = conf.OutputFileMode.empty() ? std::nullopt : ParseFileMode(conf.OutputFileMode),
  };
}

void setUpRequests(Service& service, const config::Container& con) {
  const config::Config& conf = con.Conf;
  service.options = requestOptions(conf);
  if (!conf.OutputFileMode.empty() && !service.options.outputFileMode) {
    logging::Fatalf("output_file_mode {}: not an octal mode from 0 to 0777", conf.OutputFileMode);
  }

  sync::MutexLock lock(service.m);
  const config::Voice voice = service.connection.SelectedVoice();
  protectOutputs(service, con, voice);
  if (conf.Cache) openCache(service, *conf.Cache, voice);
  service.watchdog = std::make_unique<Watchdog>();
}

}  // namespace tts
