/*
 * Writes one line on standard error naming the calling thread's kernel id and OS name, followed by
 * the caller's words.
 */
#include "platform/pins/detail/OWStallReport.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>

namespace kv {

void OWReportThread(const std::string& AWhat) noexcept {
  char name[16] = {};
  // A name that cannot be read shows as "?".
  if (pthread_getname_np(pthread_self(), name, sizeof name) != 0) {
    name[0] = '?';
    name[1] = '\0';
  }
  // Building the line can throw, and the function is noexcept, so a failure drops the line.
  try {
    const std::string line =
        "korvelt: thread " + std::to_string(gettid()) + " \"" + name + "\" " + AWhat + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  } catch (...) {
    // Out of memory: nothing to say it with.
  }
}

}  // namespace kv
