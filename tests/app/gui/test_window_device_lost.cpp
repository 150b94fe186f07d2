// The window when the device a side stands on goes while in use (a USB card
// unplugged, a sink unloaded), and when another program moves the side's
// stream, on the loopback in real time with the window's own boxes (a device
// wait of 3 s, and the 1 s a sound server lets pass before a stream's lost
// device is tried again), output and input alike:
// - the device goes: within 1 s the error box says it is not there and that
//   the side does nothing until it is back, or for 3 s; the list still names
//   it, and nothing of the side runs on another device meanwhile (the
//   figures read dashes);
// - not before those 3 s, the default device stands in: the box names it as
//   the list does, the list names it, and the side plays or records there;
// - the device comes back: within 3 s the side runs on it again, the list
//   names it and the box is gone;
// - the box closed by the user while the device is missing stays closed
//   until the default stands in;
// - a move by another program is followed without a box: the list names the
//   device moved to, and the next format pick opens that one.
#include "window_test_support.h"

#include <QAbstractButton>
#include <QMessageBox>

#include <array>
#include <chrono>
#include <cmath>
#include <cstring>
#include <numbers>
#include <set>
#include <string>
#include <vector>

#include "devices/ALAudioIn.h"
#include "devices/ALAudioOut.h"

namespace kvtest {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The side's devices: the one the window is set on, the server's default,
// and the one another program moves the stream to.
constexpr int kOwn = 0, kDefault = 1, kMovedTo = 2;
constexpr uint32_t kDeviceWaitMs = 3000;
// The default input's own signal: 1000 Hz, its peak 30 dB below full scale
// (the window's tone lies 18 dB below).
constexpr double kDefaultSignalDb = -30.0;

struct SideCase {
  const char* Name;
  bool Output;
  const char* Own;      // the side's devices, as the window's list names them
  const char* Default;
  const char* MovedTo;
  const char* Missing;  // the box while the device is missing
  const char* InPlace;  // the box once the default stands in
};
std::ostream& operator<<(std::ostream& o, const SideCase& c) { return o << c.Name; }

const SideCase kSides[] = {
    {"Output", true, "Loopback Out", "Loopback Out 2", "Loopback Out 3",
     "\"Loopback Out\" is not there.\nThe window plays nothing until it is back, or for 3 s: then the default output "
     "device plays in its place until it is back.",
     "\"Loopback Out\" is not there.\nThe window uses \"Loopback Out 2\" in its place until it is back."},
    {"Input", false, "Loopback In", "Loopback In 2", "Loopback In 3",
     "\"Loopback In\" is not there.\nThe window records nothing until it is back, or for 3 s: then the default input "
     "device records in its place until it is back.",
     "\"Loopback In\" is not there.\nThe window uses \"Loopback In 2\" in its place until it is back."},
};

// A 1000 Hz tone at kDefaultSignalDb on every channel, its phase exact at
// every frame.  Runs on the loopback's I/O thread.
void FillDefaultSignal(const TALWaveFormatExtensible& AFormat, uint64_t AFirst, uint8_t* AOut, size_t AFrames) {
  const uint32_t rate = AFormat.Format.nSamplesPerSec;
  const size_t bytes = AFormat.Format.wBitsPerSample / 8u;
  const size_t channels = AFormat.Format.nChannels;
  const long double full = bytes == 3 ? 8388607.0L : bytes == 4 ? 2147483647.0L : 32767.0L;
  const long double peak = full * std::pow(10.0L, kDefaultSignalDb / 20.0L);
  for (size_t f = 0; f < AFrames; ++f) {
    const uint64_t n = AFirst + f;
    const long double cycle = static_cast<long double>((1000 * n) % rate) / rate;
    const auto s = static_cast<int32_t>(std::nearbyint(peak * std::cos(2 * std::numbers::pi_v<long double> * cycle)));
    for (size_t ch = 0; ch < channels; ++ch)
      for (size_t b = 0; b < bytes; ++b)
        AOut[(f * channels + ch) * bytes + b] = static_cast<uint8_t>((static_cast<uint32_t>(s) >> (8 * b)) & 0xFF);
  }
}

// The largest 16-bit sample of what an output device played (0: silence or
// nothing).
int Peak16(const std::vector<uint8_t>& APlayed) {
  int peak = 0;
  for (size_t i = 0; i + 1 < APlayed.size(); i += 2) {
    int16_t s;
    std::memcpy(&s, APlayed.data() + i, 2);
    peak = std::max(peak, std::abs(int(s)));
  }
  return peak;
}

// Three devices a side, the second the server's default (what the window
// opens as it starts).  The output case: the window's output set on device
// 0, which plays into the input it starts on (the default); the input case:
// the window's input set on device 0 (and device 2), into which the output
// it starts on (the default) plays, the default input recording a signal of
// its own.
class WindowDeviceLost : public WindowOnThreeDevices, public ::testing::WithParamInterface<SideCase> {
protected:
  wave::TLoopbackConfig Config() override {
    wave::TLoopbackConfig c = WindowOnThreeDevices::Config();
    c.DefaultOutput = kDefault;
    c.DefaultInput = kDefault;
    c.RecoveryInterval = 1000ms;
    return c;
  }
  void SetUp() override {
    WindowOnThreeDevices::SetUp();
    if (Output()) {
      Loop->Pair(kOwn, kDefault, 5ms);
    } else {
      Loop->Pair(kDefault, kOwn, 5ms);
      Loop->Pair(kDefault, kMovedTo, 5ms);
      Loop->SetInputSignal(kDefault, FillDefaultSignal);
    }
  }
  bool Output() const { return GetParam().Output; }
  wave::WaveDirection Dir() const { return Output() ? wave::WaveDirection::Output : wave::WaveDirection::Input; }
  QComboBox* List() const { return Output() ? Form->lstAudioOutDevices : Form->lstAudioInDevices; }
  std::string Listed() const { return List()->currentText().toStdString(); }
  int Streams(int ADevice) const { return Loop->OpenStreams(Dir(), ADevice); }
  std::string BoxText() const { return BoxReads(Form->ErrorBox()); }
  TALAudioDeviceBase& Device() const {
    return Output() ? static_cast<TALAudioDeviceBase&>(Form->ALAudioOut1->Device()) : Form->ALAudioIn1->Device();
  }
  // The eight figure labels, left then right.
  std::array<TKvLabel*, 8> FigureLabels() const {
    return {Form->lblFondamental_L, Form->lblSNR_L, Form->lblTHD_L, Form->lblSINAD_L,
            Form->lblFondamental_R, Form->lblSNR_R, Form->lblTHD_R, Form->lblSINAD_R};
  }
  std::string Figures() const {
    std::string all;
    for (const TKvLabel* l : FigureLabels()) all += (all.empty() ? "" : " | ") + l->text().toStdString();
    return all;
  }
  bool Dashes() const {
    for (const TKvLabel* l : FigureLabels())
      if (l->text().toStdString() != "-- dB") return false;
    return true;
  }

