// The device wait of a device awaited (TALDeviceOpener), on the loopback
// with a device listing that holds: nothing is opened in the device's
// place before the wait is over, and a device listed meanwhile is taken.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "devices/ALAudioDevice.h"
#include "test_audio_support.h"
#include "test_held_listing_support.h"

using namespace kv;
using namespace kvtest;

namespace {

// How the devices are listed after a device was picked, and awaited, while
// the listing held: held for HeldMs, then answering without the device for
// WithoutMs (-1: never with it), then with it.  The listing that held comes
// back late, and the listings give up for a second after it (they still
// hold): WithoutMs counts that second.  Late: the main thread runs
// nothing from the device wait's end on until Ext96 is listed (stalled for
// a second), as a busy window's may not.
struct AwaitCase {
  const char* Name;
  int HeldMs;
  int WithoutMs;
  bool Late = false;
};

class DeviceAwaited : public HeldListing, public ::testing::WithParamInterface<std::tuple<SideCase, AwaitCase>> {};

}  // namespace

// The device wait (2 s here) counts from the first listing that answers
// without the device awaited; a listing that holds does not count, nor
// does the time since the pick.  A device listed before the wait is over
// is taken, and nothing is said; once it is over, the device found in its
// place (the default) opens and that is said once, with InPlace, never of
// the device awaited.
TEST_P(DeviceAwaited, TheWaitCountsFromTheFirstListingThatAnswersWithoutIt) {
  const SideCase side = std::get<0>(GetParam());
  const AwaitCase c = std::get<1>(GetParam());
  constexpr int kWaitMs = 2000;
  const wave::WaveDirection dir = side.Output ? wave::WaveDirection::Output : wave::WaveDirection::Input;
  const std::string defaultName = side.Output ? "Loopback Out" : "Loopback In";
  const auto list = [&](bool AExt) {
    std::vector<wave::TLoopbackDevice> devices{Named(defaultName)};
    if (AExt) devices.push_back(Named("Ext96"));
    Loop->SetDevices(dir, devices, 0);
  };
  const auto defaultUsedWithin = [&](int AMs) {
    return MainThreadUntil([&] { return Loop->OpenStreams(dir, 0) != 0; }, AMs);
  };
  ASSERT_EQ(side.Output ? wave::waveOutGetNumDevs() : wave::waveInGetNumDevs(), 1u);
  Backend->Hold(true);
  PickingSide s(side.Output);
  s.SetTimes(250, 60000, kWaitMs);
  s.Pick("Ext96");
  s.Await();
  EXPECT_FALSE(defaultUsedWithin(c.HeldMs)) << "the default device was opened while the listing held";
  Backend->Hold(false);
  const auto answered = Clock::now();
  if (c.WithoutMs < 0) {
    // Never listed: the default in its place once the wait is over.
    ASSERT_TRUE(MainThreadUntil([&] { return !s.Reports.empty(); }, kWaitMs + 8000)) << "nothing is said";
    const double after = SecondsSince(answered);
    GTEST_LOG_(INFO) << "said " << after << " s after the listing answered";
    EXPECT_GE(after, 2.0);
    // The listings give up for a second after the late one, then a try
    // every 0.25 s; a busy machine slows the open and the take.
    EXPECT_LT(after, 2.0 + 1.0 + 0.25 + 2.0);
    ASSERT_TRUE(MainThreadUntil([&] { return s.IsOpen(); }, 5000)) << "the default device is not opened";
    MainThreadUntil([] { return false; }, 500);
    EXPECT_EQ(Loop->OpenStreams(dir, 0), 1);
    EXPECT_EQ(s.Reports, (std::vector<std::string>{"Can't open audio device. - 6 - 6 | \"Ext96\": no such device | in place"}));
    return;
  }
  if (c.Late) {
    // The main thread runs nothing past the wait's end; then Ext96 is
    // listed, stalled, while the main thread catches up.
    std::this_thread::sleep_for(std::chrono::milliseconds(c.WithoutMs));
    Loop->StallDevice(dir, 1, true);
    list(true);
    MainThreadUntil([] { return false; }, 1000);
    Loop->StallDevice(dir, 1, false);
    ASSERT_TRUE(MainThreadUntil([&] { return s.IsOpen(); }, 5000)) << "no device is opened";
    MainThreadUntil([] { return false; }, 1000);
    // Said in place: the default plays, and Ext96 has no stream; not said:
    // Ext96 plays, and the default has none.
    const bool inPlace = !s.Reports.empty();
    EXPECT_EQ(Loop->OpenStreams(dir, 0), inPlace ? 1 : 0);
    EXPECT_EQ(Loop->OpenStreams(dir, 1), inPlace ? 0 : 1);
    if (inPlace) {
      EXPECT_EQ(s.Reports,
                (std::vector<std::string>{"Can't open audio device. - 6 - 6 | \"Ext96\": no such device | in place"}));
    }
    return;
  }
  EXPECT_FALSE(defaultUsedWithin(c.WithoutMs)) << "the default device was opened in the place of Ext96";
  EXPECT_FALSE(s.IsOpen());
  list(true);
  const auto listed = Clock::now();
  ASSERT_TRUE(MainThreadUntil([&] { return s.IsOpen(); }, 5000)) << "Ext96 is not taken";
  // A try every 0.25 s; a busy machine slows the listing, open and take.
  EXPECT_LT(SecondsSince(listed), 0.25 + 1.5);
  MainThreadUntil([] { return false; }, 500);
  EXPECT_EQ(Loop->OpenStreams(dir, 1), 1);
  EXPECT_EQ(Loop->OpenStreams(dir, 0), 0);
  EXPECT_TRUE(s.Reports.empty()) << s.Reports.front();
}

INSTANTIATE_TEST_SUITE_P(
    Sides, DeviceAwaited,
    ::testing::Combine(::testing::Values(SideCase{"Output", true}, SideCase{"Input", false}),
                       ::testing::Values(AwaitCase{"HeldLongerThanTheWaitThenListedWithoutItAWhile", 2500, 1000 + 500},
                                         AwaitCase{"ListedWithoutItForMostOfTheWait", 500, 1000 + 1500},
                                         AwaitCase{"NeverListed", 500, -1},
                                         AwaitCase{"ListedAfterTheWaitWhileTheMainThreadLags", 500, 2000 + 1500, true})),
    [](const ::testing::TestParamInfo<std::tuple<SideCase, AwaitCase>>& AInfo) {
      return std::string(std::get<0>(AInfo.param).Name) + "_" + std::get<1>(AInfo.param).Name;
    });
