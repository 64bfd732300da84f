// SPDX-License-Identifier: MIT
#include "testing/service.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "pkg/files/files.h"

// Runs the built service as a child process in a scratch directory and talks to it over loopback.
// A test takes a port from FreePort, puts it in the YAML given to Service, waits for the port and
// sends requests, whose answers are read until the server closes the connection. Output goes to
// files that the wait functions poll, and the exit status is reaped once and then kept. Failed
// setup throws, while an answer or exit that does not come in time gives an empty optional.
extern char** environ;

namespace tts::testing {
namespace fs = std::filesystem;

fs::path BinaryPath() { return TTS_BINARY; }
fs::path SourceDir() { return TTS_SOURCE_DIR; }
fs::path EngineDir(std::string_view name) { return fs::path(TTS_BUILD_DIR) / "engines" / name; }

TempDir::TempDir() {
  std::string pattern = files::TempDirectory() + "/tts-test-XXXXXX";
  // mkdtemp replaces the X's inside pattern itself, so the string holds the real name afterwards.
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // Errors go to ec throughout, since an exception leaving a destructor would end the test
  // program.
  std::error_code ec;
  // Directories made unwritable by a test would stop the removal.
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (it->is_directory(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(path_, ec);
}

void WriteFile(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

// A file that cannot be opened reads as empty, so the output of a child that has not yet created
// its files can be polled without a special case.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int FreePort() {
  // The configured port is a 16-bit signed number, so the kernel's ephemeral
  // ports (32768 and up) cannot be configured: try random ports below.
  //
  // A port is taken with a socket bound without SO_REUSEADDR, which fails
  // while anything else holds the port, and then kept, with SO_REUSEADDR set,
  // for the life of this process. Held so, the port is this process's alone:
  // every other prober's bind fails (the tests of other processes running at
  // once, ctest -j), while the service this test starts binds it all the same
  // (it listens with SO_REUSEADDR, and nothing listens on the held socket).
  // Released, a probed port could be taken by another test's service before
  // this one's, which then fails to listen while the test talks to the other.
  static std::mutex mu;
  static std::vector<types::UniqueFd> held;
  // The pid in the seed makes test processes started in the same second try different ports.
  static unsigned seed = static_cast<unsigned>(::getpid()) ^ static_cast<unsigned>(::time(nullptr));
  // Guards both held and seed, which all callers in this process share.
  std::scoped_lock lock(mu);
  for (int attempt = 0; attempt < 200; ++attempt) {
    // The remainder is 0 to 12767, so the port is 20000 to 32767.
    const int port = 20000 + static_cast<int>(::rand_r(&seed) % 12768);
    types::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) break;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    // On a refused port, continue destroys fd and so closes the socket; only a port that is
    // returned stays held.
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) continue;
    const int one = 1;
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) continue;
    held.push_back(std::move(fd));
    return port;
  }
  throw std::runtime_error("no free port below 32768");
}

