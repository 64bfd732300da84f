// SPDX-License-Identifier: MIT
#include "cmd/tts/audio_cache.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <limits>
#include <memory>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <xxhash.h>

#include "cmd/tts/output_file.h"
#include "cmd/tts/sha256.h"
#include "pkg/files/files.h"

namespace tts {
namespace {

constexpr std::string_view kKeyVersion = "tts audio cache key 1\n";
constexpr std::string_view kMetaVersion = "tts audio cache entry 1\n";
constexpr std::string_view kTempPrefix = ".tmp-";
// Entry files are made under these names, then renamed into place.
constexpr files::NewFileForm kTempFile{.prefix = kTempPrefix, .mode = 0644};
constexpr char kLockName[] = "lock";
constexpr size_t kNameSize = 64;      // hex digits of a SHA-256
constexpr size_t kChecksumSize = 32;  // hex digits of an XXH3-128
// A ".meta" file is at most this much longer than its key text.
constexpr uint64_t kMetaOverhead = 256;
// Larger files named like a ".meta" are not read.
constexpr uint64_t kMaxMetaSize = 64 * 1024 * 1024;
constexpr size_t kCopyBuffer = 64 * 1024;

types::Error SystemError(std::string_view op, const std::string& path, int err) {
  return types::Error(fmt::format("{} {}: {}", op, path, types::SystemErrorText(err)));
}

int64_t Nanoseconds(const struct timespec& t) { return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; }

FileIdentity IdentityOf(const struct stat& st) {
  return {static_cast<uint64_t>(st.st_ino), static_cast<int64_t>(st.st_size), Nanoseconds(st.st_mtim),
          Nanoseconds(st.st_ctim)};
}

void AppendText(std::string& out, std::string_view name, std::string_view value) {
  fmt::format_to(std::back_inserter(out), "{} {}:{}\n", name, value.size(), value);
}

void AppendStamp(std::string& out, std::string_view name, const FileStamp& s) {
  const FileIdentity& id = s.identity;
  fmt::format_to(std::back_inserter(out), "{} {}:{} {} {} {} {}\n", name, s.path.size(), s.path, id.inode, id.size,
                 id.mtime_ns, id.ctime_ns);
}

bool IsHex(std::string_view s, size_t size) {
  return s.size() == size &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The content checksum of an entry's audio: XXH3 with 128 bits, fast
// enough to run on every store. It guards against accidents (a crash, a
// stray writer), not against someone who can write the ".meta" anyway.
class Checksum {
 public:
  Checksum() : state_(XXH3_createState(), XXH3_freeState) {
    if (state_) XXH3_128bits_reset(state_.get());
  }
  void Update(const void* data, size_t size) {
    if (state_) XXH3_128bits_update(state_.get(), data, size);
  }
  // Lower-case hex, 32 digits; empty when no state could be had.
  std::string Hex() const {
    if (!state_) return {};
    XXH128_canonical_t c;
    XXH128_canonicalFromHash(&c, XXH3_128bits_digest(state_.get()));
    std::string out;
    for (const unsigned char b : c.digest) fmt::format_to(std::back_inserter(out), "{:02x}", b);
    return out;
  }

 private:
  std::unique_ptr<XXH3_state_t, XXH_errorcode (*)(XXH3_state_t*)> state_;
};

tl::expected<void, types::Error> WriteAll(int fd, const std::string& path, std::string_view data) {
  auto written = files::WriteAll(fd, data);
  if (!written) return tl::make_unexpected(types::Error(fmt::format("write {}: {}", path, written.error().text)));
  return {};
}

// Copies everything readable from in to out (out < 0: only reads), feeding
// hash when given. Returns the bytes copied.
tl::expected<uint64_t, types::Error> Copy(int in, const std::string& in_path, int out, const std::string& out_path,
                                          Checksum* hash) {
  std::vector<char> buf(kCopyBuffer);
  uint64_t copied = 0;
  while (true) {
    const ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::make_unexpected(SystemError("read", in_path, errno));
    }
    if (n == 0) return copied;
    if (out >= 0) {
      if (auto written = WriteAll(out, out_path, {buf.data(), static_cast<size_t>(n)}); !written) {
        return tl::make_unexpected(written.error());
      }
    }
    if (hash != nullptr) hash->Update(buf.data(), static_cast<size_t>(n));
    copied += static_cast<uint64_t>(n);
  }
}

tl::expected<std::string, types::Error> ChecksumOfFile(const std::string& path) {
  const types::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) return tl::make_unexpected(SystemError("open", path, errno));
  Checksum hash;
  std::vector<char> buf(kCopyBuffer);
  while (true) {
    const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::make_unexpected(SystemError("read", path, errno));
    }
    if (n == 0) return hash.Hex();
    hash.Update(buf.data(), static_cast<size_t>(n));
  }
}

