// SPDX-License-Identifier: MIT
// What the benchmarks that start the service share: its settings, and one
// timed "download" on a fresh connection.
#pragma once

#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "testing/service.h"

namespace tts::bench {

// The settings of a service in dir (its scratch and spool directories made
// there) on port with the bundled engine's "english", logging at level;
// extra_yaml (a cache, say) is appended to config.yaml.
inline testing::ServiceOptions BenchServiceOptions(const std::filesystem::path& dir, int port,
                                                   std::string_view level, std::string_view extra_yaml = {}) {
  const std::filesystem::path scratch = dir / "scratch";
  std::filesystem::create_directories(scratch);
  std::filesystem::create_directories(dir / "spool");
  testing::ServiceOptions options;
  options.config_yaml = "host: 127.0.0.1\nport: " + std::to_string(port) + "\nvoice: english\ntmpdir: " +
                        scratch.string() + "\nlogging:\n  default_level: " + std::string(level) +
                        "\n  stdout_level: " + std::string(level) + "\nchainmonitoring:\n  spool_directory: " +
                        (dir / "spool").string() + "\n" + std::string(extra_yaml);
  options.voices_yaml = testing::VoicesYaml(testing::EngineDir("speech"));
  return options;
}

struct TimedAnswer {
  double ms = 0;     // from connecting to the answer's last byte
  size_t bytes = 0;  // of the body
};

// Reads one answer from fd into buffer, which grows as needed: its header
// and Content-Length bytes of body. The body's size, or nullopt on failure,
// a status other than 200, or bytes after the answer.
inline std::optional<size_t> ReadAnswer(int fd, std::string& buffer) {
  size_t got = 0;
  size_t head = 0;
  size_t total = std::string::npos;
  while (total == std::string::npos || got < total) {
    if (buffer.size() - got < 65536) buffer.resize(buffer.size() * 2 + 65536);
    const ssize_t n = ::recv(fd, buffer.data() + got, buffer.size() - got, 0);
    if (n <= 0) return std::nullopt;
    got += static_cast<size_t>(n);
    if (total != std::string::npos) continue;
    const std::string_view seen(buffer.data(), got);
    const size_t head_end = seen.find("\r\n\r\n");
    if (head_end == std::string::npos) continue;
    if (seen.substr(0, 12) != "HTTP/1.1 200") return std::nullopt;
    const size_t length_at = seen.find("Content-Length: ");
    if (length_at == std::string::npos || length_at > head_end) return std::nullopt;
    head = head_end + 4;
    total = head + std::strtoull(buffer.c_str() + length_at + 16, nullptr, 10);
  }
  if (got != total) return std::nullopt;
  return total - head;
}

// POSTs body to /v1/getaudio on a fresh connection and reads the whole
// answer (Content-Length bytes of body) into buffer, which grows as needed;
// nullopt on failure or an answer other than 200.
inline std::optional<TimedAnswer> TimedDownload(int port, const std::string& body, std::string& buffer) {
  using Clock = std::chrono::steady_clock;
  const auto t0 = Clock::now();
  const types::UniqueFd connection = testing::ConnectLoopback(port);
  const int fd = connection.get();
  if (fd < 0) return std::nullopt;
  const timeval limit{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  const std::string request = "POST /v1/getaudio HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                              "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    return std::nullopt;
  }
  const auto body_bytes = ReadAnswer(fd, buffer);
  if (!body_bytes) return std::nullopt;
  return TimedAnswer{std::chrono::duration<double, std::milli>(Clock::now() - t0).count(), *body_bytes};
}

}  // namespace tts::bench
