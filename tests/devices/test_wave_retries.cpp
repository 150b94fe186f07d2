// The sound components on devices that take their time: a device whose
// opens do not answer within the wave layer's bound, or not for seconds.
// - The component's own tries of a device never hold the main thread,
//   report nothing, start one interval apart whatever each answer takes, and
//   take the device as soon as it answers; a try for another format than
//   the component's when it answers is given up for a new one.
// - A choice (enabling with a device name, a new stream) whose open has not
//   answered in time goes on in the background: no error then; once the
//   device answers it takes effect, or its failure is reported (on the main
//   thread); a device that says nothing for the patience is reported once,
//   and the choice still takes effect when it answers.
// - The output's pacing claim asks the device only when it has not tried
//   it with the stream's device and format yet.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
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

double Ms(Clock::duration ADuration) { return std::chrono::duration<double, std::milli>(ADuration).count(); }

// The loopback, with a say over the opens of the devices named "Second Out"
// and "Second In":
// - while Held, such an open waits at a gate until let go (as a device
//   whose server took the connection and says nothing);
// - then, after Delay, it answers Answer (the loopback's open when
//   MMSYSERR_NOERROR; with GivesUp, a failure for lack of an answer, as a
//   server's connection that times out), or RefuseAtOnce for a rate of
//   RefusedRate without waiting at all.
// Every open is recorded with its start time and rate; open streams are
// counted per rate.
class Gated final : public wave::IWaveBackend {
public:
  explicit Gated(std::shared_ptr<wave::TWaveLoopback> ALoop) : Loop(std::move(ALoop)) {}

  size_t TargetOpensLocked() const {
    return size_t(std::count_if(Opens.begin(), Opens.end(), [](const TOpen& o) { return o.Target; }));
  }

  struct TOpen {
    Clock::time_point Start;
    uint32_t Rate = 0;
    bool Target = false;
  };

  std::vector<wave::WaveDeviceEntry> Enumerate(wave::WaveDirection ADir) override { return Loop->Enumerate(ADir); }

  wave::MMRESULT Open(wave::WaveDirection ADir, const wave::WaveDeviceEntry* ADevice,
                      const TALWaveFormatExtensible& AFormat, std::unique_ptr<wave::IWaveStream>& AStream) override {
    const bool target = ADevice && (ADevice->Name == "Second Out" || ADevice->Name == "Second In");
    const uint32_t rate = AFormat.Format.nSamplesPerSec;
    std::chrono::milliseconds delay{0};
    wave::MMRESULT answer = wave::MMSYSERR_NOERROR;
    bool givesUp = false;
    {
      std::unique_lock<std::mutex> lk(M);
      Opens.push_back(TOpen{Clock::now(), rate, target});
      Cv.notify_all();
      if (target) {
        if (RefusedRate == rate) return RefuseAtOnce;
        // Waiting at the gate is no work of the layer's (as the loopback's
        // own stalled opens).
        if (Held) {
          wave::detail::IoIdle();
          Cv.wait(lk, [&] { return !Held; });
          wave::detail::IoBusy();
        }
        delay = Delay;
        answer = Answer;
        givesUp = GivesUp;
      }
    }
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    if (answer != wave::MMSYSERR_NOERROR) {
      if (givesUp)
        wave::detail::NoteOpenUnanswered("the test's device says nothing");
      else
        wave::detail::NoteOpenFailure("the test's device answers " + std::to_string(answer));
      return answer;
    }
    std::unique_ptr<wave::IWaveStream> inner;
    const wave::MMRESULT r = Loop->Open(ADir, ADevice, AFormat, inner);
    if (r == wave::MMSYSERR_NOERROR) AStream = std::make_unique<TCounted>(std::move(inner), *this, rate);
    return r;
  }
  std::unique_ptr<wave::IWaveStream> OpenNull(wave::WaveDirection ADir, const TALWaveFormatExtensible& AFormat) override {
    return Loop->OpenNull(ADir, AFormat);
  }
  wave::WaveConnection ConnectionOf(wave::WaveDirection ADir, const wave::WaveDeviceEntry* ADevice) override {
    return Loop->ConnectionOf(ADir, ADevice);
  }
  std::chrono::milliseconds RecoveryInterval() const override { return Loop->RecoveryInterval(); }

