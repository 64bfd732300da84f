// SPDX-License-Identifier: MIT
// Names of rotated log files: logs/service.log rotated on 17 November 2022
// at 13:27:22.123 UTC becomes logs/service-2022-11-17T13-27-22.123.log.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace tts::logging {

// The parts of a log file path that backup names are built from.
struct BackupPattern {
  std::string dir;     // "." for a bare file name
  std::string prefix;  // the base name without extension, then "-"
  std::string ext;     // from the base name's last '.' on; may be empty
};
BackupPattern BackupPatternOf(std::string_view path);

// The backup name of path for a rotation at time t (UTC, milliseconds).
std::string BackupName(std::string_view path, std::chrono::system_clock::time_point t);

// The time in a directory entry's name when the name is prefix, a time in
// the backup layout and ext; nullopt for any other name.
std::optional<std::chrono::system_clock::time_point> TimeFromBackupName(std::string_view name,
                                                                         std::string_view prefix,
                                                                         std::string_view ext);

}  // namespace tts::logging
