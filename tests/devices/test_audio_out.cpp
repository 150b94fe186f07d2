// Sound output on the loopback: prefill, what the device plays, short
// streams, disabled streams, OnQueueEmpty, open errors and the retry,
// closing against the callback thread, pacing.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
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

struct AudioOutPrefillCase {
  uint32_t Rate;
  uint32_t Prefill;
  int StartBlock;  // the block after which playback starts
};

std::ostream& operator<<(std::ostream& o, const AudioOutPrefillCase& c) {
  return o << c.Rate << " Hz, prefill " << c.Prefill << " ms";
}

class AudioOutPrefill : public AudioOutTest, public ::testing::WithParamInterface<AudioOutPrefillCase> {};

}  // namespace

// Every 1024-frame block counts its whole milliseconds (21 at 48000 Hz, 23 at
// 44100, 10 at 96000, 5 at 192000); playback starts with the block that
// takes the sum past the prefill, and the device then plays exactly the
// bytes submitted, in order.
TEST_P(AudioOutPrefill, PlaybackStartsAfterThePrefillAndPlaysEveryByte) {
  const AudioOutPrefillCase& c = GetParam();
  Out->SetPrefillInterval(c.Prefill);
  const auto format = MakeAudioFormat(c.Rate);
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
                         ::testing::Values(AudioOutPrefillCase{48000, 300, 15}, AudioOutPrefillCase{44100, 300, 14},
                                           AudioOutPrefillCase{96000, 300, 31}, AudioOutPrefillCase{192000, 300, 61},
                                           AudioOutPrefillCase{48000, 0, 1}),
                         [](const ::testing::TestParamInfo<AudioOutPrefillCase>& i) {
                           return std::to_string(i.param.Rate) + "Hz_Prefill" + std::to_string(i.param.Prefill);
                         });

