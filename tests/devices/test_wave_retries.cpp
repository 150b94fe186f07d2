// The sound components on a device that does not answer (its opens take
// longer than the bound, then fail, as a sound server that took the
// connection and says nothing): the tries of the device never hold the main
// thread, report nothing, and take the device as soon as it answers; the
// output's pacing claim asks the device only when it has not tried it with
// the stream's device and format yet.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "devices/ALAudioIn.h"
#include "devices/ALAudioOut.h"
#include "test_audio_support.h"
#include "test_wave_main_thread.h"

using namespace kv;
using namespace kvtest;
using Clock = std::chrono::steady_clock;

namespace {

// The loopback, except that while Silent its opens take kAnswersAfter and
// then fail.
class SilentWhileSet final : public wave::IWaveBackend {
public:
  static constexpr std::chrono::milliseconds kAnswersAfter{1200};
  explicit SilentWhileSet(std::shared_ptr<wave::TWaveLoopback> ALoop) : Loop(std::move(ALoop)) {}
  std::vector<wave::WaveDeviceEntry> Enumerate(wave::WaveDirection ADir) override { return Loop->Enumerate(ADir); }
  wave::MMRESULT Open(wave::WaveDirection ADir, const wave::WaveDeviceEntry* ADevice,
                      const TALWaveFormatExtensible& AFormat, std::unique_ptr<wave::IWaveStream>& AStream) override {
    ++Opens;
    if (Silent) {
      std::this_thread::sleep_for(kAnswersAfter);
      wave::detail::NoteOpenFailure("the device does not answer");
      return wave::MMSYSERR_NODRIVER;
    }
    return Loop->Open(ADir, ADevice, AFormat, AStream);
  }
  std::unique_ptr<wave::IWaveStream> OpenNull(wave::WaveDirection ADir, const TALWaveFormatExtensible& AFormat) override {
    return Loop->OpenNull(ADir, AFormat);
  }
  wave::WaveConnection ConnectionOf(wave::WaveDirection ADir, const wave::WaveDeviceEntry* ADevice) override {
    return Loop->ConnectionOf(ADir, ADevice);
  }
  std::chrono::milliseconds RecoveryInterval() const override { return Loop->RecoveryInterval(); }

  std::shared_ptr<wave::TWaveLoopback> Loop;
  std::atomic<bool> Silent{false};
  std::atomic<int> Opens{0};
};

// The loopback's output and input, and a second output never opened first.
wave::TLoopbackConfig WithSecondOutput() {
  wave::TLoopbackConfig c = wave::DefaultLoopbackConfig();
  c.Outputs.emplace_back().Name = "Second Out";
  return c;
}

class Retries : public ::testing::Test {
protected:
  void SetUp() override {
    KvRegisterStreaming();
    SetMainThread();
    Loop = wave::InstallLoopback(WithSecondOutput());
    Loop->SetInputSignal(0, CountingSignal);
    Backend = std::make_shared<SilentWhileSet>(Loop);
    wave::SetBackendForTesting(Backend);
  }
  void TearDown() override {
    Backend->Silent = false;
    In.reset();
    Out.reset();
    DrainMainThreadCalls();
    EXPECT_TRUE(Loop->Settle());
    wave::RemoveLoopback();
  }
  template <class TSound>
  void CountReports(TSound& ASound) {
    ASound.SetOnError([this](TLockComponent*, const std::string&, int32_t, bool& AHandled) {
      ++Reports;
      AHandled = true;
    });
  }

  std::shared_ptr<wave::TWaveLoopback> Loop;
  std::shared_ptr<SilentWhileSet> Backend;
  TestOwner SourceOwner;
  TALOWAudioSourcePin Source{&SourceOwner, nullptr, nullptr,
                             [](TOWPin&, const TGUID&, TOWNotifyState, const TOWOperationRef&) -> TOWNotifyResult {
                               return 0;
                             }};
  RecordingSink Sink;
  TComponentPtr<TALAudioOut> Out;
  TComponentPtr<TALAudioIn> In;
  std::atomic<int> Reports{0};
};

struct SoundCase {
  const char* Name;
  bool Output;
};
std::ostream& operator<<(std::ostream& o, const SoundCase& c) { return o << c.Name; }
class RetriesOf : public Retries, public ::testing::WithParamInterface<SoundCase> {};

}  // namespace

