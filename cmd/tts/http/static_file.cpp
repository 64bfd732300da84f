// SPDX-License-Identifier: MIT
#include "cmd/tts/http/static_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <utility>

#include <fmt/format.h>

namespace tts {
namespace {

// Decides how a file on disk answers an HTTP request: whole, as one or several byte ranges, or
// with a 304, 412 or 416 status. fileResponse opens the file, checks the preconditions, then the
// entity tag, and only then the "Range" field, which decideRange turns into offsets and lengths.
// The result is a head and a list of parts, each a text followed by a stretch of the file, so no
// file bytes are read here. The date functions serve these checks and the headers; currentHttpDate
// keeps its text per thread, so it needs no lock.
constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
// Both tables are indexed straight from std::tm, where Sunday and January are 0.
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Beast 1.74 speaks boost::string_view.
boost::beast::string_view bv(std::string_view s) { return {s.data(), s.size()}; }
std::string_view sv(boost::beast::string_view s) { return {s.data(), s.size()}; }

// Strips spaces and tabs only, the optional white space HTTP allows around field values. The
// result points into s, so the text behind s must outlive it.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The elements of a comma-separated list, trimmed, empty ones left out.
std::vector<std::string_view> listElements(std::string_view value) {
  std::vector<std::string_view> elements;
  while (true) {
    // Without a comma, substr takes the whole rest, and the return below comes before
    // remove_prefix, where npos + 1 would wrap to 0 and the loop would never end. " a, ,b" gives
    // "a" and "b".
    const size_t comma = value.find(',');
    const std::string_view element = trim(value.substr(0, comma));
    if (!element.empty()) elements.push_back(element);
    if (comma == std::string_view::npos) return elements;
    value.remove_prefix(comma + 1);
  }
}

// Every element of every field of that name.
std::vector<std::string_view> headerList(const Request& r, http::field name) {
  // A list field may be sent several times, which means the same as one field with the values
  // joined by commas. The views point into r and are valid only as long as its fields.
  std::vector<std::string_view> all;
  for (auto [it, end] = r.equal_range(name); it != end; ++it) {
    for (std::string_view e : listElements(sv(it->value()))) all.push_back(e);
  }
  return all;
}

bool isStar(std::string_view e) { return e == "*"; }

// File offsets are signed 64-bit numbers, so a larger start could not be passed on as one.
constexpr uint64_t kMaxOffset = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());

// 1*DIGIT; a value too large for 64 bits saturates (it lies beyond any end).
std::optional<uint64_t> parseDigits(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so n cannot wrap. With n = 1844674407370955161, a digit 5 gives
    // exactly the largest 64-bit value, while a 6 saturates. Once saturated, n stays there for the
    // digits that follow.
    if (n > (std::numeric_limits<uint64_t>::max() - d) / 10) {
      n = std::numeric_limits<uint64_t>::max();
    } else {
      n = n * 10 + d;
    }
  }
  return n;
}

// The end in the header is inclusive: start 0 and length 500 of 1200 bytes give "bytes
// 0-499/1200". The length must be at least 1, which decideRange ensures.
std::string contentRange(const ByteRange& range, uint64_t size) {
  return fmt::format("bytes {}-{}/{}", range.start, range.start + range.length - 1, size);
}

std::string makeBoundary() {
  unsigned char bytes[15] = {};
  // GRND_NONBLOCK makes the call fail rather than wait when the system has no random bytes ready
  // yet.
  if (::getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
    // Only the uniqueness within one body matters; fall back to the clock.
    const auto now = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    std::memcpy(bytes, &now, sizeof now);
  }
  std::string boundary;
  // Two hex digits per byte make 30 characters, all of them allowed in a boundary without quotes.
  for (unsigned char b : bytes) boundary += fmt::format("{:02x}", b);
  return boundary;
}