  void Hold(bool AHeld) {
    std::lock_guard<std::mutex> lk(M);
    Held = AHeld;
    Cv.notify_all();
  }
  // Waits until ACount opens of the target devices have come.
  bool WaitTargetOpens(size_t ACount, std::chrono::milliseconds ATimeout = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lk(M);
    return Cv.wait_for(lk, ATimeout, [&] { return TargetOpensLocked() >= ACount; });
  }
  size_t TargetOpens() {
    std::lock_guard<std::mutex> lk(M);
    return TargetOpensLocked();
  }
  std::vector<TOpen> Recorded() {
    std::lock_guard<std::mutex> lk(M);
    return Opens;
  }
  void ForgetOpens() {
    std::lock_guard<std::mutex> lk(M);
    Opens.clear();
  }
  // Streams of the loopback open now, per rate.
  std::map<uint32_t, int> OpenStreamsByRate() {
    std::lock_guard<std::mutex> lk(M);
    std::map<uint32_t, int> r;
    for (auto& [rate, n] : Streams)
      if (n > 0) r[rate] = n;
    return r;
  }

  std::shared_ptr<wave::TWaveLoopback> Loop;
  std::mutex M;
  std::condition_variable Cv;
  bool Held = false;
  // Set by the test while opens run in other threads.
  std::atomic<std::chrono::milliseconds> Delay{std::chrono::milliseconds(0)};
  std::atomic<wave::MMRESULT> Answer{wave::MMSYSERR_NOERROR};
  std::atomic<bool> GivesUp{false};
  std::atomic<uint32_t> RefusedRate{0};
  wave::MMRESULT RefuseAtOnce = wave::MMSYSERR_NODRIVER;
  std::vector<TOpen> Opens;
  std::map<uint32_t, int> Streams;

private:
  // A loopback stream, counted while it lives.
  class TCounted final : public wave::IWaveStream {
  public:
    TCounted(std::unique_ptr<wave::IWaveStream> AInner, Gated& AOwner, uint32_t ARate)
        : FInner(std::move(AInner)), FOwner(AOwner), FRate(ARate) {
      std::lock_guard<std::mutex> lk(FOwner.M);
      ++FOwner.Streams[FRate];
    }
    ~TCounted() override {
      FInner.reset();
      std::lock_guard<std::mutex> lk(FOwner.M);
      --FOwner.Streams[FRate];
    }
    wave::TransferStatus Transfer(uint8_t* AData, size_t ABytes, size_t& ADone) override {
      return FInner->Transfer(AData, ABytes, ADone);
    }
    void SetRunning(bool ARunning) override { FInner->SetRunning(ARunning); }
    void Discard() override { FInner->Discard(); }
    void Interrupt() override { FInner->Interrupt(); }
    void Idle() override { FInner->Idle(); }
    uint64_t Played(uint64_t AHanded) override { return FInner->Played(AHanded); }

  private:
    std::unique_ptr<wave::IWaveStream> FInner;
    Gated& FOwner;
    uint32_t FRate;
  };
};

// The loopback's output and input, and second ones, named by the tests.
wave::TLoopbackConfig WithSecondDevices() {
  wave::TLoopbackConfig c = wave::DefaultLoopbackConfig();
  c.Outputs.emplace_back().Name = "Second Out";
  c.Inputs.emplace_back().Name = "Second In";
  return c;
}

