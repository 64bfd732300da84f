// SPDX-License-Identifier: MIT
// Load generator for scripts/probe_stalled_readers.sh: clients that stall
// halfway through a long download, readers that take theirs at a steady,
// slow rate, and a prober that times the answers other clients get
// meanwhile, while the kernel's TCP memory is sampled.
//
//   stall_probe PORT STALLED READERS SECONDS [BOUND_MIB]
//
// STALLED clients ask for the long download, read half of it as fast as it
// comes and then read nothing more. READERS clients ask for the same
// download and read it at 2, 4, 8, 16 or 32 KiB/s (in turn). For SECONDS
// after that, every 250 ms a new connection asks for the liveness page
// and every 2 s one asks for a short download; each is timed from connect
// to its whole answer. Every second the "TCP" line of /proc/net/sockstat
// is read (memory in pages, orphans) along with the send queues of the
// service's own sockets (/proc/net/tcp). Every client has a receive buffer
// of 64 KiB, as a remote client's kernel would hold that part.
//
// Prints the figures and ends with status 1 when a reader was cut, a probe
// failed (no answer within 5 s) or took 1 s or more, or the kernel's TCP
// memory grew by more than BOUND_MIB (when given).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kReceiveBuffer = 64 * 1024;
const char kLong[] = R"({"CreateAudio":{"type":"download","message":"long","rate":384000,"depth":32}})";
// A short download that no cache holds: new words each time.
std::string shortBody(int n) {
  return R"({"CreateAudio":{"type":"download","message":"short )" + std::to_string(n) + R"("}})";
}

int connectTo(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kReceiveBuffer, sizeof kReceiveBuffer);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string post(const std::string& body, bool keep_alive) {
  return std::string("POST /v1/getaudio HTTP/1.1\r\nHost: 127.0.0.1\r\n") +
         (keep_alive ? "" : "Connection: close\r\n") + "Content-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

// Reads up to want bytes, waiting at most timeout for each piece; the
// bytes read, or -1 once the connection has ended (closed or reset).
long long readSome(int fd, long long want, std::chrono::milliseconds timeout, std::string* keep = nullptr) {
  char buf[65536];
  long long got = 0;
  while (got < want) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) break;
    const ssize_t n = ::recv(fd, buf, static_cast<size_t>(std::min<long long>(want - got, sizeof buf)), 0);
    if (n <= 0) return -1;
    if (keep) keep->append(buf, static_cast<size_t>(n));
    got += n;
  }
  return got;
}

// Sends the request and reads the answer's header; the body's length, or -1.
long long startAnswer(int fd, const std::string& request, std::string& rest) {
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return -1;
  std::string head;
  while (head.find("\r\n\r\n") == std::string::npos) {
    if (readSome(fd, 1, 30s, &head) <= 0) return -1;
  }
  const size_t end = head.find("\r\n\r\n") + 4;
  rest = head.substr(end);
  const size_t at = head.find("Content-Length: ");
  if (head.rfind("HTTP/1.1 200", 0) != 0 || at == std::string::npos) return -1;
  return std::stoll(head.substr(at + 16));
}

struct SockStat {
  long long pages = 0;
  long long orphans = 0;
};

SockStat sockStat() {
  std::ifstream in("/proc/net/sockstat");
  std::string line;
  SockStat s;
  while (std::getline(in, line)) {
    if (line.rfind("TCP:", 0) != 0) continue;
    std::istringstream words(line.substr(4));
    for (std::string key; words >> key;) {
      long long value = 0;
      words >> value;
      if (key == "mem") s.pages = value;
      if (key == "orphan") s.orphans = value;
    }
  }
  return s;
}

// The send queues of the sockets on the service's port, summed.
long long serviceSendQueues(int port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);
  long long sum = 0;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    fields >> slot >> local >> remote >> state >> queues;
    if (std::stoi(local.substr(local.find(':') + 1), nullptr, 16) != port) continue;
    sum += std::stoll(queues.substr(0, queues.find(':')), nullptr, 16);
  }
  return sum;
}

