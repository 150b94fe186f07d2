// How long the calling thread waited of its own (blocked on a lock, a
// condition, a call that does not return), as opposed to running or waiting
// for a CPU: what a test judges when it asks whether the window's thread
// waited on a device, since neither a sanitizer nor a loaded machine
// stretches it the way they stretch the thread's own work.
#pragma once

#include <time.h>

#include <chrono>
#include <cstdint>
#include <fstream>

namespace kvtest {

// The calling thread's time on a CPU and its wait for one (runnable but not
// running), in nanoseconds; the wait is 0 where the kernel does not keep it.
struct ThreadTimes {
  int64_t Cpu = 0, RunQueue = 0;
  static ThreadTimes Now() {
    ThreadTimes t;
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    t.Cpu = int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
    std::ifstream f("/proc/thread-self/schedstat");
    int64_t onCpu = 0, waiting = 0;
    f >> onCpu >> waiting;
    if (f) t.RunQueue = waiting;
    return t;
  }
};

// Of AWallMs spent since ABefore on the calling thread, the milliseconds it
// was held off its CPU by a wait of its own.
inline double BlockedMs(double AWallMs, const ThreadTimes& ABefore) {
  const ThreadTimes now = ThreadTimes::Now();
  return AWallMs - double(now.Cpu - ABefore.Cpu) / 1e6 - double(now.RunQueue - ABefore.RunQueue) / 1e6;
}

// Runs AProc on the calling thread; answers the milliseconds it waited of
// its own meanwhile, and its wall-clock time in AWallMs.
template <class Proc>
double BlockedDuring(Proc&& AProc, double& AWallMs) {
  const ThreadTimes before = ThreadTimes::Now();
  const auto t0 = std::chrono::steady_clock::now();
  AProc();
  AWallMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  return BlockedMs(AWallMs, before);
}

}  // namespace kvtest
