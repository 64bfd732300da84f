// SPDX-License-Identifier: MIT
#include <algorithm>
#include <string>
#include <string_view>

#include "cmd/tts/http/http.h"
#include "pkg/logging/logging.h"

namespace tts {

namespace {
// Prepares refusal reasons for a response header and logs refusals; the two functions share no
// state. This limit counts input bytes, before the trimming of spaces.
constexpr size_t kMaxErrorText = 200;
}

std::string HeaderSafeText(std::string_view text) {
  std::string out;
  out.reserve(std::min(text.size(), kMaxErrorText));
  for (char ch : text.substr(0, kMaxErrorText)) {
    const auto c = static_cast<unsigned char>(ch);
    out.push_back(c >= 0x20 && c < 0x7f ? ch : '?');
  }
  // A field value has no whitespace at its ends.
  while (!out.empty() && out.back() == ' ') out.pop_back();
  while (!out.empty() && out.front() == ' ') out.erase(out.begin());
  // Empty when the text was empty or only spaces.
  return out;
}

void LogRefusal(int status, std::string_view reason) {
  logging::StandardLogger().Log(logging::Level::kWarning, "request refused",
                                {{"status", std::to_string(status)}, {"reason", std::string(reason)}});
}

}  // namespace tts
