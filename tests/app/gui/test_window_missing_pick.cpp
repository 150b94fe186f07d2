// The window on the loopback while the device a side stands on is missing
// (device_lost_support.h: a device wait of 3 s), and the user touches a
// control meanwhile, 2 s after the device went, output and input alike: a
// rate or a width of that side, the same device picked again, the tone
// switch, the noise switch, the level.  None ends the wait without a word:
// - until the wait is over the box keeps its words, the list names the
//   device, nothing of the side runs on the default device (the output's
//   default plays none of the window's sound, the input's default signal is
//   never measured);
// - the default stands in once the device has been missing for the wait,
//   counted from when it went, not from the control: at the side's format
//   as it is now, named by the box and the list;
// - the device back is taken within 3 s at that format, and the box goes.
// A rate, a width or the same device picked once the default stands in
// keeps it standing in, at the side's format now, named by the box and the
// list, until the device is back.
// And a rate picked meanwhile that the device, back, refuses is told as any
// refused format is, and the window goes back to the rate before.
// What a device plays or records at is read from what reaches it: the
// output's tone in the bytes the device played (its width, its samples'
// size; its rate, its cycles a frame), the input's format as the device
// is asked to capture it.
#include "device_lost_support.h"

#include <QCheckBox>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <memory>

namespace kvtest {
namespace {

enum class Control { Rate, Width, SameDevice, Tone, Noise, Level };

struct PickCase {
  const char* Name;
  bool Output;
  Control What;
  bool InPlace;  // touched once the default stands in (else 2 s after the device went)
};
std::ostream& operator<<(std::ostream& o, const PickCase& c) { return o << c.Name; }

// When the control is touched, after the device went.
constexpr double kTouchedAt = 2.0;
// The level the Level case moves the slider to: the tone's peak, of 32767.
constexpr int kMovedLevel = 8191;

// The format a device is asked to capture at, as it captures: its rate and
// its width (bits a sample).
struct TAskedFormat {
  std::atomic<uint32_t> Rate{0}, Bits{0};
};

class WindowMissingPick : public DeviceLostWindow, public ::testing::WithParamInterface<PickCase> {
protected:
  void SetUp() override {
    FSide = &kSides[GetParam().Output ? 0 : 1];
    DeviceLostWindow::SetUp();
    if (!Output()) {
      // The default input's signal, as the fixture's, noting the format.
      Loop->SetInputSignal(kDefault, [asked = Asked[kDefault]](const TALWaveFormatExtensible& AFormat, uint64_t AFirst,
                                                              uint8_t* AOut, size_t AFrames) {
        asked->Rate = AFormat.Format.nSamplesPerSec;
        asked->Bits = AFormat.Format.wBitsPerSample;
        FillDefaultSignal(AFormat, AFirst, AOut, AFrames);
      });
    }
  }
  QComboBox* Rates() const { return Output() ? Form->cbAudioGenSampleRate : Form->cbAudioInSampleRate; }
  QComboBox* Widths() const { return Output() ? Form->cbAudioGenBits : Form->cbAudioInBits; }
  // What the user does (a switch turned and back, a moment apart).
  void Touch(Control AWhat) {
    switch (AWhat) {
      case Control::Rate:
        Choose(Rates(), Rates()->findText("44100 Hz"));
        break;
      case Control::Width:
        Choose(Widths(), Widths()->findText("24 bits"));
        break;
      case Control::SameDevice:
        Choose(List(), kOwn);
        break;
      case Control::Tone:
        Form->cbAudioGenSinusEnabled->setChecked(false);
        ProcessEventsFor(300);
        Form->cbAudioGenSinusEnabled->setChecked(true);
        break;
      case Control::Noise:
        Form->cbAudioGenRandomEnabled->setChecked(true);
        ProcessEventsFor(300);
        Form->cbAudioGenRandomEnabled->setChecked(false);
        break;
      case Control::Level:
        Form->tbAudioOutLevel->SetPosition(kMovedLevel);
        break;
    }
  }
  // The side's format once the control was touched.
  uint32_t Rate() const { return GetParam().What == Control::Rate ? 44100 : 48000; }
  uint32_t Bits() const { return GetParam().What == Control::Width ? 24 : 16; }
  // The tone's peak the output plays once the control was touched.
  int64_t TonePeak() const {
    const int64_t amplitude = GetParam().What == Control::Level && Output() ? kMovedLevel : 4095;
    return Bits() == 24 ? amplitude * 8388607 / 32767 : amplitude;
  }
  // Empty when ADevice plays or records at the side's format now (the
  // output the window's tone), else what it does.
  std::string RunsAtTheFormat(int ADevice) {
    if (Output()) {
      Loop->ClearPlayed(ADevice);
      if (!ProcessEventsUntil([&] { return Loop->Played(ADevice).size() >= 48000u * 2 * Bits() / 8 / 2; }, 10000))
        return "too little played";
      const TPlayedTone t = PlayedTone(Loop->Played(ADevice), Bits() / 8);
      const double cycles = 1000.0 / Rate();
      // One step of the tone's own peak; its cycles within 1 %.
      const int64_t step = Bits() == 24 ? 256 : 1;
      if (std::llabs(t.Peak - TonePeak()) <= step && std::fabs(t.CyclesPerFrame - cycles) <= cycles * 0.01) return {};
      return "its peak " + std::to_string(t.Peak) + " (" + std::to_string(TonePeak()) + " expected), " +
             std::to_string(t.CyclesPerFrame) + " cycles a frame (" + std::to_string(cycles) + " expected)";
    }
    const TAskedFormat& a = *Asked[ADevice];
    if (!ProcessEventsUntil([&] { return a.Rate == Rate() && a.Bits == Bits(); }, 3000))
      return "asked " + std::to_string(a.Rate.load()) + " Hz, " + std::to_string(a.Bits.load()) + " bits";
    return {};
  }

