// SPDX-License-Identifier: MIT
// libFuzzer target for DecodeAudioPayload. Besides crashes and sanitizer
// reports it checks that
// - every body that nlohmann-json accepts as a whole decodes without error,
// - decoded texts are valid UTF-8,
// - bytes after a decoded object change nothing,
// - a decoded payload, written back as JSON, decodes to itself.
// Build: cmake -DCMAKE_CXX_COMPILER=clang++ -DTTS_FUZZ=ON, target payload_json_fuzz.
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "pkg/types/types.h"

namespace {

void Require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "check failed: %s\n", what);
    std::abort();
  }
}

void AppendQuoted(std::string& out, std::string_view s) {
  out += '"';
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", u);
      out += buf;
    } else {
      out += c;
    }
  }
  out += '"';
}

std::string Encode(const tts::types::CreateAudio& c) {
  std::string out = "{\"CreateAudio\":{\"type\":";
  AppendQuoted(out, c.Type);
  out += ",\"message\":";
  AppendQuoted(out, c.Message);
  out += ",\"path\":";
  AppendQuoted(out, c.Path);
  out += c.Jingle ? ",\"jingle\":true" : ",\"jingle\":false";
  out += ",\"rate\":" + std::to_string(c.Rate) + ",\"depth\":" + std::to_string(c.Depth) + ",\"gain\":";
  char buf[64];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, c.Gain);
  out.append(buf, end);
  out += "}}";
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto got = tts::types::DecodeAudioPayload(body);

  if (nlohmann::json::accept(body)) Require(got.has_value(), "a valid JSON text must decode");
  if (!got) return 0;

  const auto& c = got->CreateAudio;
  for (const std::string* s : {&c.Type, &c.Message, &c.Path}) {
    std::string quoted;
    AppendQuoted(quoted, *s);  // nlohmann-json rejects ill-formed UTF-8
    Require(nlohmann::json::accept(quoted), "decoded texts are valid UTF-8");
  }

  const size_t first = body.find_first_not_of(" \t\r\n");
  if (first != std::string_view::npos && body[first] == '{') {
    const auto extended = tts::types::DecodeAudioPayload(std::string(body) + "]}\"\xff garbage");
    Require(extended.has_value() && *extended == *got, "bytes after an object change nothing");
  }

  const auto again = tts::types::DecodeAudioPayload(Encode(c));
  Require(again.has_value() && *again == *got, "an encoded payload decodes to itself");
  return 0;
}
