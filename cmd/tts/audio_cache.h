// SPDX-License-Identifier: MIT
// The audio cache: finished audio files kept in a directory, so that a
// repeated request is answered without the engine and sox.
//
// An entry is two files named by the SHA-256 of its key text:
//   "<hex>.wav"   exactly the audio sox produced; served as it is;
//   "<hex>.meta"  what the entry must look like: the audio's size,
//                 modification time (ns), inode and content checksum
//                 (XXH3-128), and the whole key text.
// The directory is the index: Open reads every ".meta" file. An entry is
// served only when its ".wav" still has the recorded size, modification time
// and inode, and, the first time it is used after Open, when its content
// still has the recorded checksum. Whatever fails these checks (a truncated,
// rewritten or foreign file, an entry half written when the machine went
// down) is a miss and is removed, so the next Store replaces it. Entries are
// made under a temporary name and renamed into place.
//
// Files that are not named like entries are left alone and not counted;
// files named like entries that do not check out at Open are removed, as are
// left-over temporary files (".tmp-*").
// One process per directory: Open takes an exclusive lock on "<dir>/lock".
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <list>
#include <optional>
#include <string>
#include <unordered_map>

#include <tl/expected.hpp>

#include "pkg/config/config.h"
#include "pkg/types/types.h"

namespace tts {

// What a file is, as far as its status tells: enough to see that it was
// replaced or changed. The device number is left out on purpose: it may
// differ after a restart (overlay and network file systems) while the
// file is the same.
struct FileIdentity {
  uint64_t inode = 0;
  int64_t size = 0;
  int64_t mtime_ns = 0;  // last modification
  int64_t ctime_ns = 0;  // last status change: also moves on a copy that keeps the mtime

  bool operator==(const FileIdentity&) const = default;
};

// The identity of the file at path (symbolic links followed), or the error
// "stat PATH: <system message>".
tl::expected<FileIdentity, types::Error> IdentifyFile(const std::string& path);

// A file that shapes the audio: its path as used, and its identity.
struct FileStamp {
  std::string path;
  FileIdentity identity;

  bool operator==(const FileStamp&) const = default;
};

// Files that shape the audio by their content: their paths as used, and a
// digest of their bytes. Editing one changes the stamp; copying or touching
// it does not.
struct ContentStamp {
  std::string path;
  std::string digest;

  bool operator==(const ContentStamp&) const = default;
};

// Everything that shapes one finished audio file; request processing builds
// it with audioKeyOf (audio_job.h). The request's type and path are not part
// of it: a "download" and a "file" request for the same audio share the entry.
struct AudioKey {
  std::string message;              // the text spoken
  std::string dictionary;           // the voice's dictionary, as opened by the engine
  FileStamp engine;                 // the engine library loaded at start-up
  std::optional<FileStamp> jingle;  // set exactly when the jingle is put in front
  int64_t rate = 0;
  uint64_t depth = 0;
  double gain = 0;  // compared by its bits, negative zero as zero
  std::optional<ContentStamp> lexicon;  // the voice's pronunciation lexicons; none: nullopt
  // Whatever else shapes the audio and is the same for every request (the
  // service's version, the sox program's identity); empty when unused.
  std::string recipe;
  // The answer's format and how it was encoded; empty for a WAV answer.
  std::string format;
  // The pace of the speech (RecodeJob::tempo); 1 adds nothing to the key.
  double tempo = 1;
};

// The canonical text of a key: versioned, every field named, texts
// length-prefixed, so that two keys give the same text exactly when they
// are equal. A member that is unset (lexicon, format) adds no line, so keys
// made before it existed keep their text, and the cache its entries.
std::string KeyText(const AudioKey& key);

// The size limit in bytes of a cache section: size_limit_in_mb MiB, or
// config::kDefaultCacheSizeLimitInMb MiB when that is 0 or negative.
uint64_t CacheSizeLimitBytes(const config::CacheConfig& c);

// The cache over one directory. A plain object: not thread-safe; the service
// uses it under its lock only. Closing it (the destructor) releases the
// directory lock and leaves the entries for the next Open.
class AudioCache {
 public:
  // Creates the directory (with its parents) when missing, takes its lock
  // and reads the entries in it; entries that do not match their ".meta" and
  // left-over temporary files are removed, and entries beyond the limit go,
  // least recently used first. The recency order survives a restart through
  // the entries' access times. Fails when the directory is not set, cannot
  // be made, read or written, or is in use by another process.
  static tl::expected<AudioCache, types::Error> Open(const std::string& directory, uint64_t size_limit_bytes);

