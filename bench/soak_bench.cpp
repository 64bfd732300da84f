// SPDX-License-Identifier: MIT
// The soak: one service (bundled engine, real sox, cache on, metrics page)
// under mixed load from several clients at once for a long time, sampled
// every 10 s. The clients:
//   - general clients (6): "download" and "file" requests with every option
//     (jingle, rate, depth, gain), messages from a small pool (cache hits)
//     and new ones (misses), byte ranges (206, multipart, 416), conditions
//     (412), requests the service refuses (400) and malformed ones (a body
//     that is no request, a request line that is no HTTP), other paths and
//     methods, on kept-alive connections;
//   - an aborting client: hangs up in the middle of a request, or once the
//     head of its answer has come (some with a reset);
//   - a slow reader: long downloads taken at 32 KB/s;
//   - hostile connections: a header trickled a byte a second, a connection
//     that never sends, a long download that is never read (cut by the
//     write time-out).
//   - a prober: the liveness page on a new connection five times a second.
// Every 10 s: the service's resident memory, open descriptors and threads,
// the files in its scratch directory, its temporary directory, the output
// directory's temporary names and the cache's temporary files, and the call
// counters of the metrics page against those the clients worked out from
// what they saw (an audio request answered 200, 206, 412 or 416 counts as
// good, one answered 400 or 500 as bad, a 503 and a request that never
// reached processing not at all).
// At the end: the clients stop, the counters must match exactly, no file
// may be left, and the service must stop on SIGTERM with status 0. The
// summary gives the growth trend of memory and descriptors after the first
// minute (least squares; goal within 5%), the liveness page's percentiles
// (goal p99 under 10 ms), beside those of 30 s with the service idle before
// the load starts (what a busy machine adds by itself), and the machine's
// load.
//
// Usage: soak_bench [minutes]   (default 30; fractions allowed)

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>

#include "bench/figures.h"
#include "pkg/sync/sync.h"
#include "testing/service.h"

namespace {

using tts::bench::Percentile;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kGeneralClients = 6;
constexpr auto kSampleEvery = 10s;
constexpr auto kWarmUp = 60s;  // excluded from the trends
constexpr double kMaxGrowth = 0.05;
constexpr double kMaxLivenessP99Ms = 10;
constexpr auto kIdleBaseline = 30s;  // liveness probes before the load starts

const char* const kWords[] = {"station", "platform", "train",  "delayed", "minutes", "please", "mind",
                              "the",     "gap",      "doors",  "closing", "welcome", "aboard", "next",
                              "stop",    "central",  "market", "square",  "service", "today"};

std::atomic<bool> stopping{false};

// Sleeps up to d, less once the run stops.
void Pause(std::chrono::milliseconds d) {
  const auto until = Clock::now() + d;
  while (!stopping && Clock::now() < until) std::this_thread::sleep_for(std::min<Clock::duration>(50ms, until - Clock::now()));
}

// What the clients saw.
struct Tally {
  std::atomic<uint64_t> good{0};  // audio requests the service must count as good
  std::atomic<uint64_t> bad{0};   // ... as bad
  tts::sync::Mutex mu;
  std::map<std::string, uint64_t> seen TTS_GUARDED_BY(mu);   // "kind status" -> count
  std::map<std::string, uint64_t> wrong TTS_GUARDED_BY(mu);  // what should not have happened

  void Saw(const std::string& kind, int status) {
    tts::sync::MutexLock lock(mu);
    ++seen[kind + " " + std::to_string(status)];
  }
  void Wrong(const std::string& what) {
    tts::sync::MutexLock lock(mu);
    ++wrong[what];
  }
  // An audio request that reached processing answered with status.
  void Counted(int status) {
    if (status == 200 || status == 206 || status == 412 || status == 416) ++good;
    if (status == 400 || status == 500) ++bad;
  }
} tally;

struct Response {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// A client connection, kept alive between requests when the server does.
class Connection {
 public:
  explicit Connection(int port, int receive_buffer = 0) : port_(port), receive_buffer_(receive_buffer) {}