  // The window on its own boxes, the side set on device 0 from its list,
  // and measuring the tone it plays through it.
  void StartOnTheOwnDevice() {
    Form = std::make_unique<TfmMain>();
    Form->ALAudioOut1->SetDeviceWait(kDeviceWaitMs);
    Form->ALAudioIn1->SetDeviceWait(kDeviceWaitMs);
    Form->show();
    ASSERT_EQ(List()->itemText(kOwn).toStdString(), GetParam().Own);
    Choose(List(), kOwn);
    ASSERT_TRUE(ProcessEventsUntil([&] { return Streams(kOwn) == 1 && Streams(kDefault) == 0; }, 10000))
        << GetParam().Own << " is not in use";
    ASSERT_EQ(Listed(), GetParam().Own);
    ASSERT_TRUE(MeasuresTheTone()) << "the tone is not measured through " << GetParam().Own;
    ASSERT_EQ(BoxText(), kNoBox);
  }
  // Device 0 goes; answers when.
  Clock::time_point Unplug() {
    Loop->ClearPlayed(kDefault);
    Loop->UnplugDevice(Dir(), kOwn);
    return Clock::now();
  }
  static double Since(Clock::time_point AThen) { return std::chrono::duration<double>(Clock::now() - AThen).count(); }

  // From AUnplugged until 0.3 s before the default may first stand in (the
  // device wait after it): what the window shows that it should not, once
  // each.
  // The box reads the words of a device missing from within 1 s on (unless
  // AClosedBox: then none); the list names the device; nothing of the
  // side's runs on the default; the output's default plays none of the
  // window's sound, the input's default signal is never measured; and the
  // figures, once they read dashes, stay so (they must by then).
  std::string WatchWhileMissing(Clock::time_point AUnplugged, bool AClosedBox = false) {
    std::string untrue;
    std::set<std::string> noted;  // each kind once, as first seen
    auto note = [&](const std::string& AKind, const std::string& AWhat) {
      if (noted.insert(AKind).second) untrue += AWhat + "; ";
    };
    bool said = false, dashed = false;
    uint64_t seen = Form->LastFigures(0).Count;
    ProcessEventsUntil(
        [&] {
          // What shows, then when: a look that ends too late is not taken.
          const std::string box = BoxText(), listed = Listed(), figures = Figures();
          const int streams = Streams(kDefault);
          const int played = Output() ? Peak16(Loop->Played(kDefault)) : 0;
          const auto f = Form->LastFigures(0);
          const bool dashes = Dashes();
          const double t = Since(AUnplugged);
          if (t >= (kDeviceWaitMs - 300) / 1000.0) return true;
          if (AClosedBox) {
            if (box != kNoBox) note("box", "the box came back at " + std::to_string(t) + " s: " + box);
          } else if (box == GetParam().Missing) {
            said = true;
          } else if (said || t > 1.0) {
            note("box", "the box at " + std::to_string(t) + " s: " + box);
          }
          if (listed != GetParam().Own) note("list", "the list names \"" + listed + "\"");
          if (streams != 0) note("stream", "a stream on the default at " + std::to_string(t) + " s");
          if (played != 0) note("played", "the default plays the window's sound");
          if (!Output() && f.Count != seen && std::fabs(f.Fundamental - kDefaultSignalDb) < 3.0)
            note("measured", "the default's signal measured: " + std::to_string(f.Fundamental) + " dB");
          seen = f.Count;
          if (dashes)
            dashed = true;
          else if (dashed)
            note("figures", "the figures came back at " + std::to_string(t) + " s: " + figures);
          return false;
        },
        int(kDeviceWaitMs));
    if (!dashed) note("dashes", "the figures never read dashes: " + Figures());
    return untrue;
  }
};

}  // namespace

