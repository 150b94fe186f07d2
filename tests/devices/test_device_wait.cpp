// The device wait of a choice and of a device awaited (TALDeviceOpener), on
// the loopback with a device listing that holds on a schedule: the wait
// counts the time the listings answer without the device, pauses while
// they hold, and ends within a bound whatever they do; nothing is opened
// in the device's place before it ends; a device listed meanwhile is taken.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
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

namespace {

class TryOutWhenAwaited : public HeldListing, public ::testing::WithParamInterface<SideCase> {};

}  // namespace

// A try of the component's own, out when its device is awaited: after a
// pick's choice ended, the tries look for Ext96 with no choice to wait for,
// and, Ext96 not listed, open the default.  Once the device is awaited,
// that open is not taken: the device wait counts as ever, and the default
// opens in its place once the wait is over, said.
TEST_P(TryOutWhenAwaited, IsNotTakenInThePlaceOfTheDeviceAwaited) {
  const SideCase side = GetParam();
  constexpr int kWaitMs = 2000;
  ASSERT_EQ(side.Output ? wave::waveOutGetNumDevs() : wave::waveInGetNumDevs(), 1u);
  Backend->Hold(true);
  PickingSide s(side.Output);
  s.SetTimes(250, 60000, kWaitMs);
  s.Pick("Ext96");
  ASSERT_TRUE(s.Opening()) << "the pick does not go on";
  Backend->Hold(false);
  s.Forget();
  // The main thread runs nothing meanwhile, as between the window's calls.
  const auto tried = Clock::now();
  while (Loop->OpenStreams(s.Dir(), 0) == 0 && SecondsSince(tried) < 5.0)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_NE(Loop->OpenStreams(s.Dir(), 0), 0) << "no try opened the default";
  s.AwaitOnly();
  const auto awaited = Clock::now();
  EXPECT_FALSE(MainThreadUntil([&] { return s.IsOpen() || !s.Reports.empty(); }, 1500))
      << "opened " << SecondsSince(awaited) << " s after the device was awaited";
  EXPECT_EQ(Loop->OpenStreams(s.Dir(), 0), 0) << "the try's stream on the default is still open";
  // The wait, from the first listing without Ext96; a try every 0.25 s, and
  // a loaded machine slows the listing, the open and the take.
  ASSERT_TRUE(MainThreadUntil([&] { return s.IsOpen() && !s.Reports.empty(); }, 2000 + 250 + 2000))
      << "the default is not opened in its place";
  EXPECT_GE(SecondsSince(awaited), 2.0);
  MainThreadUntil([] { return false; }, 300);
  EXPECT_EQ(Loop->OpenStreams(s.Dir(), 0), 1);
  EXPECT_EQ(s.Reports, (std::vector<std::string>{"Can't open audio device. - 6 - 6 | \"Ext96\": no such device | in place"}));
}

INSTANTIATE_TEST_SUITE_P(Sides, TryOutWhenAwaited,
                         ::testing::Values(SideCase{"Output", true}, SideCase{"Input", false}),
                         [](const ::testing::TestParamInfo<SideCase>& AInfo) { return std::string(AInfo.param.Name); });

namespace {

// How the listings go from a device picked on: they hang during the
// windows Held (the first one holds the pick's own listing, so that the
// pick goes on), and answer without the device otherwise; the device is
// never listed.  The bounds are in seconds from the pick:
// - NotBefore: when the listings have answered for the wait (3 s) by the
//   schedule; nothing may open in the device's place, nor be said, before.
// - NoLaterThan: the device in its place opened, or the choice's failure
//   said.  A listing held longer than the layer's bound (0.5 s) comes back
//   late, and the listings give up for a second after it: it holds for its
//   window and a second.  The count may miss the answering time before
//   the first try that sees the listings answer (0.25 s), and on either
//   side of each hold after that; a loaded machine slows the tries, the
//   open and the take (1.5 s).
struct WaitRow {
  const char* Name;
  std::vector<THeldWindow> Held;
  double NotBefore;
  double NoLaterThan;
};

// What ends the wait: the device awaited (its place taken, and said once
// with InPlace), or a choice (its failure said).
struct WaitEnd {
  const char* Name;
  bool Awaited;
};

class DeviceWaitCount : public HeldListing,
                        public ::testing::WithParamInterface<std::tuple<SideCase, WaitEnd, WaitRow>> {};

}  // namespace

