// SPDX-License-Identifier: MIT
// The JSON line format of the log files, one compact object per line with
// its members in ascending byte order of their names:
//   {"@timestamp":"2022-11-17T14:27:22+01:00","error":"boom","level":"error","message":"..."}
#pragma once

#include <string>
#include <string_view>

#include "pkg/logging/logger.h"

namespace tts::logging {

class JsonFormatter : public Formatter {
 public:
  struct Options {
    std::string time_key = "time";
    std::string message_key = "msg";
  };
  JsonFormatter() = default;
  explicit JsonFormatter(Options options) : options_(std::move(options)) {}

  // Never fails. Thread-safe.
  tl::expected<std::string, std::string> Format(const Entry& entry) const override;

 private:
  Options options_;
};

// Appends s as a JSON string, quotes included: \" \\ \n \r \t, \u00XX for
// other control characters, \u003c \u003e \u0026 for < > &, \u2028 and
// \u2029, and \ufffd for each byte that is not valid UTF-8.
void AppendJsonString(std::string& out, std::string_view s);

}  // namespace tts::logging
