// SPDX-License-Identifier: MIT
// libFuzzer target for the header handling of downloads: decideRange,
// parseHttpDate, httpDate and preconditionFailed. The input is text lines:
//   1: the file size (decimal; saturates)   2: a Range header's value
//   3: a date                               4...: "Name: value" request headers
// Besides crashes and sanitizer reports it checks that
// - every range decided lies inside the file, none empty, together at most
//   the file's size, and a header that is not "bytes=..." sends the whole file,
// - a parsed date written with httpDate parses back to the same time.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>

#include "cmd/tts/http/static_file.h"

namespace {

void Require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "check failed: %s\n", what);
    std::abort();
  }
}

// Takes the text up to the next line feed (or the end) off in.
std::string_view NextLine(std::string_view& in) {
  const size_t lf = in.find('\n');
  const std::string_view line = in.substr(0, lf);
  in.remove_prefix(lf == std::string_view::npos ? in.size() : lf + 1);
  return line;
}

uint64_t ParseSize(std::string_view s) {
  uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') break;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    if (n > (std::numeric_limits<uint64_t>::max() - d) / 10) return std::numeric_limits<uint64_t>::max();
    n = n * 10 + d;
  }
  return n;
}

bool StartsBytesUnit(std::string_view header) {
  while (!header.empty() && (header.front() == ' ' || header.front() == '\t')) header.remove_prefix(1);
  const size_t eq = header.find('=');
  if (eq == std::string_view::npos) return false;
  std::string_view unit = header.substr(0, eq);
  while (!unit.empty() && (unit.back() == ' ' || unit.back() == '\t')) unit.remove_suffix(1);
  if (unit.size() != 5) return false;
  std::string lower(unit);
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return lower == "bytes";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const uint64_t file_size = ParseSize(NextLine(in));
  const std::string_view range = NextLine(in);
  const std::string_view date = NextLine(in);

  const tts::RangeDecision d = tts::decideRange(range, file_size);
  if (!StartsBytesUnit(range)) Require(d.kind == tts::RangeDecision::kWhole, "only bytes ranges are served");
  Require(d.kind == tts::RangeDecision::kParts || d.ranges.empty(), "ranges only with kParts");
  if (d.kind == tts::RangeDecision::kParts) {
    Require(!d.ranges.empty(), "kParts has ranges");
    uint64_t total = 0;
    for (const tts::ByteRange& r : d.ranges) {
      Require(r.length > 0, "no empty range");
      Require(r.start < file_size && r.length <= file_size - r.start, "a range lies inside the file");
      total += r.length;
      Require(total <= file_size, "ranges together at most the file");
    }
  }

  const auto t = tts::parseHttpDate(date);
  // Years 0 to 9999: the four digits httpDate writes.
  if (t && *t >= -62167219200 && *t < 253402300800) {
    const std::string written = tts::httpDate(*t);
    const auto again = tts::parseHttpDate(written);
    Require(again && *again == *t, "httpDate output parses back to the same time");
  }

  tts::Request request;
  while (!in.empty()) {
    const std::string_view line = NextLine(in);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    request.insert(boost::beast::string_view(line.data(), colon),
                   boost::beast::string_view(value.data(), value.size()));
  }
  (void)tts::preconditionFailed(request, t.value_or(784111777));
  return 0;
}