  AudioCache(AudioCache&&) noexcept = default;
  AudioCache& operator=(AudioCache&&) noexcept = default;
  AudioCache(const AudioCache&) = delete;
  AudioCache& operator=(const AudioCache&) = delete;
  ~AudioCache() = default;

  // The path of the ".wav" file of key's entry when there is one and it
  // checks out; the entry becomes the most recently used. nullopt on a miss;
  // an entry that fails its checks is removed first. Never fails otherwise.
  // The path stays valid until the next Store (which may evict it).
  std::optional<std::string> Lookup(const AudioKey& key);

  // Copies the finished audio at source into the cache as key's entry,
  // replacing any entry of that key, and evicts least recently used entries
  // so that the total stays within the limit. Returns true when stored;
  // false, with nothing evicted, when source is empty or the entry alone
  // would exceed the limit. An error (nothing stored, the cache still
  // usable) when source is not a readable regular file or the directory
  // cannot be written; temporary files are removed again. The caller logs
  // it; Store itself logs nothing. source is opened without blocking, so a
  // FIFO at a client's path is an error, not a wait.
  //
  // With StoreMode::kMove, source is a finished file of the caller's that it
  // no longer needs: when it lies on the cache's file system and is not
  // refused for its size, it is renamed into the cache rather than copied,
  // and is gone from source even when Store then fails; otherwise it is
  // copied as with kCopy.
  enum class StoreMode { kCopy, kMove };
  tl::expected<bool, types::Error> Store(const AudioKey& key, const std::string& source,
                                         StoreMode mode = StoreMode::kCopy);

  const std::string& directory() const { return dir_; }
  size_t entries() const { return index_.size(); }
  uint64_t total_bytes() const { return total_; }  // ".wav" and ".meta" sizes together
  uint64_t size_limit_bytes() const { return limit_; }

 private:
  struct Entry {
    FileIdentity audio;     // of the ".wav": inode, size and mtime are checked
    std::string checksum;   // of the ".wav" content, hex
    uint64_t bytes = 0;     // ".wav" and ".meta" together
    bool verified = false;  // content checked against checksum since Open
    std::list<std::string>::iterator recency;
  };

  AudioCache(std::string dir, uint64_t limit, types::UniqueFd lock);

  std::string PathOf(const std::string& name, const char* suffix) const;
  bool Check(const std::string& name, Entry& e);
  void Remove(const std::string& name);
  bool EvictFor(uint64_t bytes);

  std::string dir_;
  uint64_t limit_ = 0;
  types::UniqueFd lock_;  // flock on "<dir>/lock", held while open
  uint64_t total_ = 0;
  std::unordered_map<std::string, Entry> index_;  // by name (the key's hex digest)
  std::list<std::string> recency_;                // names, most recently used first
};

// Places the file at source at target as a whole file: the content is
// written under a temporary name in target's directory and renamed over
// target, so target is never seen partly written. The new file's permission
// bits are mode when given, else 0666 less the umask, as sox's output would
// have (see createPendingFile). On error the temporary file is removed and
// target is untouched. Thread-safe.
tl::expected<void, types::Error> PlaceFile(const std::string& source, const std::string& target,
                                           std::optional<mode_t> mode = std::nullopt);

}  // namespace tts
