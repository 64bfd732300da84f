// SPDX-License-Identifier: MIT
// Audio requests on the real binary: HTTP on loopback, the test engine, and
// sox (the real one, behind a recording wrapper placed first on PATH).
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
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

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using audiotest::Audio;
using audiotest::AudioRequestTest;
using audiotest::Lines;
using testing::HttpResponse;
using testing::ReadFile;

TEST_F(AudioRequestTest, FileRequestLeavesTheAudioAtItsPath) {
  Start();
  const std::string path = (out_ / "a.wav").string();
  const HttpResponse res = Post({.type = "file", .path = path});
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "");
  EXPECT_EQ(ReadFile(path).substr(0, 4), "RIFF");
  EXPECT_EQ(ReadFile(path), ReadFile(copy_));
  EXPECT_TRUE(ScratchEmpty());

  const std::string out = service_->Stdout();
  EXPECT_NE(out.find("Type is file"), std::string::npos) << out;
  EXPECT_NE(out.find("Recode path set to " + path), std::string::npos) << out;
  EXPECT_TRUE(std::regex_search(out, std::regex("Recoding file\\[" + ScratchPattern() + " " + TempPattern(out_, ".wav") +
                                                "\\]")))
      << out;
  // sox wrote under the temporary name, which is gone.
  EXPECT_EQ(std::distance(fs::directory_iterator(out_), fs::directory_iterator()), 1);
}

