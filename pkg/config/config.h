// SPDX-License-Identifier: MIT
// Package config: the two YAML files read once at start-up into the
// process-wide Configuration.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "pkg/chainmonitoring/chainmonitoring.h"
#include "pkg/logging/logging.h"
#include "pkg/types/types.h"

namespace tts::config {

// One entry of the voice list.
struct Voice {
  std::string Type;        // type: the voice's name
  std::string Voice;       // dictionary: opened by the engine
  std::string EnginePath;  // engine: directory holding AcaTTS.64.so

  bool operator==(const struct Voice&) const = default;
};

// The top level of voices.yaml.
struct Voices {
  std::vector<struct Voice> Voices;  // voices

  bool operator==(const struct Voices&) const = default;
};

// The `cache` section of config.yaml: finished audio kept on disk so that a
// repeated request is answered without the engine and sox. The section
// being present turns the cache on.
struct CacheConfig {
  std::string Directory;  // directory: relative to the working directory
  int64_t SizeLimit = 0;  // size_limit_in_mb: 0 or less means kDefaultCacheSizeLimitInMb

  bool operator==(const CacheConfig&) const = default;
};

// The size limit of a cache section that gives none.
inline constexpr int64_t kDefaultCacheSizeLimitInMb = 512;

// The top level of config.yaml.
struct Config {
  int16_t Port = 0;                                       // port
  std::string Host;                                       // host
  std::string Voice;                                      // voice
  std::string TmpLocation;                                // tmpdir
  logging::Config LoggingConfig;                          // logging
  chainmonitoring::ChainMonitoringConfig ChainMonitoring;  // chainmonitoring
  std::optional<CacheConfig> Cache;                        // cache: absent (or null) means no cache

  // The optional settings: each number here is its default, which a file
  // that leaves the setting out, or gives zero or less (or null), keeps.
  // Nothing else writes these defaults: the service takes the decoded values.

  // Limits on one audio request and on the paths "file" requests write.
  int64_t RecodeTimeout = 60;         // recode_timeout_in_sec: sox is killed after this
  int64_t EngineTimeout = 60;         // engine_timeout_in_sec: the process ends after this
  int64_t MaxMessageLength = 100000;  // max_message_length: bytes; a longer message is a 400
  std::string OutputRoot;             // output_root: empty means anywhere
  std::string OutputFileMode;         // output_file_mode: octal text ("0644"); empty means 0666 less the umask

  // Connections, the audio request queue, the stop and the metrics page.
  int64_t HeaderTimeout = 10;      // header_timeout_in_sec: the whole header of a request
  int64_t MaxConnections = 0;      // max_connections: 0 is the open-file limit less a reserve
  int64_t MaxQueuedRequests = 64;  // max_queued_requests: audio requests waiting
  int64_t ShutdownTimeout = 30;    // shutdown_timeout_in_sec: the drain limit of a stop
  std::string MetricsPath;         // metrics_path: empty means no metrics page
  std::string UiPath;              // ui_path: empty means no page to try the service

  // Applies the monitoring settings to the registry and starts the spool
  // file writer thread. Stores the default interval (60) when it is 0.
  // Returns at once.
  void Chainmonitoring();

  bool operator==(const Config&) const = default;
};

// The whole configuration.
struct Container {
  Config Conf;
  struct Voices Voices;

  bool operator==(const Container&) const = default;
};

// The one process-wide configuration; filled by ReadConfig on the main
// thread at start-up and only read afterwards.
extern Container Configuration;

// Reads "<d>/voices.yaml" and then "<d>/config.yaml" into Configuration and
// returns its Conf member. Does not return on failure: failBadly.
Config& ReadConfig(const std::string& d);

// Decodes the first document of YAML text into `out`, member by member, by
// the rules of the configuration files (YAML 1.1 scalars, merge keys, keys
// matched exactly, unknown keys skipped). Type errors are all collected and
// reported together ("yaml: unmarshal errors:\n  line N: cannot unmarshal
// ..."); a syntax error is "yaml: line N: <description>". On error `out` may
// be partly filled. Touches nothing but `out`, so it may run on any thread.
tl::expected<void, types::Error> Unmarshal(std::string_view text, struct Voices& out);
tl::expected<void, types::Error> Unmarshal(std::string_view text, Config& out);

// The whole content of the file at f, or the failed operation's error
// ("open PATH: no such file or directory", "read PATH: is a directory").
tl::expected<std::string, types::Error> readFile(const std::string& f);

// Writes "YYYY/MM/DD HH:MM:SS <text>" and a line feed to standard error and
// ends the process with status 1.
[[noreturn]] void failBadly(const types::Error& e);

}  // namespace tts::config
