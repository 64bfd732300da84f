// SPDX-License-Identifier: MIT
#include "cmd/tts/voice.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "cmd/tts/http/http.h"

namespace tts {

// Builds the set of served voices and answers from it: the voice a request names, the JSON voice
// list and the metrics text. Add puts a voice in the lane of one whose connection has the same
// Library(), or in a new lane, and keeps voices_ sorted by index whatever the order of calls. The
// readers walk voices_ in that order and take no lock, so adding must be over before they run.
// servedVoiceIndices works on the configuration entries alone.
Voice& VoiceSet::Add(config::Voice entry, size_t index, acapella::Connection connection) {
  EngineLane* lane = nullptr;
  for (const auto& voice : voices_) {
    sync::MutexLock lock(voice->engineLock());
    if (voice->connection.Library() == connection.Library()) lane = &voice->lane();
  }
  if (lane == nullptr) {
    // Voices keep a raw pointer to their lane; held by unique_ptr, it stays put when lanes_ grows.
    lanes_.push_back(std::make_unique<EngineLane>());
    lane = lanes_.back().get();
    lane->index = lanes_.size() - 1;
    lane->name = entry.Type;
  } else {
    lane->name += "," + entry.Type;
  }
  // entry is moved from here on, so the lane name had to be taken from entry.Type before.
  auto voice = std::make_unique<Voice>(std::move(entry), index, lane);
  {
    sync::MutexLock lock(voice->engineLock());
    voice->connection = std::move(connection);
  }
  // The reference stays valid after the move below, which passes on the pointer and leaves the
  // Voice where it is.
  Voice& added = *voice;
  // Inserts before the first larger index: 2 added to 0, 3 gives 0, 2, 3.
  const auto at = std::find_if(voices_.begin(), voices_.end(), [index](const auto& v) { return v->index() > index; });
  voices_.insert(at, std::move(voice));
  if (default_ == nullptr) default_ = &added;
  return added;
}

void VoiceSet::SetDefault(const Voice& voice) {
  // Compares addresses, so a voice that is not in the set leaves the default as it was.
  for (const auto& v : voices_) {
    if (v.get() == &voice) default_ = v.get();
  }
}

Voice* VoiceSet::Find(std::string_view name) const {
  if (name.empty()) return default_;
  // Two entries of one type: the later one, as the configured voice is
  // chosen (only that one is served).
  Voice* found = nullptr;
  for (const auto& v : voices_) {
    if (v->type() == name) found = v.get();
  }
  return found;
}

std::string VoiceSet::Types() const {
  std::vector<std::string_view> types;
  for (const auto& v : voices_) types.push_back(v->type());
  return fmt::format("{}", fmt::join(types, ", "));
}

std::string voicesDocument(const VoiceSet& voices) {
  // Made an array explicitly, so that an empty set gives [] and not null.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& voice : voices.all()) {
    const config::Voice& entry = voice->entry();
    list.push_back({
        {"type", entry.Type},
        {"dictionary", entry.Voice},
        {"default", voice.get() == &voices.Default()},
        {"engine", entry.EnginePath},
        {"sample_rate", voice->sample_rate > 0 ? nlohmann::ordered_json(voice->sample_rate) : nlohmann::ordered_json()},
        {"lexicons", entry.Lexicons},
        {"ssml", voice->takes_ssml},
        {"phoneme_alphabets", voice->phoneme_alphabets},
    });
  }
  // The double braces make an object with one key; a single pair would give a two-element array.
  const nlohmann::ordered_json document = {{"voices", list}};
  // Texts that are not UTF-8 (a configuration file is only bytes) get U+FFFD.
  return document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::string voiceMetricsText(const VoiceSet& voices) {
  // Two texts filled in one pass, because the format wants all lines of a metric together under
  // its header.
  std::string requests =
      "# HELP tts_voice_requests_total Audio requests processed, by voice.\n"
      "# TYPE tts_voice_requests_total counter\n";
  std::string engine =
      "# HELP tts_voice_engine_seconds_total Time the engine spent speaking, by voice.\n"
      "# TYPE tts_voice_engine_seconds_total counter\n";
  for (const auto& voice : voices.all()) {
    const std::string label = PrometheusLabelValue(voice->type());
    requests += fmt::format("tts_voice_requests_total{{voice=\"{}\"}} {}\n", label, voice->requests.load());
    engine += fmt::format("tts_voice_engine_seconds_total{{voice=\"{}\"}} {:.6f}\n", label,
                          static_cast<double>(voice->engine_microseconds.load()) / 1e6);
  }
  return requests + engine;
}

tl::expected<std::vector<size_t>, types::Error> servedVoiceIndices(const std::vector<config::Voice>& voices,
                                                                   const std::vector<std::string>& serve_voices,
                                                                   size_t default_index) {
  std::vector<std::string> wanted = serve_voices;
  // "all" next to other names is not special: it is then looked up as a type.
  if (wanted.size() == 1 && wanted.front() == "all") {
    wanted.clear();
    for (const config::Voice& v : voices) wanted.push_back(v.Type);
  }
  std::vector<size_t> indices;
  for (const std::string& type : wanted) {
    // The scan runs to the end, so types a, b, a give index 2 for a.
    std::optional<size_t> last;
    for (size_t i = 0; i < voices.size(); ++i) {
      if (voices[i].Type == type) last = i;
    }
    if (!last) return tl::unexpected(types::Error(fmt::format("serve_voices: no voice of type \"{}\" in voices.yaml", type)));
    if (*last != default_index) indices.push_back(*last);
  }
  // unique drops only neighbouring duplicates, so the sort must come first: 3, 1, 3 becomes 1, 3.
  // Duplicates arise when a type is named twice or "all" meets two entries of one type.
  std::sort(indices.begin(), indices.end());
  indices.erase(std::unique(indices.begin(), indices.end()), indices.end());
  return indices;
}

}  // namespace tts