// The device is opened paused on the wave mapper with the stream's format.
TEST_F(AudioOutTest, OpensPausedOnTheWaveMapper) {
  StartWave(MakeAudioFormat(48000));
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
  const auto format = MakeAudioFormat(48000);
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
  const auto format = MakeAudioFormat(44100);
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
  const auto format = MakeAudioFormat(48000);
  for (int burst = 1; burst <= 2; ++burst) {
    StartWave(format);
    for (int n = 0; n < 3; ++n) Submit(format);
    Source.Stop();
    ASSERT_TRUE(PlayOut());
    ASSERT_TRUE(PollUntil([&] { return PendingMainThreadCalls() > 0; }));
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
  const auto format = MakeAudioFormat(48000);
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
  const auto format = MakeAudioFormat(48000);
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
  StartWave(MakeAudioFormat(48000));
  EXPECT_EQ(errors, (std::vector<std::string>{"Can't pause audio device. - 1 - 1"}));
  EXPECT_TRUE(Out->IsOpen());
}

// Closing while the callback thread is in its last step: the thread's
// dispatch (here a block the pacer submits from the thread, after the close
// has begun) never waits for the closer, so the close completes.
TEST_F(AudioOutTest, CloseDoesNotWaitForTheCallbackThreadsDispatch) {
  Out->MasterPumping().SetEnabled(true);
  const auto format = MakeAudioFormat(48000);
  const auto mainThread = std::this_thread::get_id();
  std::atomic<bool> inCallback{false}, closing{false}, submitted{false};
  Upstream = [&](const TOWOperationRef& AOp) {
    if (!AOp->IsType<TOWMasterPumpOperation>() || std::this_thread::get_id() == mainThread) return;
    if (inCallback.exchange(true)) return;
    PollUntil([&] { return closing.load(); });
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
  if (!PollUntil([&] { return closed.load(); }, 60s)) {
    std::fprintf(stderr, "close deadlocked against the callback thread\n");
    std::_Exit(1);
  }
  closer.join();
  EXPECT_TRUE(submitted.load());
  EXPECT_FALSE(Out->IsOpen());
  EXPECT_FALSE(Out->IsPump());
}

// Pacing: a pump request is claimed only when MasterPumping is enabled and no
// hardware pump of at least this priority holds it; the claim of an open
// device asks the device nothing; the start pump asks for two blocks, every
// completion for one more.
TEST_F(AudioOutTest, PacingElectionAndPumps) {
  const auto format = MakeAudioFormat(48000);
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
  EXPECT_EQ(Loop->Calls().size(), calls);  // no probe of the open device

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
  const auto format = MakeAudioFormat(48000);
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

  const auto format = MakeAudioFormat(48000);
  StartWave(format);
  for (int n = 0; n < 15; ++n) Submit(format);
  ASSERT_TRUE(AdvanceUntil(*Loop, [&] { return Out->HeadersAtDevice() == 0; }));
  ASSERT_TRUE(PollUntil([&] { return ticked.load() == 15 * 1024; }));

  StartWave(format);  // dropped: the device plays on, the output counts as paused
  EXPECT_TRUE(Out->IsPaused());
  for (int n = 0; n < 3; ++n) Submit(format);
  ASSERT_TRUE(AdvanceUntil(*Loop, [&] { return Out->HeadersAtDevice() == 0; }));
  ASSERT_TRUE(PollUntil([&] { return ticked.load() == 18 * 1024; }));
  EXPECT_EQ(pumps.load(), 0);

  Source.Notify(TOWOperationRef(new TOWSLResumeOperation()));
  EXPECT_EQ(pumps.load(), 3);
  EXPECT_FALSE(Out->IsPaused());
  ASSERT_TRUE(PlayOut());
  EXPECT_TRUE(Loop->Played(0) == Expected);
  Out->ClockOutputPin().DisconnectAll();
}

// ------------------------------------------------------------ pacing, retries

namespace {

// A source that follows the output's pumps: each master pump submits the
// next block of a counting signal (left = frame number, right = its
// negation, 16 bits) in the pumping thread.
class PacedOut : public AudioOutTest {
protected:
  wave::TLoopbackConfig Config() override {
    wave::TLoopbackConfig c = wave::DefaultLoopbackConfig();
    c.Outputs[0].BufferFrames = DeviceBuffer;
    c.Outputs.emplace_back().Name = "Second Out";
    return c;
  }
  void SetUp() override {
    AudioOutTest::SetUp();
    Out->MasterPumping().SetEnabled(true);
    // Made and submitted under one (recursive) lock, as a generator does:
    // blocks go out in the order they were made.
    Upstream = [this](const TOWOperationRef& AOp) {
      if (!AOp->IsType<TOWMasterPumpOperation>()) return;
      std::lock_guard<std::recursive_mutex> g(SourceMutex);
      ++Pumps;
      if (Follow) Source.SubmitBuffer(TRef<ISLData>(Next()));
    };
  }
  // Steps the clock, settling the callbacks (and the blocks they ask for)
  // after each step.
  void RunPaced(std::chrono::milliseconds ADuration, std::chrono::milliseconds AStep = 10ms) {
    for (auto t = 0ms; t < ADuration; t += AStep) {
      Loop->Advance(AStep);
      ASSERT_TRUE(Loop->SettleCallbacks());
    }
  }
  TRef<IALAudioBuffer> Next() {
    auto b = TALAudioBuffer::CreateSizeEx(48000, TALSpeakers(3), 1024, 2, 16);
    auto* p = reinterpret_cast<int16_t*>(b->Write());
    const uint32_t first = Produced.fetch_add(1024);
    for (uint32_t f = 0; f < 1024; ++f) {
      p[2 * f] = int16_t(uint16_t(first + f));
      p[2 * f + 1] = int16_t(-int16_t(uint16_t(first + f)));
    }
    return TRef<IALAudioBuffer>(b);
  }
  // The stream starts as the window starts it: the pacing is claimed while
  // the output is disabled, then the output is enabled.
  void Start() {
    Out->SetEnabled(false);
    TRef<TOWPumpRequestOperation> request(new TOWPumpRequestOperation(&SourceOwner, ptMaster, 0, 46.875));
    Source.Notify(TOWOperationRef(request));
    ASSERT_EQ(request->Pump, static_cast<TOWPumpObject>(Out.get()));
    ASSERT_EQ(CallCount(*Loop, WaveCall::OutOpen), 0u);  // claimed without a probe
    StartWave(Format);
    Out->SetEnabled(true);
    ASSERT_TRUE(Out->IsOpen());
    ASSERT_TRUE(Out->PrefillDone());
  }
  // Every frame the device played, in order, is the one after the last.
  uint64_t CountGaps(const std::vector<uint8_t>& APlayed, uint32_t& ALast) {
    uint64_t gaps = 0;
    const auto* s = reinterpret_cast<const int16_t*>(APlayed.data());
    for (size_t i = 0; i < APlayed.size() / 4; ++i) {
      const uint16_t v = uint16_t(s[2 * i]);
      if (ALast != UINT32_MAX && v != uint16_t(ALast + 1)) ++gaps;
      ALast = v;
    }
    return gaps;
  }

  uint32_t DeviceBuffer = 8192;  // the device holds 8 blocks ahead of playback
  const TALWaveFormatExtensible Format = MakeAudioFormat(48000);
  std::atomic<bool> Follow{true};
  std::recursive_mutex SourceMutex;
  std::atomic<uint32_t> Produced{0};
  std::atomic<int> Pumps{0};
};

}  // namespace

// The level is what the prefill wrote (15 blocks: 21 whole ms each, more than
// 300 ms); frames the device holds count as in flight, so the output asks
// only for what the device has played: with a device that holds 8 blocks
// ahead, the frames written and not yet played stay at 15 blocks (one pump
// per completion would keep 15 blocks queued on top of the 8).
TEST_F(PacedOut, FramesInFlightStayAtThePrefillWhateverTheDeviceHolds) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const int64_t level = 15 * 1024;
  EXPECT_EQ(Out->PacingLevel(), level);
  uint32_t last = UINT32_MAX;
  uint64_t gaps = 0, played = 0;
  ASSERT_TRUE(Loop->SettleCallbacks());
  for (int step = 0; step < 300; ++step) {  // 3 s
    Loop->Advance(10ms);
    ASSERT_TRUE(Loop->SettleCallbacks());
    const auto bytes = Loop->Played(0);
    Loop->ClearPlayed(0);
    played += bytes.size() / 4;
    gaps += CountGaps(bytes, last);
    if (step < 10) continue;
    EXPECT_NEAR(double(Out->FramesInFlight()), double(level), 1024.0) << step;
    // Produced and not yet played: the road's latency stays at the level.
    EXPECT_NEAR(double(Produced.load()) - double(played), double(level), 1024.0) << step;
  }
  EXPECT_EQ(gaps, 0u);
  EXPECT_EQ(Loop->UnderrunFrames(0), 0u);
  EXPECT_EQ(Out->DroppedFrames(), 0u);
}

// A start of pumping while the stream plays (an input joining) asks for
// nothing: the completions pump every input.  Blocks nobody asked for go
// from the queue once the frames in flight pass the level by more than four
// blocks, counted as dropped; the device plays on from the newest.
TEST_F(PacedOut, AStartPumpWhilePlayingAsksForNothingAndBlocksAboveTheLevelAreDropped) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_TRUE(Loop->SettleCallbacks());
  const int before = Pumps.load();
  Source.Notify(TOWOperationRef(new TOWStartPumpOperation(Out.get())));
  EXPECT_EQ(Pumps.load(), before);
  // Ten blocks nobody asked for.
  {
    std::lock_guard<std::recursive_mutex> g(SourceMutex);
    for (int n = 0; n < 10; ++n) Source.SubmitBuffer(TRef<ISLData>(Next()));
  }
  ASSERT_NO_FATAL_FAILURE(RunPaced(500ms));
  const uint64_t dropped = Out->DroppedFrames();
  EXPECT_EQ(dropped % 1024, 0u);
  EXPECT_GE(dropped, (10 - 4 - 1) * 1024u);
  EXPECT_LE(dropped, 10 * 1024u);
  EXPECT_LE(Out->FramesInFlight(), Out->PacingLevel() + 4 * 1024);
  // The device skipped exactly the dropped frames, once.
  uint64_t jumps = 0, skipped = 0;
  const auto bytes = Loop->Played(0);
  const auto* s = reinterpret_cast<const int16_t*>(bytes.data());
  for (size_t i = 1; i < bytes.size() / 4; ++i) {
    const uint16_t step = uint16_t(uint16_t(s[2 * i]) - uint16_t(s[2 * i - 2]));
    if (step == 1) continue;
    ++jumps;
    skipped += step - 1u;
  }
  EXPECT_EQ(jumps, 1u);
  EXPECT_EQ(skipped, dropped);
}

