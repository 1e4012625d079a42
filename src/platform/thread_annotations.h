// Which mutex guards which field, said so that clang's -Wthread-safety can check every access,
// and a mutex, lock and condition variable that carry the attributes (libstdc++'s std::mutex
// does not). Other compilers see plain wrappers of the standard types.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define KAVREN_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define KAVREN_THREAD_ATTRIBUTE(x)
#endif

#define CAPABILITY(x) KAVREN_THREAD_ATTRIBUTE(capability(x))
#define SCOPED_CAPABILITY KAVREN_THREAD_ATTRIBUTE(scoped_lockable)
#define GUARDED_BY(x) KAVREN_THREAD_ATTRIBUTE(guarded_by(x))
#define PT_GUARDED_BY(x) KAVREN_THREAD_ATTRIBUTE(pt_guarded_by(x))
#define REQUIRES(...) KAVREN_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) KAVREN_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define RELEASE(...) KAVREN_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) KAVREN_THREAD_ATTRIBUTE(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) KAVREN_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) KAVREN_THREAD_ATTRIBUTE(assert_capability(x))
#define NO_THREAD_SAFETY_ANALYSIS KAVREN_THREAD_ATTRIBUTE(no_thread_safety_analysis)

namespace kavren {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }

 private:
  friend class ConditionVariable;
  std::mutex mutex_;
};

// Holds `mutex` for its scope; unlock() and lock() let a scope step out of it for a while.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~MutexLock() RELEASE() {
    if (held_) mutex_.unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void lock() ACQUIRE() {
    mutex_.lock();
    held_ = true;
  }
  void unlock() RELEASE() {
    held_ = false;
    mutex_.unlock();
  }

 private:
  friend class ConditionVariable;
  Mutex& mutex_;
  bool held_ = true;
};

// Waits release the lock's mutex while they sleep and hold it again when they return, as
// std::condition_variable's do. No predicate overloads: a predicate lambda is a function of its
// own to the analysis, which cannot see that it runs under the lock, so callers loop.
class ConditionVariable {
 public:
  void notifyOne() noexcept { condition_.notify_one(); }
  void notifyAll() noexcept { condition_.notify_all(); }

  void wait(MutexLock& lock) {
    std::unique_lock native(lock.mutex_.mutex_, std::adopt_lock);
    condition_.wait(native);
    native.release();
  }
  // False when `deadline` passed.
  template <class Clock, class Duration>
  bool waitUntil(MutexLock& lock, std::chrono::time_point<Clock, Duration> deadline) {
    std::unique_lock native(lock.mutex_.mutex_, std::adopt_lock);
    const std::cv_status status = condition_.wait_until(native, deadline);
    native.release();
    return status == std::cv_status::no_timeout;
  }

 private:
  std::condition_variable condition_;
};

}  // namespace kavren
