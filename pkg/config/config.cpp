// SPDX-License-Identifier: MIT
#include "pkg/config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fmt/format.h>

#include "pkg/config/yaml_decoder.h"
#include "pkg/types/types.h"

// The file schema: each record's keys and how their values are decoded.
namespace tts::config::yaml {

// Loads voices.yaml and config.yaml from one directory into the global Configuration. The Schema
// tables tie each key of a record to the member it fills, and yaml::Unmarshal decodes the text by
// the table of the target type. ReadConfig takes the voices first and the settings second, passing
// each file through readFile and then Unmarshal. Unknown keys are not errors: they collect as text
// in read_warnings, which ReadWarnings hands out. A file that cannot be read or decoded ends the
// process through failBadly, so a ReadConfig that returns has filled both halves.
template <>
struct Schema<config::Voice> {
  static constexpr std::string_view kName = "config.Voice";
  // Keys and members are named independently: "dictionary" fills Voice and "engine" fills
  // EnginePath. Renaming a member leaves the file format alone, while changing a key here turns
  // the old one in existing files into an ignored unknown key.
  static constexpr Field<config::Voice> kFields[] = {
      {"type", Member<&config::Voice::Type>},
      {"dictionary", Member<&config::Voice::Voice>},
      {"engine", Member<&config::Voice::EnginePath>},
      {"lexicon", OneOrListMember<&config::Voice::Lexicons>},
  };
};

template <>
struct Schema<config::Voices> {
  static constexpr std::string_view kName = "config.Voices";
  static constexpr Field<config::Voices> kFields[] = {
      {"voices", Member<&config::Voices::Voices>},
  };
};

template <>
struct Schema<logging::LogFile> {
  static constexpr std::string_view kName = "logging.LogFile";
  static constexpr Field<logging::LogFile> kFields[] = {
      {"filename", Member<&logging::LogFile::Filename>},
      {"level_filter", Member<&logging::LogFile::LevelFilter>},
      {"size_limit_in_mb", Member<&logging::LogFile::SizeLimit>},
  };
};

template <>
struct Schema<logging::Config> {
  static constexpr std::string_view kName = "logging.Config";
  static constexpr Field<logging::Config> kFields[] = {
      {"default_level", Member<&logging::Config::DefaultLevel>},
      {"stdout_level", Member<&logging::Config::StdoutLevel>},
      {"log_files", Member<&logging::Config::LogFiles>},
  };
};

template <>
struct Schema<chainmonitoring::ChainMonitoringConfig> {
  static constexpr std::string_view kName = "chainmonitoring.ChainMonitoringConfig";
  // Config::Chainmonitoring reads Interval as whole seconds. There 0 is replaced by 60, and a
  // negative value such as -5 leads to a single write without repetition.
  static constexpr Field<chainmonitoring::ChainMonitoringConfig> kFields[] = {
      {"spool_directory", Member<&chainmonitoring::ChainMonitoringConfig::SpoolDirectory>},
      {"interval_in_sec", Member<&chainmonitoring::ChainMonitoringConfig::Interval>},
  };
};

template <>
struct Schema<config::CacheConfig> {
  static constexpr std::string_view kName = "config.CacheConfig";
  static constexpr Field<config::CacheConfig> kFields[] = {
      {"directory", Member<&config::CacheConfig::Directory>},
      {"size_limit_in_mb", Member<&config::CacheConfig::SizeLimit>},
  };
};

template <>
struct Schema<config::Config> {
  static constexpr std::string_view kName = "config.Config";
  // There is no "voices" key here, since that list has its own file and record. Put into the
  // settings file, it would be reported as an unknown key.
  static constexpr Field<config::Config> kFields[] = {
      {"port", Member<&config::Config::Port>},
      {"host", Member<&config::Config::Host>},
      {"voice", Member<&config::Config::Voice>},
      {"tmpdir", Member<&config::Config::TmpLocation>},
      {"logging", Member<&config::Config::LoggingConfig>},
      {"chainmonitoring", Member<&config::Config::ChainMonitoring>},
      {"cache", Member<&config::Config::Cache>},
      // Request limits.
      {"recode_timeout_in_sec", PositiveMember<&config::Config::RecodeTimeout>},
      {"engine_timeout_in_sec", PositiveMember<&config::Config::EngineTimeout>},
      {"max_audio_length_in_sec", PositiveMember<&config::Config::MaxAudioLength>},
      {"max_message_length", PositiveMember<&config::Config::MaxMessageLength>},
      {"output_root", Member<&config::Config::OutputRoot>},
      {"output_file_mode", Member<&config::Config::OutputFileMode>},
      {"mp3_bitrate_in_kbps", PositiveMember<&config::Config::Mp3Bitrate>},
      {"opus_bitrate_in_kbps", PositiveMember<&config::Config::OpusBitrate>},
      {"recoder", Member<&config::Config::Recoder>},
      // Connections, the queue, the stop and the metrics page.
      {"header_timeout_in_sec", PositiveMember<&config::Config::HeaderTimeout>},
      {"max_connections", PositiveMember<&config::Config::MaxConnections>},
      {"max_queued_requests", PositiveMember<&config::Config::MaxQueuedRequests>},
      {"shutdown_timeout_in_sec", PositiveMember<&config::Config::ShutdownTimeout>},
      {"min_send_rate_in_kb_per_sec", PositiveMember<&config::Config::MinSendRate>},
      {"send_buffer_in_kb", PositiveMember<&config::Config::SendBuffer>},
      {"allowed_origins", OneOrListMember<&config::Config::AllowedOrigins>},
      {"max_logged_message_length", PositiveMember<&config::Config::MaxLoggedMessageLength>},
      {"metrics_path", Member<&config::Config::MetricsPath>},
      {"ui_path", Member<&config::Config::UiPath>},
      {"serve_voices", OneOrListMember<&config::Config::ServeVoices>},
      {"speech_api_voices", Member<&config::Config::SpeechApiVoices>},
      {"api_keys_file", Member<&config::Config::ApiKeysFile>},
  };
};

}  // namespace tts::config::yaml