// A source that stops answering lets the device run dry, and then no
// completion comes to ask for a block.  A start of pumping (the source
// starting again) asks for the first blocks as at the stream's start; the
// completions then bring the frames in flight back to the level, and the
// device plays the source's blocks in order from the first one after.
TEST_F(PacedOut, AStartPumpAfterTheDeviceRanDryAsksForTheFirstBlocksAgain) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_NO_FATAL_FAILURE(RunPaced(300ms));
  Follow = false;
  ASSERT_NO_FATAL_FAILURE(RunPaced(1000ms));
  ASSERT_EQ(Out->HeadersAtDevice(), 0u);
  ASSERT_EQ(Out->QueuedOperations(), 0);
  const int pumps = Pumps.load();
  ASSERT_NO_FATAL_FAILURE(RunPaced(300ms));
  EXPECT_EQ(Pumps.load(), pumps);  // nothing asks any more
  Follow = true;
  Loop->ClearPlayed(0);
  const uint32_t first = Produced.load();
  {
    // The device takes the first blocks into its buffer at once, and their
    // completions pump meanwhile: the source's lock keeps its blocks in
    // order (a component's lock is let go while its block travels; this
    // stand-in's is not, so the start of pumping takes it first).
    std::lock_guard<std::recursive_mutex> g(SourceMutex);
    Source.Notify(TOWOperationRef(new TOWStartPumpOperation(Out.get())));
    // Two in the sender's call; the completions may add more.
    EXPECT_GE(Pumps.load(), pumps + 2);
  }
  ASSERT_NO_FATAL_FAILURE(RunPaced(1000ms));
  EXPECT_NEAR(double(Out->FramesInFlight()), double(Out->PacingLevel()), 1024.0);
  const auto played = Loop->Played(0);
  ASSERT_GE(played.size(), 4u * 1024u);
  EXPECT_EQ(uint16_t(reinterpret_cast<const int16_t*>(played.data())[0]), uint16_t(first));
  uint32_t last = UINT32_MAX;
  EXPECT_EQ(CountGaps(played, last), 0u);
  EXPECT_EQ(Out->DroppedFrames(), 0u);
}