// The small ".meta" file in whole; nullopt when it cannot be read or is
// unreasonably large for one.
std::optional<std::string> ReadSmallFile(const std::string& path, uint64_t max_size) {
  const types::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (fd.get() < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > max_size) {
    return std::nullopt;
  }
  std::string content(static_cast<size_t>(st.st_size), '\0');
  size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::read(fd.get(), content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    done += static_cast<size_t>(n);
  }
  return content;
}

// What a ".meta" file records.
struct Meta {
  FileIdentity audio;  // ctime_ns unused
  std::string checksum;
  std::string key_text;
};

std::string MetaText(const FileIdentity& audio, const std::string& checksum, const std::string& key_text) {
  return fmt::format("{}size {}\nmtime {}\ninode {}\nxxh128 {}\nkey {}\n{}", kMetaVersion, audio.size, audio.mtime_ns,
                     audio.inode, checksum, key_text.size(), key_text);
}

// Reads "<word> <number>\n" at the front of text.
template <typename T>
bool TakeNumber(std::string_view& text, std::string_view word, T& out) {
  if (!text.starts_with(word) || text.size() <= word.size() || text[word.size()] != ' ') return false;
  text.remove_prefix(word.size() + 1);
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec != std::errc() || end == text.data() || end == text.data() + text.size() || *end != '\n') return false;
  text.remove_prefix(static_cast<size_t>(end - text.data()) + 1);
  return true;
}

std::optional<Meta> ParseMeta(std::string_view text) {
  Meta m;
  if (!text.starts_with(kMetaVersion)) return std::nullopt;
  text.remove_prefix(kMetaVersion.size());
  size_t key_size = 0;
  if (!TakeNumber(text, "size", m.audio.size) || !TakeNumber(text, "mtime", m.audio.mtime_ns) ||
      !TakeNumber(text, "inode", m.audio.inode)) {
    return std::nullopt;
  }
  constexpr std::string_view kSum = "xxh128 ";
  const size_t line = kSum.size() + kChecksumSize + 1;
  if (!text.starts_with(kSum) || text.size() < line || text[line - 1] != '\n') return std::nullopt;
  m.checksum = std::string(text.substr(kSum.size(), kChecksumSize));
  if (!IsHex(m.checksum, kChecksumSize)) return std::nullopt;
  text.remove_prefix(line);
  if (!TakeNumber(text, "key", key_size) || text.size() != key_size) return std::nullopt;
  m.key_text = std::string(text);
  return m;
}

}  // namespace

tl::expected<FileIdentity, types::Error> IdentifyFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return tl::make_unexpected(SystemError("stat", path, errno));
  return IdentityOf(st);
}