class Retries : public ::testing::Test {
protected:
  void SetUp() override {
    KvRegisterStreaming();
    SetMainThread();
    Loop = wave::InstallLoopback(WithSecondDevices());
    Loop->SetInputSignal(0, CountingSignal);
    Loop->SetInputSignal(1, CountingSignal);
    Backend = std::make_shared<Gated>(Loop);
    wave::SetBackendForTesting(Backend);
    // Listed once (a loaded machine may let a first listing go past the
    // bound): later listings that give up keep it.
    ASSERT_TRUE(PollUntil([] { return wave::waveOutGetNumDevs() == 2 && wave::waveInGetNumDevs() == 2; }));
  }
  void TearDown() override {
    Backend->Hold(false);
    In.reset();
    Out.reset();
    DrainMainThreadCalls();
    EXPECT_TRUE(Loop->Settle());
    wave::RemoveLoopback();
  }
  // Counts the reports of ASound and keeps their words (Handled: nothing raises).
  template <class TSound>
  void CountReports(TSound& ASound) {
    ASound.SetOnError([this](TLockComponent*, const std::string& AText, int32_t ACode, bool& AHandled) {
      std::lock_guard<std::mutex> lk(ReportsMutex);
      const TALOpenFailure why = ALLastOpenFailure();
      ReportTexts.push_back(ALFormatDeviceError(AText, ACode) + " | " + why.Words + (why.Late ? " | late" : "") +
                            (why.StillOpening ? " | still opening" : ""));
      ReportThreads.push_back(IsMainThread());
      ++Reports;
      AHandled = true;
    });
  }
  std::vector<std::string> Texts() {
    std::lock_guard<std::mutex> lk(ReportsMutex);
    return ReportTexts;
  }
  // An output with a 48 kHz stream stored, disabled, on ADevice.
  void MakeOutput(const std::string& ADevice, uint32_t AInterval) {
    Out = NewComponent<TALAudioOut>();
    ASSERT_TRUE(Source.Connect(Out->InputPin()));
    Out->SetEnabled(false);
    const auto format = MakeAudioFormat(48000);
    Source.Notify(TOWOperationRef(new TOWStartWaveOperation(&format, false)));
    Out->Device().SetDeviceName(ADevice);
    Out->SetRetryInterval(AInterval);
    CountReports(*Out);
  }
  // An input at 48 kHz, disabled, on ADevice.
  void MakeInput(const std::string& ADevice, uint32_t AInterval) {
    In = NewComponent<TALAudioIn>();
    In->AudioFormat().SetSampleRate(48000);
    ASSERT_TRUE(In->OutputPin().Connect(Sink.Pin));
    In->Device().SetDeviceName(ADevice);
    In->SetRetryInterval(AInterval);
    CountReports(*In);
  }
  // Drains the main-thread calls until APred holds; false after ATimeout.
  bool DrainUntil(const std::function<bool()>& APred, std::chrono::milliseconds ATimeout = std::chrono::seconds(20)) {
    return PollUntil(
        [&] {
          DrainMainThreadCalls();
          return APred();
        },
        std::chrono::duration_cast<std::chrono::seconds>(ATimeout));
  }
  // The calls of the wave layer that took an open that did not wait before
  // it answered.
  size_t TakesBeforeTheAnswer() const {
    size_t n = 0;
    for (const auto& r : Loop->Calls())
      n += (r.Call == wave::WaveCall::OutOpenTake || r.Call == wave::WaveCall::InOpenTake) &&
           r.Result == wave::WAVERR_STILLOPENING;
    return n;
  }

  std::shared_ptr<wave::TWaveLoopback> Loop;
  std::shared_ptr<Gated> Backend;
  TestOwner SourceOwner;
  TALOWAudioSourcePin Source{&SourceOwner, nullptr, nullptr,
                             [](TOWPin&, const TGUID&, TOWNotifyState, const TOWOperationRef&) -> TOWNotifyResult {
                               return 0;
                             }};
  RecordingSink Sink;
  TComponentPtr<TALAudioOut> Out;
  TComponentPtr<TALAudioIn> In;
  std::mutex ReportsMutex;
  std::vector<std::string> ReportTexts;
  std::vector<bool> ReportThreads;
  std::atomic<int> Reports{0};
};

struct SoundCase {
  const char* Name;
  bool Output;
};
std::ostream& operator<<(std::ostream& o, const SoundCase& c) { return o << c.Name; }
class RetriesOf : public Retries, public ::testing::WithParamInterface<SoundCase> {
protected:
  bool Output() const { return GetParam().Output; }
  void Make(const std::string& AOut, const std::string& AIn, uint32_t AInterval) {
    if (Output())
      MakeOutput(AOut, AInterval);
    else
      MakeInput(AIn, AInterval);
  }
  void Enable(bool AValue) {
    if (Output())
      Out->SetEnabled(AValue);
    else
      In->SetEnabled(AValue);
  }
  bool Up() const { return Output() ? Out->IsOpen() : In->IsCapturing(); }
  bool Opening() const { return Output() ? Out->Opening() : In->Opening(); }
  bool Retrying() const { return Output() ? Out->Retrying() : In->Retrying(); }
  void SetPatience(uint32_t AMs) {
    if (Output())
      Out->SetOpenPatience(AMs);
    else
      In->SetOpenPatience(AMs);
  }
  const char* TargetName() const { return Output() ? "Second Out" : "Second In"; }
  // What the user gets from the device the component took: the output's
  // stream open on the second device (and no other), the input's capture of
  // the second device's counting signal reaching its sink.  An open of a
  // try that answered beside the one taken is closed on the opener's
  // thread: within 2 s, one stream is left.
  void ExpectTheSecondDeviceInUse(uint32_t ARate) {
    const auto dir = Output() ? wave::WaveDirection::Output : wave::WaveDirection::Input;
    EXPECT_TRUE(DrainUntil([&] { return Loop->OpenStreams(dir, 1) == 1; }, std::chrono::seconds(2)))
        << Loop->OpenStreams(dir, 1) << " streams open on the device taken";
    if (Output()) {
      EXPECT_EQ(Loop->OpenStreams(wave::WaveDirection::Output, 0), 0);
      EXPECT_EQ(Backend->OpenStreamsByRate(), (std::map<uint32_t, int>{{ARate, 1}}));
      return;
    }
    Sink.Clear();
    ASSERT_TRUE(AdvanceUntil(*Loop, [&] { return Sink.BufferCount() >= 2; }));
    const auto b = Sink.Buffers()[1];
    const auto* p = reinterpret_cast<const int16_t*>(b.data());
    for (size_t i = 1; i < b.size() / 2; ++i) ASSERT_EQ(uint16_t(p[i]), uint16_t(p[i - 1] + 1)) << "sample " << i;
  }
};

}  // namespace