// The device stalls for 3 s: it is lost after a second, the output goes on
// at its pace (what it produces meanwhile is dropped, counted) and when the
// device answers again the frames in flight are back at the level: nothing
// is played late.
TEST_F(PacedOut, AfterAStallTheFramesInFlightAreBackAtTheLevel) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_NO_FATAL_FAILURE(RunPaced(500ms));
  Loop->StallDevice(wave::WaveDirection::Output, 0);
  ASSERT_NO_FATAL_FAILURE(RunPaced(3000ms));
  // Lost after a second: the two seconds since went unplayed, with what the
  // device held.
  EXPECT_NEAR(double(Out->DroppedFrames()), 2.0 * 48000 + 8192, 2048.0);
  Loop->StallDevice(wave::WaveDirection::Output, 0, false);
  ASSERT_NO_FATAL_FAILURE(RunPaced(500ms));  // the layer's recovery interval and the new stream
  Loop->ClearPlayed(0);
  ASSERT_NO_FATAL_FAILURE(RunPaced(1000ms));
  EXPECT_NEAR(double(Out->FramesInFlight()), double(Out->PacingLevel()), 1024.0);
  // What plays now was produced a level ago.
  const auto played = Loop->Played(0);
  ASSERT_GE(played.size(), 4u);
  const uint16_t newest = uint16_t(reinterpret_cast<const int16_t*>(played.data())[played.size() / 2 - 2]);
  EXPECT_NEAR(double(uint16_t(Produced.load() - newest)), double(Out->PacingLevel()), 2048.0);
}

