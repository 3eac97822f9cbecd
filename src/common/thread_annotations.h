// Which lock guards which state, in a form clang checks at compile time
// (-Wthread-safety; the thread-sanitizer build uses clang and makes its
// findings errors). Other compilers see plain code.
//
// A member marked GUARDED_BY(mu) may only be read or written while mu is
// held; a function marked REQUIRES(mu) may only be called with mu held,
// EXCLUDES(mu) only without it. The checked lock is strovo::Mutex, held
// for a scope with strovo::MutexLock.
#pragma once

#include <mutex>

#if defined(__clang__)
#define STROVO_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define STROVO_THREAD_ATTRIBUTE(x)
#endif

#define CAPABILITY(x) STROVO_THREAD_ATTRIBUTE(capability(x))
#define SCOPED_CAPABILITY STROVO_THREAD_ATTRIBUTE(scoped_lockable)
#define GUARDED_BY(x) STROVO_THREAD_ATTRIBUTE(guarded_by(x))
#define PT_GUARDED_BY(x) STROVO_THREAD_ATTRIBUTE(pt_guarded_by(x))
#define REQUIRES(...) STROVO_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) STROVO_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) STROVO_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define RELEASE(...) STROVO_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
#define ACQUIRED_AFTER(...) STROVO_THREAD_ATTRIBUTE(acquired_after(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS STROVO_THREAD_ATTRIBUTE(no_thread_safety_analysis)

namespace strovo {

// std::mutex with the annotations the checker needs.
class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { m_.lock(); }
  void unlock() RELEASE() { m_.unlock(); }

 private:
  std::mutex m_;
};

// Holds a Mutex (or any other checked lock) from its construction to the
// end of its scope.
template <class M>
class SCOPED_CAPABILITY ScopedLock {
 public:
  explicit ScopedLock(M& m) ACQUIRE(m) : m_(m) { m_.lock(); }
  ~ScopedLock() RELEASE() { m_.unlock(); }
  ScopedLock(const ScopedLock&) = delete;
  ScopedLock& operator=(const ScopedLock&) = delete;

 private:
  M& m_;
};

using MutexLock = ScopedLock<Mutex>;

}  // namespace strovo