// Lays out the working directory, builds environment and arguments, then forks. The constructor
// does not wait for the service to be ready: a failed exec shows only as exit status 127.
Service::Service(ServiceOptions options) {
  work_ = tmp_.path() / "work";
  fs::create_directories(work_);
  if (options.config_yaml) WriteFile(work_ / "config" / "config.yaml", *options.config_yaml);
  if (options.voices_yaml) WriteFile(work_ / "config" / "voices.yaml", *options.voices_yaml);
  if (options.version) WriteFile(work_ / "version.txt", *options.version);
  fs::create_directories(work_ / "artifacts");
  if (options.copy_jingle) {
    std::error_code ec;
    // The copy's error is dropped, so a source tree without the jingle still gives a running
    // service.
    fs::copy_file(SourceDir() / "artifacts" / "ZQ-JINGLE.wav", work_ / "artifacts" / "ZQ-JINGLE.wav", ec);
  }

  for (const auto& d : options.directories) fs::create_directories(work_ / d);
  for (const auto& [name, target] : options.symlinks) fs::create_symlink(target, work_ / name);

  // Everything the child needs is built before fork.
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view kv(*e);
    const size_t eq = kv.find('=');
    if (eq != std::string_view::npos) env[std::string(kv.substr(0, eq))] = std::string(kv.substr(eq + 1));
  }
  // Removal comes before the additions, so a name in both unset_env and env ends up set.
  for (const auto& name : options.unset_env) env.erase(name);
  for (const auto& [k, v] : options.env) env[k] = v;
  const std::string out_path = (tmp_.path() / "stdout").string();
  const std::string err_path = (tmp_.path() / "stderr").string();
  // JOURNAL_STREAM holds the device and inode of the stream, as in "2049:1234", so the file must
  // exist before the fork. The child's O_TRUNC empties that file but keeps its inode, and the
  // value stays true.
  if (options.journal_stream) {
    WriteFile(out_path, "");
    struct stat st {};
    if (::stat(out_path.c_str(), &st) != 0) throw std::runtime_error("stat " + out_path);
    env["JOURNAL_STREAM"] = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  }
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  // Pointers are taken only once env_strings is complete, because growing the vector could move
  // the strings. It must stay unchanged until execve.
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  const std::string binary = BinaryPath().string();
  // options.program changes only argv[0], the name the service sees; execve below runs the built
  // binary either way.
  std::vector<std::string> argv_strings{options.program.empty() ? binary : options.program};
  argv_strings.insert(argv_strings.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  const std::string work = work_.string();
  const bool journal_stream = options.journal_stream;

  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  // Other threads of the test may hold locks at the fork, such as the allocator's, so the child
  // makes only plain system calls and leaves with _exit, which runs no exit handlers of the test.
  if (pid_ == 0) {
    const int in = ::open("/dev/null", O_RDONLY);
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // With journal_stream, descriptors 1 and 2 share one open file and its offset, so neither
    // overwrites the other's text, and the stderr file stays empty.
    if (in < 0 || out < 0 || err < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 ||
        ::dup2(journal_stream ? out : err, 2) < 0 ||
        ::chdir(work.c_str()) != 0) {
      ::_exit(127);
    }
    ::setpgid(0, 0);
    ::execve(binary.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
}

Service::~Service() {
  // A set status_ means the child is already reaped. Otherwise SIGKILL, which cannot be caught,
  // ends it, and Wait reaps it so that no zombie is left.
  if (!status_) {
    Kill(SIGKILL);
    Wait(10s);
  }
}

// Polls for the exit and keeps the result, since a child can be reaped only once; later calls
// return the kept value. A timeout of zero still checks once, which Running relies on.
std::optional<int> Service::Wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int st = 0;
    const pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // A death by signal is told as a shell does: SIGKILL (9) gives 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    if (r < 0 && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
}

bool Service::Running() { return !Wait(0ms).has_value(); }

void Service::Kill(int signal) {
  // After reaping, the pid may belong to another process, so nothing is sent. A pid of 0 or -1
  // would address whole groups of processes.
  if (!status_ && pid_ > 0) ::kill(pid_, signal);
}

std::string Service::Stdout() const { return ReadFile(tmp_.path() / "stdout"); }
std::string Service::Stderr() const { return ReadFile(tmp_.path() / "stderr"); }

namespace {
bool WaitForText(Service& s, bool out, std::string_view text, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    const std::string content = out ? s.Stdout() : s.Stderr();
    if (content.find(text) != std::string::npos) return true;
    // The service may have written the text between the read above and its exit, so the output is
    // read once more before giving up.
    if (!s.Running()) {
      const std::string last = out ? s.Stdout() : s.Stderr();
      return last.find(text) != std::string::npos;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}
}  // namespace

bool Service::WaitForStdout(std::string_view text, std::chrono::milliseconds timeout) {
  return WaitForText(*this, true, text, timeout);
}
bool Service::WaitForStderr(std::string_view text, std::chrono::milliseconds timeout) {
  return WaitForText(*this, false, text, timeout);
}

// Looks only at the output, not at whether the service still runs: if it ends early, the full
// timeout passes before false is returned.
bool Service::WaitForStdoutCount(std::string_view text, size_t n, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    const std::string out = Stdout();
    size_t count = 0;
    // The search resumes one character on, so overlapping matches count: "aa" is found twice in
    // "aaa".
    for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++count;
    if (count >= n) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}

std::string ConfigYaml(int port, std::string_view extra) {
  // The text ends inside the logging mapping: extra can continue it with indented lines or start a
  // new key at the margin.
  std::string yaml = "host: 127.0.0.1\nport: " + std::to_string(port) +
                     "\nvoice: english\nlogging:\n  default_level: debug\n  stdout_level: debug\n";
  yaml += extra;
  return yaml;
}

std::string VoicesYaml(const fs::path& engine_dir) {
  // The type must equal the voice that ConfigYaml names, or the configured voice would not be
  // among those served.
  return "voices:\n  - type: english\n    dictionary: en\n    engine: " + engine_dir.string() + "\n";
}

std::optional<std::string> HttpResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    // The sizes are compared first because strncasecmp looks at k.size() characters only: a header
    // "Content" would otherwise match the name "Content-Length". The first match wins.
    if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
  }
  return std::nullopt;
}

types::UniqueFd ConnectLoopback(int port, int receive_buffer) {
  types::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return fd;
  // The buffer size is set before connect, because TCP settles its window scaling during the
  // handshake.
  if (receive_buffer > 0) ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return types::UniqueFd();
  return fd;
}

