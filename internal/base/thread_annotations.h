// Clang's thread-safety attributes under short names, so that the compiler
// checks which lock guards which field (clang -Wthread-safety); they vanish
// under other compilers. Use them with base::Mutex (mutex.h): the standard
// mutex and lock types carry no attributes.
#pragma once

#if defined(__clang__)
#define RELAY_THREAD_ATTR(x) __attribute__((x))
#else
#define RELAY_THREAD_ATTR(x)
#endif

#define CAPABILITY(x) RELAY_THREAD_ATTR(capability(x))
#define SCOPED_CAPABILITY RELAY_THREAD_ATTR(scoped_lockable)
#define GUARDED_BY(x) RELAY_THREAD_ATTR(guarded_by(x))
#define PT_GUARDED_BY(x) RELAY_THREAD_ATTR(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) RELAY_THREAD_ATTR(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) RELAY_THREAD_ATTR(acquired_after(__VA_ARGS__))
#define REQUIRES(...) RELAY_THREAD_ATTR(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) RELAY_THREAD_ATTR(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) RELAY_THREAD_ATTR(acquire_capability(__VA_ARGS__))
#define RELEASE(...) RELAY_THREAD_ATTR(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) RELAY_THREAD_ATTR(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) RELAY_THREAD_ATTR(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) RELAY_THREAD_ATTR(assert_capability(x))
#define RETURN_CAPABILITY(x) RELAY_THREAD_ATTR(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS RELAY_THREAD_ATTR(no_thread_safety_analysis)