// A device that cannot be opened because it is gone is tried again every
// RetryInterval (reporting nothing) until it opens; the
// stream it paces then starts again.  A refused format is not tried again,
// nor is a disabled output.
TEST_F(PacedOut, AnOpenThatFailsIsTriedAgainUntilTheDeviceIsBack) {
  Out->SetRetryInterval(20);
  int reports = 0;
  Out->SetOnError([&](TLockComponent*, const std::string&, int32_t, bool& AHandled) {
    ++reports;
    AHandled = true;
  });
  Out->SetEnabled(false);
  TRef<TOWPumpRequestOperation> request(new TOWPumpRequestOperation(&SourceOwner, ptMaster, 0, 46.875));
  Source.Notify(TOWOperationRef(request));
  ASSERT_TRUE(Out->IsPump());
  StartWave(Format);
  Loop->FailDevice(wave::WaveDirection::Output, 0);
  Out->SetEnabled(true);
  EXPECT_FALSE(Out->IsOpen());
  EXPECT_TRUE(Out->Retrying());
  EXPECT_EQ(reports, 1);
  const int opens = Loop->OpenAttempts();
  ASSERT_TRUE(PollUntil([&] {
    DrainMainThreadCalls();
    return Loop->OpenAttempts() >= opens + 3;
  }));
  EXPECT_FALSE(Out->IsOpen());
  EXPECT_EQ(reports, 1);  // the tries report nothing
  const int pumps = Pumps.load();
  Loop->FailDevice(wave::WaveDirection::Output, 0, false);
  ASSERT_TRUE(PollUntil([&] {
    DrainMainThreadCalls();
    return Out->IsOpen();
  }));
  EXPECT_FALSE(Out->Retrying());
  EXPECT_TRUE(Out->PrefillDone());  // the paced stream started again
  EXPECT_GT(Pumps.load(), pumps);

  // A refused format is not tried again; nor is an output disabled.
  Loop->FailCall(WaveCall::OutOpen, wave::WAVERR_BADFORMAT, wave::TFaultMode::Always);
  Out->SetEnabled(false);
  Out->SetEnabled(true);
  EXPECT_FALSE(Out->IsOpen());
  EXPECT_FALSE(Out->Retrying());
  Loop->ClearFaults();
  Loop->FailDevice(wave::WaveDirection::Output, 0);
  Out->SetEnabled(false);
  Out->SetEnabled(true);
  EXPECT_TRUE(Out->Retrying());
  Out->SetEnabled(false);
  EXPECT_FALSE(Out->Retrying());
}

// Blocks asked for are played, however late they come.  The source answers
// the completions' pumps only after the device has moved on by eight blocks
// at a time (as a sound server takes them): each completion meanwhile asks
// again for what has not come, more blocks come than the level needs, and
// the frames in flight pass it by more than four blocks.  None is
// dropped: the device plays every frame once, in order, and once the
// answers come at once again the frames in flight are back at the level.
// (Blocks nobody asked for are dropped: the start-pump test above.)
TEST_F(PacedOut, BlocksAskedForAreNeverDroppedHoweverLateTheyCome) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_TRUE(Loop->SettleCallbacks());
  const int64_t level = Out->PacingLevel();
  Follow = false;
  int answered = Pumps.load();
  uint32_t last = UINT32_MAX;
  uint64_t gaps = 0;
  int64_t highest = 0;
  Loop->ClearPlayed(0);
  for (int step = 0; step < 60; ++step) {
    Loop->AdvanceFrames(8 * 1024, 48000);
    ASSERT_TRUE(Loop->SettleCallbacks());
    {
      std::lock_guard<std::recursive_mutex> g(SourceMutex);
      for (; answered < Pumps.load(); ++answered) Source.SubmitBuffer(TRef<ISLData>(Next()));
    }
    ASSERT_TRUE(Loop->SettleCallbacks());
    highest = std::max(highest, Out->FramesInFlight());
    gaps += CountGaps(Loop->Played(0), last);
    Loop->ClearPlayed(0);
  }
  EXPECT_GT(highest, level + 4 * 1024);  // the late answers overshoot
  EXPECT_EQ(Out->DroppedFrames(), 0u);
  EXPECT_EQ(gaps, 0u);
  EXPECT_EQ(Loop->UnderrunFrames(0), 0u);
  {
    std::lock_guard<std::recursive_mutex> g(SourceMutex);
    for (; answered < Pumps.load(); ++answered) Source.SubmitBuffer(TRef<ISLData>(Next()));
    Follow = true;
  }
  ASSERT_NO_FATAL_FAILURE(RunPaced(2000ms));
  EXPECT_NEAR(double(Out->FramesInFlight()), double(level), 1024.0);
  EXPECT_EQ(Out->DroppedFrames(), 0u);
}

