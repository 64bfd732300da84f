// SPDX-License-Identifier: MIT
#include "pkg/logging/time_stamp.h"

#include <ctime>

namespace tts::logging {
namespace {

// Writes a time point as local date, time and zone offset, appending to the caller's string.
// Digits are produced from the lowest upwards into the end of a buffer, then padded with zeros, so
// 7 at width 2 becomes 07; wider values keep all their digits.
void AppendDigits(std::string& out, long value, int width) {
  char buf[20];
  int i = sizeof buf;
  do {
    buf[--i] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0 && i > 0);
  while (static_cast<int>(sizeof buf) - i < width && i > 0) buf[--i] = '0';
  out.append(buf + i, sizeof buf - i);
}

}  // namespace

void AppendRfc3339(std::string& out, std::chrono::system_clock::time_point t) {
  // Whole seconds, rounded down also before 1970.
  const std::time_t secs = static_cast<std::time_t>(
      std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count());
  std::tm tm{};
  localtime_r(&secs, &tm);
  // tm_year counts from 1900 and tm_mon from 0, hence the corrections.
  AppendDigits(out, tm.tm_year + 1900L, 4);
  out.push_back('-');
  AppendDigits(out, tm.tm_mon + 1, 2);
  out.push_back('-');
  AppendDigits(out, tm.tm_mday, 2);
  out.push_back('T');
  AppendDigits(out, tm.tm_hour, 2);
  out.push_back(':');
  AppendDigits(out, tm.tm_min, 2);
  out.push_back(':');
  AppendDigits(out, tm.tm_sec, 2);
  long offset_minutes = tm.tm_gmtoff / 60;
  if (tm.tm_gmtoff == 0) {
    out.push_back('Z');
    return;
  }
  // The sign is split off first so that division and remainder work on a positive number: -12600
  // seconds is -210 minutes, written -03:30.
  if (offset_minutes < 0) {
    out.push_back('-');
    offset_minutes = -offset_minutes;
  } else {
    out.push_back('+');
  }
  AppendDigits(out, offset_minutes / 60, 2);
  out.push_back(':');
  AppendDigits(out, offset_minutes % 60, 2);
}

}  // namespace tts::logging