  std::shared_ptr<TAskedFormat> Asked[3] = {std::make_shared<TAskedFormat>(), std::make_shared<TAskedFormat>(),
                                            std::make_shared<TAskedFormat>()};
};

std::vector<PickCase> PickCases() {
  struct TControl {
    const char* Name;
    Control What;
    bool InPlace;
  };
  const TControl controls[] = {{"Rate", Control::Rate, false},
                               {"Width", Control::Width, false},
                               {"SameDevice", Control::SameDevice, false},
                               {"Tone", Control::Tone, false},
                               {"Noise", Control::Noise, false},
                               {"Level", Control::Level, false},
                               {"RateInPlace", Control::Rate, true},
                               {"WidthInPlace", Control::Width, true},
                               {"SameDeviceInPlace", Control::SameDevice, true}};
  static std::vector<std::string> names;  // the cases' names live as long as the program
  names.clear();
  names.reserve(2 * std::size(controls));
  std::vector<PickCase> v;
  for (bool output : {true, false})
    for (const TControl& c : controls) {
      names.push_back(std::string(output ? "Output" : "Input") + c.Name);
      v.push_back({names.back().c_str(), output, c.What, c.InPlace});
    }
  return v;
}

}  // namespace

TEST_P(WindowMissingPick, AControlTouchedWhileTheDeviceIsMissingEndsNoWaitWithoutAWord) {
  const SideCase& c = Side();
  StartOnTheOwnDevice();
  if (HasFatalFailure()) return;
  const Clock::time_point unplugged = Unplug();
  ASSERT_TRUE(ProcessEventsUntil([&] { return BoxText() == c.Missing; }, 1000))
      << "within 1 s the box reads: " << BoxText();
  if (!GetParam().InPlace) {
    double touchedAt = 0;
    EXPECT_EQ(WatchWhileMissing(
                  unplugged, false,
                  [&] {
                    touchedAt = Since(unplugged);
                    Touch(GetParam().What);
                  },
                  kTouchedAt),
              "");
    // The default stands in once the device has been missing for the
    // wait, counted from its loss: at the first try of the device after it
    // (tries a second apart), not a wait after the control.  The longest
    // time the window's thread went without a turn meanwhile is told with
    // a stand-in found late.
    double lastTurn = Since(unplugged), longestHeld = 0;
    ASSERT_TRUE(ProcessEventsUntil(
        [&] {
          const double now = Since(unplugged);
          longestHeld = std::max(longestHeld, now - lastTurn);
          lastTurn = now;
          return BoxText() != c.Missing;
        },
        int(kDeviceWaitMs) + 5000))
        << "the box still reads: " << BoxText();
    const double standIn = Since(unplugged);
    GTEST_LOG_(INFO) << "the default stood in " << standIn << " s after the device went";
    EXPECT_GE(standIn, kDeviceWaitMs / 1000.0);
    // The try after the count is full comes a second after the one before
    // at most; a wait counted from the control would end 2 s later.
    EXPECT_LE(standIn, kDeviceWaitMs / 1000.0 + 1.7)
        << "the control was touched at " << touchedAt << " s; the window's thread went up to " << longestHeld
        << " s without a turn while the stand-in was awaited";
  } else {
    // Touched once the default stands in: for a second and a half the box
    // keeps its words, the device gone runs nothing, and the list names the
    // default (from the window's next turn on: a pick of the device gone
    // shows it as it is made).
    ASSERT_TRUE(ProcessEventsUntil([&] { return BoxText() == c.InPlace && Streams(kDefault) == 1; },
                                   int(kDeviceWaitMs) + 5000))
        << "the box reads: " << BoxText();
    Touch(GetParam().What);
    const Clock::time_point touched = Clock::now();
    std::string untrue;
    ProcessEventsUntil(
        [&] {
          const bool listed = Listed() == c.Default || Since(touched) < 0.3;
          if (untrue.empty() && (BoxText() != c.InPlace || !listed || Streams(kOwn) != 0))
            untrue = "at " + std::to_string(Since(touched)) + " s the box reads: " + BoxText() +
                     "; the list names \"" + Listed() + "\"";
          return false;
        },
        1500);
    EXPECT_EQ(untrue, "");
  }
  EXPECT_EQ(Rates()->currentText().toStdString(), std::to_string(Rate()) + " Hz");
  EXPECT_EQ(Widths()->currentText().toStdString(), std::to_string(Bits()) + " bits");
  EXPECT_EQ(BoxText(), c.InPlace);
  EXPECT_TRUE(ProcessEventsUntil([&] { return Listed() == c.Default && Streams(kDefault) == 1; }, 2000))
      << "the list names \"" << Listed() << "\", streams on the default: " << Streams(kDefault);
  EXPECT_EQ(RunsAtTheFormat(kDefault), "") << "on " << c.Default;
  EXPECT_EQ(BoxText(), c.InPlace);
  if (GetParam().What == Control::Rate) {
    EXPECT_TRUE(SaveWindowWithBoxes(*Form, std::string("korvelt-missing-pick-in-place-") + GetParam().Name + ".png"));
  }

  // The device comes back (the input's records a signal of its own, noting
  // its format, in place of the output's sound).
  if (!Output()) {
    Loop->Pair(-1, kOwn, 0ms);
    Loop->SetInputSignal(kOwn, [asked = Asked[kOwn]](const TALWaveFormatExtensible& AFormat, uint64_t AFirst,
                                                      uint8_t* AOut, size_t AFrames) {
      asked->Rate = AFormat.Format.nSamplesPerSec;
      asked->Bits = AFormat.Format.wBitsPerSample;
      FillDefaultSignal(AFormat, AFirst, AOut, AFrames);
    });
  }
  Loop->UnplugDevice(Dir(), kOwn, false);
  const Clock::time_point plugged = Clock::now();
  EXPECT_TRUE(ProcessEventsUntil(
      [&] { return Streams(kOwn) == 1 && Streams(kDefault) == 0 && Listed() == c.Own && BoxText() == kNoBox; }, 3000))
      << "after " << Since(plugged) << " s: streams on " << c.Own << ": " << Streams(kOwn) << ", on the default: "
      << Streams(kDefault) << "; the list names \"" << Listed() << "\"; the box: " << BoxText();
  EXPECT_EQ(RunsAtTheFormat(kOwn), "") << "on " << c.Own;
  EXPECT_EQ(BoxText(), kNoBox);
}

INSTANTIATE_TEST_SUITE_P(Controls, WindowMissingPick, ::testing::ValuesIn(PickCases()),
                         [](const ::testing::TestParamInfo<PickCase>& AInfo) { return std::string(AInfo.param.Name); });

namespace {

class WindowMissingPickRefused : public DeviceLostWindow, public ::testing::WithParamInterface<SideCase> {
protected:
  void SetUp() override {
    FSide = &GetParam();
    DeviceLostWindow::SetUp();
  }
};

}  // namespace

// 96000 Hz picked while the device is missing (no device of the loopback
// takes it); the device comes back before the wait is over, and refuses
// it: the box says so as it says any refused format, the window goes back
// to 48000 Hz, and the side runs on the device at that rate.
TEST_P(WindowMissingPickRefused, ARateTheDeviceRefusesOnceBackIsToldAndTheWindowGoesBack) {
  const SideCase& c = GetParam();
  StartOnTheOwnDevice();
  if (HasFatalFailure()) return;
  Unplug();
  ASSERT_TRUE(ProcessEventsUntil([&] { return BoxText() == c.Missing; }, 1000))
      << "within 1 s the box reads: " << BoxText();
  QComboBox* rates = Output() ? Form->cbAudioGenSampleRate : Form->cbAudioInSampleRate;
  Choose(rates, rates->findText("96000 Hz"));
  ProcessEventsFor(300);
  EXPECT_EQ(BoxText(), c.Missing);
  EXPECT_EQ(rates->currentText().toStdString(), "96000 Hz");
  Loop->UnplugDevice(Dir(), kOwn, false);
  const std::string refused = "Can't open audio device. - 32 - 20\nCannot open \"" + std::string(c.Own) +
                              "\": format refused.\nBack to 48000 Hz.";
  EXPECT_TRUE(ProcessEventsUntil([&] { return BoxText() == refused; }, 3000)) << "the box reads: " << BoxText();
  EXPECT_EQ(rates->currentText().toStdString(), "48000 Hz");
  EXPECT_TRUE(ProcessEventsUntil([&] { return Streams(kOwn) == 1 && Streams(kDefault) == 0; }, 3000))
      << "streams on " << c.Own << ": " << Streams(kOwn) << ", on the default: " << Streams(kDefault);
  EXPECT_EQ(Listed(), c.Own);
  EXPECT_TRUE(MeasuresTheTone()) << "the tone is not measured through " << c.Own << " at 48000 Hz";
  EXPECT_EQ(BoxText(), refused);
}

INSTANTIATE_TEST_SUITE_P(Sides, WindowMissingPickRefused, ::testing::ValuesIn(kSides),
                         [](const ::testing::TestParamInfo<SideCase>& AInfo) { return std::string(AInfo.param.Name); });

}  // namespace kvtest
