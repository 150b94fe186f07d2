/* Each stand-in library appends its name to KV_FAKE_UNLOADS when it is
   unloaded, so a test can read the order of release. */
#include <stdio.h>
#include <stdlib.h>

#define KV_FAKE_UNLOAD_LOG(tag)                                                 \
  __attribute__((destructor)) static void fakeUnload(void) {                    \
    const char* old = getenv("KV_FAKE_UNLOADS");                                \
    char buf[256];                                                              \
    snprintf(buf, sizeof buf, "%s%s,", old ? old : "", tag);                    \
    setenv("KV_FAKE_UNLOADS", buf, 1);                                          \
  }
