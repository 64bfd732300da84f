// SPDX-License-Identifier: MIT
// Test helpers: run the built tts binary in a fresh working directory, and
// talk HTTP to it on loopback.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/types/types.h"

namespace tts::testing {

using namespace std::chrono_literals;

// Paths fixed at build time.
std::filesystem::path BinaryPath();     // build/bin/tts
std::filesystem::path SourceDir();      // the repository root
std::filesystem::path EngineDir(std::string_view name);  // build/engines/<name>

// A temporary directory, removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

void WriteFile(const std::filesystem::path& path, std::string_view content);
std::string ReadFile(const std::filesystem::path& path);  // "" when missing

// A free TCP port on 127.0.0.1 below 32768, which a 16-bit configured port
// can name. It stays reserved for this process until it ends: no other
// FreePort, here or in another process, returns it meanwhile, while a
// service told to listen there can (see service.cpp).
int FreePort();

struct ServiceOptions {
  // Files written into the working directory; nullopt leaves a file out.
  std::optional<std::string> config_yaml = {};
  std::optional<std::string> voices_yaml = {};
  std::optional<std::string> version = "test-1.0\n";
  bool copy_jingle = true;  // artifacts/ZQ-JINGLE.wav from the repository
  std::vector<std::string> args = {};  // after the program name
  std::map<std::string, std::string> env = {};  // added to the environment
  std::vector<std::string> unset_env = {};  // removed from the environment
  // As systemd runs a service whose output goes to the journal: standard
  // error goes to the captured standard output too, and JOURNAL_STREAM
  // names that file (its device and inode).
  bool journal_stream = false;
  std::string program = {};  // argv[0]; defaults to the binary's path
  // Made in the working directory before the start: directories, and
  // symbolic links (name, target).
  std::vector<std::string> directories = {};
  std::vector<std::pair<std::string, std::filesystem::path>> symlinks = {};
};

// One run of the tts binary in <tmp>/work, standard output and standard
// error captured in files beside it. The destructor kills the process (by
// pid) if it still runs and removes the directory.
class Service {
 public:
  explicit Service(ServiceOptions options);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  pid_t pid() const { return pid_; }
  const std::filesystem::path& dir() const { return work_; }

  // The exit status (or 128 + signal) once the process has ended; nullopt
  // when it still runs after the time-out.
  std::optional<int> Wait(std::chrono::milliseconds timeout = 10s);
  bool Running();
  void Kill(int signal = 9);

  std::string Stdout() const;
  std::string Stderr() const;
  // Polls until the text appears on standard output (or error); false on
  // time-out or when the process ended without printing it.
  bool WaitForStdout(std::string_view text, std::chrono::milliseconds timeout = 10s);
  bool WaitForStderr(std::string_view text, std::chrono::milliseconds timeout = 10s);
  // Polls until standard output holds text at least n times; false on
  // time-out.
  bool WaitForStdoutCount(std::string_view text, size_t n, std::chrono::milliseconds timeout = 10s);

 private:
  TempDir tmp_;
  std::filesystem::path work_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Config and voices files for a service on 127.0.0.1:port with the given
// engine directory; extra text is appended to config.yaml.
std::string ConfigYaml(int port, std::string_view extra = "");
std::string VoicesYaml(const std::filesystem::path& engine_dir);

struct HttpResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // in order
  std::string body;
  std::string raw;
  // The first header of that name (case-insensitive).
  std::optional<std::string> Header(std::string_view name) const;
};

// Sends raw bytes to 127.0.0.1:port and reads until the peer closes the
// connection or the time-out passes; the request should say
// "Connection: close". Returns nullopt on connection failure or time-out.
std::optional<HttpResponse> RawHttp(int port, std::string_view request,
                                    std::chrono::milliseconds timeout = 10s);

// A request sent as RawHttp sends it, on a thread of its own. get() waits
// for the answer; destroying it before that stops the wait at once (the
// connection is closed), so a test that ends at a failed assertion never sits
// out the time-out.
class AsyncHttp {
 public:
  AsyncHttp(int port, std::string request, std::chrono::milliseconds timeout = 10s);
  ~AsyncHttp();
  AsyncHttp(AsyncHttp&&) noexcept = default;
  AsyncHttp& operator=(AsyncHttp&&) = delete;

  std::optional<HttpResponse> get();
  // True once the answer (or its failure) is there.
  bool Ready(std::chrono::milliseconds wait = 0ms) const;

 private:
  types::UniqueFd cancel_;  // an eventfd: readable once the wait is to stop
  std::future<std::optional<HttpResponse>> answer_;
};

// A request as Http builds it, sent as AsyncHttp.
AsyncHttp HttpAsync(int port, std::string_view method, std::string_view target, std::string_view body = "",
                    std::chrono::milliseconds timeout = 10s);

// Builds a request with Host, Connection: close and Content-Length.
std::optional<HttpResponse> Http(int port, std::string_view method, std::string_view target,
                                 std::string_view body = "",
                                 const std::vector<std::pair<std::string, std::string>>& headers = {},
                                 std::chrono::milliseconds timeout = 10s);

// Parses one HTTP/1.1 response from raw bytes (Content-Length or until end).
std::optional<HttpResponse> ParseResponse(std::string raw);

// A TCP connection to 127.0.0.1:port (close-on-exec, blocking); an empty
// descriptor (get() < 0) when connecting fails. receive_buffer > 0 sets
// SO_RCVBUF before connecting, so the window is small from the start.
types::UniqueFd ConnectLoopback(int port, int receive_buffer = 0);

// Waits until something accepts connections on 127.0.0.1:port.
bool WaitForPort(int port, std::chrono::milliseconds timeout = 10s);

}  // namespace tts::testing
