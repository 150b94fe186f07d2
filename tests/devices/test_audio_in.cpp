// Sound input on the loopback: the start sequence, 10 s of a counting signal
// in whole blocks without gap or repeat, a sink that claims the pacing,
// Enabled written twice, end-stops, operations sent back by sinks, errors.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "devices/ALAudioIn.h"
#include "test_audio_support.h"

using namespace kv;
using namespace kvtest;
using wave::WaveCall;

namespace {

class AudioInTest : public ::testing::Test {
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
    In->SetName("ALAudioIn1");
    In->AudioFormat().SetSampleRate(48000);
    ASSERT_TRUE(In->OutputPin().Connect(Sink.Pin));
  }
  void TearDown() override {
    In.reset();
    DrainMainThreadCalls();
    wave::RemoveLoopback();
  }

  // Advances the clock one block at a time until ABlocks blocks have arrived.
  bool CaptureBlocks(size_t ABlocks, uint32_t ARate = 48000) {
    while (Sink.BufferCount() < ABlocks) {
      const size_t before = Sink.BufferCount();
      Loop->AdvanceFrames(1024, ARate);
      Loop->Settle();
      if (!PollUntil([&] { return Sink.BufferCount() > before; })) return false;
    }
    return true;
  }

  std::shared_ptr<wave::TWaveLoopback> Loop;
  TComponentPtr<TALAudioIn> In;
  RecordingSink Sink;
};

}  // namespace

// A component made in code starts disabled; a start sends the pump request
// (this component, hardware, its priority, rate 1), then the start-wave with
// the format, opens the wave mapper, starts recording and adds 40 buffers.
TEST_F(AudioInTest, StartSequence) {
  EXPECT_FALSE(In->Enabled());
  EXPECT_FALSE(In->IsOpen());
  In->SetPumpPriority(3);
  In->SetEnabled(true);
  EXPECT_TRUE(In->Enabled());
  EXPECT_TRUE(In->IsPump());
  const auto ops = Sink.Operations();
  ASSERT_GE(ops.size(), 2u);
  auto* request = dynamic_cast<TOWPumpRequestOperation*>(ops[0].get());
  ASSERT_NE(request, nullptr);
  EXPECT_EQ(request->Pump, static_cast<TOWPumpObject>(In.get()));
  EXPECT_EQ(request->PumpType, ptHardware);
  EXPECT_EQ(request->PumpPriority, 3u);
  EXPECT_EQ(request->DesiredRate, 1.0);
  auto* start = dynamic_cast<TOWStartWaveOperation*>(ops[1].get());
  ASSERT_NE(start, nullptr);
  EXPECT_FALSE(start->Paused);
  EXPECT_EQ(start->WaveFormat.Format.nSamplesPerSec, 48000u);
  EXPECT_EQ(start->WaveFormat.Format.nChannels, 2u);
  EXPECT_EQ(start->WaveFormat.wValidBitsPerSample, 16u);

  const auto calls = Loop->Calls();
  std::vector<WaveCall> seq;
  for (const auto& r : calls) seq.push_back(r.Call);
  ASSERT_GE(seq.size(), 2u + 2u * 40u);
  EXPECT_EQ(seq[0], WaveCall::InOpen);
  EXPECT_EQ(calls[0].DeviceId, wave::WAVE_MAPPER);
  EXPECT_EQ(calls[0].Flags, 0x30002u);
  EXPECT_EQ(seq[1], WaveCall::InStart);
  for (size_t i = 0; i < 40; ++i) {
    EXPECT_EQ(seq[2 + 2 * i], WaveCall::InPrepareHeader);
    EXPECT_EQ(seq[3 + 2 * i], WaveCall::InAddBuffer);
    EXPECT_EQ(calls[3 + 2 * i].Result, 0u);
  }
  EXPECT_EQ(In->HeadersAtDevice(), 40u);
}

// Ten seconds of a counting signal arrive as 1024-frame blocks that join
// without a gap or a repeated frame, while 40 buffers keep circulating.
TEST_F(AudioInTest, TenSecondsOfCountingWithoutGapOrRepeat) {
  In->SetEnabled(true);
  const size_t blocks = (10 * 48000 + 1023) / 1024;
  ASSERT_TRUE(CaptureBlocks(blocks));
  const auto buffers = Sink.Buffers();
  const auto frames = Sink.BufferFrames();
  ASSERT_GE(buffers.size(), blocks);
  uint64_t sample = 0;
  for (size_t b = 0; b < blocks; ++b) {
    ASSERT_EQ(frames[b], 1024u) << "block " << b;
    ASSERT_EQ(buffers[b].size(), 1024u * 4u) << "block " << b;
    const auto* p = reinterpret_cast<const int16_t*>(buffers[b].data());
    for (size_t i = 0; i < 2048; ++i, ++sample)
      ASSERT_EQ(p[i], int16_t(uint16_t(sample & 0xFFFF))) << "block " << b << " sample " << i;
  }
  EXPECT_TRUE(PollUntil([&] { return In->HeadersAtDevice() == 40u; }));
}

