// Sound input on the loopback when captured frames are lost: a capture road
// held past the device's buffers, or a device whose server drops frames in
// the middle of a block.  The block after the loss starts the stream
// downstream again, so that no component below joins sound from both sides.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "devices/ALAudioIn.h"
#include "test_audio_support.h"

using namespace kv;
using namespace kvtest;

namespace {

class AudioInGaps : public ::testing::Test {
public:  // the cases reach the fixture through a reference
  void SetUp() override {
    KvRegisterStreaming();
    SetMainThread();
    Loop = wave::InstallLoopback(wave::DefaultLoopbackConfig());
    Loop->SetInputSignal(0, CountingSignal);
    In = NewComponent<TALAudioIn>();
    In->SetName("ALAudioIn1");
    In->AudioFormat().SetSampleRate(48000);
    ASSERT_TRUE(In->OutputPin().Connect(Sink.Pin));
  }
  void TearDown() override {
    Release();
    In.reset();
    DrainMainThreadCalls();
    wave::RemoveLoopback();
  }

  // Advances the clock a block at a time until ABlocks more blocks have
  // arrived.
  bool CaptureBlocks(size_t ABlocks) {
    const size_t target = Sink.BufferCount() + ABlocks;
    for (size_t step = 0; Sink.BufferCount() < target; ++step) {
      if (step > 2 * ABlocks + 10) return false;
      Loop->AdvanceFrames(1024, 48000);
      if (!Loop->SettleCallbacks()) return false;
    }
    return true;
  }

  // From now on the sink holds the capture thread in the next block it
  // receives, until Release.
  void HoldTheNextBlock() {
    auto held = Held;
    Sink.OnOperation = [held, armed = std::make_shared<bool>(true)](const TOWOperationRef& AOp) {
      if (!*armed || !AOp->IsType<TOWSuppliedBufferOperation>()) return;
      *armed = false;
      held->Reached.set_value();
      held->Go.get_future().wait();
    };
  }
  void Release() {
    if (Held->Released) return;
    Held->Released = true;
    Held->Go.set_value();
  }

