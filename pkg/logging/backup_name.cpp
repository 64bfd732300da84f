// SPDX-License-Identifier: MIT
#include "pkg/logging/backup_name.h"

#include <ctime>

#include <fmt/format.h>

#include "pkg/logging/logging.h"
#include "pkg/logging/rotating_writer.h"

namespace tts::logging {
namespace {

// Builds the names of rotated log files from a path and a UTC time, and recognises such names
// again. BackupPatternOf splits the path; BackupName joins the parts around a millisecond stamp,
// and TimeFromBackupName accepts a name only if a valid stamp fills the gap between prefix and
// extension. IsLogFileOrBackup applies this to one directory entry. The layout string serves only
// for its length, 23, while separators are checked by position.
constexpr std::string_view kLayout = "2006-01-02T15-04-05.000";

// Reads a fixed number of digits; -1 when any of them is not a digit.
int Digits(std::string_view s, size_t pos, size_t n) {
  // The caller must make sure that pos + n lies within s; there is no bounds check here.
  int value = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return -1;
    value = value * 10 + (s[i] - '0');
  }
  return value;
}

// month must be 1 to 12, as it indexes the table. February has 29 days in 2000 but 28 in 1900.
int DaysIn(int month, int year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

}  // namespace

BackupPattern BackupPatternOf(std::string_view path) {
  const size_t slash = path.rfind('/');
  std::string_view dir = ".";
  std::string_view base = path;
  if (slash != std::string_view::npos) {
    // For "/service.log" the slash itself is the directory; cutting before it would leave an empty
    // one.
    dir = slash == 0 ? path.substr(0, 1) : path.substr(0, slash);
    base = path.substr(slash + 1);
  }
  // Searching the base name alone keeps a dot in a directory from counting. "a.tar.gz" gives the
  // prefix "a.tar-" and the extension ".gz".
  const size_t dot = base.rfind('.');
  const std::string_view ext = dot == std::string_view::npos ? std::string_view() : base.substr(dot);
  const std::string_view stem = base.substr(0, base.size() - ext.size());
  return BackupPattern{std::string(dir), fmt::format("{}-", stem), std::string(ext)};
}

std::string BackupName(std::string_view path, std::chrono::system_clock::time_point t) {
  const BackupPattern p = BackupPatternOf(path);
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
  // Rounds down before 1970 too: -1 ms becomes second -1 with 999 ms left, so the fraction is
  // never negative.
  const std::time_t secs = static_cast<std::time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  std::string name = fmt::format("{}{:04d}-{:02d}-{:02d}T{:02d}-{:02d}-{:02d}.{:03d}{}", p.prefix,
                                 tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                                 tm.tm_sec, static_cast<int>(ms - secs * 1000LL), p.ext);
  // A bare file name gets a bare backup name, without the "./" that p.dir would add.
  if (path.find('/') == std::string_view::npos) return name;
  return p.dir.back() == '/' ? p.dir + name : p.dir + "/" + name;
}

std::optional<std::chrono::system_clock::time_point> TimeFromBackupName(std::string_view name,
                                                                         std::string_view prefix,
                                                                         std::string_view ext) {
  // The exact length keeps prefix and extension from overlapping and makes each fixed index into
  // ts below valid.
  if (name.size() != prefix.size() + kLayout.size() + ext.size() || !name.starts_with(prefix) ||
      !name.ends_with(ext)) {
    return std::nullopt;
  }
  const std::string_view ts = name.substr(prefix.size(), kLayout.size());
  for (size_t i : {4, 7, 13, 16}) {
    if (ts[i] != '-') return std::nullopt;
  }
  if (ts[10] != 'T' || ts[19] != '.') return std::nullopt;
  const int year = Digits(ts, 0, 4), month = Digits(ts, 5, 2), day = Digits(ts, 8, 2);
  const int hour = Digits(ts, 11, 2), minute = Digits(ts, 14, 2), second = Digits(ts, 17, 2);
  const int millis = Digits(ts, 20, 3);
  // A -1 from Digits fails these ranges as well. The month is tested before DaysIn uses it as an
  // index. Without the day check timegm would turn 30 February into a day in March.
  if (year < 0 || month < 1 || month > 12 || day < 1 || day > DaysIn(month, year) || hour < 0 ||
      hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59 || millis < 0) {
    return std::nullopt;
  }
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // timegm reads the fields as UTC, the inverse of gmtime_r in BackupName, so a stamp gives back
  // its time to the millisecond.
  return std::chrono::system_clock::from_time_t(timegm(&tm)) + std::chrono::milliseconds(millis);
}

std::string LogFilePath(const LogFile& file) {
  return file.Filename.empty() ? DefaultLogPath() : file.Filename;
}

// name is a bare directory entry. For logs/service.log, "service.log" and
// "service-2022-11-17T13-27-22.123.log" match, while "service-old.log" has no stamp and does not.
bool IsLogFileOrBackup(std::string_view path, std::string_view name) {
  const BackupPattern pattern = BackupPatternOf(path);
  const size_t slash = path.rfind('/');
  const std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return name == base || TimeFromBackupName(name, pattern.prefix, pattern.ext).has_value();
}

}  // namespace tts::logging