// The headers every answer of the responder starts with, in this order.
struct BaseHeaders {
  // The two views are not copies: the caller's strings must live until the headers are set.
  std::string_view disposition;
  std::string_view content_type;
  std::string last_modified;

  // The type is a parameter because a 416 sends plain text and a multipart answer its own type,
  // while the other headers stay the same.
  template <typename Message>
  void SetOn(Message& m, std::string_view type) const {
    m.set(http::field::content_disposition, bv(disposition));
    m.set(http::field::content_type, bv(type));
    m.set(http::field::last_modified, last_modified);
  }
  template <typename Message>
  void SetOn(Message& m) const {
    SetOn(m, content_type);
  }
};

// A 416: a plain-text error line, with "Content-Range" when every range
// starts beyond the end.
FileResponse rangeNotSatisfiable(const Request& r, const BaseHeaders& base, bool beyond_end, uint64_t size) {
  FileResponse res{{http::status::range_not_satisfiable, r.version()}, {}};
  res.head.reason("Requested Range Not Satisfiable");
  base.SetOn(res.head, "text/plain; charset=utf-8");
  if (beyond_end) res.head.set(http::field::content_range, fmt::format("bytes */{}", size));
  res.head.set("X-Content-Type-Options", "nosniff");
  res.body.parts.push_back({beyond_end ? "invalid range: failed to overlap\n" : "invalid range\n"});
  // Set after the part has been added, since the length is taken from the body.
  res.head.content_length(res.body.size());
  return res;
}

}  // namespace

// Built from the tables rather than with strftime, so the names stay English in any locale. For t
// = 0 the result is "Thu, 01 Jan 1970 00:00:00 GMT".
std::string httpDate(std::time_t t) {
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon],
                     tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Formats at most once a second on each thread. The reference is to that thread's own text, which
// a later call may overwrite, so copy it to keep it.
const std::string& currentHttpDate() {
  thread_local std::time_t made = -1;
  thread_local std::string text;
  if (const std::time_t now = std::time(nullptr); now != made) {
    text = httpDate(now);
    made = now;
  }
  return text;
}

std::optional<std::time_t> parseHttpDate(std::string_view text) {
  // The service runs in the C locale, so strptime's names are the English ones.
  static constexpr const char* kFormats[] = {
      "%a, %d %b %Y %H:%M:%S GMT",  // IMF-fixdate
      "%A, %d-%b-%y %H:%M:%S GMT",  // obsolete RFC 850 form
      "%a %b %e %H:%M:%S %Y",       // asctime
  };
  const std::string s(text);
  for (const char* format : kFormats) {
    // A fresh tm for each format, because a failed strptime may have filled in some fields.
    std::tm tm{};
    const char* end = ::strptime(s.c_str(), format, &tm);
    // The whole text must match, so trailing characters make a date unreadable. timegm reads the
    // fields as UTC, whatever the local time zone is.
    if (end != nullptr && *end == '\0') return ::timegm(&tm);
  }
  return std::nullopt;
}