  struct THeld {
    std::promise<void> Reached, Go;
    bool Released = false;
  };
  std::shared_ptr<THeld> Held = std::make_shared<THeld>();
  std::shared_ptr<wave::TWaveLoopback> Loop;
  TComponentPtr<TALAudioIn> In;
  RecordingSink Sink;
};

// What the sink received, in order: each block's first and last frame
// number (the counting signal's), and the operations between blocks.
struct TDelivery {
  std::vector<uint16_t> First, Last;     // per block: frame numbers mod 2^15 (the signal's sample / 2)
  std::vector<std::string> Before;       // per block: the operations since the block before ("S" end-stop, "W" start-wave)
  std::string Tail;                      // after the last block
};

TDelivery DeliveryOf(const std::vector<TOWOperationRef>& AOps) {
  TDelivery d;
  std::string between;
  for (const auto& op : AOps) {
    if (op->IsType<TOWSuppliedBufferOperation>()) {
      const auto b = TALAudioBuffer::CreateUniversal(SLOperationData(op));
      const auto* p = reinterpret_cast<const uint16_t*>(b->Read());
      const uint32_t frames = b->GetSize();
      d.First.push_back(static_cast<uint16_t>(p[0] / 2));
      d.Last.push_back(static_cast<uint16_t>(p[2 * (frames - 1)] / 2));
      d.Before.push_back(between);
      between.clear();
    } else if (op->IsType<TOWEndStopOperation>()) {
      between += "S";
    } else if (dynamic_cast<TOWStartWaveOperation*>(op.get())) {
      between += "W";
    }
  }
  d.Tail = between;
  return d;
}

// Each way of losing frames: the blocks before and after the loss count on
// without a break, one end-stop and one start-wave of the stream's format
// go ahead of the first block after the loss, and that block holds only
// frames that followed it (never the frames a block had taken before it).
TEST_F(AudioInGaps, TheBlockAfterLostFramesStartsTheStreamAgain) {
  const struct {
    const char* Name;
    std::function<void(AudioInGaps&)> Lose;
    int LostFrames;  // frames lost between the two blocks; -1: not known in advance, but more than 0
  } cases[] = {
      {"the capture road held past the device's 40 buffers",
       [](AudioInGaps& t) {
         t.HoldTheNextBlock();
         t.Loop->AdvanceFrames(1024, 48000);
         t.Loop->Settle();
         ASSERT_EQ(t.Held->Reached.get_future().wait_for(30s), std::future_status::ready);
         // The 39 other buffers fill, then 5000 frames find none.
         t.Loop->AdvanceFrames(39 * 1024 + 5000, 48000);
         t.Loop->Settle();
         t.Release();
       },
       -1},
      {"the server drops 700 frames in the middle of a block",
       [](AudioInGaps& t) {
         t.Loop->AdvanceFrames(300, 48000);
         t.Loop->Settle();
         t.Loop->DropInputFrames(0, 700);
         t.Loop->Settle();
       },
       300 + 700},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    In->SetEnabled(true);
    ASSERT_TRUE(CaptureBlocks(3));
    c.Lose(*this);
    ASSERT_TRUE(CaptureBlocks(c.LostFrames < 0 ? 45 : 4));
    const TDelivery d = DeliveryOf(Sink.Operations());
    int restarts = 0;
    for (size_t b = 0; b < d.First.size(); ++b) {
      SCOPED_TRACE("block " + std::to_string(b));
      EXPECT_EQ(static_cast<uint16_t>((d.Last[b] - d.First[b]) & 0x7FFF), 1023);  // whole inside
      if (b == 0) {
        EXPECT_EQ(d.Before[b], "W");  // the stream's start
        continue;
      }
      const uint16_t step = static_cast<uint16_t>((d.First[b] - d.Last[b - 1]) & 0x7FFF);
      if (d.Before[b].empty()) {
        EXPECT_EQ(step, 1);
        continue;
      }
      ++restarts;
      EXPECT_EQ(d.Before[b], "SW");
      if (c.LostFrames >= 0)
        EXPECT_EQ(step, c.LostFrames + 1);
      else
        EXPECT_GT(step, 1);
    }
    EXPECT_EQ(restarts, 1);
    EXPECT_EQ(d.Tail, "");
    // The start-wave carries the stream's format.
    for (const auto& op : Sink.Operations()) {
      if (auto* w = dynamic_cast<TOWStartWaveOperation*>(op.get())) {
        EXPECT_EQ(w->WaveFormat.Format.nSamplesPerSec, 48000u);
        EXPECT_EQ(w->WaveFormat.Format.nChannels, 2u);
        EXPECT_EQ(w->WaveFormat.wValidBitsPerSample, 16u);
        EXPECT_FALSE(w->Paused);
      }
    }
    EXPECT_EQ(In->RestartsAfterLoss(), 1u);
    In->SetEnabled(false);
    Sink.OnOperation = nullptr;
    Held = std::make_shared<THeld>();
    Sink.Clear();
    In.reset();
    In = NewComponent<TALAudioIn>();
    In->AudioFormat().SetSampleRate(48000);
    ASSERT_TRUE(In->OutputPin().Connect(Sink.Pin));
  }
}

// A capture that keeps up loses nothing: ten seconds without a restart.
TEST_F(AudioInGaps, ACaptureThatKeepsUpIsNeverStartedAgain) {
  In->SetEnabled(true);
  ASSERT_TRUE(CaptureBlocks((10 * 48000 + 1023) / 1024));
  const TDelivery d = DeliveryOf(Sink.Operations());
  for (size_t b = 1; b < d.Before.size(); ++b) ASSERT_EQ(d.Before[b], "") << "block " << b;
  EXPECT_EQ(In->RestartsAfterLoss(), 0u);
}

}  // namespace