namespace tts::config {

// ReadConfig returns a reference into this object, which stays valid because the object lives as
// long as the process.
Container Configuration;

namespace {

// Filled from both files by ReadConfig and not cleared there, so a second call adds its warnings
// to those of the first. No lock protects it.
std::vector<std::string> read_warnings;

// Shared body of the two public overloads; the type of out selects the Schema. The warnings are
// stored before the result is returned, so keys noted ahead of a decoding error are kept too. A
// null warnings pointer drops them.
template <typename R>
tl::expected<void, types::Error> unmarshal(std::string_view text, R& out, std::vector<std::string>* warnings,
                                           std::string_view file) {
  std::vector<yaml::UnknownKey> unknown;
  auto decoded = yaml::Unmarshal(text, out, &unknown);
  if (warnings) {
    for (const yaml::UnknownKey& u : unknown) {
      std::string line = fmt::format("{} line {}: unknown key '{}' ignored", file, u.line, u.key);
      if (!u.closest.empty()) line += fmt::format(" (did you mean '{}'?)", u.closest);
      warnings->push_back(std::move(line));
    }
  }
  return decoded;
}

}  // namespace

tl::expected<void, types::Error> Unmarshal(std::string_view text, struct Voices& out,
                                           std::vector<std::string>* warnings, std::string_view file) {
  return unmarshal(text, out, warnings, file);
}

tl::expected<void, types::Error> Unmarshal(std::string_view text, Config& out, std::vector<std::string>* warnings,
                                           std::string_view file) {
  return unmarshal(text, out, warnings, file);
}

// Refers to the live list, so a later ReadConfig changes what the caller sees.
const std::vector<std::string>& ReadWarnings() { return read_warnings; }

// The dereferences below rely on failBadly not returning. If both files are bad, only the error of
// the voices file is reported. An empty d yields "/voices.yaml" in the root directory, not a path
// in the working directory.
Config& ReadConfig(const std::string& d) {
  const std::string voices_file = fmt::format("{}/{}.yaml", d, "voices");
  const std::string config_file = fmt::format("{}/{}.yaml", d, "config");

  const auto voices = readFile(voices_file);
  if (!voices) failBadly(voices.error());
  if (auto decoded = Unmarshal(*voices, Configuration.Voices, &read_warnings, voices_file); !decoded) {
    failBadly(decoded.error());
  }

  const auto settings = readFile(config_file);
  if (!settings) failBadly(settings.error());
  if (auto decoded = Unmarshal(*settings, Configuration.Conf, &read_warnings, config_file); !decoded) {
    failBadly(decoded.error());
  }

  return Configuration.Conf;
}

// Reads a regular file of at most max_bytes. The size is tested twice: first against the file's
// metadata, to refuse a large file without reading it, then against the bytes that actually
// arrive.
tl::expected<std::string, types::Error> readFile(const std::string& f, uint64_t max_bytes) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused
  // below like every other file that is not regular.
  const types::UniqueFd fd(::open(f.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return tl::make_unexpected(types::Error("open " + f + ": " + types::SystemErrorText(errno)));
  struct stat st {};
  // Examines the open descriptor and not the path, so the file that is checked is the one that is
  // read, even if the name is replaced in between.
  if (::fstat(fd.get(), &st) != 0) {
    return tl::make_unexpected(types::Error("read " + f + ": " + types::SystemErrorText(errno)));
  }
  // Opening a directory for reading succeeds, so it has to be turned away here. It gets the
  // system's own error text instead of the general one below.
  if (S_ISDIR(st.st_mode)) return tl::make_unexpected(types::Error("read " + f + ": " + types::SystemErrorText(EISDIR)));
  if (!S_ISREG(st.st_mode)) return tl::make_unexpected(types::Error("read " + f + ": not a regular file"));
  const auto too_large = [&] {
    return tl::make_unexpected(types::Error(fmt::format("read {}: larger than {} bytes", f, max_bytes)));
  };
  if (static_cast<uint64_t>(st.st_size) > max_bytes) return too_large();
  std::string content;
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      // A signal that interrupts the read before any data arrives is no failure, so the read is
      // tried again.
      if (errno == EINTR) continue;
      return tl::make_unexpected(types::Error("read " + f + ": " + types::SystemErrorText(errno)));
    }
    if (n == 0) break;
    // A file that grows while it is read is held to the same limit.
    if (static_cast<uint64_t>(n) > max_bytes - content.size()) return too_large();
    // content never grows past max_bytes, so the subtraction in the check above cannot wrap
    // around. With a limit of 100 and 90 bytes held, a read of 10 is still appended and one of 11
    // is refused.
    content.append(buf, static_cast<size_t>(n));
  }
  return content;
}