// While the device answers late (each open takes 1.2 s, then fails), the
// component's tries never hold the main thread (each open runs on a thread
// of the component's and is taken there once it answered) and report
// nothing; the enabling that started it all waited one bound, reported
// nothing then, and its failure once it came; once the device answers, the
// component takes it.
TEST_P(RetriesOf, TriesNeverHoldTheMainThreadAndTakeTheDeviceOnceItAnswers) {
  Make("Second Out", "Second In", 100);
  Backend->Delay = std::chrono::milliseconds(1200);
  Backend->Answer = wave::MMSYSERR_NODRIVER;
  const auto t0 = Clock::now();
  Enable(true);
  const double held = Ms(Clock::now() - t0);
  // One bound (500 ms) and the component's own work.
  EXPECT_LT(held, 500.0 + 250.0);
  EXPECT_EQ(Reports.load(), 0);
  EXPECT_TRUE(Opening());
  const size_t opens = Backend->TargetOpens();
  const Clock::duration longest = LongestMainThreadRound(std::chrono::seconds(4));
  // A try run on the main thread would hold it for a whole bound (500 ms)
  // or the device's 1.2 s; a busy machine's scheduler alone may hold a
  // round for a tenth of a second, which is not the window's doing.
  EXPECT_LT(longest, std::chrono::milliseconds(400)) << Ms(longest) << " ms";
  EXPECT_GE(Backend->TargetOpens(), opens + 2);  // it was tried meanwhile
  EXPECT_FALSE(Up());
  ASSERT_EQ(Reports.load(), 1);  // the choice's answer, once
  EXPECT_EQ(Texts()[0], std::string("Can't open audio device. - 6 - 6 | \"") + TargetName() +
                            "\": the test's device answers 6 | late");
  EXPECT_TRUE(ReportThreads[0]);
  Backend->Delay = std::chrono::milliseconds(0);
  Backend->Answer = wave::MMSYSERR_NOERROR;
  EXPECT_TRUE(DrainUntil([&] { return Up(); }));
  EXPECT_EQ(Reports.load(), 1);
  EXPECT_EQ(TakesBeforeTheAnswer(), 0u);
  ExpectTheSecondDeviceInUse(48000);
}

