// Mutex and SharedMutex: std::mutex and std::shared_mutex carrying clang's
// thread-safety attributes, plus the scoped guards MutexLock, WriterLock and
// ReaderLock. Safe for concurrent use.
//
// A lock may be given a rank. In builds with MORVANE_LOCK_ORDER_CHECKS each
// thread remembers the ranked locks it holds; taking a lock whose rank is lower
// than one already held aborts with both call sites. The order itself is
// written once, in the class that owns the locks.
#pragma once

#include <mutex>
#include <shared_mutex>
#include <source_location>

#include "base/thread_annotations.h"

namespace morvane::base {

namespace lockorder {
// Rank 0 means "not ranked": such locks are not checked.
void acquired(int rank, const char* name, std::source_location where);
void released(int rank);
}  // namespace lockorder

class CAPABILITY("mutex") Mutex {
 public:
  explicit Mutex(int rank = 0, const char* name = "") : rank_(rank), name_(name) {}
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock(std::source_location where = std::source_location::current()) ACQUIRE() {
    check(where);
    mu_.lock();
  }
  bool try_lock(std::source_location where = std::source_location::current()) TRY_ACQUIRE(true) {
    if (!mu_.try_lock()) return false;
    check(where);
    return true;
  }
  void unlock() RELEASE() {
    mu_.unlock();
    release();
  }
  // For condition variables: the std::mutex underneath.
  std::mutex& native() { return mu_; }

 private:
  void check(std::source_location where);
  void release();

  std::mutex mu_;
  int rank_;
  const char* name_;
};

class CAPABILITY("shared_mutex") SharedMutex {
 public:
  explicit SharedMutex(int rank = 0, const char* name = "") : rank_(rank), name_(name) {}
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock(std::source_location where = std::source_location::current()) ACQUIRE() {
    check(where);
    mu_.lock();
  }
  void unlock() RELEASE() {
    mu_.unlock();
    release();
  }
  void lock_shared(std::source_location where = std::source_location::current()) ACQUIRE_SHARED() {
    check(where);
    mu_.lock_shared();
  }
  void unlock_shared() RELEASE_SHARED() {
    mu_.unlock_shared();
    release();
  }

 private:
  void check(std::source_location where);
  void release();

  std::shared_mutex mu_;
  int rank_;
  const char* name_;
};

class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu, std::source_location where = std::source_location::current())
      ACQUIRE(mu)
      : mu_(mu) {
    mu_.lock(where);
  }
  ~MutexLock() RELEASE() { mu_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

class SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mu, std::source_location where = std::source_location::current())
      ACQUIRE(mu)
      : mu_(mu) {
    mu_.lock(where);
  }
  ~WriterLock() RELEASE() { mu_.unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex& mu_;
};

class SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mu, std::source_location where = std::source_location::current())
      ACQUIRE_SHARED(mu)
      : mu_(mu) {
    mu_.lock_shared(where);
  }
  ~ReaderLock() RELEASE() { mu_.unlock_shared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& mu_;
};

}  // namespace morvane::base
