// SPDX-License-Identifier: MIT
// A mutex that clang's thread-safety analysis (-Wthread-safety) knows as a
// lock, and the annotations that tie state to it: the compiler then checks
// that what a lock guards is only touched while it is held. Under compilers
// without the analysis the annotations are empty.
#pragma once

#include <mutex>

#if defined(__clang__)
#define TTS_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TTS_THREAD_ANNOTATION(x)
#endif

#define TTS_CAPABILITY(name) TTS_THREAD_ANNOTATION(capability(name))
#define TTS_SCOPED_CAPABILITY TTS_THREAD_ANNOTATION(scoped_lockable)
#define TTS_GUARDED_BY(mu) TTS_THREAD_ANNOTATION(guarded_by(mu))
#define TTS_REQUIRES(...) TTS_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define TTS_ACQUIRE(...) TTS_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define TTS_RELEASE(...) TTS_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TTS_TRY_ACQUIRE(...) TTS_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))

namespace tts {

// A std::mutex with the analysis' annotations: not re-entrant, no time-out.
// Meets BasicLockable and Lockable, so std::unique_lock works with it too
// (outside the analysis).
class TTS_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() TTS_ACQUIRE() { mu_.lock(); }
  void unlock() TTS_RELEASE() { mu_.unlock(); }
  bool try_lock() TTS_TRY_ACQUIRE(true) { return mu_.try_lock(); }

 private:
  std::mutex mu_;
};

// Holds a Mutex from its construction to the end of its scope.
class TTS_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) TTS_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() TTS_RELEASE() { mu_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

}  // namespace tts