// While the device does not answer, the component's tries never hold the
// main thread (each open runs on a thread of the component's and is taken
// there once it answered), and report nothing; once the device answers, the
// component takes it.
TEST_P(RetriesOf, TriesNeverHoldTheMainThreadAndTakeTheDeviceOnceItAnswers) {
  const bool output = GetParam().Output;
  std::function<bool()> up;
  if (output) {
    Out = NewComponent<TALAudioOut>();
    ASSERT_TRUE(Source.Connect(Out->InputPin()));
    Out->SetEnabled(false);
    const auto format = MakeFormat(48000);
    Source.Notify(TOWOperationRef(new TOWStartWaveOperation(&format, false)));
    Out->SetRetryInterval(100);
    CountReports(*Out);
    Backend->Silent = true;
    Out->SetEnabled(true);
    EXPECT_TRUE(Out->Retrying());
    up = [&] { return Out->IsOpen(); };
  } else {
    In = NewComponent<TALAudioIn>();
    In->AudioFormat().SetSampleRate(48000);
    ASSERT_TRUE(In->OutputPin().Connect(Sink.Pin));
    In->SetRetryInterval(100);
    CountReports(*In);
    Backend->Silent = true;
    In->SetEnabled(true);
    EXPECT_TRUE(In->Retrying());
    up = [&] { return In->IsCapturing(); };
  }
  EXPECT_EQ(Reports.load(), 1);
  const int opens = Backend->Opens.load();
  const Clock::duration longest = LongestMainThreadRound(std::chrono::seconds(4));
  EXPECT_LT(longest, std::chrono::milliseconds(100))
      << std::chrono::duration<double, std::milli>(longest).count() << " ms";
  EXPECT_GE(Backend->Opens.load(), opens + 2);  // it was tried meanwhile
  EXPECT_FALSE(up());
  Backend->Silent = false;
  EXPECT_TRUE(WaitUntil([&] {
    DrainMainThreadCalls();
    return up();
  }));
  EXPECT_EQ(Reports.load(), 1);
}

INSTANTIATE_TEST_SUITE_P(Sound, RetriesOf,
                         ::testing::Values(SoundCase{"Output", true}, SoundCase{"Input", false}),
                         [](const ::testing::TestParamInfo<SoundCase>& AInfo) { return std::string(AInfo.param.Name); });

// The output claims the pacing of a stream without asking its device again
// when it knows the answer: an open device paces, and so does one whose last
// open with the same device and format failed in a way it recovers from; a
// refused format does not.  Only a device and format not tried yet are
// probed, once.
TEST_F(Retries, ThePacingClaimAsksTheDeviceOnlyWhatItDoesNotKnow) {
  Out = NewComponent<TALAudioOut>();
  ASSERT_TRUE(Source.Connect(Out->InputPin()));
  Out->SetRetryInterval(0);  // no tries: every open counted here is the claim's or the test's
  Out->MasterPumping().SetEnabled(true);
  CountReports(*Out);
  auto claim = [&] {
    TRef<TOWPumpRequestOperation> request(new TOWPumpRequestOperation(&SourceOwner, ptMaster, 0, 46.875));
    Source.Notify(TOWOperationRef(request));
    return request->Pump == static_cast<TOWPumpObject>(Out.get());
  };
  // Enabled before any stream: the probe format, probed once.
  EXPECT_TRUE(claim());
  EXPECT_EQ(Backend->Opens.load(), 1);
  EXPECT_TRUE(claim());
  EXPECT_EQ(Backend->Opens.load(), 1);

  const auto format = MakeFormat(48000);
  Source.Notify(TOWOperationRef(new TOWStartWaveOperation(&format, false)));
  ASSERT_TRUE(Out->IsOpen());
  const int opened = Backend->Opens.load();
  EXPECT_TRUE(claim());
  EXPECT_EQ(Backend->Opens.load(), opened);

  const struct {
    const char* Name;
    std::function<void()> Fault;
    bool Claims;
  } known[] = {{"gone", [&] { Loop->FailDevice(wave::WaveDirection::Output, 0); }, true},
               {"refused format", [&] { Loop->FailCall(wave::WaveCall::OutOpen, wave::WAVERR_BADFORMAT); }, false}};
  for (const auto& k : known) {
    SCOPED_TRACE(k.Name);
    Out->SetEnabled(false);
    k.Fault();
    Out->SetEnabled(true);  // the open fails
    ASSERT_FALSE(Out->IsOpen());
    const int asked = Backend->Opens.load();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(claim(), k.Claims);
    EXPECT_EQ(Backend->Opens.load(), asked);
    Loop->ClearFaults();
  }
  // Another device, not tried yet with this format: probed once.
  Out->Device().SetDeviceName("Second Out");
  const int before = Backend->Opens.load();
  EXPECT_TRUE(claim());
  EXPECT_EQ(Backend->Opens.load(), before + 1);
  EXPECT_EQ(Loop->OpenStreams(wave::WaveDirection::Output, 1), 0);  // the probe is closed
  EXPECT_TRUE(claim());
  EXPECT_EQ(Backend->Opens.load(), before + 1);
  EXPECT_EQ(Reports.load(), 2);  // the two opens that failed, nothing of the claims
}
