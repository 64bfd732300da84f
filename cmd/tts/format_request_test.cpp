// SPDX-License-Identifier: MIT
// Answers in the formats a client asks for, on the real binary with the real
// sox and opusenc, read back with Debian's tools (sox, soxi, opusdec,
// opusinfo), never with ours.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "testing/audio_request_fixture.h"
#include "testing/service.h"
#include "testing/wav_reader.h"

namespace tts {
namespace {

namespace fs = std::filesystem;
using audiotest::Audio;
using audiotest::AudioRequestTest;
using testing::HttpResponse;
using testing::ReadFile;

// A tone as long as a 20-word announcement: MP3 adds about 50 to 100 ms
// (the encoder's delay and padding, which sox's decoder keeps).
const std::map<std::string, std::string> kLongSpeech = {{"TTS_TEST_ENGINE_WAV_MS", "6000"}};

// The exit status and standard output of a shell command.
std::pair<int, std::string> RunTool(const std::string& command) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen((command + " 2>&1").c_str(), "r"), ::pclose);
  if (!pipe) return {-1, ""};
  std::string out;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, pipe.get())) > 0;) out.append(buf, n);
  const int status = ::pclose(pipe.release());
  return {status, out};
}

class FormatRequestTest : public AudioRequestTest {
 protected:
  // The body written to a file of its own.
  fs::path Save(const std::string& body, const std::string& name) {
    const fs::path path = root_.path() / name;
    testing::WriteFile(path, body);
    return path;
  }

  // The audio of an answer in format, decoded by Debian's tools into a
  // 16-bit WAV; nullopt (with the tool's words as a failure) when they
  // cannot read it. rate is what a raw PCM answer's type said.
  std::optional<testing::WavFormat> Decode(const std::string& format, const fs::path& in, int64_t rate = 0) {
    const fs::path out = in.string() + ".decoded.wav";
    std::string command;
    if (format == "opus") {
      command = "opusdec --quiet '" + in.string() + "' '" + out.string() + "'";
    } else if (format == "pcm") {
      command = "sox -t raw -e signed-integer -b 16 -L -c 1 -r " + std::to_string(rate) + " '" + in.string() +
                "' -b 16 '" + out.string() + "'";
    } else {
      command = "sox '" + in.string() + "' -e signed-integer -b 16 '" + out.string() + "'";
    }
    const auto [status, said] = RunTool(command);
    EXPECT_EQ(status, 0) << command << "\n" << said;
    return testing::ReadWav(out);
  }
};