std::string KeyText(const AudioKey& key) {
  // Every member named: one added to AudioKey has to be written here too.
  const auto& [message, dictionary, engine, jingle, rate, depth, gain, lexicon, recipe, format, tempo] = key;
  std::string out(kKeyVersion);
  AppendText(out, "message", message);
  AppendText(out, "dictionary", dictionary);
  AppendStamp(out, "engine", engine);
  if (jingle) {
    AppendStamp(out, "jingle", *jingle);
  } else {
    out += "jingle none\n";
  }
  // sox is told nothing for a gain of -0 either.
  const double g = gain == 0 ? 0.0 : gain;
  fmt::format_to(std::back_inserter(out), "rate {}\ndepth {}\ngain {:016x}\n", rate, depth,
                 std::bit_cast<uint64_t>(g));
  if (lexicon) {
    fmt::format_to(std::back_inserter(out), "lexicon {}:{} {}:{}\n", lexicon->path.size(), lexicon->path,
                   lexicon->digest.size(), lexicon->digest);
  }
  AppendText(out, "recipe", recipe);
  if (!format.empty()) AppendText(out, "format", format);
  if (tempo != 1) fmt::format_to(std::back_inserter(out), "tempo {:016x}\n", std::bit_cast<uint64_t>(tempo));
  return out;
}

uint64_t CacheSizeLimitBytes(const config::CacheConfig& c) {
  constexpr uint64_t kMiB = 1024 * 1024;
  const int64_t mb = c.SizeLimit > 0 ? c.SizeLimit : config::kDefaultCacheSizeLimitInMb;
  if (static_cast<uint64_t>(mb) > std::numeric_limits<uint64_t>::max() / kMiB) {
    return std::numeric_limits<uint64_t>::max();
  }
  return static_cast<uint64_t>(mb) * kMiB;
}

AudioCache::AudioCache(std::string dir, uint64_t limit, types::UniqueFd lock)
    : dir_(std::move(dir)), limit_(limit), lock_(std::move(lock)) {}

tl::expected<AudioCache, types::Error> AudioCache::Open(const std::string& directory, uint64_t size_limit_bytes) {
  if (directory.empty()) return tl::make_unexpected(types::Error("cache directory not set"));
  std::error_code ec;
  std::filesystem::create_directories(directory, ec);
  if (ec) return tl::make_unexpected(SystemError("create directory", directory, ec.value()));

  const std::string lock_path = directory + "/" + kLockName;
  types::UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (lock.get() < 0) return tl::make_unexpected(SystemError("open", lock_path, errno));
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      return tl::make_unexpected(
          types::Error(fmt::format("cache directory {} is in use by another process", directory)));
    }
    return tl::make_unexpected(SystemError("lock", lock_path, errno));
  }
  AudioCache cache(directory, size_limit_bytes, std::move(lock));

  // Writing is what the cache is for: find out now rather than on every Store.
  if (auto probe = files::NewFile::Create(directory, kTempFile); !probe) return tl::make_unexpected(probe.error());

  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(directory.c_str()), ::closedir);
  if (!d) return tl::make_unexpected(SystemError("open directory", directory, errno));
  std::vector<std::string> names;  // of ".meta" files
  std::vector<std::string> audio;  // of ".wav" files
  errno = 0;
  while (const dirent* item = ::readdir(d.get())) {
    const std::string_view name = item->d_name;
    if (name.starts_with(kTempPrefix)) {
      // Left over from a Store that did not finish.
      ::unlink(cache.PathOf(std::string(name), "").c_str());
    } else if (name.ends_with(".meta") && IsHex(name.substr(0, name.size() - 5), kNameSize)) {
      names.emplace_back(name.substr(0, kNameSize));
    } else if (name.ends_with(".wav") && IsHex(name.substr(0, name.size() - 4), kNameSize)) {
      audio.emplace_back(name.substr(0, kNameSize));
    }
    errno = 0;
  }
  if (errno != 0) return tl::make_unexpected(SystemError("read directory", directory, errno));
  d.reset();

  struct Found {
    std::string name;
    Entry entry;
    int64_t atime_ns;
  };
  std::vector<Found> found;
  for (const std::string& name : names) {
    const std::string meta_path = cache.PathOf(name, ".meta");
    const std::string wav_path = cache.PathOf(name, ".wav");
    std::optional<Meta> meta;
    struct stat st {};
    if (auto text = ReadSmallFile(meta_path, kMaxMetaSize)) meta = ParseMeta(*text);
    const bool ok = meta && Sha256Hex(meta->key_text) == name && ::lstat(wav_path.c_str(), &st) == 0 &&
                    S_ISREG(st.st_mode) && IdentityOf(st).inode == meta->audio.inode &&
                    st.st_size == meta->audio.size && Nanoseconds(st.st_mtim) == meta->audio.mtime_ns;
    if (!ok) {
      ::unlink(wav_path.c_str());
      ::unlink(meta_path.c_str());
      continue;
    }
    const uint64_t meta_bytes = MetaText(meta->audio, meta->checksum, meta->key_text).size();
    Entry e{meta->audio, meta->checksum, static_cast<uint64_t>(st.st_size) + meta_bytes, false, {}};
    found.push_back({name, std::move(e), Nanoseconds(st.st_atim)});
  }
  // An audio file without its ".meta" is the trace of an unfinished Store.
  std::sort(names.begin(), names.end());
  for (const std::string& name : audio) {
    if (!std::binary_search(names.begin(), names.end(), name)) ::unlink(cache.PathOf(name, ".wav").c_str());
  }

  std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
    return a.atime_ns != b.atime_ns ? a.atime_ns > b.atime_ns : a.name < b.name;
  });
  for (Found& f : found) {
    cache.recency_.push_back(f.name);
    f.entry.recency = std::prev(cache.recency_.end());
    cache.total_ += f.entry.bytes;
    cache.index_.emplace(std::move(f.name), std::move(f.entry));
  }
  cache.EvictFor(0);
  return cache;
}