// A choice whose device does not answer within the bound goes on in the
// background, and whatever the device answers later is what the user gets:
// the device in use once it opens (taken only once it has answered: never
// before), or its refusal reported once, on the main thread, with words
// that name it; a device that says nothing for the patience (its opens
// waiting, or giving up for lack of an answer, try after try) is reported
// once as not answering, and the choice still takes effect when it answers.
TEST_P(RetriesOf, AChoiceThatHasNotAnsweredInTimeGoesOnAndTakesEffectWhenTheDeviceAnswers) {
  enum class Silence { None, Waits, GivesUp };
  struct {
    const char* Name;
    wave::MMRESULT Answer;
    Silence ForThePatience;
    std::vector<std::string> Reports;  // after the name of the device
  } table[] = {
      {"opens", wave::MMSYSERR_NOERROR, Silence::None, {}},
      {"refuses", wave::WAVERR_BADFORMAT, Silence::None,
       {"Can't open audio device. - 32 - 20 | \"%s\": the test's device answers 32 | late"}},
      {"says nothing for the patience, then opens", wave::MMSYSERR_NOERROR, Silence::Waits,
       {"Can't open audio device. - 6 - 6 | \"%s\": the device has not answered | late | still opening"}},
      {"gives up for lack of an answer till the patience, then opens", wave::MMSYSERR_NOERROR, Silence::GivesUp,
       {"Can't open audio device. - 6 - 6 | \"%s\": the device has not answered | late | still opening"}},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.Name);
    Make("Second Out", "Second In", 100);
    SetPatience(c.ForThePatience != Silence::None ? 1200 : 60000);
    if (c.ForThePatience == Silence::GivesUp) {
      // Each open gives up after 600 ms: past the bound, the first one; the
      // tries of the choice, before the patience.
      Backend->Delay = std::chrono::milliseconds(600);
      Backend->Answer = wave::MMSYSERR_NODRIVER;
      Backend->GivesUp = true;
    } else {
      Backend->Hold(true);
      Backend->Answer = c.Answer;
    }
    const auto t0 = Clock::now();
    Enable(true);
    EXPECT_LT(Ms(Clock::now() - t0), 500.0 + 250.0);  // one bound (500 ms) and the component's work
    EXPECT_EQ(Reports.load(), 0);
    EXPECT_TRUE(Opening());
    EXPECT_FALSE(Up());
    if (c.ForThePatience != Silence::None) {
      ASSERT_TRUE(DrainUntil([&] { return Reports.load() == 1; }));
      EXPECT_TRUE(Opening());  // the choice goes on
      // Reported once, however long it says nothing more.
      LongestMainThreadRound(std::chrono::milliseconds(1500));
      EXPECT_TRUE(Opening());
    }
    // The main thread does not wait for the device: it answers only now.
    Backend->Delay = std::chrono::milliseconds(0);
    Backend->Answer = c.Answer;
    Backend->GivesUp = false;
    Backend->Hold(false);
    if (c.Answer == wave::MMSYSERR_NOERROR) {
      EXPECT_TRUE(DrainUntil([&] { return Up(); }));
      ExpectTheSecondDeviceInUse(48000);
    } else {
      EXPECT_TRUE(DrainUntil([&] { return Reports.load() == int(c.Reports.size()); }));
      // A refusal is not tried again.
      LongestMainThreadRound(std::chrono::milliseconds(300));
      EXPECT_FALSE(Retrying());
      EXPECT_FALSE(Up());
    }
    EXPECT_FALSE(Opening());
    EXPECT_EQ(TakesBeforeTheAnswer(), 0u);
    const auto texts = Texts();
    ASSERT_EQ(texts.size(), c.Reports.size());
    for (size_t i = 0; i < texts.size(); ++i) {
      std::string want = c.Reports[i];
      want.replace(want.find("%s"), 2, TargetName());
      EXPECT_EQ(texts[i], want);
      EXPECT_TRUE(ReportThreads[i]) << "reported on the main thread";
    }
    Enable(false);
    Out.reset();
    In.reset();
    DrainMainThreadCalls();
    ASSERT_TRUE(Loop->Settle());
    std::lock_guard<std::mutex> lk(ReportsMutex);
    ReportTexts.clear();
    ReportThreads.clear();
    Reports = 0;
  }
}

// The tries of a device that answers (a failure) after 300 ms start one
// interval (400 ms) apart, counted from the start of the last one: the
// answer's time is not added to the interval, and the re-arming that each
// failure brings does not start the schedule again (either would make the
// tries 700 ms apart); and they do not start sooner than the interval.
TEST_P(RetriesOf, TriesStartOneIntervalApartWhateverTheirAnswersTake) {
  constexpr int kInterval = 400, kAnswer = 300;
  Make("Second Out", "Second In", kInterval);
  Backend->Delay = std::chrono::milliseconds(kAnswer);
  Backend->Answer = wave::MMSYSERR_NODRIVER;  // answered in time: a failure, tried again
  Enable(true);
  EXPECT_EQ(Reports.load(), 1);
  EXPECT_TRUE(Retrying());
  LongestMainThreadRound(std::chrono::milliseconds(3300));
  std::vector<double> starts;
  for (const auto& o : Backend->Recorded())
    if (o.Target) starts.push_back(Ms(o.Start.time_since_epoch()));
  // The enabling's own open, then the tries.
  ASSERT_GE(starts.size(), 5u);
  std::vector<double> gaps;
  for (size_t i = 2; i < starts.size(); ++i) gaps.push_back(starts[i] - starts[i - 1]);
  std::sort(gaps.begin(), gaps.end());
  const double median = gaps[gaps.size() / 2];
  GTEST_LOG_(INFO) << gaps.size() << " gaps between tries, median " << median << " ms, least " << gaps.front()
                   << " ms, most " << gaps.back() << " ms";
  // A loaded machine starts a try late now and then, never early; half the
  // answer's time above the interval stays clear of a schedule that adds it.
  EXPECT_LT(median, kInterval + kAnswer / 2.0);
  // Not sooner either (the backend sees each open on its helper thread, a
  // few milliseconds after the try started, on a loaded machine now and
  // then many more: the median, not the least).
  EXPECT_GE(median, kInterval - 20.0);
  EXPECT_EQ(Reports.load(), 1);
}

