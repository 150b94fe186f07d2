// A capture road slower than its device: the input's callback thread runs
// one block after another with no pause, holding the input's parameter
// section for each.  A stop from another thread still gets in after the
// block in hand, and the blocks go on being whole and in order.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "devices/ALAudioIn.h"
#include "test_audio_support.h"

using namespace kv;
using namespace kvtest;

namespace {

using Clock = std::chrono::steady_clock;

// Each block costs the road 60 ms: three times what the device takes to
// fill one (1024 frames at 48000 Hz, 21.3 ms).
constexpr auto kRoadCost = std::chrono::milliseconds(60);

class CaptureBehind : public ::testing::Test {
protected:
  void SetUp() override {
    KvRegisterStreaming();
    SetMainThread();
    wave::TLoopbackConfig c = wave::DefaultLoopbackConfig();
    c.SteppedClock = false;
    Loop = wave::InstallLoopback(c);
    Loop->SetInputSignal(0, CountingSignal);
    In = NewComponent<TALAudioIn>();
    In->AudioFormat().SetSampleRate(48000);
    Sink.OnOperation = [this](const TOWOperationRef& AOp) {
      if (!AOp->IsType<TOWSuppliedBufferOperation>()) return;
      std::this_thread::sleep_for(kRoadCost);
      ++Blocks;
    };
    ASSERT_TRUE(In->OutputPin().Connect(Sink.Pin));
  }
  void TearDown() override {
    In.reset();
    DrainMainThreadCalls();
    wave::RemoveLoopback();
  }

  std::shared_ptr<wave::TWaveLoopback> Loop;
  TComponentPtr<TALAudioIn> In;
  RecordingSink Sink;
  std::atomic<int> Blocks{0};
};

}  // namespace

// Five stops, each once the road has fallen behind: every one returns
// within a second (a block in hand, 60 ms, and the stop's own work), and the
// input then stays quiet.
TEST_F(CaptureBehind, AStopGetsInAfterTheBlockInHand) {
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    const int before = Blocks.load();
    In->SetEnabled(true);
    // Three blocks in, the device has filled seven: the road runs without a pause.
    ASSERT_TRUE(WaitUntil([&] { return Blocks.load() >= before + 3; }));
    const auto start = Clock::now();
    In->SetEnabled(false);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    EXPECT_LT(ms, 1000.0) << "the stop waited for the capture road";
    EXPECT_FALSE(In->IsOpen());
    const int after = Blocks.load();
    std::this_thread::sleep_for(2 * kRoadCost);
    EXPECT_LE(Blocks.load(), after + 1) << "blocks went on after the stop";
  }
  // Every block holds 1024 consecutive frames of the count.
  const auto buffers = Sink.Buffers();
  ASSERT_GE(buffers.size(), 15u);
  for (size_t b = 0; b < buffers.size(); ++b) {
    ASSERT_EQ(buffers[b].size(), 4096u) << "block " << b;
    const auto* p = reinterpret_cast<const int16_t*>(buffers[b].data());
    for (size_t i = 1; i < 2048; ++i)
      ASSERT_EQ(uint16_t(p[i]), uint16_t(uint16_t(p[0]) + i)) << "block " << b << " sample " << i;
  }
}
