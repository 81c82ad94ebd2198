// Clang thread-safety attributes, in the manner of leveldb's
// port/thread_annotations.h. They expand only under clang, where `make lint`
// checks them with -Wthread-safety; g++ sees nothing.
#pragma once

#if defined(__clang__)
#define MORVANE_TSA(x) __attribute__((x))
#else
#define MORVANE_TSA(x)
#endif

#define CAPABILITY(x) MORVANE_TSA(capability(x))
#define SCOPED_CAPABILITY MORVANE_TSA(scoped_lockable)
#define GUARDED_BY(x) MORVANE_TSA(guarded_by(x))
#define PT_GUARDED_BY(x) MORVANE_TSA(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) MORVANE_TSA(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) MORVANE_TSA(acquired_after(__VA_ARGS__))
#define REQUIRES(...) MORVANE_TSA(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) MORVANE_TSA(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) MORVANE_TSA(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) MORVANE_TSA(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) MORVANE_TSA(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) MORVANE_TSA(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) MORVANE_TSA(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) MORVANE_TSA(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) MORVANE_TSA(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) MORVANE_TSA(assert_capability(x))
#define RETURN_CAPABILITY(x) MORVANE_TSA(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS MORVANE_TSA(no_thread_safety_analysis)