  // Sends raw and reads one answer (Content-Length bytes of body); nullopt
  // when the connection failed, closed or timed out (it is reopened next
  // time).
  std::optional<Response> Ask(const std::string& raw, std::chrono::milliseconds timeout = 120s) {
    if (fd_.get() < 0) fd_ = tts::testing::ConnectLoopback(port_, receive_buffer_);
    if (fd_.get() < 0) return std::nullopt;
    if (!SendAll(raw)) return Fail();
    const auto deadline = Clock::now() + timeout;
    size_t head_end = std::string::npos;
    while ((head_end = in_.find("\r\n\r\n")) == std::string::npos) {
      if (!Receive(deadline)) return Fail();
    }
    Response r;
    std::istringstream head(in_.substr(0, head_end));
    std::string line;
    std::getline(head, line);
    if (line.rfind("HTTP/1.", 0) != 0 || line.size() < 12) return Fail();
    r.status = std::atoi(line.c_str() + 9);
    while (std::getline(head, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      const size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
      r.headers[name] = line.substr(std::min(line.size(), colon + 2));
    }
    const size_t length = std::strtoull(r.headers["content-length"].c_str(), nullptr, 10);
    while (in_.size() < head_end + 4 + length) {
      if (!Receive(deadline)) return Fail();
    }
    r.body = in_.substr(head_end + 4, length);
    in_.erase(0, head_end + 4 + length);
    if (r.headers["connection"] == "close") Close();
    return r;
  }

  bool SendAll(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  void Close() {
    fd_ = tts::types::UniqueFd();
    in_.clear();
  }
  int fd() const { return fd_.get(); }

 private:
  bool Receive(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) != 1) return false;
    char buf[65536];
    const ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
    if (n <= 0) return false;
    in_.append(buf, static_cast<size_t>(n));
    return true;
  }
  std::nullopt_t Fail() {
    Close();
    return std::nullopt;
  }

  int port_;
  int receive_buffer_;
  tts::types::UniqueFd fd_;
  std::string in_;
};

std::string Post(const std::string& body, const std::string& extra = "", bool close = false) {
  return "POST /v1/getaudio HTTP/1.1\r\nHost: soak\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
         (close ? "Connection: close\r\n" : "") + extra + "\r\n" + body;
}

struct Options {
  std::string type = "download";
  std::string message;
  std::string path;
  bool jingle = false;
  int64_t rate = 0;
  uint64_t depth = 0;
  double gain = 0;
};

std::string Json(const Options& o) {
  std::string escaped;
  for (char c : o.message) escaped += c == '"' || c == '\\' ? std::string("\\") + c : std::string(1, c);
  std::string j = R"({"CreateAudio":{"type":")" + o.type + R"(","message":")" + escaped + "\"";
  if (!o.path.empty()) j += R"(,"path":")" + o.path + "\"";
  if (o.jingle) j += R"(,"jingle":true)";
  if (o.rate != 0) j += ",\"rate\":" + std::to_string(o.rate);
  if (o.depth != 0) j += ",\"depth\":" + std::to_string(o.depth);
  if (o.gain != 0) j += ",\"gain\":" + std::to_string(o.gain);
  return j + "}}";
}

class Client {
 public:
  Client(int port, fs::path out, int id) : conn_(port), port_(port), out_(std::move(out)), id_(id), random_(id * 7919 + 1) {}

  void Run() {
    while (!stopping) Step();
  }