// Writes one time-stamped line to standard error and ends the process with status 1. It leaves
// through _exit, so no destructors or exit handlers run.
void failBadly(const types::Error& e) {
  ::tzset();
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char stamp[64];
  // The stamp takes 20 characters, as in "2024/01/02 03:04:05 ". Only the returned length is
  // appended, without the terminating null.
  const size_t stamp_size = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  // Under systemd the journal takes this for an error line.
  std::string line(logging::IsJournalStream(STDERR_FILENO, std::getenv("JOURNAL_STREAM")) ? "<3>" : "");
  line.append(stamp, stamp_size);
  line += e.text;
  // The stamp is already in the line, so back() has a character to look at even when the error
  // text is empty. A text that ends in a line break does not get a second one.
  if (line.back() != '\n') line += '\n';

  // _exit does not flush the stdio buffers, so output still waiting there would be lost without
  // this call.
  std::fflush(stdout);
  // One write where possible, so the line is not split by other output.
  for (size_t done = 0; done < line.size();) {
    // Continues after a partial write: if 50 of 120 bytes were taken, the next call starts at
    // offset 50 with the remaining 70.
    const ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // With standard error unusable there is nowhere left to report to, so the rest of the line is
    // dropped and the process still exits.
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::_exit(1);
}

}  // namespace tts::config
