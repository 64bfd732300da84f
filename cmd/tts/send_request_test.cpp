// SPDX-License-Identifier: MIT
// How the service sends long answers to slow or stalled readers, on the real
// binary with the test engine and the real sox: readers at or above the
// minimum send rate are never cut, and one that stops holds little kernel
// memory and is reset, not left to the kernel, once it is cut.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/audio_request_fixture.h"
#include "testing/service.h"

namespace tts {
namespace {

using namespace std::chrono_literals;
using audiotest::Audio;
using audiotest::AudioRequestTest;
using Clock = std::chrono::steady_clock;

// The test engine speaks 22050 16-bit samples a second; at 384 kHz and 32
// bits sox makes 1536 bytes of each millisecond.
Audio LongDownload(std::string message) {
  return Audio{.type = "download", .message = std::move(message), .rate = 384000, .depth = 32};
}
std::string AudioMsFor(long long bytes) { return std::to_string(bytes / 1536 + 1); }

long long LargestSendBuffer() {
  long long buffer_max = 4 << 20;
  std::ifstream("/proc/sys/net/ipv4/tcp_wmem") >> buffer_max >> buffer_max >> buffer_max;
  return buffer_max;
}

std::string Request(const Audio& audio, bool keep_alive, const std::string& fields = "") {
  const std::string body = audio.Json();
  return "POST /v1/getaudio HTTP/1.1\r\nHost: 127.0.0.1\r\n" + std::string(keep_alive ? "" : "Connection: close\r\n") +
         fields + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A TCP socket of the kernel's table, seen from the service's port.
struct TcpEntry {
  int state = 0;  // 1 established, 4 FIN-WAIT-1, ...
  int peer_port = 0;
  long long send_queue = 0;  // bytes not yet acknowledged
};

std::vector<TcpEntry> ServiceSockets(int port) {
  std::vector<TcpEntry> found;
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    fields >> slot >> local >> remote >> state >> queues;
    if (std::stoi(local.substr(local.find(':') + 1), nullptr, 16) != port) continue;
    found.push_back({std::stoi(state, nullptr, 16), std::stoi(remote.substr(remote.find(':') + 1), nullptr, 16),
                     std::stoll(queues.substr(0, queues.find(':')), nullptr, 16)});
  }
  return found;
}

int LocalPort(int fd) {
  sockaddr_in addr{};
  socklen_t size = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size);
  return ntohs(addr.sin_port);
}

// A client that sends a request and reads its answer at a steady rate
// (bytes a second, in ten turns a second; 0: as fast as it comes) until it
// has read limit bytes, the time is up, or the connection ends.
struct Reader {
  int fd_port = 0;
  long long got = 0;
  bool ended = false;  // the connection ended (closed or reset) before the reader stopped
  int error = 0;       // errno of the read that ended it; 0: closed in order

  void Run(const types::UniqueFd& connection, const std::string& request, long long per_second, long long limit,
           std::chrono::milliseconds time) {
    const int fd = connection.get();
    if (fd_port == 0) fd_port = LocalPort(fd);
    // (Nothing, not even an empty send, which would take the socket's error.)
    if (!request.empty()) ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    const auto start = Clock::now();
    std::vector<char> buf(1 << 16);
    for (int turn = 1; got < limit && Clock::now() - start < time; ++turn) {
      long long want = limit - got;
      if (per_second > 0) {
        std::this_thread::sleep_until(start + turn * 100ms);
        want = std::min(want, per_second * turn / 10 - got);
      }
      while (want > 0) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) != 1) break;
        const ssize_t n = ::recv(fd, buf.data(), static_cast<size_t>(std::min<long long>(want, buf.size())), 0);
        if (n <= 0) {
          ended = true;
          error = n < 0 ? errno : 0;
          return;
        }
        got += n;
        want -= n;
      }
    }
  }
};

TEST_F(AudioRequestTest, ReadersAtOrAboveTheMinimumSendRateAreNeverCut) {
  // Longer than the 30 s that a reader without acknowledged progress in the
  // socket's eyes used to get; the answer outlasts the slowest reader.
  constexpr auto kReading = 40s;
  Start({{"TTS_TEST_ENGINE_WAV_MS", AudioMsFor(LargestSendBuffer() + (3 << 20))}},
        "min_send_rate_in_kb_per_sec: 4\n");
  const long long rates[] = {4 * 1024, 8 * 1024, 32 * 1024};
  std::vector<Reader> readers(std::size(rates));
  std::vector<types::UniqueFd> connections;
  std::vector<std::thread> threads;
  for (size_t i = 0; i < readers.size(); ++i) connections.push_back(testing::ConnectLoopback(port_));
  for (size_t i = 0; i < readers.size(); ++i) {
    threads.emplace_back([&, i] {
      readers[i].Run(connections[i], Request(LongDownload("reader " + std::to_string(i)), false), rates[i],
                     1LL << 40, kReading);
    });
  }
  // One that reads a shorter answer whole (a range) at 32 KiB/s: the last
  // of it leaves the service long before the client takes it, and the
  // connection still ends in order once it has.
  Reader whole;
  const types::UniqueFd whole_connection = testing::ConnectLoopback(port_);
  threads.emplace_back([&] {
    whole.Run(whole_connection, Request(LongDownload("reader 0"), false, "Range: bytes=0-599999\r\n"), 32 * 1024,
              1LL << 40, kReading);
  });
  for (auto& t : threads) t.join();
  EXPECT_TRUE(whole.ended);
  EXPECT_EQ(whole.error, 0);
  EXPECT_GT(whole.got, 600000);
  EXPECT_LT(whole.got, 600000 + 1000);
  for (size_t i = 0; i < readers.size(); ++i) {
    EXPECT_FALSE(readers[i].ended) << rates[i] << " B/s: cut after " << readers[i].got << " bytes, errno "
                                   << readers[i].error;
    EXPECT_GT(readers[i].got, rates[i] * 39) << rates[i] << " B/s";
  }
  EXPECT_EQ(service_->Stdout().find("Cut the connection"), std::string::npos) << service_->Stdout();
}