bool WaitForPort(int port, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    // The probing connection is closed at once, so the service sees a client that connects and
    // sends nothing.
    if (ConnectLoopback(port).get() >= 0) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

namespace {
// RawHttp, which also stops (nullopt) once cancel (an eventfd, or -1 for
// none) is readable.
std::optional<HttpResponse> CancellableHttp(int port, std::string_view request, std::chrono::milliseconds timeout,
                                            int cancel) {
  const types::UniqueFd connection = ConnectLoopback(port);
  const int fd = connection.get();
  if (fd < 0) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  size_t sent = 0;
  while (sent < request.size()) {
    // MSG_NOSIGNAL turns a closed connection into an error return; SIGPIPE would kill the test.
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server may answer before reading everything
    sent += static_cast<size_t>(n);
  }
  std::string raw;
  char buf[65536];
  while (true) {
    // The time left is worked out anew on each pass, so interrupted polls and partial reads do not
    // extend the deadline. It must be positive here, as a negative timeout would make poll wait
    // without limit.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p[2] = {{fd, POLLIN, 0}, {cancel, POLLIN, 0}};
    const int r = ::poll(p, cancel >= 0 ? 2 : 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    // A cancel wins over data that is ready at the same moment, and what was read so far is
    // dropped.
    if (r <= 0 || (cancel >= 0 && p[1].revents != 0)) return std::nullopt;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // The server's close marks the end of the answer, which is why BuildRequest asks for
    // "Connection: close". After a read error, the bytes already received are still parsed.
    if (n <= 0) break;
    raw.append(buf, static_cast<size_t>(n));
  }
  return ParseResponse(std::move(raw));
}

std::string BuildRequest(std::string_view method, std::string_view target, std::string_view body,
                         const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string req = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
  req += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  req += body;
  return req;
}
}  // namespace

std::optional<HttpResponse> RawHttp(int port, std::string_view request, std::chrono::milliseconds timeout) {
  return CancellableHttp(port, request, timeout, -1);
}

AsyncHttp::AsyncHttp(int port, std::string request, std::chrono::milliseconds timeout)
    : cancel_(::eventfd(0, EFD_CLOEXEC)) {
  // Without this check, a descriptor of -1 would mean "no cancel" to CancellableHttp, and the
  // destructor could not stop the thread.
  if (cancel_.get() < 0) throw std::runtime_error("eventfd failed");
  // The thread owns the request text, which CancellableHttp only views, but borrows the number of
  // cancel_.
  answer_ = std::async(std::launch::async, [port, request = std::move(request), timeout, cancel = cancel_.get()] {
    return CancellableHttp(port, request, timeout, cancel);
  });
}

AsyncHttp::~AsyncHttp() {
  // The future is no longer valid once get has taken the answer, and then no thread is left to
  // stop.
  if (!answer_.valid()) return;
  const uint64_t one = 1;
  // Nothing reads the eventfd, so it stays readable: a write that comes before the thread reaches
  // poll is still seen.
  [[maybe_unused]] const ssize_t n = ::write(cancel_.get(), &one, sizeof one);
  answer_.wait();  // the thread uses cancel_ until then
}

// Can be called once, and Ready only before it, as get leaves the future without a state.
std::optional<HttpResponse> AsyncHttp::get() { return answer_.get(); }

bool AsyncHttp::Ready(std::chrono::milliseconds wait) const {
  return answer_.wait_for(wait) == std::future_status::ready;
}

AsyncHttp HttpAsync(int port, std::string_view method, std::string_view target, std::string_view body,
                    std::chrono::milliseconds timeout) {
  return AsyncHttp(port, BuildRequest(method, target, body, {}), timeout);
}

std::optional<HttpResponse> Http(int port, std::string_view method, std::string_view target, std::string_view body,
                                 const std::vector<std::pair<std::string, std::string>>& headers,
                                 std::chrono::milliseconds timeout) {
  return RawHttp(port, BuildRequest(method, target, body, headers), timeout);
}

std::optional<HttpResponse> ParseResponse(std::string raw) {
  HttpResponse r;
  r.raw = raw;
  const size_t end = raw.find("\r\n\r\n");
  // An answer cut off before the blank line has no complete head and counts as none.
  if (end == std::string::npos) return std::nullopt;
  std::istringstream head(raw.substr(0, end));
  std::string line;
  std::getline(head, line);
  // "HTTP/1.1 200" is 12 characters long, with the status at offset 9, so the check keeps atoi
  // below within the line.
  if (line.rfind("HTTP/1.", 0) != 0 || line.size() < 12) return std::nullopt;
  r.status = std::atoi(line.c_str() + 9);
  while (std::getline(head, line)) {
    // getline splits at the line feed and leaves the carriage return; the last header has none, as
    // the head was cut before it.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    r.headers.emplace_back(line.substr(0, colon), value);
  }
  r.body = raw.substr(end + 4);
  // Bytes beyond the declared length are cut: with a length of 5, a body of 8 keeps 5. A shorter
  // body stays as received, so a test can notice it, and r.raw keeps everything.
  if (auto len = r.Header("Content-Length")) {
    const size_t n = std::strtoull(len->c_str(), nullptr, 10);
    if (r.body.size() > n) r.body.resize(n);
  }
  return r;
}

}  // namespace tts::testing