// Every format, as a download: its labels, a type that Debian's tools
// recognise, and audio that decodes to one channel at the rate asked for
// (the telephone's for mu-law without one, the speech's own without one
// otherwise), as long as the WAV answer.
TEST_F(FormatRequestTest, EachFormatDecodesToTheAudioAskedFor) {
  Start(kLongSpeech);
  const HttpResponse wav = Post({.type = "download"});
  ASSERT_EQ(wav.status, 200);
  const auto reference = testing::ReadWav(Save(wav.body, "reference.wav"));
  ASSERT_TRUE(reference);
  ASSERT_EQ(reference->rate, 22050u);
  const double seconds = reference->Seconds();

  const struct {
    const char* format;
    int64_t rate;
    uint64_t depth;  // asked for; a format that cannot hold it ignores it
    const char* type;
    const char* file_name;
    const char* recognised;  // what soxi -t (opusinfo for Opus) says
    uint32_t want_rate;
  } cases[] = {
      {"wav", 16000, 0, "audio/wav", "sound.wav", "wav", 16000},
      {"mp3", 0, 32, "audio/mpeg", "sound.mp3", "mp3", 22050},
      {"mp3", 16000, 0, "audio/mpeg", "sound.mp3", "mp3", 16000},
      {"opus", 16000, 0, "audio/ogg; codecs=opus", "sound.opus", "Opus", 16000},
      {"opus", 0, 0, "audio/ogg; codecs=opus", "sound.opus", "Opus", 22050},
      {"ogg", 16000, 8, "audio/ogg; codecs=vorbis", "sound.ogg", "vorbis", 16000},
      {"flac", 44100, 24, "audio/flac", "sound.flac", "flac", 44100},
      {"ulaw", 0, 16, "audio/wav", "sound.wav", "wav", 8000},
      {"alaw", 16000, 0, "audio/wav", "sound.wav", "wav", 16000},
      {"pcm", 0, 8, "audio/L16;rate=22050;channels=1", "sound.pcm", nullptr, 22050},
      {"pcm", 8000, 0, "audio/L16;rate=8000;channels=1", "sound.pcm", nullptr, 8000},
  };
  for (const auto& c : cases) {
    const std::string name = std::string(c.format) + " at " + std::to_string(c.rate);
    const HttpResponse res =
        Post({.type = "download", .rate = c.rate, .depth = c.depth, .format = c.format});
    ASSERT_EQ(res.status, 200) << name << " " << res.Header("Tts-Error").value_or("");
    EXPECT_EQ(res.Header("Content-Type"), c.type) << name;
    EXPECT_EQ(res.Header("Content-Disposition"), std::string("attachment; filename=\"") + c.file_name + "\"")
        << name;
    // Named as the answer says: soxi knows an MP3 without tags by its name.
    const fs::path file =
        Save(res.body, std::string(c.format) + "-" + std::to_string(c.rate) + fs::path(c.file_name).extension().string());
    if (c.recognised) {
      const std::string tool = std::string(c.format) == "opus" ? "opusinfo '" : "soxi -t '";
      const auto [status, said] = RunTool(tool + file.string() + "'");
      EXPECT_EQ(status, 0) << name << ": " << said;
      EXPECT_NE(said.find(c.recognised), std::string::npos) << name << ": " << said;
    }
    const auto decoded = Decode(c.format, file, c.want_rate);
    ASSERT_TRUE(decoded) << name;
    EXPECT_EQ(decoded->channels, 1) << name;
    EXPECT_EQ(decoded->rate, c.want_rate) << name;
    EXPECT_NEAR(decoded->Seconds(), seconds, std::max(0.02 * seconds, 0.05)) << name;
  }

  // The telephone formats are G.711 in a WAV, 8 bits a sample.
  for (const auto& [format, encoding] : {std::pair{"ulaw", 7}, std::pair{"alaw", 6}}) {
    const HttpResponse res = Post({.type = "download", .format = format});
    const auto read = testing::ReadWav(Save(res.body, format));
    ASSERT_TRUE(read) << format;
    EXPECT_EQ(read->encoding, encoding) << format;
    EXPECT_EQ(read->bits, 8) << format;
    EXPECT_EQ(read->rate, 8000u) << format;
  }
  // FLAC keeps a depth it can hold.
  const HttpResponse flac = Post({.type = "download", .depth = 24, .format = "flac"});
  const auto [status, precision] = RunTool("soxi -p '" + Save(flac.body, "deep.flac").string() + "'");
  EXPECT_EQ(precision, "24\n");
  EXPECT_TRUE(ScratchEmpty());
}

// Without "format" the answer is what it always was, whatever the Accept
// header says, unless it names a format of the table.
TEST_F(FormatRequestTest, AcceptHeaderChoosesOnlyWhenItNamesAFormat) {
  Start();
  const HttpResponse plain = Post({.type = "download"});
  ASSERT_EQ(plain.status, 200);
  ASSERT_EQ(plain.body.substr(0, 4), "RIFF");
  for (const char* accept : {"*/*", "audio/*", "text/html,application/xhtml+xml,*/*;q=0.8", "application/json",
                             "audio/mpeg;q=0"}) {
    const HttpResponse res = Post({.type = "download"}, {{"Accept", accept}});
    EXPECT_EQ(res.status, 200) << accept;
    EXPECT_EQ(res.body, plain.body) << accept;
    EXPECT_EQ(res.Header("Content-Type"), "application/octet-stream") << accept;
    EXPECT_EQ(res.Header("Content-Disposition"), "attachment; filename=\"sound.wav\"") << accept;
  }

  const HttpResponse mp3 = Post({.type = "download"}, {{"Accept", "audio/wav;q=0.5, audio/mpeg"}});
  ASSERT_EQ(mp3.status, 200);
  EXPECT_EQ(mp3.Header("Content-Type"), "audio/mpeg");
  EXPECT_EQ(mp3.Header("Content-Disposition"), "attachment; filename=\"sound.mp3\"");
  EXPECT_EQ(RunTool("soxi -t '" + Save(mp3.body, "accepted.mp3").string() + "'").second, "mp3\n");

  // "wav" is the same audio, labelled as what it is.
  const HttpResponse wav = Post({.type = "download"}, {{"Accept", "audio/wav"}});
  EXPECT_EQ(wav.body, plain.body);
  EXPECT_EQ(wav.Header("Content-Type"), "audio/wav");

  // The request's own format wins; an Accept header never fails a request,
  // not even with a rate its format cannot take.
  const HttpResponse own = Post({.type = "download", .format = "flac"}, {{"Accept", "audio/mpeg"}});
  EXPECT_EQ(own.Header("Content-Type"), "audio/flac");
  const HttpResponse odd_rate = Post({.type = "download", .rate = 10000}, {{"Accept", "audio/mpeg"}});
  EXPECT_EQ(odd_rate.status, 200);
  EXPECT_EQ(odd_rate.Header("Content-Type"), "application/octet-stream");

  // A "file" request writes no format the header asks for.
  const fs::path path = out_ / "announce.wav";
  EXPECT_EQ(Post({.type = "file", .path = path.string()}, {{"Accept", "audio/mpeg"}}).status, 200);
  EXPECT_EQ(ReadFile(path).substr(0, 4), "RIFF");
}

