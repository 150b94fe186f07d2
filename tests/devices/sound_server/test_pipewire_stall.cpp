// The sound components on a PipeWire session (the fixture's: PipeWire,
// WirePlumber and PipeWire's PulseAudio service) whose `pipewire` daemon
// stops (SIGSTOP) and goes on (SIGCONT) while its PulseAudio service keeps
// answering: the sound output paces a counting source from the device and
// the sound input captures the null sink's monitor.
//
// After the continue, new counts come back from the monitor within 2 s and
// go on coming for the 10 s after (the output asks for the blocks the
// device plays, so a silence there is an output that stopped asking), with
// the round trip back at its level.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <string>

#include "devices/ALAudioIn.h"
#include "devices/ALAudioOut.h"
#include "server_count_support.h"
#include "test_audio_support.h"
#include "test_wave_main_thread.h"

using namespace kv;
using namespace kvtest;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint32_t kStallRate = kCountRate;

class PipeWireStall : public CountingRoad {
protected:
  void SetUp() override {
    const std::string dir = FixtureDir("/pulse/native");
    ASSERT_FALSE(dir.empty()) << "run through CTest: PULSE_SERVER unix:DIR/pulse/native of the PipeWire fixture";
    Daemon = PidInFile(dir + "/pipewire.pid");
    ASSERT_GT(Daemon, 0) << "no pid of the pipewire daemon in " << dir;
    StartRoad();
  }
  void TearDown() override {
    if (Daemon > 0) kill(Daemon, SIGCONT);
    EndRoad();
  }

  void StopAndContinue(std::chrono::milliseconds AStop);

  pid_t Daemon = 0;
};

}  // namespace

// Stops the pipewire daemon for AStop while the road plays, then checks
// what comes back after the continue.
void PipeWireStall::StopAndContinue(std::chrono::milliseconds AStop) {
  const double before = Steady();
  ASSERT_FALSE(std::isnan(before)) << "no steady round trip before the stop";
  EXPECT_GE(before, kTripLeastMs);
  EXPECT_LE(before, kTripMostMs);
  ASSERT_EQ(kill(Daemon, SIGSTOP), 0);
  LongestMainThreadRound(AStop);
  Capture->Mark();
  ASSERT_EQ(kill(Daemon, SIGCONT), 0);
  const auto continued = Clock::now();
  // Back within 2 s: the sink plays again once the daemon goes on, and the
  // output has sound for it within a second.
  while (!Capture->FirstSinceMark() && Clock::now() - continued < 2s) LongestMainThreadRound(20ms);
  const auto first = Capture->FirstSinceMark();
  ASSERT_TRUE(first.has_value()) << "nothing came back within 2 s of the continue";
  const double backS = std::chrono::duration<double>(*first - continued).count();
  // And for the 10 s after: new counts keep coming, never more than 250 ms
  // apart (the capture comes in fragments of about 40 ms; a quarter of a
  // second is a hole the user hears, not a fragment late), and the frames
  // captured are the 10 s played, less at most that one quarter second.
  LongestMainThreadRound(10s - (Clock::now() - *first));
  const double longestMs = std::chrono::duration<double, std::milli>(Capture->LongestSilence()).count();
  const uint64_t frames = Capture->FramesSinceMark();
  const double after = Steady();
  GTEST_LOG_(INFO) << "stop of " << AStop.count() << " ms: back " << backS << " s after the continue; longest silence "
                   << longestMs << " ms; " << frames << " new frames; round trip " << before << " ms before, "
                   << after << " ms after; " << Out->DroppedFrames() << " frames dropped";
  EXPECT_LT(longestMs, 250.0);
  EXPECT_GE(double(frames), 10.0 * kStallRate - 0.25 * kStallRate);
  // Latency at its level: the round trip holds again, within the steps it
  // moves by of its value before (what the server held during the stop has
  // played by now).
  EXPECT_NEAR(after, before, kTripSpreadMs);
}

TEST_F(PipeWireStall, AfterAStopOfOneAndAHalfSecondsTheToneComesBackAndStays) { StopAndContinue(1500ms); }

TEST_F(PipeWireStall, AfterAStopOfFiveSecondsTheToneComesBackAndStays) { StopAndContinue(5000ms); }