TEST_F(AudioRequestTest, DownloadSendsWhatSoxWrote) {
  Start();
  const std::string ignored = (out_ / "not-written.wav").string();
  const HttpResponse res = Post({.type = "download", .path = ignored});
  ASSERT_EQ(res.status, 200);
  const std::string wav = ReadFile(copy_);
  ASSERT_GT(wav.size(), 44u);
  EXPECT_EQ(res.body, wav);
  EXPECT_EQ(res.Header("Content-Length"), std::to_string(wav.size()));
  EXPECT_EQ(res.Header("Content-Disposition"), "attachment; filename=\"sound.wav\"");
  EXPECT_EQ(res.Header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(res.Header("Accept-Ranges"), "bytes");
  EXPECT_TRUE(std::regex_match(res.Header("Last-Modified").value_or(""),
                               std::regex("[A-Z][a-z]{2}, [0-9]{2} [A-Z][a-z]{2} [0-9]{4} [0-9:]{8} GMT")));
  // In this order, whatever else the server adds.
  std::vector<std::string> order;
  for (const auto& [name, value] : res.headers) {
    for (const char* want :
         {"Content-Disposition", "Content-Type", "Last-Modified", "Accept-Ranges", "Content-Length"}) {
      if (name == want) order.push_back(name);
    }
  }
  EXPECT_EQ(order, (std::vector<std::string>{"Content-Disposition", "Content-Type", "Last-Modified",
                                             "Accept-Ranges", "Content-Length"}));
  EXPECT_FALSE(fs::exists(ignored));
  EXPECT_TRUE(ScratchEmpty());
  EXPECT_NE(service_->Stdout().find("Recode path set to " + scratch_.string() + "/"), std::string::npos);
}

TEST_F(AudioRequestTest, InvalidRequestsAre400WithoutEngineOrScratchFiles) {
  Start();
  struct Case {
    const char* name;
    std::string body;
    const char* reason;  // the "Tts-Error" field; null: not checked
  } cases[] = {
      {"file without path", Audio{.type = "file"}.Json(), "a \"file\" request needs a path"},
      {"file with empty path", Audio{.type = "file", .path = ""}.Json(), "a \"file\" request needs a path"},
      {"download without message", Audio{.type = "download", .message = ""}.Json(), "message is empty"},
      {"no type, no message", Audio{.type = "", .message = "", .path = "/tmp/x.wav"}.Json(), "message is empty"},
      {"not JSON", "{\"CreateAudio\": {\"type\": \"download\", \"message\": \"hi\"",
       "message is empty: the body is not valid JSON (unexpected end of JSON input)"},
      {"flat body", R"({"type": "download", "message": "hi"})", "message is empty"},
      // Written like "file", but with nowhere to write.
      {"other type without path", Audio{.type = "mp3"}.Json(), "a \"mp3\" request needs a path"},
      {"Download without path", Audio{.type = "Download"}.Json(), "a \"Download\" request needs a path"},
      {"negative rate", Audio{.type = "download", .rate = -8000}.Json(), "rate out of range"},
  };
  for (const auto& c : cases) {
    const HttpResponse res = PostRaw(c.body);
    EXPECT_EQ(res.status, 400) << c.name;
    EXPECT_EQ(res.body, "") << c.name;
    if (c.reason) {
      EXPECT_EQ(res.Header("Tts-Error"), c.reason) << c.name;
      // The log line escapes quotes: the part after the last one is verbatim.
      const std::string reason = c.reason;
      EXPECT_NE(service_->Stdout().find(reason.substr(reason.rfind('"') + 1)), std::string::npos) << c.name;
    }
  }
  EXPECT_EQ(EngineWrites(), 0);
  EXPECT_TRUE(SoxArgs().empty());
  EXPECT_TRUE(ScratchEmpty());
  EXPECT_EQ(service_->Stdout().find("Type is"), std::string::npos);
}

TEST_F(AudioRequestTest, DownloadWithCapitalDIsNoDownload) {
  Start();
  const std::string path = (out_ / "capital.wav").string();
  const HttpResponse with_path = Post({.type = "Download", .path = path});
  EXPECT_EQ(with_path.status, 200);
  EXPECT_EQ(with_path.body, "");
  EXPECT_EQ(ReadFile(path).substr(0, 4), "RIFF");
}

TEST_F(AudioRequestTest, ArgumentsReachSoxOneByOne) {
  Start();
  fs::create_directories(out_ / "dir with space");
  const std::string spaced = (out_ / "dir with space" / "out file.wav").string();
  EXPECT_EQ(Post({.type = "file", .path = spaced, .jingle = true, .rate = 8000, .depth = 16, .gain = 0.25}).status,
            200);
  EXPECT_EQ(ReadFile(spaced).substr(0, 4), "RIFF");
  EXPECT_EQ(Post({.type = "file", .path = (out_ / "n.wav").string(), .gain = -3}).status, 200);

  // A relative output path that looks like an option still names a file:
  // the jingle stays as it was and the audio lands in the working directory.
  // ("-q" alone made sox overwrite the speech file with the jingle; as a
  // file name it has no type that sox knows.)
  const fs::path jingle_path = service_->dir() / "artifacts" / "ZQ-JINGLE.wav";
  const std::string jingle = ReadFile(jingle_path);
  EXPECT_EQ(Post({.type = "file", .path = "-q", .jingle = true}).status, 500);
  EXPECT_EQ(Post({.type = "file", .path = "-q.wav", .jingle = true}).status, 200);
  EXPECT_EQ(ReadFile(jingle_path), jingle);
  EXPECT_EQ(ReadFile(service_->dir() / "-q.wav").substr(0, 4), "RIFF");

  const auto args = SoxArgs();
  ASSERT_EQ(args.size(), 4u);
  const std::string t = "<" + ScratchPattern() + ">";
  EXPECT_TRUE(std::regex_match(args[0], std::regex("<artifacts/ZQ-JINGLE\\.wav>" + t + "<-r><8000><-b><16><--norm=0\\.250000><" +
                                                   TempPattern(out_ / "dir with space", ".wav") + ">")))
      << args[0];
  EXPECT_TRUE(std::regex_match(args[1], std::regex(t + "<--norm=-3\\.000000><" + TempPattern(out_, ".wav") + ">")))
      << args[1];
  // The temporary name keeps the target's extension, or its lack of one.
  EXPECT_TRUE(std::regex_match(args[2], std::regex("<artifacts/ZQ-JINGLE\\.wav>" + t + "<" + TempPattern(service_->dir(), "") + ">")))
      << args[2];
  EXPECT_TRUE(std::regex_match(args[3], std::regex("<artifacts/ZQ-JINGLE\\.wav>" + t + "<" + TempPattern(service_->dir(), ".wav") + ">")))
      << args[3];
  // The debug line shows the path with its spaces, unquoted.
  EXPECT_NE(service_->Stdout().find("Recode path set to " + spaced), std::string::npos);
  EXPECT_TRUE(std::regex_search(service_->Stdout(), std::regex("--norm=0\\.250000 " + TempPattern(out_ / "dir with space", ".wav") + "\\]")));
  EXPECT_TRUE(ScratchEmpty());
}

TEST_F(AudioRequestTest, RangesAndConditions) {
  Start();
  const Audio download{.type = "download"};
  const HttpResponse whole = Post(download);
  ASSERT_EQ(whole.status, 200);
  const std::string wav = whole.body;
  const std::string size = std::to_string(wav.size());
  ASSERT_GT(wav.size(), 100u);

  const HttpResponse first = Post(download, {{"Range", "bytes=0-43"}});
  EXPECT_EQ(first.status, 206);
  EXPECT_EQ(first.body, wav.substr(0, 44));
  EXPECT_EQ(first.Header("Content-Range"), "bytes 0-43/" + size);
  EXPECT_EQ(first.Header("Content-Length"), "44");

  const HttpResponse two = Post(download, {{"Range", "bytes=0-9,20-29"}});
  EXPECT_EQ(two.status, 206);
  const std::string type = two.Header("Content-Type").value_or("");
  const std::string prefix = "multipart/byteranges; boundary=";
  ASSERT_EQ(type.rfind(prefix, 0), 0u) << type;
  const std::string b = type.substr(prefix.size());
  EXPECT_EQ(two.body, "--" + b + "\r\nContent-Range: bytes 0-9/" + size +
                          "\r\nContent-Type: application/octet-stream\r\n\r\n" + wav.substr(0, 10) + "\r\n--" + b +
                          "\r\nContent-Range: bytes 20-29/" + size +
                          "\r\nContent-Type: application/octet-stream\r\n\r\n" + wav.substr(20, 10) + "\r\n--" + b +
                          "--\r\n");

  const HttpResponse beyond = Post(download, {{"Range", "bytes=" + size + "-"}});
  EXPECT_EQ(beyond.status, 416);
  EXPECT_EQ(beyond.raw.substr(0, beyond.raw.find("\r\n")), "HTTP/1.1 416 Requested Range Not Satisfiable");
  EXPECT_EQ(beyond.Header("Content-Range"), "bytes */" + size);
  EXPECT_EQ(beyond.body, "invalid range: failed to overlap\n");
  EXPECT_EQ(beyond.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(beyond.Header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(beyond.Header("Content-Disposition"), "attachment; filename=\"sound.wav\"");
  EXPECT_TRUE(beyond.Header("Last-Modified"));

  const HttpResponse malformed = Post(download, {{"Range", "bytes=9-1"}});
  EXPECT_EQ(malformed.status, 416);
  EXPECT_EQ(malformed.body, "invalid range\n");
  EXPECT_FALSE(malformed.Header("Content-Range"));

  for (const char* ignored : {"Bytes=0-5", "bytes =0-5", "bytes=99999999999999999999999-"}) {
    const HttpResponse whole_file = Post(download, {{"Range", ignored}});
    EXPECT_EQ(whole_file.status, 200) << ignored;
    EXPECT_EQ(whole_file.body, wav) << ignored;
  }

  const HttpResponse overlapping = Post(download, {{"Range", "bytes=0-,0-"}});
  EXPECT_EQ(overlapping.status, 200);
  EXPECT_EQ(overlapping.body, wav);

  for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
           {"If-Match", "\"abc\""},
           {"If-Match", ","},
           {"If-None-Match", "*"},
           {"If-Unmodified-Since", "Sun, 06 Nov 1994 08:49:37 GMT"}}) {
    const HttpResponse failed = Post(download, {{name, value}});
    EXPECT_EQ(failed.status, 412) << name << ": " << value;
    EXPECT_EQ(failed.body, "") << name << ": " << value;
    EXPECT_EQ(failed.Header("Content-Disposition"), "attachment; filename=\"sound.wav\"") << name << ": " << value;
    EXPECT_EQ(failed.Header("Content-Type"), "application/octet-stream") << name << ": " << value;
    EXPECT_TRUE(failed.Header("Last-Modified")) << name << ": " << value;
  }
  const HttpResponse star = Post(download, {{"If-Match", "*"}});
  EXPECT_EQ(star.status, 200);
  EXPECT_TRUE(ScratchEmpty());
}

TEST_F(AudioRequestTest, SoxMissingIs500) {
  Start({{"PATH", root_.path().string()}});  // holds no sox
  EXPECT_EQ(Post({.type = "file", .path = (out_ / "a.wav").string()}).status, 500);
  const HttpResponse download = Post({.type = "download"});
  EXPECT_EQ(download.status, 500);
  EXPECT_EQ(download.body, "");
  EXPECT_EQ(EngineWrites(), 2);
  EXPECT_FALSE(fs::exists(out_ / "a.wav"));
  EXPECT_TRUE(ScratchEmpty());
  EXPECT_TRUE(service_->Running());
}

TEST_F(AudioRequestTest, SpeechFileRemovedByTheEngineIs400) {
  Start({{"TTS_TEST_ENGINE_WRITE_MODE", "remove"}});
  EXPECT_EQ(Post({.type = "download"}).status, 400);
  EXPECT_EQ(EngineWrites(), 1);
  EXPECT_TRUE(SoxArgs().empty());
  EXPECT_TRUE(ScratchEmpty());
}

// The client of a long download, on a connection of its own with a small
// receive buffer, so that the answer cannot hide in the kernel: sends the
// request, waits until the answer begins to arrive, reads nothing until go
// is set (or 30 s have passed), then reads until the server closes: as
// fast as it comes, or per_tick bytes every 100 ms.
struct SlowClient {
  std::string raw;
  std::atomic<bool> answer_arrived{false};
  std::atomic<bool> go{false};

  void Run(int port, const std::string& request, size_t per_tick = 0) {
    const types::UniqueFd connection = testing::ConnectLoopback(port, 16 * 1024);
    const int fd = connection.get();
    if (fd < 0) return;
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 30000) != 1) return;
    answer_arrived = true;
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (!go && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    char buf[65536];
    while (true) {
      if (per_tick > 0) std::this_thread::sleep_for(100ms);
      if (::poll(&p, 1, 20000) <= 0) break;
      const ssize_t n = ::recv(fd, buf, per_tick > 0 ? std::min(per_tick, sizeof buf) : sizeof buf, 0);
      if (n <= 0) break;  // closed, or reset
      raw.append(buf, static_cast<size_t>(n));
    }
  }
};

