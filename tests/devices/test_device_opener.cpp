// The opener of a sound component's device off the main thread
// (TALDeviceOpener), on the loopback with a device that stalls (its opens
// wait until it is let go):
// - an open is handed to the main thread only once it has answered, and
//   once; whatever the main thread asks before that, it gets nothing, and
//   the open goes on;
// - a choice whose open is refused because its device is not there (its
//   sound server ended: no server lists devices, then the server is back
//   and lists them without it for a while) goes on, and takes effect when
//   the device is listed again and answers; a device still missing once
//   the devices have been listed without it for the wait fails, with words
//   that name it; a refusal while the device is listed stands.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "devices/ALAudioDevice.h"
#include "devices/wave/WaveLoopback.h"
#include "platform/LockComponent.h"
#include "platform/MainThread.h"
#include "test_audio_support.h"

using namespace kv;
using namespace kvtest;
using Clock = std::chrono::steady_clock;

namespace {

class DeviceOpener : public ::testing::Test {
protected:
  void SetUp() override {
    SetMainThread();
    wave::TLoopbackConfig c;
    c.Outputs.emplace_back().Name = "Out";
    c.Inputs.emplace_back().Name = "In";
    c.SteppedClock = false;
    Loop = wave::InstallLoopback(c);
    Owner = NewComponent<TLockComponent>();
  }
  void TearDown() override {
    Loop->StallDevice(wave::WaveDirection::Output, 0, false);
    Owner.reset();
    DrainMainThreadCalls();
    Loop.reset();
    wave::RemoveLoopback();
  }
  std::shared_ptr<wave::TWaveLoopback> Loop;
  TComponentPtr<TLockComponent> Owner;
};

}  // namespace