// Ext96, picked while the listing holds and never listed, is waited for
// 3 s of listings that answer without it (tries every 0.25 s): the time
// the listings hold does not count, and does not start the count again.
// Nothing is opened in its place, nor said, before the listings have
// answered for the wait; by the row's bound the default device is opened
// in its place and that is said once (awaited), or the choice's failure
// is said (picked).
TEST_P(DeviceWaitCount, EndsOnceTheListingsHaveAnsweredWithoutItForTheWait) {
  const SideCase side = std::get<0>(GetParam());
  const WaitEnd end = std::get<1>(GetParam());
  const WaitRow row = std::get<2>(GetParam());
  ASSERT_EQ(side.Output ? wave::waveOutGetNumDevs() : wave::waveInGetNumDevs(), 1u);
  PickingSide s(side.Output);
  s.SetTimes(250, 60000, 3000);
  Backend->Schedule(row.Held);
  const auto picked = Clock::now();
  s.Pick("Ext96");
  if (end.Awaited) s.Await();
  ASSERT_TRUE(s.Opening()) << "the pick does not go on";
  // When the default device had a stream first, and when something was
  // said first.
  std::optional<double> inPlaceAt, saidAt;
  const bool ended = MainThreadUntil(
      [&] {
        if (!inPlaceAt && Loop->OpenStreams(s.Dir(), 0) != 0) inPlaceAt = SecondsSince(picked);
        if (!saidAt && !s.Reports.empty()) saidAt = SecondsSince(picked);
        return end.Awaited ? saidAt && s.IsOpen() : saidAt.has_value();
      },
      int(row.NoLaterThan * 1000 - SecondsSince(picked) * 1000));
  GTEST_LOG_(INFO) << "opened in its place at " << (inPlaceAt ? std::to_string(*inPlaceAt) : "-") << " s, said at "
                   << (saidAt ? std::to_string(*saidAt) : "-") << " s";
  ASSERT_TRUE(ended) << (end.Awaited ? "the default device is not opened in its place" : "the failure is not said")
                     << " within " << row.NoLaterThan << " s";
  EXPECT_GE(*saidAt, row.NotBefore) << "said before the listings answered for the wait";
  if (end.Awaited) {
    ASSERT_TRUE(inPlaceAt.has_value());
    EXPECT_GE(*inPlaceAt, row.NotBefore) << "the default device was opened before the listings answered for the wait";
  } else if (inPlaceAt) {
    EXPECT_GE(*inPlaceAt, *saidAt) << "the default device was opened before the choice failed";
  }
  MainThreadUntil([] { return false; }, 300);
  if (end.Awaited) {
    EXPECT_EQ(Loop->OpenStreams(s.Dir(), 0), 1);
    EXPECT_EQ(s.Reports,
              (std::vector<std::string>{"Can't open audio device. - 6 - 6 | \"Ext96\": no such device | in place"}));
  } else {
    EXPECT_EQ(s.Reports, (std::vector<std::string>{"Can't open audio device. - 6 - 6 | \"Ext96\": no such device"}));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Listings, DeviceWaitCount,
    ::testing::Combine(
        ::testing::Values(SideCase{"Output", true}, SideCase{"Input", false}),
        ::testing::Values(WaitEnd{"Awaited", true}, WaitEnd{"Picked", false}),
        ::testing::Values(
            // Held for the pick only: answering from 1 s; 1 + 1 + 0.25 + 3 + 1.5.
            WaitRow{"ListingsSteady", {{0, 1000}}, 1.0 + 3.0, 6.75},
            // Held longer than the wait: 4 + 3; 4 + 1 + 0.25 + 3 + 1.5.
            WaitRow{"HeldBeforeTheFirstAnswer", {{0, 4000}}, 4.0 + 3.0, 9.75},
            // Answering for most of the wait (2.7 s past the give-ups), then
            // held 1 s: 1 + 3; 3 + (1 + 1) + (1 + 1) + 0.25 + 2 * 0.25 + 1.5.
            // A count started again would end 5.7 + 1 + 3 s from the pick.
            WaitRow{"HeldAgainAfterAnswering", {{0, 1000}, {4700, 5700}}, 1.0 + 3.0, 9.25},
            // Held in the middle of the count, longer than the wait: the
            // listings answer 2-3 s (the pick's hold and its give-ups
            // before), 1 s at most counted; held 3-6.5 s and given up
            // until 7.5 s; the other 2 s from then: 6.5 + 1 + 3 - 1.  A
            // count that ran on through the hold would end at the first
            // try after 7.5 s.  3 + (1 + 1) + (3.5 + 1) + 0.25 + 2 * 0.25 + 1.5.
            WaitRow{"HeldInTheMiddleOfTheCount", {{0, 1000}, {3000, 6500}}, 6.5 + 1.0 + 3.0 - 1.0, 11.75},
            // Held 1 s every 3.8 s: answering 1.8 s at a time past the
            // give-ups, never for the wait in a row, and the wait ends in
            // the second stretch or the third: 1 + 2.8 + 1 + 0.2;
            // 3 + 3 * (1 + 1) + 0.25 + 2 * 2 * 0.25 + 1.5.
            WaitRow{"HeldNowAndThen",
                    {{0, 1000}, {3800, 4800}, {7600, 8600}, {11400, 12400}, {15200, 16200}},
                    1.0 + 2.8 + 1.0 + 0.2,
                    11.75})),
    [](const ::testing::TestParamInfo<std::tuple<SideCase, WaitEnd, WaitRow>>& AInfo) {
      return std::string(std::get<0>(AInfo.param).Name) + "_" + std::get<1>(AInfo.param).Name + "_" +
             std::get<2>(AInfo.param).Name;
    });

namespace {

// The device wait the input opens its device with, and the one set while
// it captures (the window sets its own once its settings are read), in ms.
struct WaitSetCase {
  const char* Name;
  uint32_t AtOpen;
  uint32_t WhileCapturing;
};

class InputWaitSetWhileCapturing : public HeldListing, public ::testing::WithParamInterface<WaitSetCase> {};

}  // namespace

// The input captures from Ext48 and its device wait is set meanwhile: when
// Ext48 goes, the default device stands in once the wait set meanwhile is
// over, not the one the device was opened with.  On the steady clock, from
// the unplug: never before that wait; at most a try (0.25 s) and a loaded
// machine's delays (1.5 s) after it.
TEST_P(InputWaitSetWhileCapturing, TheWaitSetWhileItCapturesIsItsStreamsOwn) {
  const WaitSetCase c = GetParam();
  const wave::WaveDirection dir = wave::WaveDirection::Input;
  Loop->SetDevices(dir, {Named("Loopback In"), Named("Ext48")}, 0);
  ASSERT_EQ(wave::waveInGetNumDevs(), 2u);
  PickingSide s(false);
  s.SetTimes(250, 60000, c.AtOpen);
  s.Pick("Ext48");
  ASSERT_TRUE(MainThreadUntil([&] { return s.IsOpen(); }, 5000)) << "Ext48 is not opened";
  MainThreadUntil([] { return false; }, 300);
  ASSERT_EQ(Loop->OpenStreams(dir, 1), 1);
  s.SetTimes(250, 60000, c.WhileCapturing);
  const auto unplugged = Clock::now();
  Loop->UnplugDevice(dir, 1);
  const double wait = c.WhileCapturing / 1000.0;
  const bool inPlace =
      MainThreadUntil([&] { return Loop->OpenStreams(dir, 0) != 0; }, int((wait + 0.25 + 1.5) * 1000));
  const double at = SecondsSince(unplugged);
  GTEST_LOG_(INFO) << "the default device stood in " << at << " s after the unplug";
  ASSERT_TRUE(inPlace) << "the default device did not stand in within " << wait + 0.25 + 1.5 << " s";
  EXPECT_GE(at, wait);
  wave::WAVESTREAMINFO i;
  ASSERT_TRUE(MainThreadUntil([&] { return s.In->StreamInfo(i) && i.DeviceState == wave::WAVE_DEVICE_IN_PLACE; }, 2000))
      << "the input does not capture in the place of Ext48";
  EXPECT_EQ(Loop->OpenStreams(dir, 1), 0);
}

INSTANTIATE_TEST_SUITE_P(Waits, InputWaitSetWhileCapturing,
                         ::testing::Values(WaitSetCase{"ShorterThanAtTheOpen", 10000, 3000},
                                           WaitSetCase{"LongerThanAtTheOpen", 1000, 3000}),
                         [](const ::testing::TestParamInfo<WaitSetCase>& AInfo) { return std::string(AInfo.param.Name); });