// The device goes while in use, the default stands in after the device wait,
// and the device comes back.
TEST_P(WindowDeviceLost, ADeviceLostIsToldStoodInForAndTakenBack) {
  const SideCase& c = GetParam();
  StartOnTheOwnDevice();
  if (HasFatalFailure()) return;
  const Clock::time_point unplugged = Unplug();
  ASSERT_TRUE(ProcessEventsUntil([&] { return BoxText() == c.Missing; }, 1000))
      << "within 1 s the box reads: " << BoxText();
  EXPECT_TRUE(SaveWindowWithBoxes(*Form, std::string("korvelt-device-lost-missing-") + c.Name + ".png"));
  EXPECT_EQ(WatchWhileMissing(unplugged), "");

  // The default stands in, not before the wait is over.
  ASSERT_TRUE(ProcessEventsUntil([&] { return BoxText() != c.Missing; }, int(kDeviceWaitMs) + 5000))
      << "the box still reads: " << BoxText();
  EXPECT_GE(Since(unplugged), kDeviceWaitMs / 1000.0);
  EXPECT_EQ(BoxText(), c.InPlace);
  EXPECT_TRUE(ProcessEventsUntil([&] { return Listed() == c.Default && Streams(kDefault) == 1; }, 2000))
      << "the list names \"" << Listed() << "\", streams on the default: " << Streams(kDefault);
  EXPECT_EQ(Streams(kOwn), 0);
  if (Output()) {
    // The default plays the window's tone.
    Loop->ClearPlayed(kDefault);
    EXPECT_TRUE(ProcessEventsUntil([&] { return Loop->Played(kDefault).size() >= 4 * 4096; }, 10000));
    EXPECT_NEAR(Peak16(Loop->Played(kDefault)), 4095, 1) << "the tone's peak on " << c.Default;
  } else {
    // The window measures the default's signal.
    EXPECT_TRUE(ProcessEventsUntil(
        [&] {
          const auto f = Form->LastFigures(0);
          return Form->lblFondamental_L->text().toStdString() == "-30 dB" &&
                 std::fabs(f.Fundamental - kDefaultSignalDb) < 0.5;
        },
        10000))
        << Figures();
  }
  EXPECT_EQ(BoxText(), c.InPlace);
  EXPECT_TRUE(SaveWindowWithBoxes(*Form, std::string("korvelt-device-lost-in-place-") + c.Name + ".png"));

  // The device comes back.
  Loop->UnplugDevice(Dir(), kOwn, false);
  const Clock::time_point plugged = Clock::now();
  EXPECT_TRUE(ProcessEventsUntil(
      [&] { return Streams(kOwn) == 1 && Streams(kDefault) == 0 && Listed() == c.Own && BoxText() == kNoBox; }, 3000))
      << "after " << Since(plugged) << " s: streams on " << c.Own << ": " << Streams(kOwn) << ", on the default: "
      << Streams(kDefault) << "; the list names \"" << Listed() << "\"; the box: " << BoxText();
  EXPECT_TRUE(MeasuresTheTone()) << "the tone is not measured through " << c.Own << " again";
  EXPECT_EQ(BoxText(), kNoBox);
}

