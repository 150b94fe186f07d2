// Sound output on the loopback: prefill, what the device plays, short
// streams, disabled streams, OnQueueEmpty, open errors and the retry,
// closing against the callback thread, pacing.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "devices/ALAudioOut.h"
#include "test_audio_support.h"

using namespace kv;
using namespace kvtest;
using wave::WaveCall;

namespace {

class AudioOutTest : public ::testing::Test {
protected:
  void SetUp() override {
    KvRegisterStreaming();
    SetMainThread();
    Loop = wave::InstallLoopback(Config());
    Out = NewComponent<TALAudioOut>();
    Out->SetName("ALAudioOut1");
    ASSERT_TRUE(Source.Connect(Out->InputPin()));
  }
  void TearDown() override {
    Out.reset();
    DrainMainThreadCalls();
    wave::RemoveLoopback();
  }
  virtual wave::TLoopbackConfig Config() {
    wave::TLoopbackConfig c = wave::DefaultLoopbackConfig();
    c.Outputs.emplace_back().Name = "Second Out";
    return c;
  }

  void StartWave(const TALWaveFormatExtensible& AFormat) {
    Source.Notify(TOWOperationRef(new TOWStartWaveOperation(&AFormat, false)));
  }
  // Submits a counting block and remembers its bytes as expected output.
  void Submit(const TALWaveFormatExtensible& AFormat, uint32_t AFrames = 1024) {
    auto b = CountingBlock(AFormat, AFrames, FNext);
    FNext += AFrames * AFormat.Format.nChannels;
    const auto bytes = BytesOf(b);
    Expected.insert(Expected.end(), bytes.begin(), bytes.end());
    Source.SubmitBuffer(TRef<ISLData>(b));
  }
  // Runs the clock until the device has played everything expected.
  bool PlayOut(int ADevice = 0) {
    return AdvanceUntil(*Loop, [&] { return Loop->Played(ADevice).size() >= Expected.size(); });
  }

  std::shared_ptr<wave::TWaveLoopback> Loop;
  TestOwner SourceOwner;
  std::function<void(const TOWOperationRef&)> Upstream;  // operations coming back from the output
  TALOWAudioSourcePin Source{&SourceOwner, nullptr, nullptr,
                             [this](TOWPin&, const TGUID&, TOWNotifyState, const TOWOperationRef& AOp) -> TOWNotifyResult {
                               if (Upstream) Upstream(AOp);
                               return 0;
                             }};
  TComponentPtr<TALAudioOut> Out;
  std::vector<uint8_t> Expected;
  uint32_t FNext = 0;
};

struct PrefillCase {
  uint32_t Rate;
  uint32_t Prefill;
  int StartBlock;  // the block after which playback starts
};

std::ostream& operator<<(std::ostream& o, const PrefillCase& c) {
  return o << c.Rate << " Hz, prefill " << c.Prefill << " ms";
}

class AudioOutPrefill : public AudioOutTest, public ::testing::WithParamInterface<PrefillCase> {};

}  // namespace

// Every 1024-frame block counts its whole milliseconds (21 at 48000 Hz, 23 at
// 44100, 10 at 96000, 5 at 192000); playback starts with the block that
// takes the sum past the prefill, and the device then plays exactly the
// bytes submitted, in order.
TEST_P(AudioOutPrefill, PlaybackStartsAfterThePrefillAndPlaysEveryByte) {
  const PrefillCase& c = GetParam();
  Out->SetPrefillInterval(c.Prefill);
  const auto format = MakeFormat(c.Rate);
  StartWave(format);
  ASSERT_TRUE(Out->IsOpen());
  EXPECT_TRUE(Out->IsPaused());
  for (int n = 1; n <= c.StartBlock; ++n) {
    Submit(format);
    const size_t restarts = CallCount(*Loop, WaveCall::OutRestart);
    if (n < c.StartBlock) {
      ASSERT_EQ(restarts, 0u) << "block " << n;
      ASSERT_FALSE(Out->PrefillDone()) << "block " << n;
      ASSERT_EQ(Out->HeadersAtDevice(), size_t(n)) << "paused: every block waits at the device";
    } else {
      EXPECT_EQ(restarts, 1u) << "block " << n;
      EXPECT_TRUE(Out->PrefillDone());
      EXPECT_FALSE(Out->IsPaused());
    }
  }
  for (int n = 0; n < 5; ++n) Submit(format);
  Source.Stop();
  ASSERT_TRUE(PlayOut());
  EXPECT_TRUE(Loop->Played(0) == Expected) << "played " << Loop->Played(0).size() << " of " << Expected.size();
  EXPECT_EQ(CallCount(*Loop, WaveCall::OutRestart), 1u);
}

