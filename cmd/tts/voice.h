// SPDX-License-Identifier: MIT
// The voices the service speaks with: each its own engine connection,
// lexicons and cache identity, found by name in the set of voices.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/tts/audio_job.h"
#include "cmd/tts/watchdog.h"
#include "pkg/acapella/acapella.h"
#include "pkg/config/config.h"
#include "pkg/lexicon/lexicon.h"
#include "pkg/sync/sync.h"

namespace tts {

// One loaded copy of an engine library, with what keeps calls into it one
// at a time: its lock, its lane (the queue and thread of the HTTP layer
// that processes its voices' requests) and the watchdog of that lane's
// steps. Normally one per voice; voices whose engine library could not be
// loaded a second time share one.
struct EngineLane {
  // Held for each call into the library's connections (the engine writing
  // one message), never while waiting for anything else.
  sync::Mutex m;
  size_t index = 0;   // the lane's number, from 0
  std::string name;   // the types of its voices, joined by ","
  // Watches the engine and sox steps of the lane; null: unwatched (tests
  // in-process).
  std::unique_ptr<Watchdog> watchdog;
};

// A served voice. Set up on the main thread at start-up; afterwards only the
// connection changes (under lane->m) and the counters (atomic).
class Voice {
 public:
  Voice(config::Voice entry, size_t index, EngineLane* lane)
      : entry_(std::move(entry)), index_(index), lane_(lane) {}
  Voice(const Voice&) = delete;
  Voice& operator=(const Voice&) = delete;

  // The voice list entry: type, dictionary, engine directory, lexicons.
  const config::Voice& entry() const { return entry_; }
  const std::string& type() const { return entry_.Type; }
  size_t index() const { return index_; }  // of the entry in voices.yaml
  EngineLane& lane() const { return *lane_; }
  // The lock of the voice's engine library copy: lane().m.
  sync::Mutex& engineLock() const TTS_RETURN_CAPABILITY(lane_->m) { return lane_->m; }

  // The engine connection, started at start-up; calls take lane().m.
  acapella::Connection connection TTS_GUARDED_BY(lane_->m);

  // Read-only after start-up.
  lexicon::Replacer lexicons;  // applied to every message for this voice
  // What shapes this voice's audio besides the request: part of its cache
  // keys, so voices never share an entry.
  AudioIdentities identities;
  // What the engine said of itself at start-up (for the voice list).
  bool takes_ssml = true;
  int sample_rate = 0;  // 0: not known
  std::vector<std::string> phoneme_alphabets;
  // Whether the engine stops a synthesis at the audio limit itself
  // (TTS_MaxAudioLength); otherwise the watchdog keeps it from passing it.
  bool engine_stops_at_max_audio = false;

  // For the metrics page: requests processed for this voice and the time
  // its engine spent on them.
  std::atomic<uint64_t> requests{0};
  std::atomic<uint64_t> engine_microseconds{0};
  // The sample rate of the voice's speech: what the engine said at start-up,
  // else from the first speech file of a raw PCM request that named no
  // rate; 0 until then. Such an answer tells its rate in its Content-Type,
  // so that a cached one, whose file holds no header, is keyed with it.
  std::atomic<int64_t> speech_rate{0};

 private:
  config::Voice entry_;
  size_t index_;
  EngineLane* const lane_;
};

// The voices served, in the order of voices.yaml, and the default one (the
// configured voice). Built on the main thread at start-up, read-only
// afterwards (but for what Voice says changes), so lookups need no lock.
class VoiceSet {
 public:
  // Adds a voice speaking through connection (started), in a lane of its own
  // unless another voice's connection has the same engine library copy.
  // The first voice added is the default until SetDefault.
  Voice& Add(config::Voice entry, size_t index, acapella::Connection connection);
  void SetDefault(const Voice& voice);

  // The voice a request names: the default for an empty name, else the
  // served voice whose type is name exactly; null when none is.
  Voice* Find(std::string_view name) const;
  Voice& Default() const { return *default_; }
  bool empty() const { return voices_.empty(); }

  // The served voices in the order of voices.yaml.
  const std::vector<std::unique_ptr<Voice>>& all() const { return voices_; }
  // The served voices' types, in that order, joined by ", ".
  std::string Types() const;
  const std::vector<std::unique_ptr<EngineLane>>& lanes() const { return lanes_; }

 private:
  std::vector<std::unique_ptr<EngineLane>> lanes_;
  std::vector<std::unique_ptr<Voice>> voices_;
  Voice* default_ = nullptr;
};

// The voice list as "/v1/voices" answers it: {"voices": [...]}, the served
// voices in file order, each with its type, dictionary, whether it is the
// default, engine directory, sample rate (null: not known), lexicon files,
// whether it takes SSML and its phoneme alphabets.
std::string voicesDocument(const VoiceSet& voices);

// The metrics of each voice in Prometheus' text format: requests processed
// and engine seconds, labelled "voice". Reads only atomics: may run on an
// I/O thread.
std::string voiceMetricsText(const VoiceSet& voices);

// The indices in voices of the entries serve_voices names, in file order,
// without the one at default_index (served in any case): for each type the
// later entry, as the configured voice is chosen. "all" (alone) names every
// type. An error naming the first type that no entry has.
tl::expected<std::vector<size_t>, types::Error> servedVoiceIndices(const std::vector<config::Voice>& voices,
                                                                   const std::vector<std::string>& serve_voices,
                                                                   size_t default_index);

}  // namespace tts
