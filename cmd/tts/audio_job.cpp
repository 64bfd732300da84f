// SPDX-License-Identifier: MIT
#include "cmd/tts/audio_job.h"

namespace tts {

// Both functions take their records apart member by member: a member added
// to a record breaks the count here and has to be placed before this builds.

AudioJob audioJobOf(const types::CreateAudio& c) {
  // type and path choose where the result goes, not what it sounds like.
  const auto& [type, message, path, jingle, rate, depth, gain] = c;
  (void)type;
  (void)path;
  AudioJob job;
  job.message = message;
  if (jingle) job.recode.jingle = kJinglePath;
  job.recode.rate = rate;
  job.recode.depth = depth;
  job.recode.gain = gain;
  return job;
}

AudioKey audioKeyOf(const AudioJob& job, const AudioIdentities& ids, const FileIdentity& jingle_identity) {
  const auto& [message, recode] = job;
  const auto& [jingle, speech, output, rate, depth, gain] = recode;
  (void)speech;  // scratch names
  (void)output;
  const auto& [dictionary, engine, lexicon, recipe] = ids;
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
  return key;
}

}  // namespace tts
