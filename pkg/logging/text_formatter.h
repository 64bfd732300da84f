// The text line format: time="..." level=info msg="..." field=value
#pragma once

#include "pkg/logging/logger.h"

namespace tts::logging {

class TextFormatter : public Formatter {
 public:
  struct Options {
    // The logger's start-up form: coloured when standard error is a terminal.
    bool startup_form = false;
  };
  TextFormatter() = default;
  explicit TextFormatter(Options options) : options_(options) {}

  tl::expected<std::string, std::string> Format(const Entry& entry) const override;

 private:
  Options options_;
};

}  // namespace tts::logging
