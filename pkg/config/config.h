// SPDX-License-Identifier: MIT
// Package config: the two YAML files read once at start-up into the
// process-wide Configuration.
#pragma once

#include <cstdint>
#include <map>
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
  // lexicon: pronunciation lexicons (PLS files), relative to the working
  // directory; one path or a list. Empty: none.
  std::vector<std::string> Lexicons;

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
  int64_t EngineTimeout = 60;         // engine_timeout_in_sec: the process ends after this long without progress
  int64_t MaxMessageLength = 100000;  // max_message_length: bytes; a longer message is a 400
  // max_audio_length_in_sec: audio of one request; longer is a 413. Four
  // hours: more than any plain message of max_message_length at the normal
  // rate makes (README, "Limits").
  int64_t MaxAudioLength = 14400;
  std::string OutputRoot;             // output_root: empty means anywhere
  std::string OutputFileMode;         // output_file_mode: octal text ("0644"); empty means 0666 less the umask

  // How answers in the compressed formats are encoded: bit rates for speech
  // that keep MP3 and Ogg Opus answers at about a ninth and an eleventh of
  // a 22050 Hz WAV.
  int64_t Mp3Bitrate = 40;   // mp3_bitrate_in_kbps: constant, 8 to 320
  int64_t OpusBitrate = 32;  // opus_bitrate_in_kbps: 6 to 256
  // recoder: "sox" runs the sox program for each recoding; "builtin" does
  // the same in the service's own process with libsox (the same bytes).
  std::string Recoder = "sox";

  // Connections, the audio request queue, the stop and the metrics page.
  int64_t HeaderTimeout = 10;      // header_timeout_in_sec: the whole header of a request
  int64_t MaxConnections = 0;      // max_connections: 0 is the open-file limit less a reserve
  int64_t MaxQueuedRequests = 64;  // max_queued_requests: audio requests waiting
  int64_t ShutdownTimeout = 30;    // shutdown_timeout_in_sec: the drain limit of a stop
  // min_send_rate_in_kb_per_sec: KiB a second that the client of an audio
  // answer must take on average (after its first 5 s), or it is cut off.
  // Slower than any real link (8 kbit/s), but not without end.
  int64_t MinSendRate = 1;
  // send_buffer_in_kb: the kernel's send buffer of each connection, which
  // bounds what a client that stops reading holds in kernel memory.
  int64_t SendBuffer = 256;
  // allowed_origins: web pages besides the service's own ("https://host" or
  // "http://host:port"; one or a list) that may send it requests. Empty:
  // only the service's own page.
  std::vector<std::string> AllowedOrigins;
  // max_logged_message_length: characters of a request's message that its
  // log line shows (the rest is left out, the length shown); 0: all of it.
  int64_t MaxLoggedMessageLength = 0;
  std::string MetricsPath;         // metrics_path: empty means no metrics page
  std::string UiPath;              // ui_path: empty means no page to try the service
  // serve_voices: the types of the voices served besides the configured
  // one (which is always served, and the default of a request), or the word
  // "all" for every voice of voices.yaml. Empty: the configured voice only.
  std::vector<std::string> ServeVoices;
  // speech_api_voices: the served voice (its type) that each stock voice
  // name of the speech API ("alloy", "nova", ...) speaks with. A name left
  // out speaks with the configured voice.
  std::map<std::string, std::string> SpeechApiVoices;
  // api_keys_file: a file of API keys, one a line ("#" starts a comment
  // line); when set, audio requests and the voice list need one as
  // "Authorization: Bearer KEY". Empty: no key needed.
  std::string ApiKeysFile;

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

// What ReadConfig found wrong but went on with, one text per finding, in
// file order: keys that no setting takes ("config/config.yaml line 3:
// unknown key 'prot' ignored (did you mean 'port'?)"). Start-up logs them
// once the log routing is set up.
const std::vector<std::string>& ReadWarnings();

// Decodes the first document of YAML text into `out`, member by member, by
// the rules of the configuration files (YAML 1.1 scalars, merge keys, keys
// matched exactly, unknown keys skipped). Type errors are all collected and
// reported together ("yaml: unmarshal errors:\n  line N: cannot unmarshal
// ..."); a syntax error is "yaml: line N: <description>". On error `out` may
// be partly filled. Touches nothing but `out`, so it may run on any thread.
// The keys that no member takes are skipped; with file set, each is also
// added to warnings as ReadWarnings shows them.
tl::expected<void, types::Error> Unmarshal(std::string_view text, struct Voices& out,
                                           std::vector<std::string>* warnings = nullptr,
                                           std::string_view file = {});
tl::expected<void, types::Error> Unmarshal(std::string_view text, Config& out,
                                           std::vector<std::string>* warnings = nullptr,
                                           std::string_view file = {});

// The most a file read at start-up may hold unless its reader says
// otherwise: the configuration files and the version text are a few
// kilobytes.
inline constexpr uint64_t kMaxStartupFileBytes = uint64_t{1} << 20;

// The whole content of the regular file at f, or the failed operation's
// error ("open PATH: no such file or directory", "read PATH: is a
// directory", "read PATH: not a regular file", "read PATH: larger than N
// bytes"). Never waits for a writer: a FIFO, a device or a socket at f is
// refused without reading it, and reading stops past max_bytes.
tl::expected<std::string, types::Error> readFile(const std::string& f,
                                                 uint64_t max_bytes = kMaxStartupFileBytes);

// Writes "YYYY/MM/DD HH:MM:SS <text>" and a line feed to standard error and
// ends the process with status 1.
[[noreturn]] void failBadly(const types::Error& e);

}  // namespace tts::config