INSTANTIATE_TEST_SUITE_P(Sound, RetriesOf,
                         ::testing::Values(SoundCase{"Output", true}, SoundCase{"Input", false}),
                         [](const ::testing::TestParamInfo<SoundCase>& AInfo) { return std::string(AInfo.param.Name); });

// An output's try that is out for one format when the stream's format
// changes is never put to use: the output opens the device in the new
// format, whether the new format's open goes on in the background (the try
// is given up at once for it) or was refused at once while the try was out
// (the try is given up when it answers, and a new one starts).
TEST_F(Retries, AnOutputTryForAFormatThatChangedIsGivenUpForANewOne) {
  struct {
    const char* Name;
    bool RefusedAtOnce;
  } table[] = {{"the new format's open goes on", false}, {"the new format's open is refused at once", true}};
  for (const auto& c : table) {
    SCOPED_TRACE(c.Name);
    MakeOutput("Second Out", 50);
    Backend->ForgetOpens();
    Backend->Hold(true);
    if (c.RefusedAtOnce) {
      // The device is gone when enabled: a try is out (held) 50 ms later.
      Backend->RefusedRate = 48000;
      Out->SetEnabled(true);
      EXPECT_TRUE(Out->Retrying());
      Backend->RefusedRate = 0;
      ASSERT_TRUE(Backend->WaitTargetOpens(2));
      ASSERT_EQ(Backend->Recorded().back().Rate, 48000u);
      // Within the bound of that try (before its device counts as silent):
      // the new format's open is answered, a failure the device may recover
      // from.
      Backend->RefusedRate = 96000;
    } else {
      // The enabling's open goes on in the background, held.
      Out->SetEnabled(true);
      EXPECT_TRUE(Out->Opening());
    }
    auto opens = [&] {
      size_t n = 0;
      for (const auto& r : Loop->Calls()) n += r.Call == wave::WaveCall::OutOpen || r.Call == wave::WaveCall::OutOpenStart;
      return n;
    };
    const size_t before = opens();
    const auto format = MakeAudioFormat(96000);
    Source.Notify(TOWOperationRef(new TOWStopOperation()));
    Source.Notify(TOWOperationRef(new TOWStartWaveOperation(&format, false)));
    // The new format's open was made.
    EXPECT_GT(opens(), before);
    EXPECT_FALSE(Out->IsOpen());
    Backend->RefusedRate = 0;
    Backend->Hold(false);
    ASSERT_TRUE(DrainUntil([&] { return Out->IsOpen(); }));
    // Whatever the held try's open made meanwhile is closed.
    ASSERT_TRUE(DrainUntil([&] { return Backend->OpenStreamsByRate().count(48000) == 0; }));
    LongestMainThreadRound(std::chrono::milliseconds(200));
    EXPECT_TRUE(Out->IsOpen());
    EXPECT_EQ(Backend->OpenStreamsByRate(), (std::map<uint32_t, int>{{96000, 1}}));
    EXPECT_EQ(Loop->OpenStreams(wave::WaveDirection::Output, 1), 1);
    EXPECT_EQ(TakesBeforeTheAnswer(), 0u);
    Out.reset();
    DrainMainThreadCalls();
    ASSERT_TRUE(Loop->Settle());
  }
}

