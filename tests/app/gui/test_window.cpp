// The measurement window on the loopback pair: start state, the figures
// against an independent computation, and every handler.
#include "window_test_support.h"

#include <QDir>
#include <QFile>
#include <QTextStream>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "components/ALAudioMixer.h"
#include "components/ALRandomGen.h"
#include "components/SLBiQuadIir.h"
#include "components/SLNoiseStats.h"
#include "components/SLSnippetTrigger.h"
#include "devices/ALAudioIn.h"
#include "devices/ALAudioOut.h"

namespace kvtest {
namespace {

constexpr double kToneBins = 1000.0 / (48000.0 / 1024.0);  // 1000 Hz at 48000 Hz, N = 1024
std::string Text(QWidget* AWidget) {
  if (auto* l = qobject_cast<QLabel*>(AWidget)) return l->text().toStdString();
  if (auto* b = qobject_cast<QAbstractButton*>(AWidget)) return b->text().toStdString();
  return {};
}

TEST_F(WindowOnLoopback, StartsAsTheDefinitionSays) {
  CreateForm();
  EXPECT_TRUE(Errors.empty());
  EXPECT_EQ(Form->windowTitle().toStdString(), "Korvelt");
  EXPECT_EQ(Form->size(), QSize(698, 458));
  EXPECT_EQ(Text(Form->cbAudioGenSinusEnabled), "Activer générateur audio (1000 Hz)");
  EXPECT_EQ(Text(Form->cbAudioFilterEnabled), "Activer filtre réjecteur (1000 Hz)");
  EXPECT_EQ(Text(Form->cbAudioFilterAuto), "Filtre réjecteur centré sur fréquence générateur (1000 Hz)");
  EXPECT_EQ(Text(Form->lblAudioOutLevel), "-18.1 dB");
  EXPECT_EQ(Text(Form->cbAudioGenRandomEnabled), "Activer générateur de bruit");
  // Nothing measured yet: the figures and the peak read as such.
  EXPECT_EQ(Text(Form->lblMaxLevelFreq_L), "Max à -- Hz");
  for (QWidget* l : {Form->lblFondamental_L, Form->lblSNR_L, Form->lblTHD_L, Form->lblSINAD_L, Form->lblFondamental_R,
                     Form->lblSNR_R, Form->lblTHD_R, Form->lblSINAD_R})
    EXPECT_EQ(Text(l), "-- dB") << l->objectName().toStdString();
  // Both streams use the wave mapper; the lists show the devices it opens
  // (here the first ones: see WindowOnOtherDefaults).
  EXPECT_EQ(Form->lstAudioOutDevices->currentText().toStdString(), "Loopback Out");
  EXPECT_EQ(Form->lstAudioInDevices->currentText().toStdString(), "Loopback In");
  EXPECT_EQ(Form->ALAudioOut1->Device().DeviceName(), "Default");
  EXPECT_EQ(Form->ALAudioIn1->Device().DeviceName(), "Default");
  EXPECT_EQ(Form->cbAudioGenSampleRate->currentText().toStdString(), "48000 Hz");
  EXPECT_EQ(Form->cbAudioGenBits->currentText().toStdString(), "16 bits");
  EXPECT_EQ(Form->cbAudioInSampleRate->currentText().toStdString(), "48000 Hz");
  EXPECT_EQ(Form->cbAudioInBits->currentText().toStdString(), "16 bits");
  // Formats as stored and class defaults: no list handler ran.
  EXPECT_EQ(Form->ALSignalGen1->AudioFormat().GetSampleRate(), 48000u);
  EXPECT_EQ(Form->ALSignalGen1->AudioFormat().GetBits(), 16u);
  EXPECT_EQ(Form->ALAudioIn1->AudioFormat().GetSampleRate(), 48000u);
  EXPECT_EQ(Form->ALAudioIn1->AudioFormat().GetBits(), 16u);
  EXPECT_TRUE(Form->ALSignalGen1->Enabled());
  EXPECT_FALSE(Form->ALRandomGen1->Enabled());
  EXPECT_TRUE(Form->ALAudioOut1->Enabled());
  EXPECT_TRUE(Form->ALAudioIn1->Enabled());
  EXPECT_EQ(Form->ALSignalGen1->Amplitude(), 4095);
  EXPECT_EQ(Form->ALSignalGen1->Frequency(), 1000.0);
  EXPECT_EQ(Form->lblClip->BackgroundColor(), QColor(0x80, 0x80, 0x80));
  EXPECT_EQ(Form->lblClip->FontColor(), QColor(0xC0, 0xC0, 0xC0));
  EXPECT_TRUE(Form->rbScopeVertAxisLin->isChecked());
  EXPECT_FALSE(Form->ILProgressBars[3]->isVisible());
}

TEST_F(WindowOnLoopback, FiguresAgreeWithAnIndependentComputationOfTheCapturedFrames) {
  CreateForm();
  TBlockRecorder left;
  ASSERT_TRUE(Form->ALChannelSplitter1->OutputPins()[0]->Connect(left.Pin()));
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitFundamental(kToneDb));
  ASSERT_TRUE(ProcessEventsUntil(
      [&] {
        return Text(Form->lblFondamental_L) == "-18 dB" && Text(Form->lblFondamental_R) == "-18 dB" &&
               Text(Form->lblMaxLevelFreq_L).rfind("Max", 0) == 0;
      },
      20000));
  const auto settle = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  GTEST_LOG_(INFO) << "figures settled after " << settle.count() << " ms";
  left.Clear();
  ASSERT_TRUE(WaitFigures(6));
  ProcessEventsFor(300);

