// SPDX-License-Identifier: MIT
#include "cmd/tts/audio_job.h"

#include <cstddef>

#include <fmt/format.h>

namespace tts {

// Both functions take their records apart member by member: a member added
// to a record breaks the count here and has to be placed before this builds.

AudioJob audioJobOf(const types::CreateAudio& c, AudioFormat format, const EncoderSettings& encoder) {
  // type and path choose where the result goes, not what it sounds like;
  // the format's name is decoded by the caller, into format.
  const auto& [type, message, path, jingle, rate, depth, gain, format_name, voice, speed] = c;
  (void)type;
  (void)path;
  (void)format_name;
  // The voice reaches the key through its identities (audioKeyOf's ids).
  (void)voice;
  AudioJob job;
  job.message = message;
  if (jingle) job.recode.jingle = kJinglePath;
  job.recode.rate = rate != 0 ? rate : defaultRateOf(format);
  job.recode.depth = formatCarriesDepth(format, depth) ? depth : 0;
  job.recode.gain = gain;
  job.recode.format = format;
  job.recode.encoder = encoder;
  job.recode.tempo = speed > 0 ? speed : 1;
  return job;
}

AudioKey audioKeyOf(const AudioJob& job, const AudioIdentities& ids, const FileIdentity& jingle_identity) {
  const auto& [message, recode] = job;
  const auto& [jingle, speech, output, rate, depth, gain, format, encoder, stage, tempo, repeatable] = recode;
  (void)speech;  // scratch names
  (void)output;
  (void)stage;
  (void)repeatable;  // the same audio, its dither only seeded the same
  const auto& [dictionary, engine, lexicon, recipe, opus_encoder] = ids;
  AudioKey key;
  key.message = message;
  key.dictionary = dictionary;
  key.engine = engine;
  if (jingle) key.jingle = FileStamp{*jingle, jingle_identity};
  key.rate = rate;
  key.depth = depth;
  key.gain = gain;
  key.lexicon = lexicon;
  key.recipe = recipe;
  key.tempo = tempo;
  if (format != AudioFormat::kNone && format != AudioFormat::kWav) {
    // Every encoder setting, whichever the format uses: a changed setting
    // costs entries, a missed one would serve stale audio.
    const auto& [mp3_bitrate, opus_bitrate] = encoder;
    key.format = fmt::format("{} mp3_bitrate {} opus_bitrate {}", formatInfo(format).name, mp3_bitrate, opus_bitrate);
    if (needsEncoder(format)) key.format += "\n" + opus_encoder;
  }
  return key;
}

std::optional<ContentStamp> lexiconStampOf(const std::vector<ContentStamp>& files) {
  if (files.empty()) return std::nullopt;
  ContentStamp stamp;
  for (size_t i = 0; i < files.size(); ++i) {
    // Digests are hex: the spaces between them keep them apart.
    stamp.path += fmt::format("{}{}", i == 0 ? "" : ", ", files[i].path);
    stamp.digest += fmt::format("{}{}", i == 0 ? "" : " ", files[i].digest);
  }
  return stamp;
}

}  // namespace tts
