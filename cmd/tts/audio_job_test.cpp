// SPDX-License-Identifier: MIT
// The record of one audio request's work and the cache key built from it.
// audio_job.cpp takes every record apart member by member, so a member that
// neither step places does not compile; these tests check what each member
// does to the key.
#include "cmd/tts/audio_job.h"

#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "cmd/tts/sha256.h"

namespace tts {
namespace {

// Everything a key is made of: the request, the files the job gets later,
// the service's identities and the jingle file's.
struct Inputs {
  types::CreateAudio request{"download", "Zug nach K\xc3\xb6ln: Gleis 4.", "", true, 16000, 16, -3};
  std::string speech;
  std::string output;
  AudioIdentities ids{"en",
                      {"build/engines/speech/AcaTTS.64.so", {11, 2000, 1700000000000000001, 1700000000000000002}},
                      std::nullopt,
                      "version 1.2.3\nsox /usr/bin/sox 42 12345 1600000000000000000"};
  FileIdentity jingle{5, 40616, 1700000000000000003, 1700000000000000004};
};

AudioKey KeyOf(const Inputs& in) {
  AudioJob job = audioJobOf(in.request);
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
  file.request = {"file", "Hello.", "/srv/audio/x.wav", false, 0, 0, 0.5};
  EXPECT_EQ(Sha256Hex(KeyText(KeyOf(file))), "67b96ee3b6706439c93de3eee6930645406607633279cc6af65c91ff8e1ab098");
}

TEST(AudioJobTest, FilledFromTheRequest) {
  const AudioJob job = audioJobOf({"file", "Hello.", "/srv/x.wav", true, 8000, 8, -1.5});
  EXPECT_EQ(job.message, "Hello.");
  EXPECT_EQ(job.recode.jingle, std::optional<std::string>(kJinglePath));
  EXPECT_EQ(job.recode.speech, "") << "made by the caller";
  EXPECT_EQ(job.recode.output, "") << "made by the caller";
  EXPECT_EQ(job.recode.rate, 8000);
  EXPECT_EQ(job.recode.depth, 8u);
  EXPECT_EQ(job.recode.gain, -1.5);
  EXPECT_EQ(audioJobOf({"download", "Hello.", "", false, 0, 0, 0}).recode.jingle, std::nullopt);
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
      {"message", [](Inputs& in) { in.request.Message += " "; }, true},
      {"jingle", [](Inputs& in) { in.request.Jingle = false; }, true},
      {"rate", [](Inputs& in) { in.request.Rate = 22050; }, true},
      {"depth", [](Inputs& in) { in.request.Depth = 8; }, true},
      {"gain", [](Inputs& in) { in.request.Gain = -2; }, true},
      {"speech file", [](Inputs& in) { in.speech = "/tmp/1.wav"; }, false},
      {"output file", [](Inputs& in) { in.output = "/srv/audio/.tts-0123456789abcdef.wav"; }, false},
      {"dictionary", [](Inputs& in) { in.ids.dictionary = "de"; }, true},
      {"engine", [](Inputs& in) { in.ids.engine.identity.mtime_ns += 1; }, true},
      // Where the lexicon joins the key; none is set yet.
      {"lexicon", [](Inputs& in) { in.ids.lexicon = FileStamp{"config/lexicon.pls", {9, 100, 1, 1}}; }, true},
      {"recipe", [](Inputs& in) { in.ids.recipe += "\n"; }, true},
      {"jingle file", [](Inputs& in) { in.jingle.ctime_ns += 1; }, true},
  };
  const std::string base = KeyText(KeyOf(Inputs{}));
  for (const auto& c : cases) {
    Inputs in;
    c.change(in);
    EXPECT_EQ(KeyText(KeyOf(in)) != base, c.shapes) << c.name;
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
