// SPDX-License-Identifier: MIT
// The answer to a download: a file sent with its modification time, byte
// ranges (RFC 7233) and the conditional headers (RFC 7232) that apply to a
// request which is neither GET nor HEAD.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "cmd/tts/http/response_writer.h"
#include "cmd/tts/http/wire_answer.h"
#include "pkg/types/types.h"

namespace tts {

// "Sun, 06 Nov 1994 08:49:37 GMT", always in GMT.
std::string httpDate(std::time_t t);
// httpDate of now, made at most once a second per thread: the "Date" of
// the server's answers.
const std::string& currentHttpDate();

// Accepts the three forms HTTP allows: IMF-fixdate, RFC 850 and asctime.
std::optional<std::time_t> parseHttpDate(std::string_view text);

// One satisfiable byte range: start < file size, length > 0.
struct ByteRange {
  uint64_t start = 0;
  uint64_t length = 0;

  bool operator==(const ByteRange&) const = default;
};

struct RangeDecision {
  enum Kind {
    kWhole,          // no usable Range header: send the whole file
    kParts,          // send ranges (one: a plain 206; several: multipart)
    kUnsatisfiable,  // every range starts beyond the end: 416 "bytes */SIZE"
    kInvalid,        // a malformed "bytes=" header: 416 without "Content-Range"
  };
  Kind kind = kWhole;
  std::vector<ByteRange> ranges;  // kParts only, in the order asked for
};

// Applies a Range header's value to a file of size bytes. Ranges that start
// beyond the end are dropped; ranges that together exceed the file size make
// the header ignored (kWhole), as do a unit other than exactly "bytes"
// followed by "=" and a start offset beyond the signed 64-bit range.
RangeDecision decideRange(std::string_view header, uint64_t size);

// Whether the request's preconditions fail (412) for a file last modified
// at mtime, with no entity tag: a non-empty "If-Match" without "*" (an
// empty list such as "," included), "If-Unmodified-Since" earlier than mtime
// (only without "If-Match"), "If-None-Match" "*".
bool preconditionFailed(const Request& r, std::time_t mtime);

// An answer made from a file: its head, whose Content-Length is the size of
// body, and its body, which holds the file open while it lives (when any of
// its bytes come from the file). Version and keep-alive are the writer's.
struct FileResponse {
  http::response<http::empty_body> head;
  WireAnswer body;
};

// The response for the file at path, as the request's byte ranges and
// conditional headers ask for it. Every answer (200, 206, 412, 416) starts
// with "Content-Disposition" (disposition), "Content-Type" and
// "Last-Modified". "Content-Type" is content_type, except on a multipart
// 206, whose parts carry it, and on a 416, which is a plain-text error line:
// "invalid range", or "invalid range: failed to overlap" with
// "Content-Range" "bytes */SIZE". The bytes of the file are not read: the
// body names them. An error when the file cannot be opened.
//
// With an entity tag (etag, quoted: "\"abc\""), a GET or HEAD whose
// "If-None-Match" lists it (or "*") is answered 304 without a body, and a
// Range with an "If-Range" that is not exactly it is ignored (the whole
// file), as RFC 7232 and 7233 have it; the tag itself is the caller's to
// send.
tl::expected<FileResponse, types::Error> fileResponse(const Request& r, const std::string& path,
                                                      std::string_view disposition, std::string_view content_type,
                                                      std::string_view etag = {});

}  // namespace tts