// The user closes the box while the device is missing: it does not come
// back while nothing changes, and does when the default stands in.
TEST_P(WindowDeviceLost, ABoxClosedWhileTheDeviceIsMissingComesBackWithTheStandIn) {
  const SideCase& c = GetParam();
  StartOnTheOwnDevice();
  if (HasFatalFailure()) return;
  const Clock::time_point unplugged = Unplug();
  ASSERT_TRUE(ProcessEventsUntil([&] { return BoxText() == c.Missing; }, 1000))
      << "within 1 s the box reads: " << BoxText();
  QAbstractButton* ok = Form->ErrorBox()->button(QMessageBox::Ok);
  ASSERT_NE(ok, nullptr);
  ok->click();
  EXPECT_TRUE(ProcessEventsUntil([&] { return BoxText() == kNoBox; }, 1000)) << BoxText();
  EXPECT_EQ(WatchWhileMissing(unplugged, true), "");
  ASSERT_TRUE(ProcessEventsUntil([&] { return BoxText() != kNoBox; }, int(kDeviceWaitMs) + 5000))
      << "the box does not come back";
  EXPECT_GE(Since(unplugged), kDeviceWaitMs / 1000.0);
  EXPECT_EQ(BoxText(), c.InPlace);
  EXPECT_TRUE(ProcessEventsUntil([&] { return Listed() == c.Default && Streams(kDefault) == 1; }, 2000))
      << "the list names \"" << Listed() << "\"";
}

// Another program moves the side's stream to device 2 while device 0 is
// there: the list follows, no box comes, and a format pick on that side
// opens device 2.
TEST_P(WindowDeviceLost, AMoveByAnotherProgramIsFollowedWithoutABox) {
  const SideCase& c = GetParam();
  StartOnTheOwnDevice();
  if (HasFatalFailure()) return;
  std::string boxes;
  auto noBox = [&] {
    for (const QMessageBox* box : {Form->ErrorBox(), Form->PatienceBox()})
      if (BoxReads(box) != kNoBox && boxes.empty()) boxes = BoxReads(box);
  };
  Loop->MoveStreams(Dir(), kOwn, kMovedTo);
  // What device 2 plays, the window's input hears.
  if (Output()) Loop->Pair(kMovedTo, kDefault, 5ms);
  const Clock::time_point moved = Clock::now();
  EXPECT_TRUE(ProcessEventsUntil(
      [&] {
        noBox();
        return Listed() == c.MovedTo;
      },
      1000))
      << "after " << Since(moved) << " s the list names \"" << Listed() << "\"";
  EXPECT_EQ(Streams(kMovedTo), 1);
  EXPECT_EQ(Streams(kOwn), 0);
  EXPECT_TRUE(MeasuresTheTone()) << "the tone is not measured through " << c.MovedTo;
  ProcessEventsUntil(
      [&] {
        noBox();
        return false;
      },
      1000);

  // The side's width picked: its stream is opened again, on device 2.
  const int attempts = Loop->OpenAttempts();
  Choose(Output() ? Form->cbAudioGenBits : Form->cbAudioInBits, 1);  // 24 bits
  ASSERT_TRUE(ProcessEventsUntil(
      [&] {
        noBox();
        const TALStreamDevice d = Device().StreamDevice();
        return Loop->OpenAttempts() > attempts && d.Open && d.Moves == 0;
      },
      10000))
      << "the stream is not opened again";
  ProcessEventsUntil(
      [&] {
        noBox();
        return false;
      },
      1000);
  EXPECT_EQ(Streams(kMovedTo), 1);
  EXPECT_EQ(Streams(kOwn), 0);
  EXPECT_EQ(Listed(), c.MovedTo);
  EXPECT_TRUE(MeasuresTheTone()) << "the tone is not measured through " << c.MovedTo << " at 24 bits";
  noBox();
  EXPECT_EQ(boxes, "") << "a box came";
}

INSTANTIATE_TEST_SUITE_P(Sides, WindowDeviceLost, ::testing::ValuesIn(kSides),
                         [](const ::testing::TestParamInfo<SideCase>& AInfo) { return std::string(AInfo.param.Name); });

}  // namespace kvtest
