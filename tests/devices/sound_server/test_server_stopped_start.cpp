// An input started while the sound server is stopped (SIGSTOP to the
// fixture's daemon): the start asks the server to drop what it captured
// before (a flush) and then to capture (a cork); the flush finds no answer
// within the layer's bound on a call to the server (half a second), after
// which the stream counts as lost and nothing more is asked of it.  The start
// returns after that one bound, not after a second one spent on the cork.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "devices/wave/WaveApi.h"
#include "test_wave_support.h"

using namespace kvtest;

namespace {

// The fixture's daemon, from PULSE_SERVER (unix:DIR/native, its pid in DIR/pid).
pid_t StartServerPid() {
  const char* s = std::getenv("PULSE_SERVER");
  const std::string server = s ? s : "";
  const std::string prefix = "unix:", suffix = "/native";
  if (server.size() <= prefix.size() + suffix.size() || server.rfind(prefix, 0) != 0) return 0;
  std::ifstream f(server.substr(prefix.size(), server.size() - prefix.size() - suffix.size()) + "/pid");
  pid_t pid = 0;
  f >> pid;
  return pid;
}

// Continues the daemon whatever the test's outcome.
struct StoppedDaemon {
  pid_t Pid;
  explicit StoppedDaemon(pid_t APid) : Pid(APid) { kill(Pid, SIGSTOP); }
  ~StoppedDaemon() { kill(Pid, SIGCONT); }
};

// The start's time counts the bound and whatever else held the threads of a
// loaded machine meanwhile, which only adds to it: the start is timed again
// (three times at most) while it took a second, and the shortest counts.
// Two bounds take a second however the machine runs.
TEST(ServerStoppedStart, AnInputsStartWaitsOnTheServerOnce) {
  const pid_t pid = StartServerPid();
  ASSERT_GT(pid, 0) << "no fixture daemon: PULSE_SERVER is not unix:DIR/native with DIR/pid";
  const auto fmt = MakeFormat(48000, 16, 2);
  double shortest = 0;
  for (int attempt = 0; attempt < 3 && (attempt == 0 || shortest >= 1000.0); ++attempt) {
    // The server answers again after the last attempt's stop: an open
    // succeeds once its connection is no longer taken for silent.
    HWAVEIN hi = nullptr;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    MMRESULT opened = MMSYSERR_NODRIVER;
    while ((opened = waveInOpen(&hi, WAVE_MAPPER, &fmt, nullptr, 0, CALLBACK_FUNCTION)) != MMSYSERR_NOERROR &&
           std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(opened, MMSYSERR_NOERROR);
    double ms = 0;
    {
      const StoppedDaemon stop(pid);
      const auto t0 = std::chrono::steady_clock::now();
      EXPECT_EQ(waveInStart(hi), MMSYSERR_NOERROR);
      ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    }
    GTEST_LOG_(INFO) << "start with the server stopped: " << ms << " ms";
    shortest = attempt == 0 ? ms : std::min(shortest, ms);
    EXPECT_EQ(waveInReset(hi), MMSYSERR_NOERROR);
    EXPECT_EQ(waveInClose(hi), MMSYSERR_NOERROR);
  }
  // One bound is half a second: two would make it a second at least.
  EXPECT_LT(shortest, 1000.0);
}

}  // namespace
