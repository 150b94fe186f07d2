// The window on the in-process loopback: what the output plays comes back on
// the input, in real time, so the whole measurement chain runs.
#pragma once

#include "app_test_support.h"

#include <QDir>
#include <QImage>
#include <QMessageBox>
#include <QPainter>
#include <QWidget>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "app/frmMain.h"
#include "components/ALChannelSplitter.h"
#include "components/ALSignalGen.h"
#include "data/SLStreamTypes.h"
#include "devices/wave/WaveLoopback.h"
#include "source_file_support.h"
#include "sanitizer_support.h"

namespace kvtest {

using namespace kv;
using namespace kv::app;

// Keeps the newest blocks delivered on a real stream.
class TBlockRecorder : public IOWPinOwner {
public:
  explicit TBlockRecorder(size_t AKeep = 12) : FKeep(AKeep) {
    FPin = std::make_unique<TSLOWRealSinkPin>(this, nullptr,
                                              [this](TOWPin&, const TGUID&, TOWNotifyState, const TOWOperationRef& AOp) {
                                                Take(AOp);
                                                return TOWNotifyResult(0);
                                              });
  }
  ~TBlockRecorder() override { FPin->DisconnectAll(); }
  TSLOWRealSinkPin& Pin() { return *FPin; }
  std::vector<std::vector<double>> Blocks() {
    std::lock_guard g(FMutex);
    return FBlocks;
  }
  void Clear() {
    std::lock_guard g(FMutex);
    FBlocks.clear();
  }

private:
  void Take(const TOWOperationRef& AOp) {
    if (!AOp || !AOp->IsType<TOWSuppliedBufferOperation>()) return;
    TRef<ISLData> d = SLOperationData(AOp);
    if (!d) return;
    TRef<ISLRealBuffer> r = d.As<ISLRealBuffer>();
    if (!r) r = TSLRealBuffer::CreateUniversal(d);
    std::vector<double> v(r->Read(), r->Read() + r->GetSize());
    std::lock_guard g(FMutex);
    FBlocks.push_back(std::move(v));
    if (FBlocks.size() > FKeep) FBlocks.erase(FBlocks.begin());
  }
  size_t FKeep;
  std::mutex FMutex;
  std::vector<std::vector<double>> FBlocks;
  std::unique_ptr<TSLOWRealSinkPin> FPin;
};

// ---------------------------------------------------------------- the loop's true figures

// What a perfect loop of the window's tone truly holds, per rate and width,
// from data/loop_figures_ref.txt (written once by data/gen_loop_figures.py
// from the generator's closed form, through a 16384-point 7-term cosine-sum
// window): the least, median and largest value each figure takes over the
// stream's first 30 seconds (the truncation pattern drifts with the tone's
// single-precision phase, THD by several dB).
struct TLoopTruth {
  double Least[4] = {}, Median[4] = {}, Largest[4] = {};  // fundamental, SNR, THD, SINAD
};

inline TLoopTruth LoopTruth(uint32_t ARate, int ABits) {
  static const char* const kNames[4] = {"Fundamental", "SNR", "THD", "SINAD"};
  TLoopTruth t;
  int found = 0;
  std::ifstream in(SourceRelative(__FILE__, "data/loop_figures_ref.txt"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream ss(line);
    uint32_t rate = 0;
    int bits = 0;
    std::string name;
    double least = 0, median = 0, largest = 0;
    if (!(ss >> rate >> bits >> name >> least >> median >> largest) || rate != ARate || bits != ABits) continue;
    for (int i = 0; i < 4; ++i) {
      if (name != kNames[i]) continue;
      t.Least[i] = least;
      t.Median[i] = median;
      t.Largest[i] = largest;
      ++found;
    }
  }
  EXPECT_EQ(found, 4) << "no reference figures for " << ARate << " Hz, " << ABits << " bits";
  return t;
}

// How far a frame's figure may lie outside the truth: the fundamental 0.5 dB;
// SNR and SINAD 2 dB; THD 3 dB, its regions (in bins) taking in what lies a
// few bins from each harmonic.
constexpr double kTrueTolerance[4] = {0.5, 2.0, 3.0, 2.0};
constexpr const char* kFigureNames[4] = {"fundamental", "SNR", "THD", "SINAD"};

// Empty when every figure reads the truth (AExtra dB more allowed), else
// what does not.
inline std::string FiguresMismatch(const TfmMain::TFigures& AFigures, const TLoopTruth& ATruth,
                                   const std::string& AWhat, double AExtra = 0.0) {
  const double got[4] = {AFigures.Fundamental, AFigures.SNR, AFigures.THD, AFigures.SINAD};
  std::string why;
  for (int i = 0; i < 4; ++i) {
    const double lo = ATruth.Least[i] - kTrueTolerance[i] - AExtra, hi = ATruth.Largest[i] + kTrueTolerance[i] + AExtra;
    if (got[i] >= lo && got[i] <= hi) continue;
    std::ostringstream s;
    s << AWhat << " " << kFigureNames[i] << " " << got[i] << " outside " << lo << ".." << hi << "; ";
    why += s.str();
  }
  return why;
}

inline bool IsTrue(const TfmMain::TFigures& AFigures, const TLoopTruth& ATruth) {
  return FiguresMismatch(AFigures, ATruth, "").empty();
}

// The four labels of a channel ("%.0f dB" each) against the truth, with half
// a dB more for their rounding.
inline std::string LabelsMismatch(TfmMain& AForm, int AChannel, const TLoopTruth& ATruth) {
  const bool left = AChannel == 0;
  TKvLabel* labels[4] = {left ? AForm.lblFondamental_L : AForm.lblFondamental_R, left ? AForm.lblSNR_L : AForm.lblSNR_R,
                         left ? AForm.lblTHD_L : AForm.lblTHD_R, left ? AForm.lblSINAD_L : AForm.lblSINAD_R};
  TfmMain::TFigures shown;
  double* fields[4] = {&shown.Fundamental, &shown.SNR, &shown.THD, &shown.SINAD};
  for (int i = 0; i < 4; ++i) {
    const std::string text = labels[i]->text().toStdString();
    if (text.size() < 4 || text.substr(text.size() - 3) != " dB") return "label \"" + text + "\"; ";
    *fields[i] = std::atof(text.c_str());
  }
  return FiguresMismatch(shown, ATruth, left ? "left label" : "right label", 0.5);
}

// Waits (driving Qt's loop) until AFrames successive results seen on both
// channels read the truth; false after AMilliseconds.
inline bool WaitTrueFigures(TfmMain& AForm, const TLoopTruth& ATruth, int AFrames = 8, int AMilliseconds = 20000) {
  uint64_t seen = AForm.LastFigures(0).Count;
  int run = 0;
  return ProcessEventsUntil(
      [&] {
        const auto l = AForm.LastFigures(0), r = AForm.LastFigures(1);
        if (l.Count == seen) return false;
        seen = l.Count;
        run = IsTrue(l, ATruth) && IsTrue(r, ATruth) ? run + 1 : 0;
        return run >= AFrames;
      },
      AMilliseconds);
}

// Empty when the captured blocks are the generator's tone: every sample the
// truncation toward zero of 4095 cos(2 pi f n + phi), f = 1000 Hz / rate in
// single precision, phi fitted per block by least squares; at 24 bits that
// 16-bit sample widened as the sound output widens it (v * 8388607 div
// 32767).
inline std::string ToneMismatch(const std::vector<std::vector<double>>& ABlocks, uint32_t ARate, int ABits) {
  const long double f = static_cast<float>(1000.0 / ARate);
  const long double twoPi = 2 * 3.141592653589793238462643383279502884L;
  const double widen = ABits == 24 ? 8388607.0 / 32767.0 : 1.0;
  if (ABlocks.empty()) return "no captured blocks";
  std::string why;
  for (size_t b = 0; b < ABlocks.size(); ++b) {
    // The 16-bit samples back from the capture's width.
    std::vector<double> x(ABlocks[b].size());
    int unwidened = 0;
    for (size_t n = 0; n < x.size(); ++n) {
      x[n] = std::nearbyint(ABlocks[b][n] / widen);
      const auto v = static_cast<int64_t>(x[n]);
      if (ABits == 24 && static_cast<double>(v * 8388607 / 32767) != ABlocks[b][n]) ++unwidened;
    }
    long double cc = 0, ss = 0, cs = 0, xc = 0, xs = 0;
    for (size_t n = 0; n < x.size(); ++n) {
      const long double c = std::cos(twoPi * f * n), s = std::sin(twoPi * f * n);
      cc += c * c;
      ss += s * s;
      cs += c * s;
      xc += x[n] * c;
      xs += x[n] * s;
    }
    const long double det = cc * ss - cs * cs;
    const long double a = (xc * ss - xs * cs) / det, bq = (xs * cc - xc * cs) / det;
    const long double phi = std::atan2(-bq, a);
    int outside = 0;
    double worst = 0;
    for (size_t n = 0; n < x.size(); ++n) {
      const long double v = 4095.0L * std::cos(twoPi * f * n + phi);
      // Toward zero: the sample lies at most one step inside the tone.
      const long double inside = (v - x[n]) * (v < 0 ? -1 : 1);
      if (inside < -0.1L || inside >= 1.1L) {
        ++outside;
        worst = std::max(worst, static_cast<double>(std::fabs(inside)));
      }
    }
    if (unwidened == 0 && outside == 0) continue;
    std::ostringstream s;
    s << "block " << b << " of " << ABlocks.size() << ": " << unwidened << " samples no widened 16-bit sample, "
      << outside << " not the truncated tone (worst " << worst << " steps); ";
    why += s.str();
  }
  return why;
}

// Empty when the window reads a perfect loop true in steady state: its
// figures on both channels for 8 frames running, then the blocks captured
// meanwhile (ARecorder on the left channel) are the generator's tone and
// the newest figures and labels of both channels read the truth.  A loop
// that misses its time now and then (a loaded machine) spoils a few frames:
// up to AAttempts tries.
inline std::string SteadyTruthMismatch(TfmMain& AForm, TBlockRecorder& ARecorder, uint32_t ARate, int ABits,
                                       int AAttempts = 4) {
  const TLoopTruth truth = LoopTruth(ARate, ABits);
  std::string why;
  for (int attempt = 0; attempt < AAttempts; ++attempt) {
    if (!WaitTrueFigures(AForm, truth, 8, 10000)) {
      why = "never 8 frames running: " + FiguresMismatch(AForm.LastFigures(0), truth, "left") +
            FiguresMismatch(AForm.LastFigures(1), truth, "right");
      continue;
    }
    ARecorder.Clear();
    if (!ProcessEventsUntil([&] { return ARecorder.Blocks().size() >= 6; }, 10000)) {
      why = "no captured blocks";
      continue;
    }
    ProcessEventsFor(150);  // the newest texts shown at the next 100 ms refresh
    why = ToneMismatch(ARecorder.Blocks(), ARate, ABits) + FiguresMismatch(AForm.LastFigures(0), truth, "left") +
          FiguresMismatch(AForm.LastFigures(1), truth, "right") + LabelsMismatch(AForm, 0, truth) +
          LabelsMismatch(AForm, 1, truth);
    if (why.empty()) return why;
  }
  return why;
}

// What a box of the window says to the user: its text while it shows, and
// kNoBox while it does not (no box ever says that), so that a box left up
// with nothing in it (it reads "") is never taken for a box gone.
inline const std::string kNoBox = "(no box)";
inline std::string BoxReads(const QMessageBox* ABox) {
  return ABox && ABox->isVisible() ? ABox->text().toStdString() : kNoBox;
}

// The window and the boxes it shows as they lie on the screen (on a dark
// ground), into AFile under the window tests' artifact directory; false
// when it could not be written.  (For the programs the window tests' build
// gives that directory.)
#ifdef KV_APP_ARTIFACT_DIR
inline bool SaveWindowWithBoxes(TfmMain& AForm, const std::string& AFile) {
  QRect all = AForm.frameGeometry();
  std::vector<QMessageBox*> boxes;
  for (QMessageBox* box : {AForm.ErrorBox(), AForm.PatienceBox()})
    if (box && box->isVisible()) {
      boxes.push_back(box);
      all |= box->frameGeometry();
    }
  QImage image(all.size(), QImage::Format_RGB32);
  image.fill(QColor(0x30, 0x30, 0x30));
  QPainter p(&image);
  p.drawPixmap(AForm.geometry().topLeft() - all.topLeft(), AForm.grab());
  for (QMessageBox* box : boxes) p.drawPixmap(box->geometry().topLeft() - all.topLeft(), box->grab());
  p.end();
  QDir().mkpath(KV_APP_ARTIFACT_DIR);
  return image.save(QString::fromUtf8(KV_APP_ARTIFACT_DIR) + "/" + QString::fromStdString(AFile));
}
#endif

// The tone the window plays as it starts: amplitude 4095 of 32767.
inline const double kToneDb = 20.0 * std::log10(4095.0 / 32767.0);

class WindowOnLoopback : public ::testing::Test {
protected:
  // Two outputs and two inputs; output 0 plays into input 0 in real time.
  virtual wave::TLoopbackConfig Config() {
    wave::TLoopbackConfig c;
    c.Outputs.emplace_back().Name = "Loopback Out";
    c.Outputs.emplace_back().Name = "Loopback Out 2";
    c.Inputs.emplace_back().Name = "Loopback In";
    c.Inputs.emplace_back().Name = "Loopback In 2";
    for (auto* side : {&c.Outputs, &c.Inputs}) {
      for (auto& d : *side) d.Rates = {44100, 48000};  // 96000 and 192000 Hz are refused
    }
    c.SteppedClock = false;
    return c;
  }
  void SetUp() override {
    Loop = wave::InstallLoopback(Config());
    Loop->Pair(0, 0, std::chrono::milliseconds(5));
  }
  void TearDown() override {
    Form.reset();
    DrainMainThreadCalls();
    Loop.reset();
    wave::RemoveLoopback();
  }
  void CreateForm() {
    Form = std::make_unique<TfmMain>([this](const QString& AText) { Errors.push_back(AText.toStdString()); });
    Form->show();
  }
  // Waits (driving Qt's loop) until both channels have had at least ACount
  // more statistics results.
  bool WaitFigures(uint64_t ACount = 4, int AMilliseconds = 20000) {
    const uint64_t l = Form->LastFigures(0).Count, r = Form->LastFigures(1).Count;
    return ProcessEventsUntil(
        [&] { return Form->LastFigures(0).Count >= l + ACount && Form->LastFigures(1).Count >= r + ACount; },
        AMilliseconds);
  }
  // Waits until the left fundamental is within 0.5 dB of ADb (the loop has
  // carried the tone through).
  bool WaitFundamental(double ADb, int AMilliseconds = 20000) {
    return ProcessEventsUntil(
        [&] {
          auto f = Form->LastFigures(0);
          return f.Count > 0 && std::fabs(f.Fundamental - ADb) < 0.5;
        },
        AMilliseconds);
  }
  // The window measures the tone it plays: more than two new figures, the
  // fundamental within 0.5 dB of kToneDb.
  bool MeasuresTheTone() {
    const uint64_t seen = Form->LastFigures(0).Count;
    return ProcessEventsUntil(
        [&] {
          const auto f = Form->LastFigures(0);
          return f.Count > seen + 2 && std::fabs(f.Fundamental - kToneDb) < 0.5;
        },
        20000);
  }
  static void Choose(QComboBox* ACombo, int AIndex) {
    ACombo->setCurrentIndex(AIndex);
    emit ACombo->activated(AIndex);
  }

  std::shared_ptr<wave::TWaveLoopback> Loop;
  std::unique_ptr<TfmMain> Form;
  std::vector<std::string> Errors;
};
// Three devices a side ("Loopback Out 3" and "Loopback In 3" added), each
// taking 44100 and 48000 Hz; the loopback's faults cleared at the end.
class WindowOnThreeDevices : public WindowOnLoopback {
protected:
  wave::TLoopbackConfig Config() override {
    wave::TLoopbackConfig c = WindowOnLoopback::Config();
    c.Outputs.push_back(Device("Loopback Out 3"));
    c.Inputs.push_back(Device("Loopback In 3"));
    return c;
  }
  static wave::TLoopbackDevice Device(const std::string& AName) {
    wave::TLoopbackDevice d;
    d.Name = AName;
    d.Rates = {44100, 48000};
    return d;
  }
  void TearDown() override {
    Loop->ClearFaults();
    WindowOnLoopback::TearDown();
  }
};

// The loop at every rate the window's lists offer.
class WindowOnFastLoopback : public WindowOnLoopback {
protected:
  wave::TLoopbackConfig Config() override {
    auto c = WindowOnLoopback::Config();
    for (auto* side : {&c.Outputs, &c.Inputs}) {
      for (auto& d : *side) d.Rates = {44100, 48000, 96000, 192000};
    }
    return c;
  }
};

// The fastest capture rate whose loop runs in real time: under
// ThreadSanitizer's slowdown the capture road cannot keep up above 48 kHz and
// the captured stream underruns, so tests there check only what the handlers
// set at the faster formats.
#if defined(KVTEST_THREAD_SANITIZER)
constexpr uint32_t kRealTimeRates = 48000;
#else
constexpr uint32_t kRealTimeRates = 192000;
#endif

}  // namespace kvtest
