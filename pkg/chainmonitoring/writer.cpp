// SPDX-License-Identifier: MIT
// The spool file writer of the registry.
#include <fcntl.h>

#include "pkg/chainmonitoring/chainmonitoring.h"
#include "pkg/files/files.h"
#include "pkg/logging/logging.h"
#include "pkg/types/types.h"

namespace tts::chainmonitoring {

namespace {
constexpr const char* kOpenFailed = "failed to open spool file";
constexpr const char* kWriteFailed = "failed to write line to spoolfile";
// The spool file is built under a name with a leading dot, which keeps the
// monitoring agent from reading it half written.
constexpr files::NewFileForm kScratchFile{
    .prefix = ".", .suffix = ".txt", .random = files::RandomName::kDecimal, .mode = 0600, .attempts = 10000};

std::string JoinPath(const std::string& directory, const std::string& name) {
  return files::CleanPath(directory.empty() ? name : directory + "/" + name);
}

bool WriteAll(int fd, std::string_view data) { return files::WriteAll(fd, data).has_value(); }
}  // namespace

std::string ChainMonitoring::GetSpoolFile() const { return JoinPath(spoolDirectory_, serviceName_ + ".txt"); }

std::string ChainMonitoring::GetStatsSpoolFile() const {
  return JoinPath(spoolDirectory_, serviceName_ + "_stats.txt");
}

tl::expected<void, types::Error> ChainMonitoring::writeLine(int outFile, const Variable& variable) const {
  std::string line = PadRight(applicationName_, 8);
  line += ' ';
  line += variable.Serialize();
  line += '\n';
  if (!WriteAll(outFile, line)) return tl::make_unexpected(types::Error(kWriteFailed));
  return {};
}

tl::expected<void, types::Error> ChainMonitoring::serialize() {
  // Built in the spool directory itself, so the rename never crosses file
  // systems.
  const std::string dir = files::CleanPath(spoolDirectory_);
  auto scratch = files::NewFile::Create(dir == "." ? "" : dir, kScratchFile);
  if (!scratch) return tl::make_unexpected(types::Error(kOpenFailed));

  const std::string stats_path = GetStatsSpoolFile();
  types::UniqueFd stats(::open(stats_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755));
  if (stats.get() < 0) return tl::make_unexpected(types::Error(kOpenFailed));

  if (!WriteAll(scratch->fd(), "<<<zq_generic_metrics>>>\n") ||
      !WriteAll(stats.get(), "<<<stats>>>\nFORMAT=MLF1\n")) {
    return tl::make_unexpected(types::Error(kWriteFailed));
  }
  if (auto written = writeLine(scratch->fd(), NewTimeStamp("Current_DateTime", "DateTime", clock_()));
      !written) {
    return written;
  }

  // Held until the file is in place, so no update lands halfway through it.
  sync::MutexLock guard(variableLock_);
  for (const auto& variable : spoolVariables_) {
    if (auto written = writeLine(scratch->fd(), *variable); !written) return written;
  }
  return scratch->RenameOver(GetSpoolFile());
}

void ChainMonitoring::writeOnce() {
  if (auto written = serialize(); !written) {
    logging::StandardLogger().Log(logging::Level::kError, "failed to serialize chainmonitoring data",
                                  {{"error", written.error().text}});
  }
}

bool ChainMonitoring::Start(std::chrono::nanoseconds interval) {
  writeOnce();
  if (interval <= std::chrono::nanoseconds::zero()) {
    logging::Infof("Meaningless interval given to chainmonitoring ({})", interval.count());
    return false;
  }
  Ticker ticker(interval);
  while (ticker.Wait(ctx_)) writeOnce();
  logging::Debugf("Shutting down chainmonitoring writer");
  return true;
}

}  // namespace tts::chainmonitoring