INSTANTIATE_TEST_SUITE_P(Rates, AudioOutPrefill,
                         ::testing::Values(PrefillCase{48000, 300, 15}, PrefillCase{44100, 300, 14},
                                           PrefillCase{96000, 300, 31}, PrefillCase{192000, 300, 61},
                                           PrefillCase{48000, 0, 1}),
                         [](const ::testing::TestParamInfo<PrefillCase>& i) {
                           return std::to_string(i.param.Rate) + "Hz_Prefill" + std::to_string(i.param.Prefill);
                         });

// The device is opened paused on the wave mapper with the stream's format.
TEST_F(AudioOutTest, OpensPausedOnTheWaveMapper) {
  StartWave(MakeFormat(48000));
  ASSERT_TRUE(Out->IsOpen());
  const auto calls = Loop->Calls();
  auto open = std::find_if(calls.begin(), calls.end(), [](const auto& r) { return r.Call == WaveCall::OutOpen; });
  ASSERT_NE(open, calls.end());
  EXPECT_EQ(open->DeviceId, wave::WAVE_MAPPER);
  EXPECT_EQ(open->Flags, 0x30002u);
  EXPECT_EQ(open->Result, 0u);
  EXPECT_EQ(CallCount(*Loop, WaveCall::OutPause), 1u);

  // A named device adds WAVE_MAPPED.
  Out->SetEnabled(false);
  Out->Device().SetDeviceName("Second Out");
  Loop->ClearCalls();
  Out->SetEnabled(true);
  const auto again = Loop->Calls();
  open = std::find_if(again.begin(), again.end(), [](const auto& r) { return r.Call == WaveCall::OutOpen; });
  ASSERT_NE(open, again.end());
  EXPECT_EQ(open->DeviceId, 1u);
  EXPECT_EQ(open->Flags, 0x30006u);
  EXPECT_EQ(Loop->OpenStreams(wave::WaveDirection::Output, 1), 1);
  EXPECT_EQ(Loop->OpenStreams(wave::WaveDirection::Output, 0), 0);
}

// A stream shorter than the prefill is played all the same: its stop starts
// the paused device.
TEST_F(AudioOutTest, ShortStreamPlaysOnItsStop) {
  const auto format = MakeFormat(48000);
  StartWave(format);
  for (int n = 0; n < 5; ++n) Submit(format);
  EXPECT_EQ(CallCount(*Loop, WaveCall::OutRestart), 0u);
  Source.Stop();
  EXPECT_EQ(CallCount(*Loop, WaveCall::OutRestart), 1u);
  ASSERT_TRUE(PlayOut());
  EXPECT_TRUE(Loop->Played(0) == Expected);
}

// Disabled: buffers are dropped, the last start-wave's format is kept and
// used when the output is enabled (the device takes 44100 Hz only); a stop
// forgets it.
TEST_F(AudioOutTest, DisabledDropsBuffersButRemembersTheFormat) {
  wave::TLoopbackConfig only = wave::DefaultLoopbackConfig();
  only.Outputs[0].Rates = {44100};
  Out.reset();
  wave::RemoveLoopback();
  Loop = wave::InstallLoopback(only);
  Out = NewComponent<TALAudioOut>();
  ASSERT_TRUE(Source.Connect(Out->InputPin()));

  Out->SetEnabled(false);
  const auto format = MakeFormat(44100);
  StartWave(format);
  for (int n = 0; n < 3; ++n) Source.SubmitBuffer(TRef<ISLData>(CountingBlock(format, 1024, 7)));
  EXPECT_EQ(CallCount(*Loop, WaveCall::OutOpen), 0u);
  EXPECT_EQ(CallCount(*Loop, WaveCall::OutWrite), 0u);
  ASSERT_TRUE(Out->StoredWaveFormat().has_value());
  EXPECT_EQ(Out->StoredWaveFormat()->Format.nSamplesPerSec, 44100u);

  Out->SetEnabled(true);
  ASSERT_TRUE(Out->IsOpen());
  EXPECT_TRUE(Out->IsPaused());
  for (int n = 0; n < 20; ++n) Submit(format);
  ASSERT_TRUE(PlayOut());
  EXPECT_TRUE(Loop->Played(0) == Expected);

  Out->SetEnabled(false);
  Source.Stop();
  EXPECT_FALSE(Out->StoredWaveFormat().has_value());
}

