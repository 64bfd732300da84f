// SPDX-License-Identifier: MIT
#include "pkg/logging/routing.h"

#include <errno.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "pkg/files/files.h"
#include "pkg/logging/json_formatter.h"
#include "pkg/logging/text_formatter.h"
#include "pkg/sync/sync.h"

namespace tts::logging {
namespace {

// Keeps lines to standard output whole even when a write comes back short.
sync::Mutex stdout_mu;

}  // namespace

// Counts up from level 0 and stops after adding last, so kWarning gives panic, fatal, error and
// warning. A value outside the known levels never matches and yields the full list.
std::vector<Level> LevelsUpTo(Level last) {
  std::vector<Level> levels;
  for (int i = 0; i < kLevelCount; ++i) {
    levels.push_back(static_cast<Level>(i));
    if (static_cast<Level>(i) == last) break;
  }
  return levels;
}

// The environment variable is inherited even by a process whose standard output was redirected, so
// its device:inode pair is compared with the descriptor itself.
bool IsJournalStream(int fd, const char* journal_stream) {
  if (journal_stream == nullptr) return false;
  unsigned long long device = 0, inode = 0;
  char end = 0;
  // The trailing %c catches leftovers: "8:123" converts two items and passes, "8:123x" converts
  // three and is refused.
  if (std::sscanf(journal_stream, "%llu:%llu%c", &device, &inode, &end) != 2) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  return st.st_dev == device && st.st_ino == inode;
}

// The digits are syslog priorities: 2 critical, 3 error, 4 warning, 6 informational, 7 debug.
std::string_view JournalPrefix(Level level) {
  switch (level) {
    case Level::kPanic:
    case Level::kFatal:
      return "<2>";
    case Level::kError:
      return "<3>";
    case Level::kWarning:
      return "<4>";
    case Level::kInfo:
      return "<6>";
    case Level::kDebug:
    case Level::kTrace:
      break;
  }
  return "<7>";
}

tl::expected<void, std::string> StdoutHook::Fire(const Entry& entry) {
  auto line = formatter_->Format(entry);
  if (!line) return tl::make_unexpected(line.error());
  if (journal_) line->insert(0, JournalPrefix(entry.level));
  // Taken after formatting, so the lock is held just for the write. Hooks of this class share the
  // one mutex, whatever their descriptor.
  sync::MutexLock lock(stdout_mu);
  if (auto written = files::WriteAll(fd_, *line); !written) {
    return tl::make_unexpected("write /dev/stdout: " + written.error().text);
  }
  return {};
}

// A formatting error goes back to the logger, while a write error is dropped, so a full disk does
// not look like a failed hook.
tl::expected<void, std::string> FileHook::Fire(const Entry& entry) {
  auto line = formatter_->Format(entry);
  if (!line) return tl::make_unexpected(line.error());
  (void)writer_->Write(*line);  // a failure loses the line for this file only
  return {};
}

Level configureStdoutLevel(Logger& logger, std::string_view levelString, int stdout_fd, bool journal) {
  auto level = ParseLevel(levelString);
  if (!level) {
    // Reaches no destination: the main output is discarded and no hook
    // exists yet.
    logger.Logf(Level::kWarning, "failed to parse stdout loglevel {}, using error level", levelString);
    level = Level::kError;
  }
  // Takes the formatter the logger holds at this moment, so SetFormatter has to come first.
  logger.AddHook(std::make_shared<StdoutHook>(LevelsUpTo(*level), logger.GetFormatter(), stdout_fd, journal));
  return *level;
}

void addLogFile(Logger& logger, LogFile logFile, Level logLevel) {
  auto formatter = std::make_shared<JsonFormatter>(
      JsonFormatter::Options{.time_key = "@timestamp", .message_key = "message"});
  Level level = logLevel;
  if (logFile.LevelFilter) {
    if (auto parsed = ParseLevel(*logFile.LevelFilter)) {
      level = *parsed;
    } else {
      // The hook for this file is added last, so the warning can reach standard output and earlier
      // files, where their levels admit it, but not this file.
      logger.Logf(Level::kWarning, "failed to parse loglevel {} for {}", *logFile.LevelFilter,
                  logFile.Filename);
    }
  }
  // In megabytes. An entry without a limit gets 5 (5242880 bytes), whereas an explicit 0 passes
  // through LimitBytes and means 100.
  int64_t size_limit = 5;
  if (logFile.SizeLimit) size_limit = *logFile.SizeLimit;
  auto writer = std::make_shared<RotatingWriter>(RotatingWriter::Options{
      .filename = logFile.Filename,
      .max_bytes = LimitBytes(size_limit),
      .max_backups = 3,
      .max_age = std::chrono::hours(24),
  });
  logger.AddHook(std::make_shared<FileHook>(LevelsUpTo(level), std::move(formatter), std::move(writer)));
}

void InitLogger(Logger& logger, const Config& config, int stdout_fd, bool journal) {
  auto level = ParseLevel(config.DefaultLevel);
  if (!level) {
    // Still the start-up state: this goes to standard error only.
    logger.Logf(Level::kWarning, "failed to parse default loglevel {}, using info level",
                config.DefaultLevel);
    level = Level::kInfo;
  }
  // Comes after the warning above, which would otherwise be discarded with the main output.
  logger.SetOutput(nullptr);
  logger.SetLevel(*level);
  logger.SetFormatter(std::make_shared<TextFormatter>());
  // Added before the file hooks, so standard output can show warnings about their configuration,
  // and a failure there keeps a line from the files.
  configureStdoutLevel(logger, config.StdoutLevel, stdout_fd, journal);
  for (const LogFile& entry : config.LogFiles) addLogFile(logger, entry, *level);
}

void InitLogger(const Config& config) {
  // Under systemd the journal reads each line's level from its prefix.
  InitLogger(StandardLogger(), config, STDOUT_FILENO, IsJournalStream(STDOUT_FILENO, std::getenv("JOURNAL_STREAM")));
}

}  // namespace tts::logging
