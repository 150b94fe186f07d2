// The window on the in-process loopback: what the output plays comes back on
// the input, in real time, so the whole measurement chain runs.
#pragma once

#include "app_test_support.h"

#include <QWidget>

#include <algorithm>
#include <cmath>
#include <complex>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/frmMain.h"
#include "components/ALChannelSplitter.h"
#include "components/ALSignalGen.h"
#include "data/SLStreamTypes.h"
#include "devices/wave/WaveLoopback.h"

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

// Figures of one frame by the measurement's definition, computed directly:
// a long double DFT of the Hann-windowed frame (window 0.5 - 0.5 cos(2 pi n /
// (N - 1))), bins scaled by sqrt(2) / (N * full scale); regions of marked bins
// (with mirrors) widened by every bin where the window's own spectrum exceeds
// 1e-5; a level is the region's L2 norm over the window's RMS, in dB.
struct TRefFigures {
  double Fundamental, SNR, THD, SINAD;
  int PeakBin;  // largest magnitude among bins 0..N/2-1
};

inline TRefFigures ReferenceFigures(const std::vector<double>& AFrame, double AFullScale, double AToneBins,
                                    int AHarmonics = 7, int ADCWidth = 3, int AHarmWidth = 3) {
  const int n = static_cast<int>(AFrame.size());
  const long double pi = 3.141592653589793238462643383279502884L;
  std::vector<long double> w(n), c(n), s(n);
  for (int i = 0; i < n; ++i) {
    w[i] = 0.5L - 0.5L * std::cos(2 * pi * i / (n - 1));
    c[i] = std::cos(2 * pi * i / n);
    s[i] = std::sin(2 * pi * i / n);
  }
  std::vector<long double> power(n);
  std::vector<bool> kernel(n);
  long double gain2 = 0;
  int peak = 0;
  long double peakMag = -1;
  for (int k = 0; k < n; ++k) {
    long double re = 0, im = 0, kre = 0, kim = 0;
    for (int i = 0; i < n; ++i) {
      const int t = static_cast<int>((static_cast<long long>(k) * i) % n);
      re += AFrame[i] * w[i] * c[t];
      im -= AFrame[i] * w[i] * s[t];
      kre += w[i] * c[t];
      kim -= w[i] * s[t];
    }
    const long double scale = std::sqrt(2.0L) / (n * static_cast<long double>(AFullScale));
    power[k] = (re * re + im * im) * scale * scale;
    const long double kmag2 = (kre * kre + kim * kim) / (static_cast<long double>(n) * n);
    gain2 += kmag2;
    kernel[k] = kmag2 > 1e-10L;
    if (k < n / 2 && std::sqrt(re * re + im * im) > peakMag) {
      peakMag = std::sqrt(re * re + im * im);
      peak = k;
    }
  }
  const long double gain = std::sqrt(gain2);
  auto mark = [&](std::vector<bool>& m, int centre, int width) {
    for (int i = std::max(centre - width, 0); i <= centre + width; ++i) {
      if (i < n) m[i] = m[(n - i) % n] = true;
    }
  };
  auto widen = [&](const std::vector<bool>& m) {
    std::vector<bool> r(n);
    for (int i = 0; i < n; ++i) {
      if (!m[i]) continue;
      for (int j = 0; j < n; ++j) {
        if (kernel[j]) r[(i + j) % n] = true;
      }
    }
    return r;
  };
  auto level = [&](const std::vector<bool>& m, bool inside) {
    long double sum = 0;
    for (int k = 0; k < n; ++k) {
      if (m[k] == inside) sum += power[k];
    }
    return static_cast<double>(20.0L * std::log10(std::sqrt(sum) / gain));
  };
  // The fundamental: the largest bin above the DC guard.
  int fund = ADCWidth + 1;
  for (int k = ADCWidth + 1; k < n / 2; ++k) {
    if (power[k] > power[fund]) fund = k;
  }
  std::vector<bool> dc(n), fm(n), harm(n);
  mark(dc, 0, ADCWidth);
  mark(fm, fund, AHarmWidth);
  for (int h = 2; h < 2 + AHarmonics; ++h) {
    double f = std::fmod(h * AToneBins, static_cast<double>(n));
    if (f > n / 2.0) f = n - f;
    mark(harm, static_cast<int>(std::nearbyint(f)), AHarmWidth);
  }
  TRefFigures r{};
  r.Fundamental = level(widen(fm), true);
  std::vector<bool> noise(n);
  for (int k = 0; k < n; ++k) noise[k] = dc[k] || fm[k];
  noise[0] = noise[fund] = noise[(n - fund) % n] = true;
  r.SINAD = -level(widen(noise), false);
  r.THD = level(widen(harm), true);
  for (int k = 0; k < n; ++k) noise[k] = noise[k] || harm[k];
  r.SNR = -level(widen(noise), false);
  r.PeakBin = peak;
  return r;
}

// The range each figure takes over a run of captured 1024-point frames of
// full scale 32767, and the peak bin of the last frame.
struct TRefRange {
  double Lo[4] = {1e9, 1e9, 1e9, 1e9}, Hi[4] = {-1e9, -1e9, -1e9, -1e9};  // fundamental, SNR, THD, SINAD
  int PeakBin = -1;
};

inline void ReferenceRange(const std::vector<std::vector<double>>& ABlocks, double AToneBins, TRefRange& ARange) {
  for (auto& b : ABlocks) {
    ASSERT_EQ(b.size(), 1024u);
    const TRefFigures r = ReferenceFigures(b, 32767.0, AToneBins);
    const double v[4] = {r.Fundamental, r.SNR, r.THD, r.SINAD};
    for (int i = 0; i < 4; ++i) {
      ARange.Lo[i] = std::min(ARange.Lo[i], v[i]);
      ARange.Hi[i] = std::max(ARange.Hi[i], v[i]);
    }
    ARange.PeakBin = r.PeakBin;
  }
}

// Each of the window's figures lies within 0.5 dB of the frames' range.
inline void ExpectFiguresWithin(const TfmMain::TFigures& AFigures, const TRefRange& ARange) {
  const double got[4] = {AFigures.Fundamental, AFigures.SNR, AFigures.THD, AFigures.SINAD};
  const char* names[4] = {"fundamental", "SNR", "THD", "SINAD"};
  for (int i = 0; i < 4; ++i) {
    EXPECT_GE(got[i], ARange.Lo[i] - 0.5) << names[i];
    EXPECT_LE(got[i], ARange.Hi[i] + 0.5) << names[i];
  }
}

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
  static void Choose(QComboBox* ACombo, int AIndex) {
    ACombo->setCurrentIndex(AIndex);
    emit ACombo->activated(AIndex);
  }

  std::shared_ptr<wave::TWaveLoopback> Loop;
  std::unique_ptr<TfmMain> Form;
  std::vector<std::string> Errors;
};

}  // namespace kvtest
