// SPDX-License-Identifier: MIT
#include "cmd/tts/speech_api.h"

#include <fmt/format.h>

#include "cmd/tts/http/speech_request.h"
#include "cmd/tts/service.h"
#include "pkg/config/config.h"
#include "pkg/logging/logging.h"

namespace tts {
namespace {

// Digests have one fixed size, so Accepts can compare keys of different lengths byte by byte.
Sha256::Digest digestOf(std::string_view key) {
  Sha256 sha;
  sha.Update(key);
  return sha.Finish();
}

std::string_view trim(std::string_view s) {
  // "\r" is included so that a key from a file with CRLF line ends matches the bare key a request
  // carries.
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

tl::expected<ApiKeys, types::Error> ApiKeys::Read(const std::string& path) {
  auto text = config::readFile(path);
  if (!text) return tl::make_unexpected(types::Error("api_keys_file: " + text.error().text));
  ApiKeys keys;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    const std::string_view line = trim(rest.substr(0, end));
    // A last line without a newline must empty rest here: npos + 1 wraps to 0, and the loop would
    // read the same line forever.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    // Tested after trimming, so an indented "#" line is skipped too.
    if (line.empty() || line.front() == '#') continue;
    keys.digests_.push_back(digestOf(line));
  }
  // An empty set would make Accepts refuse every key, so a file with nothing but comments is an
  // error instead.
  if (keys.digests_.empty()) {
    return tl::make_unexpected(types::Error(fmt::format("api_keys_file {} holds no key", path)));
  }
  return keys;
}

ApiKeys::ApiKeys(const std::vector<std::string>& keys) {
  // Keys are taken exactly as given: no trimming and no "#" rule, unlike Read.
  for (const std::string& key : keys) digests_.push_back(digestOf(key));
}

bool ApiKeys::Accepts(std::string_view key) const {
  const Sha256::Digest given = digestOf(key);
  // Every digest compared whole, without an early way out.
  unsigned match = 0;
  for (const Sha256::Digest& digest : digests_) {
    unsigned differ = 0;
    // differ stays 0 only if all bytes agree; one differing pair, say 0x5a and 0x5b, leaves a bit
    // set that later bytes cannot clear.
    for (size_t i = 0; i < digest.size(); ++i) differ |= static_cast<unsigned>(digest[i] ^ given[i]);
    match |= static_cast<unsigned>(differ == 0);
  }
  return match != 0;
}

Voice* requestVoice(const Service& service, const types::AudioPayload& a) {
  const std::string& name = a.CreateAudio.Voice;
  // Served voices are looked up first, so a served type that shares a stock name wins over the
  // mapping. Other APIs stop at this result, null included.
  Voice* voice = service.voices.Find(name);
  if (voice != nullptr || a.api != types::Api::kSpeech) return voice;
  const auto it = service.stockVoices.find(name);
  return it == service.stockVoices.end() ? nullptr : it->second;
}

void setUpSpeechApi(Service& service, const std::map<std::string, std::string>& speech_api_voices,
                    const std::string& api_keys_file) {
  for (const auto& [name, type] : speech_api_voices) {
    if (!isStockVoice(name)) {
      logging::Fatalf("speech_api_voices: \"{}\" is no stock voice name (alloy, ash, ballad, coral, echo, fable, "
                      "nova, onyx, sage, shimmer, verse, marin, cedar)",
                      name);
    }
    // An empty type is refused on its own, whatever Find answers for it.
    if (service.voices.Find(type) == nullptr || type.empty()) {
      logging::Fatalf("speech_api_voices: {} speaks with \"{}\", which is not served; served voices: {}", name, type,
                      service.voices.Types());
    }
  }
  // Default() is asked for only when there is a voice to return. The Find below relies on the
  // checks above having passed each mapped type. With only "onyx: german" in the table, onyx gets
  // german and alloy the default. The map holds plain pointers, so the voices must stay where they
  // are.
  if (!service.voices.empty()) {
    for (const std::string_view stock : kStockVoices) {
      const auto it = speech_api_voices.find(std::string(stock));
      service.stockVoices[std::string(stock)] =
          it == speech_api_voices.end() ? &service.voices.Default() : service.voices.Find(it->second);
    }
  }
  // Leaves service.apiKeys unset. Set-up that does not depend on keys has to come before this
  // return.
  if (api_keys_file.empty()) return;
  auto keys = ApiKeys::Read(api_keys_file);
  if (!keys) logging::Fatalf("{}", keys.error().text);
  logging::Infof("API keys needed: {} key(s) from {}", keys->size(), api_keys_file);
  service.apiKeys.emplace(std::move(*keys));
}

}  // namespace tts