  const auto blocks = left.Blocks();
  ASSERT_GE(blocks.size(), 3u);
  // The captured frames are the generator's truncated tone, and the figures
  // and labels read what it truly holds (the reference data).
  EXPECT_EQ(SteadyTruthMismatch(*Form, left, 48000, 16), "");
  const auto f = Form->LastFigures(0);
  GTEST_LOG_(INFO) << "window: fundamental " << f.Fundamental << ", SNR " << f.SNR << ", THD " << f.THD
                   << ", SINAD " << f.SINAD;

  // The peak frequency: the tone's own, not the centre of its strongest bin
  // (1000 Hz lies a third of a bin above bin 21, whose centre is 984 Hz).
  EXPECT_EQ(std::nearbyint(kToneBins), 21.0);
  EXPECT_EQ(Text(Form->lblMaxLevelFreq_L), "Max à 1000 Hz");
  EXPECT_EQ(Text(Form->lblFondamental_L), "-18 dB");
  EXPECT_EQ(Text(Form->lblFondamental_R), "-18 dB");
  char snr[32];
  std::snprintf(snr, sizeof snr, "%.0f dB", f.SNR);
  EXPECT_NEAR(std::atof(Text(Form->lblSNR_L).c_str()), f.SNR, 3.0) << snr;

  // The running window, for a person to look at, with its label texts.
  left.Pin().DisconnectAll();
  ProcessEventsFor(400);
  QDir().mkpath(KV_APP_ARTIFACT_DIR);
  const QString dir = QString::fromUtf8(KV_APP_ARTIFACT_DIR);
  ASSERT_TRUE(Form->grab().save(dir + "/korvelt-window.png"));
  QFile log(dir + "/korvelt-window.txt");
  ASSERT_TRUE(log.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text));
  QTextStream out(&log);
  for (auto& [name, label] : Form->Labels()) out << name << ": " << label->text() << "\n";
  for (auto& [v, s] : Form->SLScope1->YTicks()) out << "SLScope1.YAxis " << v << ": " << QString::fromStdString(s) << "\n";
  // The residue of the spectrum shows on the logarithmic axis.
  Form->rbScopeVertAxisLog->click();
  ProcessEventsFor(400);
  ASSERT_TRUE(Form->grab().save(dir + "/korvelt-window-log.png"));
  for (auto& [v, s] : Form->SLScope1->YTicks()) out << "SLScope1.YAxis.Log " << v << ": " << QString::fromStdString(s) << "\n";
}

TEST_F(WindowOnLoopback, LevelLabelFollowsTheTrackBar) {
  CreateForm();
  struct {
    int Position;
    const char* Label;
    int Amplitude;
  } table[] = {{32768, "0.0 dB", 32767}, {4095, "-18.1 dB", 4095}, {0, "-90.3 dB", 0}, {16384, "-6.0 dB", 16384}};
  for (auto& c : table) {
    Form->tbAudioOutLevel->SetPosition(c.Position);  // fires the handler as a user's move does
    EXPECT_EQ(Text(Form->lblAudioOutLevel), c.Label) << c.Position;
    EXPECT_EQ(Form->ALSignalGen1->Amplitude(), c.Amplitude) << c.Position;
  }
}

TEST_F(WindowOnLoopback, ClipLatchesOnEveryOverloadUntilClicked) {
  CreateForm();
  const QColor red(0xFF, 0, 0), grey(0x80, 0x80, 0x80);
  const double top = 20.0 * std::log10(2.0);  // the decibel meter's maximum
  struct {
    double Value;
    bool Latches;
  } table[] = {{5.4, false}, {-90.3, false}, {5.6, true}, {top, true}, {12.0, true}, {40.0, true}};
  for (auto& c : table) {
    Form->lblClipClick();
    Form->ALPPMMeter1ValueChange(1, c.Value, -90.3, top);
    EXPECT_EQ(Form->lblClip->BackgroundColor() == red, c.Latches) << c.Value;
  }
  // Through the chain: a full-scale tone reads the meter's maximum.
  Form->lblClipClick();
  Form->tbAudioOutLevel->SetPosition(32767);
  ASSERT_TRUE(ProcessEventsUntil([&] { return Form->lblClip->BackgroundColor() == red; }, 20000));
  EXPECT_EQ(Form->lblClip->FontColor(), QColor(0xFF, 0xFF, 0));
  Form->tbAudioOutLevel->SetPosition(4095);
  ProcessEventsFor(1500);
  EXPECT_EQ(Form->lblClip->BackgroundColor(), red);  // stays latched
  Form->lblClipClick();
  ProcessEventsFor(600);
  EXPECT_EQ(Form->lblClip->BackgroundColor(), grey);
  EXPECT_EQ(Form->lblClip->FontColor(), QColor(0xC0, 0xC0, 0xC0));
}

