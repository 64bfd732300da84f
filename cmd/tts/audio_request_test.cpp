// SPDX-License-Identifier: MIT
// Audio requests on the real binary: HTTP on loopback, the test engine, and
// sox (the real one, behind a recording wrapper placed first on PATH).
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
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
  } cases[] = {
      {"file without path", Audio{.type = "file"}.Json()},
      {"file with empty path", Audio{.type = "file", .path = ""}.Json()},
      {"download without message", Audio{.type = "download", .message = ""}.Json()},
      {"no type, no message", Audio{.type = "", .message = "", .path = "/tmp/x.wav"}.Json()},
      {"not JSON", "{\"CreateAudio\": {\"type\": \"download\", \"message\": \"hi\""},
      {"flat body", R"({"type": "download", "message": "hi"})"},
  };
  for (const auto& c : cases) {
    const HttpResponse res = PostRaw(c.body);
    EXPECT_EQ(res.status, 400) << c.name;
    EXPECT_EQ(res.body, "") << c.name;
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

  // Without a path sox gets an empty output name, fails, and the failure is
  // no longer reported as success.
  const HttpResponse without = Post({.type = "Download"});
  EXPECT_EQ(without.status, 500);
  EXPECT_EQ(without.body, "");
  ASSERT_EQ(SoxArgs().size(), 2u);
  EXPECT_TRUE(std::regex_match(SoxArgs()[1], std::regex("<" + ScratchPattern() + "><>")));
  EXPECT_TRUE(ScratchEmpty());
}

TEST_F(AudioRequestTest, ArgumentsReachSoxOneByOne) {
  Start();
  fs::create_directories(out_ / "dir with space");
  const std::string spaced = (out_ / "dir with space" / "out file.wav").string();
  EXPECT_EQ(Post({.type = "file", .path = spaced, .jingle = true, .rate = 8000, .depth = 16, .gain = 0.25}).status,
            200);
  EXPECT_EQ(ReadFile(spaced).substr(0, 4), "RIFF");

  // sox itself refuses a negative rate.
  EXPECT_EQ(Post({.type = "file", .path = (out_ / "n.wav").string(), .rate = -8000, .gain = -3}).status, 500);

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
  EXPECT_TRUE(std::regex_match(args[1], std::regex(t + "<-r><-8000><--norm=-3\\.000000><" + TempPattern(out_, ".wav") + ">")))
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

// Sends a request on a connection of its own and starts reading the answer
// only after a pause; returns the raw answer and when reading began.
struct SlowClient {
  std::string raw;
  std::chrono::system_clock::time_point reading_began;

  void Run(int port, const std::string& request, std::chrono::milliseconds pause) {
    // A small receive buffer, so the answer cannot hide in the kernel.
    const types::UniqueFd connection = testing::ConnectLoopback(port, 16 * 1024);
    const int fd = connection.get();
    if (fd < 0) return;
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::this_thread::sleep_for(pause);
    reading_began = std::chrono::system_clock::now();
    char buf[65536];
    while (true) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20000) <= 0) break;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      raw.append(buf, static_cast<size_t>(n));
    }
  }
};

TEST_F(AudioRequestTest, TwoRequestsAreServedOneAfterTheOther) {
  // An answer well beyond what the server's socket buffer can take in (the
  // largest TCP send buffer, plus 1 MB), so that sending it cannot end
  // before the client reads: 44100 bytes per second of audio.
  long long buffer_max = 4 << 20;
  std::ifstream("/proc/sys/net/ipv4/tcp_wmem") >> buffer_max >> buffer_max >> buffer_max;
  const long long audio_ms = std::max(120000LL, (buffer_max + (1 << 20)) * 1000 / 44100);
  Start({{"TTS_TEST_ENGINE_WAV_MS", std::to_string(audio_ms)}, {"TTS_TEST_ENGINE_DELAY_MS", "100"}});
  const std::string body = Audio{.type = "download", .message = "first"}.Json();
  const std::string request = "POST /v1/getaudio HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
  SlowClient slow;
  std::thread first([&] { slow.Run(port_, request, 1000ms); });
  // The first request holds the service lock once the engine has seen it.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (EngineWrites() < 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  const HttpResponse second = Post({.type = "download", .message = "second"});
  first.join();

  const auto answer = testing::ParseResponse(slow.raw);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->Header("Content-Length"), std::to_string(answer->body.size()));
  EXPECT_GT(answer->body.size(), static_cast<size_t>(buffer_max));
  EXPECT_EQ(second.status, 200);
  EXPECT_EQ(second.body.size(), answer->body.size());

  // Engine, sox, engine, sox; never two writes at once; each sox saw only
  // the two scratch files of its own request.
  std::vector<std::string> events;
  std::vector<long long> sox_times;
  for (const std::string& line : Lines(ReadFile(calls_))) {
    if (line.rfind("BabTTS_Write ", 0) == 0) events.push_back(line.substr(0, line.find(" -> ")));
    if (line.rfind("overlap", 0) == 0) events.push_back(line);
    if (line.rfind("sox ", 0) == 0) {
      std::istringstream in(line.substr(4));
      int files = 0;
      long long ns = 0;
      in >> files >> ns;
      events.push_back("sox " + std::to_string(files));
      sox_times.push_back(ns);
    }
  }
  ASSERT_EQ(events.size(), 4u);
  EXPECT_NE(events[0].find("\"first\""), std::string::npos) << events[0];
  EXPECT_EQ(events[1], "sox 2");
  EXPECT_NE(events[2].find("\"second\""), std::string::npos) << events[2];
  EXPECT_EQ(events[3], "sox 2");
  // The second request was recoded only once the first client had started
  // to take its download.
  ASSERT_EQ(sox_times.size(), 2u);
  const long long began =
      std::chrono::duration_cast<std::chrono::nanoseconds>(slow.reading_began.time_since_epoch()).count();
  EXPECT_GT(sox_times[1], began);
  EXPECT_TRUE(ScratchEmpty());
}

}  // namespace
}  // namespace tts