// One request on a new connection, timed to the end of its answer; a
// negative time when it failed.
double timedRequest(int port, const std::string& request) {
  const auto start = Clock::now();
  const int fd = connectTo(port);
  if (fd < 0) return -1;
  std::string rest;
  long long length = -1;
  if (request.rfind("GET", 0) == 0) {
    std::string all;
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    while (readSome(fd, 1 << 20, 5s, &all) > 0) {
    }
    length = all.rfind("HTTP/1.1 200", 0) == 0 ? 0 : -1;
  } else {
    length = startAnswer(fd, request, rest);
    if (length >= 0 && static_cast<long long>(rest.size()) < length &&
        readSome(fd, length - static_cast<long long>(rest.size()), 5s) != length - static_cast<long long>(rest.size())) {
      length = -1;
    }
  }
  ::close(fd);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return length < 0 ? -seconds : seconds;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 && argc != 6) {
    std::fprintf(stderr, "usage: stall_probe PORT STALLED READERS SECONDS [BOUND_MIB]\n");
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const int stalled = std::atoi(argv[2]);
  const int readers = std::atoi(argv[3]);
  const auto seconds = std::chrono::seconds(std::atoi(argv[4]));
  const double bound_mib = argc == 6 ? std::atof(argv[5]) : 0;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }

  const SockStat before = sockStat();
  std::atomic<bool> done{false};
  std::atomic<int> stalled_ready{0}, stalled_failed{0}, stalled_cut{0};
  std::atomic<int> readers_started{0}, readers_cut{0}, readers_failed{0};
  std::mutex mu;
  std::vector<std::string> cuts;
  std::vector<std::thread> threads;

  // The stalled clients: half the answer, then nothing.
  for (int i = 0; i < stalled; ++i) {
    threads.emplace_back([&] {
      const int fd = connectTo(port);
      std::string rest;
      const long long length = fd < 0 ? -1 : startAnswer(fd, post(kLong, true), rest);
      if (length < 0 || readSome(fd, length / 2 - static_cast<long long>(rest.size()), 10s) < 0) {
        ++stalled_failed;
      } else {
        ++stalled_ready;
        while (!done) std::this_thread::sleep_for(100ms);
        // Cut meanwhile? Whatever it still has arrives first.
        if (readSome(fd, 1LL << 40, 200ms) < 0) ++stalled_cut;
      }
      if (fd >= 0) ::close(fd);
    });
  }
  while (stalled_ready + stalled_failed < stalled) std::this_thread::sleep_for(50ms);

  // The readers: a steady rate each, for as long as the probe runs.
  const long long rates[] = {2, 4, 8, 16, 32};
  for (int i = 0; i < readers; ++i) {
    const long long rate = rates[i % 5] * 1024;
    threads.emplace_back([&, rate] {
      const int fd = connectTo(port);
      std::string rest;
      const long long length = fd < 0 ? -1 : startAnswer(fd, post(kLong, false), rest);
      if (length < 0) {
        ++readers_failed;
        if (fd >= 0) ::close(fd);
        return;
      }
      ++readers_started;
      long long got = static_cast<long long>(rest.size());
      const auto start = Clock::now();
      for (int turn = 1; !done && got < length; ++turn) {
        std::this_thread::sleep_until(start + turn * 100ms);
        const long long want = std::min(length, rate * turn / 10) - got;
        if (want <= 0) continue;
        const long long n = readSome(fd, want, 100ms);
        if (n < 0) {
          ++readers_cut;
          std::lock_guard<std::mutex> lock(mu);
          cuts.push_back(std::to_string(rate / 1024) + " KiB/s after " + std::to_string(got) + " bytes");
          break;
        }
        got += n;
      }
      ::close(fd);
    });
  }
  while (readers_started + readers_failed < readers) std::this_thread::sleep_for(50ms);
  std::printf("clients: %d stalled halfway (%d failed to start), %d readers at 2-32 KiB/s (%d failed to start)\n",
              stalled_ready.load(), stalled_failed.load(), readers_started.load(), readers_failed.load());

  // The prober and the sampler, for the probe's time.
  double worst_live = 0, worst_audio = 0;
  int probe_failures = 0, probes = 0;
  SockStat most;
  long long most_service = 0;
  const auto start = Clock::now();
  auto next_sample = start;
  for (int turn = 0; Clock::now() - start < seconds; ++turn) {
    std::this_thread::sleep_until(start + turn * 250ms);
    const bool audio = turn % 8 == 0;
    const double t = timedRequest(port, audio ? post(shortBody(turn), false)
                                              : std::string("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
    ++probes;
    if (t < 0) ++probe_failures;
    double& worst = audio ? worst_audio : worst_live;
    worst = std::max(worst, std::abs(t));
    if (Clock::now() >= next_sample) {
      next_sample += 1s;
      const SockStat now = sockStat();
      most.pages = std::max(most.pages, now.pages);
      most.orphans = std::max(most.orphans, now.orphans);
      most_service = std::max(most_service, serviceSendQueues(port));
    }
  }
  done = true;
  for (auto& t : threads) t.join();
  std::this_thread::sleep_for(1s);
  const SockStat after = sockStat();

  const long long page = ::sysconf(_SC_PAGESIZE);
  std::printf("kernel TCP memory: %.1f MiB before, %.1f MiB at most, %.1f MiB after the clients closed\n",
              static_cast<double>(before.pages * page) / (1 << 20), static_cast<double>(most.pages * page) / (1 << 20),
              static_cast<double>(after.pages * page) / (1 << 20));
  std::printf("send queues of the service's sockets: %.1f MiB at most\n", static_cast<double>(most_service) / (1 << 20));
  std::printf("orphaned sockets: %lld before, %lld at most, %lld after\n", before.orphans, most.orphans, after.orphans);
  std::printf("readers cut: %d; stalled clients cut: %d\n", readers_cut.load(), stalled_cut.load());
  for (const auto& cut : cuts) std::printf("  cut: %s\n", cut.c_str());
  std::printf("probes: %d, failed %d; slowest liveness answer %.3f s, slowest short download %.3f s\n", probes,
              probe_failures, worst_live, worst_audio);
  const double grown_mib = static_cast<double>((most.pages - before.pages) * page) / (1 << 20);
  const bool within = bound_mib <= 0 || grown_mib <= bound_mib;
  if (bound_mib > 0) {
    std::printf("kernel TCP memory grew by %.1f MiB: %s the bound of %.2f MiB\n", grown_mib, within ? "within" : "OVER",
                bound_mib);
  }
  return within && readers_cut == 0 && readers_failed == 0 && probe_failures == 0 && worst_live < 1 &&
                 worst_audio < 1
             ? 0
             : 1;
}