// Magnitude, in the unscaled transform of a 1024-sample frame through the
// spectra's window (the 7-term minimum-sidelobe cosine sum, periodic, scaled
// to a mean of 1), of a tone of peak amplitude A exactly on bin 21 (direct
// long double sum).
double OnBinWindowMagnitude(double A, int ABin = 21) {
  const long double pi = 3.141592653589793238462643383279502884L;
  const long double a[7] = {0.2712203605850388L,    0.4334446123274422L,   0.2180041228929303L,
                            0.06578534329560609L,   0.01076186730534183L,  0.0007700127105808265L,
                            1.368088305992921e-05L};
  long double re = 0, im = 0;
  for (int i = 0; i < 1024; ++i) {
    long double w = 0;
    for (int k = 0; k < 7; ++k) w += (k % 2 ? -1 : 1) * a[k] / a[0] * std::cos(2 * pi * k * i / 1024);
    const long double x = A * std::cos(2 * pi * ABin * i / 1024);
    re += x * w * std::cos(2 * pi * ABin * i / 1024);
    im -= x * w * std::sin(2 * pi * ABin * i / 1024);
  }
  return static_cast<double>(std::sqrt(re * re + im * im));
}

TEST_F(WindowOnLoopback, SpectrumLabelsReadTheLevelOfATone) {
  CreateForm();
  struct {
    int Bits;
    double Amplitude;
    const char* Label;
  } table[] = {{0, 4095.0, "-18.1"}, {0, 32768.0, "0.0"}, {0, 32.768, "-60.0"}, {1, 4095.0 * 256.0, "-18.1"},
               {1, 8388.608, "-60.0"}};
  for (auto& c : table) {
    Form->cbAudioInBits->setCurrentIndex(c.Bits);
    std::string label = "proposed";
    Form->SLScope1YAxisCustomLabel(OnBinWindowMagnitude(c.Amplitude), label);
    EXPECT_EQ(label, c.Label) << c.Bits << " " << c.Amplitude;
  }
  Form->cbAudioInBits->setCurrentIndex(-1);
  std::string label = "proposed";
  Form->SLScope1YAxisCustomLabel(1000.0, label);
  EXPECT_EQ(label, "proposed");
  Form->cbAudioInBits->setCurrentIndex(0);

  // On the live spectrum with the filters off the tone's peak reads its
  // level, less the scalloping of a tone a third of a bin off (under 1 dB).
  Form->cbAudioFilterEnabled->setChecked(false);
  for (auto* f : {Form->SLBiQuadIir1_L, Form->SLBiQuadIir2_L, Form->SLBiQuadIir1_R, Form->SLBiQuadIir2_R}) {
    EXPECT_FALSE(f->Enabled());
  }
  ASSERT_TRUE(WaitFundamental(kToneDb));
  // Frames gathered across the switch hold part of the filtered signal and
  // read low: wait until three successive buffers near the tone agree,
  // then read the newest.
  double peak = 0, previous = 0;
  uint64_t seen = 0;
  int steady = 0;
  ASSERT_TRUE(ProcessEventsUntil(
      [&] {
        const auto s = Form->SLScope1->Channel(0).Snapshot();
        if (s.Samples.empty() || s.Serial == seen) return false;
        seen = s.Serial;
        peak = *std::max_element(s.Samples.begin(), s.Samples.end());
        std::string l;
        Form->SLScope1YAxisCustomLabel(peak, l);
        const double db = std::atof(l.c_str());
        steady = db > kToneDb - 1.5 && std::fabs(db - previous) <= 0.15 ? steady + 1 : 0;
        previous = db;
        return steady >= 2;
      },
      20000));
  std::string l;
  Form->SLScope1YAxisCustomLabel(peak, l);
  EXPECT_NEAR(std::atof(l.c_str()), kToneDb, 1.0);

  // The axis keeps one dBFS window for both widths.
  EXPECT_EQ(Form->SLScope1->YAxis().Max, 32767.0);
  Form->rbScopeVertAxisLog->setChecked(true);
  Form->rbScopeVertAxisLinClick();
  EXPECT_EQ(Form->SLScope1->YAxis().ScaleMode, smLogarithmic);
  Form->rbScopeVertAxisLin->setChecked(true);
  Form->rbScopeVertAxisLinClick();
  EXPECT_EQ(Form->SLScope1->YAxis().ScaleMode, smLinear);
}

