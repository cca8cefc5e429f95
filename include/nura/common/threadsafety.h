#pragma once
// Annotations for Clang's thread safety analysis (-Wthread-safety, and
// -Wthread-safety-beta for lock order): which classes are locks, which functions
// take and give them back, which data they guard and which lock comes before which.
// The compiler then checks at every call that a guarded member is used under its
// lock and that locks are taken in the declared order, as far as it can see within
// one function. Other compilers see nothing.
#include <nura/common/compiler.h>  // NURA_THREAD_ANNOTATION

// A class whose objects are locks ("mutex").
#define NURA_CAPABILITY(name) NURA_THREAD_ANNOTATION(capability(name))
// A class that holds a lock from construction to destruction.
#define NURA_SCOPED_CAPABILITY NURA_THREAD_ANNOTATION(scoped_lockable)
// A member read and written only under the lock.
#define NURA_GUARDED_BY(lock) NURA_THREAD_ANNOTATION(guarded_by(lock))
// A pointer member whose target is used only under the lock.
#define NURA_PT_GUARDED_BY(lock) NURA_THREAD_ANNOTATION(pt_guarded_by(lock))
// Lock order: this lock is taken before / after the named ones.
#define NURA_ACQUIRED_BEFORE(...) NURA_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define NURA_ACQUIRED_AFTER(...) NURA_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
// The function must be called with / without the lock held.
#define NURA_REQUIRES(...) NURA_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define NURA_EXCLUDES(...) NURA_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// The function takes / gives back the lock (no argument: the object itself).
#define NURA_ACQUIRE(...) NURA_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define NURA_RELEASE(...) NURA_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// The function checks at run time (in builds with assertions) that the calling
// thread holds the lock, and the analysis takes it as held from there on: for a
// caller that holds a lock reached through a path the analysis cannot follow.
#define NURA_ASSERT_CAPABILITY(...) NURA_THREAD_ANNOTATION(assert_capability(__VA_ARGS__))
// The function takes the lock when it returns `result`.
#define NURA_TRY_ACQUIRE(...) NURA_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// The function returns a reference to the named lock, so that locking the result
// counts as locking it.
#define NURA_RETURN_CAPABILITY(lock) NURA_THREAD_ANNOTATION(lock_returned(lock))
// The function's body is not analysed: it hands a lock across functions in a way
// the analysis cannot follow (say why at each use).
#define NURA_NO_THREAD_SAFETY_ANALYSIS NURA_THREAD_ANNOTATION(no_thread_safety_analysis)
