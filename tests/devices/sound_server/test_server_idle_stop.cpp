// An output on the sound server that has handed over all it was given
// (nothing queued) while the server still holds its frames, when the server
// stops (SIGSTOP to the fixture's daemon): nothing more is written, so no
// transfer waits on the server, and the output's own tending of what the
// server holds must find it silent.  The fixture's sink is suspended so
// that what it holds stays there (the server answers, but plays nothing),
// however long the test takes to stop the daemon.
//
// While the server answers, the output is not lost; once it stops, the
// output counts as lost within 3 s (the stall bound is a second), and what
// it is given once the server goes on finds the server again.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "test_wave_support.h"

using namespace kvtest;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// The fixture's daemon, from PULSE_SERVER (unix:DIR/native, its pid in DIR/pid).
pid_t IdleServerPid() {
  const char* s = std::getenv("PULSE_SERVER");
  const std::string server = s ? s : "";
  const std::string prefix = "unix:", suffix = "/native";
  if (server.size() <= prefix.size() + suffix.size() || server.rfind(prefix, 0) != 0) return 0;
  std::ifstream f(server.substr(prefix.size(), server.size() - prefix.size() - suffix.size()) + "/pid");
  pid_t pid = 0;
  f >> pid;
  return pid;
}

int Pactl(const std::string& AArgs) { return std::system(("pactl " + AArgs + " >/dev/null 2>&1").c_str()); }

// The default sink suspended while it lives; the daemon continued and the
// sink resumed whatever the test's outcome.
struct SuspendedSink {
  pid_t Pid;
  bool Ok;
  explicit SuspendedSink(pid_t APid) : Pid(APid), Ok(Pactl("suspend-sink @DEFAULT_SINK@ 1") == 0) {}
  ~SuspendedSink() {
    kill(Pid, SIGCONT);
    Pactl("suspend-sink @DEFAULT_SINK@ 0");
  }
};

DWORD Lost(HWAVEOUT AHandle) {
  WAVESTREAMINFO info{};
  return waveOutGetStreamInfo(AHandle, &info, sizeof info) == MMSYSERR_NOERROR ? info.Lost : 99;
}

}  // namespace

TEST(ServerIdleStop, AnOutputWithNothingQueuedFindsTheStoppedServerWithinThreeSeconds) {
  const pid_t pid = IdleServerPid();
  ASSERT_GT(pid, 0) << "no fixture daemon: PULSE_SERVER is not unix:DIR/native with DIR/pid";
  const SuspendedSink sink(pid);
  ASSERT_TRUE(sink.Ok) << "pactl could not suspend the fixture's sink";
  const auto fmt = MakeFormat(48000, 16, 2);
  Recorder out;
  HWAVEOUT ho = nullptr;
  ASSERT_EQ(waveOutOpen(&ho, WAVE_MAPPER, &fmt, Recorder::CALLBACK_Out, out.Instance(), CALLBACK_FUNCTION),
            MMSYSERR_NOERROR);
  // 40 ms in two headers: less than the server takes ahead of its sink, so
  // both are handed over at once, and the server holds them.
  std::vector<std::unique_ptr<Buffer>> played;
  for (int i = 0; i < 2; ++i) {
    played.push_back(std::make_unique<Buffer>(960 * fmt.Format.nBlockAlign));
    ASSERT_EQ(waveOutPrepareHeader(ho, &played.back()->Hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    ASSERT_EQ(waveOutWrite(ho, &played.back()->Hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
  }
  ASSERT_TRUE(WaitUntil([&] { return out.Count(WOM_DONE) == 2; }, 10s)) << "the headers were not handed over";
  // The server answers: for two seconds (past the stall bound) the output
  // holding frames with nothing queued is not lost.
  const auto quiet = Clock::now();
  while (Clock::now() - quiet < 2s) {
    EXPECT_EQ(Lost(ho), 0u) << "lost while the server answers";
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(kill(pid, SIGSTOP), 0);
  const auto stopped = Clock::now();
  const bool lost = WaitUntil([&] { return Lost(ho) == 1; }, 10s);
  const double after = std::chrono::duration<double>(Clock::now() - stopped).count();
  GTEST_LOG_(INFO) << "the output counted the stopped server lost after " << after << " s";
  EXPECT_TRUE(lost) << "the output never found the stopped server";
  EXPECT_LT(after, 3.0);
  kill(pid, SIGCONT);
  // Back: sound written from now on finds the server again.
  for (int i = 0; i < 6; ++i) {
    played.push_back(std::make_unique<Buffer>(24000 * fmt.Format.nBlockAlign));
    ASSERT_EQ(waveOutPrepareHeader(ho, &played.back()->Hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    ASSERT_EQ(waveOutWrite(ho, &played.back()->Hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
  }
  EXPECT_TRUE(WaitUntil([&] { return Lost(ho) == 0; }, 10s)) << "the output does not come back to the server";
  EXPECT_EQ(waveOutReset(ho), MMSYSERR_NOERROR);
  for (auto& b : played) waveOutUnprepareHeader(ho, &b->Hdr, sizeof(WAVEHDR));
  EXPECT_EQ(waveOutClose(ho), MMSYSERR_NOERROR);
}