// A download request that closes its connection, as raw bytes.
std::string DownloadRequest(const Audio& audio) {
  const std::string body = audio.Json();
  return "POST /v1/getaudio HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The largest send buffer a TCP socket may grow to.
long long LargestSendBuffer() {
  long long buffer_max = 4 << 20;
  std::ifstream("/proc/sys/net/ipv4/tcp_wmem") >> buffer_max >> buffer_max >> buffer_max;
  return buffer_max;
}

// A download far beyond what the socket buffers hold (the largest send
// buffer, plus 1 MB), so that its answer cannot be sent before the client
// reads: the test engine speaks 22050 16-bit samples a second, which sox
// turns into 1.536 MB a second at 384 kHz and 32 bits.
Audio LongDownload(std::string message) {
  return Audio{.type = "download", .message = std::move(message), .rate = 384000, .depth = 32};
}
std::string LongAudioMs() { return std::to_string((LargestSendBuffer() + (1 << 20)) * 1000 / 1536000 + 1000); }

TEST_F(AudioRequestTest, ASlowReaderHoldsUpNoOtherRequest) {
  Start({{"TTS_TEST_ENGINE_WAV_MS", LongAudioMs()}});
  SlowClient slow;
  std::thread first([&] { slow.Run(port_, DownloadRequest(LongDownload("first"))); });
  // Its answer has begun: processing has handed it to the connection.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!slow.answer_arrived && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(slow.answer_arrived);
  // The first client reads nothing meanwhile.
  const auto asked = std::chrono::steady_clock::now();
  const HttpResponse second = Post({.type = "download", .message = "second"});
  const auto took = std::chrono::steady_clock::now() - asked;
  slow.go = true;
  first.join();

  EXPECT_EQ(second.status, 200);
  EXPECT_EQ(second.body.substr(0, 4), "RIFF");
  EXPECT_LT(took, 1s);
  // The slow reader still has its whole answer.
  const auto answer = testing::ParseResponse(slow.raw);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->Header("Content-Length"), std::to_string(answer->body.size()));
  EXPECT_GT(answer->body.size(), static_cast<size_t>(LargestSendBuffer()));
  EXPECT_EQ(answer->body.substr(0, 4), "RIFF");

  // Engine, sox, engine, sox; never two writes at once; each sox saw only
  // the two scratch files of its own request: the first's were gone before
  // its answer left.
  std::vector<std::string> events;
  for (const std::string& line : Lines(ReadFile(calls_))) {
    if (line.rfind("BabTTS_Write ", 0) == 0) events.push_back(line.substr(0, line.find(" -> ")));
    if (line.rfind("overlap", 0) == 0) events.push_back(line);
    if (line.rfind("sox ", 0) == 0) events.push_back(line.substr(0, line.find(' ', 4)));
  }
  ASSERT_EQ(events.size(), 4u);
  EXPECT_NE(events[0].find("\"first\""), std::string::npos) << events[0];
  EXPECT_EQ(events[1], "sox 2");
  EXPECT_NE(events[2].find("\"second\""), std::string::npos) << events[2];
  EXPECT_EQ(events[3], "sox 2");
  EXPECT_TRUE(ScratchEmpty());
}

