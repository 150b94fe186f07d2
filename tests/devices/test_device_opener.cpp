// The opener of a sound component's device off the main thread
// (TALDeviceOpener), on the loopback with a device that stalls (its opens
// wait until it is let go): an open is handed to the main thread only once
// it has answered, and once; whatever the main thread asks before that, it
// gets nothing, and the open goes on.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "devices/ALAudioDevice.h"
#include "devices/wave/WaveLoopback.h"
#include "platform/LockComponent.h"
#include "platform/MainThread.h"
#include "test_audio_support.h"

using namespace kv;
using namespace kvtest;
using Clock = std::chrono::steady_clock;

namespace {

class DeviceOpener : public ::testing::Test {
protected:
  void SetUp() override {
    SetMainThread();
    wave::TLoopbackConfig c;
    c.Outputs.emplace_back().Name = "Out";
    c.Inputs.emplace_back().Name = "In";
    c.SteppedClock = false;
    Loop = wave::InstallLoopback(c);
    Owner = NewComponent<TLockComponent>();
  }
  void TearDown() override {
    Loop->StallDevice(wave::WaveDirection::Output, 0, false);
    Owner.reset();
    DrainMainThreadCalls();
    Loop.reset();
    wave::RemoveLoopback();
  }
  std::shared_ptr<wave::TWaveLoopback> Loop;
  TComponentPtr<TLockComponent> Owner;
};

}  // namespace

TEST_F(DeviceOpener, AnOpenIsHandedToTheMainThreadOnlyOnceItHasAnswered) {
  std::atomic<int> handed{0};
  TALDeviceOpener opener(*Owner, [] { return TALPendingOpen{}; }, [&] { ++handed; });
  Loop->StallDevice(wave::WaveDirection::Output, 0, true);
  const TALWaveFormatExtensible format = MakeFormat(48000);
  TALPendingOpen choice;
  choice.DeviceName = "Out";
  choice.Format = format;
  ASSERT_EQ(wave::waveOutOpenStart(&choice.Open, 0, &format, wave::CALLBACK_FUNCTION), wave::MMSYSERR_NOERROR);
  const wave::HWAVEOPEN open = choice.Open;
  opener.TakeOverChoice(choice);
  // For half a second the device says nothing: the main thread, asking all
  // along, gets nothing, and the open is still out.
  const auto end = Clock::now() + std::chrono::milliseconds(500);
  while (Clock::now() < end) {
    DrainMainThreadCalls();
    EXPECT_FALSE(opener.TakeAnswered().has_value()) << "an open that has not answered was handed over";
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(handed.load(), 0);
  EXPECT_TRUE(opener.ChoicePending());
  EXPECT_EQ(wave::waveOpenWait(open, 0), wave::WAVERR_STILLOPENING);
  // The device answers: the open is handed over, once, as the choice's.
  Loop->StallDevice(wave::WaveDirection::Output, 0, false);
  const auto released = Clock::now();
  while (handed.load() == 0 && Clock::now() - released < std::chrono::seconds(10)) {
    DrainMainThreadCalls();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_GT(handed.load(), 0) << "the answered open was not handed to the main thread";
  std::optional<TALPendingOpen> taken = opener.TakeAnswered();
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->Open, open);
  EXPECT_TRUE(taken->Pick);
  EXPECT_FALSE(opener.TakeAnswered().has_value()) << "handed over twice";
  wave::HWAVEOUT h = nullptr;
  EXPECT_EQ(wave::waveOutOpenTake(taken->Open, &h, nullptr, 0), wave::MMSYSERR_NOERROR);
  EXPECT_EQ(wave::waveOutClose(h), wave::MMSYSERR_NOERROR);
  opener.Stop();
}