 private:
  std::string Sentence(size_t words) {
    std::string s;
    for (size_t i = 0; i < words; ++i) s += std::string(i ? " " : "") + kWords[Pick(std::size(kWords))];
    return s + ".";
  }
  size_t Pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(random_); }
  bool Chance(double p) { return std::uniform_real_distribution<double>(0, 1)(random_) < p; }

  // A message from a small pool (hits), or a new one (a miss).
  std::string Message() {
    static const char* const kPool[] = {"The next train to Central leaves from platform two.",
                                        "Please mind the gap between the train and the platform.",
                                        "The market closes in fifteen minutes.",
                                        "Welcome aboard the eleven fifteen service.",
                                        "Doors closing, please stand clear of the doors."};
    if (Chance(0.6)) return kPool[Pick(std::size(kPool))];
    return Sentence(5 + Pick(20)) + " " + std::to_string(id_) + "-" + std::to_string(++serial_);
  }
  Options Audio(std::string type) {
    Options o;
    o.type = std::move(type);
    o.message = Message();
    o.jingle = Chance(0.3);
    static const int64_t kRates[] = {0, 0, 8000, 16000, 22050, 44100};
    static const uint64_t kDepths[] = {0, 0, 8, 16, 24};
    static const double kGains[] = {0, 0, -3, 2.5};
    o.rate = kRates[Pick(std::size(kRates))];
    o.depth = kDepths[Pick(std::size(kDepths))];
    o.gain = kGains[Pick(std::size(kGains))];
    return o;
  }

  // An audio request that reaches processing: counted by its status.
  std::optional<Response> AskAudio(const std::string& kind, const std::string& raw) {
    auto r = conn_.Ask(raw);
    if (!r) {
      tally.Wrong(kind + ": no answer");
      return std::nullopt;
    }
    tally.Saw(kind, r->status);
    tally.Counted(r->status);
    return r;
  }

  void Step() {
    const size_t what = Pick(100);
    if (what < 30) return Download();
    if (what < 45) return File();
    if (what < 60) return Range();
    if (what < 65) return Condition();
    if (what < 80) return Refused();
    if (what < 88) return Malformed();
    return Other();
  }

  void Expect(const std::string& kind, const Response& r, bool ok) {
    if (r.status != 503 && !ok) tally.Wrong(kind + " " + std::to_string(r.status));
  }

  void Download() {
    auto r = AskAudio("download", Post(Json(Audio("download"))));
    if (r) Expect("download", *r, r->status == 200 && r->body.rfind("RIFF", 0) == 0);
  }

  void File() {
    Options o = Audio("file");
    const fs::path target = out_ / ("client" + std::to_string(id_) + "-" + std::to_string(Pick(4)) + ".wav");
    o.path = target.string();
    auto r = AskAudio("file", Post(Json(o)));
    if (!r) return;
    std::ifstream in(target, std::ios::binary);
    char magic[4] = {};
    in.read(magic, 4);
    Expect("file", *r, r->status == 200 && std::string(magic, 4) == "RIFF");
  }

  void Range() {
    static const char* const kRanges[] = {"bytes=0-99", "bytes=1000-", "bytes=-500", "bytes=0-9,20-29,-5",
                                          "bytes=999999999-", "bytes=9-1"};
    const std::string range = kRanges[Pick(std::size(kRanges))];
    auto r = AskAudio("range", Post(Json(Audio("download")), "Range: " + range + "\r\n"));
    if (!r) return;
    bool ok = false;
    if (range == "bytes=0-99") ok = r->status == 206 && r->body.size() == 100 && r->body.rfind("RIFF", 0) == 0;
    if (range == "bytes=1000-" || range == "bytes=-500") ok = r->status == 206 && !r->headers["content-range"].empty();
    if (range == "bytes=0-9,20-29,-5") {
      ok = r->status == 206 && r->headers["content-type"].rfind("multipart/byteranges; boundary=", 0) == 0;
    }
    if (range == "bytes=999999999-" || range == "bytes=9-1") ok = r->status == 416;
    Expect("range " + range, *r, ok);
  }

  void Condition() {
    static const char* const kConditions[] = {"If-None-Match: *", "If-Match: \"tag\"",
                                              "If-Unmodified-Since: Sun, 06 Nov 1994 08:49:37 GMT"};
    auto r = AskAudio("condition", Post(Json(Audio("download")), std::string(kConditions[Pick(3)]) + "\r\n"));
    if (r) Expect("condition", *r, r->status == 412 && r->body.empty());
  }

  void Refused() {
    Options o = Audio(Chance(0.5) ? "download" : "file");
    switch (Pick(4)) {
      case 0: o.message.clear(); break;
      case 1: o.rate = 500000; break;
      case 2: o.type = "file"; o.path.clear(); break;
      default: o.type = "file"; o.path = "/etc/soak-must-not-write.wav"; break;
    }
    auto r = AskAudio("refused", Post(Json(o)));
    if (r) Expect("refused", *r, r->status == 400);
  }

  void Malformed() {
    if (Chance(0.5)) {
      // A body that is no request: processed with every member empty.
      static const char* const kBodies[] = {"{\"CreateAudio\":", "not json at all", "[1,2,3]", ""};
      auto r = AskAudio("bad body", Post(kBodies[Pick(std::size(kBodies))]));
      if (r) Expect("bad body", *r, r->status == 400);
      return;
    }
    // Not HTTP: the HTTP layer answers 400 and closes; nothing is counted.
    static const char* const kRequests[] = {"GET / HTTP/1.1\r\nHost\r\n\r\n", "GET /%zz HTTP/1.1\r\n\r\n",
                                            "POST /v1/getaudio HTTP/1.1\r\nContent-Length: x\r\n\r\n"};
    auto r = conn_.Ask(kRequests[Pick(std::size(kRequests))]);
    if (!r) return tally.Wrong("bad http: no answer");
    tally.Saw("bad http", r->status);
    if (r->status != 400) tally.Wrong("bad http " + std::to_string(r->status));
    conn_.Close();
  }

  void Other() {
    static const char* const kRequests[] = {"GET /v1/getaudio HTTP/1.1\r\n\r\n", "GET /nothing HTTP/1.1\r\n\r\n",
                                            "GET / HTTP/1.1\r\n\r\n", "GET /metrics HTTP/1.1\r\n\r\n"};
    static const int kStatuses[] = {405, 404, 200, 200};
    const size_t i = Pick(std::size(kRequests));
    auto r = conn_.Ask(kRequests[i]);
    if (!r) return tally.Wrong("other: no answer");
    tally.Saw("other", r->status);
    if (r->status != kStatuses[i]) tally.Wrong("other " + std::to_string(r->status));
  }

  Connection conn_;
  int port_;
  fs::path out_;
  int id_;
  std::mt19937 random_;
  uint64_t serial_ = 0;
};

