// The wave layer on a sound server stopped (SIGSTOP to the fixture's daemon)
// for longer than libpulse waits for a server's first answer (30 s), while
// everything that talks to the server goes on: an output and an input that
// lose it and try it again, device listings, opens that wait a bound, opens
// that do not wait (one out at a time, as a component's tries), and, late in
// the stop, an open that asks in turn (a choice made during the stop).
//
// A stopped server takes connections into its socket's queue and says
// nothing; a connection left there stays there until the server reads its
// queue, and past the queue's last place (six for PulseAudio) the next one
// is refused as if no server ran.  So through the whole stop at most one
// connection of ours waits in that queue, and the late open, which waits
// for the server rather than failing, answers with a stream once the server
// goes on.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "listen_queue_support.h"
#include "test_wave_support.h"

using namespace kvtest;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// The fixture's directory, from PULSE_SERVER (unix:DIR/native; empty for
// another shape).
std::string PulseFixtureDir() {
  const char* s = std::getenv("PULSE_SERVER");
  const std::string server = s ? s : "", prefix = "unix:", suffix = "/native";
  if (server.size() <= prefix.size() + suffix.size() || server.rfind(prefix, 0) != 0 ||
      server.compare(server.size() - suffix.size(), suffix.size(), suffix) != 0)
    return "";
  return server.substr(prefix.size(), server.size() - prefix.size() - suffix.size());
}

// Continues the daemon whatever the test's outcome.
struct LongStoppedDaemon {
  pid_t Pid;
  explicit LongStoppedDaemon(pid_t APid) : Pid(APid) { kill(Pid, SIGSTOP); }
  ~LongStoppedDaemon() { kill(Pid, SIGCONT); }
};

double LongStopSecondsSince(Clock::time_point AStart) { return std::chrono::duration<double>(Clock::now() - AStart).count(); }

}  // namespace