// OnQueueEmpty is posted to the main thread, once each time the device runs dry.
TEST_F(AudioOutTest, QueueEmptyIsPostedToTheMainThread) {
  std::vector<std::thread::id> calls;
  Out->SetOnQueueEmpty([&](TLockComponent* ASender) {
    EXPECT_EQ(ASender, Out.get());
    calls.push_back(std::this_thread::get_id());
  });
  const auto format = MakeFormat(48000);
  for (int burst = 1; burst <= 2; ++burst) {
    StartWave(format);
    for (int n = 0; n < 3; ++n) Submit(format);
    Source.Stop();
    ASSERT_TRUE(PlayOut());
    ASSERT_TRUE(WaitUntil([&] { return PendingMainThreadCalls() > 0; }));
    EXPECT_EQ(calls.size(), size_t(burst - 1));  // nothing ran inline on the callback thread
    DrainMainThreadCalls();
    ASSERT_EQ(calls.size(), size_t(burst));
    EXPECT_EQ(calls.back(), std::this_thread::get_id());
  }
}

// An open error is reported; the output then holds no device, writes nothing
// and queues nothing; setting the device again and enabling opens afresh.
TEST_F(AudioOutTest, OpenErrorLeavesTheOutputClosedAndTheRetryWorks) {
  Loop->FailDevice(wave::WaveDirection::Output, 1);
  Out->SetEnabled(false);
  const auto format = MakeFormat(48000);
  StartWave(format);
  Out->Device().SetDeviceName("Second Out");
  try {
    Out->SetEnabled(true);
    FAIL() << "no exception";
  } catch (const ESLException& e) {
    EXPECT_STREQ(e.what(), "Can't open audio device. - 6 - 6");
  }
  EXPECT_FALSE(Out->IsOpen());
  Loop->ClearCalls();
  for (int n = 0; n < 40; ++n) Source.SubmitBuffer(TRef<ISLData>(CountingBlock(format, 1024, 0)));
  EXPECT_EQ(Out->HeadersAtDevice(), 0u);
  EXPECT_EQ(Out->QueuedOperations(), 0);
  EXPECT_TRUE(Loop->Calls().empty());  // no write, restart or reset on a dead handle

  // The window's retry: disable, name a device, enable.
  Out->SetEnabled(false);
  Out->Device().SetDeviceName("Loopback Out");
  EXPECT_NO_THROW(Out->SetEnabled(true));
  ASSERT_TRUE(Out->IsOpen());
  for (int n = 0; n < 16; ++n) Submit(format);
  ASSERT_TRUE(PlayOut(0));
  EXPECT_TRUE(Loop->Played(0) == Expected);

  // The failed device, restored, opens on the next retry as well.
  Loop->FailDevice(wave::WaveDirection::Output, 1, false);
  Out->SetEnabled(false);
  Out->Device().SetDeviceName("Second Out");
  EXPECT_NO_THROW(Out->SetEnabled(true));
  EXPECT_TRUE(Out->IsOpen());
  EXPECT_EQ(Loop->OpenStreams(wave::WaveDirection::Output, 1), 1);
}

// With OnError marking the error handled nothing is raised and the output
// goes on as after a raised error.
TEST_F(AudioOutTest, HandledOpenErrorContinues) {
  std::vector<std::string> errors;
  Out->SetOnError([&](TLockComponent*, const std::string& AText, int32_t ACode, bool& AHandled) {
    errors.push_back(ALFormatDeviceError(AText, ACode));
    AHandled = true;
  });
  Loop->FailCall(WaveCall::OutOpen, wave::WAVERR_BADFORMAT);
  const auto format = MakeFormat(48000);
  EXPECT_NO_THROW(StartWave(format));
  EXPECT_EQ(errors, (std::vector<std::string>{"Can't open audio device. - 32 - 20"}));
  EXPECT_FALSE(Out->IsOpen());
  for (int n = 0; n < 20; ++n) Source.SubmitBuffer(TRef<ISLData>(CountingBlock(format, 1024, 0)));
  EXPECT_EQ(CallCount(*Loop, WaveCall::OutWrite), 0u);
  EXPECT_EQ(errors.size(), 1u);
}

