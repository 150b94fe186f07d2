// Sound input under load: 100 stop / start cycles and 100 device switches
// while the clock runs on another thread and blocks flow on the callback
// thread.  Run under the thread and address sanitizers: no report, no leak,
// one end-stop per stop (and one per restart after lost frames), every block
// whole.
//
// On a busy machine an open may outlast the wave layer's bound: it then goes
// on in the background and capture starts once the device answers, on the
// main thread.  So a start waits, running the main thread's calls, until the
// input captures from the device asked for, and from it alone.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <random>
#include <thread>
#include <vector>

#include "devices/ALAudioIn.h"
#include "test_audio_support.h"

using namespace kv;
using namespace kvtest;

namespace {

class AudioInStress : public ::testing::Test {
protected:
  void SetUp() override {
    KvRegisterStreaming();
    SetMainThread();
    wave::TLoopbackConfig c = wave::DefaultLoopbackConfig();
    c.Inputs.emplace_back().Name = "Second In";
    Loop = wave::InstallLoopback(c);
    Loop->SetInputSignal(0, CountingSignal);
    Loop->SetInputSignal(1, CountingSignal);
    In = NewComponent<TALAudioIn>();
    In->AudioFormat().SetSampleRate(48000);
    ASSERT_TRUE(In->OutputPin().Connect(Sink.Pin));
    // The clock runs about ten times faster than real time.
    Clock = std::thread([this] {
      while (!StopClock.load()) {
        Loop->Advance(1ms);
        std::this_thread::sleep_for(100us);
      }
    });
  }
  void TearDown() override {
    StopClock = true;
    Clock.join();
    In.reset();
    wave::RemoveLoopback();
  }

  // Runs the main thread's calls until APred holds; false after ATimeout.
  static bool MainThreadUntil(const std::function<bool()>& APred, std::chrono::seconds ATimeout) {
    const auto end = std::chrono::steady_clock::now() + ATimeout;
    while (!APred()) {
      if (std::chrono::steady_clock::now() > end) return false;
      DrainMainThreadCalls();
      std::this_thread::sleep_for(200us);
    }
    return true;
  }

  // Just after SetEnabled(true): the input captures, or its open goes on in
  // the background (counted in LateOpens); nothing else.
  ::testing::AssertionResult CapturingOrOpening() {
    if (!In->Enabled()) return ::testing::AssertionFailure() << "not enabled";
    if (In->IsCapturing()) return ::testing::AssertionSuccess();
    if (!In->Opening()) return ::testing::AssertionFailure() << "neither capturing nor opening in the background";
    ++LateOpens;
    return ::testing::AssertionSuccess();
  }

  // Within 10 s the input captures from input device ADevice, with one
  // stream there and none on the other device (a stream of an open given up
  // is closed aside, and may stand a moment longer).
  ::testing::AssertionResult CapturingOn(int ADevice) {
    const auto streams = [&](int ADev) { return Loop->OpenStreams(wave::WaveDirection::Input, ADev); };
    if (MainThreadUntil([&] { return In->IsCapturing() && streams(ADevice) == 1 && streams(1 - ADevice) == 0; }, 10s))
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "after 10 s: capturing " << In->IsCapturing() << ", streams on device "
                                         << ADevice << ": " << streams(ADevice) << ", on device " << 1 - ADevice
                                         << ": " << streams(1 - ADevice);
  }

  // Every block received holds 1024 consecutive frames of the count.
  void ExpectWholeBlocks() {
    const auto buffers = Sink.Buffers();
    for (size_t b = 0; b < buffers.size(); ++b) {
      ASSERT_EQ(buffers[b].size(), 4096u) << "block " << b;
      const auto* p = reinterpret_cast<const int16_t*>(buffers[b].data());
      for (size_t i = 1; i < 2048; ++i)
        ASSERT_EQ(uint16_t(p[i]), uint16_t(uint16_t(p[0]) + i)) << "block " << b << " sample " << i;
    }
  }

  std::shared_ptr<wave::TWaveLoopback> Loop;
  TComponentPtr<TALAudioIn> In;
  RecordingSink Sink;
  std::thread Clock;
  std::atomic<bool> StopClock{false};
  size_t LateOpens = 0;  // starts whose open went on in the background
};

}  // namespace

