// base/thread_annotations.h: lock rules the compiler checks.
//
// Clang's thread-safety analysis (-Wthread-safety) reads these attributes and reports a guarded
// field touched without its lock, a function called without the lock it requires, or a lock
// held where a function says it must not be. Under other compilers they expand to nothing, so
// they cost nothing and change no behaviour. Use them with base/mutex.h: std::mutex and
// std::lock_guard of libstdc++ carry no attributes, so the analysis cannot see them.
#pragma once

#if defined(__clang__)
#define ORV_THREAD_ATTR(x) __attribute__((x))
#else
#define ORV_THREAD_ATTR(x)
#endif

// On a class: objects of it are locks (the name shows in the compiler's reports).
#define CAPABILITY(x) ORV_THREAD_ATTR(capability(x))
// On a class: an RAII holder of a lock.
#define SCOPED_CAPABILITY ORV_THREAD_ATTR(scoped_lockable)
// On a field: read and written only while the lock is held.
#define GUARDED_BY(x) ORV_THREAD_ATTR(guarded_by(x))
// On a pointer field: what it points to is guarded by the lock.
#define PT_GUARDED_BY(x) ORV_THREAD_ATTR(pt_guarded_by(x))
// On a lock: the order in which locks are taken (checked with -Wthread-safety-beta).
#define ACQUIRED_BEFORE(...) ORV_THREAD_ATTR(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) ORV_THREAD_ATTR(acquired_after(__VA_ARGS__))
// On a function: the caller holds the locks.
#define REQUIRES(...) ORV_THREAD_ATTR(requires_capability(__VA_ARGS__))
// On a function: the caller must not hold the locks (the function takes them, or calls out).
#define EXCLUDES(...) ORV_THREAD_ATTR(locks_excluded(__VA_ARGS__))
// On a function: it takes or gives back the locks.
#define ACQUIRE(...) ORV_THREAD_ATTR(acquire_capability(__VA_ARGS__))
#define RELEASE(...) ORV_THREAD_ATTR(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) ORV_THREAD_ATTR(try_acquire_capability(__VA_ARGS__))
// On a function: it returns a reference to that lock.
#define RETURN_CAPABILITY(x) ORV_THREAD_ATTR(lock_returned(x))
// On a function: the analysis stays out (say why where it is used).
#define NO_THREAD_SAFETY_ANALYSIS ORV_THREAD_ATTR(no_thread_safety_analysis)
