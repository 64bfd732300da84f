// SPDX-License-Identifier: MIT
// The speech API's request ("/v1/audio/speech"): its JSON body or its query
// decoded into the audio request the service processes, and its error
// envelope.
#pragma once

#include <string>
#include <string_view>

#include "pkg/types/types.h"

namespace tts {

// The type name of speech API requests in the log and the call counters.
inline constexpr std::string_view kSpeechType = "speech";

// The stock voice names of the speech API, which speech_api_voices maps to
// served voices.
inline constexpr std::string_view kStockVoices[] = {"alloy", "ash",   "ballad",  "coral", "echo",
                                                    "fable", "nova",  "onyx",    "sage",  "shimmer",
                                                    "verse", "marin", "cedar"};
bool isStockVoice(std::string_view name);

// The speech API's response formats, as the "response_format" member names
// them, in the order an error lists them.
inline constexpr std::string_view kSpeechFormats = "mp3, opus, flac, wav, pcm";

// The raw PCM of the speech API: 24 kHz, 16-bit, mono.
inline constexpr int64_t kSpeechPcmRate = 24000;

// The slowest and fastest "speed".
inline constexpr double kMinSpeed = 0.25;
inline constexpr double kMaxSpeed = 4.0;

// Decodes a speech API request body into an audio request of type "speech"
// (Api::kSpeech): "input" the message, "voice" the voice as given (a served
// voice's type or a stock voice name, resolved by processing), the
// "response_format" as the service's format ("mp3" when absent; "pcm" at
// kSpeechPcmRate), "speed" (1 when absent). "model" and "instructions" must
// be texts when given and are otherwise not used; "stream_format" "sse" is
// refused. Whatever is wrong (a body that is no JSON object, a missing or
// empty input, a member of the wrong type, a speed outside kMinSpeed to
// kMaxSpeed, an unknown or unavailable format) is the payload's problem,
// with the member it concerns. Thread-safe.
types::AudioPayload DecodeSpeechRequest(std::string_view body);

// The same from a request's query ("input=...&voice=...": percent-decoded,
// "+" a space), for players that take only a URL; "speed" is a decimal
// number there.
types::AudioPayload DecodeSpeechQuery(std::string_view query);

// The speech API's error body:
// {"error":{"message":...,"type":...,"param":...,"code":...}}, with the
// type the status implies ("invalid_request_error" for 4xx but 401
// "authentication_error" and 429 "rate_limit_error", "server_error" for 5xx),
// param null when empty and code null when empty.
std::string SpeechErrorBody(int status, std::string_view message, std::string_view param = {},
                            std::string_view code = {});

// The answer to "/v1/models": the models the speech API answers to.
std::string ModelsDocument();

}  // namespace tts
