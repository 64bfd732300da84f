// SPDX-License-Identifier: MIT
// What the speech API and the API keys need of the service: the voice a
// request speaks with (stock voice names mapped by speech_api_voices), and
// the keys of api_keys_file.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "cmd/tts/sha256.h"
#include "pkg/types/types.h"

namespace tts {

struct Service;
class Voice;

// The API keys a request may carry. A plain value, read-only after start-up
// and so thread-safe.
class ApiKeys {
 public:
  // The keys of the file at path: one a line, spaces around it left out;
  // empty lines and lines that start with "#" are not keys. An error naming
  // the file when it cannot be read or holds no key.
  static tl::expected<ApiKeys, types::Error> Read(const std::string& path);
  // The keys given (for tests).
  explicit ApiKeys(const std::vector<std::string>& keys);

  // Whether key is one of the keys. Takes the same time whichever key it
  // is, and whether it is one or not, but for its own length: only the
  // keys' digests are compared, each of them whole.
  bool Accepts(std::string_view key) const;
  size_t size() const { return digests_.size(); }

 private:
  ApiKeys() = default;
  std::vector<Sha256::Digest> digests_;
};

// The voice that request a speaks with: for the speech API a served voice's
// type, else a stock voice name's voice (speech_api_voices, the default
// voice for a name it leaves out), the default for none; for "/v1/getaudio"
// the served voice it names (VoiceSet::Find). Null when there is none.
// Thread-safe after start-up.
Voice* requestVoice(const Service& service, const types::AudioPayload& a);

// Maps the stock voice names to served voices by speech_api_voices (every
// name it leaves out to the default voice) and reads the API keys of
// api_keys_file, into service. Fatal when speech_api_voices names no stock
// voice or no served voice, or the key file cannot be read or holds no
// key. On the main thread at start-up, after the voices have started.
void setUpSpeechApi(Service& service, const std::map<std::string, std::string>& speech_api_voices,
                    const std::string& api_keys_file);

}  // namespace tts
