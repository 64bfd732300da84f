// SPDX-License-Identifier: MIT
// The routing that start-up sets up: the hooks that carry lines to standard
// output and to the log files, and the steps of InitLogger on any logger.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include "pkg/logging/logging.h"
#include "pkg/logging/rotating_writer.h"

namespace tts::logging {

// The levels from panic up to and including last.
std::vector<Level> LevelsUpTo(Level last);

// Formats with the text formatter and writes the line to a descriptor
// (standard output in the service) with one write; lines of all such hooks
// are serialised. With journal set each line starts with its level's
// JournalPrefix. A failed write is returned as
// "write /dev/stdout: <reason>".
class StdoutHook : public Hook {
 public:
  StdoutHook(std::vector<Level> levels, std::shared_ptr<const Formatter> formatter,
             int fd = STDOUT_FILENO, bool journal = false)
      : levels_(std::move(levels)), formatter_(std::move(formatter)), fd_(fd), journal_(journal) {}
  std::vector<Level> Levels() const override { return levels_; }
  tl::expected<void, std::string> Fire(const Entry& entry) override;

 private:
  std::vector<Level> levels_;
  std::shared_ptr<const Formatter> formatter_;
  int fd_;
  bool journal_;
};


// Formats with its own formatter and hands the line to its rotating writer.
// Writer failures lose the line for this file only and are not reported.
class FileHook : public Hook {
 public:
  FileHook(std::vector<Level> levels, std::shared_ptr<const Formatter> formatter,
           std::shared_ptr<RotatingWriter> writer)
      : levels_(std::move(levels)), formatter_(std::move(formatter)), writer_(std::move(writer)) {}
  std::vector<Level> Levels() const override { return levels_; }
  tl::expected<void, std::string> Fire(const Entry& entry) override;

 private:
  std::vector<Level> levels_;
  std::shared_ptr<const Formatter> formatter_;
  std::shared_ptr<RotatingWriter> writer_;
};

// InitLogger on the given logger, with standard-output lines written to
// stdout_fd, prefixed for the journal when journal is set. The logger must
// be in its start-up state.
void InitLogger(Logger& logger, const Config& config, int stdout_fd = STDOUT_FILENO, bool journal = false);

// Parses the standard-output level (error when unparsable) and adds the
// standard-output hook for the levels up to it. Returns that level.
Level configureStdoutLevel(Logger& logger, std::string_view levelString, int stdout_fd = STDOUT_FILENO,
                           bool journal = false);

// Adds one file hook: JSON lines up to the file's level (its level_filter,
// else logLevel) into a rotating writer for the entry's file.
void addLogFile(Logger& logger, LogFile logFile, Level logLevel);

}  // namespace tts::logging
