// SPDX-License-Identifier: MIT
// An answer as its connection writes it: text, and ranges of one open file
// that go from the file to the socket without passing through the process.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pkg/types/types.h"

namespace tts {

// The bytes of one answer, in order: each part's text, then length bytes
// of file from offset. The file stays open as long as the answer lives, so
// its name may be removed or replaced once the answer has been made.
struct WireAnswer {
  struct Part {
    std::string text;
    uint64_t offset = 0;
    uint64_t length = 0;
  };
  std::vector<Part> parts;
  types::UniqueFd file;  // unset when no part has a length

  // Every byte of the answer.
  uint64_t size() const {
    uint64_t n = 0;
    for (const Part& part : parts) n += part.text.size() + part.length;
    return n;
  }
};

}  // namespace tts
