// The capture road end to end, wired as the main window wires it (same
// components, settings and link order): the first peak meter and the channel
// splitter on the captured stream; per channel two high-pass biquads into the
// Fourier component and the real-to-PCM merger (second peak meter), and, from
// the unfiltered channel, the snippet trigger and the noise statistics, the
// spectra and the statistics through the 7-term cosine-sum window and the
// statistics' frame as long as the window makes it at the rate.  A capture
// thread pushes the stereo stream on an audio source pin as the sound input
// does: the start with the wave format, blocks of 1024 frames, the end-stop.
//
// The signal: a 1 kHz tone at amplitude 4095 (-18.1 dBFS at 16 bits, scaled
// by 256 at 24 bits), rounded half to even; the right channel carries 1 %
// second harmonic.  The tone fades in over its first 4096 samples (a raised
// cosine), so that the high-pass filters' onset transient, which the second
// meter's peak would otherwise hold for seconds, stays small.  After the fade
// the signal repeats every rate / 1000 samples.
//
// Every figure is checked against a computation that does not use the code
// under test:
// - statistics: a long double DFT of the same frames, with the regions of
//   the definition (marked bins widened by the window kernel's support, L2
//   norm over or outside them, divided by the window's RMS), the harmonics
//   placed at the tone's true frequency; the second harmonic's level against
//   the closed form of the signal;
// - spectra: the periodic signal's line spectrum (its DFT over one period)
//   sent through the closed-form response of the filter pair (a 12th-order
//   Butterworth high-pass at 1600 Hz for 48000 Hz by the bilinear transform,
//   twice), windowed and transformed in long double;
// - meters: the steady state of the meter's DC blocker (closed form) on the
//   raw signal, and on the merger's rounded output of the closed-form filtered
//   signal; the peak follower lies between that peak and its decay over one
//   period;
// - snippets: slices of the pushed samples at the reported trigger points.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <complex>
#include <functional>
#include <memory>
#include <mutex>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "app/HighPassSections.h"
#include "components/ALChannelSplitter.h"
#include "components/ALPPMMeter.h"
#include "components/ALRealToAudio.h"
#include "components/SLBiQuadIir.h"
#include "components/SLFourier.h"
#include "components/SLNoiseStats.h"
#include "components/SLSnippetTrigger.h"
#include "test_road_support.h"

using namespace kv;
using namespace roadtest;