TEST_F(DeviceOpener, AnOpenIsHandedToTheMainThreadOnlyOnceItHasAnswered) {
  std::atomic<int> handed{0};
  TALDeviceOpener opener(*Owner, [] { return TALPendingOpen{}; }, [&] { ++handed; });
  Loop->StallDevice(wave::WaveDirection::Output, 0, true);
  const TALWaveFormatExtensible format = MakeAudioFormat(48000);
  TALPendingOpen choice;
  choice.DeviceName = "Out";
  choice.Format = format;
  ASSERT_EQ(wave::waveOutOpenStart(&choice.Open, 0, &format, wave::CALLBACK_FUNCTION), wave::MMSYSERR_NOERROR);
  const wave::HWAVEOPEN open = choice.Open;
  opener.TakeOverChoice(choice);
  // For half a second the device says nothing: the main thread, asking all
  // along, gets nothing, and the open is still out.
  const auto end = Clock::now() + std::chrono::milliseconds(500);
  while (Clock::now() < end) {
    DrainMainThreadCalls();
    EXPECT_FALSE(opener.TakeAnswered().has_value()) << "an open that has not answered was handed over";
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(handed.load(), 0);
  EXPECT_TRUE(opener.ChoicePending());
  EXPECT_EQ(wave::waveOpenWait(open, 0), wave::WAVERR_STILLOPENING);
  // The device answers: the open is handed over, once, as the choice's.
  Loop->StallDevice(wave::WaveDirection::Output, 0, false);
  const auto released = Clock::now();
  while (handed.load() == 0 && Clock::now() - released < std::chrono::seconds(10)) {
    DrainMainThreadCalls();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_GT(handed.load(), 0) << "the answered open was not handed to the main thread";
  std::optional<TALPendingOpen> taken = opener.TakeAnswered();
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->Open, open);
  EXPECT_TRUE(taken->Pick);
  EXPECT_FALSE(opener.TakeAnswered().has_value()) << "handed over twice";
  wave::HWAVEOUT h = nullptr;
  EXPECT_EQ(wave::waveOutOpenTake(taken->Open, &h, nullptr, 0), wave::MMSYSERR_NOERROR);
  EXPECT_EQ(wave::waveOutClose(h), wave::MMSYSERR_NOERROR);
  opener.Stop();
}

namespace {

// A component's share of a choice, on the loopback's outputs "Out" and
// "Ext": its tries look "Ext" up by name, as the sound components do, and
// start no open of another device in its place; while ServerGone the list
// lacks it for want of a sound server (the listing's note says so).  The
// main thread takes an answered open as the components do (a choice that
// goes on reports nothing) and keeps what is reported.
class ChoiceOnTheLoopback : public DeviceOpener {
protected:
  void SetUp() override {
    DeviceOpener::SetUp();
    Loop->SetDevices(wave::WaveDirection::Output, {Device("Out"), Device("Ext")}, 0);
    Opener = std::make_unique<TALDeviceOpener>(
        *Owner, [this] { return StartTry(); }, [this] { Take(); }, [this] { Late(); });
    Opener->SetInterval(100);
  }
  void TearDown() override {
    Opener->Stop();
    Opener.reset();
    if (Handle) wave::waveOutClose(Handle);
    DeviceOpener::TearDown();
  }
  static wave::TLoopbackDevice Device(const std::string& AName) {
    wave::TLoopbackDevice d;
    d.Name = AName;
    return d;
  }
  // The loopback's list, with "Ext" or without it.
  void ListExt(bool AListed) {
    std::vector<wave::TLoopbackDevice> list{Device("Out")};
    if (AListed) list.push_back(Device("Ext"));
    Loop->SetDevices(wave::WaveDirection::Output, list, 0);
  }
  static int ExtId() {
    const wave::UINT count = wave::waveOutGetNumDevs();
    for (wave::UINT i = 0; i < count; ++i) {
      wave::WAVEOUTCAPSW caps{};
      if (wave::waveOutGetDevCapsW(i, &caps, sizeof caps) == wave::MMSYSERR_NOERROR &&
          std::u16string(caps.szPname) == u"Ext")
        return int(i);
    }
    return -1;
  }
  TALPendingOpen StartTry() {
    TALPendingOpen attempt;
    attempt.DeviceName = "Ext";
    attempt.Format = MakeAudioFormat(48000);
    attempt.Choice.Picked = "Ext";
    const int id = ExtId();
    if (id < 0) {
      attempt.ListNote = ServerGone ? "no sound server answered" : "";
      return attempt;  // nothing stands in for it
    }
    attempt.Choice.Id = id;
    attempt.Choice.Used = "Ext";
    if (wave::waveOutOpenStart(&attempt.Open, wave::UINT(id), &attempt.Format, wave::CALLBACK_FUNCTION) !=
        wave::MMSYSERR_NOERROR)
      attempt.Open = nullptr;
    return attempt;
  }
  void Take() {
    std::optional<TALPendingOpen> answered = Opener->TakeAnswered();
    if (!answered) return;
    wave::HWAVEOUT h = nullptr;
    const wave::MMRESULT r = wave::waveOutOpenTake(answered->Open, &h, nullptr, 0);
    if (r == wave::MMSYSERR_NOERROR) {
      Handle = h;
      TakenAsThePick = answered->Pick;
      Opener->Disarm();
      return;
    }
    wave::WAVEOPENFAILURE why = wave::waveGetLastOpenFailureInfo();
    if (!Reason.empty()) why.Reason = Reason;
    ++Refusals;
    if (Opener->ChoiceGoesOn(*answered, r, why)) return;
    Opener->EndChoice();
    Reports.push_back("refused at once");
  }
  void Late() {
    const std::optional<TALLateReport> late = Opener->TakeLateReport();
    if (!late) return;
    const TALOpenFailure& f = late->Failure;
    Reports.push_back(f.Words + (f.StillOpening ? " | still opening" : "") + (f.Again ? " | again" : "") + " | " +
                      std::to_string(late->Code));
  }
  // Chooses "Ext" while it stalls: its open goes on as the choice.
  void ChooseExtStalled() {
    Loop->StallDevice(wave::WaveDirection::Output, 1, true);
    TALPendingOpen choice;
    choice.DeviceName = "Ext";
    choice.Format = MakeAudioFormat(48000);
    choice.Choice.Picked = choice.Choice.Used = "Ext";
    choice.Choice.Id = 1;
    choice.LateWords = "\"Ext\": the device has not answered";
    ASSERT_EQ(wave::waveOutOpenStart(&choice.Open, 1, &choice.Format, wave::CALLBACK_FUNCTION),
              wave::MMSYSERR_NOERROR);
    Opener->TakeOverChoice(choice);
  }
  // Runs the main thread's calls until APred holds; false after AMs.
  bool MainThreadUntil(const std::function<bool()>& APred, int AMs) {
    const auto end = Clock::now() + std::chrono::milliseconds(AMs);
    for (;;) {
      DrainMainThreadCalls();
      if (APred()) return true;
      if (Clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  void MainThreadFor(int AMs) {
    MainThreadUntil([] { return false; }, AMs);
  }
  // The server ends while the choice waits on "Ext": nobody lists devices,
  // and the open waiting on it is refused.
  void ServerEnds() {
    ServerGone = true;
    ListExt(false);
    Loop->StallDevice(wave::WaveDirection::Output, 1, false);
  }

  std::unique_ptr<TALDeviceOpener> Opener;
  std::atomic<bool> ServerGone{false};
  wave::HWAVEOUT Handle = nullptr;
  bool TakenAsThePick = false;
  std::vector<std::string> Reports;
  std::string Reason;  // in place of the layer's words of a refusal, when not empty
  int Refusals = 0;
};

}  // namespace

// The server ends while the choice waits (for longer than the device wait)
// and comes back without the device, which appears 0.4 s later: the choice
// is pending all along, says once it has gone its patience that the device
// has not answered, then, once the devices are listed without it, that
// there is no such device yet; and when the device answers it is taken as
// the choice's, with no failure.
TEST_F(ChoiceOnTheLoopback, AChoiceOutlivesItsServerAndTakesEffectWhenItsDeviceAppearsLate) {
  Opener->SetPatience(200);
  Opener->SetDeviceWait(1000);
  ChooseExtStalled();
  ASSERT_TRUE(MainThreadUntil([&] { return Reports.size() == 1; }, 5000)) << "the patience is not reported";
  ServerEnds();
  // Gone for twice the device wait: the choice waits as long as that lasts.
  MainThreadFor(2000);
  EXPECT_TRUE(Opener->ChoicePending());
  EXPECT_EQ(Handle, nullptr);
  EXPECT_EQ(Loop->OpenStreams(wave::WaveDirection::Output, 0), 0) << "a device was opened in its place";
  // Back, without the device for 0.4 s.
  ServerGone = false;
  MainThreadFor(400);
  EXPECT_TRUE(Opener->ChoicePending());
  ListExt(true);
  ASSERT_TRUE(MainThreadUntil([&] { return Handle != nullptr; }, 5000)) << "the device is not taken";
  EXPECT_TRUE(TakenAsThePick);
  EXPECT_FALSE(Opener->ChoicePending());
  EXPECT_EQ(Loop->OpenStreams(wave::WaveDirection::Output, 1), 1);
  EXPECT_EQ(Loop->OpenStreams(wave::WaveDirection::Output, 0), 0);
  EXPECT_EQ(Reports, (std::vector<std::string>{"\"Ext\": the device has not answered | still opening | 6",
                                                "\"Ext\": no such device yet | still opening | again | 6"}));
}

// The server comes back without the device, which never appears: the
// choice fails once the devices have been listed without it for the device
// wait (1 s here), naming the device; until then it is pending.
TEST_F(ChoiceOnTheLoopback, AChoiceWhoseDeviceStaysMissingFailsOnceTheDeviceWaitIsOver) {
  Opener->SetDeviceWait(1000);
  ChooseExtStalled();
  ServerEnds();
  MainThreadFor(500);
  EXPECT_TRUE(Opener->ChoicePending());
  ServerGone = false;
  const auto back = Clock::now();
  ASSERT_TRUE(MainThreadUntil([&] { return !Reports.empty(); }, 10000)) << "the failure is not reported";
  const double after = std::chrono::duration<double>(Clock::now() - back).count();
  GTEST_LOG_(INFO) << "failed " << after << " s after the devices were listed without it";
  // The device wait, from the first try after the return (tries every
  // 0.1 s here), give or take a loaded machine's delays.
  EXPECT_GE(after, 1.0);
  EXPECT_LT(after, 1.0 + 0.6);
  EXPECT_EQ(Reports, (std::vector<std::string>{"\"Ext\": no such device | 6"}));
  EXPECT_FALSE(Opener->ChoicePending());
  EXPECT_EQ(Handle, nullptr);
}

// A refusal of the choice's open stands when the device is listed (the
// device answered), unless it says no sound server answered: that choice
// goes on, and takes the device once it answers.
TEST_F(ChoiceOnTheLoopback, ARefusalStandsWhileTheDeviceIsListedUnlessNoServerAnswered) {
  const struct {
    const char* Name;
    const char* Reason;    // the refusal's words ("": the loopback's own)
    const char* Reported;  // nullptr: goes on, and the device is taken
  } table[] = {
      {"the device refuses", "", "\"Ext\": no such device, or it does not answer | 6"},
      {"no sound server answered", "no sound server answered", nullptr},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.Name);
    Reports.clear();
    Refusals = 0;
    TakenAsThePick = false;
    Reason = c.Reason;
    Opener->SetDeviceWait(60000);
    ChooseExtStalled();
    // The device, listed all along, refuses the choice's open.
    Loop->FailDevice(wave::WaveDirection::Output, 1, true);
    Loop->StallDevice(wave::WaveDirection::Output, 1, false);
    ASSERT_TRUE(MainThreadUntil([&] { return Refusals > 0; }, 5000)) << "the open is not refused";
    if (c.Reported) {
      ASSERT_TRUE(MainThreadUntil([&] { return !Reports.empty(); }, 5000)) << "the refusal is not reported";
      EXPECT_EQ(Reports, (std::vector<std::string>{c.Reported}));
      EXPECT_FALSE(Opener->ChoicePending());
    } else {
      EXPECT_TRUE(Opener->ChoicePending());
      Loop->FailDevice(wave::WaveDirection::Output, 1, false);
      ASSERT_TRUE(MainThreadUntil([&] { return Handle != nullptr; }, 5000)) << "the device is not taken";
      EXPECT_TRUE(TakenAsThePick);
      EXPECT_TRUE(Reports.empty()) << Reports.front();
      wave::waveOutClose(std::exchange(Handle, nullptr));
    }
    Loop->FailDevice(wave::WaveDirection::Output, 1, false);
    Opener->Disarm();
    DrainMainThreadCalls();
  }
}
