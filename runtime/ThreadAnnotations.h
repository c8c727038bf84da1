#pragma once

// Clang thread-safety annotations. They expand to nothing unless the build asks for the
// analysis (KIV_THREAD_SAFETY_ANALYSIS with clang: the "tsa" preset).

#if defined(__clang__) && defined(KIV_THREAD_SAFETY_ANALYSIS)
#define KIV_TSA(x) __attribute__((x))
#else
#define KIV_TSA(x)
#endif

#define KIV_CAPABILITY(x) KIV_TSA(capability(x))
#define KIV_SCOPED_CAPABILITY KIV_TSA(scoped_lockable)
#define KIV_GUARDED_BY(x) KIV_TSA(guarded_by(x))
#define KIV_PT_GUARDED_BY(x) KIV_TSA(pt_guarded_by(x))
#define KIV_REQUIRES(...) KIV_TSA(requires_capability(__VA_ARGS__))
#define KIV_EXCLUDES(...) KIV_TSA(locks_excluded(__VA_ARGS__))
#define KIV_ACQUIRE(...) KIV_TSA(acquire_capability(__VA_ARGS__))
#define KIV_RELEASE(...) KIV_TSA(release_capability(__VA_ARGS__))
#define KIV_TRY_ACQUIRE(...) KIV_TSA(try_acquire_capability(__VA_ARGS__))
#define KIV_ASSERT_CAPABILITY(x) KIV_TSA(assert_capability(x))
#define KIV_NO_THREAD_SAFETY_ANALYSIS KIV_TSA(no_thread_safety_analysis)
