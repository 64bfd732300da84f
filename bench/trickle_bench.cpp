// SPDX-License-Identifier: MIT
// Load generator for scripts/bench_limits.sh: hostile connections that
// trickle a request header, and a prober that measures the liveness page
// meanwhile. One process holds at most its open-file limit of connections,
// so the script runs several trickle processes.
//
//   trickle_bench trickle PORT CONNECTIONS SECONDS
//     keeps CONNECTIONS connections open for SECONDS, each sending
//     "GET / HTTP/1.1\r\nX-Trickle: " and then one byte a second, never
//     ending the header; a connection the server closes is opened again.
//     Prints how many were open at the end, opened in all, and closed by
//     the server.
//   trickle_bench probe PORT SECONDS PER_SECOND
//     opens a new connection PER_SECOND times a second and asks for "/";
//     prints the latencies (connect to complete answer) and the failures
//     (no 200 within 5 s).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// SIGTERM ends a trickle run early, with its figures printed.
volatile sig_atomic_t stop_requested = 0;
void requestStop(int) { stop_requested = 1; }

sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  return addr;
}

void raiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// A non-blocking connect; -1 when no socket could be made.
int startConnect(const sockaddr_in& addr) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int trickle(int port, int connections, int seconds) {
  raiseOpenFileLimit();
  const sockaddr_in addr = loopback(port);
  const int ep = ::epoll_create1(EPOLL_CLOEXEC);
  struct Conn {
    int fd = -1;
    bool sent_head = false;
  };
  std::vector<Conn> conns(static_cast<size_t>(connections));
  long opened = 0, closed_by_server = 0;
  auto open = [&](size_t i) {
    conns[i] = Conn{startConnect(addr), false};
    if (conns[i].fd < 0) return;
    ++opened;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP;
    ev.data.u64 = i;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, conns[i].fd, &ev);
  };
  auto drop = [&](size_t i) {
    ::close(conns[i].fd);
    conns[i].fd = -1;
  };
  for (size_t i = 0; i < conns.size(); ++i) open(i);

  const auto end = Clock::now() + std::chrono::seconds(seconds);
  auto next_byte = Clock::now() + 1s;
  std::vector<epoll_event> events(4096);
  static const char kHead[] = "GET / HTTP/1.1\r\nHost: bench\r\nX-Trickle: ";
  signal(SIGTERM, requestStop);
  while (Clock::now() < end && !stop_requested) {
    const int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), 100);
    for (int e = 0; e < n; ++e) {
      const size_t i = events[e].data.u64;
      Conn& c = conns[i];
      if (c.fd < 0) continue;
      if (events[e].events & (EPOLLERR | EPOLLHUP | EPOLLRDHUP | EPOLLIN)) {
        char buf[512];
        if (!(events[e].events & EPOLLIN) || ::recv(c.fd, buf, sizeof buf, 0) <= 0) {
          ++closed_by_server;
          drop(i);
          open(i);  // keep the pressure up
          continue;
        }
      }
      if ((events[e].events & EPOLLOUT) && !c.sent_head) {
        c.sent_head = ::send(c.fd, kHead, sizeof kHead - 1, MSG_NOSIGNAL) > 0;
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLRDHUP;
        ev.data.u64 = i;
        ::epoll_ctl(ep, EPOLL_CTL_MOD, c.fd, &ev);
      }
    }
    if (Clock::now() >= next_byte) {
      next_byte += 1s;
      for (size_t i = 0; i < conns.size(); ++i) {
        if (conns[i].fd < 0) {
          open(i);
        } else if (conns[i].sent_head) {
          ::send(conns[i].fd, "x", 1, MSG_NOSIGNAL);
        }
      }
    }
  }
  long open_now = 0;
  for (const Conn& c : conns) open_now += c.fd >= 0 && c.sent_head;
  std::printf("trickle: %ld open at the end, %ld opened, %ld closed by the server\n", open_now, opened,
              closed_by_server);
  return 0;
}

// One liveness request on a new connection: its time, or a negative value
// when it failed.
double probeOnce(const sockaddr_in& addr) {
  const auto start = Clock::now();
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  std::string got;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
    static const char kRequest[] = "GET / HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n";
    if (::send(fd, kRequest, sizeof kRequest - 1, MSG_NOSIGNAL) > 0) {
      char buf[1024];
      while (Clock::now() - start < 5s) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
      }
    }
  }
  ::close(fd);
  const bool ok = got.rfind("HTTP/1.1 200", 0) == 0 && got.find("TTS Service is Alive") != std::string::npos;
  return ok ? std::chrono::duration<double>(Clock::now() - start).count() : -1;
}

int probe(int port, int seconds, int per_second) {
  const sockaddr_in addr = loopback(port);
  std::vector<double> times;
  int failures = 0;
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  auto next = Clock::now();
  while (Clock::now() < end) {
    std::this_thread::sleep_until(next);
    next += std::chrono::microseconds(1'000'000 / std::max(per_second, 1));
    const double t = probeOnce(addr);
    if (t < 0) {
      ++failures;
    } else {
      times.push_back(t);
    }
  }
  std::sort(times.begin(), times.end());
  auto pct = [&](double p) {
    if (times.empty()) return 0.0;
    return times[std::min(times.size() - 1, static_cast<size_t>(p * static_cast<double>(times.size())))] * 1000;
  };
  std::printf("liveness: %zu answered, %d failed; p50 %.1f ms, p99 %.1f ms, max %.1f ms\n", times.size(), failures,
              pct(0.5), pct(0.99), times.empty() ? 0.0 : times.back() * 1000);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "trickle" && argc == 5) return trickle(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]));
  if (mode == "probe" && argc == 5) return probe(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]));
  std::fprintf(stderr,
               "usage: %s trickle PORT CONNECTIONS SECONDS\n"
               "       %s probe PORT SECONDS PER_SECOND\n",
               argv[0], argv[0]);
  return 2;
}