// Turns a "Range" value into ranges that lie inside the file and are never empty. For 1000 bytes,
// "bytes=0-99,-50" gives start 0 with length 100 and start 950 with length 50. A malformed element
// makes the whole header invalid, even after good ones. The empty result is the decision
// fileResponse also uses for a request without the field.
RangeDecision decideRange(std::string_view header, uint64_t size) {
  header = trim(header);
  // The unit is matched as written: "Bytes=" or "bytes =" is another unit,
  // which a server ignores.
  constexpr std::string_view kPrefix = "bytes=";
  if (!header.starts_with(kPrefix)) return {};
  RangeDecision invalid{RangeDecision::kInvalid, {}};
  std::vector<ByteRange> ranges;
  bool any = false;
  for (std::string_view spec : listElements(header.substr(kPrefix.size()))) {
    // Separates a header without elements ("bytes=,"), which is invalid, from one whose ranges all
    // miss the file, which is unsatisfiable.
    any = true;
    const size_t dash = spec.find('-');
    if (dash == std::string_view::npos) return invalid;
    const std::string_view first_text = trim(spec.substr(0, dash));
    const std::string_view last_text = trim(spec.substr(dash + 1));
    if (first_text.empty()) {
      // "-N": the last N bytes.
      const auto suffix = parseDigits(last_text);
      if (!suffix) return invalid;
      // "-0", or a suffix of an empty file, selects no bytes; skipping it keeps zero lengths out
      // of the list.
      if (*suffix == 0 || size == 0) continue;
      // A suffix longer than the file means all of it: "-5000" of 1000 bytes gives start 0 and
      // length 1000.
      const uint64_t length = std::min(*suffix, size);
      ranges.push_back({size - length, length});
      continue;
    }
    const auto first = parseDigits(first_text);
    if (!first) return invalid;
    // No file offset is that large: the header is ignored.
    if (*first > kMaxOffset) return {};
    uint64_t last = size == 0 ? 0 : size - 1;
    if (!last_text.empty()) {
      const auto given = parseDigits(last_text);
      // Comes before the test against the size, so "2000-1500" is invalid even where 2000 lies
      // beyond the end.
      if (!given || *given < *first) return invalid;
      // An end past the file is cut, not refused: "900-5000" of 1000 bytes gives last = 999 and
      // length 100.
      last = std::min(last, *given);
    }
    if (*first >= size) continue;  // starts beyond the end
    ranges.push_back({*first, last - *first + 1});
  }
  if (!any) return invalid;
  if (ranges.empty()) return {RangeDecision::kUnsatisfiable, {}};
  uint64_t total = 0;
  for (const ByteRange& range : ranges) {
    // total never exceeds size, so the subtraction cannot wrap. For 1000 bytes, "0-599,500-999"
    // has 600 + 500: the second length is more than the 400 left, and the ranges are dropped. This
    // bounds what overlapping ranges can make the server send.
    if (range.length > size - total) return {};  // together more than the file
    total += range.length;
  }
  return {RangeDecision::kParts, std::move(ranges)};
}

bool preconditionFailed(const Request& r, std::time_t mtime) {
  // Without an entity tag only "*" can match; a list without elements (",")
  // holds no "*" either.
  bool has_if_match = false;
  for (auto [it, end] = r.equal_range(http::field::if_match); it != end; ++it) {
    if (!trim(sv(it->value())).empty()) has_if_match = true;
  }
  if (has_if_match) {
    const auto if_match = headerList(r, http::field::if_match);
    // Any entity tag fails here, as the function has none to compare with; only a "*" in the list
    // lets the request through.
    if (std::none_of(if_match.begin(), if_match.end(), isStar)) return true;
  } else if (auto it = r.find(http::field::if_unmodified_since); it != r.end()) {
    const auto date = parseHttpDate(trim(sv(it->value())));
    // mtime counts whole seconds, as HTTP dates do, so a file changed in the very second given
    // still passes. A date that cannot be read is ignored.
    if (date && mtime > *date) return true;
  }
  const auto if_none_match = headerList(r, http::field::if_none_match);
  return std::any_of(if_none_match.begin(), if_none_match.end(), isStar);
}