TEST_F(WindowOnLoopback, OutputRateReachesTheDevice) {
  CreateForm();
  ASSERT_TRUE(WaitFundamental(kToneDb));
  Choose(Form->cbAudioGenSampleRate, 0);  // 44100 Hz
  EXPECT_TRUE(Errors.empty());
  EXPECT_EQ(Form->ALSignalGen1->AudioFormat().GetSampleRate(), 44100u);
  EXPECT_EQ(Form->ALRandomGen1->AudioFormat().GetSampleRate(), 44100u);
  EXPECT_TRUE(Form->ALSignalGen1->Enabled());
  EXPECT_EQ(Form->cbAudioGenSampleRate->currentText().toStdString(), "44100 Hz");
  EXPECT_TRUE(ProcessEventsUntil([&] { return Form->ALAudioMixer1->RunningAudioFormat().GetSampleRate() == 44100u; },
                                 10000));
  Choose(Form->cbAudioInSampleRate, 0);
  EXPECT_EQ(Form->ALAudioIn1->AudioFormat().GetSampleRate(), 44100u);
  EXPECT_TRUE(Form->ALAudioIn1->Enabled());
  // Played and captured at 44100 Hz sample for sample: a clean loop again
  // (the tone stretched into a 48000 Hz stream would read about 46 dB).  A
  // frame of the silence while the streams restart reads no tone and is
  // not the loop's figure.
  EXPECT_TRUE(ProcessEventsUntil(
      [&] {
        const auto l = Form->LastFigures(0), r = Form->LastFigures(1);
        return std::fabs(l.Fundamental - kToneDb) < 0.5 && l.SINAD > 75.0 && r.SINAD > 75.0;
      },
      20000))
      << Form->LastFigures(0).Fundamental << " " << Form->LastFigures(0).SINAD << " " << Form->LastFigures(1).SINAD;
}

// Played and captured at every rate the lists offer, a clean loop reads
// a clean THD: the statistics' frame keeps its bin width at 96 and 192 kHz,
// where 1024 points would put the second harmonic's region over the
// fundamental (THD about -20 dB on a perfect loop).

TEST_F(WindowOnFastLoopback, THDStaysCleanAtEveryRate) {
  CreateForm();
  ASSERT_TRUE(WaitFundamental(kToneDb));
  const struct {
    int Index;
    uint32_t Rate;
    int32_t Order;
  } table[] = {{2, 96000, 11}, {3, 192000, 12}, {0, 44100, 11}, {1, 48000, 10}};
  for (const auto& c : table) {
    Choose(Form->cbAudioGenSampleRate, c.Index);
    Choose(Form->cbAudioInSampleRate, c.Index);
    EXPECT_TRUE(Errors.empty()) << c.Rate;
    EXPECT_EQ(Form->ALAudioIn1->AudioFormat().GetSampleRate(), c.Rate);
    EXPECT_EQ(Form->SLNoiseStats1->Order(), c.Order);
    EXPECT_EQ(Form->SLNoiseStats2->Order(), c.Order);
    if (c.Rate > kRealTimeRates) continue;   // no whole frame comes there
    ASSERT_TRUE(WaitFigures(20)) << c.Rate;  // frames of the new stream only
    EXPECT_TRUE(ProcessEventsUntil(
        [&] {
          const auto l = Form->LastFigures(0), r = Form->LastFigures(1);
          return std::fabs(l.Fundamental - kToneDb) < 0.5 && l.THD < -80.0 && r.THD < -80.0 && l.SINAD > 75.0 &&
                 r.SINAD > 75.0;
        },
        20000))
        << c.Rate << ": fundamental " << Form->LastFigures(0).Fundamental << " THD " << Form->LastFigures(0).THD
        << " SINAD " << Form->LastFigures(0).SINAD;
  }
}

TEST_F(WindowOnLoopback, TwentyFourBitsBothWays) {
  CreateForm();
  ASSERT_TRUE(WaitFundamental(kToneDb));
  Form->cbAudioGenSinusEnabled->setChecked(false);
  EXPECT_FALSE(Form->ALSignalGen1->Enabled());
  Choose(Form->cbAudioGenBits, 1);
  EXPECT_FALSE(Form->ALSignalGen1->Enabled());  // a generator that was off stays off
  EXPECT_EQ(Form->ALSignalGen1->AudioFormat().GetBits(), 24u);
  EXPECT_EQ(Form->ALRandomGen1->AudioFormat().GetBits(), 24u);
  Form->cbAudioGenSinusEnabled->setChecked(true);
  Choose(Form->cbAudioInBits, 1);
  EXPECT_TRUE(Errors.empty());
  EXPECT_EQ(Form->ALAudioIn1->AudioFormat().GetBits(), 24u);
  EXPECT_EQ(Form->SLNoiseStats1->MaxDataVal(), 8388607.0);
  EXPECT_EQ(Form->SLNoiseStats2->MinDataVal(), -8388607.0);
  EXPECT_EQ(Form->SLScope1->YAxis().Max, 32767.0 * 256.0);
  ASSERT_TRUE(WaitFundamental(kToneDb));
  Choose(Form->cbAudioInBits, 0);
  EXPECT_EQ(Form->SLNoiseStats1->MaxDataVal(), 32767.0);
  EXPECT_EQ(Form->SLScope1->YAxis().Max, 32767.0);
}