// An answered try whose take the main thread could not make (the component
// was stopping meanwhile: its write section is refused) is handed over
// again, and the device is taken once the stop is over.
TEST_F(Retries, AnAnsweredTryTheMainThreadCouldNotTakeIsHandedOverAgain) {
  MakeOutput("Second Out", 100);
  Backend->Hold(true);
  Out->SetEnabled(true);
  ASSERT_TRUE(Out->Opening());
  // The stop holds until the main thread has tried for 400 ms.
  std::atomic<bool> stopping{false}, tried{false};
  std::thread stopper([&] {
    TLockSection stop = TLockSection::Stop(Out->Lock());
    stopping = true;
    while (!tried) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  });
  struct TRelease {  // whatever ends the test
    std::atomic<bool>& Tried;
    std::thread& Stopper;
    ~TRelease() {
      Tried = true;
      if (Stopper.joinable()) Stopper.join();
    }
  } release{tried, stopper};
  ASSERT_TRUE(PollUntil([&] { return stopping.load(); }));
  Backend->Hold(false);
  // The answer comes and is handed to the main thread, which cannot take it
  // while the stop holds.
  LongestMainThreadRound(std::chrono::milliseconds(400));
  EXPECT_FALSE(Out->IsOpen());
  tried = true;
  stopper.join();
  EXPECT_TRUE(DrainUntil([&] { return Out->IsOpen(); }, std::chrono::seconds(5)));
  // A try made while the stop held may still have its open in flight as
  // the device is taken: it is closed once it answers, leaving one stream.
  EXPECT_TRUE(DrainUntil([&] { return Backend->OpenStreamsByRate() == std::map<uint32_t, int>{{48000, 1}}; },
                         std::chrono::seconds(5)))
      << "open streams: " << ::testing::PrintToString(Backend->OpenStreamsByRate());
  EXPECT_TRUE(Out->IsOpen());
}

// What the wave layer tells of an open that got no answer, for the
// components' choices: nobody answered (the device did not answer in time,
// or its connection was silent and nothing was asked), what it waited on;
// a refusal is an answer.
TEST_F(Retries, AnOpenWithoutAnAnswerSaysNobodyAnswered) {
  const auto format = MakeAudioFormat(48000);
  Backend->Hold(true);
  wave::HWAVEOUT h = nullptr;
  EXPECT_EQ(wave::waveOutOpen(&h, 1, &format, nullptr, 0, wave::CALLBACK_FUNCTION), wave::MMSYSERR_NODRIVER);
  wave::WAVEOPENFAILURE info = wave::waveGetLastOpenFailureInfo();
  EXPECT_EQ(info.Device, "\"Second Out\"");
  EXPECT_EQ(info.Reason, "the device did not answer in time");
  EXPECT_EQ(info.Waits, "the device");
  EXPECT_TRUE(info.Unanswered);
  EXPECT_EQ(wave::waveOutOpen(&h, 1, &format, nullptr, 0, wave::CALLBACK_FUNCTION), wave::MMSYSERR_NODRIVER);
  info = wave::waveGetLastOpenFailureInfo();
  EXPECT_EQ(info.Reason, "an earlier call to the device has not answered");
  EXPECT_TRUE(info.Unanswered);
  EXPECT_EQ(wave::waveGetLastOpenFailure(), "\"Second Out\": an earlier call to the device has not answered");
  Backend->Hold(false);
  Backend->RefusedRate = 48000;
  Backend->RefuseAtOnce = wave::WAVERR_BADFORMAT;
  // The hold of the silent connection lasts a second after the late answer.
  ASSERT_TRUE(PollUntil([&] {
    const wave::MMRESULT r = wave::waveOutOpen(&h, 1, &format, nullptr, 0, wave::CALLBACK_FUNCTION);
    return r == wave::WAVERR_BADFORMAT;
  }));
  info = wave::waveGetLastOpenFailureInfo();
  EXPECT_EQ(info.Reason, "format refused");
  EXPECT_FALSE(info.Unanswered);
  Backend->RefusedRate = 0;
  ASSERT_EQ(wave::waveOutOpen(&h, 1, &format, nullptr, 0, wave::CALLBACK_FUNCTION), wave::MMSYSERR_NOERROR);
  info = wave::waveGetLastOpenFailureInfo();
  EXPECT_TRUE(info.Device.empty() && info.Reason.empty() && info.Waits.empty() && !info.Unanswered);
  EXPECT_EQ(wave::waveOutClose(h), wave::MMSYSERR_NOERROR);
}

