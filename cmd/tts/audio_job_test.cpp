// SPDX-License-Identifier: MIT
// The record of one audio request's work and the cache key built from it.
// audio_job.cpp takes every record apart member by member, so a member that
// neither step places does not compile; these tests check what each member
// does to the key.
#include "cmd/tts/audio_job.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/tts/sha256.h"

namespace tts {
namespace {

// Everything a key is made of: the request, the files the job gets later,
// the service's identities and the jingle file's.
struct Inputs {
  types::CreateAudio request{"download", "Zug nach K\xc3\xb6ln: Gleis 4.", "", true, 16000, 16, -3, "", ""};
  AudioFormat format = AudioFormat::kNone;  // as the request processing chose it
  EncoderSettings encoder{40, 32};
  std::string speech;
  std::string output;
  AudioIdentities ids{"en",
                      {"build/engines/speech/AcaTTS.64.so", {11, 2000, 1700000000000000001, 1700000000000000002}},
                      std::nullopt,
                      "version 1.2.3\nsox /usr/bin/sox 42 12345 1600000000000000000",
                      "opusenc /usr/bin/opusenc 43 2345 1600000000000000000"};
  FileIdentity jingle{5, 40616, 1700000000000000003, 1700000000000000004};
};

AudioKey KeyOf(const Inputs& in) {
  AudioJob job = audioJobOf(in.request, in.format, in.encoder);
  job.recode.speech = in.speech;
  job.recode.output = in.output;
  return audioKeyOf(job, in.ids, in.jingle);
}

// The entry names that these requests were stored under before the key was
// built from the job, computed then: caches made before keep working.
TEST(AudioKeyTest, EntryNamesStayAsBefore) {
  Inputs download;
  EXPECT_EQ(Sha256Hex(KeyText(KeyOf(download))), "40063e78249efeb4f07b9582fe61cd1fd6cae4572c6b459bf2fb0d360c5f4d49");
  Inputs file;
  file.request = {"file", "Hello.", "/srv/audio/x.wav", false, 0, 0, 0.5, "", ""};
  // The same bytes as no format: the same entry.
  file.format = AudioFormat::kWav;
  EXPECT_EQ(Sha256Hex(KeyText(KeyOf(file))), "67b96ee3b6706439c93de3eee6930645406607633279cc6af65c91ff8e1ab098");
}

TEST(AudioJobTest, FilledFromTheRequest) {
  const EncoderSettings encoder{40, 32};
  const AudioJob job = audioJobOf({"file", "Hello.", "/srv/x.wav", true, 8000, 8, -1.5, "", ""}, AudioFormat::kNone, encoder);
  EXPECT_EQ(job.message, "Hello.");
  EXPECT_EQ(job.recode.jingle, std::optional<std::string>(kJinglePath));
  EXPECT_EQ(job.recode.speech, "") << "made by the caller";
  EXPECT_EQ(job.recode.output, "") << "made by the caller";
  EXPECT_EQ(job.recode.rate, 8000);
  EXPECT_EQ(job.recode.depth, 8u);
  EXPECT_EQ(job.recode.gain, -1.5);
  EXPECT_EQ(job.recode.format, AudioFormat::kNone);
  EXPECT_EQ(audioJobOf({"download", "Hello.", "", false, 0, 0, 0, "", ""}, AudioFormat::kNone, encoder).recode.jingle,
            std::nullopt);

  // The format's rules: the telephone's rate unless one is given, and a
  // depth the format cannot hold left to sox.
  const struct {
    AudioFormat format;
    int64_t rate;
    uint64_t depth;
    int64_t want_rate;
    uint64_t want_depth;
  } cases[] = {
      {AudioFormat::kUlaw, 0, 16, 8000, 0},     {AudioFormat::kAlaw, 16000, 0, 16000, 0},
      {AudioFormat::kMp3, 0, 32, 0, 0},         {AudioFormat::kFlac, 22050, 24, 22050, 24},
      {AudioFormat::kFlac, 0, 32, 0, 0},        {AudioFormat::kWav, 0, 32, 0, 32},
      {AudioFormat::kPcm, 0, 8, 0, 0},
  };
  for (const auto& c : cases) {
    const AudioJob made = audioJobOf({"download", "Hi.", "", false, c.rate, c.depth, 0, "", ""}, c.format, encoder);
    EXPECT_EQ(made.recode.rate, c.want_rate) << formatInfo(c.format).name;
    EXPECT_EQ(made.recode.depth, c.want_depth) << formatInfo(c.format).name;
    EXPECT_EQ(made.recode.encoder, encoder);
  }
}

// Each member of the request, of the job and of the identities: what shapes
// the audio changes the key, what only says where the audio goes does not.
TEST(AudioKeyTest, WhatShapesTheAudioShapesTheKey) {
  const struct {
    const char* name;
    std::function<void(Inputs&)> change;
    bool shapes;
  } cases[] = {
      {"type", [](Inputs& in) { in.request.Type = "file"; }, false},
      {"path", [](Inputs& in) { in.request.Path = "/srv/audio/x.wav"; }, false},
      // The voice's name picks its identities (below), which are the key's.
      {"voice name", [](Inputs& in) { in.request.Voice = "german"; }, false},
      {"message", [](Inputs& in) { in.request.Message += " "; }, true},
      {"jingle", [](Inputs& in) { in.request.Jingle = false; }, true},
      {"rate", [](Inputs& in) { in.request.Rate = 22050; }, true},
      {"depth", [](Inputs& in) { in.request.Depth = 8; }, true},
      {"gain", [](Inputs& in) { in.request.Gain = -2; }, true},
      {"speech file", [](Inputs& in) { in.speech = "/tmp/1.wav"; }, false},
      {"output file", [](Inputs& in) { in.output = "/srv/audio/.tts-0123456789abcdef.wav"; }, false},
      {"dictionary", [](Inputs& in) { in.ids.dictionary = "de"; }, true},
      {"engine", [](Inputs& in) { in.ids.engine.identity.mtime_ns += 1; }, true},
      {"lexicon", [](Inputs& in) { in.ids.lexicon = ContentStamp{"config/places.pls", "0123456789abcdef"}; }, true},
      {"recipe", [](Inputs& in) { in.ids.recipe += "\n"; }, true},
      {"jingle file", [](Inputs& in) { in.jingle.ctime_ns += 1; }, true},
      {"format wav", [](Inputs& in) { in.format = AudioFormat::kWav; }, false},
      {"format mp3", [](Inputs& in) { in.format = AudioFormat::kMp3; }, true},
      {"format name in the request", [](Inputs& in) { in.request.Format = "mp3"; }, false},
      {"encoder settings, no format", [](Inputs& in) { in.encoder.mp3_bitrate_kbps = 64; }, false},
      {"opusenc, no format", [](Inputs& in) { in.ids.opus_encoder += "1"; }, false},
  };
  const std::string base = KeyText(KeyOf(Inputs{}));
  for (const auto& c : cases) {
    Inputs in;
    c.change(in);
    EXPECT_EQ(KeyText(KeyOf(in)) != base, c.shapes) << c.name;
  }

  // A voice's lexicons count by path, content and order; none is no stamp.
  EXPECT_EQ(lexiconStampOf({}), std::nullopt);
  Inputs two;
  two.ids.lexicon = lexiconStampOf({{"config/places.pls", "00ff"}, {"config/names.pls", "11ee"}});
  const struct {
    const char* name;
    std::vector<ContentStamp> lexicons;
  } lexicon_cases[] = {
      {"one left out", {{"config/places.pls", "00ff"}}},
      {"content edited", {{"config/places.pls", "00ff"}, {"config/names.pls", "11ed"}}},
      {"other path", {{"config/places.pls", "00ff"}, {"names.pls", "11ee"}}},
      {"order", {{"config/names.pls", "11ee"}, {"config/places.pls", "00ff"}}},
      // Moving bytes between path and digest is no match.
      {"bytes moved", {{"config/places.pls", "00ff"}, {"config/names.pls 11", "ee"}}},
      {"digests split otherwise", {{"config/places.pls", "00ff1"}, {"config/names.pls", "1ee"}}},
  };
  for (const auto& c : lexicon_cases) {
    Inputs in = two;
    in.ids.lexicon = lexiconStampOf(c.lexicons);
    EXPECT_NE(KeyText(KeyOf(in)), KeyText(KeyOf(two))) << c.name;
  }

  // Each format its own entry; the encoder settings count for every format
  // but WAV, opusenc's identity for Ogg Opus.
  const AudioFormat formats[] = {AudioFormat::kMp3, AudioFormat::kOpus, AudioFormat::kOgg, AudioFormat::kFlac,
                                 AudioFormat::kUlaw, AudioFormat::kAlaw, AudioFormat::kPcm};
  std::vector<std::string> texts{base};
  for (AudioFormat format : formats) {
    Inputs in;
    in.format = format;
    const std::string text = KeyText(KeyOf(in));
    EXPECT_EQ(std::count(texts.begin(), texts.end(), text), 0) << formatInfo(format).name;
    texts.push_back(text);
    Inputs mp3 = in, opus = in, opusenc = in;
    mp3.encoder.mp3_bitrate_kbps += 8;
    opus.encoder.opus_bitrate_kbps += 8;
    opusenc.ids.opus_encoder += "1";
    EXPECT_NE(KeyText(KeyOf(mp3)), text) << formatInfo(format).name;
    EXPECT_NE(KeyText(KeyOf(opus)), text) << formatInfo(format).name;
    EXPECT_EQ(KeyText(KeyOf(opusenc)) != text, format == AudioFormat::kOpus) << formatInfo(format).name;
  }

  // The identity of a jingle that is not put in front plays no part.
  Inputs without_jingle;
  without_jingle.request.Jingle = false;
  Inputs other_identity = without_jingle;
  other_identity.jingle.inode += 1;
  EXPECT_EQ(KeyText(KeyOf(other_identity)), KeyText(KeyOf(without_jingle)));
}

}  // namespace
}  // namespace tts
