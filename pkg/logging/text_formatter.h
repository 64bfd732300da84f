// SPDX-License-Identifier: MIT
// The text line format of standard output:
//   time="2022-11-17T14:27:22+01:00" level=info msg="a message" error=boom
// and the logger's start-up form, which is coloured on a terminal:
//   ESC[36mINFOESC[0m[0003] a message                                    ...
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include <unistd.h>

#include "pkg/logging/logger.h"

namespace tts::logging {

class TextFormatter : public Formatter {
 public:
  struct Options {
    // The logger's start-up form: coloured when terminal_fd is a terminal,
    // decided once at the first line.
    bool startup_form = false;
    int terminal_fd = STDERR_FILENO;
  };
  TextFormatter() = default;
  explicit TextFormatter(Options options) : options_(options) {}

  // Never fails. Thread-safe.
  tl::expected<std::string, std::string> Format(const Entry& entry) const override;

 private:
  bool Coloured() const;

  Options options_;
  mutable std::once_flag terminal_once_;
  mutable bool terminal_ = false;  // written once under terminal_once_
};

// Appends a value of the text format: as it is when made only of ASCII
// letters, digits and - . _ / @ ^ +, otherwise quoted with escapes.
void AppendTextValue(std::string& out, std::string_view value);

}  // namespace tts::logging