// A failing pause after the open is reported with its own text; the device
// stays open.
TEST_F(AudioOutTest, PauseErrorIsReported) {
  Loop->FailCall(WaveCall::OutPause, wave::MMSYSERR_ERROR);
  std::vector<std::string> errors;
  Out->SetOnError([&](TLockComponent*, const std::string& AText, int32_t ACode, bool& AHandled) {
    errors.push_back(ALFormatDeviceError(AText, ACode));
    AHandled = true;
  });
  StartWave(MakeFormat(48000));
  EXPECT_EQ(errors, (std::vector<std::string>{"Can't pause audio device. - 1 - 1"}));
  EXPECT_TRUE(Out->IsOpen());
}

// Closing while the callback thread is in its last step: the thread's
// dispatch (here a block the pacer submits from the thread, after the close
// has begun) never waits for the closer, so the close completes.
TEST_F(AudioOutTest, CloseDoesNotWaitForTheCallbackThreadsDispatch) {
  Out->MasterPumping().SetEnabled(true);
  const auto format = MakeFormat(48000);
  const auto mainThread = std::this_thread::get_id();
  std::atomic<bool> inCallback{false}, closing{false}, submitted{false};
  Upstream = [&](const TOWOperationRef& AOp) {
    if (!AOp->IsType<TOWMasterPumpOperation>() || std::this_thread::get_id() == mainThread) return;
    if (inCallback.exchange(true)) return;
    WaitUntil([&] { return closing.load(); });
    std::this_thread::sleep_for(100ms);  // the closer holds its stop section by now
    Source.SubmitBuffer(TRef<ISLData>(CountingBlock(format, 1024, 0)));
    submitted = true;
  };
  StartWave(format);
  TRef<TOWPumpRequestOperation> request(new TOWPumpRequestOperation());
  Source.Notify(TOWOperationRef(request));
  ASSERT_EQ(request->Pump, static_cast<TOWPumpObject>(Out.get()));
  EXPECT_EQ(request->PumpType, ptHardware);
  EXPECT_TRUE(Out->IsPump());
  for (int n = 0; n < 16; ++n) Submit(format);
  ASSERT_TRUE(AdvanceUntil(*Loop, [&] { return inCallback.load(); }));
  closing = true;
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    Out->Close();
    closed = true;
  });
  if (!WaitUntil([&] { return closed.load(); }, 60s)) {
    std::fprintf(stderr, "close deadlocked against the callback thread\n");
    std::_Exit(1);
  }
  closer.join();
  EXPECT_TRUE(submitted.load());
  EXPECT_FALSE(Out->IsOpen());
  EXPECT_FALSE(Out->IsPump());
}

// Pacing: a pump request is claimed only when MasterPumping is enabled and no
// hardware pump of at least this priority holds it; the claim probes the
// device; the start pump asks for two blocks, every completion for one more.
TEST_F(AudioOutTest, PacingElectionAndPumps) {
  const auto format = MakeFormat(48000);
  StartWave(format);
  TRef<TOWPumpRequestOperation> off(new TOWPumpRequestOperation());
  Source.Notify(TOWOperationRef(off));
  EXPECT_EQ(off->Pump, nullptr);
  EXPECT_EQ(CallCount(*Loop, WaveCall::OutOpen), 1u);  // no probe

  Out->MasterPumping().SetEnabled(true);
  Out->MasterPumping().SetPriority(5);
  int held = 0;
  TRef<TOWPumpRequestOperation> higher(new TOWPumpRequestOperation(&held, ptHardware, 5, 0.0));
  Source.Notify(TOWOperationRef(higher));
  EXPECT_EQ(higher->Pump, static_cast<TOWPumpObject>(&held));

  const auto calls = Loop->Calls().size();
  TRef<TOWPumpRequestOperation> lower(new TOWPumpRequestOperation(&held, ptHardware, 4, 0.0));
  Source.Notify(TOWOperationRef(lower));
  EXPECT_EQ(lower->Pump, static_cast<TOWPumpObject>(Out.get()));
  EXPECT_EQ(lower->PumpPriority, 5u);
  const auto probe = Loop->Calls();
  ASSERT_GT(probe.size(), calls);
  EXPECT_EQ(probe[calls].Call, WaveCall::OutOpen);  // the probe open, then its close
  EXPECT_EQ(probe.back().Call, WaveCall::OutClose);

  std::atomic<int> pumps{0};
  Upstream = [&](const TOWOperationRef& AOp) { pumps += AOp->IsType<TOWMasterPumpOperation>(); };
  Source.Notify(TOWOperationRef(new TOWStartPumpOperation(Out.get())));
  EXPECT_EQ(pumps.load(), 2);
  Submit(format);  // prefill not over: one more block asked for
  EXPECT_EQ(pumps.load(), 3);
}