namespace {

// The six sections every high-pass filter of the main window stores.
const std::vector<double>& kCaptureWindowSections = kv::app::kHighPassSections;

using LD = long double;
using CLD = std::complex<LD>;
constexpr LD kCapturePi = std::numbers::pi_v<LD>;

const std::vector<std::string> kWindowDesign = {"Type=1",           "Window=0",          "Order=12",
                                                "SampleRate=48000", "SampleRateScale=0", "PassLow=1600",
                                                "PassLowScale=0",   "PassHigh=-1",       "PassHighScale=0"};

constexpr size_t kCaptureN = 1024;           // frames per block, and the spectra's frame length
// The window's cosine-sum coefficients (7 terms, minimum sidelobes).
constexpr LD kCaptureCosSum7[7] = {0.2712203605850388L,  0.4334446123274422L,  0.2180041228929303L,
                            0.06578534329560609L, 0.01076186730534183L, 0.0007700127105808265L,
                            1.368088305992921e-05L};
constexpr size_t kFade = 4096;        // samples of the raised-cosine fade-in
constexpr uint32_t kHarmonics = 7;    // the window's NumHarmonics
constexpr double kSeconds = 2.5;      // audio pushed per case
constexpr LD kToneHz = 1000.0L;

struct CaptureCase {
  int Bits;
  uint32_t Rate;
  int32_t StatsOrder;  // the statistics' frame at this rate, as the window sets it
};

std::string CaptureCaseName(const testing::TestParamInfo<CaptureCase>& AInfo) {
  return std::to_string(AInfo.param.Bits) + "Bit" + std::to_string(AInfo.param.Rate) + "Hz";
}

// ---------------------------------------------------------------- the signal

struct Signal {
  int Bits = 16;
  uint32_t Rate = 48000;
  int32_t StatsOrder = 10;
  size_t Period = 48;     // samples per tone period
  double Amplitude = 0;   // of the tone
  double FullScale = 0;   // of the statistics (MaxDataVal) and the meters
  size_t Frames = 0;
  std::vector<int64_t> Channel[2];
};

Signal MakeSignal(const CaptureCase& c) {
  Signal s;
  s.Bits = c.Bits;
  s.Rate = c.Rate;
  s.StatsOrder = c.StatsOrder;
  s.Period = c.Rate / 1000;
  s.Amplitude = c.Bits == 16 ? 4095.0 : 4095.0 * 256.0;
  s.FullScale = c.Bits == 16 ? 32767.0 : 8388607.0;
  const size_t blocks = size_t(std::ceil(kSeconds * c.Rate / double(kCaptureN)));
  s.Frames = blocks * kCaptureN;
  for (auto& ch : s.Channel) ch.resize(s.Frames);
  for (size_t n = 0; n < s.Frames; ++n) {
    const double m = double(n % s.Period);
    const double tone = std::sin(2 * std::numbers::pi * m / double(s.Period));
    const double second = std::sin(2 * std::numbers::pi * 2 * m / double(s.Period));
    const double fade = n < kFade ? 0.5 - 0.5 * std::cos(std::numbers::pi * double(n) / double(kFade)) : 1.0;
    s.Channel[0][n] = int64_t(std::nearbyint(s.Amplitude * fade * tone));
    s.Channel[1][n] = int64_t(std::nearbyint(s.Amplitude * fade * (tone + 0.01 * second)));
  }
  return s;
}

// One period of a channel after the fade, starting on a period boundary.
std::vector<LD> OnePeriod(const Signal& s, int c) {
  const size_t start = (kFade / s.Period + 1) * s.Period;
  return std::vector<LD>(s.Channel[c].begin() + ptrdiff_t(start), s.Channel[c].begin() + ptrdiff_t(start + s.Period));
}

// ---------------------------------------------------------------- closed forms

// One window filter at angular frequency w (radians per sample): the
// 12th-order Butterworth high-pass at 1600 Hz for 48000 Hz, bilinear.
CLD Butterworth(LD w) {
  const int n = 12;
  const LD c = std::tan(kCapturePi * 1600.0L / 48000.0L);
  const LD half = std::remainder(w, 2 * kCapturePi) / 2;  // in [-pi/2, pi/2]
  if (std::fabs(std::fabs(half) - kCapturePi / 2) < 1e-15L) return 1.0L;  // Nyquist
  const CLD s(0.0L, std::tan(half));
  CLD h = 1.0L;
  for (int k = 0; k < n; ++k) h *= s / (s - c * std::polar(1.0L, kCapturePi * LD(2 * k + n + 1) / LD(2 * n)));
  return h;
}

CLD FilterPair(LD w) { return Butterworth(w) * Butterworth(w); }

// The meter's DC blocker y[n] = x[n-1] - x[n-2] + R y[n-1], R as stored
// (single precision).
std::function<CLD(LD)> DcBlocker(uint32_t ARate) {
  const LD r = LD(float(1.0L - 40.0L * kCapturePi / LD(ARate)));
  return [r](LD w) {
    const CLD z1 = std::polar(1.0L, -w);
    return z1 * (1.0L - z1) / (1.0L - r * z1);
  };
}

// Steady-state output, over one period, of a linear filter with frequency
// response H fed with the periodic signal of which APeriod is one period.
std::vector<LD> SteadyState(const std::vector<LD>& APeriod, const std::function<CLD(LD)>& H) {
  const size_t p = APeriod.size();
  std::vector<CLD> line(p);
  for (size_t m = 0; m < p; ++m) {
    CLD acc = 0;
    for (size_t n = 0; n < p; ++n) acc += APeriod[n] * std::polar(1.0L, -2 * kCapturePi * LD(m * n % p) / LD(p));
    line[m] = acc / LD(p) * H(2 * kCapturePi * LD(m) / LD(p));
  }
  std::vector<LD> y(p);
  for (size_t n = 0; n < p; ++n) {
    CLD acc = 0;
    for (size_t m = 0; m < p; ++m) acc += line[m] * std::polar(1.0L, 2 * kCapturePi * LD(m * n % p) / LD(p));
    y[n] = acc.real();
  }
  return y;
}

LD Peak(const std::vector<LD>& y) {
  LD v = 0;
  for (LD s : y) v = std::max(v, std::fabs(s));
  return v;
}

// ---------------------------------------------------------------- long double spectra

// The periodic 7-term cosine sum scaled to a mean of 1.
std::vector<LD> CosSumWindow(size_t N) {
  std::vector<LD> w(N);
  for (size_t n = 0; n < N; ++n)
    for (int k = 0; k < 7; ++k) w[n] += (k % 2 ? -1 : 1) * kCaptureCosSum7[k] / kCaptureCosSum7[0] * std::cos(2 * kCapturePi * LD(k) * LD(n) / LD(N));
  return w;
}

// All N bins of the unscaled DFT of a real sequence of a power-of-2 length:
// a textbook radix-2 transform in long double (twiddles from the exact
// angle, bits reversed first).
std::vector<CLD> Dft(const std::vector<LD>& x) {
  const size_t N = x.size();
  std::vector<CLD> X(x.begin(), x.end());
  for (size_t i = 1, j = 0; i < N; ++i) {
    size_t bit = N >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(X[i], X[j]);
  }
  for (size_t len = 2; len <= N; len <<= 1) {
    for (size_t k = 0; k < len / 2; ++k) {
      const CLD w = std::polar(1.0L, -2 * kCapturePi * LD(k) / LD(len));
      for (size_t i = 0; i < N; i += len) {
        const CLD u = X[i + k], v = X[i + k + len / 2] * w;
        X[i + k] = u + v;
        X[i + k + len / 2] = u - v;
      }
    }
  }
  return X;
}

std::vector<CLD> WindowedDft(const std::vector<LD>& x) {
  const std::vector<LD> w = CosSumWindow(x.size());
  std::vector<LD> xw(x.size());
  for (size_t n = 0; n < x.size(); ++n) xw[n] = x[n] * w[n];
  return Dft(xw);
}

// ---------------------------------------------------------------- statistics reference

struct Figures {
  LD Fundamental, SNR, THD, SINAD;
  size_t PeakBin;  // the first largest of bins 0..N/2-1
};

LD CaptureDb(LD x) { return 20 * std::log10(x); }

// The statistics of one frame as defined: spectrum / N * sqrt(2) / full
// scale; fundamental at the largest bin above the DC width (3); regions of
// bins (with their mirrors) within 3 bins of DC, the fundamental and the
// harmonics, widened by every bin of the window's kernel (the cosine sum's
// spectrum: its 13 bins -6..6); levels are L2 norms inside (fundamental,
// THD) or outside (SNR, SINAD) a region, divided by the window's RMS; SNR's
// noise is the whole band's (per bin outside, times N), and SINAD's adds the
// harmonics' regions' power above that noise.
Figures Reference(const std::vector<LD>& AFrame, LD AFullScale, LD AToneBins) {
  const size_t N = AFrame.size();
  const long n = long(N);
  const std::vector<LD> w = CosSumWindow(N);
  std::vector<CLD> X = WindowedDft(AFrame);
  for (auto& v : X) v *= std::sqrt(2.0L) / LD(N) / AFullScale;
  std::vector<long> support;
  for (long k = -6; k <= 6; ++k) support.push_back((k + n) % n);
  LD gain = 0;
  for (LD v : w) gain += v * v;
  gain = std::sqrt(gain / LD(N));

  Figures f{};
  f.PeakBin = 0;
  for (size_t k = 1; k < N / 2; ++k)
    if (std::abs(X[k]) > std::abs(X[f.PeakBin])) f.PeakBin = k;
  long fund = 4;
  for (long k = 5; k < n / 2; ++k)
    if (std::abs(X[size_t(k)]) > std::abs(X[size_t(fund)])) fund = k;
  std::vector<long> harmonics;
  for (uint32_t h = 2; h < 2 + kHarmonics; ++h) {
    LD b = std::fmod(LD(h) * AToneBins, LD(N));
    if (b > LD(N) / 2) b = LD(N) - b;
    harmonics.push_back(long(std::nearbyint(b)));
  }

  using Marks = std::vector<uint8_t>;
  auto mark = [&](Marks& m, long centre, long width) {
    for (long i = std::max(centre - width, 0L); i <= centre + width; ++i) {
      if (i >= n) continue;
      m[size_t(i)] = 1;
      m[size_t((n - i) % n)] = 1;
    }
  };
  // The marks widened by the kernel's support.
  auto widen = [&](const Marks& m) {
    Marks region(N, 0);
    for (long k = 0; k < n; ++k)
      if (m[size_t(k)])
        for (long d : support) region[size_t((k + d) % n)] = 1;
    return region;
  };
  auto level = [&](const Marks& m, bool inside) {
    const Marks region = widen(m);
    LD sum = 0;
    for (size_t k = 0; k < N; ++k)
      if (bool(region[k]) == inside) sum += std::norm(X[k]);
    return std::sqrt(sum) / gain;
  };
  Marks m(N, 0);
  mark(m, fund, 3);
  f.Fundamental = CaptureDb(level(m, true));
  mark(m, 0, 3);
  const Marks dcAndTone = widen(m);
  for (long h : harmonics) mark(m, h, 3);
  const Marks lines = widen(m);
  // The noise: the power per bin outside DC's, the tone's and the harmonics'
  // regions, over all N bins (the whole band's); noise and distortion: that,
  // and what the harmonics' regions outside DC's and the tone's hold above
  // the noise's power per bin there.
  LD noise = 0, distortion = 0;
  size_t noiseBins = 0, distortionBins = 0;
  for (size_t k = 0; k < N; ++k) {
    if (!lines[k]) {
      noise += std::norm(X[k]);
      ++noiseBins;
    } else if (!dcAndTone[k]) {
      distortion += std::norm(X[k]);
      ++distortionBins;
    }
  }
  const LD density = noise / LD(noiseBins);
  f.SNR = -CaptureDb(std::sqrt(density * LD(N)) / gain);
  f.SINAD = -CaptureDb(std::sqrt(density * LD(N) + std::max(distortion - density * LD(distortionBins), 0.0L)) / gain);
  Marks hm(N, 0);
  for (long h : harmonics) mark(hm, h, 3);
  f.THD = CaptureDb(level(hm, true));
  return f;
}

// ---------------------------------------------------------------- the road

struct StatsFrame {
  double Fundamental, SNR, THD, SINAD, FundBinFractional, SecondHarmonic;
};

struct MeterEvents {
  std::mutex M;
  double Last[2] = {NAN, NAN};
  int Calls = 0;
};

// The capture components of the main window in their stored order, with
// their stored values and handlers, linked in each source's delivery order.
struct Road {
  Owner PinOwner;
  TComponentPtr<TLockComponent> Window = NewComponent<TLockComponent>();
  TALOWAudioSourcePin Input{&PinOwner, nullptr, nullptr, {}};
  TSLFourier* Fourier[2] = {};
  TALChannelSplitter* Splitter = nullptr;
  TALPPMMeter* Meter1 = nullptr;
  TSLNoiseStats* Stats[2] = {};
  TSLBiQuadIir* Filters[2][2] = {};
  TALRealToAudio* Merger = nullptr;
  TSLSnippetTrigger* Triggers[2] = {};
  TALPPMMeter* Meter2 = nullptr;