TEST(ServerLongStop, OneConnectionOfOursWaitsOnTheStoppedServerAndALateOpenAnswersWhenItGoesOn) {
  const std::string dir = PulseFixtureDir();
  ASSERT_FALSE(dir.empty()) << "run through CTest: PULSE_SERVER unix:DIR/native of the fixture";
  pid_t pid = 0;
  std::ifstream(dir + "/pid") >> pid;
  ASSERT_GT(pid, 0);
  const std::string socket = dir + "/native";
  ASSERT_EQ(ListenQueue(socket), 0) << "the fixture's socket does not listen, or holds connections already";

  const auto fmt = MakeFormat(48000, 16, 2);
  const size_t halfSecond = 24000 * fmt.Format.nBlockAlign;
  Recorder out, in;
  HWAVEOUT ho = nullptr;
  HWAVEIN hi = nullptr;
  ASSERT_EQ(waveOutOpen(&ho, WAVE_MAPPER, &fmt, Recorder::CALLBACK_Out, out.Instance(), CALLBACK_FUNCTION),
            MMSYSERR_NOERROR);
  ASSERT_EQ(waveInOpen(&hi, WAVE_MAPPER, &fmt, Recorder::CALLBACK_In, in.Instance(), CALLBACK_FUNCTION),
            MMSYSERR_NOERROR);
  // Sound both ways for longer than the test: the streams run into the stop.
  std::vector<std::unique_ptr<Buffer>> played, recorded;
  for (int i = 0; i < 100; ++i) {
    played.push_back(std::make_unique<Buffer>(halfSecond));
    ASSERT_EQ(waveOutPrepareHeader(ho, &played.back()->Hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    ASSERT_EQ(waveOutWrite(ho, &played.back()->Hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    recorded.push_back(std::make_unique<Buffer>(halfSecond));
    ASSERT_EQ(waveInPrepareHeader(hi, &recorded.back()->Hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    ASSERT_EQ(waveInAddBuffer(hi, &recorded.back()->Hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
  }
  ASSERT_EQ(waveInStart(hi), MMSYSERR_NOERROR);
  ASSERT_TRUE(WaitUntil([&] { return out.Count(WOM_DONE) > 0 && in.Count(WIM_DATA) > 0; }, 10s));

  int most = 0;
  HWAVEOPEN late = nullptr, tries = nullptr;
  bool lateAnsweredDuringTheStop = false;
  {
    const LongStoppedDaemon stop(pid);
    const auto stopped = Clock::now();
    // 33 s: past libpulse's 30 s wait for a first answer.
    while (Clock::now() - stopped < 33s) {
      waveOutGetNumDevs();
      waveInGetNumDevs();
      HWAVEOUT h = nullptr;
      if (waveOutOpen(&h, WAVE_MAPPER, &fmt, nullptr, 0, CALLBACK_FUNCTION) == MMSYSERR_NOERROR) {
        ADD_FAILURE() << "an open answered with a stream on the stopped server";
        waveOutClose(h);
      }
      // One try out at a time; the next once the last has answered.
      if (tries && waveOpenWait(tries, 0) == MMSYSERR_NOERROR) {
        waveOpenCancel(tries);
        tries = nullptr;
      }
      if (!tries) {
        EXPECT_EQ(waveOutOpenStart(&tries, WAVE_MAPPER, &fmt, CALLBACK_FUNCTION), MMSYSERR_NOERROR);
      }
      if (!late && Clock::now() - stopped >= 31s) {
        EXPECT_EQ(waveOutOpenStart(&late, WAVE_MAPPER, &fmt, CALLBACK_FUNCTION | WAVE_ASK_IN_TURN), MMSYSERR_NOERROR);
      }
      most = std::max(most, ListenQueue(socket));
      std::this_thread::sleep_for(250ms);
    }
    ASSERT_NE(late, nullptr);
    lateAnsweredDuringTheStop = waveOpenWait(late, 0) == MMSYSERR_NOERROR;
    // The streams are still without the server: nothing came from it (a
    // timing request that libpulse gave up on after 30 s is no answer).
    WAVESTREAMINFO os{}, is{};
    ASSERT_EQ(waveOutGetStreamInfo(ho, &os, sizeof os), MMSYSERR_NOERROR);
    ASSERT_EQ(waveInGetStreamInfo(hi, &is, sizeof is), MMSYSERR_NOERROR);
    EXPECT_EQ(os.Lost, 1u);
    EXPECT_EQ(is.Lost, 1u);
    EXPECT_EQ(os.Recoveries, 0u);
    EXPECT_EQ(is.Recoveries, 0u);
  }
  const auto continued = Clock::now();
  GTEST_LOG_(INFO) << "most connections waiting in the server's queue during the stop: " << most;
  EXPECT_LE(most, 1);
  EXPECT_FALSE(lateAnsweredDuringTheStop) << "the open made late in the stop answered before the server did";
  // The server goes on: the open made late in the stop answers with a
  // stream, as soon as the server answers (well within 2 s).
  EXPECT_EQ(waveOpenWait(late, 5000), MMSYSERR_NOERROR);
  const double answeredAfter = LongStopSecondsSince(continued);
  HWAVEOUT taken = nullptr;
  EXPECT_EQ(waveOutOpenTake(late, &taken, nullptr, 0), MMSYSERR_NOERROR) << waveGetLastOpenFailure();
  GTEST_LOG_(INFO) << "the late open answered " << answeredAfter << " s after the continue";
  EXPECT_LT(answeredAfter, 2.0);
  if (taken) {
    EXPECT_EQ(waveOutClose(taken), MMSYSERR_NOERROR);
  }
  if (tries) waveOpenCancel(tries);
  // And the streams that lost the server have it again.
  WAVESTREAMINFO oi{}, ii{};
  EXPECT_TRUE(WaitUntil(
      [&] {
        waveOutGetStreamInfo(ho, &oi, sizeof oi);
        waveInGetStreamInfo(hi, &ii, sizeof ii);
        return oi.Lost == 0 && ii.Lost == 0;
      },
      5s))
      << "output lost " << oi.Lost << ", input lost " << ii.Lost;
  EXPECT_EQ(waveOutReset(ho), MMSYSERR_NOERROR);
  EXPECT_EQ(waveInReset(hi), MMSYSERR_NOERROR);
  for (auto& b : played) waveOutUnprepareHeader(ho, &b->Hdr, sizeof(WAVEHDR));
  for (auto& b : recorded) waveInUnprepareHeader(hi, &b->Hdr, sizeof(WAVEHDR));
  EXPECT_EQ(waveOutClose(ho), MMSYSERR_NOERROR);
  EXPECT_EQ(waveInClose(hi), MMSYSERR_NOERROR);
}
