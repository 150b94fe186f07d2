// Sound output under load: a producer thread runs 100 streams (start-wave,
// blocks, stop) while the main thread switches devices 100 times and runs the
// calls handed to it, and the clock runs on a third thread.  Run under the
// thread and address sanitizers: no report, no leak, no deadlock, every
// device closed at the end.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "devices/ALAudioOut.h"
#include "test_audio_support.h"

using namespace kv;
using namespace kvtest;
using wave::WaveCall;

namespace {

class AudioOutStress : public ::testing::Test {
protected:
  void SetUp() override {
    KvRegisterStreaming();
    SetMainThread();
    wave::TLoopbackConfig c = wave::DefaultLoopbackConfig();
    c.Outputs.emplace_back().Name = "Second Out";
    Loop = wave::InstallLoopback(c);
    ASSERT_TRUE(LoopbackListed()) << "the loopback's devices were never listed";
    Out = NewComponent<TALAudioOut>();
    ASSERT_TRUE(Source.Connect(Out->InputPin()));
    Clock = std::thread([this] {
      while (!StopClock.load()) {
        Loop->Advance(1ms);
        std::this_thread::sleep_for(100us);
      }
    });
  }
  void TearDown() override {
    StopClock = true;
    if (Clock.joinable()) Clock.join();
    Out.reset();
    DrainMainThreadCalls();
    wave::RemoveLoopback();
  }

  // Runs the main thread's hand-off until AThread has ended.
  void DrainUntilDone(std::thread& AThread, std::atomic<bool>& ADone) {
    const auto end = std::chrono::steady_clock::now() + 240s;
    while (!ADone.load()) {
      DrainMainThreadCalls();
      if (std::chrono::steady_clock::now() > end) {
        std::fprintf(stderr, "producer did not finish: deadlock\n");
        std::_Exit(1);
      }
      std::this_thread::sleep_for(200us);
    }
    AThread.join();
    DrainMainThreadCalls();
  }

  // Closes everything and checks that nothing stays open.
  void ExpectAllClosed() {
    StopClock = true;
    Clock.join();
    Out.reset();
    DrainMainThreadCalls();
    EXPECT_EQ(Loop->OpenStreams(wave::WaveDirection::Output, 0), 0);
    EXPECT_EQ(Loop->OpenStreams(wave::WaveDirection::Output, 1), 0);
    size_t opened = 0;
    for (const auto& r : Loop->Calls()) opened += r.Call == WaveCall::OutOpen && r.Result == 0;
    EXPECT_EQ(opened, CallCount(*Loop, WaveCall::OutClose));
  }

  std::shared_ptr<wave::TWaveLoopback> Loop;
  TestOwner SourceOwner;
  TALOWAudioSourcePin Source{&SourceOwner, nullptr, nullptr,
                             [](TOWPin&, const TGUID&, TOWNotifyState, const TOWOperationRef&) -> TOWNotifyResult {
                               return 0;
                             }};
  TComponentPtr<TALAudioOut> Out;
  std::thread Clock;
  std::atomic<bool> StopClock{false};
};

}  // namespace

// 100 streams, each started, fed and stopped by the producer; a start after
// a stop reopens the device (on the main thread when the callback thread
// dispatches it).
TEST_F(AudioOutStress, HundredStopStartCycles) {
  std::atomic<bool> done{false};
  std::thread producer([&] {
    std::mt19937 random(11);
    const auto format = MakeAudioFormat(48000);
    for (int cycle = 0; cycle < 100; ++cycle) {
      Source.Notify(TOWOperationRef(new TOWStartWaveOperation(&format, false)));
      const int blocks = 1 + int(random() % 24);
      for (int n = 0; n < blocks; ++n) {
        Source.SubmitBuffer(TRef<ISLData>(CountingBlock(format, 1024, uint32_t(n))));
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
      }
      Source.Stop();
      std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
    }
    done = true;
  });
  DrainUntilDone(producer, done);
  ExpectAllClosed();
}

// The window's device change while a stream plays: disable, name, enable.
TEST_F(AudioOutStress, HundredDeviceSwitchesWhilePlaying) {
  std::atomic<bool> done{false}, switching{true};
  const auto format = MakeAudioFormat(48000);
  std::thread producer([&] {
    Source.Notify(TOWOperationRef(new TOWStartWaveOperation(&format, false)));
    uint32_t n = 0;
    while (switching.load()) {
      Source.SubmitBuffer(TRef<ISLData>(CountingBlock(format, 1024, n++)));
      std::this_thread::sleep_for(2ms);
    }
    Source.Stop();
    done = true;
  });
  const char* names[] = {"Second Out", "Loopback Out"};
  std::mt19937 random(5);
  for (int s = 0; s < 100; ++s) {
    Out->SetEnabled(false);
    Out->Device().SetDeviceName(names[s % 2]);
    Out->SetEnabled(true);
    DrainMainThreadCalls();
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 4000));
  }
  switching = false;
  DrainUntilDone(producer, done);
  EXPECT_TRUE(Out->IsOpen());
  ExpectAllClosed();
}