TEST_F(FormatRequestTest, UnknownFormatOrRateIsRefusedBeforeAnyWork) {
  Start();
  const struct {
    Audio audio;
    const char* reason;
  } cases[] = {
      {{.type = "download", .format = "mp4"},
       "unknown format \"mp4\"; the formats are wav, mp3, opus, ogg, flac, ulaw, alaw, pcm"},
      {{.type = "file", .path = (out_ / "x.wav").string(), .format = "wave"},
       "unknown format \"wave\"; the formats are wav, mp3, opus, ogg, flac, ulaw, alaw, pcm"},
      {{.type = "download", .rate = 10000, .format = "mp3"},
       "mp3 takes a rate of 8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100 or 48000 Hz, not 10000"},
  };
  for (const auto& c : cases) {
    const HttpResponse res = Post(c.audio);
    EXPECT_EQ(res.status, 400) << c.reason;
    EXPECT_EQ(res.Header("Tts-Error"), c.reason);
  }
  EXPECT_EQ(EngineWrites(), 0);
  EXPECT_TRUE(SoxArgs().empty());
  EXPECT_TRUE(fs::is_empty(out_));
  EXPECT_TRUE(ScratchEmpty());
}

// A "file" request writes the format asked for whatever the path's
// extension, as telephone systems take it: mu-law at 8 kHz.
TEST_F(FormatRequestTest, FileRequestWritesTheFormatNotTheExtension) {
  Start();
  const fs::path phone = out_ / "announce.mp3";
  ASSERT_EQ(Post({.type = "file", .path = phone.string(), .format = "ulaw"}).status, 200);
  const auto read = testing::ReadWav(phone);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->encoding, 7);
  EXPECT_EQ(read->rate, 8000u);
  EXPECT_EQ(read->channels, 1);
  EXPECT_EQ(RunTool("file -b '" + phone.string() + "'").second,
            "RIFF (little-endian) data, WAVE audio, ITU G.711 mu-law, mono 8000 Hz\n");

  const fs::path opus = out_ / "announce.wav";
  ASSERT_EQ(Post({.type = "file", .path = opus.string(), .format = "opus"}).status, 200);
  EXPECT_EQ(ReadFile(opus).substr(0, 4), "OggS");
  EXPECT_NE(RunTool("opusinfo '" + opus.string() + "'").second.find("Original sample rate: 22050 Hz"),
            std::string::npos);
  // Only the two results: no stage, no temporary name.
  EXPECT_EQ(std::distance(fs::directory_iterator(out_), fs::directory_iterator()), 2);
  EXPECT_TRUE(ScratchEmpty());
}