TEST_F(WindowOnLoopback, InputDeviceListShowsTheDeviceInEffect) {
  CreateForm();
  ASSERT_TRUE(WaitFundamental(kToneDb));
  // Re-choosing the shown entry names the device for the first time.
  Choose(Form->lstAudioInDevices, 0);
  EXPECT_TRUE(Errors.empty());
  EXPECT_EQ(Form->ALAudioIn1->Device().DeviceName(), "Loopback In");
  EXPECT_TRUE(Form->SLSnippetTrigger1->Enabled());

  // A device that cannot open: the user sees the component's text, the list
  // goes back to the device that runs, and the figures go on.
  Loop->FailDevice(wave::WaveDirection::Input, 1);
  Choose(Form->lstAudioInDevices, 1);
  ASSERT_EQ(Errors.size(), 1u);
  EXPECT_EQ(Errors[0].rfind("Can't open audio device. - ", 0), 0u) << Errors[0];
  EXPECT_EQ(Form->lstAudioInDevices->currentIndex(), 0);
  EXPECT_EQ(Form->ALAudioIn1->Device().DeviceName(), "Loopback In");
  EXPECT_TRUE(Form->ALAudioIn1->Enabled());
  EXPECT_TRUE(Form->SLSnippetTrigger2->Enabled());
  EXPECT_TRUE(WaitFigures(3));

  // The device restored: choosing it works.
  Loop->FailDevice(wave::WaveDirection::Input, 1, false);
  Errors.clear();
  Choose(Form->lstAudioInDevices, 1);
  EXPECT_TRUE(Errors.empty());
  EXPECT_EQ(Form->ALAudioIn1->Device().DeviceName(), "Loopback In 2");
}

TEST_F(WindowOnLoopback, OutputDeviceListShowsTheDeviceInEffect) {
  CreateForm();
  ASSERT_TRUE(WaitFundamental(kToneDb));
  Choose(Form->lstAudioOutDevices, 1);
  EXPECT_TRUE(Errors.empty());
  EXPECT_EQ(Form->ALAudioOut1->Device().DeviceName(), "Loopback Out 2");
  Choose(Form->lstAudioOutDevices, 0);
  EXPECT_EQ(Form->ALAudioOut1->Device().DeviceName(), "Loopback Out");

  Loop->FailDevice(wave::WaveDirection::Output, 1);
  Choose(Form->lstAudioOutDevices, 1);
  ASSERT_FALSE(Errors.empty());
  EXPECT_EQ(Errors[0].rfind("Can't open audio device. - ", 0), 0u) << Errors[0];
  EXPECT_EQ(Form->lstAudioOutDevices->currentIndex(), 0);
  EXPECT_EQ(Form->ALAudioOut1->Device().DeviceName(), "Loopback Out");
  // The tone plays again on the first device: the figures come back.
  EXPECT_TRUE(WaitFundamental(kToneDb));
}

// A device listing that does not answer in time at the window's start (a
// sound server slow to answer) leaves a list empty, and an empty output
// list leaves the output closed.  Once the devices answer, both lists fill,
// each shows its first device, the output opens and the tone is measured
// through the loop, with no box.
TEST_F(WindowOnLoopback, DeviceListsThatCameUpEmptyFillOnceTheDevicesAnswer) {
  Loop->FailCall(wave::WaveCall::OutGetNumDevs, 0, wave::TFaultMode::Always);
  Loop->FailCall(wave::WaveCall::InGetNumDevs, 0, wave::TFaultMode::Always);
  CreateForm();
  EXPECT_EQ(Form->lstAudioOutDevices->count(), 0);
  EXPECT_EQ(Form->lstAudioInDevices->count(), 0);
  EXPECT_FALSE(Form->ALAudioOut1->IsOpen());
  // Asked again while the listing still answers nothing: nothing changes.
  ProcessEventsFor(2500);
  EXPECT_EQ(Form->lstAudioOutDevices->count(), 0);
  EXPECT_EQ(Form->lstAudioInDevices->count(), 0);
  EXPECT_FALSE(Form->ALAudioOut1->IsOpen());
  Loop->ClearFaults();
  ASSERT_TRUE(ProcessEventsUntil(
      [&] { return Form->lstAudioOutDevices->count() > 0 && Form->lstAudioInDevices->count() > 0; }, 10000));
  const auto items = [](QComboBox* ACombo) {
    std::vector<std::string> r;
    for (int i = 0; i < ACombo->count(); ++i) r.push_back(ACombo->itemText(i).toStdString());
    return r;
  };
  EXPECT_EQ(items(Form->lstAudioOutDevices), (std::vector<std::string>{"Loopback Out", "Loopback Out 2"}));
  EXPECT_EQ(items(Form->lstAudioInDevices), (std::vector<std::string>{"Loopback In", "Loopback In 2"}));
  EXPECT_EQ(Form->lstAudioOutDevices->currentText().toStdString(), "Loopback Out");
  EXPECT_EQ(Form->lstAudioInDevices->currentText().toStdString(), "Loopback In");
  EXPECT_TRUE(Form->ALAudioOut1->Enabled());
  EXPECT_TRUE(WaitFundamental(kToneDb));
  // Lists filled late work as at the start: the second output device,
  // which the loop does not carry, takes the tone away from the figures;
  // once the first is picked back, and the input's second device and then
  // its first, the tone comes round again.
  const auto measured = [&](bool ATone) {
    const uint64_t seen = Form->LastFigures(0).Count;
    return ProcessEventsUntil(
        [&] {
          const auto f = Form->LastFigures(0);
          return f.Count > seen && (std::fabs(f.Fundamental - kToneDb) < 0.5) == ATone;
        },
        20000);
  };
  Choose(Form->lstAudioOutDevices, 1);
  EXPECT_TRUE(measured(false)) << "the tone still comes round";
  Choose(Form->lstAudioOutDevices, 0);
  Choose(Form->lstAudioInDevices, 1);
  Choose(Form->lstAudioInDevices, 0);
  EXPECT_TRUE(measured(true)) << "the tone does not come round again";
  EXPECT_EQ(Form->ALAudioOut1->Device().DeviceName(), "Loopback Out");
  EXPECT_EQ(Form->ALAudioIn1->Device().DeviceName(), "Loopback In");
  EXPECT_TRUE(Errors.empty()) << Errors.front();
}