// Hangs up in the middle of a request (never processed), or once the head
// of its answer has come (processed and counted), some with a reset.
void Aborter(int port) {
  std::mt19937 random(4242);
  uint64_t n = 0;
  while (!stopping) {
    ++n;
    Options o;
    o.message = "Aborted announcement number " + std::to_string(n % 7) + ".";
    const std::string body = Json(o);
    const tts::types::UniqueFd fd = tts::testing::ConnectLoopback(port, 4096);
    if (fd.get() < 0) continue;
    const std::string raw = Post(body);
    if (n % 3 == 0) {
      ::send(fd.get(), raw.data(), raw.size() / 2, MSG_NOSIGNAL);  // cut in the middle
      tally.Saw("abort mid-request", 0);
    } else {
      ::send(fd.get(), raw.data(), raw.size(), MSG_NOSIGNAL);
      pollfd p{fd.get(), POLLIN, 0};
      char head[12] = {};
      if (::poll(&p, 1, 120000) == 1 && ::recv(fd.get(), head, sizeof head, MSG_PEEK | MSG_WAITALL) == 12) {
        const int status = std::atoi(head + 9);
        tally.Saw("abort after head", status);
        tally.Counted(status);
      } else {
        tally.Wrong("abort: no answer");
      }
      if (n % 2 == 0) {
        const linger reset{1, 0};
        ::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      }
    }
    Pause(std::chrono::milliseconds(200 + random() % 800));
  }
}

// Long downloads, taken at 32 KB/s.
void SlowReader(int port) {
  uint64_t n = 0;
  while (!stopping) {
    Options o;
    o.message = "A long announcement, read slowly: the train now arriving at platform four is the delayed "
                "service to the coast, calling at every station. Number " + std::to_string(++n % 5);
    o.rate = 44100;
    o.depth = 16;
    const std::string body = Json(o);
    const tts::types::UniqueFd fd = tts::testing::ConnectLoopback(port, 16384);
    if (fd.get() < 0) continue;
    const std::string raw = Post(body, "", true);
    ::send(fd.get(), raw.data(), raw.size(), MSG_NOSIGNAL);
    std::string got;
    char buf[3277];
    pollfd p{fd.get(), POLLIN, 0};
    while (::poll(&p, 1, 120000) == 1) {
      const ssize_t r = ::recv(fd.get(), buf, sizeof buf, 0);
      if (r <= 0) break;
      got.append(buf, static_cast<size_t>(r));
      std::this_thread::sleep_for(100ms);
    }
    const auto parsed = tts::testing::ParseResponse(got);
    if (!parsed) {
      tally.Wrong("slow reader: no answer");
      continue;
    }
    tally.Saw("slow reader", parsed->status);
    tally.Counted(parsed->status);
    if (parsed->status == 200 && parsed->Header("Content-Length") != std::to_string(parsed->body.size())) {
      tally.Wrong("slow reader: answer cut");
    }
  }
}

