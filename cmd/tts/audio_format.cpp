// SPDX-License-Identifier: MIT
#include "cmd/tts/audio_format.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <vector>

#include <fmt/format.h>

namespace tts {
namespace {

// In the order of the documentation; formatFromAccept prefers the earlier
// of two formats one media range names.
constexpr std::array<FormatInfo, 9> kFormats{{
    {AudioFormat::kNone, "", "application/octet-stream", ".wav"},
    {AudioFormat::kWav, "wav", "audio/wav", ".wav"},
    {AudioFormat::kMp3, "mp3", "audio/mpeg", ".mp3"},
    {AudioFormat::kOpus, "opus", "audio/ogg; codecs=opus", ".opus"},
    {AudioFormat::kOgg, "ogg", "audio/ogg; codecs=vorbis", ".ogg"},
    {AudioFormat::kFlac, "flac", "audio/flac", ".flac"},
    {AudioFormat::kUlaw, "ulaw", "audio/wav", ".wav"},
    {AudioFormat::kAlaw, "alaw", "audio/wav", ".wav"},
    {AudioFormat::kPcm, "pcm", "audio/L16", ".pcm"},
}};

// formatTakesRate searches this list and rateReason prints it in this order, so one edit changes
// both the check and the wording of the refusal.
constexpr int64_t kMp3Rates[] = {8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000};

// The longest piece of an unknown name that a refusal repeats.
constexpr size_t kShownNameBytes = 40;

// Folds only the ASCII letters and depends on no locale; bytes of UTF-8 sequences pass through
// unchanged.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalFolded(std::string_view a, std::string_view b) {
  // The sizes must be compared first: std::equal takes its length from a alone and would read past
  // the end of a shorter b.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return lower(x) == lower(y);
         });
}