std::string AudioCache::PathOf(const std::string& name, const char* suffix) const { return dir_ + "/" + name + suffix; }

// Whether the entry's audio file is still the one recorded.
bool AudioCache::Check(const std::string& name, Entry& e) {
  const std::string path = PathOf(name, ".wav");
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const FileIdentity now = IdentityOf(st);
  if (now.inode != e.audio.inode || now.size != e.audio.size || now.mtime_ns != e.audio.mtime_ns) return false;
  if (!e.verified) {
    // Once per entry and process: whatever happened while the service was
    // down (a crash mid-write included) shows here.
    auto sum = ChecksumOfFile(path);
    if (!sum || sum->empty() || *sum != e.checksum) return false;
    e.verified = true;
  }
  return true;
}

void AudioCache::Remove(const std::string& name) {
  const auto it = index_.find(name);
  if (it == index_.end()) return;
  ::unlink(PathOf(name, ".wav").c_str());
  ::unlink(PathOf(name, ".meta").c_str());
  total_ -= it->second.bytes;
  recency_.erase(it->second.recency);
  index_.erase(it);
}

// Evicts least recently used entries until bytes more fit under the limit.
// False (nothing evicted) when bytes alone exceed the limit.
bool AudioCache::EvictFor(uint64_t bytes) {
  if (bytes > limit_) return false;
  while (total_ > limit_ - bytes && !recency_.empty()) Remove(recency_.back());
  return true;
}

std::optional<std::string> AudioCache::Lookup(const AudioKey& key) {
  const std::string name = Sha256Hex(KeyText(key));
  const auto it = index_.find(name);
  if (it == index_.end()) return std::nullopt;
  if (!Check(name, it->second)) {
    Remove(name);
    return std::nullopt;
  }
  std::string path = PathOf(name, ".wav");
  // The access time carries the recency order over a restart.
  const struct timespec times[2] = {{0, UTIME_NOW}, {0, UTIME_OMIT}};
  ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
  recency_.splice(recency_.begin(), recency_, it->second.recency);
  return path;
}