// A sink that claims the pump request takes the pacing: the device is opened
// and started, but no buffer is ever added, so nothing is captured.
TEST_F(AudioInTest, SinkClaimingThePumpMeansNothingIsCaptured) {
  Sink.ClaimPump = true;
  In->SetEnabled(true);
  EXPECT_TRUE(In->Enabled());
  EXPECT_FALSE(In->IsPump());
  EXPECT_TRUE(In->IsOpen());
  EXPECT_EQ(CallCount(*Loop, WaveCall::InStart), 1u);
  EXPECT_EQ(CallCount(*Loop, WaveCall::InAddBuffer), 0u);
  for (int i = 0; i < 20; ++i) {
    Loop->Advance(10ms);
    Loop->Settle();
  }
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(Sink.BufferCount(), 0u);
  EXPECT_EQ(In->HeadersAtDevice(), 0u);
}

// Writing Enabled True while capturing changes nothing.
TEST_F(AudioInTest, EnabledTrueTwiceDoesNothing) {
  In->SetEnabled(true);
  const auto calls = Loop->Calls().size();
  const auto ops = Sink.Operations().size();
  In->SetEnabled(true);
  In->Start();
  EXPECT_EQ(Loop->Calls().size(), calls);
  EXPECT_EQ(Sink.Operations().size(), ops);
  EXPECT_EQ(In->HeadersAtDevice(), 40u);
}

// A stop closes the device and sends exactly one end-stop to every sink;
// the partly filled buffers the reset returns are not submitted.
TEST_F(AudioInTest, StopSendsOneEndStopToEverySink) {
  RecordingSink second;
  ASSERT_TRUE(In->OutputPin().Connect(second.Pin));
  In->SetEnabled(true);
  ASSERT_TRUE(CaptureBlocks(5));
  Loop->AdvanceFrames(500, 48000);  // half a block recorded
  Loop->Settle();
  std::this_thread::sleep_for(20ms);
  const size_t before = Sink.BufferCount();
  In->SetEnabled(false);
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(In->Enabled());
  EXPECT_FALSE(In->IsOpen());
  EXPECT_EQ(In->HeadersAtDevice(), 0u);
  EXPECT_EQ(Loop->OpenStreams(wave::WaveDirection::Input, 0), 0);
  EXPECT_EQ(Sink.BufferCount(), before);
  for (RecordingSink* s : {&Sink, &second}) {
    EXPECT_EQ(s->Count<TOWEndStopOperation>(), 1u);
    EXPECT_EQ(s->Count<TOWStopOperation>(), 1u);  // the end-stop is the only stop
  }
  // Stopping again: nothing more.
  In->Stop();
  EXPECT_EQ(Sink.Count<TOWEndStopOperation>(), 1u);
}

// Operations sent back by a sink: a start-wave reopens the device with its
// format (no recording started, no buffers) and goes on downstream; a stop
// stops capture and goes on; a master pump is answered and kept.
TEST_F(AudioInTest, OperationsFromSinks) {
  In->SetEnabled(true);
  ASSERT_TRUE(CaptureBlocks(2));
  ASSERT_TRUE(PollUntil([&] { return In->HeadersAtDevice() == 40u; }));  // the last block's buffer replaced
  Loop->ClearCalls();
  Sink.Clear();
  const auto format = MakeAudioFormat(44100);
  Sink.Pin.Notify(TOWOperationRef(new TOWStartWaveOperation(&format, false)));
  EXPECT_TRUE(In->IsOpen());
  EXPECT_EQ(CallCount(*Loop, WaveCall::InReset), 2u);  // the stop of the old device
  EXPECT_EQ(CallCount(*Loop, WaveCall::InOpen), 1u);
  EXPECT_EQ(CallCount(*Loop, WaveCall::InStart), 0u);
  EXPECT_EQ(CallCount(*Loop, WaveCall::InAddBuffer), 0u);
  EXPECT_EQ(Sink.Count<TOWEndStopOperation>(), 1u);
  EXPECT_EQ(Sink.Count<TOWStartWaveOperation>(), 1u);

  Sink.Clear();
  Sink.Pin.Notify(TOWOperationRef(new TOWMasterPumpOperation(&Sink)));
  EXPECT_TRUE(Sink.Operations().empty());

  // Enabled was cleared by the stop: a stop from the sink now only passes.
  Sink.Pin.Notify(TOWOperationRef(new TOWStopOperation()));
  EXPECT_EQ(Sink.Count<TOWStopOperation>(), 1u);
  EXPECT_EQ(Sink.Count<TOWEndStopOperation>(), 0u);
  EXPECT_EQ(Loop->OpenStreams(wave::WaveDirection::Input, 0), 1);

  // Another start-wave while disabled: the device left open is closed before
  // the new one opens.
  Sink.Pin.Notify(TOWOperationRef(new TOWStartWaveOperation(&format, false)));
  EXPECT_EQ(Loop->OpenStreams(wave::WaveDirection::Input, 0), 1);
  EXPECT_EQ(CallCount(*Loop, WaveCall::InOpen), 2u);
  EXPECT_EQ(CallCount(*Loop, WaveCall::InClose), 2u);
}

