// A capture road slower than its device: the input's callback thread runs
// one block after another with no pause, holding the input's parameter
// section for each.  A stop from another thread still gets in after the
// block in hand, and the blocks go on being whole and in order; a thread
// that reads the input's state gets in between two blocks, and the road
// keeps its pace meanwhile.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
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
      if (!RoadFreed.load()) std::this_thread::sleep_for(kRoadCost);
      ++Blocks;
    };
    ASSERT_TRUE(In->OutputPin().Connect(Sink.Pin));
  }
  void TearDown() override {
    RoadFreed = true;  // whatever a test left waiting goes through
    In.reset();
    DrainMainThreadCalls();
    wave::RemoveLoopback();
  }

  // Runs AWork on this thread, bounded: when it has not returned after
  // ABound, a watchdog frees the road (its blocks then cost nothing, and
  // the device's backlog goes through at once) so that AWork ends and the
  // test can say what it waited for.  True when AWork returned within the
  // bound.
  bool Bounded(const std::function<void()>& AWork, std::chrono::seconds ABound) {
    std::atomic<bool> done{false};
    std::atomic<bool> late{false};
    std::thread watchdog([&] {
      if (PollUntil([&] { return done.load(); }, ABound)) return;
      late = true;
      RoadFreed = true;
      if (PollUntil([&] { return done.load(); }, 10s)) return;
      std::fprintf(stderr, "still waiting 10 s after the capture road was freed\n");
      std::_Exit(1);
    });
    AWork();
    done = true;
    watchdog.join();
    return !late.load();
  }

  std::shared_ptr<wave::TWaveLoopback> Loop;
  TComponentPtr<TALAudioIn> In;
  RecordingSink Sink;
  std::atomic<int> Blocks{0};
  std::atomic<bool> RoadFreed{false};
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
    ASSERT_TRUE(PollUntil([&] { return Blocks.load() >= before + 3; }));
    const auto start = Clock::now();
    ASSERT_TRUE(Bounded([&] { In->SetEnabled(false); }, 3s))
        << "the stop still waited for the input's section after 3 s: the capture road, behind its device, took "
           "it again block after block";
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

// A thread that reads the input's state every 5 ms while the road runs
// behind (as the window asks whether the input captures) waits for one
// block at the most, so in two seconds it reads at least 20 times (one
// block in hand, 60 ms, and 5 ms between reads: 30 at the most); and the
// road keeps its pace of a block every 60 ms, at least 16 in the two
// seconds (33 at its pace; a road that waited a second for each reader
// would bring 2).
TEST_F(CaptureBehind, AReaderBetweenTheBlocksKeepsTheRoadsPace) {
  In->SetEnabled(true);
  ASSERT_TRUE(PollUntil([&] { return Blocks.load() >= 3; }, 10s)) << "waited 10 s for the first three blocks";
  std::atomic<bool> reading{true};
  std::atomic<int> reads{0};
  std::thread reader([&] {
    while (reading.load()) {
      (void)In->HeadersAtDevice();
      ++reads;
      std::this_thread::sleep_for(5ms);
    }
  });
  const int before = Blocks.load();
  std::this_thread::sleep_for(2s);
  const int blocks = Blocks.load() - before;
  const int read = reads.load();
  reading = false;
  const bool joined = Bounded([&] { reader.join(); }, 2s);
  GTEST_LOG_(INFO) << read << " reads and " << blocks << " blocks in 2 s";
  EXPECT_TRUE(joined) << "the reader still waited for the input's section 2 s after the last look";
  EXPECT_GE(read, 20) << "the reader got in " << read << " times in 2 s: the road took the section again and again";
  EXPECT_GE(blocks, 16) << "the road brought " << blocks << " blocks in 2 s, each waiting for the reader";
  ASSERT_TRUE(Bounded([&] { In->SetEnabled(false); }, 3s)) << "the stop still waited for the input's section after 3 s";
}