TEST_F(WindowOnLoopback, AFormatTheDevicesRefuseIsReportedAndTheListsKeepTheFormatInEffect) {
  CreateForm();
  ASSERT_TRUE(WaitFundamental(kToneDb));
  Choose(Form->cbAudioGenSampleRate, 2);  // 96000 Hz: the output refuses it
  ASSERT_FALSE(Errors.empty());
  EXPECT_EQ(Errors[0].rfind("Can't open audio device. - ", 0), 0u) << Errors[0];
  EXPECT_EQ(Form->cbAudioGenSampleRate->currentText().toStdString(), "48000 Hz");
  EXPECT_EQ(Form->ALSignalGen1->AudioFormat().GetSampleRate(), 48000u);
  EXPECT_TRUE(Form->ALSignalGen1->Enabled());

  Errors.clear();
  Choose(Form->cbAudioInSampleRate, 3);  // 192000 Hz: the input refuses it
  ASSERT_FALSE(Errors.empty());
  EXPECT_EQ(Errors[0].rfind("Can't open audio device. - ", 0), 0u) << Errors[0];
  EXPECT_EQ(Form->cbAudioInSampleRate->currentText().toStdString(), "48000 Hz");
  EXPECT_EQ(Form->ALAudioIn1->AudioFormat().GetSampleRate(), 48000u);
  EXPECT_TRUE(Form->ALAudioIn1->Enabled());
  // Both streams run on at 48000 Hz: the figures come back clean.
  EXPECT_TRUE(ProcessEventsUntil(
      [&] { return Form->LastFigures(0).SINAD > 75.0 && std::fabs(Form->LastFigures(0).Fundamental - kToneDb) < 0.5; },
      20000));
}

TEST_F(WindowOnLoopback, FilterAndGeneratorSwitches) {
  CreateForm();
  Form->cbAudioFilterEnabled->setChecked(false);
  for (auto* f : {Form->SLBiQuadIir1_L, Form->SLBiQuadIir2_L, Form->SLBiQuadIir1_R, Form->SLBiQuadIir2_R}) {
    EXPECT_FALSE(f->Enabled());
  }
  Form->cbAudioFilterEnabled->setChecked(true);
  EXPECT_TRUE(Form->SLBiQuadIir2_R->Enabled());
  Form->cbAudioGenRandomEnabled->setChecked(true);
  EXPECT_TRUE(Form->ALRandomGen1->Enabled());
  Form->cbAudioGenRandomEnabled->setChecked(false);
  EXPECT_FALSE(Form->ALRandomGen1->Enabled());
  Form->cbAudioGenSinusEnabled->setChecked(false);
  EXPECT_FALSE(Form->ALSignalGen1->Enabled());
  // Neither radio button checked: the axis stays.
  Form->SLScope1->YAxis().ScaleMode = smLogarithmic;
  Form->rbScopeVertAxisLin->setAutoExclusive(false);
  Form->rbScopeVertAxisLin->group()->setExclusive(false);
  Form->rbScopeVertAxisLin->setChecked(false);
  Form->rbScopeVertAxisLog->setChecked(false);
  Form->rbScopeVertAxisLinClick();
  EXPECT_EQ(Form->SLScope1->YAxis().ScaleMode, smLogarithmic);
}

TEST_F(WindowOnLoopback, ClosingWhileCapturingEndsCleanly) {
  CreateForm();
  ASSERT_TRUE(WaitFundamental(kToneDb));
  Form->close();
  Form.reset();
  ProcessEventsFor(200);
  EXPECT_EQ(Loop->OpenStreams(wave::WaveDirection::Input, 0), 0);
  EXPECT_EQ(Loop->OpenStreams(wave::WaveDirection::Output, 0), 0);
}

// An exit() from inside the run (Qt ends the program that way when the
// display's connection breaks) must not destroy static objects while the
// sound threads still use them: with the guard on, the process ends with
// exit code 1 before an exit handler registered ahead of the guard (standing
// for those objects' destructors) can run.
void ExitProbe() { std::_Exit(8); }

