// Which sanitizer instruments the test program.  GCC says so with
// __SANITIZE_THREAD__ and __SANITIZE_ADDRESS__, Clang only through
// __has_feature (which GCC 12 does not know: hence the nested tests).
#pragma once

#if defined(__SANITIZE_THREAD__)
#define KVTEST_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KVTEST_THREAD_SANITIZER 1
#endif
#endif
