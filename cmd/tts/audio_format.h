// SPDX-License-Identifier: MIT
// The formats an audio answer can take: their names in a request, their
// media types and file names, and how a request's Accept header picks one.
// What sox (and the Opus encoder) are told for each is the recode step's
// (recode.h); this file says only what each format is.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tts {

enum class AudioFormat {
  kNone,  // no format asked for: the answer of a service without formats
  kWav,
  kMp3,   // MPEG Layer III
  kOpus,  // Ogg Opus
  kOgg,   // Ogg Vorbis
  kFlac,
  kUlaw,  // WAV holding G.711 mu-law
  kAlaw,  // WAV holding G.711 A-law
  kPcm,   // raw signed 16-bit little-endian samples
};

// What a format is to a client.
struct FormatInfo {
  AudioFormat format;
  std::string_view name;          // as a request names it ("mp3"); empty for kNone
  std::string_view content_type;  // "audio/mpeg"; for kPcm without its rate and channels
  std::string_view extension;     // of the file name in Content-Disposition (".mp3")
};

// The format's entry of the table. Thread-safe.
const FormatInfo& formatInfo(AudioFormat format);

// The format a request's "format" member names: an empty name is kNone;
// letters match without regard to case ("MP3"). nullopt for any other name.
std::optional<AudioFormat> parseFormat(std::string_view name);

// Why name is no format: "unknown format \"NAME\"; the formats are wav,
// mp3, ...". A long name is cut, so that the list always fits in a header
// field.
std::string unknownFormatReason(std::string_view name);

// The answer's Content-Type: kNone "application/octet-stream", kPcm
// "audio/L16;rate=R;channels=1" with R the answer's sample rate, the
// table's type otherwise.
std::string contentTypeOf(AudioFormat format, int64_t rate);

// The answer's Content-Disposition: "attachment; filename=\"sound.wav\""
// for kNone, the format's extension in place of ".wav" otherwise.
std::string dispositionOf(AudioFormat format);

// The format an Accept header value (every Accept field of a request joined
// by ",") asks for: of the media ranges that name a type of the table
// exactly (type and subtype; and the codecs parameter, when the range has
// one), the one with the highest q wins; on a tie the earlier range, and
// within one range ("audio/ogg") the earlier format of the table. Wildcards
// ("*/*", "audio/*") name no format, and a range with q=0 is refused, not
// asked for. kNone when no range names a format, or the value is empty or
// malformed in the ranges that would.
AudioFormat formatFromAccept(std::string_view accept);

// Whether the answer of format can hold samples of depth bits: kNone and
// kWav any depth, kFlac 8, 16 and 24; the others none that a request can
// choose (mu-law and A-law are 8-bit, kPcm 16-bit, the compressed formats
// have no sample depth). A depth a format cannot hold is ignored.
bool formatCarriesDepth(AudioFormat format, uint64_t depth);

// The sample rate of format's answer when the request gives none: 8000 for
// mu-law and A-law (the telephone's), 0 (the speech's own) otherwise.
int64_t defaultRateOf(AudioFormat format);

// Whether format can be written at rate (0: the speech's own, always
// accepted): MP3 takes only 8000, 11025, 12000, 16000, 22050, 24000, 32000,
// 44100 and 48000 Hz; the others any rate sox takes.
bool formatTakesRate(AudioFormat format, int64_t rate);

// "mp3 takes 8000, 11025, ... or 48000 Hz, not R": why formatTakesRate said
// no.
std::string rateReason(AudioFormat format, int64_t rate);

}  // namespace tts