// Hostile connections, one kind each: a header trickled a byte a second
// (cut at the header time-out), a connection that never sends (cut when
// idle), a long download never read (cut at the write time-out).
void Hostile(int port, int kind) {
  uint64_t n = 0;
  while (!stopping) {
    const tts::types::UniqueFd fd = tts::testing::ConnectLoopback(port, 4096);
    if (fd.get() < 0) continue;
    pollfd p{fd.get(), POLLIN | POLLRDHUP, 0};
    if (kind == 0) {
      ::send(fd.get(), "GET / HTTP/1.1\r\nX-Trickle: ", 27, MSG_NOSIGNAL);
      while (!stopping && ::poll(&p, 1, 0) == 0) {
        ::send(fd.get(), "x", 1, MSG_NOSIGNAL);
        Pause(1s);
      }
      tally.Saw("hostile trickle", 0);
    } else if (kind == 1) {
      while (!stopping && ::poll(&p, 1, 100) == 0) {
      }
      tally.Saw("hostile silent", 0);
    } else {
      const std::string words = [&] {
        std::string s;
        for (int i = 0; i < 400; ++i) s += std::string(kWords[(i * 7 + n) % std::size(kWords)]) + " ";
        return s;
      }();
      Options o;
      o.message = words + std::to_string(++n % 3);
      o.rate = 44100;
      o.depth = 16;
      const std::string raw = Post(Json(o));
      ::send(fd.get(), raw.data(), raw.size(), MSG_NOSIGNAL);
      char head[12] = {};
      pollfd in{fd.get(), POLLIN, 0};
      if (::poll(&in, 1, 120000) == 1 && ::recv(fd.get(), head, sizeof head, MSG_PEEK | MSG_WAITALL) == 12) {
        const int status = std::atoi(head + 9);
        tally.Saw("hostile never reads", status);
        tally.Counted(status);
      } else {
        tally.Wrong("hostile never reads: no answer");
      }
      // Never reads; the service gives up on it.
      Pause(40s);
    }
    Pause(1s);
  }
}

struct Probe {
  tts::sync::Mutex mu;
  std::vector<double> ms TTS_GUARDED_BY(mu);      // every probe
  std::vector<double> window TTS_GUARDED_BY(mu);  // since the last sample
  uint64_t failed TTS_GUARDED_BY(mu) = 0;
};

void Prober(int port, Probe& probe) {
  const std::string raw = "GET / HTTP/1.1\r\nHost: soak\r\nConnection: close\r\n\r\n";
  while (!stopping) {
    const auto t0 = Clock::now();
    Connection conn(port);
    const auto r = conn.Ask(raw, 5s);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    {
      tts::sync::MutexLock lock(probe.mu);
      if (r && r->status == 200) {
        probe.ms.push_back(ms);
        probe.window.push_back(ms);
      } else {
        ++probe.failed;
      }
    }
    std::this_thread::sleep_for(200ms);
  }
}

// "Name:  value" of /proc/pid/status, the first number.
long StatusValue(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(name + ":", 0) == 0) return std::atol(line.c_str() + name.size() + 1);
  }
  return -1;
}

// The open descriptors of pid: the median of five counts 20 ms apart, so
// that a connection that happens to be open at one of them counts less.
long OpenDescriptors(pid_t pid) {
  std::vector<long> counts;
  for (int i = 0; i < 5; ++i) {
    if (i > 0) std::this_thread::sleep_for(20ms);
    long n = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
      ++n;
    }
    counts.push_back(n);
  }
  std::sort(counts.begin(), counts.end());
  return counts[2];
}

