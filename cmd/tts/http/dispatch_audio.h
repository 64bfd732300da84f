// SPDX-License-Identifier: MIT
// The handler of "/v1/getaudio" on the I/O thread: decodes and logs an
// audio request and queues it for the audio worker.
#pragma once

#include <cstddef>
#include <memory>

#include "cmd/tts/http/audio_worker.h"
#include "cmd/tts/http/response_writer.h"

namespace tts {

// The request as the worker keeps it: version, method, target, the
// headers of ranges and conditions and Accept, without the body or anything
// else.
Request slimRequest(const Request& r);

// Decodes the body of r into a new AudioPayload (a body that does not decode
// leaves members zero), logs "Received call of type %s (%s)" (of the message
// max_logged_message_length characters, 0: all), releases the
// body and queues the call on worker, which answers through w. A message
// longer than max_message_length bytes (0: no bound) is cut to one byte more
// than that before it waits: processing refuses it all the same, and a
// waiting request holds no more of it. When the call is not queued, w is
// dropped unused and the caller answers 503. Takes no lock but the queue's;
// runs on an I/O thread. The line is logged under the queue's lock, so the
// lines come in the order the calls are queued, and a call whose line is out
// before the server stops is one the server has taken.
PushResult dispatchAudio(AudioWorker& worker, std::unique_ptr<ResponseWriter> w, Request r,
                         size_t max_message_length, size_t max_logged_message_length = 0);

// The same for the speech API ("/v1/audio/speech"): the body of a POST, or
// the query of a GET or HEAD, decoded by DecodeSpeechRequest or
// DecodeSpeechQuery; a request found wrong is queued all the same, and
// refused by processing.
PushResult dispatchSpeech(AudioWorker& worker, std::unique_ptr<ResponseWriter> w, Request r,
                          size_t max_message_length, size_t max_logged_message_length = 0);

}  // namespace tts
