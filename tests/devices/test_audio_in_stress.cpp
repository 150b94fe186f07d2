// Sound input under load: 100 stop / start cycles and 100 device switches
// while the clock runs on another thread and blocks flow on the callback
// thread.  Run under the thread and address sanitizers: no report, no leak,
// one end-stop per stop, every block whole.
#include <gtest/gtest.h>

#include <atomic>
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
};

}  // namespace

TEST_F(AudioInStress, HundredStopStartCycles) {
  std::mt19937 random(7);
  size_t stops = 0;
  for (int cycle = 0; cycle < 100; ++cycle) {
    In->SetEnabled(true);
    ASSERT_TRUE(In->Enabled());
    // Some cycles stop at once, others after blocks have flowed.
    if (cycle % 3 != 0) {
      const size_t before = Sink.BufferCount();
      ASSERT_TRUE(WaitUntil([&] { return Sink.BufferCount() > before; }));
    }
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 2000));
    In->SetEnabled(false);
    ++stops;
    ASSERT_FALSE(In->IsOpen());
    ASSERT_EQ(Sink.Count<TOWEndStopOperation>(), stops);
  }
  EXPECT_EQ(In->HeadersAtDevice(), 0u);
  EXPECT_EQ(Loop->OpenStreams(wave::WaveDirection::Input, 0), 0);
  EXPECT_EQ(Sink.Count<TOWStartWaveOperation>(), 100u);
  EXPECT_GT(Sink.BufferCount(), 60u);
  ExpectWholeBlocks();
}

// The window's device change: disable, name, enable; every switch stops the
// old device with one end-stop and captures on the new one.
TEST_F(AudioInStress, HundredDeviceSwitches) {
  In->SetEnabled(true);
  const char* names[] = {"Second In", "Loopback In"};
  for (int s = 0; s < 100; ++s) {
    In->SetEnabled(false);
    In->Device().SetDeviceName(names[s % 2]);
    In->SetEnabled(true);
    ASSERT_EQ(Loop->OpenStreams(wave::WaveDirection::Input, (s + 1) % 2), 1) << "switch " << s;
    ASSERT_EQ(Loop->OpenStreams(wave::WaveDirection::Input, s % 2), 0) << "switch " << s;
    if (s % 4 == 0) {
      const size_t before = Sink.BufferCount();
      ASSERT_TRUE(WaitUntil([&] { return Sink.BufferCount() > before; }));
    }
  }
  In->SetEnabled(false);
  EXPECT_EQ(Sink.Count<TOWEndStopOperation>(), 101u);
  EXPECT_EQ(In->HeadersAtDevice(), 0u);
  ExpectWholeBlocks();
}
