// SPDX-License-Identifier: MIT
#include "cmd/tts/http/dispatch_audio.h"

#include <string>
#include <utility>

#include "cmd/tts/http/speech_request.h"
#include "pkg/logging/logging.h"
#include "pkg/types/types.h"

namespace tts {

// Turns an HTTP request into a queued audio call. dispatchAudio and dispatchSpeech differ in how
// they decode the payload; both then go through queue, which keeps a reduced copy of the request,
// releases the original and pushes the call with a callback that logs and trims it. slimRequest
// copies fields by range, so a header that occurs several times keeps all its values.
Request slimRequest(const Request& r) {
  static constexpr http::field kKept[] = {
      http::field::range,         http::field::if_range,          http::field::if_match,
      http::field::if_none_match, http::field::if_modified_since, http::field::if_unmodified_since,
      http::field::accept,
  };
  Request slim;
  slim.version(r.version());
  slim.method_string(r.method_string());
  slim.target(r.target());
  for (const http::field name : kKept) {
    for (auto [it, end] = r.equal_range(name); it != end; ++it) slim.insert(name, it->value());
  }
  return slim;
}

namespace {

PushResult queue(AudioWorker& worker, std::unique_ptr<ResponseWriter> w, Request r, types::AudioPayload payload,
                 size_t max_message_length, size_t max_logged_message_length) {
  // The body (up to the body limit) is not kept while the call waits: only
  // what the answer needs.
  Request slim = slimRequest(r);
  // Must follow slimRequest, which still reads r.
  r = Request();
  const PushResult result = worker.Push(
      AudioCall{std::move(w), std::move(slim), std::move(payload)}, [max_message_length, max_logged_message_length](AudioCall& call) {
        // Logged before the cut below, so the line is made from the full message, and before Push
        // decides, so refused calls are logged too.
        logging::Infof("Received call of type {} ({})", call.payload.CreateAudio.Type,
                       logging::Shortened(call.payload.CreateAudio.Message, max_logged_message_length));
        // Nor is a message too long to be processed kept whole: what is
        // left of it is still too long.
        std::string& message = call.payload.CreateAudio.Message;
        // With a limit of 1000, a message of 5000 bytes is cut to 1001 and still exceeds the
        // limit, while one of exactly 1000 is left alone.
        if (max_message_length > 0 && message.size() > max_message_length) {
          message.resize(max_message_length + 1);
          // resize alone would keep the old capacity allocated.
          message.shrink_to_fit();
        }
      });
  return result;
}

}  // namespace

PushResult dispatchAudio(AudioWorker& worker, std::unique_ptr<ResponseWriter> w, Request r,
                         size_t max_message_length, size_t max_logged_message_length) {
  auto decoded = types::DecodeAudioPayload(r.body());
  types::AudioPayload payload = decoded ? std::move(*decoded) : types::AudioPayload{};
  // The call is queued even so, with a default payload; the error text has to be stored before w
  // is moved away.
  if (!decoded) w->body_error = decoded.error().text;
  return queue(worker, std::move(w), std::move(r), std::move(payload), max_message_length,
               max_logged_message_length);
}

PushResult dispatchSpeech(AudioWorker& worker, std::unique_ptr<ResponseWriter> w, Request r,
                          size_t max_message_length, size_t max_logged_message_length) {
  types::AudioPayload payload;
  if (r.method() == http::verb::post) {
    payload = DecodeSpeechRequest(r.body());
  } else {
    const std::string_view target(r.target().data(), r.target().size());
    // "/v1/audio/speech?a=b" gives "a=b", and a target without "?" gives an empty query. The view
    // points into r, so decoding comes before r is moved.
    const size_t q = target.find('?');
    payload = DecodeSpeechQuery(q == std::string_view::npos ? std::string_view() : target.substr(q + 1));
  }
  return queue(worker, std::move(w), std::move(r), std::move(payload), max_message_length,
               max_logged_message_length);
}

}  // namespace tts
