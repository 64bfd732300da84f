// SPDX-License-Identifier: MIT
// Time stamps of log lines.
#pragma once

#include <chrono>
#include <string>

namespace tts::logging {

// Appends t as RFC 3339 with whole seconds in the local time zone:
// 2022-11-17T14:27:22+01:00, or ...Z when the offset is zero.
void AppendRfc3339(std::string& out, std::chrono::system_clock::time_point t);

}  // namespace tts::logging
