// SPDX-License-Identifier: MIT
#include "cmd/tts/wav_file.h"

#include <gtest/gtest.h>

#include <string>

#include "engines/wav_header.h"
#include "testing/service.h"

namespace tts {
namespace {

// A RIFF WAVE file from its chunks, the RIFF size as given or else right.
std::string Riff(const std::string& chunks) {
  std::string out = "RIFF";
  // The RIFF size counts the 4 bytes of "WAVE" and the chunks, not the 8 bytes before them.
  engines::PutLe(out, static_cast<uint32_t>(4 + chunks.size()), 4);
  return out + "WAVE" + chunks;
}

// A claimed size of 0 or more goes into the header in place of the body's real length, which is
// how a case makes a chunk that promises more than it holds. The pad byte after an odd body is not
// counted in the size.
std::string Chunk(const std::string& id, const std::string& body, int64_t claimed = -1) {
  std::string out = id;
  engines::PutLe(out, static_cast<uint32_t>(claimed >= 0 ? claimed : static_cast<int64_t>(body.size())), 4);
  out += body;
  if (body.size() % 2) out += '\0';
  return out;
}

// The body is 16 bytes, the least readWavFormat accepts, so the whole chunk takes 24 and a "data"
// chunk right after it has its samples at 12 + 24 + 8 = 44.
std::string Fmt(uint16_t encoding, uint16_t channels, uint32_t rate, uint16_t bits) {
  std::string f;
  engines::PutLe(f, encoding, 2);
  engines::PutLe(f, channels, 2);
  engines::PutLe(f, rate, 4);
  // Bytes per second, then bytes per frame below: 16-bit mono at 8000 Hz gives 16000 and 2.
  // readWavFormat skips both fields.
  engines::PutLe(f, rate * channels * bits / 8, 4);
  engines::PutLe(f, channels * bits / 8, 2);
  engines::PutLe(f, bits, 2);
  return Chunk("fmt ", f);
}

TEST(WavFileTest, ReadsFormatAndData) {
  struct Case {
    std::string name, file;
    std::string error;  // empty: read
    uint32_t rate = 0;
    uint64_t offset = 0, bytes = 0;
    bool pcm16mono = true;
  } cases[] = {
      {"as the engines write it", engines::WavHeader(16000, 6) + "abcdef", "", 16000, 44, 6},
      {"other chunks first", Riff(Chunk("LIST", "xyz") + Fmt(1, 1, 22050, 16) + Chunk("data", "abcd")), "", 22050,
       12 + 12 + 24 + 8, 4},
      // A writer cut short: the data is what the file holds, whole samples.
      {"data claims more", Riff(Fmt(1, 1, 8000, 16) + Chunk("data", "abcde", 1000)).substr(0, 12 + 24 + 8 + 5), "",
       8000, 44, 4},
      {"stereo", Riff(Fmt(1, 2, 44100, 16) + Chunk("data", "abcdefgh")), "", 44100, 44, 8, false},
      {"8-bit", Riff(Fmt(1, 1, 8000, 8) + Chunk("data", "ab")), "", 8000, 44, 2, false},
      {"float", Riff(Fmt(3, 1, 8000, 32) + Chunk("data", "abcd")), "", 8000, 44, 4, false},
      {"empty file", "", "not a WAV file"},
      {"text", "hello, this is not audio at all", "not a WAV file"},
      {"no fmt", Riff(Chunk("data", "abcd")), "not a WAV file"},
      {"no data", Riff(Fmt(1, 1, 8000, 16)), "no audio data"},
      {"chunk past the end", Riff(Fmt(1, 1, 8000, 16) + Chunk("LIST", "", 100000)), "no audio data"},
  };
  testing::TempDir dir;
  for (const Case& c : cases) {
    const std::string path = (dir.path() / "x.wav").string();
    testing::WriteFile(path, c.file);
    auto got = readWavFormat(path);
    if (!c.error.empty()) {
      ASSERT_FALSE(got) << c.name;
      // The whole text is compared, so this also checks that the path overload puts the path
      // before the error.
      EXPECT_EQ(got.error().text, path + ": " + c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().text;
    EXPECT_EQ(got->rate, c.rate) << c.name;
    EXPECT_EQ(got->offset, c.offset) << c.name;
    // For "data claims more", substr drops the pad byte and leaves 5 bytes after offset 44; the
    // odd one is no whole 2-byte frame, hence 4. With the pad byte kept, 6 would be counted.
    EXPECT_EQ(got->bytes, c.bytes) << c.name;
    EXPECT_EQ(got->Pcm16Mono(), c.pcm16mono) << c.name;
  }
  // Fails at open, before any chunk is read, so the message carries the system's error text.
  auto missing = readWavFormat((dir.path() / "none.wav").string());
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().text.find("no such file or directory"), std::string::npos) << missing.error().text;
}

}  // namespace
}  // namespace tts
