// The window on the loopback when the device a side stands on goes while
// in use (test_window_device_lost.cpp, test_window_missing_pick.cpp): three
// devices a side, the second the server's default, a device wait of 3 s and
// the 1 s a sound server lets pass before a stream's lost device is tried
// again; what the window shows of it (its box, its list, its figures), and
// what reaches the default device meanwhile.
#pragma once

#include "window_test_support.h"

#include <QAbstractButton>
#include <QMessageBox>

#include <array>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <numbers>
#include <set>
#include <string>
#include <vector>

#include "devices/ALAudioIn.h"
#include "devices/ALAudioOut.h"

namespace kvtest {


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
inline std::ostream& operator<<(std::ostream& o, const SideCase& c) { return o << c.Name; }

inline const SideCase kSides[] = {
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
inline void FillDefaultSignal(const TALWaveFormatExtensible& AFormat, uint64_t AFirst, uint8_t* AOut, size_t AFrames) {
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
inline int Peak16(const std::vector<uint8_t>& APlayed) {
  int peak = 0;
  for (size_t i = 0; i + 1 < APlayed.size(); i += 2) {
    int16_t s;
    std::memcpy(&s, APlayed.data() + i, 2);
    peak = std::max(peak, std::abs(int(s)));
  }
  return peak;
}

// What an output device played, read as the window's stereo tone at
// ABytes bytes a sample: its largest sample on the left channel, and how
// many of its cycles a frame holds (rising zero crossings a frame): 1000 Hz
// over the rate the device played it at.
struct TPlayedTone {
  int64_t Peak = 0;
  double CyclesPerFrame = 0;
};
inline TPlayedTone PlayedTone(const std::vector<uint8_t>& APlayed, size_t ABytes) {
  TPlayedTone t;
  const size_t frame = 2 * ABytes;
  const size_t frames = APlayed.size() / frame;
  int64_t last = 0;
  size_t rises = 0;
  for (size_t f = 0; f < frames; ++f) {
    uint32_t u = 0;
    for (size_t b = 0; b < ABytes; ++b) u |= uint32_t(APlayed[f * frame + b]) << (8 * b);
    const int shift = int(32 - 8 * ABytes);
    const int64_t v = int64_t(int32_t(u << shift) >> shift);
    t.Peak = std::max<int64_t>(t.Peak, v < 0 ? -v : v);
    if (f > 0 && last < 0 && v >= 0) ++rises;
    last = v;
  }
  t.CyclesPerFrame = frames > 1 ? double(rises) / double(frames - 1) : 0;
  return t;
}

// Three devices a side, the second the server's default (what the window
// opens as it starts).  The output case: the window's output set on device
// 0, which plays into the input it starts on (the default); the input case:
// the window's input set on device 0 (and device 2), into which the output
// it starts on (the default) plays, the default input recording a signal of
// its own.
// The side a test is about is FSide, set before SetUp.
class DeviceLostWindow : public WindowOnThreeDevices {
protected:
  const SideCase* FSide = &kSides[0];
  const SideCase& Side() const { return *FSide; }
  wave::TLoopbackConfig Config() override {
    wave::TLoopbackConfig c = WindowOnThreeDevices::Config();
    c.DefaultOutput = kDefault;
    c.DefaultInput = kDefault;
    c.RecoveryInterval = FRecovery;
    return c;
  }
  // The time a lost device's tries lie apart (a sound server's second).
  std::chrono::milliseconds FRecovery = 1000ms;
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
  bool Output() const { return Side().Output; }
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
    ASSERT_EQ(List()->itemText(kOwn).toStdString(), Side().Own);
    Choose(List(), kOwn);
    ASSERT_TRUE(ProcessEventsUntil([&] { return Streams(kOwn) == 1 && Streams(kDefault) == 0; }, 10000))
        << Side().Own << " is not in use";
    ASSERT_EQ(Listed(), Side().Own);
    ASSERT_TRUE(MeasuresTheTone()) << "the tone is not measured through " << Side().Own;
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
  // each.  AAt, if any, runs once, ATSeconds after AUnplugged (what the user
  // does meanwhile).
  // The box reads the words of a device missing from within 1 s on (unless
  // AClosedBox: then none); the list names the device; nothing of the
  // side's runs on the default; the output's default plays none of the
  // window's sound, the input's default signal is never measured; and the
  // figures, once they read dashes, stay so (they must by then).
  std::string WatchWhileMissing(Clock::time_point AUnplugged, bool AClosedBox = false,
                                const std::function<void()>& AAt = {}, double ATSeconds = 0) {
    std::string untrue;
    std::set<std::string> noted;  // each kind once, as first seen
    auto note = [&](const std::string& AKind, const std::string& AWhat) {
      if (noted.insert(AKind).second) untrue += AWhat + "; ";
    };
    bool said = false, dashed = false, done = false;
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
          if (AAt && t >= ATSeconds && !done) {
            done = true;
            AAt();
          }
          if (AClosedBox) {
            if (box != kNoBox) note("box", "the box came back at " + std::to_string(t) + " s: " + box);
          } else if (box == Side().Missing) {
            said = true;
          } else if (said || t > 1.0) {
            note("box", "the box at " + std::to_string(t) + " s: " + box);
          }
          if (listed != Side().Own) note("list", "the list names \"" + listed + "\"");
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


}  // namespace kvtest
