// SPDX-License-Identifier: MIT
#include "cmd/tts/audio_format.h"

#include <string>

#include <gtest/gtest.h>

namespace tts {
namespace {

// Each row runs one header through splitting, parsing and table lookup together. The q=0.000 and
// q=0.001 row checks the smallest step: 0 never beats the starting value, while 1 thousandth does.
TEST(AudioFormatTest, FormatFromAccept) {
  const struct {
    const char* accept;
    AudioFormat want;
  } cases[] = {
      {"", AudioFormat::kNone},
      {"*/*", AudioFormat::kNone},
      {"audio/*", AudioFormat::kNone},
      {"text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8", AudioFormat::kNone},
      {"application/octet-stream", AudioFormat::kNone},
      {"audio/mpeg", AudioFormat::kMp3},
      {"AUDIO/MPEG", AudioFormat::kMp3},
      {"audio/wav", AudioFormat::kWav},  // the first of wav, ulaw and alaw
      {"audio/flac", AudioFormat::kFlac},
      {"audio/L16", AudioFormat::kPcm},
      {"audio/ogg", AudioFormat::kOpus},  // the first of the two Ogg formats
      {"audio/ogg; codecs=vorbis", AudioFormat::kOgg},
      {"audio/ogg;codecs=\"opus\"", AudioFormat::kOpus},
      {"audio/ogg; codecs=speex", AudioFormat::kNone},
      {"audio/mpeg;q=0.5, audio/flac", AudioFormat::kFlac},
      {"audio/flac;q=0.5, audio/mpeg;q=0.9", AudioFormat::kMp3},
      {"audio/flac;q=0.5, audio/mpeg;q=0.5", AudioFormat::kFlac},  // a tie: the earlier
      {"*/*, audio/mpeg;q=0.1", AudioFormat::kMp3},              // a wildcard never wins
      {"audio/mpeg;q=0", AudioFormat::kNone},                    // refused
      {"audio/mpeg;q=0.000, audio/wav;q=0.001", AudioFormat::kWav},
      {"audio/mpeg;q=2", AudioFormat::kNone},  // malformed ranges are left out
      {"audio/mpeg;q=abc, audio/flac;q=0.1", AudioFormat::kFlac},
      {"audio/mpeg;foo, audio/flac;q=0.1", AudioFormat::kFlac},
      {" audio/mpeg ; q=0.7 ", AudioFormat::kMp3},
      {"audio/x-foo;a=\"b,audio/mpeg\"", AudioFormat::kNone},  // a comma inside quotes
      {",,audio/mpeg,,", AudioFormat::kMp3},
  };
  for (const auto& c : cases) {
    // The header is printed on failure because the rows share this one assertion and would
    // otherwise be indistinguishable.
    EXPECT_EQ(formatFromAccept(c.accept), c.want) << c.accept;
  }
}

// These strings reach clients, so they are compared in full; a new row in the format table also
// changes the expected list below.
TEST(AudioFormatTest, NamesAndLabels) {
  EXPECT_EQ(parseFormat(""), AudioFormat::kNone);
  EXPECT_EQ(parseFormat("mp3"), AudioFormat::kMp3);
  EXPECT_EQ(parseFormat("ULaw"), AudioFormat::kUlaw);
  EXPECT_EQ(parseFormat("mp4"), std::nullopt);
  // Names are not trimmed, unlike the pieces of an Accept header, so a leading space makes this
  // one unknown.
  EXPECT_EQ(parseFormat(" mp3"), std::nullopt);

  EXPECT_EQ(unknownFormatReason("mp4"),
            "unknown format \"mp4\"; the formats are wav, mp3, opus, ogg, flac, ulaw, alaw, pcm");
  // A long name is cut before the list, which must survive a header's limit.
  const std::string reason = unknownFormatReason(std::string(500, 'x'));
  // The 500 bytes shrink to 40 plus "...", which makes the whole message 120 bytes. The bound
  // leaves room for further formats but fails if the name is no longer cut.
  EXPECT_LT(reason.size(), 200u);
  // Looks for the cut mark directly before the list, proving that the name was shortened and the
  // list kept.
  EXPECT_NE(reason.find("xxx...\"; the formats are wav,"), std::string::npos) << reason;

  EXPECT_EQ(contentTypeOf(AudioFormat::kNone, 0), "application/octet-stream");
  EXPECT_EQ(contentTypeOf(AudioFormat::kOpus, 0), "audio/ogg; codecs=opus");
  // Only the PCM type uses the rate argument; the rows above pass 0 because it is ignored there.
  EXPECT_EQ(contentTypeOf(AudioFormat::kPcm, 8000), "audio/L16;rate=8000;channels=1");
  EXPECT_EQ(dispositionOf(AudioFormat::kNone), "attachment; filename=\"sound.wav\"");
  // A-law samples travel inside a WAV file, so the name ends as it does for kNone.
  EXPECT_EQ(dispositionOf(AudioFormat::kAlaw), "attachment; filename=\"sound.wav\"");
  EXPECT_EQ(dispositionOf(AudioFormat::kOgg), "attachment; filename=\"sound.ogg\"");
}

// audioJobOf relies on the depth and default-rate rules when it fills a job, so a change here also
// alters what is recoded and cached.
TEST(AudioFormatTest, DepthAndRateRules) {
  EXPECT_TRUE(formatCarriesDepth(AudioFormat::kNone, 32));
  EXPECT_TRUE(formatCarriesDepth(AudioFormat::kWav, 8));
  EXPECT_TRUE(formatCarriesDepth(AudioFormat::kFlac, 24));
  // 32 bits separates the two lossless cases: kNone and kWav accept any depth, FLAC only the three
  // listed ones.
  EXPECT_FALSE(formatCarriesDepth(AudioFormat::kFlac, 32));
  EXPECT_FALSE(formatCarriesDepth(AudioFormat::kMp3, 16));
  EXPECT_FALSE(formatCarriesDepth(AudioFormat::kPcm, 16));  // always 16: nothing to choose
  EXPECT_FALSE(formatCarriesDepth(AudioFormat::kUlaw, 8));

  EXPECT_EQ(defaultRateOf(AudioFormat::kUlaw), 8000);
  EXPECT_EQ(defaultRateOf(AudioFormat::kMp3), 0);
  // 0 is absent from the MP3 list and still accepted, since it requests no particular rate.
  EXPECT_TRUE(formatTakesRate(AudioFormat::kMp3, 0));
  EXPECT_TRUE(formatTakesRate(AudioFormat::kMp3, 22050));
  EXPECT_FALSE(formatTakesRate(AudioFormat::kMp3, 10000));
  EXPECT_TRUE(formatTakesRate(AudioFormat::kOpus, 10000));  // opusenc resamples
  // Pins the separators too: commas between the rates and " or " before the last.
  EXPECT_EQ(rateReason(AudioFormat::kMp3, 10000),
            "mp3 takes a rate of 8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100 or 48000 Hz, not 10000");
}

}  // namespace
}  // namespace tts
