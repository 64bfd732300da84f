// SPDX-License-Identifier: MIT
// A NUL-terminated copy of a text for a C call: a fresh block of the text's
// length plus one byte, holding the bytes unchanged and then a NUL. Released
// when the copy goes out of scope.
#pragma once

#include <cstring>
#include <memory>
#include <string_view>

namespace tts::acapella {

class TextCopy {
 public:
  explicit TextCopy(std::string_view text) : bytes_(new char[text.size() + 1]) {
    if (!text.empty()) std::memcpy(bytes_.get(), text.data(), text.size());
    bytes_[text.size()] = '\0';
  }
  TextCopy(const TextCopy&) = delete;
  TextCopy& operator=(const TextCopy&) = delete;

  char* get() const { return bytes_.get(); }

 private:
  std::unique_ptr<char[]> bytes_;
};

}  // namespace tts::acapella