// Errors: an open error raises from the start and leaves Enabled False; the
// next start opens without a stop first.  A start error is reported with its
// own text; an open error that a handler takes is reported alone.
TEST_F(AudioInTest, OpenAndStartErrors) {
  Loop->FailDevice(wave::WaveDirection::Input, 1);
  In->Device().SetDeviceName("Second In");
  try {
    In->SetEnabled(true);
    FAIL() << "no exception";
  } catch (const ESLException& e) {
    EXPECT_STREQ(e.what(), "Can't open audio device. - 6 - 6");
  }
  EXPECT_FALSE(In->Enabled());
  EXPECT_EQ(In->HeadersAtDevice(), 0u);

  Loop->FailDevice(wave::WaveDirection::Input, 1, false);
  In->SetEnabled(true);
  EXPECT_TRUE(In->Enabled());
  EXPECT_EQ(Loop->OpenStreams(wave::WaveDirection::Input, 1), 1);
  ASSERT_TRUE(CaptureBlocks(3));

  In->SetEnabled(false);
  std::vector<std::string> errors;
  In->SetOnError([&](TLockComponent*, const std::string& AText, int32_t ACode, bool& AHandled) {
    errors.push_back(ALFormatDeviceError(AText, ACode));
    AHandled = true;
  });
  Loop->FailCall(WaveCall::InStart, wave::MMSYSERR_NOMEM);
  In->SetEnabled(true);
  EXPECT_EQ(errors, (std::vector<std::string>{"Can't start audio device. - 7 - 7"}));

  // An open error the handler took starts nothing: it is the only report.
  In->SetEnabled(false);
  errors.clear();
  Loop->FailCall(WaveCall::InOpen, wave::WAVERR_BADFORMAT);
  In->SetEnabled(true);
  EXPECT_EQ(errors, (std::vector<std::string>{"Can't open audio device. - 32 - 20"}));
  EXPECT_EQ(In->HeadersAtDevice(), 0u);
  In->SetOnError(nullptr);  // the handler's list goes with this test
}

// The second reset of a stop fails: the error is reported with the
// parameter section free (another thread can take it meanwhile), the headers
// are gone and the component is usable afterwards.
TEST_F(AudioInTest, SecondResetErrorIsReportedOutsideTheParameterSection) {
  // The second reset fails; everything else goes to the loopback's tap.
  auto resets = std::make_shared<std::atomic<int>>(0);
  wave::InstallCallTap(
      [loop = Loop, resets](WaveCall ACall, wave::MMRESULT& AResult) {
        if (ACall == WaveCall::InReset && ++*resets == 2) {
          AResult = wave::MMSYSERR_ERROR;
          return true;
        }
        return loop->InjectFault(ACall, AResult);
      },
      [loop = Loop](const wave::WaveCallRecord& ARecord) { loop->LogCall(ARecord); });
  In->SetEnabled(true);
  ASSERT_TRUE(CaptureBlocks(2));
  bool sectionFree = false;
  std::atomic<bool> probed{false};
  std::thread probe;
  std::vector<std::string> errors;
  In->SetOnError([&](TLockComponent*, const std::string& AText, int32_t ACode, bool& AHandled) {
    errors.push_back(ALFormatDeviceError(AText, ACode));
    // Another thread takes the parameter section while the report runs.
    probe = std::thread([&] {
      In->HeadersAtDevice();
      probed = true;
    });
    sectionFree = PollUntil([&] { return probed.load(); }, 10s);
    AHandled = true;
  });
  In->SetEnabled(false);
  if (probe.joinable()) probe.join();
  EXPECT_EQ(errors, (std::vector<std::string>{"Can't restart audio device. - 1 - 1"}));
  EXPECT_TRUE(sectionFree);
  EXPECT_EQ(In->HeadersAtDevice(), 0u);
  EXPECT_FALSE(In->IsOpen());
  // The handle the failed reset left open is closed at the latest with the component.
  In.reset();
  EXPECT_EQ(Loop->OpenStreams(wave::WaveDirection::Input, 0), 0);
}

