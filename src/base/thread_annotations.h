// Lock annotations for clang's thread-safety analysis. With clang and
// -Wthread-safety the compiler checks that a field marked GUARDED_BY(mu) is
// touched only with mu held and that a function marked REQUIRES(mu) is called
// only with it held; other compilers see nothing.
#ifndef ZB_BASE_THREAD_ANNOTATIONS_H_
#define ZB_BASE_THREAD_ANNOTATIONS_H_

#if defined(__clang__)
#define ZB_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define ZB_THREAD_ANNOTATION(x)
#endif

// On a class: its objects are locks.
#define CAPABILITY(name) ZB_THREAD_ANNOTATION(capability(name))
// On a class: an object that holds a lock for its own lifetime.
#define SCOPED_CAPABILITY ZB_THREAD_ANNOTATION(scoped_lockable)

// On a field: read or written only with the lock held.
#define GUARDED_BY(x) ZB_THREAD_ANNOTATION(guarded_by(x))
// On a pointer field: what it points at is guarded by the lock.
#define PT_GUARDED_BY(x) ZB_THREAD_ANNOTATION(pt_guarded_by(x))

// On a lock field: the order in which locks may be taken.
#define ACQUIRED_BEFORE(...) ZB_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) ZB_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))

// On a function: the caller must hold, or must not hold, the locks.
#define REQUIRES(...) ZB_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) ZB_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

// On a function: it takes, gives back or tries to take the locks.
#define ACQUIRE(...) ZB_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) ZB_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) ZB_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))

// On a function: it returns the given lock (for accessors of a private one).
#define RETURN_CAPABILITY(x) ZB_THREAD_ANNOTATION(lock_returned(x))

// On a function the analysis cannot follow; each use says why.
#define NO_THREAD_SAFETY_ANALYSIS ZB_THREAD_ANNOTATION(no_thread_safety_analysis)

#endif  // ZB_BASE_THREAD_ANNOTATIONS_H_
