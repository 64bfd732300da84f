// SPDX-License-Identifier: MIT
#include "cmd/tts/http/speech_request.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace tts {
namespace {

using json = nlohmann::json;

// The longest piece of a client's value that an error repeats.
constexpr size_t kShownBytes = 40;

// Cuts by bytes, so a multi-byte character can be split at the end; SpeechErrorBody replaces such
// a broken sequence when it writes the JSON. A value of 41 bytes comes back as its first 40 and
// "...".
std::string shown(std::string_view value) {
  std::string out(value.substr(0, kShownBytes));
  if (value.size() > kShownBytes) out += "...";
  return out;
}

// The starting point of both decoders: a member the client leaves out keeps the value set here, so
// the setters below run only for members that are present.
types::AudioPayload speechPayload() {
  types::AudioPayload a;
  a.api = types::Api::kSpeech;
  a.CreateAudio.Type = std::string(kSpeechType);
  a.CreateAudio.Format = "mp3";
  a.CreateAudio.Speed = 1;
  return a;
}

// Records the first problem only: the client mends one thing at a time.
void problem(types::AudioPayload& a, std::string message, std::string_view param) {
  if (!a.problem) a.problem = types::RequestProblem{std::move(message), std::string(param)};
}

// Matches names exactly, so "MP3" is unknown. A refused name records a problem and leaves Format
// as it was.
void setFormat(types::AudioPayload& a, std::string_view name) {
  static constexpr std::string_view kPlain[] = {"mp3", "opus", "flac", "wav"};
  if (std::find(std::begin(kPlain), std::end(kPlain), name) != std::end(kPlain)) {
    a.CreateAudio.Format = std::string(name);
  } else if (name == "pcm") {
    a.CreateAudio.Format = "pcm";
    // Raw PCM has no header that could tell the player its rate, so the rate is fixed here.
    a.CreateAudio.Rate = kSpeechPcmRate;
  } else if (name == "aac") {
    // No AAC encoder comes with the system's packages but ffmpeg's.
    problem(a, fmt::format("response_format \"aac\" is not offered here; the formats are {}", kSpeechFormats),
            "response_format");
  } else {
    problem(a, fmt::format("unknown response_format \"{}\"; the formats are {}", shown(name), kSpeechFormats),
            "response_format");
  }
}

void setSpeed(types::AudioPayload& a, double speed) {
  // NaN compares false with both limits and would pass them, hence the separate test for finite
  // values. The limits themselves are allowed: 0.25 and 4 pass, 0.24 and 4.01 do not.
  if (!std::isfinite(speed) || speed < kMinSpeed || speed > kMaxSpeed) {
    return problem(a, fmt::format("speed must be from {} to {}", kMinSpeed, kMaxSpeed), "speed");
  }
  a.CreateAudio.Speed = speed;
}

void setStreamFormat(types::AudioPayload& a, std::string_view value) {
  // "audio" asks for what the service does anyway, so there is nothing to store.
  if (value == "audio") return;
  if (value == "sse") {
    return problem(a, "stream_format \"sse\" is not supported: the audio comes whole (stream_format \"audio\")",
                   "stream_format");
  }
  problem(a, fmt::format("unknown stream_format \"{}\"; \"audio\" is supported", shown(value)), "stream_format");
}

// given separates a missing input from an empty one, which Message alone cannot show.
void checkInput(types::AudioPayload& a, bool given) {
  if (!given) return problem(a, "input is required", "input");
  if (a.CreateAudio.Message.empty()) problem(a, "input is empty", "input");
}

// The value of one hex digit in either case, or -1, which unescapeQuery takes as a broken escape.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A query component: "+" is a space, "%XX" a byte; nullopt when a "%" has
// no two hex digits after it.
std::optional<std::string> unescapeQuery(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '+') {
      out += ' ';
    } else if (in[i] != '%') {
      out += in[i];
    } else {
      // Both digits must lie inside the text: "%41" has size 3 and passes at i = 0, while "%4" has
      // size 2 and is refused.
      if (i + 2 >= in.size()) return std::nullopt;
      const int hi = hexValue(in[i + 1]), lo = hexValue(in[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // For "%2C", hi is 2 and lo is 12, which gives 44, a comma. The loop's own step passes the
      // "%", and the 2 added below passes the digits.
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    }
  }
  return out;
}

}  // namespace

bool isStockVoice(std::string_view name) {
  return std::find(std::begin(kStockVoices), std::end(kStockVoices), name) != std::end(kStockVoices);
}

