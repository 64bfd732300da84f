// SPDX-License-Identifier: MIT
// libFuzzer target for the configuration decoder: the input is a whole file,
// decoded both as config.yaml and as voices.yaml. Besides crashes, sanitizer
// reports and exceptions it checks that every error is one of the decoder's
// ("yaml: ...") and that decoding is deterministic.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "pkg/config/config.h"

namespace {

void Require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "check failed: %s\n", what);
    std::abort();
  }
}

template <typename T>
void Check(std::string_view text) {
  T first;
  const auto a = tts::config::Unmarshal(text, first);
  if (!a) Require(a.error().text.starts_with("yaml: "), "errors are the decoder's");
  T second;
  const auto b = tts::config::Unmarshal(text, second);
  Require(a.has_value() == b.has_value(), "the same verdict twice");
  if (a) Require(first == second, "the same values twice");
  if (!a) Require(a.error().text == b.error().text, "the same error twice");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Check<tts::config::Config>(text);
  Check<tts::config::Voices>(text);
  return 0;
}