// The result is a view into the caller's bytes, as are the pieces parseRange stores, so the header
// text has to outlive them.
std::string_view trim(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// s split at every sep outside a quoted string.
std::vector<std::string_view> splitOutsideQuotes(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  bool quoted = false;
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    // Inside quotes a backslash also consumes the next byte, so an escaped quote does not end the
    // string. A backslash at the very end just finishes the loop.
    if (quoted && s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      quoted = !quoted;
    } else if (!quoted && s[i] == sep) {
      parts.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  // The last piece is added even when empty, so the result has at least one element and parseRange
  // may read parts[0] unchecked. A quote left open keeps everything after it in this piece.
  parts.push_back(s.substr(start));
  return parts;
}

std::string_view unquote(std::string_view v) {
  // The size check keeps a lone quote character from counting as both the opening and the closing
  // one.
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') return v.substr(1, v.size() - 2);
  return v;
}

// A qvalue ("1", "0.5", "1.000") in thousandths; nullopt when malformed.
std::optional<int> parseQ(std::string_view q) {
  if (q.empty() || (q[0] != '0' && q[0] != '1')) return std::nullopt;
  int value = (q[0] - '0') * 1000;
  if (q.size() == 1) return value;
  // Five characters allow three decimals at most, which is as fine as thousandths go.
  if (q[1] != '.' || q.size() > 5) return std::nullopt;
  // Each digit is worth a tenth of the one before: "0.75" gives 0 + 7 * 100 + 5 * 10 = 750. Whole
  // numbers make the comparisons and ties in formatFromAccept exact.
  int scale = 100;
  for (char c : q.substr(2)) {
    if (c < '0' || c > '9') return std::nullopt;
    value += (c - '0') * scale;
    scale /= 10;
  }
  // A leading 1 followed by nonzero decimals gets this far, as "1.5" does with 1500, and is
  // rejected here.
  return value <= 1000 ? std::optional<int>(value) : std::nullopt;
}

// One media range of an Accept header.
struct MediaRange {
  std::string_view type;                  // "audio/ogg"
  // Unset and empty differ: without the parameter any codec matches, while an empty value is
  // compared and equals none in the table.
  std::optional<std::string_view> codecs;  // its codecs parameter
  int q = 1000;                           // in thousandths
};

std::optional<MediaRange> parseRange(std::string_view text) {
  const std::vector<std::string_view> parts = splitOutsideQuotes(text, ';');
  MediaRange range;
  range.type = trim(parts[0]);
  // Stray commas, as in ",,audio/mpeg", produce such empty pieces; they are dropped without
  // spoiling their neighbours.
  if (range.type.empty()) return std::nullopt;
  for (size_t i = 1; i < parts.size(); ++i) {
    const std::string_view param = trim(parts[i]);
    const size_t eq = param.find('=');
    // One bad parameter discards the whole range, not just itself. A well-formed parameter other
    // than q and codecs is ignored.
    if (eq == std::string_view::npos) return std::nullopt;
    const std::string_view name = trim(param.substr(0, eq));
    const std::string_view value = unquote(trim(param.substr(eq + 1)));
    if (equalFolded(name, "q")) {
      auto q = parseQ(value);
      if (!q) return std::nullopt;
      range.q = *q;
    } else if (equalFolded(name, "codecs")) {
      range.codecs = value;
    }
  }
  return range;
}

// Whether range names format: the same type, and the same codecs when the
// range gives them.
bool names(const MediaRange& range, const FormatInfo& format) {
  const std::string_view full = format.content_type;
  const size_t semicolon = full.find(';');
  // Without a semicolon the position is npos and substr keeps the whole string. "audio/ogg;
  // codecs=opus" is cut to "audio/ogg" here and to "opus" below.
  const std::string_view type = full.substr(0, semicolon);
  if (!equalFolded(range.type, type)) return false;
  if (!range.codecs) return true;
  // A range that asks for codecs cannot match a table type that states none, so
  // "audio/wav;codecs=1" names nothing.
  if (semicolon == std::string_view::npos) return false;
  const std::string_view own = full.substr(full.find('=', semicolon) + 1);
  return equalFolded(*range.codecs, own);
}

}  // namespace

const FormatInfo& formatInfo(AudioFormat format) {
  for (const FormatInfo& info : kFormats) {
    if (info.format == format) return info;
  }
  // A value missing from the table gets the kNone entry, so callers always receive a reference to
  // static data.
  return kFormats[0];
}

std::optional<AudioFormat> parseFormat(std::string_view name) {
  for (const FormatInfo& info : kFormats) {
    // The empty name needs no special case: it equals the empty name in the kNone row.
    if (equalFolded(name, info.name)) return info.format;
  }
  return std::nullopt;
}

std::string unknownFormatReason(std::string_view name) {
  std::string shown(name.substr(0, kShownNameBytes));
  if (name.size() > kShownNameBytes) shown += "...";
  std::string list;
  for (const FormatInfo& info : kFormats) {
    if (info.name.empty()) continue;
    list += list.empty() ? "" : ", ";
    list += info.name;
  }
  return fmt::format("unknown format \"{}\"; the formats are {}", shown, list);
}

std::string contentTypeOf(AudioFormat format, int64_t rate) {
  const FormatInfo& info = formatInfo(format);
  if (format == AudioFormat::kPcm) return fmt::format("{};rate={};channels=1", info.content_type, rate);
  return std::string(info.content_type);
}

std::string dispositionOf(AudioFormat format) {
  return fmt::format("attachment; filename=\"sound{}\"", formatInfo(format).extension);
}

AudioFormat formatFromAccept(std::string_view accept) {
  AudioFormat best = AudioFormat::kNone;
  int best_q = 0;
  for (std::string_view text : splitOutsideQuotes(accept, ',')) {
    const auto range = parseRange(text);
    // Starting from 0 and demanding a strictly higher q does two jobs: q=0 can never win, and on a
    // tie the earlier range stays. With flac and mpeg both at 500, mpeg is skipped.
    if (!range || range->q <= best_q) continue;
    for (const FormatInfo& info : kFormats) {
      // Skipping kNone keeps "application/octet-stream" from raising best_q, which would shut out
      // a later audio range with a lower q.
      if (info.format == AudioFormat::kNone || !names(*range, info)) continue;
      best = info.format;
      best_q = range->q;
      break;
    }
  }
  return best;
}

bool formatCarriesDepth(AudioFormat format, uint64_t depth) {
  // A format added to the enum lands in default and carries no depth until it gets a case;
  // audioJobOf then replaces the requested depth with 0.
  switch (format) {
    case AudioFormat::kNone:
    case AudioFormat::kWav:
      return true;
    case AudioFormat::kFlac:
      return depth == 8 || depth == 16 || depth == 24;
    default:
      return false;
  }
}

int64_t defaultRateOf(AudioFormat format) {
  return format == AudioFormat::kUlaw || format == AudioFormat::kAlaw ? 8000 : 0;
}

bool formatTakesRate(AudioFormat format, int64_t rate) {
  // 0 has to pass before the search, since it stands for the speech's own rate and is not in the
  // list.
  if (rate == 0 || format != AudioFormat::kMp3) return true;
  return std::find(std::begin(kMp3Rates), std::end(kMp3Rates), rate) != std::end(kMp3Rates);
}

std::string rateReason(AudioFormat format, int64_t rate) {
  std::string list;
  for (size_t i = 0; i < std::size(kMp3Rates); ++i) {
    // The first rate gets no separator and the last gets " or ". The rates are MP3's whatever
    // format is passed, matching formatTakesRate, which refuses no other format.
    list += i == 0 ? "" : i + 1 == std::size(kMp3Rates) ? " or " : ", ";
    list += std::to_string(kMp3Rates[i]);
  }
  return fmt::format("{} takes a rate of {} Hz, not {}", formatInfo(format).name, list, rate);
}

}  // namespace tts
