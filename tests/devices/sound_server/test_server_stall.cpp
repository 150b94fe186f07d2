// The sound components on a sound server that stops answering (SIGSTOP)
// and goes on (SIGCONT), the fixture's daemon: the sound output
// paces a counting source from the device and the sound input captures the
// null sink's monitor, so every captured frame tells which produced frame it
// is, and the round trip is produced less captured.
//
// - The round trip holds within what the road keeps (the output's prefill
//   in flight, the server's part: kTripLeastMs to kTripMostMs) before the
//   stop, and after a 3 s stop it is back within two pieces of its value
//   before, within 2 s of the continue (the output plays nothing late).
// - After a device change it holds within those bounds again.
// - A device change of the output and of the input during a 5 s stop holds
//   its caller one answer bound at the most, long before the server
//   answers; for the rest of the stop the components try their devices
//   without holding the main thread, and both come back by themselves after
//   the continue.
// - With a second sink made the server's default (a daemon of the test's
//   own), the device objects name it (and its monitor) as the device in
//   effect of "Default".
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "devices/ALAudioIn.h"
#include "devices/ALAudioOut.h"
#include "temp_dir_support.h"
#include "server_count_support.h"
#include "test_audio_support.h"
#include "test_wave_main_thread.h"

using namespace kv;
using namespace kvtest;
using Clock = std::chrono::steady_clock;

namespace {

// The fixture's daemon (its directory from PULSE_SERVER), or one of the
// test's own reached through PULSE_SERVER while it lives.
class Server {
public:
  explicit Server(bool AOwn) {
    if (const char* s = std::getenv("PULSE_SERVER")) Saved = s;
    if (AOwn) {
      Temp = std::make_unique<kvtest::TTempDir>("kv-wave-defaults");
      Dir = Temp->File("server");
      Own = Ok = Run("start") == 0;
      if (Ok) setenv("PULSE_SERVER", ("unix:" + Dir + "/native").c_str(), 1);
    } else if (Saved.rfind("unix:", 0) == 0 && Saved.size() > 12) {
      Dir = Saved.substr(5, Saved.size() - 5 - 7);  // unix:DIR/native
      Ok = true;
    }
    std::ifstream f(Dir + "/pid");
    f >> Pid;
    Ok = Ok && Pid > 0;
  }
  ~Server() {
    if (Pid > 0) kill(Pid, SIGCONT);
    if (Own) {
      Run("stop");
      setenv("PULSE_SERVER", Saved.c_str(), 1);
    }
  }
  int Run(const std::string& ACommand) const {
    return std::system(("sh '" KV_WAVE_SERVER_SCRIPT "' " + ACommand + " " + Dir + " >/dev/null").c_str());
  }
  int Pactl(const std::string& AArgs) const {
    return std::system(("PULSE_SERVER=unix:" + Dir + "/native pactl " + AArgs + " >/dev/null").c_str());
  }
  std::unique_ptr<kvtest::TTempDir> Temp;
  std::string Dir, Saved;
  pid_t Pid = 0;
  bool Own = false, Ok = false;
};

// Drives the main-thread hand-off (the components' tries) for ADuration;
// answers the longest time one round of it took.
Clock::duration PumpMainThread(Clock::duration ADuration) { return LongestMainThreadRound(ADuration); }

class ServerStall : public CountingRoad {
protected:
  void SetUp() override {
    ASSERT_TRUE(Daemon.Ok) << "no sound server fixture (PULSE_SERVER unix:DIR/native with DIR/pid)";
    StartRoad();
  }
  void TearDown() override {
    if (Daemon.Pid > 0) kill(Daemon.Pid, SIGCONT);
    EndRoad();
  }

  Server Daemon{false};
};

}  // namespace

TEST_F(ServerStall, AfterAThreeSecondStopTheRoundTripIsBackWithinTwoSeconds) {
  const double before = Steady();
  ASSERT_FALSE(std::isnan(before)) << "no steady round trip";
  EXPECT_GE(before, kTripLeastMs);
  EXPECT_LE(before, kTripMostMs);
  kill(Daemon.Pid, SIGSTOP);
  PumpMainThread(3s);
  kill(Daemon.Pid, SIGCONT);
  const auto continued = Clock::now();
  double l = NAN;
  bool back = false;
  while (!back && Clock::now() - continued < 2s) {
    PumpMainThread(50ms);
    l = Capture->Last();
    back = std::fabs(l - before) <= kTripSpreadMs && Clock::now() - continued > 200ms;
  }
  GTEST_LOG_(INFO) << "round trip " << before << " ms before the stop, " << l << " ms "
                   << std::chrono::duration<double>(Clock::now() - continued).count() << " s after the continue; "
                   << Out->DroppedFrames() << " frames dropped";
  EXPECT_TRUE(back) << "round trip " << l << " ms, " << before << " ms before";
  // What was produced meanwhile went unplayed, counted.
  EXPECT_GT(Out->DroppedFrames(), 0u);
  // It stays there.
  PumpMainThread(1s);
  EXPECT_NEAR(Capture->Last(), before, kTripSpreadMs);
}