// An open that does not wait and asks in turn asks nothing of a device while
// another call to it hangs (a stopped server refuses connections past the
// few it holds): it asks once that call has ended, and one cancelled
// meanwhile never asks; without the flag an open asks at once.
TEST_F(Retries, AnOpenThatAsksInTurnWaitsForTheCallThatHangs) {
  const auto format = MakeAudioFormat(48000);
  constexpr wave::DWORD kFlags = wave::CALLBACK_FUNCTION | wave::WAVE_ALLOWSYNC | wave::WAVE_MAPPED;
  ASSERT_EQ(wave::waveOutGetNumDevs(), 2u);
  Backend->Hold(true);
  wave::HWAVEOUT h = nullptr;
  // Hangs at the gate past the bound.
  EXPECT_EQ(wave::waveOutOpen(&h, 1, &format, nullptr, 0, kFlags), wave::MMSYSERR_NODRIVER);
  ASSERT_EQ(Backend->TargetOpens(), 1u);
  wave::HWAVEOPEN inTurn = nullptr, cancelled = nullptr, atOnce = nullptr;
  ASSERT_EQ(wave::waveOutOpenStart(&inTurn, 1, &format, kFlags | wave::WAVE_ASK_IN_TURN), wave::MMSYSERR_NOERROR);
  ASSERT_EQ(wave::waveOutOpenStart(&cancelled, 1, &format, kFlags | wave::WAVE_ASK_IN_TURN), wave::MMSYSERR_NOERROR);
  EXPECT_EQ(wave::waveOpenWait(inTurn, 300), wave::WAVERR_STILLOPENING);
  EXPECT_EQ(Backend->TargetOpens(), 1u);  // nothing asked meanwhile
  EXPECT_EQ(wave::waveOpenCancel(cancelled), wave::MMSYSERR_NOERROR);
  ASSERT_EQ(wave::waveOutOpenStart(&atOnce, 1, &format, kFlags), wave::MMSYSERR_NOERROR);
  EXPECT_TRUE(Backend->WaitTargetOpens(2));  // asked at once, held at the gate too
  Backend->Hold(false);
  ASSERT_EQ(wave::waveOpenWait(inTurn, 20000), wave::MMSYSERR_NOERROR);
  ASSERT_EQ(wave::waveOutOpenTake(inTurn, &h, nullptr, 0), wave::MMSYSERR_NOERROR);
  EXPECT_EQ(wave::waveOutClose(h), wave::MMSYSERR_NOERROR);
  EXPECT_EQ(wave::waveOpenCancel(atOnce), wave::MMSYSERR_NOERROR);
  ASSERT_TRUE(Loop->Settle());
  EXPECT_EQ(Backend->TargetOpens(), 3u);  // the held one, the one at once, the one in turn
  EXPECT_EQ(Backend->OpenStreamsByRate(), (std::map<uint32_t, int>{}));
}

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
  auto opens = [&] { return Backend->Recorded().size(); };
  auto claim = [&] {
    TRef<TOWPumpRequestOperation> request(new TOWPumpRequestOperation(&SourceOwner, ptMaster, 0, 46.875));
    Source.Notify(TOWOperationRef(request));
    return request->Pump == static_cast<TOWPumpObject>(Out.get());
  };
  // Enabled before any stream: the probe format, probed once.
  EXPECT_TRUE(claim());
  EXPECT_EQ(opens(), 1u);
  EXPECT_TRUE(claim());
  EXPECT_EQ(opens(), 1u);

  const auto format = MakeAudioFormat(48000);
  Source.Notify(TOWOperationRef(new TOWStartWaveOperation(&format, false)));
  ASSERT_TRUE(Out->IsOpen());
  const size_t opened = opens();
  EXPECT_TRUE(claim());
  EXPECT_EQ(opens(), opened);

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
    const size_t asked = opens();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(claim(), k.Claims);
    EXPECT_EQ(opens(), asked);
    Loop->ClearFaults();
  }
  // Another device, not tried yet with this format: probed once.
  Out->Device().SetDeviceName("Second Out");
  const size_t before = opens();
  EXPECT_TRUE(claim());
  EXPECT_EQ(opens(), before + 1);
  EXPECT_EQ(Loop->OpenStreams(wave::WaveDirection::Output, 1), 0);  // the probe is closed
  EXPECT_TRUE(claim());
  EXPECT_EQ(opens(), before + 1);
  EXPECT_EQ(Reports.load(), 2);  // the two opens that failed, nothing of the claims
}