TEST_F(AudioInTest, DeviceListAndNamedDevice) {
  EXPECT_EQ(In->Device().GetDeviceList(), (std::vector<std::string>{"Loopback In", "Second In"}));
  In->Device().SetDeviceName("Second In");
  In->SetEnabled(true);
  const auto calls = Loop->Calls();
  auto open = std::find_if(calls.begin(), calls.end(), [](const auto& r) { return r.Call == WaveCall::InOpen; });
  ASSERT_NE(open, calls.end());
  EXPECT_EQ(open->DeviceId, 1u);
  EXPECT_EQ(open->Flags, 0x30006u);
  EXPECT_EQ(Loop->OpenStreams(wave::WaveDirection::Input, 1), 1);
}

// Loaded with its owner, the input starts capturing when the loading ends
// (Enabled writes during the loading start nothing); destroying it stops
// capture with an end-stop.
TEST_F(AudioInTest, LoadedComponentStartsWhenLoadingEnds) {
  RecordingSink sink;
  auto owner = NewComponent<TLockComponent>();
  owner->BeginLoading();
  auto* loaded = NewOwnedComponent<TALAudioIn>(*owner);
  loaded->AudioFormat().SetSampleRate(48000);
  ASSERT_TRUE(loaded->OutputPin().Connect(sink.Pin));
  loaded->SetEnabled(false);
  loaded->SetEnabled(true);
  EXPECT_EQ(CallCount(*Loop, WaveCall::InOpen), 0u);
  EXPECT_EQ(sink.Operations().size(), 0u);
  owner->EndLoading();
  EXPECT_TRUE(loaded->Enabled());
  EXPECT_TRUE(loaded->IsOpen());
  EXPECT_EQ(loaded->HeadersAtDevice(), 40u);
  EXPECT_EQ(sink.Count<TOWStartWaveOperation>(), 1u);
  owner.reset();
  EXPECT_EQ(sink.Count<TOWEndStopOperation>(), 1u);
  EXPECT_EQ(Loop->OpenStreams(wave::WaveDirection::Input, 0), 0);
}

// A start whose device is gone is reported once and starts nothing more; the
// device is tried again every RetryInterval (reporting nothing) until it
// captures; a stop gives it up, and a refused format is not tried again.
TEST_F(AudioInTest, AStartThatCannotOpenIsTriedAgainUntilTheDeviceIsBack) {
  In->SetRetryInterval(20);
  int reports = 0;
  In->SetOnError([&](TLockComponent*, const std::string&, int32_t, bool& AHandled) {
    ++reports;
    AHandled = true;
  });
  Loop->FailDevice(wave::WaveDirection::Input, 0);
  In->SetEnabled(true);
  EXPECT_FALSE(In->IsCapturing());
  EXPECT_TRUE(In->Retrying());
  EXPECT_EQ(reports, 1);  // the open; no start of a device that is not there
  EXPECT_EQ(CallCount(*Loop, WaveCall::InStart), 0u);
  const int opens = Loop->OpenAttempts();
  ASSERT_TRUE(PollUntil([&] {
    DrainMainThreadCalls();
    return Loop->OpenAttempts() >= opens + 3;
  }));
  EXPECT_FALSE(In->IsCapturing());
  EXPECT_EQ(reports, 1);  // the tries report nothing
  Loop->FailDevice(wave::WaveDirection::Input, 0, false);
  ASSERT_TRUE(PollUntil([&] {
    DrainMainThreadCalls();
    return In->IsCapturing();
  }));
  EXPECT_FALSE(In->Retrying());
  EXPECT_TRUE(In->Enabled());
  EXPECT_EQ(In->HeadersAtDevice(), size_t(TALAudioIn::kBufferCount));
  ASSERT_TRUE(CaptureBlocks(Sink.BufferCount() + 3));

  // Stopped while tried again: given up.
  In->SetEnabled(false);
  Loop->FailDevice(wave::WaveDirection::Input, 0);
  In->SetEnabled(true);
  EXPECT_TRUE(In->Retrying());
  In->SetEnabled(false);
  EXPECT_FALSE(In->Retrying());
  // A refused format: not tried again.
  Loop->ClearFaults();
  Loop->FailCall(WaveCall::InOpen, wave::WAVERR_BADFORMAT, wave::TFaultMode::Always);
  In->SetEnabled(true);
  EXPECT_FALSE(In->IsCapturing());
  EXPECT_FALSE(In->Retrying());
}