  // What the scopes, labels and the clip indicator would receive.
  Recorder Spectra[2], Snippets[2];
  std::unique_ptr<TSLOWRealSinkPin> SpectrumScope[2], WaveScope[2];
  std::mutex M;
  std::vector<StatsFrame> Results[2];
  std::vector<int64_t> TriggerPositions[2];
  std::vector<double> Frequencies;  // main thread
  MeterEvents Meter1Events;         // main thread

  explicit Road(const Signal& s) {
    TLockComponent& owner = *Window;
    owner.BeginLoading();
    const auto make = [&owner]<class T>(T*& AField) { AField = NewOwnedComponent<T>(owner); };
    make(Fourier[0]);
    Fourier[0]->SetWindowType(xwtCosSum);
    Fourier[0]->SetNumberTerms(7);
    make(Splitter);
    make(Fourier[1]);
    Fourier[1]->SetWindowType(xwtCosSum);
    Fourier[1]->SetNumberTerms(7);
    make(Meter1);
    Meter1->SetMode(vmDecibel);
    Meter1->SetOnValueChange([this](TALCommonMeter*, int32_t AChannel, double AValue, double, double) {
      std::lock_guard<std::mutex> g(Meter1Events.M);
      if (AChannel >= 0 && AChannel < 2) Meter1Events.Last[AChannel] = AValue;
      ++Meter1Events.Calls;
    });
    make(Stats[0]);
    Stats[0]->SetNumHarmonics(kHarmonics);
    Stats[0]->SetWindowType(xwtCosSum);
    Stats[0]->SetNumberTerms(7);
    Stats[0]->SetOnFrequencyResult([this](TLockComponent*, double AFrequency, double) {
      std::lock_guard<std::mutex> g(M);
      Frequencies.push_back(AFrequency);
    });
    Stats[0]->SetOnBinMaskOpportunity([](TLockComponent*, const TSLHarmonicBinResults&, bool&) {});
    for (int c = 0; c < 2; ++c)
      for (int k = 0; k < 2; ++k) {
        make(Filters[c][k]);
        Filters[c][k]->BiQuads().SetValues(kCaptureWindowSections);
        Filters[c][k]->SetFilterDesignInfo(kWindowDesign);
      }
    make(Merger);
    Merger->AudioFormat().SetSampleRate(s.Rate);
    Merger->AudioFormat().SetBits(s.Bits);
    make(Stats[1]);
    Stats[1]->SetNumHarmonics(kHarmonics);
    Stats[1]->SetWindowType(xwtCosSum);
    Stats[1]->SetNumberTerms(7);
    for (int c = 0; c < 2; ++c) {
      // The input format handler's frame for the rate.
      Stats[c]->SetOrder(s.StatsOrder);
      Stats[c]->SetMaxDataVal(s.FullScale);
      Stats[c]->SetMinDataVal(-s.FullScale);
      Stats[c]->SetOnStatsAvailable([this, c](TLockComponent*, const TSLNoiseStatResults& r) {
        std::lock_guard<std::mutex> g(M);
        Results[c].push_back(
            {r.Fundamental(), r.SNR(), r.THD(), r.SINAD(), r.FundBinFractional(), r.GetHarmonic(0)});
      });
    }
    for (int c = 0; c < 2; ++c) {
      make(Triggers[c]);
      Triggers[c]->Snippet().SetSize(128);
      Triggers[c]->Snippet().SetSamplesBefore(64);
      Triggers[c]->Trigger().SetMinimalDistance(50);
      Triggers[c]->Trigger().SetSynchronizeTollerance(50);
      Triggers[c]->SetOnTriggered([this, c](TSLSnippetTrigger*, const TRef<TSLSnippetTriggerData>& AData) {
        std::lock_guard<std::mutex> g(M);
        TriggerPositions[c].push_back(AData->TriggerPosition());
      });
    }
    make(Meter2);

    for (int c = 0; c < 2; ++c) {
      SpectrumScope[c] = std::make_unique<TSLOWRealSinkPin>(&PinOwner, nullptr, Spectra[c].Handler());
      WaveScope[c] = std::make_unique<TSLOWRealSinkPin>(&PinOwner, nullptr, Snippets[c].Handler());
    }
    Link(Input, Meter1->InputPin());
    Link(Input, Splitter->InputPin());
    for (int c = 0; c < 2; ++c) {
      TOWPin& channel = *Splitter->OutputPins()[size_t(c)];
      Link(channel, Filters[c][0]->InputPin());
      Link(channel, Triggers[c]->InputPin());
      Link(channel, Stats[c]->InputPin());
    }
    for (int c = 0; c < 2; ++c) {
      Link(Filters[c][0]->OutputPin(), Filters[c][1]->InputPin());
      Link(Filters[c][1]->OutputPin(), Fourier[c]->InputPin());
      Link(Filters[c][1]->OutputPin(), *Merger->InputPins()[size_t(c)]);
    }
    for (int c = 0; c < 2; ++c) Link(Fourier[c]->SpectrumOutputPin(), *SpectrumScope[c]);
    for (int c = 0; c < 2; ++c) Link(Triggers[c]->OutputPin(), *WaveScope[c]);
    Link(Merger->OutputPin(), Meter2->InputPin());
    owner.EndLoading();
  }