size_t CountFiles(const fs::path& dir, const std::string& prefix = "") {
  size_t n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (e.path().filename().string().rfind(prefix, 0) == 0) ++n;
  }
  return n;
}

// The call counters of the metrics page; read false when it did not answer.
struct Counts {
  bool read = false;
  uint64_t good = 0;
  uint64_t bad = 0;
};

Counts Counters(int port) {
  Connection conn(port);
  const auto r = conn.Ask("GET /metrics HTTP/1.1\r\nConnection: close\r\n\r\n", 10s);
  if (!r || r->status != 200) return {};
  auto value = [&](const std::string& name) -> uint64_t {
    const size_t at = r->body.find("\n" + name + " ");
    return at == std::string::npos ? 0 : std::strtoull(r->body.c_str() + at + name.size() + 2, nullptr, 10);
  };
  return {true, value("tts_calls_good_total"), value("tts_calls_bad_total")};
}

std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

struct Sample {
  double t;  // s since the start
  long rss_kb, fds, threads;
};

// Growth over the run after the warm-up, from a least-squares line: its
// rise from the first such sample to the last, relative to its start.
double Growth(const std::vector<Sample>& samples, long Sample::*field) {
  std::vector<std::pair<double, double>> points;
  for (const Sample& s : samples) {
    if (s.t >= std::chrono::duration<double>(kWarmUp).count()) points.emplace_back(s.t, static_cast<double>(s.*field));
  }
  if (points.size() < 3) return 0;
  double sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (auto [x, y] : points) {
    sx += x;
    sy += y;
    sxx += x * x;
    sxy += x * y;
  }
  const double n = static_cast<double>(points.size());
  const double slope = (n * sxy - sx * sy) / (n * sxx - sx * sx);
  const double intercept = (sy - slope * sx) / n;
  const double start = intercept + slope * points.front().first;
  const double end = intercept + slope * points.back().first;
  return start > 0 ? (end - start) / start : 0;
}

}  // namespace

