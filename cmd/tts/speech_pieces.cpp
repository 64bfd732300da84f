// SPDX-License-Identifier: MIT
#include "cmd/tts/speech_pieces.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "cmd/tts/scratch_file.h"
#include "cmd/tts/wav_file.h"
#include "engines/wav_header.h"
#include "pkg/files/files.h"

namespace tts {
namespace {

constexpr size_t kBlock = 64 * 1024;
// The RIFF sizes are 32-bit; the data size besides the 36 other bytes.
constexpr uint64_t kMaxDataBytes = (0xFFFFFFFFull - 36) & ~1ull;
// Beyond this no engine speaks.
constexpr uint32_t kMaxRate = 384000;

// A sample no louder than this (about -42 dBFS) is the quiet a voice makes
// before and after what it says.
constexpr int kQuiet = 256;

// The quiet samples at the start (or, with from_end, the end) of the audio,
// counted up to half a second.
uint64_t QuietSamples(int fd, const WavFormat& pcm, bool from_end) {
  const uint64_t samples = pcm.bytes / 2;
  const uint64_t limit = std::min<uint64_t>(samples, pcm.rate / 2);
  std::array<unsigned char, 4096> block;
  uint64_t quiet = 0;
  while (quiet < limit) {
    const uint64_t n = std::min<uint64_t>(limit - quiet, block.size() / 2);
    const uint64_t first = from_end ? samples - quiet - n : quiet;  // the block's first sample
    if (!readAt(fd, block.data(), static_cast<size_t>(n * 2), pcm.offset + first * 2)) return quiet;
    for (uint64_t k = 0; k < n; ++k) {
      const uint64_t i = from_end ? n - 1 - k : k;
      const auto v = static_cast<int16_t>(block[2 * i] | (block[2 * i + 1] << 8));
      if (v > kQuiet || v < -kQuiet) return quiet;
      ++quiet;
    }
  }
  return quiet;
}

types::Error SystemError(std::string_view what, const std::string& path) {
  return types::Error(fmt::format("{} {}: {}", what, path, types::SystemErrorText(errno)));
}

// The joined file being written: samples after a header with empty sizes.
class Joined {
 public:
  explicit Joined(int fd) : fd_(fd) {}

  tl::expected<void, types::Error> Start() { return files::WriteAll(fd_, engines::WavHeader(0, 0)); }

  // Copies the samples of the WAV file at path.
  tl::expected<void, types::Error> Append(int from, const WavFormat& pcm) {
    std::array<unsigned char, kBlock> block;
    uint64_t at = pcm.offset;
    uint64_t left = std::min(pcm.bytes, Room());
    while (left > 0) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(left, block.size()));
      if (!readAt(from, block.data(), n, at)) return tl::make_unexpected(types::Error(types::SystemErrorText(errno ? errno : EIO)));
      if (auto w = Write(block.data(), n); !w) return w;
      at += n;
      left -= n;
    }
    return {};
  }

  tl::expected<void, types::Error> Silence(uint64_t samples) {
    static const std::array<unsigned char, kBlock> kZeros{};
    uint64_t left = std::min(samples * 2, Room());
    while (left > 0) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(left, kZeros.size()));
      if (auto w = Write(kZeros.data(), n); !w) return w;
      left -= n;
    }
    return {};
  }

  // Writes the header with the rate and the sizes.
  tl::expected<void, types::Error> Finish(uint32_t rate) {
    const std::string h = engines::WavHeader(rate, static_cast<uint32_t>(data_bytes_));
    if (::pwrite(fd_, h.data(), h.size(), 0) != static_cast<ssize_t>(h.size())) {
      return tl::make_unexpected(types::Error(types::SystemErrorText(errno)));
    }
    return {};
  }

 private:
  uint64_t Room() const { return kMaxDataBytes - data_bytes_; }

  tl::expected<void, types::Error> Write(const unsigned char* data, size_t n) {
    auto w = files::WriteAll(fd_, std::string_view(reinterpret_cast<const char*>(data), n));
    if (w) data_bytes_ += n;
    return w;
  }

  int fd_;
  uint64_t data_bytes_ = 0;
};

}  // namespace

tl::expected<void, PiecesError> speakPieces(acapella::Connection& engine, const std::vector<lexicon::PlainPiece>& pieces,
                                          const std::string& dir, const std::string& path, uint32_t fallback_rate) {
  auto io = [](types::Error e) { return tl::make_unexpected(PiecesError{false, std::move(e)}); };
  auto audio = [](types::Error e) { return tl::make_unexpected(PiecesError{true, std::move(e)}); };
  types::UniqueFd out(::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
  if (out.get() < 0) return io(SystemError("open", path));
  Joined joined(out.get());
  if (auto started = joined.Start(); !started) return io(started.error());
  // A break's silence is written once the audio on both sides of it is
  // known: the quiet that a voice makes at the ends of what it says counts
  // towards it, so the gap heard is the break's time where the voice's own is
  // shorter.
  uint32_t rate = 0;
  uint64_t pending_ms = 0;    // of breaks not yet written
  uint64_t quiet_before = 0;  // samples at the end of the audio so far
  auto pay = [&](uint64_t quiet_after) {
    const uint64_t samples = pending_ms * rate / 1000;
    pending_ms = 0;
    const uint64_t quiet = quiet_before + quiet_after;
    return joined.Silence(samples > quiet ? samples - quiet : 0);
  };
  for (size_t i = 0; i < pieces.size(); ++i) {
    const lexicon::PlainPiece& piece = pieces[i];
    if (!piece.text.empty()) {
      auto part = createScratchFile(dir);
      if (!part) return io(part.error());
      (void)engine.GenerateFile(piece.text, part->path());
      types::UniqueFd in(::open(part->path().c_str(), O_RDONLY | O_CLOEXEC));
      auto pcm = in.get() < 0 ? tl::expected<WavFormat, types::Error>(tl::unexpect, types::Error("no audio file"))
                              : readWavFormat(in.get());
      if (pcm && !pcm->Pcm16Mono()) pcm = tl::make_unexpected(types::Error("not 16-bit mono PCM"));
      if (pcm && (pcm->rate == 0 || pcm->rate > kMaxRate)) pcm = tl::make_unexpected(types::Error("no usable rate"));
      if (!pcm) return audio(types::Error(fmt::format("piece {}: {}", i + 1, pcm.error().text)));
      if (rate == 0) {
        rate = pcm->rate;
      } else if (pcm->rate != rate) {
        return audio(types::Error(fmt::format("piece {}: {} Hz, not {} Hz", i + 1, pcm->rate, rate)));
      }
      if (auto paid = pay(QuietSamples(in.get(), *pcm, false)); !paid) return io(paid.error());
      if (auto appended = joined.Append(in.get(), *pcm); !appended) return io(appended.error());
      quiet_before = QuietSamples(in.get(), *pcm, true);
    }
    pending_ms += static_cast<uint64_t>(piece.pause.count());
  }
  if (rate == 0) {
    // Nothing was spoken: silence only, at the rate the engine says.
    const int engine_rate = engine.SampleRate();
    rate = engine_rate > 0 ? static_cast<uint32_t>(engine_rate) : fallback_rate;
  }
  if (auto paid = pay(0); !paid) return io(paid.error());
  if (auto finished = joined.Finish(rate); !finished) return io(finished.error());
  if (::close(out.release()) != 0) return io(SystemError("close", path));
  return {};
}

}  // namespace tts