// Starts from the defaults of speechPayload and overwrites what the body gives. Decoding goes on
// after a problem, but only the first is kept, so the order of the checks decides which one the
// client sees: input, voice, model, instructions, response_format, speed, stream_format.
types::AudioPayload DecodeSpeechRequest(std::string_view body) {
  types::AudioPayload a = speechPayload();
  // With exceptions off, a syntax error yields a discarded value. That is no object either, so the
  // one test below catches it along with arrays and plain values.
  const json doc = json::parse(body.begin(), body.end(), nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) {
    problem(a, doc.is_discarded() ? "the body is not valid JSON" : "the body is not a JSON object", "");
    return a;
  }
  // A member given as null counts as left out.
  const auto member = [&doc](const char* name) -> const json* {
    const auto it = doc.find(name);
    return it == doc.end() || it->is_null() ? nullptr : &*it;
  };
  // Returns nullopt both for an absent member and for one of the wrong type, but records a problem
  // for the latter. For "model" and "instructions" this type check is all that is wanted, so their
  // results are dropped.
  const auto text = [&](const char* name) -> std::optional<std::string> {
    const json* v = member(name);
    if (v == nullptr) return std::nullopt;
    if (!v->is_string()) {
      problem(a, fmt::format("{} must be a string", name), name);
      return std::nullopt;
    }
    return v->get<std::string>();
  };
  // Read through member rather than text, because checkInput has to know whether the member was
  // given.
  const json* input = member("input");
  if (input != nullptr && !input->is_string()) {
    problem(a, "input must be a string", "input");
  } else {
    if (input != nullptr) a.CreateAudio.Message = input->get<std::string>();
    checkInput(a, input != nullptr);
  }
  if (auto voice = text("voice")) a.CreateAudio.Voice = std::move(*voice);
  (void)text("model");
  (void)text("instructions");
  if (auto format = text("response_format")) setFormat(a, *format);
  if (const json* speed = member("speed")) {
    // Takes integers as well as fractions, but not a number in quotes: "speed":"1" is a problem
    // here, while the query form reads its text as a number.
    if (speed->is_number()) {
      setSpeed(a, speed->get<double>());
    } else {
      problem(a, "speed must be a number", "speed");
    }
  }
  if (auto stream = text("stream_format")) setStreamFormat(a, *stream);
  return a;
}

// Walks the "name=value" pairs from left to right into the same setters as the JSON form. A name
// that comes twice overwrites its earlier value, and names not listed below are skipped without a
// problem.
types::AudioPayload DecodeSpeechQuery(std::string_view query) {
  types::AudioPayload a = speechPayload();
  bool has_input = false;
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    // The rest is taken before the pair is looked at, so the continue statements below cannot loop
    // on the same pair.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    // Splits at the first "=" and before decoding, so "voice=a=b" gives the value "a=b", and an
    // escaped "%26" or "%3D" stays part of its value. A name without "=" has an empty value.
    const size_t eq = pair.find('=');
    const auto name = unescapeQuery(pair.substr(0, eq));
    const auto value = unescapeQuery(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!name || !value) {
      problem(a, "the query is not percent-encoded correctly", "");
      continue;
    }
    if (*name == "input") {
      a.CreateAudio.Message = *value;
      has_input = true;
    } else if (*name == "voice") {
      a.CreateAudio.Voice = *value;
    } else if (*name == "response_format") {
      setFormat(a, *value);
    } else if (*name == "speed") {
      char* end = nullptr;
      const double speed = std::strtod(value->c_str(), &end);
      // strtod stops at the first character it cannot use, so "1.5x" ends before the "x" and is
      // refused. Empty text needs its own test, as there end equals the start. "inf" and "nan" do
      // parse and are refused in setSpeed.
      if (value->empty() || end != value->c_str() + value->size()) {
        problem(a, "speed must be a number", "speed");
      } else {
        setSpeed(a, speed);
      }
    } else if (*name == "stream_format") {
      setStreamFormat(a, *value);
    }
    // model, instructions and anything else: not used.
  }
  // Input may stand anywhere in the query, so it can be checked only after the last pair.
  checkInput(a, has_input);
  return a;
}

std::string SpeechErrorBody(int status, std::string_view message, std::string_view param, std::string_view code) {
  // The default covers each status below 500 other than 401 and 429.
  std::string_view type = "invalid_request_error";
  if (status == 401) type = "authentication_error";
  if (status == 429) type = "rate_limit_error";
  if (status >= 500) type = "server_error";
  const json error = {
      {"message", std::string(message)},
      {"type", std::string(type)},
      {"param", param.empty() ? json(nullptr) : json(std::string(param))},
      {"code", code.empty() ? json(nullptr) : json(std::string(code))},
  };
  // Invalid UTF-8 from a client's value is replaced, never a failure.
  return json{{"error", error}}.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

std::string ModelsDocument() {
  json data = json::array();
  for (const char* id : {"tts-1", "tts-1-hd", "gpt-4o-mini-tts", "tts"}) {
    data.push_back({{"id", id}, {"object", "model"}, {"created", 0}, {"owned_by", "tts"}});
  }
  return json{{"object", "list"}, {"data", data}}.dump() + "\n";
}

}  // namespace tts