  ~Road() {
    Input.DisconnectAll();
    for (int c = 0; c < 2; ++c) {
      if (SpectrumScope[c]) SpectrumScope[c]->DisconnectAll();
      if (WaveScope[c]) WaveScope[c]->DisconnectAll();
    }
    Window.reset();  // the components, from the last created to the first
  }

  static void Link(TOWPin& ASource, TOWPin& ASink) { ASSERT_TRUE(ASource.Connect(ASink)); }

  // The capture thread: start, the blocks, end-stop; the main thread serves
  // the hand-offs meanwhile.
  void Push(const Signal& s) {
    std::atomic<bool> done{false};
    std::thread capture([&] {
      const TALWaveFormatExtensible f = Format(s.Rate, 2, uint16_t(s.Bits));
      Input.Notify(TOWOperationRef(new TOWStartWaveOperation(&f, false)));
      for (size_t first = 0; first < s.Frames; first += kCaptureN) {
        std::vector<std::vector<int64_t>> block(2);
        for (int c = 0; c < 2; ++c)
          block[size_t(c)].assign(s.Channel[c].begin() + ptrdiff_t(first),
                                  s.Channel[c].begin() + ptrdiff_t(first + kCaptureN));
        Input.SubmitBuffer(Interleave(block, s.Bits, s.Rate));
      }
      Input.EndStop();
      done = true;
    });
    while (!done) {
      DrainMainThreadCalls();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    capture.join();
    DrainMainThreadCalls();
  }
};

std::vector<LD> FrameOf(const std::vector<int64_t>& AChannel, size_t AFrame, size_t ALength = kCaptureN) {
  return std::vector<LD>(AChannel.begin() + ptrdiff_t(AFrame * ALength),
                         AChannel.begin() + ptrdiff_t((AFrame + 1) * ALength));
}

class CaptureRoad : public testing::TestWithParam<CaptureCase> {
protected:
  static void SetUpTestSuite() {
    KvRegisterStreaming();
    SetMainThread();
    DrainMainThreadCalls();
  }
};

}  // namespace

TEST_P(CaptureRoad, StereoToneAgainstReferences) {
  const Signal s = MakeSignal(GetParam());
  Road road(s);
  road.Push(s);

  const size_t frames = s.Frames / kCaptureN;
  const size_t statsN = size_t(1) << s.StatsOrder;
  const size_t statsFrames = s.Frames / statsN;
  const LD toneBins = kToneHz * LD(statsN) / LD(s.Rate);
  const LD toneDb = CaptureDb(LD(s.Amplitude) / LD(s.FullScale));
  // Frames checked: the first after the fade, one in the middle, the last;
  // the spectra from the first frame the filters have settled in.
  const size_t settled = (kFade + 2048 + kCaptureN - 1) / kCaptureN;
  const std::vector<size_t> checkedStats = {(kFade + statsN - 1) / statsN, statsFrames / 2, statsFrames - 1};
  const std::vector<size_t> spectrumFrames = {settled, (settled + frames) / 2, frames - 1};

  // Statistics: one result per frame, in the capture thread, against the
  // long double reference of the same frame.
  size_t expectedPeakBin = 0;
  for (int c = 0; c < 2; ++c) {
    SCOPED_TRACE(c == 0 ? "left (tone)" : "right (tone + 1 % second harmonic)");
    ASSERT_EQ(road.Results[c].size(), statsFrames);
    for (size_t f : checkedStats) {
      SCOPED_TRACE("frame " + std::to_string(f));
      const StatsFrame& got = road.Results[c][f];
      const Figures ref = Reference(FrameOf(s.Channel[c], f, statsN), LD(s.FullScale), toneBins);
      if (c == 0) expectedPeakBin = ref.PeakBin;
      EXPECT_NEAR(got.Fundamental, double(toneDb), 0.1);
      EXPECT_NEAR(got.Fundamental, double(ref.Fundamental), 0.5);
      EXPECT_NEAR(got.SNR, double(ref.SNR), 0.5);
      EXPECT_NEAR(got.THD, double(ref.THD), 0.5);
      EXPECT_NEAR(got.SINAD, double(ref.SINAD), 0.5);
      // The refinement lands within one step (1/28 bin) of the tone.
      EXPECT_NEAR(got.FundBinFractional, double(toneBins), 1.0 / (4 * kHarmonics) + 1e-9);
      // 1 % second harmonic, by the signal's closed form: THD 40 dB below
      // the fundamental, and the harmonic's own (single-bin) level within
      // 1 dB of its amplitude.
      if (c == 1) {
        EXPECT_NEAR(got.THD - got.Fundamental, -40.0, 0.3);
        EXPECT_NEAR(got.SecondHarmonic, double(toneDb) - 40.0, 1.0);
      }
    }
  }
  // The left statistics' peak frequency, on the main thread, once per frame
  // (the frames measured while the end-stop holds the components included:
  // the main thread serves the hand-off meanwhile): the tone's own, within a
  // hundredth of a hertz once the fade is over, and within half a bin of it
  // while the tone fades in.
  ASSERT_EQ(road.Frequencies.size(), statsFrames);
  for (size_t f = 0; f < statsFrames; ++f) {
    const double tolerance = f >= checkedStats[0] ? 0.01 : 0.5 * s.Rate / double(statsN);
    EXPECT_NEAR(road.Frequencies[f], double(kToneHz), tolerance) << "frame " << f << ", peak bin " << expectedPeakBin;
  }

  // Spectra of the filtered channels (windowed, unscaled): every magnitude
  // against the closed-form filtered signal; at 1 kHz the tone is at least
  // 90 dB down (the closed form: 98.4 dB at 48000 Hz, over 240 dB at 96000 Hz,
  // where what is left in that bin is the leakage of the harmonics the
  // rounding made above the cut-off).
  const size_t toneBin = size_t(std::nearbyint(kToneHz * LD(kCaptureN) / LD(s.Rate)));
  for (int c = 0; c < 2; ++c) {
    SCOPED_TRACE(c == 0 ? "spectrum left" : "spectrum right");
    const auto spectra = road.Spectra[c].Buffers();
    ASSERT_EQ(spectra.size(), frames);
    const std::vector<LD> filtered = SteadyState(OnePeriod(s, c), FilterPair);
    for (size_t f : spectrumFrames) {
      SCOPED_TRACE("frame " + std::to_string(f));
      std::vector<LD> x(kCaptureN);
      for (size_t n = 0; n < kCaptureN; ++n) x[n] = filtered[(f * kCaptureN + n) % s.Period];
      const std::vector<CLD> ref = WindowedDft(x);
      const std::vector<CLD> raw = WindowedDft(FrameOf(s.Channel[c], f));
      const std::vector<double> got = Samples(spectra[f]);
      ASSERT_EQ(got.size(), kCaptureN / 2);
      LD largest = 0;
      for (size_t k = 0; k < kCaptureN / 2; ++k) largest = std::max(largest, std::abs(ref[k]));
      for (size_t k = 0; k < kCaptureN / 2; ++k) {
        const LD want = std::abs(ref[k]);
        ASSERT_NEAR(got[k], double(want), double(std::max(want * 0.06L, largest * 1e-7L))) << "bin " << k;
      }
      EXPECT_LT(got[toneBin], double(std::abs(raw[toneBin])) * std::pow(10.0, -90.0 / 20));
      // At 48000 Hz that bin is the tone's own, attenuated as the closed
      // form of the filter pair says at 1 kHz.
      if (s.Rate == 48000) {
        const LD gain = std::abs(FilterPair(2 * kCapturePi * kToneHz / LD(s.Rate)));
        EXPECT_NEAR(20 * std::log10(got[toneBin] / double(std::abs(raw[toneBin]))), double(CaptureDb(gain)), 0.5);
      }
    }
  }

  // Snippets: slices of the unfiltered channel with a rising zero crossing
  // at index 64, taken at the first crossing more than 114 samples after
  // the last one.
  const int64_t spacing = int64_t((114 / s.Period + 1) * s.Period);
  for (int c = 0; c < 2; ++c) {
    SCOPED_TRACE(c == 0 ? "snippets left" : "snippets right");
    const auto snippets = road.Snippets[c].Buffers();
    const auto& positions = road.TriggerPositions[c];
    ASSERT_EQ(snippets.size(), positions.size());
    EXPECT_GE(int64_t(positions.size()), int64_t(s.Frames) / spacing - 2);
    for (size_t i = 0; i < positions.size(); ++i) {
      const int64_t p = positions[i];
      const std::vector<double> snippet = Samples(snippets[i]);
      ASSERT_EQ(snippet.size(), 128u);
      ASSERT_GE(p, 64);
      ASSERT_LE(p + 64, int64_t(s.Frames));
      for (size_t j = 0; j < 128; ++j) ASSERT_EQ(snippet[j], double(s.Channel[c][size_t(p - 64) + j])) << i;
      EXPECT_GT(snippet[64], 0.0);
      EXPECT_LE(snippet[63], 0.0);
      if (i > 0 && positions[i - 1] >= int64_t(kFade)) {
        EXPECT_EQ(p - positions[i - 1], spacing) << i;
      }
    }
  }

  // Meters: the peak of the DC blocker's steady state; the follower lies
  // between it (less its decay over one period) and it.
  const LD decay = 1.0L - LD(s.Period) / LD(s.Rate);  // HalfLife 1000 ms
  const LD meterMax = LD((int64_t(1) << (s.Bits - 1)) - 1);
  const auto dcBlocker = DcBlocker(s.Rate);
  for (int c = 0; c < 2; ++c) {
    SCOPED_TRACE(c == 0 ? "meters left" : "meters right");
    // First meter, raw stream, decibels relative to half full scale.
    const LD peak1 = Peak(SteadyState(OnePeriod(s, c), dcBlocker));
    const double got1 = road.Meter1->OutputPin(size_t(c))->Value();
    EXPECT_GE(got1, double(CaptureDb(2 * peak1 * decay * (1 - 1e-4L) / meterMax)));
    EXPECT_LE(got1, double(CaptureDb(2 * peak1 * (1 + 1e-4L) / meterMax)));
    {
      std::lock_guard<std::mutex> g(road.Meter1Events.M);
      EXPECT_EQ(road.Meter1Events.Last[c], got1);
    }
    // Second meter, linear, on the merger's rounding of the filtered signal.
    std::vector<LD> merged = SteadyState(OnePeriod(s, c), FilterPair);
    for (LD& v : merged) v = std::nearbyint(v);
    const LD peak2 = Peak(SteadyState(merged, dcBlocker));
    const double got2 = road.Meter2->OutputPin(size_t(c))->Value();
    EXPECT_GE(got2, double(peak2 * decay * (1 - 1e-4L) - 1));
    EXPECT_LE(got2, double(peak2 * (1 + 1e-4L) + 1));
  }
  EXPECT_EQ(road.Meter2->ActiveChannels(), 2);
}

INSTANTIATE_TEST_SUITE_P(Formats, CaptureRoad,
                         testing::Values(CaptureCase{16, 48000, 10}, CaptureCase{24, 48000, 10}, CaptureCase{16, 96000, 11},
                                         CaptureCase{24, 96000, 11}, CaptureCase{24, 192000, 12}),
                         CaptureCaseName);