TEST_F(AudioRequestTest, ATricklingReaderIsCutAtTheMinimumSendRate) {
  Start({{"TTS_TEST_ENGINE_WAV_MS", LongAudioMs()}}, "min_send_rate_in_kb_per_sec: 256\nmetrics_path: /metrics\n");
  // 10 KB a second against a minimum of 256, and a reader that takes its
  // answer as fast as it comes.
  SlowClient trickle, fast;
  trickle.go = true;
  fast.go = true;
  std::thread trickling([&] { trickle.Run(port_, DownloadRequest(LongDownload("trickle")), 1024); });
  std::thread reading([&] { fast.Run(port_, DownloadRequest(LongDownload("fast"))); });
  reading.join();
  trickling.join();

  const auto cut = testing::ParseResponse(trickle.raw);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->status, 200);
  const size_t announced = std::stoul(cut->Header("Content-Length").value_or("0"));
  EXPECT_GT(announced, static_cast<size_t>(LargestSendBuffer()));
  EXPECT_LT(cut->body.size(), announced / 4);
  EXPECT_TRUE(service_->WaitForStdout("below the minimum send rate of 256 KB/s")) << service_->Stdout();

  const auto whole = testing::ParseResponse(fast.raw);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, 200);
  EXPECT_EQ(whole->Header("Content-Length"), std::to_string(whole->body.size()));
  EXPECT_EQ(whole->body.size(), announced);
  EXPECT_EQ(testing::Http(port_, "GET", "/")->status, 200);
  const auto metrics = testing::Http(port_, "GET", "/metrics");
  ASSERT_TRUE(metrics);
  EXPECT_NE(metrics->body.find("\ntts_clients_cut_total{reason=\"send_rate\"} 1\n"), std::string::npos)
      << metrics->body;
}

}  // namespace
}  // namespace tts