TEST_F(AudioInStress, HundredStopStartCycles) {
  std::mt19937 random(7);
  size_t stops = 0;
  for (int cycle = 0; cycle < 100; ++cycle) {
    In->SetEnabled(true);
    ASSERT_TRUE(CapturingOrOpening()) << "cycle " << cycle;
    ASSERT_TRUE(CapturingOn(0)) << "cycle " << cycle;
    // Some cycles stop at once, others after blocks have flowed.
    if (cycle % 3 != 0) {
      const size_t before = Sink.BufferCount();
      ASSERT_TRUE(PollUntil([&] { return Sink.BufferCount() > before; }));
    }
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 2000));
    In->SetEnabled(false);
    ++stops;
    ASSERT_FALSE(In->IsOpen());
    // A block captured after lost frames (a callback thread kept from
    // running) restarts the stream downstream: an end-stop of its own.
    ASSERT_EQ(Sink.Count<TOWEndStopOperation>(), stops + In->RestartsAfterLoss()) << "cycle " << cycle;
  }
  EXPECT_EQ(In->HeadersAtDevice(), 0u);
  EXPECT_EQ(Loop->OpenStreams(wave::WaveDirection::Input, 0), 0);
  // One per start, one more for a start whose open went on in the
  // background (sent before the open, and again once it answered), one per
  // restart.
  EXPECT_EQ(Sink.Count<TOWStartWaveOperation>(), 100u + LateOpens + In->RestartsAfterLoss());
  EXPECT_GT(Sink.BufferCount(), 60u);
  ExpectWholeBlocks();
}

// The window's device change: disable, name, enable; every switch stops the
// old device with one end-stop and captures on the new one.  Every 25th
// switch finds its device not answering for a while (stalled past the wave
// layer's bound), so that the open that goes on in the background is taken
// however quiet the machine; every 25th loses captured frames on their way,
// so that a restart's end-stop is counted however quiet the machine.
TEST_F(AudioInStress, HundredDeviceSwitches) {
  In->SetEnabled(true);  // the default device: the loopback's first input
  ASSERT_TRUE(CapturingOrOpening());
  ASSERT_TRUE(CapturingOn(0));
  const char* names[] = {"Second In", "Loopback In"};
  for (int s = 0; s < 100; ++s) {
    const int device = (s + 1) % 2;  // names[s % 2]
    const bool stall = s % 25 == 12;
    In->SetEnabled(false);
    In->Device().SetDeviceName(names[s % 2]);
    if (stall) Loop->StallDevice(wave::WaveDirection::Input, device);
    In->SetEnabled(true);
    const bool opening = In->Opening();
    if (stall) Loop->StallDevice(wave::WaveDirection::Input, device, false);  // answers again
    ASSERT_TRUE(CapturingOrOpening()) << "switch " << s;
    ASSERT_TRUE(!stall || opening) << "switch " << s << ": a device that does not answer is not waited for";
    ASSERT_TRUE(CapturingOn(device)) << "switch " << s;
    if (s % 4 == 0) {
      const size_t before = Sink.BufferCount();
      ASSERT_TRUE(PollUntil([&] { return Sink.BufferCount() > before; }));
    }
    if (s % 25 == 6) {
      // Captured frames lost on their way, after a block: the stream
      // restarts downstream.
      const uint64_t restarts = In->RestartsAfterLoss();
      const size_t before = Sink.BufferCount();
      ASSERT_TRUE(PollUntil([&] { return Sink.BufferCount() > before; }));
      Loop->DropInputFrames(device, 512);
      ASSERT_TRUE(PollUntil([&] { return In->RestartsAfterLoss() > restarts; }, 10s)) << "switch " << s;
    }
  }
  In->SetEnabled(false);
  EXPECT_GE(LateOpens, 4u);
  EXPECT_GE(In->RestartsAfterLoss(), 4u);
  // One end-stop per stop, one per restart after lost frames.
  EXPECT_EQ(Sink.Count<TOWEndStopOperation>(), 101u + In->RestartsAfterLoss());
  EXPECT_EQ(In->HeadersAtDevice(), 0u);
  ExpectWholeBlocks();
}
