// Clang's thread-safety attributes, so that a build with -Wthread-safety checks at
// compile time that every member guarded by a mutex is touched only with that mutex
// held, and that no function takes a mutex its caller already holds. Other compilers
// see empty macros.
#pragma once

#if defined(__clang__)
#define VORN_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VORN_THREAD_ANNOTATION(x)
#endif

// On a class: objects of it are locks.
#define CAPABILITY(name) VORN_THREAD_ANNOTATION(capability(name))
// On a class: objects of it hold a lock for their own lifetime.
#define SCOPED_CAPABILITY VORN_THREAD_ANNOTATION(scoped_lockable)
// On a member: read and written only with the named lock held.
#define GUARDED_BY(lock) VORN_THREAD_ANNOTATION(guarded_by(lock))
// On a function: its caller holds the named locks.
#define REQUIRES(...) VORN_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// On a function: its caller must not hold the named locks, as the function takes them.
#define EXCLUDES(...) VORN_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// On a function: it takes, or gives back, the named locks (the object's own when none
// is named).
#define ACQUIRE(...) VORN_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) VORN_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
