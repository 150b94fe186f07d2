// The error box says what is true now, on the loopback with the window's own
// boxes: after each report a box can give, the user's next pick on that
// side (one that takes effect, one that stays pending, one refused), then
// the box, the list and the streams read again; a format pick replaces the
// device report of its side as a device pick does.  While the box names a
// device standing in for another, the window's 100 ms pace lists no device.
// And two boxes up at once are both readable: neither covers the other nor
// the lists.  A late answer of a pick on one side, taken as a pick of the
// other side is handled, is reported with its way back all the same; one
// taken as a pick of the same side is handled undoes nothing.
#include "window_test_support.h"

#include <QDir>
#include <QMessageBox>
#include <QPainter>
#include <QScreen>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "devices/ALAudioIn.h"
#include "devices/ALAudioOut.h"

namespace kvtest {
namespace {

// The report on the side before the next pick.
enum class Kind {
  RefusedBackAtOnce,  // a pick refused, back at once to the device it stood on
  BackToAwaited,      // a pick refused, back to a device that is tried again
  AwaitedReplaced,    // that device never came: another runs in its place
};
// The user's next pick on that side, of the third device.
enum class Next { TakesEffect, Pending, Refused };

struct StateCase {
  const char* Name;
  bool Output;
  Kind Report;
  Next Pick;
};
std::ostream& operator<<(std::ostream& o, const StateCase& c) { return o << c.Name; }

// Three devices a side, output 0 playing into input 0; the window's own
// boxes, and a device wait of 1.5 s.
class BoxState : public WindowOnThreeDevices {
protected:
  void TearDown() override {
    for (auto dir : {wave::WaveDirection::Output, wave::WaveDirection::Input})
      for (int d = 0; d < 3; ++d) Loop->StallDevice(dir, d, false);
    WindowOnThreeDevices::TearDown();
  }
  void CreateFormWithBoxes() {
    Form = std::make_unique<TfmMain>();
    Form->ALAudioOut1->SetDeviceWait(1500);
    Form->ALAudioIn1->SetDeviceWait(1500);
    Form->show();
  }
  std::string BoxText() const { return BoxReads(Form->ErrorBox()); }
  // Runs what the window's other threads hand to it and the calls posted
  // to it, but none of its timers (its 100 ms pace among them), until
  // APredicate holds or AMilliseconds pass; answers the predicate's last
  // value.
  static bool HandOffsUntil(const std::function<bool()>& APredicate, int AMilliseconds) {
    QElapsedTimer t;
    t.start();
    while (!APredicate()) {
      if (t.elapsed() > AMilliseconds) return APredicate();
      DrainMainThreadCalls();
      QCoreApplication::sendPostedEvents();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }
};

// One side's devices and list: the output's (FOutput), or the input's.
class BoxStateSide : public BoxState {
protected:
  bool FOutput = true;
  bool Output() const { return FOutput; }
  wave::WaveDirection Dir() const { return Output() ? wave::WaveDirection::Output : wave::WaveDirection::Input; }
  QComboBox* List() const { return Output() ? Form->lstAudioOutDevices : Form->lstAudioInDevices; }
  std::string Name(int ADevice) const {
    return std::string(Output() ? "Loopback Out" : "Loopback In") + (ADevice > 0 ? " " + std::to_string(ADevice + 1) : "");
  }
  // The devices the side lists now, by name (the window's list keeps the
  // three it was filled with).
  std::vector<std::string> Listed{};
  void ListWithout(int ADevice) {
    std::vector<wave::TLoopbackDevice> v;
    Listed.clear();
    for (int d = 0; d < 3; ++d)
      if (d != ADevice) {
        v.push_back(Device(Name(d)));
        Listed.push_back(Name(d));
      }
    Loop->SetDevices(Dir(), v, 0);
  }
  int Index(int ADevice) const {
    const auto it = std::find(Listed.begin(), Listed.end(), Name(ADevice));
    return it == Listed.end() ? -1 : int(it - Listed.begin());
  }
  // The window's stream runs on ADevice, and on no other device of the side.
  bool OnlyOn(int ADevice) const {
    for (int d = 0; d < 3; ++d) {
      const int i = Index(d);
      const int streams = i < 0 ? 0 : Loop->OpenStreams(Dir(), i);
      if (streams != (d == ADevice ? 1 : 0)) return false;
    }
    return true;
  }
  bool NothingRuns() const { return OnlyOn(-1); }
  void Fail(int ADevice, bool AFailed = true) { Loop->FailDevice(Dir(), Index(ADevice), AFailed); }
  void Stall(int ADevice, bool AStalled = true) { Loop->StallDevice(Dir(), Index(ADevice), AStalled); }
  std::string Refused(int ADevice) const {
    return "Can't open audio device. - 6 - 6\nCannot open \"" + Name(ADevice) +
           "\": no such device, or it does not answer.";
  }
  // The box's words once device 0 stands in for device 1, awaited since a
  // refused pick went back to it and gone from the devices listed.
  std::string Replaced() const {
    return "Can't open audio device. - 6 - 6\nCannot open \"" + Name(1) + "\": no such device.\nThe window uses \"" +
           Name(0) + "\" in its place.";
  }
  // From the window's start to that report (device 1 picked; every device
  // failing, a pick of device 2 refused, back to device 1; then the devices
  // listed without it answer), device 0 open in its place.  ABeforeTheList:
  // the window does not tick meanwhile, so its list still names device 1.
  void ReplaceTheDeviceAwaited(bool ABeforeTheList) {
    for (int d = 0; d < 3; ++d) Listed.push_back(Name(d));
    CreateFormWithBoxes();
    EXPECT_TRUE(MeasuresTheTone());
    Choose(List(), 1);
    EXPECT_TRUE(ProcessEventsUntil([&] { return OnlyOn(1); }, 10000)) << "device 1 is not in use";
    for (int d = 0; d < 3; ++d) Fail(d);
    Choose(List(), 2);
    EXPECT_TRUE(ProcessEventsUntil([&] { return BoxText() != kNoBox; }, 5000)) << "no box";
    ListWithout(1);
    Loop->ClearFaults();
    const auto wait = [&](const std::function<bool()>& APredicate, int AMilliseconds) {
      return ABeforeTheList ? HandOffsUntil(APredicate, AMilliseconds) : ProcessEventsUntil(APredicate, AMilliseconds);
    };
    EXPECT_TRUE(wait([&] { return BoxText() == Replaced(); }, 1500 + 5000)) << BoxText();
    EXPECT_TRUE(wait([&] { return OnlyOn(0); }, 5000));
    if (ABeforeTheList) {
      EXPECT_EQ(List()->currentText().toStdString(), Name(1)) << "the list followed";
    }
  }
};

class BoxStateOf : public BoxStateSide, public ::testing::WithParamInterface<StateCase> {
protected:
  void SetUp() override {
    BoxStateSide::SetUp();
    FOutput = GetParam().Output;
  }
  // The report of the case's kind; answers the device the side stands on
  // after it.
  int MakeReport() {
    if (GetParam().Report == Kind::AwaitedReplaced) {
      // Before a refused pick the window does not tick: the pick comes
      // before the list follows the device that stands in, so the list
      // entry in effect at the pick (1) is not the device stood on (0).
      ReplaceTheDeviceAwaited(GetParam().Pick == Next::Refused);
      return 0;
    }
    for (int d = 0; d < 3; ++d) Listed.push_back(Name(d));
    CreateFormWithBoxes();
    EXPECT_TRUE(MeasuresTheTone());
    switch (GetParam().Report) {
      case Kind::RefusedBackAtOnce:
        Fail(1);
        Choose(List(), 1);
        EXPECT_TRUE(ProcessEventsUntil([&] { return BoxText() != kNoBox; }, 5000)) << "no box";
        EXPECT_EQ(BoxText(), Refused(1) + "\nBack to \"" + Name(0) + "\".");
        Fail(1, false);
        return 0;
      case Kind::BackToAwaited:
        Choose(List(), 1);
        EXPECT_TRUE(ProcessEventsUntil([&] { return OnlyOn(1); }, 10000)) << "device 1 is not in use";
        for (int d = 0; d < 3; ++d) Fail(d);
        Choose(List(), 2);
        EXPECT_TRUE(ProcessEventsUntil([&] { return BoxText() != kNoBox; }, 5000)) << "no box";
        EXPECT_EQ(BoxText(), Refused(2) + "\nBack to \"" + Name(1) + "\", which is tried again until it opens.");
        // Device 1 stays refused; the others answer again.
        Fail(0, false);
        Fail(2, false);
        ProcessEventsFor(1200);
        EXPECT_TRUE(NothingRuns());
        EXPECT_EQ(BoxText(), Refused(2) + "\nBack to \"" + Name(1) + "\", which is tried again until it opens.");
        return 1;
      case Kind::AwaitedReplaced:
        break;
    }
    return -1;
  }
};

}  // namespace

TEST_P(BoxStateOf, TheBoxListAndStreamAgreeAfterTheNextPick) {
  const int stood = MakeReport();
  if (HasFailure()) return;
  switch (GetParam().Pick) {
    case Next::TakesEffect:
      // The side's report goes with the pick; nothing else stood in the box.
      Choose(List(), 2);
      ASSERT_TRUE(ProcessEventsUntil([&] { return OnlyOn(2); }, 5000)) << "device 2 is not in use";
      EXPECT_TRUE(ProcessEventsUntil([&] { return BoxText() == kNoBox; }, 1000)) << BoxText();
      EXPECT_EQ(List()->currentText().toStdString(), Name(2));
      ProcessEventsFor(500);
      EXPECT_EQ(BoxText(), kNoBox);
      break;
    case Next::Pending: {
      // While it goes on the box stands and says so (nothing else), and
      // once it answers the box goes.
      Stall(2);
      Choose(List(), 2);
      const std::string pending = "\"" + Name(2) + "\" is picked: it takes effect as soon as the device answers.";
      std::optional<std::string> untrue;  // what the box read first, when not that
      ProcessEventsUntil(
          [&] {
            if (!untrue && BoxText() != pending) untrue = BoxText();
            return false;
          },
          1500);
      EXPECT_FALSE(untrue) << "while the pick is pending the box read \"" << untrue.value_or("") << "\"";
      EXPECT_EQ(List()->currentText().toStdString(), Name(2));
      EXPECT_TRUE(NothingRuns());
      Stall(2, false);
      ASSERT_TRUE(ProcessEventsUntil([&] { return OnlyOn(2); }, 5000)) << "device 2 is not in use";
      EXPECT_TRUE(ProcessEventsUntil([&] { return BoxText() == kNoBox; }, 1000)) << BoxText();
      EXPECT_EQ(List()->currentText().toStdString(), Name(2));
      break;
    }
    case Next::Refused:
      // Its own report, back to the device the side stood on, open at once.
      Fail(2);
      Choose(List(), 2);
      ASSERT_TRUE(ProcessEventsUntil([&] { return BoxText().starts_with(Refused(2)); }, 5000)) << BoxText();
      if (stood == 1) {
        // Device 1 is still refused: tried again.
        EXPECT_EQ(BoxText(), Refused(2) + "\nBack to \"" + Name(1) + "\", which is tried again until it opens.");
        EXPECT_TRUE(NothingRuns());
      } else {
        EXPECT_EQ(BoxText(), Refused(2) + "\nBack to \"" + Name(stood) + "\".");
        EXPECT_TRUE(OnlyOn(stood));
      }
      EXPECT_EQ(List()->currentText().toStdString(), Name(stood));
      ProcessEventsFor(2000);  // beyond the device wait: nothing changes
      EXPECT_EQ(List()->currentText().toStdString(), Name(stood));
      if (stood != 1) {
        EXPECT_TRUE(OnlyOn(stood));
      }
      break;
  }
  if (Output() && OnlyOn(2)) {
    // What the user hears: the tone on device 2.
    Loop->ClearPlayed(Index(2));
    ASSERT_TRUE(ProcessEventsUntil([&] { return Loop->Played(Index(2)).size() >= 4 * 4096; }, 20000));
  }
}

#define KV_STATE_CASES(kind, name)                                                        \
  StateCase{"Output" name "ThenAPickThatTakesEffect", true, Kind::kind, Next::TakesEffect}, \
      StateCase{"Output" name "ThenAPickPending", true, Kind::kind, Next::Pending},         \
      StateCase{"Output" name "ThenAPickRefused", true, Kind::kind, Next::Refused},         \
      StateCase{"Input" name "ThenAPickThatTakesEffect", false, Kind::kind, Next::TakesEffect}, \
      StateCase{"Input" name "ThenAPickPending", false, Kind::kind, Next::Pending},         \
      StateCase{"Input" name "ThenAPickRefused", false, Kind::kind, Next::Refused}

INSTANTIATE_TEST_SUITE_P(Reports, BoxStateOf,
                         ::testing::Values(KV_STATE_CASES(RefusedBackAtOnce, "RefusedBackAtOnce"),
                                           KV_STATE_CASES(BackToAwaited, "BackToAwaited"),
                                           KV_STATE_CASES(AwaitedReplaced, "AwaitedReplaced")),
                         [](const ::testing::TestParamInfo<StateCase>& AInfo) { return std::string(AInfo.param.Name); });

namespace {

struct FormatCase {
  const char* Name;
  bool Output;
  bool Pending;  // the format pick's device does not answer until let go
};
std::ostream& operator<<(std::ostream& o, const FormatCase& c) { return o << c.Name; }

class FormatPickOf : public BoxStateSide, public ::testing::WithParamInterface<FormatCase> {
protected:
  void SetUp() override {
    BoxStateSide::SetUp();
    FOutput = GetParam().Output;
  }
  // The side's rate list: the generator's for the output.
  QComboBox* Rates() const { return Output() ? Form->cbAudioGenSampleRate : Form->cbAudioInSampleRate; }
};

}  // namespace

// A device report stands in the box for a side (a pick of device 1
// refused, back to device 0); then the user picks 44100 Hz on that side:
// the box's words of the side are those of the format pick (pending: it
// says so; in effect: nothing, and the box goes), never the device's.
TEST_P(FormatPickOf, ReplacesTheDeviceReportOfItsSide) {
  CreateFormWithBoxes();
  ASSERT_TRUE(MeasuresTheTone());
  Loop->FailDevice(Dir(), 1);
  Choose(List(), 1);
  ASSERT_TRUE(ProcessEventsUntil([&] { return BoxText() != kNoBox; }, 5000)) << "no box";
  ASSERT_EQ(BoxText(), "Can't open audio device. - 6 - 6\nCannot open \"" + Name(1) +
                           "\": no such device, or it does not answer.\nBack to \"" + Name(0) + "\".");
  Loop->FailDevice(Dir(), 1, false);
  if (GetParam().Pending) Loop->StallDevice(Dir(), 0, true);
  Choose(Rates(), 0);
  ASSERT_EQ(Rates()->currentText().toStdString(), "44100 Hz");
  if (GetParam().Pending) {
    const std::string pending = "44100 Hz is picked: it takes effect as soon as the device answers.";
    std::optional<std::string> untrue;  // what the box read first, when not that
    ProcessEventsUntil(
        [&] {
          if (!untrue && BoxText() != pending) untrue = BoxText();
          return false;
        },
        1000);
    EXPECT_FALSE(untrue) << "while the format pick is pending the box read \"" << untrue.value_or("") << "\"";
    Loop->StallDevice(Dir(), 0, false);
  }
  // In effect: the side has nothing to report, and nothing else stood.
  EXPECT_TRUE(ProcessEventsUntil([&] { return BoxText() == kNoBox; }, 5000)) << BoxText();
  ProcessEventsFor(500);
  EXPECT_EQ(BoxText(), kNoBox);
  EXPECT_EQ(Rates()->currentText().toStdString(), "44100 Hz");
  EXPECT_EQ(List()->currentText().toStdString(), Name(0));
  EXPECT_TRUE(MeasuresTheTone()) << "nothing measured at 44100 Hz";
}

INSTANTIATE_TEST_SUITE_P(Picks, FormatPickOf,
                         ::testing::Values(FormatCase{"OutputInEffect", true, false},
                                           FormatCase{"OutputPending", true, true},
                                           FormatCase{"InputInEffect", false, false},
                                           FormatCase{"InputPending", false, true}),
                         [](const ::testing::TestParamInfo<FormatCase>& AInfo) { return std::string(AInfo.param.Name); });

namespace {

struct BoxSideCase {
  const char* Name;
  bool Output;
};
std::ostream& operator<<(std::ostream& o, const BoxSideCase& c) { return o << c.Name; }

class BoxPaceOf : public BoxStateSide, public ::testing::WithParamInterface<BoxSideCase> {
protected:
  void SetUp() override {
    BoxStateSide::SetUp();
    FOutput = GetParam().Output;
    // The loopback's call tap again, counting as well each device listing
    // (a device count, a device's capabilities) the window's thread makes.
    wave::InstallCallTap(
        [loop = Loop](wave::WaveCall ACall, wave::MMRESULT& AResult) { return loop->InjectFault(ACall, AResult); },
        [loop = Loop, listings = Listings](const wave::WaveCallRecord& ARecord) {
          loop->LogCall(ARecord);
          const wave::WaveCall c = ARecord.Call;
          if ((c == wave::WaveCall::OutGetNumDevs || c == wave::WaveCall::OutGetDevCaps ||
               c == wave::WaveCall::InGetNumDevs || c == wave::WaveCall::InGetDevCaps) &&
              IsMainThread())
            ++*listings;
        });
  }
  std::shared_ptr<std::atomic<int>> Listings = std::make_shared<std::atomic<int>>(0);
};

}  // namespace

// While the box names a device that stands in for another and the side's
// stream does not run (tried again), the window's 100 ms pace lists no
// device: a listing holds the window up to the wave layer's bound when the
// sound server does not answer.
TEST_P(BoxPaceOf, ListsNoDeviceWhileTheBoxNamesADeviceStandingIn) {
  ReplaceTheDeviceAwaited(false);
  if (HasFailure()) return;
  // The side's stream stops and its device, failing now, does not open
  // again: it is tried again (the test turns the component off and on, as
  // a stream that stops and starts again reopens its device).
  Fail(0);
  Fail(2);
  const auto enable = [&](bool AOn) {
    if (Output()) Form->ALAudioOut1->SetEnabled(AOn);
    else Form->ALAudioIn1->SetEnabled(AOn);
  };
  enable(false);
  try {
    enable(true);
  } catch (const std::exception&) {
    // The device's refusal, raised into the caller.
  }
  const std::string said = "Can't open audio device. - 6 - 6\nCannot open \"" + Name(1) +
                           "\": no such device.\nThe window uses \"" + Name(0) +
                           "\" in its place, which is tried again until it opens.";
  ASSERT_TRUE(ProcessEventsUntil([&] { return BoxText() == said; }, 5000)) << BoxText();
  // Ten of the window's ticks.
  Listings->store(0);
  ProcessEventsFor(1000);
  EXPECT_EQ(Listings->load(), 0) << "device listings on the window's thread";
  EXPECT_EQ(BoxText(), said);
  // Device 0 answers again: it runs in the place of device 1, and the box
  // says so.
  Loop->ClearFaults();
  EXPECT_TRUE(ProcessEventsUntil([&] { return OnlyOn(0) && BoxText() == Replaced(); }, 5000)) << BoxText();
}

INSTANTIATE_TEST_SUITE_P(Sides, BoxPaceOf, ::testing::Values(BoxSideCase{"Output", true}, BoxSideCase{"Input", false}),
                         [](const ::testing::TestParamInfo<BoxSideCase>& AInfo) { return std::string(AInfo.param.Name); });

// The output's devices are listed late (none at the window's start), while
// a pick of the input's goes on without an answer under the error box: the
// report of the output's list filled at last is the input's no more than
// the answers of the pick it makes (its patience line, with "The choice
// takes effect ..."), and the pick keeps its words and its way back.  The
// list is filled in the very turn of the window that takes the pick's
// patience line, before that line is reported.
TEST_F(BoxState, AListFilledLateLeavesAPickPendingItsWordsAndItsWayBack) {
  const auto outputs = [&] {
    return std::vector<wave::TLoopbackDevice>{Device("Loopback Out"), Device("Loopback Out 2"),
                                              Device("Loopback Out 3")};
  };
  Loop->SetDevices(wave::WaveDirection::Output, {}, -1);
  CreateFormWithBoxes();
  ProcessEventsFor(300);
  ASSERT_EQ(Form->lstAudioOutDevices->count(), 0);
  // The input's box: a pick refused, back to the device it stood on.
  Loop->FailDevice(wave::WaveDirection::Input, 2);
  Choose(Form->lstAudioInDevices, 2);
  ASSERT_TRUE(ProcessEventsUntil([&] { return BoxText() != kNoBox; }, 5000)) << "no box";
  Loop->FailDevice(wave::WaveDirection::Input, 2, false);
  // A pick of the input that does not answer.
  Form->ALAudioIn1->SetOpenPatience(300);
  Loop->StallDevice(wave::WaveDirection::Input, 1, true);
  Choose(Form->lstAudioInDevices, 1);
  const std::string pending = "\"Loopback In 2\" is picked: it takes effect as soon as the device answers.";
  ASSERT_EQ(BoxText(), pending);
  // The output's devices come.  Past the pick's patience and the list's
  // next try, with the window's thread held: its next turn fills the list
  // and takes the patience line.
  Loop->SetDevices(wave::WaveDirection::Output, outputs(), 0);
  Loop->Pair(0, 0, std::chrono::milliseconds(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(2000));
  ProcessEventsFor(300);
  EXPECT_EQ(Form->lstAudioOutDevices->count(), 3) << "the output's list is not filled";
  EXPECT_EQ(BoxText(), pending);
  const std::string line = "Can't open audio device. - 6 - 6\nCannot open \"Loopback In 2\": the device has not "
                           "answered.\nThe choice takes effect as soon as the device answers.";
  EXPECT_TRUE(ProcessEventsUntil([&] { return BoxReads(Form->PatienceBox()) == line; }, 5000))
      << BoxReads(Form->PatienceBox());
  EXPECT_EQ(BoxText(), pending);
  // The pick is refused at last: the window goes back to the device it
  // stood on, and says so.
  Loop->FailDevice(wave::WaveDirection::Input, 1);
  Loop->StallDevice(wave::WaveDirection::Input, 1, false);
  const std::string back = "Can't open audio device. - 6 - 6\nCannot open \"Loopback In 2\": no such device, or it "
                           "does not answer.\nBack to \"Loopback In\".";
  EXPECT_TRUE(ProcessEventsUntil([&] { return BoxText() == back; }, 5000)) << BoxText();
  EXPECT_EQ(Form->lstAudioInDevices->currentText().toStdString(), "Loopback In");
  EXPECT_TRUE(ProcessEventsUntil([&] { return Loop->OpenStreams(wave::WaveDirection::Input, 0) == 1; }, 5000))
      << "the input does not run on the device it stood on";
  EXPECT_EQ(BoxReads(Form->PatienceBox()), kNoBox);
}

namespace {

// The pick whose handler runs as the other side's late answer waits for
// its report.
enum class Handler { OutputDevice, OutputFormat, InputDevice, InputFormat };

struct LateCase {
  const char* Name;
  bool LateOutput;  // the side whose pick answers late
  Handler Pick;
};
std::ostream& operator<<(std::ostream& o, const LateCase& c) { return o << c.Name; }

class LateAnswerOf : public BoxStateSide, public ::testing::WithParamInterface<LateCase> {
protected:
  void SetUp() override {
    BoxStateSide::SetUp();
    FOutput = GetParam().LateOutput;
  }
  // The handler's pick, on the other side: a device or a width that takes
  // effect.
  void PickTheOtherSide() {
    switch (GetParam().Pick) {
      case Handler::OutputDevice: Choose(Form->lstAudioOutDevices, 2); break;
      case Handler::OutputFormat: Choose(Form->cbAudioGenBits, 1); break;
      case Handler::InputDevice: Choose(Form->lstAudioInDevices, 2); break;
      case Handler::InputFormat: Choose(Form->cbAudioInBits, 1); break;
    }
  }
  bool Opening() const { return Output() ? Form->ALAudioOut1->Opening() : Form->ALAudioIn1->Opening(); }
};

}  // namespace

// A pick of device 1 goes on without an answer on one side; it answers at
// last, refused, and the window takes that answer (its report posted to
// the event loop); before the report runs, the user's pick of the other
// side is handled.  The refused pick is reported all the same, and its side
// goes back to device 0; the other side's pick takes effect.
TEST_P(LateAnswerOf, ALateAnswerOfTheOtherSideTakenAsAPickIsHandledIsReportedAndGoesBack) {
  for (int d = 0; d < 3; ++d) Listed.push_back(Name(d));
  CreateFormWithBoxes();
  ASSERT_TRUE(MeasuresTheTone());
  Form->ALAudioOut1->SetOpenPatience(20000);
  Form->ALAudioIn1->SetOpenPatience(20000);
  Stall(1);
  Choose(List(), 1);
  ASSERT_TRUE(Opening()) << "the pick of " << Name(1) << " does not go on";
  ProcessEventsFor(300);
  Fail(1);
  Stall(1, false);
  // The answer taken, its report posted: what the window's other threads
  // hand to it runs, and nothing posted to it.
  QElapsedTimer t;
  t.start();
  while (Opening() && t.elapsed() < 5000) {
    DrainMainThreadCalls();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_FALSE(Opening()) << "the pick never answered";
  ASSERT_TRUE(NothingRuns()) << "streams on the side's devices: " << Loop->OpenStreams(Dir(), 0) << " "
                             << Loop->OpenStreams(Dir(), 1) << " " << Loop->OpenStreams(Dir(), 2) << "; the list names "
                             << List()->currentText().toStdString();
  PickTheOtherSide();
  const std::string back = Refused(1) + "\nBack to \"" + Name(0) + "\".";
  EXPECT_TRUE(ProcessEventsUntil([&] { return BoxText() == back; }, 5000)) << "the box reads: " << BoxText();
  EXPECT_EQ(List()->currentText().toStdString(), Name(0));
  EXPECT_TRUE(ProcessEventsUntil([&] { return OnlyOn(0); }, 5000)) << "the side does not run on " << Name(0);
  // The other side's pick took effect.
  const wave::WaveDirection other = Output() ? wave::WaveDirection::Input : wave::WaveDirection::Output;
  const bool device = GetParam().Pick == Handler::OutputDevice || GetParam().Pick == Handler::InputDevice;
  EXPECT_EQ(Loop->OpenStreams(other, device ? 2 : 0), 1);
  ProcessEventsFor(500);
  EXPECT_EQ(BoxText(), back);
}

INSTANTIATE_TEST_SUITE_P(Picks, LateAnswerOf,
                         ::testing::Values(LateCase{"LateInputWhileAnOutputDeviceIsPicked", false, Handler::OutputDevice},
                                           LateCase{"LateInputWhileAnOutputWidthIsPicked", false, Handler::OutputFormat},
                                           LateCase{"LateOutputWhileAnInputDeviceIsPicked", true, Handler::InputDevice},
                                           LateCase{"LateOutputWhileAnInputWidthIsPicked", true, Handler::InputFormat}),
                         [](const ::testing::TestParamInfo<LateCase>& AInfo) { return std::string(AInfo.param.Name); });

namespace {

class OwnLateAnswerOf : public LateAnswerOf {};

}  // namespace

// A pick of device 1 goes on without an answer; it answers at last,
// refused, and the window takes that answer (its report posted); before the
// report runs, the user picks device 2 on the same side, which does not
// answer either: that answer is of the pick replaced, and undoes nothing.
// The new pick stays pending (no box: nothing failed, and its patience is
// long), the list naming it, and takes effect once device 2 answers.
TEST_P(OwnLateAnswerOf, ALateAnswerOfAPickReplacedUndoesNothing) {
  for (int d = 0; d < 3; ++d) Listed.push_back(Name(d));
  CreateFormWithBoxes();
  ASSERT_TRUE(MeasuresTheTone());
  Form->ALAudioOut1->SetOpenPatience(20000);
  Form->ALAudioIn1->SetOpenPatience(20000);
  Stall(1);
  Choose(List(), 1);
  ASSERT_TRUE(Opening()) << "the pick of " << Name(1) << " does not go on";
  ProcessEventsFor(300);
  Fail(1);
  Stall(1, false);
  QElapsedTimer t;
  t.start();
  while (Opening() && t.elapsed() < 5000) {
    DrainMainThreadCalls();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_FALSE(Opening()) << "the pick never answered";
  Stall(2);
  Choose(List(), 2);
  std::string untrue;
  ProcessEventsUntil(
      [&] {
        if (untrue.empty() && (BoxText() != kNoBox || List()->currentText().toStdString() != Name(2) || !NothingRuns()))
          untrue = "the box reads: " + BoxText() + "; the list names " + List()->currentText().toStdString();
        return false;
      },
      1500);
  EXPECT_EQ(untrue, "");
  EXPECT_TRUE(NothingRuns());
  Stall(2, false);
  EXPECT_TRUE(ProcessEventsUntil([&] { return OnlyOn(2); }, 5000)) << "device 2 is not in use";
  EXPECT_TRUE(ProcessEventsUntil([&] { return BoxText() == kNoBox; }, 1000)) << BoxText();
  EXPECT_EQ(List()->currentText().toStdString(), Name(2));
}

INSTANTIATE_TEST_SUITE_P(Sides, OwnLateAnswerOf,
                         ::testing::Values(LateCase{"Output", true, Handler::OutputDevice},
                                           LateCase{"Input", false, Handler::InputDevice}),
                         [](const ::testing::TestParamInfo<LateCase>& AInfo) { return std::string(AInfo.param.Name); });

// The error box up for the output, and a pick of the input that does not
// answer for its patience: the patience box comes too, and both are whole,
// off each other and off the lists.
TEST_F(BoxState, TwoBoxesUpAtOnceAreBothReadable) {
  CreateFormWithBoxes();
  ASSERT_TRUE(MeasuresTheTone());
  Form->ALAudioIn1->SetOpenPatience(500);
  Loop->FailDevice(wave::WaveDirection::Output, 1);
  Choose(Form->lstAudioOutDevices, 1);
  ASSERT_TRUE(ProcessEventsUntil([&] { return BoxText() != kNoBox; }, 5000)) << "no error box";
  Loop->StallDevice(wave::WaveDirection::Input, 1, true);
  Choose(Form->lstAudioInDevices, 1);
  ASSERT_TRUE(ProcessEventsUntil([&] { return Form->PatienceBox() && Form->PatienceBox()->isVisible(); }, 5000))
      << "no patience box";
  ProcessEventsFor(300);
  QMessageBox* error = Form->ErrorBox();
  QMessageBox* patience = Form->PatienceBox();
  ASSERT_TRUE(error->isVisible());
  const QRect e = error->frameGeometry(), p = patience->frameGeometry();
  QRect lists;
  for (QWidget* w : std::initializer_list<QWidget*>{Form->lstAudioOutDevices, Form->lstAudioInDevices,
                                                    Form->cbAudioGenBits, Form->cbAudioGenSampleRate,
                                                    Form->cbAudioInBits, Form->cbAudioInSampleRate})
    lists |= QRect(w->mapToGlobal(QPoint(0, 0)), w->size());
  const QRect room = error->screen()->availableGeometry();
  EXPECT_FALSE(e.intersects(p)) << "error box " << e.x() << "," << e.y() << " " << e.width() << "x" << e.height()
                                << " over patience box " << p.x() << "," << p.y() << " " << p.width() << "x"
                                << p.height();
  EXPECT_FALSE(e.intersects(lists));
  EXPECT_FALSE(p.intersects(lists));
  EXPECT_TRUE(room.contains(e) && room.contains(p)) << "a box is not wholly on the screen";
  // Both say what holds: the output's refusal, the input's pick pending.
  EXPECT_EQ(BoxText(),
            "Can't open audio device. - 6 - 6\nCannot open \"Loopback Out 2\": no such device, or it does not "
            "answer.\nBack to \"Loopback Out\".\n\n"
            "\"Loopback In 2\" is picked: it takes effect as soon as the device answers.");
  EXPECT_EQ(patience->text().toStdString(),
            "Can't open audio device. - 6 - 6\nCannot open \"Loopback In 2\": the device has not answered.\n"
            "The choice takes effect as soon as the device answers.");
  // The window and both boxes as they lie on the screen, into
  // build/tests/app/korvelt-two-boxes.png.
  QRect all = Form->frameGeometry() | e | p;
  QImage image(all.size(), QImage::Format_RGB32);
  image.fill(QColor(0x30, 0x30, 0x30));
  QPainter painter(&image);
  painter.drawPixmap(Form->geometry().topLeft() - all.topLeft(), Form->grab());
  for (QMessageBox* box : {error, patience}) painter.drawPixmap(box->geometry().topLeft() - all.topLeft(), box->grab());
  painter.end();
  QDir().mkpath(KV_APP_ARTIFACT_DIR);
  EXPECT_TRUE(image.save(QString::fromUtf8(KV_APP_ARTIFACT_DIR) + "/korvelt-two-boxes.png"));
  Loop->StallDevice(wave::WaveDirection::Input, 1, false);
}

}  // namespace kvtest