tl::expected<bool, types::Error> AudioCache::Store(const AudioKey& key, const std::string& source, StoreMode mode) {
  // Non-blocking, so that a FIFO at a client's path cannot hold the service.
  const types::UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (in.get() < 0) return tl::make_unexpected(SystemError("open", source, errno));
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return tl::make_unexpected(SystemError("stat", source, errno));
  if (!S_ISREG(st.st_mode))
    return tl::make_unexpected(types::Error(fmt::format("store {}: not a regular file", source)));
  if (st.st_size == 0) return false;

  const std::string key_text = KeyText(key);
  const std::string name = Sha256Hex(key_text);
  const uint64_t estimate = static_cast<uint64_t>(st.st_size) + key_text.size() + kMetaOverhead;
  if (estimate > limit_) return false;
  Remove(name);
  EvictFor(estimate);

  // The temporary files go with their owners on every way out.
  Checksum hash;
  std::optional<files::NewFile> wav;
  tl::expected<uint64_t, types::Error> copied;
  if (mode == StoreMode::kMove) {
    // The caller's file itself becomes the entry, when it lies on the cache's
    // file system: no second copy of the audio to write.
    if (auto adopted = files::NewFile::Adopt(source, dir_, kTempFile)) {
      wav = std::move(*adopted);
      copied = Copy(in.get(), source, -1, wav->path(), &hash);
      if (copied && ::chmod(wav->path().c_str(), 0644) != 0) {
        copied = tl::make_unexpected(SystemError("chmod", wav->path(), errno));
      }
    }
  }
  if (!wav) {
    auto created = files::NewFile::Create(dir_, kTempFile);
    if (!created) return tl::make_unexpected(created.error());
    wav = std::move(*created);
    copied = Copy(in.get(), source, wav->fd(), wav->path(), &hash);
    if (copied) {
      if (auto closed = wav->Close(); !closed) copied = tl::make_unexpected(closed.error());
    }
  }
  // Status taken after the close: where a close still writes (network file
  // systems), the modification time is final only then.
  struct stat written {};
  if (copied && ::lstat(wav->path().c_str(), &written) != 0) {
    copied = tl::make_unexpected(SystemError("stat", wav->path(), errno));
  }
  if (!copied) return tl::make_unexpected(copied.error());
  // Emptied or grown since its size was taken.
  if (*copied == 0 || *copied + key_text.size() + kMetaOverhead > limit_) return false;
  EvictFor(*copied + key_text.size() + kMetaOverhead);

  Entry e{IdentityOf(written), hash.Hex(), 0, true, {}};
  if (e.checksum.empty()) return tl::make_unexpected(types::Error("store: out of memory for the checksum"));
  const std::string meta = MetaText(e.audio, e.checksum, key_text);
  e.bytes = *copied + meta.size();

  auto meta_file = files::NewFile::Create(dir_, kTempFile);
  if (!meta_file) return tl::make_unexpected(meta_file.error());
  // No fsync: an entry that a crash left incomplete fails its checksum on
  // first use after the restart and is replaced then.
  if (auto done = WriteAll(meta_file->fd(), meta_file->path(), meta); !done) return tl::make_unexpected(done.error());
  if (auto done = meta_file->Close(); !done) return tl::make_unexpected(done.error());
  const std::string wav_path = PathOf(name, ".wav");
  if (auto done = wav->RenameOver(wav_path); !done) return tl::make_unexpected(done.error());
  if (auto done = meta_file->RenameOver(PathOf(name, ".meta")); !done) {
    ::unlink(wav_path.c_str());
    return tl::make_unexpected(done.error());
  }

  recency_.push_front(name);
  e.recency = recency_.begin();
  total_ += e.bytes;
  index_.emplace(name, std::move(e));
  return true;
}

tl::expected<void, types::Error> PlaceFile(const std::string& source, const std::string& target,
                                           std::optional<mode_t> mode) {
  if (target.empty()) return tl::make_unexpected(types::Error("place file: no target path"));
  const types::UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (in.get() < 0) return tl::make_unexpected(SystemError("open", source, errno));

  auto pending = createPendingFile(target, mode);
  if (!pending) return tl::make_unexpected(pending.error());
  if (auto copied = Copy(in.get(), source, pending->fd(), pending->path(), nullptr); !copied) {
    return tl::make_unexpected(copied.error());
  }
  if (auto closed = pending->Close(); !closed) return closed;
  return pending->RenameOver(target);
}

}  // namespace tts