TEST_F(WindowOnLoopback, AnExitDuringTheRunEndsBeforeTheStaticsGo) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        CreateForm();
        WaitFundamental(kToneDb);
        std::atexit(ExitProbe);
        SetExitGuard(true);
        std::exit(1);
      },
      ::testing::ExitedWithCode(1), "");
}

// The wave mapper opens the second devices: the lists show them, not their
// first entries, while the components keep "Default".
class WindowOnOtherDefaults : public WindowOnLoopback {
protected:
  wave::TLoopbackConfig Config() override {
    auto c = WindowOnLoopback::Config();
    c.DefaultOutput = 1;
    c.DefaultInput = 1;
    return c;
  }
  void SetUp() override {
    WindowOnLoopback::SetUp();
    Loop->Pair(1, 1, std::chrono::milliseconds(5));
  }
};

TEST_F(WindowOnOtherDefaults, TheListsShowTheDevicesInUse) {
  CreateForm();
  EXPECT_TRUE(Errors.empty());
  EXPECT_EQ(Form->lstAudioOutDevices->currentText().toStdString(), "Loopback Out 2");
  EXPECT_EQ(Form->lstAudioInDevices->currentText().toStdString(), "Loopback In 2");
  EXPECT_EQ(Form->ALAudioOut1->Device().DeviceName(), "Default");
  EXPECT_EQ(Form->ALAudioIn1->Device().DeviceName(), "Default");
  EXPECT_EQ(Loop->OpenStreams(wave::WaveDirection::Output, 1), 1);
  EXPECT_EQ(Loop->OpenStreams(wave::WaveDirection::Input, 1), 1);
  EXPECT_TRUE(WaitFundamental(kToneDb));
}

// The output paces the tone generator and the mixer from its device: both
// follow its pumps (no clock of their own), the frames in flight stay at the
// prefill's 15 blocks, and a generator started later follows too.
TEST_F(WindowOnLoopback, TheOutputPacesTheGenerationRoadFromItsDevice) {
  CreateForm();
  ASSERT_TRUE(WaitFundamental(kToneDb));
  EXPECT_TRUE(Form->ALAudioOut1->IsPump());
  EXPECT_FALSE(Form->ALSignalGen1->IsPump());
  EXPECT_FALSE(Form->ALAudioMixer1->IsPump());
  EXPECT_FALSE(Form->ALSignalGen1->ClockGen());
  EXPECT_FALSE(Form->ALAudioMixer1->ClockGen());
  const int64_t level = Form->ALAudioOut1->PacingLevel();
  EXPECT_EQ(level, 15 * 1024);
  auto watch = [&](int AMilliseconds) {
    std::vector<int64_t> seen;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(AMilliseconds);
    while (std::chrono::steady_clock::now() < end) {
      ProcessEventsFor(50);
      seen.push_back(Form->ALAudioOut1->FramesInFlight());
    }
    ASSERT_FALSE(seen.empty());
    std::sort(seen.begin(), seen.end());
    // Nothing is made beyond the level (a block's rounding at most).  Between
    // completions the device plays on, a block or two below it, and further
    // while a loaded machine holds the output's thread back: the level is
    // where the frames in flight stay, which their median shows.
    EXPECT_LE(seen.back(), level + 2 * 1024);
    EXPECT_GE(seen[seen.size() / 2], level - 2 * 1024);
  };
  watch(1500);
  Form->cbAudioGenRandomEnabled->setChecked(true);
  EXPECT_FALSE(Form->ALRandomGen1->IsPump());
  EXPECT_FALSE(Form->ALRandomGen1->ClockGen());
  watch(1500);
  EXPECT_EQ(Form->ALAudioOut1->DroppedFrames(), 0u);
}

// A device or format chosen while no device opens (a sound server that is
// down): the box says so, the lists keep the device and format in effect,
// and once the devices open again the window measures again by itself.
TEST_F(WindowOnLoopback, AChoiceWhileNoDeviceOpensComesBackByItself) {
  CreateForm();
  ASSERT_TRUE(WaitFundamental(kToneDb));
  struct {
    const char* Name;
    wave::WaveDirection Dir;
    std::function<void()> Pick;
  } table[] = {{"output device", wave::WaveDirection::Output, [&] { Choose(Form->lstAudioOutDevices, 1); }},
               {"input device", wave::WaveDirection::Input, [&] { Choose(Form->lstAudioInDevices, 1); }},
               {"generator rate", wave::WaveDirection::Output, [&] { Choose(Form->cbAudioGenSampleRate, 0); }},
               {"input rate", wave::WaveDirection::Input, [&] { Choose(Form->cbAudioInSampleRate, 0); }}};
  for (auto& c : table) {
    SCOPED_TRACE(c.Name);
    Errors.clear();
    Loop->FailDevice(c.Dir, 0);
    Loop->FailDevice(c.Dir, 1);
    c.Pick();
    ASSERT_FALSE(Errors.empty());
    EXPECT_EQ(Errors[0].rfind("Can't open audio device. - 6 - 6", 0), 0u) << Errors[0];
    EXPECT_EQ(Form->lstAudioOutDevices->currentIndex(), 0);
    EXPECT_EQ(Form->lstAudioInDevices->currentIndex(), 0);
    EXPECT_EQ(Form->cbAudioGenSampleRate->currentText().toStdString(), "48000 Hz");
    EXPECT_EQ(Form->cbAudioInSampleRate->currentText().toStdString(), "48000 Hz");
    ProcessEventsFor(1500);
    Loop->ClearFaults();
    const uint64_t seen = Form->LastFigures(0).Count;
    EXPECT_TRUE(ProcessEventsUntil(
        [&] {
          auto f = Form->LastFigures(0);
          return f.Count > seen + 2 && std::fabs(f.Fundamental - kToneDb) < 0.5 && f.SINAD > 75.0;
        },
        20000));
    EXPECT_TRUE(Form->ALAudioOut1->IsOpen());
    EXPECT_TRUE(Form->ALAudioIn1->IsCapturing());
  }
  EXPECT_EQ(Errors.size(), 1u) << "the tries report nothing";
}