TEST_F(FormatRequestTest, RangesOfAnMp3Answer) {
  Start(kLongSpeech);
  const Audio mp3{.type = "download", .format = "mp3"};
  const HttpResponse whole = Post(mp3);
  ASSERT_EQ(whole.status, 200);
  const std::string size = std::to_string(whole.body.size());

  const HttpResponse part = Post(mp3, {{"Range", "bytes=100-199"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, whole.body.substr(100, 100));
  EXPECT_EQ(part.Header("Content-Range"), "bytes 100-199/" + size);
  EXPECT_EQ(part.Header("Content-Type"), "audio/mpeg");

  const HttpResponse two = Post(mp3, {{"Range", "bytes=0-9,20-29"}});
  EXPECT_EQ(two.status, 206);
  EXPECT_NE(two.body.find("Content-Type: audio/mpeg\r\n\r\n" + whole.body.substr(20, 10)), std::string::npos);

  EXPECT_EQ(Post(mp3, {{"Range", "bytes=" + size + "-"}}).status, 416);
  EXPECT_EQ(Post(mp3, {{"If-Unmodified-Since", "Mon, 01 Jan 2001 00:00:00 GMT"}}).status, 412);
}

// The cache keeps each format apart, and a cached answer is labelled as a
// fresh one, raw PCM with its rate too.
TEST_F(FormatRequestTest, CacheKeepsFormatsApart) {
  Start({}, "cache:\n  directory: " + (out_ / "cache").string() + "\n");
  const HttpResponse mp3 = Post({.type = "download", .format = "mp3"});
  const HttpResponse wav = Post({.type = "download"});
  const HttpResponse pcm = Post({.type = "download", .format = "pcm"});
  ASSERT_EQ(mp3.status, 200);
  ASSERT_EQ(EngineWrites(), 3);
  EXPECT_EQ(wav.body.substr(0, 4), "RIFF");
  EXPECT_NE(mp3.body, wav.body);

  // The second pcm request learns its rate from the first: it is a new
  // entry, and the third a hit.
  const HttpResponse pcm2 = Post({.type = "download", .format = "pcm"});
  const int writes = EngineWrites();
  const HttpResponse mp3_again = Post({.type = "download", .format = "mp3"});
  const HttpResponse wav_again = Post({.type = "download", .format = "wav"});
  const HttpResponse pcm_again = Post({.type = "download", .format = "pcm"});
  EXPECT_EQ(EngineWrites(), writes) << "all three from the cache";
  EXPECT_EQ(mp3_again.body, mp3.body);
  EXPECT_EQ(mp3_again.Header("Content-Type"), "audio/mpeg");
  EXPECT_EQ(wav_again.body, wav.body);
  EXPECT_EQ(wav_again.Header("Content-Type"), "audio/wav");
  EXPECT_EQ(pcm_again.body, pcm.body);
  EXPECT_EQ(pcm_again.Header("Content-Type"), "audio/L16;rate=22050;channels=1");
  EXPECT_EQ(pcm2.Header("Content-Type"), "audio/L16;rate=22050;channels=1");
}

// A failed encoding is a 500 that leaves nothing behind.
TEST_F(FormatRequestTest, FailedEncodingLeavesNothing) {
  testing::WriteFile(bin_ / "opusenc", "#!/bin/sh\nexit 3\n");
  fs::permissions(bin_ / "opusenc", fs::perms::owner_all);
  Start();
  const HttpResponse download = Post({.type = "download", .format = "opus"});
  EXPECT_EQ(download.status, 500);
  EXPECT_EQ(download.Header("Tts-Error"), "recoding failed");
  const fs::path path = out_ / "a.opus";
  EXPECT_EQ(Post({.type = "file", .path = path.string(), .format = "opus"}).status, 500);
  EXPECT_TRUE(fs::is_empty(out_));
  EXPECT_TRUE(ScratchEmpty());
  EXPECT_NE(service_->Stdout().find("opusenc ended with status 3"), std::string::npos) << service_->Stdout();
}

// A bit rate no encoder takes stops the start, naming the setting.
TEST(FormatSettingsTest, BitRatesOutOfRangeAreFatal) {
  for (const char* setting : {"mp3_bitrate_in_kbps: 7", "mp3_bitrate_in_kbps: 321", "opus_bitrate_in_kbps: 5",
                              "opus_bitrate_in_kbps: 257"}) {
    testing::ServiceOptions options;
    options.config_yaml = testing::ConfigYaml(testing::FreePort(), std::string(setting) + "\n");
    options.voices_yaml = testing::VoicesYaml(testing::EngineDir("test"));
    testing::Service service(std::move(options));
    EXPECT_EQ(service.Wait(std::chrono::seconds(10)), 1) << setting;
    const std::string name = std::string(setting).substr(0, std::string(setting).find(':'));
    EXPECT_NE((service.Stdout() + service.Stderr()).find(name), std::string::npos) << setting;
  }
}

}  // namespace
}  // namespace tts