// Asks that go unanswered (a producer switched off and on again: it
// swallows the pumps meanwhile) count as owed for two seconds at the most,
// and a device about to run dry asks for a block whatever is owed.  The
// source swallows the pumps until the device has run dry and then starts
// again (a start of pumping), until 32 asks are lost: more than the bound
// of twice the level (30 blocks) holds.  The device plays again, and
// within three seconds of the last start (the device's clock stepped at the
// wall clock's pace) the frames in flight are back at the level; then half
// a second plays with no gap and no underrun.
TEST_F(PacedOut, AsksLeftUnansweredNeverLeaveTheDeviceDry) {
  using Clock = std::chrono::steady_clock;
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_NO_FATAL_FAILURE(RunPaced(300ms));
  const int64_t level = 15 * 1024;
  ASSERT_EQ(Out->PacingLevel(), level);
  int swallowed = 0;
  for (int round = 0; round < 6 && swallowed < 32; ++round) {
    SCOPED_TRACE(round);
    Follow = false;
    const int before = Pumps.load();
    for (int step = 0; Out->HeadersAtDevice() > 0 || Out->QueuedOperations() > 0; ++step) {
      ASSERT_LT(step, 100) << "waited 1 s of the device's time for it to run dry";
      ASSERT_NO_FATAL_FAILURE(RunPaced(10ms));
    }
    swallowed += Pumps.load() - before;
    {
      // As in the start-pump test above: the source's lock keeps its
      // blocks in order.
      std::lock_guard<std::recursive_mutex> g(SourceMutex);
      Follow = true;
      Source.Notify(TOWOperationRef(new TOWStartPumpOperation(Out.get())));
    }
    ASSERT_NO_FATAL_FAILURE(RunPaced(300ms));
  }
  ASSERT_GE(swallowed, 32) << "six rounds lost fewer asks than the test needs";
  const Clock::time_point answering = Clock::now();  // since the last start
  Loop->ClearPlayed(0);
  // The device's clock in steps of 10 ms, each taken no sooner than the wall
  // clock's 10 ms: the asks lost grow old as they would on a device.
  uint64_t quiet = 0;  // stretches of 500 ms in which the device played nothing
  uint64_t playedInStretch = 0;
  int steps = 0;
  bool atLevel = false;
  while (Clock::now() - answering < 3s) {
    const Clock::time_point next = answering + (steps + 1) * 10ms;
    Loop->Advance(10ms);
    ASSERT_TRUE(Loop->SettleCallbacks()) << "waited 30 s for the device's callbacks";
    const auto bytes = Loop->Played(0);
    Loop->ClearPlayed(0);
    playedInStretch += bytes.size() / 4;
    if (++steps % 50 == 0) {
      quiet += playedInStretch == 0;
      playedInStretch = 0;
    }
    if (std::abs(Out->FramesInFlight() - level) <= 1024) {
      atLevel = true;
      break;
    }
    std::this_thread::sleep_until(next);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - answering).count();
  EXPECT_EQ(quiet, 0u) << "the device played nothing for half a second";
  ASSERT_TRUE(atLevel) << "waited 3 s (" << steps * 10 << " ms of the device's time) for the frames in flight to come "
                       << "back to the level of " << level << "; they are " << Out->FramesInFlight() << " ("
                       << Out->HeadersAtDevice() << " headers at the device, " << swallowed << " pumps swallowed)";
  GTEST_LOG_(INFO) << swallowed << " pumps swallowed; back at the level after " << seconds << " s (" << steps * 10
                   << " ms of the device's time)";
  // Back at the level: the device plays on, every frame the one after the
  // last, with nothing dropped.
  ASSERT_NO_FATAL_FAILURE(RunPaced(50ms));
  Loop->ClearPlayed(0);
  const uint64_t underrun = Loop->UnderrunFrames(0);
  ASSERT_NO_FATAL_FAILURE(RunPaced(500ms));
  uint32_t last = UINT32_MAX;
  const auto played = Loop->Played(0);
  EXPECT_EQ(played.size() / 4, 500u * 48u);
  EXPECT_EQ(CountGaps(played, last), 0u);
  EXPECT_EQ(Loop->UnderrunFrames(0), underrun);
  EXPECT_NEAR(double(Out->FramesInFlight()), double(level), 1024.0);
  EXPECT_EQ(Out->DroppedFrames(), 0u);
}