// A device or format that cannot be opened: the box keeps the component's
// text and says which device failed and why, as the start-up's line on
// standard error does, and what the window went back to.
TEST_F(WindowOnLoopback, DeviceErrorsNameTheDeviceAndTheReason) {
  CreateForm();
  ASSERT_TRUE(WaitFundamental(kToneDb));
  struct {
    const char* Name;
    std::function<void()> Fail, Pick;
    const char* Box;
  } table[] = {
      {"output device", [&] { Loop->FailDevice(wave::WaveDirection::Output, 1); },
       [&] { Choose(Form->lstAudioOutDevices, 1); },
       "Can't open audio device. - 6 - 6\nCannot open \"Loopback Out 2\": no such device, or it does not answer.\n"
       "Back to \"Loopback Out\"."},
      {"input device", [&] { Loop->FailDevice(wave::WaveDirection::Input, 1); },
       [&] { Choose(Form->lstAudioInDevices, 1); },
       "Can't open audio device. - 6 - 6\nCannot open \"Loopback In 2\": no such device, or it does not answer.\n"
       "Back to \"Loopback In\"."},
      {"generator rate the output refuses", [] {}, [&] { Choose(Form->cbAudioGenSampleRate, 2); },
       "Can't open audio device. - 32 - 20\nCannot open the default output device: format refused.\nBack to 48000 Hz."},
      {"input rate the input refuses", [] {}, [&] { Choose(Form->cbAudioInSampleRate, 3); },
       "Can't open audio device. - 32 - 20\nCannot open the default input device: format refused.\nBack to 48000 Hz."},
      {"input device while no device opens",
       [&] {
         Loop->FailDevice(wave::WaveDirection::Input, 0);
         Loop->FailDevice(wave::WaveDirection::Input, 1);
       },
       [&] { Choose(Form->lstAudioInDevices, 1); },
       "Can't open audio device. - 6 - 6\nCannot open \"Loopback In 2\": no such device, or it does not answer.\n"
       "Back to \"Loopback In\", which is tried again until it opens."},
  };
  for (auto& c : table) {
    SCOPED_TRACE(c.Name);
    Errors.clear();
    c.Fail();
    c.Pick();
    ASSERT_EQ(Errors.size(), 1u);
    EXPECT_EQ(Errors[0], c.Box);
    Loop->ClearFaults();
    EXPECT_TRUE(WaitFigures(3));
    EXPECT_TRUE(WaitFundamental(kToneDb));
  }
}

class WindowWithFailingOutput : public WindowOnLoopback {};

TEST_F(WindowWithFailingOutput, AnOutputThatCannotOpenIsReportedOnceAndTheWindowOpens) {
  Loop->FailDevice(wave::WaveDirection::Output, 0);
  CreateForm();
  ASSERT_EQ(Errors.size(), 1u);
  EXPECT_EQ(Errors[0],
            "Can't open audio device. - 6 - 6\nCannot open the default output device: no such device, or it does not "
            "answer.");
  // The rest of the create handler was skipped.
  EXPECT_EQ(Form->lstAudioInDevices->count(), 0);
  EXPECT_EQ(Form->cbAudioGenSampleRate->currentIndex(), -1);
  EXPECT_EQ(Text(Form->cbAudioGenSinusEnabled), "Activer générateur audio (1020 Hz)");
  EXPECT_EQ(Text(Form->lblAudioOutLevel), "-24 dBFS");
  // Capture runs all the same.
  EXPECT_TRUE(WaitFigures(2));
}

TEST_F(WindowWithFailingOutput, AnInputThatCannotOpenEndsTheWindowsCreation) {
  Loop->FailDevice(wave::WaveDirection::Input, 0);
  try {
    CreateForm();
    FAIL() << "the window was created";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Can't open audio device. - ", 0), 0u) << e.what();
    // What the program then shows in its box: the device and the reason too.
    std::vector<std::string> boxes;
    ReportStartFailure(e, [&](const QString& AText) { boxes.push_back(AText.toStdString()); });
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0],
              "Can't open audio device. - 6 - 6\nCannot open the default input device: no such device, or it does "
              "not answer.");
  }
}

}  // namespace
}  // namespace kvtest