// Many reopens and closes: each close message still finds its callback
// thread (the address sanitizer build would report a freed one).
TEST_F(AudioOutTest, ReopenAndCloseKeepTheCallbackThreadForTheCloseMessage) {
  const auto format = MakeFormat(48000);
  for (int cycle = 0; cycle < 20; ++cycle) {
    StartWave(format);
    for (int n = 0; n < 3; ++n) Source.SubmitBuffer(TRef<ISLData>(CountingBlock(format, 256, 0)));
    Loop->Advance(2ms);
    Source.Stop();
    if (cycle % 5 == 4) Out->Close();
  }
  Out->Close();
  EXPECT_FALSE(Out->IsOpen());
  EXPECT_EQ(Out->HeadersAtDevice(), 0u);
  EXPECT_EQ(CallCount(*Loop, WaveCall::OutOpen), CallCount(*Loop, WaveCall::OutClose));
}

// The device list and the device object of the output read the wave output
// devices; a capabilities error fires OnWarning and shortens the list.
TEST_F(AudioOutTest, DeviceListAndWarning) {
  EXPECT_EQ(Out->Device().GetDeviceList(), (std::vector<std::string>{"Loopback Out", "Second Out"}));
  std::vector<std::string> warnings;
  Out->SetOnWarning([&](TLockComponent*, const std::string& AText, int32_t ACode) {
    warnings.push_back(AText + " " + std::to_string(ACode));
  });
  Loop->FailCall(WaveCall::OutGetDevCaps, wave::MMSYSERR_NODRIVER);
  EXPECT_TRUE(Out->Device().GetDeviceList().empty());
  EXPECT_EQ(warnings, (std::vector<std::string>{"Can't get device capabilities. 6"}));
}

// With ClockOutputPin linked, every completed block ticks its frames on it;
// completions seen while the output counts as paused (here after a start
// that the playing device dropped) are asked for upstream on the resume.
TEST_F(AudioOutTest, ClockTicksAndMissedCompletionsReplayedOnResume) {
  std::atomic<int64_t> ticked{0};
  TestOwner clockOwner;
  TOWClockMultiSinkPin clock(&clockOwner,
                             [&](TOWPin&, const TGUID&, TOWNotifyState, const TOWOperationRef& AOp) -> TOWNotifyResult {
                               if (auto* c = dynamic_cast<TOWClockOperation*>(AOp.get())) ticked += c->Samples;
                               return 0;
                             });
  ASSERT_TRUE(Out->ClockOutputPin().Connect(clock));
  std::atomic<int> pumps{0};
  Upstream = [&](const TOWOperationRef& AOp) { pumps += AOp->IsType<TOWMasterPumpOperation>(); };

  const auto format = MakeFormat(48000);
  StartWave(format);
  for (int n = 0; n < 15; ++n) Submit(format);
  ASSERT_TRUE(AdvanceUntil(*Loop, [&] { return Out->HeadersAtDevice() == 0; }));
  ASSERT_TRUE(WaitUntil([&] { return ticked.load() == 15 * 1024; }));

  StartWave(format);  // dropped: the device plays on, the output counts as paused
  EXPECT_TRUE(Out->IsPaused());
  for (int n = 0; n < 3; ++n) Submit(format);
  ASSERT_TRUE(AdvanceUntil(*Loop, [&] { return Out->HeadersAtDevice() == 0; }));
  ASSERT_TRUE(WaitUntil([&] { return ticked.load() == 18 * 1024; }));
  EXPECT_EQ(pumps.load(), 0);

  Source.Notify(TOWOperationRef(new TOWSLResumeOperation()));
  EXPECT_EQ(pumps.load(), 3);
  EXPECT_FALSE(Out->IsPaused());
  ASSERT_TRUE(PlayOut());
  EXPECT_TRUE(Loop->Played(0) == Expected);
  Out->ClockOutputPin().DisconnectAll();
}
