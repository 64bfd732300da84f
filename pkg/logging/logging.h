// SPDX-License-Identifier: MIT
// Package logging: the process-wide logger, its line formats, the rotating
// log file writer and the routing that start-up sets up from the
// configuration.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/logging/logger.h"

namespace tts::logging {

// One entry of the `log_files` list.
struct LogFile {
  std::string Filename;                    // filename
  std::optional<std::string> LevelFilter;  // level_filter
  std::optional<int64_t> SizeLimit;        // size_limit_in_mb

  bool operator==(const LogFile&) const = default;
};

// The `logging` section of config.yaml.
struct Config {
  std::string DefaultLevel;    // default_level
  std::string StdoutLevel;     // stdout_level
  std::vector<LogFile> LogFiles;  // log_files

  bool operator==(const Config&) const = default;
};

}  // namespace tts::logging

namespace tts::logging {

// Sets up the routing from the `logging` section: the default level as a
// gate, text lines to standard output up to its level, JSON lines to each
// log file up to its level. Call once on the main thread before other
// threads start. Never fails; problems are warned about.
void InitLogger(const Config& config);

// The path a log file entry writes to: its filename, or the default log
// path when that is empty.
std::string LogFilePath(const LogFile& file);

// Whether fd is the systemd journal's stream: the device and inode that
// journal_stream (the JOURNAL_STREAM variable, "DEVICE:INODE") names.
bool IsJournalStream(int fd, const char* journal_stream);

// The journal's priority of a level as a line prefix ("<3>" for error, see
// sd-daemon(3)): panic and fatal are critical, trace is debug.
std::string_view JournalPrefix(Level level);

// text as a log line shows it when it may show max_chars characters of it
// (code points; an invalid byte counts as one): text itself when it is no
// longer or max_chars is 0, else its first max_chars characters and
// "... (N characters)".
std::string Shortened(std::string_view text, size_t max_chars);

// Whether name, an entry of the directory of the log file at path, is that
// log file or one of its rotated backups. Thread-safe.
bool IsLogFileOrBackup(std::string_view path, std::string_view name);

}  // namespace tts::logging
