// SPDX-License-Identifier: MIT
// Package sync: a mutex, its scoped lock and a condition variable that
// clang's thread-safety analysis (-Wthread-safety) knows, and the
// annotations that tie state to a lock. The compiler then checks that what
// a lock guards is only touched while it is held; the build runs that check
// over every source (see cmake/tts.cmake). Under compilers without the
// analysis the annotations are empty.
//
//   sync::Mutex mu_;
//   int count_ TTS_GUARDED_BY(mu_) = 0;
//   void Add() { sync::MutexLock lock(mu_); ++count_; }
//
// Waits are loops around CondVar::Wait, not predicates: the analysis sees
// the loop's condition read under the lock, which it cannot see inside a
// lambda.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define TTS_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TTS_THREAD_ANNOTATION(x)
#endif

#define TTS_CAPABILITY(name) TTS_THREAD_ANNOTATION(capability(name))
#define TTS_SCOPED_CAPABILITY TTS_THREAD_ANNOTATION(scoped_lockable)
#define TTS_GUARDED_BY(mu) TTS_THREAD_ANNOTATION(guarded_by(mu))
#define TTS_PT_GUARDED_BY(mu) TTS_THREAD_ANNOTATION(pt_guarded_by(mu))
#define TTS_ACQUIRED_AFTER(...) TTS_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define TTS_REQUIRES(...) TTS_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define TTS_EXCLUDES(...) TTS_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define TTS_ACQUIRE(...) TTS_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define TTS_RELEASE(...) TTS_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TTS_TRY_ACQUIRE(...) TTS_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define TTS_RETURN_CAPABILITY(x) TTS_THREAD_ANNOTATION(lock_returned(x))

namespace tts::sync {

// A std::mutex with the analysis' annotations: not re-entrant, no time-out.
// Meets BasicLockable and Lockable, so std::unique_lock works with it too
// (outside the analysis: tests).
class TTS_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() TTS_ACQUIRE() { mu_.lock(); }
  void unlock() TTS_RELEASE() { mu_.unlock(); }
  bool try_lock() TTS_TRY_ACQUIRE(true) { return mu_.try_lock(); }

 private:
  friend class CondVar;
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

// A condition variable for a Mutex. Each wait releases mu while it sleeps
// and holds it again when it returns; it may return without a notification,
// so waits run in a loop that tests their condition. Thread-safe.
class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  // Waits for a notification.
  void Wait(Mutex& mu) TTS_REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
    cv_.wait(lock);
    lock.release();  // mu stays held, by the caller
  }
  // Waits for a notification or the deadline: false once it has passed.
  template <typename Clock, typename Duration>
  bool WaitUntil(Mutex& mu, std::chrono::time_point<Clock, Duration> deadline) TTS_REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
    const bool notified = cv_.wait_until(lock, deadline) == std::cv_status::no_timeout;
    lock.release();
    return notified;
  }

  void NotifyOne() { cv_.notify_one(); }
  void NotifyAll() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

}  // namespace tts::sync
