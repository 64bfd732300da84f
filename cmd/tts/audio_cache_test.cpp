// SPDX-License-Identifier: MIT
#include "cmd/tts/audio_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "cmd/tts/sha256.h"
#include "testing/service.h"

namespace tts {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::WriteFile;

// The four numbers of the engine's identity follow the field order of FileIdentity: inode 11, size
// 2000, then mtime and ctime one nanosecond apart. Jingle, lexicon, recipe and format stay unset
// and tempo stays 1, so a test changes just the part it is about.
AudioKey BaseKey() {
  AudioKey k;
  k.message = "The next train leaves from platform 4.";
  k.dictionary = "en";
  k.engine = {"build/engines/speech/AcaTTS.64.so", {11, 2000, 1'700'000'000'000'000'001, 1'700'000'000'000'000'002}};
  k.rate = 16000;
  k.depth = 16;
  k.gain = -3;
  return k;
}

// Keys from here differ in the message alone, which is enough to give each message its own entry.
AudioKey KeyFor(std::string message) {
  AudioKey k = BaseKey();
  k.message = std::move(message);
  return k;
}

// size is the whole length with the four bytes of "RIFF" counted: Audio('a', 1000) is "RIFF" and
// 996 times 'a'. It must be at least 4, since size - 4 is unsigned and would wrap round to a huge
// count.
std::string Audio(char fill, size_t size) { return "RIFF" + std::string(size - 4, fill); }

// The names in dir, for checking what is left behind.
std::set<std::string> Names(const fs::path& dir) {
  std::set<std::string> names;
  // The iterator does not descend into subdirectories and throws when dir is missing. The cache's
  // own "lock" file is among the names, so expected sets have to list it.
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// gtest builds a new fixture for each test, so each starts with its own temporary directory.
// Neither "var" nor "cache" exists at first, which makes the first Open create the parents too.
class AudioCacheTest : public ::testing::Test {
 protected:
  // Throws instead of using ASSERT, because a fatal gtest assertion can only stand in a function
  // returning void. An exception still fails the test. The default limit is 1 MiB, far above what
  // tests with small entries use.
  AudioCache Open(uint64_t limit = 1 << 20) {
    auto cache = AudioCache::Open(dir_.string(), limit);
    if (!cache) throw std::runtime_error(cache.error().text);
    return std::move(*cache);
  }

  // Stores content under key, through a source file of its own.
  void Store(AudioCache& cache, const AudioKey& key, const std::string& content) {
    // The same path is overwritten by each call. The default mode copies, so the file remains
    // afterwards, and a test can pass it to the cache again.
    const fs::path source = tmp_.path() / "source.wav";
    WriteFile(source, content);
    auto stored = cache.Store(key, source.string());
    ASSERT_TRUE(stored) << stored.error().text;
    ASSERT_TRUE(*stored);
  }

  // A Lookup underneath, so a hit also makes the entry the most recently used, and that changes
  // what a later Store evicts. "(miss)" cannot be confused with content from Audio, which begins
  // with "RIFF".
  std::string Served(AudioCache& cache, const AudioKey& key) {
    const auto path = cache.Lookup(key);
    return path ? ReadFile(*path) : "(miss)";
  }

  // Works out the file name independently of the cache, from the digest of the key text. Tests use
  // it to reach an entry's files without a Lookup, which would check and possibly remove them.
  fs::path EntryPath(const AudioKey& key, const char* suffix) { return dir_ / (Sha256Hex(KeyText(key)) + suffix); }

  // Must stay declared before dir_, whose initializer reads it: members are initialized in order
  // of declaration.
  testing::TempDir tmp_;
  fs::path dir_ = tmp_.path() / "var" / "cache";
};

TEST_F(AudioCacheTest, StoredAudioIsServedAsItWas) {
  AudioCache cache = Open();
  EXPECT_EQ(cache.Lookup(BaseKey()), std::nullopt);
  const std::string audio = Audio('x', 100'000);
  Store(cache, BaseKey(), audio);

  const auto path = cache.Lookup(BaseKey());
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, EntryPath(BaseKey(), ".wav").string());
  EXPECT_EQ(ReadFile(*path), audio);
  // The whole set is compared, so a temporary file left by Store would fail here as well.
  EXPECT_EQ(Names(dir_), (std::set<std::string>{"lock", fs::path(*path).filename().string(),
                                                EntryPath(BaseKey(), ".meta").filename().string()}));
  EXPECT_EQ(cache.entries(), 1u);
  EXPECT_EQ(cache.total_bytes(), audio.size() + fs::file_size(EntryPath(BaseKey(), ".meta")));
}

TEST_F(AudioCacheTest, AMovedSourceBecomesTheEntry) {
  const fs::path source = tmp_.path() / "result.wav";
  const std::string audio = Audio('m', 50'000);
  {
    AudioCache cache = Open();
    WriteFile(source, audio);
    // A rename keeps the file's mode, so the source starts as 0600 and the check below wants 0644:
    // the moved file has to be given the entry's permissions, not keep its own.
    fs::permissions(source, fs::perms::owner_read | fs::perms::owner_write);
    auto stored = cache.Store(BaseKey(), source.string(), AudioCache::StoreMode::kMove);
    ASSERT_TRUE(stored) << stored.error().text;
    EXPECT_TRUE(*stored);
    // Source and cache both lie under tmp_, so the rename applies; a fallback to copying would
    // leave the source in place.
    EXPECT_FALSE(fs::exists(source));
    EXPECT_EQ(Served(cache, BaseKey()), audio);
    EXPECT_EQ(fs::status(EntryPath(BaseKey(), ".wav")).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  }
  // Checked like any other entry after a restart.
  AudioCache reopened = Open();
  // The inner block had to end first: destroying the first cache releases the directory lock,
  // without which the second Open would fail.
  EXPECT_EQ(Served(reopened, BaseKey()), audio);
}

// Each case alters a fresh copy of the base key and must miss. The gain case uses the neighbouring
// double of -3, about 4.4e-16 away, so a key text that rounds the gain to fewer digits would
// wrongly hit.
TEST_F(AudioCacheTest, EveryKeyPartMatters) {
  const struct {
    const char* name;
    std::function<void(AudioKey&)> change;
  } cases[] = {
      {"message", [](AudioKey& k) { k.message += " "; }},
      {"dictionary", [](AudioKey& k) { k.dictionary = "en-us"; }},
      {"engine path", [](AudioKey& k) { k.engine.path = "other/AcaTTS.64.so"; }},
      {"engine inode", [](AudioKey& k) { k.engine.identity.inode += 1; }},
      {"engine size", [](AudioKey& k) { k.engine.identity.size += 1; }},
      {"engine mtime", [](AudioKey& k) { k.engine.identity.mtime_ns += 1; }},
      {"engine ctime", [](AudioKey& k) { k.engine.identity.ctime_ns += 1; }},
      {"jingle",
       [](AudioKey& k) {
         k.jingle = FileStamp{"artifacts/ZQ-JINGLE.wav", {5, 40616, 1, 1}};
       }},
      {"rate", [](AudioKey& k) { k.rate = 22050; }},
      {"depth", [](AudioKey& k) { k.depth = 8; }},
      {"gain", [](AudioKey& k) { k.gain = -3.0000000000000004; }},
      {"gain zero", [](AudioKey& k) { k.gain = 0; }},
      {"lexicon", [](AudioKey& k) { k.lexicon = FileStamp{"config/lexicon.pls", {9, 100, 1, 1}}; }},
      {"recipe", [](AudioKey& k) { k.recipe = "version 2"; }},
      // Texts are length-prefixed: moving bytes between fields is no match.
      {"bytes moved between texts",
       [](AudioKey& k) {
         // The added bytes imitate a dictionary field with its length, 2 for "en". If texts were
         // merely joined, such a message could pass for the start of the next field.
         k.message += "\ndictionary 2:en";
         k.dictionary = "";
       }},
  };
  AudioCache cache = Open();
  Store(cache, BaseKey(), Audio('b', 1000));
  for (const auto& c : cases) {
    AudioKey key = BaseKey();
    c.change(key);
    EXPECT_EQ(cache.Lookup(key), std::nullopt) << c.name;
    EXPECT_NE(KeyText(key), KeyText(BaseKey())) << c.name;
  }
  // Shows that the misses above came from the changed keys and not from the entry having been lost
  // on the way.
  EXPECT_TRUE(cache.Lookup(BaseKey()));

  // The jingle's identity counts, not only whether there is one.
  AudioKey with_jingle = BaseKey();
  with_jingle.jingle = FileStamp{"artifacts/ZQ-JINGLE.wav", {5, 40616, 1, 1}};
  Store(cache, with_jingle, Audio('j', 1000));
  const struct {
    const char* name;
    std::function<void(FileStamp&)> change;
  } jingle_cases[] = {
      {"jingle path", [](FileStamp& s) { s.path = "artifacts/other.wav"; }},
      {"jingle inode", [](FileStamp& s) { s.identity.inode += 1; }},
      {"jingle size", [](FileStamp& s) { s.identity.size += 1; }},
      {"jingle mtime", [](FileStamp& s) { s.identity.mtime_ns += 1; }},
      {"jingle ctime", [](FileStamp& s) { s.identity.ctime_ns += 1; }},
  };
  for (const auto& c : jingle_cases) {
    AudioKey key = with_jingle;
    // Dereferencing is valid because key is a copy of with_jingle, whose jingle was set above.
    c.change(*key.jingle);
    EXPECT_EQ(cache.Lookup(key), std::nullopt) << c.name;
  }
  EXPECT_EQ(Served(cache, with_jingle), Audio('j', 1000));
}

// The two zeros compare equal as doubles but differ in the sign bit. As the gain enters the key by
// its bits, the sign has to be dropped first, or equal gains would get two entries.
TEST_F(AudioCacheTest, NegativeZeroGainIsZeroGain) {
  AudioKey zero = BaseKey(), negative_zero = BaseKey();
  zero.gain = 0.0;
  negative_zero.gain = -0.0;
  EXPECT_EQ(KeyText(zero), KeyText(negative_zero));
}

TEST_F(AudioCacheTest, ChangedEntryIsNotServedAndIsReplaced) {
  const struct {
    const char* name;
    std::function<void(const fs::path& wav)> damage;
  } cases[] = {
      {"truncated", [](const fs::path& wav) { fs::resize_file(wav, 500); }},
      {"emptied", [](const fs::path& wav) { fs::resize_file(wav, 0); }},
      {"rewritten in place, same size", [](const fs::path& wav) { WriteFile(wav, Audio('z', 1000)); }},
      {"foreign file renamed over it",
       [](const fs::path& wav) {
         // Written beside the entry and renamed over it, the foreign file has the right size but
         // brings its own inode.
         WriteFile(wav.string() + ".x", Audio('z', 1000));
         fs::rename(wav.string() + ".x", wav);
       }},
      {"removed", [](const fs::path& wav) { fs::remove(wav); }},
      {"replaced by a link",
       [](const fs::path& wav) {
         // The link leads to the untouched original, so a check that followed it would find the
         // recorded inode, size and modification time. The case passes only when the entry's own
         // file is examined.
         fs::rename(wav, wav.string() + ".x");
         fs::create_symlink(wav.string() + ".x", wav);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each round starts from nothing. The previous round's cache has been destroyed by then, and
    // removing a directory that does not exist yet is no error.
    fs::remove_all(dir_);
    AudioCache cache = Open();
    Store(cache, BaseKey(), Audio('a', 1000));
    // The same file time would hide an in-place rewrite; real writes come later.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    c.damage(EntryPath(BaseKey(), ".wav"));

    EXPECT_EQ(cache.Lookup(BaseKey()), std::nullopt);
    // The failed Lookup itself drops the entry: from the index, from the total and, with its
    // ".meta", from the disk. The key can then be stored again at once.
    EXPECT_EQ(cache.entries(), 0u);
    EXPECT_EQ(cache.total_bytes(), 0u);
    EXPECT_FALSE(fs::exists(EntryPath(BaseKey(), ".meta")));
    Store(cache, BaseKey(), Audio('b', 1000));
    EXPECT_EQ(Served(cache, BaseKey()), Audio('b', 1000));
  }
}

TEST_F(AudioCacheTest, ContentIsCheckedOnFirstUseAfterOpen) {
  {
    AudioCache cache = Open();
    Store(cache, BaseKey(), Audio('a', 1000));
    Store(cache, KeyFor("other"), Audio('o', 1000));
  }
  // Same size, same inode, modification time put back: only the content
  // tells, as after a crash that left the data unwritten.
  const fs::path wav = EntryPath(BaseKey(), ".wav");
  struct stat before {};
  ASSERT_EQ(::stat(wav.c_str(), &before), 0);
  WriteFile(wav, Audio('z', 1000));
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  // Puts the modification time back to the nanosecond. The status change time cannot be set this
  // way and does move, but it is not among the things checked for an entry.
  ASSERT_EQ(::utimensat(AT_FDCWD, wav.c_str(), times, 0), 0);

  AudioCache cache = Open();
  // Both entries still count here, since Open compares only the file's status. The content is read
  // at the first Lookup, which then removes the damaged one.
  EXPECT_EQ(cache.entries(), 2u);
  EXPECT_EQ(cache.Lookup(BaseKey()), std::nullopt);
  EXPECT_EQ(Served(cache, KeyFor("other")), Audio('o', 1000));
  EXPECT_EQ(cache.entries(), 1u);
}

TEST_F(AudioCacheTest, RestartKeepsEntriesAndTheirOrder) {
  // That is 4800 bytes, allowing 600 for each ".meta". Three entries fit, while a fourth needs an
  // eviction as long as a ".meta" takes more than 200 bytes: 4 * 1200 is exactly 4800.
  const uint64_t limit = 3 * 1000 + 3 * 600;  // three entries
  {
    AudioCache cache = Open(limit);
    for (const char* m : {"a", "b", "c"}) {
      Store(cache, KeyFor(m), Audio(m[0], 1000));
      // Recency is carried over a restart by the files' access times, so the stores must lie far
      // enough apart to get different ones.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(cache.Lookup(KeyFor("a")));  // now b is the least recently used
  }
  AudioCache cache = Open(limit);
  EXPECT_EQ(cache.entries(), 3u);
  Store(cache, KeyFor("d"), Audio('d', 1000));
  EXPECT_EQ(cache.Lookup(KeyFor("b")), std::nullopt);
  for (const char* m : {"a", "c", "d"}) EXPECT_EQ(Served(cache, KeyFor(m)), Audio(m[0], 1000)) << m;
}

TEST_F(AudioCacheTest, EvictsLeastRecentlyUsedWithinTheLimit) {
  const uint64_t limit = 3 * 1000 + 3 * 600;
  AudioCache cache = Open(limit);
  for (const char* m : {"a", "b", "c"}) Store(cache, KeyFor(m), Audio(m[0], 1000));
  // The order is now a, c, b, so storing d evicts b and leaves d, a, c.
  ASSERT_TRUE(cache.Lookup(KeyFor("a")));
  Store(cache, KeyFor("d"), Audio('d', 1000));
  EXPECT_EQ(cache.Lookup(KeyFor("b")), std::nullopt);
  EXPECT_LE(cache.total_bytes(), limit);

  // A larger entry pushes out as many as it needs, oldest first.
  ASSERT_TRUE(cache.Lookup(KeyFor("c")));
  // After the Lookup of c the order is c, d, a. With a ".meta" of, say, 400 bytes, dropping a
  // leaves 2800, and 2400 more would make 5200, above 4800; dropping d as well gives 3800.
  Store(cache, KeyFor("big"), Audio('B', 2000));
  EXPECT_EQ(cache.Lookup(KeyFor("a")), std::nullopt);
  EXPECT_EQ(cache.Lookup(KeyFor("d")), std::nullopt);
  EXPECT_EQ(Served(cache, KeyFor("c")), Audio('c', 1000));
  EXPECT_EQ(Served(cache, KeyFor("big")), Audio('B', 2000));
  EXPECT_LE(cache.total_bytes(), limit);

  // What could never fit is not stored and evicts nothing.
  const fs::path huge = tmp_.path() / "huge.wav";
  // The audio alone fills the limit exactly, so its ".meta" takes the entry over it.
  WriteFile(huge, Audio('H', limit));
  // Comparing with false also demands that Store succeeded: an error would not be equal to it.
  EXPECT_EQ(cache.Store(KeyFor("huge"), huge.string()), false);
  EXPECT_EQ(cache.entries(), 2u);

  // A smaller limit at the next start evicts down to it.
  const uint64_t before = cache.total_bytes();
  { AudioCache closed = std::move(cache); }
  // One byte too little for both entries, so exactly one has to go. "big" was served last, which
  // makes c the older.
  AudioCache smaller = Open(before - 1);
  EXPECT_EQ(smaller.entries(), 1u);
  EXPECT_EQ(Served(smaller, KeyFor("big")), Audio('B', 2000));
}

TEST_F(AudioCacheTest, ForeignFilesAreLeftAloneLeftoversRemoved) {
  // Sixty-four hex digits, the length of a SHA-256 digest, so files with this name count as
  // entries and are subject to removal. "abc.wav" below is too short for that and stays.
  const std::string stranger = std::string(64, 'a');
  {
    AudioCache cache = Open();
    Store(cache, BaseKey(), Audio('a', 1000));
  }
  WriteFile(dir_ / "notes.txt", "mine");
  WriteFile(dir_ / "abc.wav", "mine too");
  WriteFile(dir_ / (std::string(64, 'b') + ".wav"), Audio('s', 100));  // no .meta: an unfinished entry
  WriteFile(dir_ / (stranger + ".wav"), Audio('s', 100));
  WriteFile(dir_ / (stranger + ".meta"), "tts audio cache entry 1\nsize 100\n");  // cut short
  WriteFile(dir_ / ".tmp-0123456789abcdef", Audio('t', 100));                     // a Store cut short
  // A .meta that names another key than its file name says.
  const std::string other = Sha256Hex(KeyText(KeyFor("other")));
  fs::copy_file(EntryPath(BaseKey(), ".wav"), dir_ / (other + ".wav"));
  fs::copy_file(EntryPath(BaseKey(), ".meta"), dir_ / (other + ".meta"));

  AudioCache cache = Open();
  EXPECT_EQ(cache.entries(), 1u);
  EXPECT_EQ(Served(cache, BaseKey()), Audio('a', 1000));
  EXPECT_EQ(cache.Lookup(KeyFor("other")), std::nullopt);
  EXPECT_EQ(Names(dir_),
            (std::set<std::string>{"lock", "notes.txt", "abc.wav", EntryPath(BaseKey(), ".wav").filename().string(),
                                   EntryPath(BaseKey(), ".meta").filename().string()}));
}

TEST_F(AudioCacheTest, WhatIsNotStored) {
  AudioCache cache = Open();
  WriteFile(tmp_.path() / "empty.wav", "");
  EXPECT_EQ(cache.Store(BaseKey(), (tmp_.path() / "empty.wav").string()), false);

  auto missing = cache.Store(BaseKey(), (tmp_.path() / "missing.wav").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "open " + (tmp_.path() / "missing.wav").string() + ": no such file or directory");

  // A FIFO at a client's path must not hold the caller.
  const fs::path fifo = tmp_.path() / "fifo";
  // Nothing opens the other end, so an ordinary blocking open for reading would hang the test
  // here.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A directory can be opened for reading as well, so success in opening does not suffice; the
  // file's type has to be looked at.
  for (const fs::path& p : {fifo, tmp_.path()}) {
    auto stored = cache.Store(BaseKey(), p.string());
    ASSERT_FALSE(stored) << p;
    EXPECT_EQ(stored.error().text, "store " + p.string() + ": not a regular file");
  }
  EXPECT_EQ(cache.entries(), 0u);
  EXPECT_EQ(Names(dir_), std::set<std::string>{"lock"});
}

// An flock lock belongs to the open file, not to the process, so a second Open within this process
// is refused just as another process would be. first must stay alive meanwhile.
TEST_F(AudioCacheTest, OneProcessPerDirectory) {
  AudioCache first = Open();
  auto second = AudioCache::Open(dir_.string(), 1 << 20);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text, "cache directory " + dir_.string() + " is in use by another process");
}

TEST_F(AudioCacheTest, UnusableDirectoryGivesErrors) {
  WriteFile(tmp_.path() / "file", "x");
  // One directory is not set, and the other cannot be made because its parent is a regular file.
  for (const std::string& dir : {std::string(), (tmp_.path() / "file" / "cache").string()}) {
    auto cache = AudioCache::Open(dir, 1 << 20);
    EXPECT_FALSE(cache) << dir;
  }

  // The directory goes away under a running cache: stores fail, lookups
  // miss, and it works again once the directory is back.
  AudioCache cache = Open();
  Store(cache, BaseKey(), Audio('a', 1000));
  fs::remove_all(dir_);
  // Still there from the Store above, as it lies outside dir_. The failure below therefore comes
  // from the missing directory and not from the source.
  const fs::path source = tmp_.path() / "source.wav";
  auto stored = cache.Store(KeyFor("other"), source.string());
  ASSERT_FALSE(stored);
  // Only the start is compared, because the rest of the temporary name varies.
  EXPECT_TRUE(stored.error().text.starts_with("create " + dir_.string() + "/.tmp-")) << stored.error().text;
  EXPECT_EQ(cache.Lookup(BaseKey()), std::nullopt);
  fs::create_directories(dir_);
  Store(cache, BaseKey(), Audio('b', 1000));
  EXPECT_EQ(Served(cache, BaseKey()), Audio('b', 1000));

  // Root is not held back by permission bits, so the Store would succeed for it.
  if (::geteuid() != 0) {
    fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_FALSE(cache.Store(KeyFor("other"), source.string()));
    // Without write permission the files in the directory could not be deleted later.
    fs::permissions(dir_, fs::perms::owner_all);
  }
}

// Zero and negative values give the default of 512 MiB. INT64_MAX MiB does not fit into 64 bits,
// so the result stops at UINT64_MAX rather than wrapping to a small limit.
TEST(CacheSizeLimitTest, MegabytesWithADefault) {
  const struct {
    int64_t mb;
    uint64_t bytes;
  } cases[] = {
      {0, 512ull << 20}, {-5, 512ull << 20}, {1, 1ull << 20}, {100'000, 100'000ull << 20}, {INT64_MAX, UINT64_MAX},
  };
  for (const auto& c : cases) EXPECT_EQ(CacheSizeLimitBytes({"d", c.mb}), c.bytes) << c.mb;
}

TEST(PlaceFileTest, TargetIsWholeOrUntouched) {
  testing::TempDir tmp;
  const fs::path source = tmp.path() / "cached.wav";
  WriteFile(source, Audio('c', 70'000));
  const fs::path target = tmp.path() / "out" / "announcement.wav";
  fs::create_directories(target.parent_path());

  ASSERT_TRUE(PlaceFile(source.string(), target.string()));
  EXPECT_EQ(ReadFile(target), Audio('c', 70'000));
  // The older file is longer than the 70,000 bytes that replace it, so any tail left from it would
  // show in the comparison.
  WriteFile(target, "an older, longer file than this one: " + std::string(100'000, 'o'));
  ASSERT_TRUE(PlaceFile(source.string(), target.string()));
  EXPECT_EQ(ReadFile(target), Audio('c', 70'000));
  EXPECT_EQ(Names(target.parent_path()), std::set<std::string>{"announcement.wav"});

  // Failures leave nothing behind.
  EXPECT_FALSE(PlaceFile(source.string(), (tmp.path() / "nowhere" / "a.wav").string()));
  fs::create_directories(tmp.path() / "out" / "dir.wav");
  // A file cannot be renamed over a directory, so this fails only at the last step, with the
  // temporary file already written. The check of names below proves that it was removed.
  EXPECT_FALSE(PlaceFile(source.string(), (tmp.path() / "out" / "dir.wav").string()));
  EXPECT_FALSE(PlaceFile((tmp.path() / "missing").string(), target.string()));
  EXPECT_FALSE(PlaceFile(source.string(), ""));
  EXPECT_EQ(Names(target.parent_path()), (std::set<std::string>{"announcement.wav", "dir.wav"}));
  EXPECT_EQ(ReadFile(target), Audio('c', 70'000));
}

// A target without a directory part: its temporary file has to go into the current directory.
TEST(PlaceFileTest, RelativeTarget) {
  testing::TempDir tmp;
  const fs::path source = tmp.path() / "cached.wav";
  WriteFile(source, Audio('r', 10));
  const fs::path old = fs::current_path();
  fs::current_path(tmp.path());
  const auto placed = PlaceFile(source.string(), "plain.wav");
  // The current directory belongs to the whole process, so it is restored before an assertion can
  // leave the test early.
  fs::current_path(old);
  ASSERT_TRUE(placed) << placed.error().text;
  EXPECT_EQ(ReadFile(tmp.path() / "plain.wav"), Audio('r', 10));
}

}  // namespace
}  // namespace tts