TEST_F(AudioRequestTest, AReaderThatStopsHoldsLittleAndIsResetWhenCut) {
  // 64 KiB/s: a stalled reader falls below it within seconds. Default send
  // buffer (256 KiB): the answer, 2 MB, cannot all leave the service.
  Start({{"TTS_TEST_ENGINE_WAV_MS", AudioMsFor(2 << 20)}}, "min_send_rate_in_kb_per_sec: 64\n");
  const types::UniqueFd connection = testing::ConnectLoopback(port_);
  Reader reader;
  reader.Run(connection, Request(LongDownload("stalled"), false), 0, 128 << 10, 10s);
  ASSERT_EQ(reader.got, 128 << 10);
  ASSERT_FALSE(reader.ended);

  // While it stalls, what the kernel holds for it on the service's side
  // stays within the send buffer (and the one segment, of up to 64 KiB,
  // that the kernel may add beyond it).
  long long queued = -1;
  for (auto until = Clock::now() + 3s; Clock::now() < until; std::this_thread::sleep_for(100ms)) {
    for (const TcpEntry& e : ServiceSockets(port_)) {
      if (e.peer_port == reader.fd_port) queued = std::max(queued, e.send_queue);
    }
  }
  EXPECT_GT(queued, 0);
  EXPECT_LE(queued, (256 + 64) << 10);

  // The cut is logged with the client, the bytes and the rate...
  ASSERT_TRUE(service_->WaitForStdout("Cut the connection of 127.0.0.1:" + std::to_string(reader.fd_port), 20s))
      << service_->Stdout();
  EXPECT_TRUE(std::regex_search(service_->Stdout(),
                                std::regex("took [0-9]+ of [0-9]+ bytes of the answer \\([0-9]+ sent\\) in [0-9]+ s, "
                                           "[0-9.]+ KB/s: below the minimum send rate of 64 KB/s")))
      << service_->Stdout();
  // ...and the connection is reset: the client sees it, and nothing of it
  // is left on the service's side.
  reader.Run(connection, "", 0, 1LL << 40, 10s);
  EXPECT_TRUE(reader.ended);
  EXPECT_EQ(reader.error, ECONNRESET);
  for (const TcpEntry& e : ServiceSockets(port_)) EXPECT_NE(e.peer_port, reader.fd_port) << "state " << e.state;
}

TEST_F(AudioRequestTest, AnAnswerLeftInTheSocketStaysUnderTheSendRateRule) {
  // A short answer that the socket buffers take whole once the client has
  // read a third of it: the service has nothing left to write, yet the
  // client has not taken it. Kept open (keep-alive) or closing, the
  // connection is cut and reset once the client falls below the rate,
  // never closed into an orphan that holds the rest.
  Start({{"TTS_TEST_ENGINE_WAV_MS", AudioMsFor(150 << 10)}},
        "min_send_rate_in_kb_per_sec: 64\nsend_buffer_in_kb: 1024\n");
  for (const bool keep_alive : {true, false}) {
    SCOPED_TRACE(keep_alive ? "keep-alive" : "closing");
    // A small receive buffer, fixed: the client's kernel cannot take (and
    // acknowledge) the rest of the answer on its own.
    const types::UniqueFd connection = testing::ConnectLoopback(port_, 16 * 1024);
    Reader reader;
    reader.Run(connection, Request(LongDownload("left"), keep_alive), 0, 50 << 10, 10s);
    ASSERT_EQ(reader.got, 50 << 10);
    ASSERT_TRUE(service_->WaitForStdout("Cut the connection of 127.0.0.1:" + std::to_string(reader.fd_port), 20s))
        << service_->Stdout();
    reader.Run(connection, "", 0, 1LL << 40, 10s);
    EXPECT_TRUE(reader.ended);
    EXPECT_EQ(reader.error, ECONNRESET) << reader.got << "\n" << service_->Stdout();
    for (const TcpEntry& e : ServiceSockets(port_)) EXPECT_NE(e.peer_port, reader.fd_port) << "state " << e.state;
  }
}

}  // namespace
}  // namespace tts