tl::expected<FileResponse, types::Error> fileResponse(const Request& r, const std::string& path,
                                                      std::string_view disposition, std::string_view content_type,
                                                      std::string_view etag) {
  types::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return tl::make_unexpected(types::Error("open " + path + ": " + types::SystemErrorText(errno)));
  struct stat st {};
  // Asks the open descriptor, not the path, so that size and time belong to the file whose bytes
  // are sent, even if the path is replaced meanwhile.
  if (::fstat(file.get(), &st) != 0) {
    return tl::make_unexpected(types::Error("stat " + path + ": " + types::SystemErrorText(errno)));
  }
  const auto size = static_cast<uint64_t>(st.st_size);
  const BaseHeaders base{disposition, content_type, httpDate(st.st_mtim.tv_sec)};

  // Comes before the tag and range checks, so a failed precondition is answered with 412 whatever
  // else the request asks for.
  if (preconditionFailed(r, st.st_mtim.tv_sec)) {
    FileResponse res{{http::status::precondition_failed, r.version()}, {}};
    base.SetOn(res.head);
    res.head.content_length(0);
    return res;
  }

  const bool get_or_head = r.method() == http::verb::get || r.method() == http::verb::head;
  bool ranges_apply = true;
  if (!etag.empty() && get_or_head) {
    const auto if_none_match = headerList(r, http::field::if_none_match);
    // A weak comparison: the tag matches with or without "W/" in front. etag is compared as it
    // stands, so it must have the quotes the client sends back.
    if (std::any_of(if_none_match.begin(), if_none_match.end(),
                    [etag](std::string_view tag) { return isStar(tag) || tag == etag || tag == "W/" + std::string(etag); })) {
      FileResponse res{{http::status::not_modified, r.version()}, {}};
      res.head.set(http::field::last_modified, base.last_modified);
      return res;
    }
    // Here the tag must match exactly. Otherwise the client holds part of another state of the
    // file, and the range is ignored so that it gets the file whole.
    if (auto it = r.find(http::field::if_range); it != r.end()) ranges_apply = trim(sv(it->value())) == etag;
  }

  const auto range_field = r.find(http::field::range);
  const RangeDecision decision =
      range_field == r.end() || !ranges_apply
          ? RangeDecision{}
          : decideRange(sv(range_field->value()), size);

  FileResponse res;
  switch (decision.kind) {
    case RangeDecision::kInvalid:
      return rangeNotSatisfiable(r, base, false, size);
    case RangeDecision::kUnsatisfiable:
      return rangeNotSatisfiable(r, base, true, size);
    case RangeDecision::kWhole:
      res.head = {http::status::ok, r.version()};
      base.SetOn(res.head);
      res.head.set(http::field::accept_ranges, "bytes");
      // An empty file gets no part, so the body size and the content length are 0.
      if (size > 0) res.body.parts.push_back({"", 0, size});
      break;
    case RangeDecision::kParts:
      res.head = {http::status::partial_content, r.version()};
      // A single range is sent plain, with its position in the head. Only several ranges need the
      // multipart form, where each part carries its own "Content-Range".
      if (decision.ranges.size() == 1) {
        const ByteRange& range = decision.ranges.front();
        base.SetOn(res.head);
        res.head.set(http::field::accept_ranges, "bytes");
        res.head.set(http::field::content_range, contentRange(range, size));
        res.body.parts.push_back({"", range.start, range.length});
        break;
      }
      const std::string boundary = makeBoundary();
      base.SetOn(res.head, "multipart/byteranges; boundary=" + boundary);
      res.head.set(http::field::accept_ranges, "bytes");
      std::string before_part;  // what comes between two parts' bytes
      for (const ByteRange& range : decision.ranges) {
        before_part += fmt::format("--{}\r\nContent-Range: {}\r\nContent-Type: {}\r\n\r\n", boundary,
                                   contentRange(range, size), content_type);
        res.body.parts.push_back({std::move(before_part), range.start, range.length});
        // Ends the bytes of the part just added, before the next delimiter. The first delimiter
        // has no line break in front, since the body starts with it.
        before_part = "\r\n";
      }
      // The closing delimiter is a part with text only. before_part still holds the line break
      // that ends the last range.
      res.body.parts.push_back({before_part + fmt::format("--{}--\r\n", boundary)});
      break;
  }
  // Has to follow the switch: for a multipart answer the length includes the delimiters and part
  // headers.
  res.head.content_length(res.body.size());
  // Only an answer with file bytes keeps the file open.
  if (res.body.size() > 0) res.body.file = std::move(file);
  return res;
}

}  // namespace tts