int main(int argc, char** argv) {
  const double minutes = argc > 1 ? std::max(0.1, std::atof(argv[1])) : 30;
  const auto duration = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(minutes * 60));
  ::signal(SIGPIPE, SIG_IGN);

  tts::testing::TempDir dir;
  const fs::path scratch = dir.path() / "scratch", tmp = dir.path() / "tmp", out = dir.path() / "out",
                 cache = dir.path() / "cache", spool = dir.path() / "spool";
  for (const fs::path& d : {scratch, tmp, out, spool}) fs::create_directories(d);
  const int port = tts::testing::FreePort();
  tts::testing::ServiceOptions options;
  options.config_yaml = "host: 127.0.0.1\nport: " + std::to_string(port) + "\nvoice: english\ntmpdir: " +
                        scratch.string() + "\noutput_root: " + out.string() +
                        "\nmax_queued_requests: 8\nmetrics_path: /metrics\n"
                        "logging:\n  default_level: warning\n  stdout_level: warning\n"
                        "chainmonitoring:\n  spool_directory: " + spool.string() + "\n  interval_in_sec: 10\n" +
                        "cache:\n  directory: " + cache.string() + "\n  size_limit_in_mb: 16\n";
  options.voices_yaml = tts::testing::VoicesYaml(tts::testing::EngineDir("speech"));
  options.env["TMPDIR"] = tmp.string();
  tts::testing::Service service(std::move(options));
  if (!tts::testing::WaitForPort(port)) {
    std::fprintf(stderr, "the service did not start:\n%s%s\n", service.Stdout().c_str(), service.Stderr().c_str());
    return 1;
  }
  const pid_t pid = service.pid();
  // The liveness page with the service idle first: what the machine itself
  // adds to the figures under load.
  Probe idle;
  {
    std::thread prober([port, &idle] { Prober(port, idle); });
    std::this_thread::sleep_for(kIdleBaseline);
    stopping = true;
    prober.join();
    stopping = false;
  }

  const std::string load_before = LoadAverage();
  std::printf("soak: %.1f minutes, %d general clients, an aborting one, a slow reader, 3 hostile connections, "
              "a liveness prober; load average %s on %ld cores\n",
              minutes, kGeneralClients, load_before.c_str(), ::sysconf(_SC_NPROCESSORS_ONLN));
  std::printf("%7s %9s %5s %7s %8s %5s %7s %10s %10s %9s\n", "t (s)", "RSS (KB)", "fds", "threads", "scratch",
              "tmp", "temps", "good", "bad", "live p99");
  std::fflush(stdout);

  Probe probe;
  std::vector<std::thread> threads;
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kGeneralClients; ++i) {
    clients.push_back(std::make_unique<Client>(port, out, i));
    threads.emplace_back([c = clients.back().get()] { c->Run(); });
  }
  threads.emplace_back([port] { Aborter(port); });
  threads.emplace_back([port] { SlowReader(port); });
  for (int kind = 0; kind < 3; ++kind) threads.emplace_back([port, kind] { Hostile(port, kind); });
  threads.emplace_back([port, &probe] { Prober(port, probe); });

  const auto start = Clock::now();
  std::vector<Sample> samples;
  size_t max_scratch = 0, max_temps = 0;
  double worst_window_p99 = 0;
  while (Clock::now() - start < duration) {
    std::this_thread::sleep_for(std::min<Clock::duration>(kSampleEvery, duration - (Clock::now() - start)));
    Sample s{std::chrono::duration<double>(Clock::now() - start).count(), StatusValue(pid, "VmRSS"),
             OpenDescriptors(pid), StatusValue(pid, "Threads")};
    samples.push_back(s);
    const size_t in_scratch = CountFiles(scratch);
    const size_t in_tmp = CountFiles(tmp);
    const size_t temps = CountFiles(out, ".tts-") + CountFiles(cache, ".tmp-");
    max_scratch = std::max(max_scratch, in_scratch);
    max_temps = std::max(max_temps, temps);
    const auto counters = Counters(port);
    double window_p99 = 0;
    {
      tts::sync::MutexLock lock(probe.mu);
      window_p99 = Percentile(probe.window, 0.99);
      probe.window.clear();
    }
    worst_window_p99 = std::max(worst_window_p99, window_p99);
    std::printf("%7.0f %9ld %5ld %7ld %8zu %5zu %7zu %10" PRIu64 " %10" PRIu64 " %6.2f ms  (clients: %" PRIu64
                " good, %" PRIu64 " bad)\n",
                s.t, s.rss_kb, s.fds, s.threads, in_scratch, in_tmp, temps, counters.good, counters.bad, window_p99, tally.good.load(), tally.bad.load());
    std::fflush(stdout);
  }

  // The clients stop; what is in flight ends (the hostile ones within their
  // time-outs).
  stopping = true;
  for (auto& t : threads) t.join();
  const std::string load_after = LoadAverage();
  Counts counters;
  const auto settle = Clock::now() + 60s;
  do {
    counters = Counters(port);
    if (counters.read && counters.good == tally.good && counters.bad == tally.bad) break;
    std::this_thread::sleep_for(200ms);
  } while (Clock::now() < settle);
  const size_t left_scratch = CountFiles(scratch), left_tmp = CountFiles(tmp),
               left_temps = CountFiles(out, ".tts-") + CountFiles(cache, ".tmp-");
  service.Kill(SIGTERM);
  const auto status = service.Wait(60s);

  // The summary (every client and prober has ended).
  tts::sync::MutexLock tally_lock(tally.mu);
  tts::sync::MutexLock probe_lock(probe.mu);
  tts::sync::MutexLock idle_lock(idle.mu);
  const double rss_growth = Growth(samples, &Sample::rss_kb);
  const double fd_growth = Growth(samples, &Sample::fds);
  long rss_min = LONG_MAX, rss_max = 0, fd_min = LONG_MAX, fd_max = 0, th_min = LONG_MAX, th_max = 0;
  for (const Sample& s : samples) {
    if (s.t < std::chrono::duration<double>(kWarmUp).count()) continue;
    rss_min = std::min(rss_min, s.rss_kb);
    rss_max = std::max(rss_max, s.rss_kb);
    fd_min = std::min(fd_min, s.fds);
    fd_max = std::max(fd_max, s.fds);
    th_min = std::min(th_min, s.threads);
    th_max = std::max(th_max, s.threads);
  }
  const double p50 = Percentile(probe.ms, 0.5), p99 = Percentile(probe.ms, 0.99),
               pmax = probe.ms.empty() ? 0 : *std::max_element(probe.ms.begin(), probe.ms.end());
  const bool counters_exact = counters.read && counters.good == tally.good && counters.bad == tally.bad;
  const bool no_files = left_scratch == 0 && left_tmp == 0 && left_temps == 0 && max_scratch <= 2;
  const bool flat = std::abs(rss_growth) <= kMaxGrowth && std::abs(fd_growth) <= kMaxGrowth;
  const bool live = p99 < kMaxLivenessP99Ms && probe.failed == 0;
  const bool stopped = status && *status == 0;
  auto verdict = [](bool ok) { return ok ? "ok" : "MISSES THE GOAL"; };

  std::printf("\nwhat the clients saw (kind status: count):\n");
  uint64_t requests = 0;
  for (const auto& [what, count] : tally.seen) {
    std::printf("  %-34s %8" PRIu64 "\n", what.c_str(), count);
    requests += count;
  }
  std::printf("  %-34s %8" PRIu64 "\n", "all", requests);
  if (!tally.wrong.empty()) {
    std::printf("unexpected:\n");
    for (const auto& [what, count] : tally.wrong) std::printf("  %-34s %8" PRIu64 "\n", what.c_str(), count);
  }
  std::printf("\nsummary (%.1f minutes; load average %s before, %s after; %ld cores):\n", minutes, load_before.c_str(),
              load_after.c_str(), ::sysconf(_SC_NPROCESSORS_ONLN));
  std::printf("  resident memory after the first minute: %ld-%ld KB, trend %+.1f%% (goal within 5%%): %s\n", rss_min,
              rss_max, rss_growth * 100, verdict(std::abs(rss_growth) <= kMaxGrowth));
  std::printf("  open descriptors after the first minute: %ld-%ld, trend %+.1f%% (goal within 5%%): %s\n", fd_min, fd_max,
              fd_growth * 100, verdict(std::abs(fd_growth) <= kMaxGrowth));
  std::printf("  threads: %ld-%ld\n", th_min, th_max);
  std::printf("  counters: service %" PRIu64 " good, %" PRIu64 " bad; clients %" PRIu64 " good, %" PRIu64
              " bad: %s\n",
              counters.good, counters.bad, tally.good.load(), tally.bad.load(),
              counters_exact ? "exact" : "MISMATCH");
  std::printf("  files: at most %zu scratch files and %zu temporary files at a sample; left at the end: %zu scratch, "
              "%zu in TMPDIR, %zu temporary: %s\n",
              max_scratch, max_temps, left_scratch, left_tmp, left_temps, verdict(no_files));
  std::printf("  liveness page (new connection each, %zu probes, %" PRIu64 " failed): p50 %.2f ms, p99 %.2f ms, "
              "max %.2f ms, worst 10 s p99 %.2f ms (goal p99 < %.0f ms): %s\n",
              probe.ms.size(), probe.failed, p50, p99, pmax, worst_window_p99, kMaxLivenessP99Ms, verdict(live));
  std::printf("  liveness page with the service idle, before the load (%zu probes): p50 %.2f ms, p99 %.2f ms, "
              "max %.2f ms\n",
              idle.ms.size(), Percentile(idle.ms, 0.5), Percentile(idle.ms, 0.99),
              idle.ms.empty() ? 0 : *std::max_element(idle.ms.begin(), idle.ms.end()));
  std::printf("  stop on SIGTERM: %s\n", stopped ? "exit 0" : "FAILED");
  std::printf("  unexpected answers: %zu kinds\n", tally.wrong.size());
  const bool all = flat && counters_exact && no_files && live && stopped && tally.wrong.empty();
  std::printf("soak %s\n", all ? "PASSED" : "FAILED");
  if (!stopped) std::printf("%s\n", service.Stdout().c_str());
  return all ? 0 : 1;
}