TEST_F(ServerStall, ADeviceChangeDuringAFiveSecondStopHoldsItsCallerOneBoundAtTheMost) {
  ASSERT_FALSE(std::isnan(Steady()));
  const std::vector<std::string> outs = Out->Device().GetDeviceList();
  const std::vector<std::string> ins = In->Device().GetDeviceList();
  ASSERT_FALSE(outs.empty());
  ASSERT_FALSE(ins.empty());
  kill(Daemon.Pid, SIGSTOP);
  const auto stopped = Clock::now();
  PumpMainThread(1500ms);
  // What the caller's thread waited of its own during a change (not its
  // work, nor a loaded machine's delay).
  auto timed = [](const std::function<void()>& AChange, double& AWallMs) {
    return BlockedDuring(
        [&] {
          try {
            AChange();
          } catch (const std::exception&) {
            // The device did not open: the component keeps trying it.
          }
        },
        AWallMs);
  };
  double outWall = 0, inWall = 0;
  const double outMs = timed(
      [&] {
        Out->SetEnabled(false);
        Out->Device().SetDeviceName(outs.front());
        Out->SetEnabled(true);
      },
      outWall);
  const double inMs = timed(
      [&] {
        In->SetEnabled(false);
        In->Device().SetDeviceName(ins.front());
        In->SetEnabled(true);
      },
      inWall);
  GTEST_LOG_(INFO) << "output change " << outWall << " ms (blocked " << outMs << " ms), input change " << inWall
                   << " ms (blocked " << inMs << " ms), into a 5 s stop";
  // One bound (500 ms) in all, whatever the change asks of the server (a reset, a
  // listing, opens).
  EXPECT_LT(outMs, 500.0 + 250.0);
  EXPECT_LT(inMs, 500.0 + 250.0);
  EXPECT_LT(Clock::now() - stopped, 4s);
  const auto longest = PumpMainThread(5s - (Clock::now() - stopped));
  GTEST_LOG_(INFO) << "longest wait of a main-thread round during the stop: "
                   << std::chrono::duration<double, std::milli>(longest).count() << " ms";
  EXPECT_LT(longest, 100ms);
  kill(Daemon.Pid, SIGCONT);
  const auto continued = Clock::now();
  // Both come back by themselves, and the counts flow again.
  const double before = Capture->Last();
  EXPECT_TRUE(PollUntil([&] {
    PumpMainThread(50ms);
    return Out->IsOpen() && In->IsCapturing() && Capture->Last() != before;
  }, 20s));
  GTEST_LOG_(INFO) << "both back " << std::chrono::duration<double>(Clock::now() - continued).count()
                   << " s after the continue";
  const double after = Steady();
  EXPECT_GE(after, kTripLeastMs);
  EXPECT_LE(after, kTripMostMs);
}

// A second sink made the server's default (a daemon of the test's own, so
// the fixture's defaults stay): the device objects name it, and its monitor,
// as the device in effect of "Default", though it is not the first entry.
TEST(ServerDefaults, TheDeviceInEffectOfDefaultIsTheServersDefault) {
  KvRegisterStreaming();
  SetMainThread();
  Server own(true);
  ASSERT_TRUE(own.Ok) << "the test's daemon did not start";
  ASSERT_EQ(own.Pactl("load-module module-null-sink sink_name=other rate=48000 sink_properties=device.description=Second"), 0);
  ASSERT_EQ(own.Pactl("set-default-sink other"), 0);
  ASSERT_EQ(own.Pactl("set-default-source other.monitor"), 0);
  auto out = NewComponent<TALAudioOut>();
  auto in = NewComponent<TALAudioIn>();
  const std::vector<std::string> outs = out->Device().GetDeviceList();
  const std::vector<std::string> ins = in->Device().GetDeviceList();
  ASSERT_GE(outs.size(), 2u);
  EXPECT_EQ(outs.front(), "Korvelt loop");  // the default is not the first entry
  const int32_t o = out->Device().GetDeviceInEffect();
  const int32_t i = in->Device().GetDeviceInEffect();
  ASSERT_GE(o, 0);
  ASSERT_GE(i, 0);
  EXPECT_EQ(outs[size_t(o)], "Second");
  EXPECT_EQ(ins[size_t(i)], "Monitor of Second");
}
