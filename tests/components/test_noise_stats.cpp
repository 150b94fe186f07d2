// The noise statistics component on a stream: settings, the numpy reference
// cases end to end, data ranges, output scaling, result events and their
// main-thread hand-off, the bin mask and its event, a change of the harmonics
// counted, and the failures.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "components/SLNoiseStats.h"
#include "data/StreamRegistration.h"
#include "platform/MainThread.h"
#include "test_noise_stats_support.h"
#include "sanitizer_support.h"

using namespace kv;
using namespace kvtest;

namespace {

struct NoiseStatsOwner : IOWPinOwner {};

double NoiseStatsDb(double AValue) { return 20.0 * std::log10(AValue); }

TOWBasicPinNotificationEvent Ignore() {
  return [](TOWPin&, const TGUID&, TOWNotifyState, const TOWOperationRef&) -> TOWNotifyResult { return 0; };
}

// Keeps the magnitudes the component sends on SpectrumOutputPin.
struct SpectrumRecorder {
  std::mutex M;
  std::vector<double> Last;
  int Frames = 0;
  TOWBasicPinNotificationEvent Handler() {
    return [this](TOWPin&, const TGUID&, TOWNotifyState, const TOWOperationRef& AOp) -> TOWNotifyResult {
      if (auto* op = dynamic_cast<TOWSuppliedBufferOperation*>(AOp.get())) {
        auto b = op->Value.As<ISLRealBuffer>();
        std::lock_guard<std::mutex> g(M);
        Last.assign(b->Read(), b->Read() + b->GetSize());
        ++Frames;
      }
      return 0;
    };
  }
};

// Copies of the results handed to OnStatsAvailable, with the calling thread.
struct StatsRecorder {
  std::mutex M;
  std::vector<std::unique_ptr<TSLNoiseStatResults>> Results;
  std::vector<std::thread::id> Threads;
  TSLNoiseStatsNotifyEvent Handler() {
    return [this](TLockComponent*, const TSLNoiseStatResults& AStats) {
      std::lock_guard<std::mutex> g(M);
      Results.push_back(AStats.CreateCopy());
      Threads.push_back(std::this_thread::get_id());
    };
  }
  size_t Count() {
    std::lock_guard<std::mutex> g(M);
    return Results.size();
  }
};

class NoiseStats : public ::testing::Test {
protected:
  void SetUp() override {
    KvRegisterStreaming();
    SetMainThread();
    S = NewComponent<TSLNoiseStats>();
    ASSERT_TRUE(Src.Connect(S->InputPin()));
    ASSERT_TRUE(CSrc.Connect(CStats->InputPin()));
    ASSERT_TRUE(S->SpectrumOutputPin().Connect(SpecSink));
    S->SetOnStatsAvailable(Stats.Handler());
  }
  void TearDown() override {
    Src.DisconnectAll();
    CSrc.DisconnectAll();
    SpecSink.DisconnectAll();
    S.reset();
    CStats.reset();
    DrainMainThreadCalls();
  }

  void Start(double ARate = 48000) { Src.Notify(TOWOperationRef(new TOWStartSampleRateOperation(ARate))); }
  void Send(const std::vector<double>& AFrame) {
    Src.SubmitBuffer(TRef<ISLData>(TSLRealBuffer::CreateData(AFrame.data(), uint32_t(AFrame.size()))));
  }
  // Start, one frame, stop; the newest result.
  const TSLNoiseStatResults& Measure(const std::vector<double>& AFrame) {
    Start();
    Send(AFrame);
    Src.Stop();
    EXPECT_GE(Stats.Count(), 1u);
    static const TSLNoiseStatResults kNone(nullptr, 0);
    return Stats.Count() ? *Stats.Results.back() : kNone;
  }

  // The main window's statistics: seven harmonics through the 7-term cosine
  // sum.
  void UseWindowSettings() {
    S->SetNumHarmonics(7);
    S->SetWindowType(xwtCosSum);
    S->SetNumberTerms(7);
  }

  NoiseStatsOwner O;
  TSLOWRealSourcePin Src{&O, nullptr, nullptr, Ignore()};
  TSLOWComplexSourcePin CSrc{&O, nullptr, nullptr, Ignore()};
  SpectrumRecorder Spectrum;
  TSLOWRealSinkPin SpecSink{&O, nullptr, Spectrum.Handler()};
  StatsRecorder Stats;
  TComponentPtr<TSLNoiseStats> S;
  TComponentPtr<TSLNoiseStats> CStats = NewComponent<TSLNoiseStats>();
};

std::vector<double> Cosine(int64_t AN, double ABin, double AAmplitude, double AOffset = 0.0, double APhase = 0.0) {
  return MakeFrame(AN, {{ABin, AAmplitude, APhase}}, AOffset, 0.0, 0, false);
}

}  // namespace

TEST_F(NoiseStats, DefaultsAndSetters) {
  EXPECT_EQ(S->NumDataBits(), 15u);
  EXPECT_TRUE(S->SignedData());
  EXPECT_EQ(S->Normalization(), fnNormalize);
  EXPECT_EQ(S->WindowType(), xwtRect);
  EXPECT_EQ(S->Order(), 10);
  EXPECT_EQ(S->NumHarmonics(), 5u);
  EXPECT_EQ(S->DCBinWidth(), 3u);
  EXPECT_EQ(S->HarmonicBinWidth(), 3u);
  EXPECT_EQ(S->SynchronizeType(), stNone);
  EXPECT_EQ(S->WindowThreshold(), 0.0);
  EXPECT_EQ(S->MinDataVal(), -32767.0);
  EXPECT_EQ(S->MaxDataVal(), 32767.0);
  EXPECT_FALSE(S->BinMask().Enabled());
  EXPECT_EQ(S->BinMask().Count(), 0);

  S->SetNumHarmonics(0);
  EXPECT_EQ(S->NumHarmonics(), 1u);

  struct Range {
    double Min, Max;
    uint32_t Bits;
    bool Signed;
  };
  for (const Range& r : {Range{-8388607, 8388607, 23, true}, Range{0, 255, 7, false}, Range{-32767, 32767, 15, true}}) {
    S->SetMinDataVal(r.Min);
    S->SetMaxDataVal(r.Max);
    EXPECT_EQ(S->NumDataBits(), r.Bits) << r.Max;
    EXPECT_EQ(S->SignedData(), r.Signed) << r.Min;
  }
}

TEST_F(NoiseStats, WindowTypeSetsThresholdAndAlpha) {
  struct Case {
    TSLExtendedWindowType Type;
    double Threshold, Alpha;
  };
  S->SetAlpha(0.5);
  for (const Case& c : {Case{xwtKaiser, 0.00001, 0.1}, Case{xwtRect, 0.0, 0.1}, Case{xwtBlackman, 0.00001, 1.0},
                        Case{xwtFlatTop, 0.0001, 1.0}, Case{xwtHanning, 0.00001, 1.0}, Case{xwtCosSum, 0.0, 1.0},
                        Case{xwtBartlett, 0.00001, 1.0}, Case{xwtHamming, 0.00001, 1.0}, Case{xwtNone, 0.0, 1.0}}) {
    S->SetWindowType(c.Type);
    EXPECT_EQ(S->WindowThreshold(), c.Threshold) << int(c.Type);
    EXPECT_EQ(S->Alpha(), c.Alpha) << int(c.Type);
  }
  // Ordinary writes afterwards override; writing the same type again changes nothing.
  S->SetWindowThreshold(0.25);
  S->SetWindowType(xwtNone);
  EXPECT_EQ(S->WindowThreshold(), 0.25);
}

// Each result tells when its frame was measured (steady-clock nanoseconds):
// within the delivery of the block that completed the frame, later for a
// later frame, kept by a copy.
TEST_F(NoiseStats, ResultsTellWhenTheirFrameWasMeasured) {
  auto now = [] {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  };
  Start();
  const int64_t before = now();
  Send(Cosine(1024, 64, 16000.0));
  const int64_t between = now();
  Send(Cosine(1024, 64, 16000.0));
  const int64_t after = now();
  Src.Stop();
  ASSERT_EQ(Stats.Count(), 2u);
  EXPECT_GE(Stats.Results[0]->MeasuredAt(), before);
  EXPECT_LE(Stats.Results[0]->MeasuredAt(), between);
  EXPECT_GE(Stats.Results[1]->MeasuredAt(), between);
  EXPECT_LE(Stats.Results[1]->MeasuredAt(), after);
  EXPECT_GT(Stats.Results[1]->MeasuredAt(), Stats.Results[0]->MeasuredAt());
  EXPECT_EQ(TSLNoiseStatResults(nullptr, 5).MeasuredAt(), 0);
}

// The numpy reference frames measured through the stream: window from the
// calculator, transform by the component, 16- and 24-bit full scales.
class NoiseStatsStream : public NoiseStats, public ::testing::WithParamInterface<RefCase> {};

// The case's settings on the component.
void ApplyRefSettings(TSLNoiseStats& S, const RefCase& c) {
  const auto n = static_cast<int64_t>(c.Param("n"));
  S.SetOrder(static_cast<int32_t>(std::log2(static_cast<double>(n))));
  S.SetWindowType(static_cast<TSLExtendedWindowType>(static_cast<int>(c.Param("window"))));
  if (c.Params.count("terms")) S.SetNumberTerms(static_cast<uint32_t>(c.Param("terms")));
  if (c.Params.count("alpha")) S.SetAlpha(c.Param("alpha"));
  S.SetNumHarmonics(static_cast<uint32_t>(c.Param("harmonics")));
  S.SetDCBinWidth(static_cast<uint32_t>(c.Param("dcwidth")));
  S.SetHarmonicBinWidth(static_cast<uint32_t>(c.Param("harmwidth")));
  S.SetMinDataVal(c.Param("min"));
  S.SetMaxDataVal(c.Param("max"));
}

void ExpectRefFigures(const TSLNoiseStatResults& r, const RefCase& c) {
  EXPECT_NEAR(r.FundBinFractional(), c.Value("FundBinFractional"), 1e-12);
  EXPECT_EQ(r.FundBin(), c.Value("FundBin"));
  EXPECT_EQ(r.SFDRBin(), c.Value("SFDRBin"));
  ASSERT_EQ(r.NumHarmonics(), c.Values.at("HarmonicBins").size());
  for (uint32_t i = 0; i < r.NumHarmonics(); ++i) {
    EXPECT_EQ(r.GetHarmonicBin(i), c.Values.at("HarmonicBins")[i]) << i;
    EXPECT_NEAR(r.GetHarmonic(i), c.Values.at("Harmonics")[i], 1e-6) << i;
  }
  EXPECT_NEAR(r.Fundamental(), c.Value("Fundamental"), 1e-7);
  EXPECT_NEAR(r.SINAD(), c.Value("SINAD"), 1e-7);
  EXPECT_NEAR(r.ENOB(), c.Value("ENOB"), 1e-7);
  EXPECT_NEAR(r.THD(), c.Value("THD"), 1e-7);
  EXPECT_NEAR(r.SNR(), c.Value("SNR"), 1e-7);
  EXPECT_NEAR(r.IntNoiseFloor(), c.Value("IntNoiseFloor"), 1e-7);
  EXPECT_NEAR(r.AvgNoise(), c.Value("AvgNoise"), 1e-7);
  EXPECT_NEAR(r.SFDR(), c.Value("SFDR"), 1e-6);
  EXPECT_NEAR(r.DataMean(), c.Value("DataMean"), 1e-9);
  EXPECT_NEAR(r.DCDataOffset(), c.Value("DCDataOffset"), 1e-6);
}

TEST_P(NoiseStatsStream, MatchesNumpy) {
  const RefCase& c = GetParam();
  ApplyRefSettings(*S, c);
  ExpectRefFigures(Measure(c.Frame()), c);
}

// The same after frames of the same stream measured with another window of
// the same kernel threshold (so that only the kernel tells them apart): the
// new window's kernel is the one measured with.
TEST_P(NoiseStatsStream, MatchesNumpyAfterAnotherWindow) {
  const RefCase& c = GetParam();
  ApplyRefSettings(*S, c);
  const double threshold = S->WindowThreshold();
  const auto own = static_cast<TSLExtendedWindowType>(static_cast<int>(c.Param("window")));
  S->SetWindowType(own == xwtHanning ? xwtBlackman
                   : own == xwtRect  ? xwtCosSum
                   : own == xwtCosSum ? xwtRect
                                      : xwtHanning);
  ASSERT_EQ(S->WindowThreshold(), threshold);
  Start();
  Send(c.Frame());
  Send(c.Frame());
  ApplyRefSettings(*S, c);
  Send(c.Frame());
  Src.Stop();
  ASSERT_EQ(Stats.Count(), 3u);
  ExpectRefFigures(*Stats.Results.back(), c);
}

INSTANTIATE_TEST_SUITE_P(Cases, NoiseStatsStream, ::testing::ValuesIn(LoadRefCases()),
                         [](const ::testing::TestParamInfo<RefCase>& AInfo) { return AInfo.param.Name; });

// A perfectly quantised 16-bit 1 kHz tone at -18.1 dBFS (amplitude 4095) at
// 48 kHz, Order 10, seven harmonics: the rectangular window reads the leakage
// of the off-grid tone as noise; the Hann window measures the quantisation
// (the numpy reference's rect_loopback_16 and hann_loopback_16).
TEST_F(NoiseStats, LoopbackFiguresOf16BitTone) {
  const auto frame = MakeFrame(1024, {{1024 * 1000.0 / 48000.0, 4095.0, -std::numbers::pi / 2}}, 0, 0, 0, true);
  S->SetNumHarmonics(7);
  const TSLNoiseStatResults rect = Measure(frame);
  EXPECT_NEAR(rect.SNR(), 31.57, 0.05);

  S->SetWindowType(xwtHanning);
  const TSLNoiseStatResults& hann = Measure(frame);
  EXPECT_NEAR(hann.Fundamental(), NoiseStatsDb(4095.0 / 32767.0), 0.01);
  EXPECT_NEAR(hann.SNR(), 89.70, 0.05);
  EXPECT_NEAR(hann.SINAD(), 87.54, 0.05);
  EXPECT_NEAR(hann.THD(), -90.00, 0.05);
  EXPECT_NEAR(hann.FundBinFractional(), 21 + 9.0 / 28, 1e-12);
}

// Full-scale cosines on a bin read 0 dB with the 16- and 24-bit ranges, and
// the magnitudes sent on read 1.0 in their bin.
TEST_F(NoiseStats, FullScaleOnBinReadsZeroDbAndOneOnTheSpectrum) {
  for (double full : {32767.0, 8388607.0}) {
    S->SetMinDataVal(-full);
    S->SetMaxDataVal(full);
    const TSLNoiseStatResults& r = Measure(Cosine(1024, 50, full, 0.0, 0.3));
    EXPECT_NEAR(r.Fundamental(), 0.0, 1e-9) << full;
    std::lock_guard<std::mutex> g(Spectrum.M);
    ASSERT_EQ(Spectrum.Last.size(), 512u);
    EXPECT_NEAR(Spectrum.Last[50], 1.0, 1e-12) << full;
    EXPECT_NEAR(Spectrum.Last[49], 0.0, 1e-12) << full;
  }
}

// A complex stream: an exponential of amplitude full scale has an RMS of
// full scale, 3.01 dB above a full-scale sine's, whatever the window (the
// (w, w) factors turn and scale the frame by sqrt 2 and the gain follows).
// With the rectangular window the magnitude sent on is the transform, |1 + i|
// times full scale, times sqrt 2 / full scale: 2.  Blackman with the Alpha 1.0
// its selection sets is -cos(x)/2 + cos(2x)/2, a window of zero mean: a tone
// shows two equal peaks two bins either side and the lower one is taken.
TEST_F(NoiseStats, ComplexStream) {
  SpectrumRecorder spectrum;
  TSLOWRealSinkPin sink{&O, nullptr, spectrum.Handler()};
  ASSERT_TRUE(CStats->SpectrumOutputPin().Connect(sink));
  StatsRecorder stats;
  CStats->SetOnStatsAvailable(stats.Handler());
  std::vector<TOWRealComplex> x(1024);
  for (int n = 0; n < 1024; ++n) {
    const double a = 2 * std::numbers::pi * 40 * n / 1024 + 0.2;
    x[n] = {32767.0 * std::cos(a), 32767.0 * std::sin(a)};
  }
  struct Case {
    TSLExtendedWindowType Type;
    uint32_t FundBin;
  };
  for (const auto& [type, fundBin] : {Case{xwtRect, 40}, Case{xwtHanning, 40}, Case{xwtCosSum, 40},
                                      Case{xwtKaiser, 40}, Case{xwtBlackman, 38}}) {
    CStats->SetWindowType(type);
    CSrc.Notify(TOWOperationRef(new TOWStartSampleRateOperation(48000)));
    CSrc.SubmitBuffer(TRef<ISLData>(TSLComplexBuffer::CreateData(x.data(), 1024)));
    CSrc.Stop();
    ASSERT_EQ(stats.Count(), 1u) << int(type);
    EXPECT_NEAR(stats.Results[0]->Fundamental(), 10 * std::log10(2.0), 1e-4) << int(type);
    EXPECT_EQ(stats.Results[0]->FundBin(), fundBin) << int(type);
    ASSERT_EQ(spectrum.Last.size(), 512u);
    if (type == xwtRect) {
      EXPECT_NEAR(spectrum.Last[40], 2.0, 1e-12);
    }
    stats.Results.clear();
  }
  sink.DisconnectAll();
}

// 8-bit unsigned range 0..255: 128 is removed before the transform and the
// full scale is 127.5.
TEST_F(NoiseStats, UnsignedRangeRemovesTheMidpoint) {
  S->SetMinDataVal(0);
  S->SetMaxDataVal(255);
  const TSLNoiseStatResults& r = Measure(Cosine(1024, 64, 100.0, 128.0));
  EXPECT_NEAR(r.Fundamental(), NoiseStatsDb(100.0 / 127.5), 1e-9);
  EXPECT_NEAR(r.DataMean(), 0.0, 1e-9);
}

// stNone: the handler runs in the delivering thread, once per frame.
TEST_F(NoiseStats, StatsInTheProcessingThread) {
  std::thread producer([&] {
    Start();
    for (int f = 0; f < 3; ++f) Send(Cosine(1024, 30 + f, 1000.0 * (f + 1)));
    Src.Stop();
  });
  const std::thread::id producerId = producer.get_id();
  producer.join();
  ASSERT_EQ(Stats.Count(), 3u);
  for (int f = 0; f < 3; ++f) {
    EXPECT_EQ(Stats.Threads[f], producerId);
    EXPECT_EQ(Stats.Results[f]->FundBin(), uint32_t(30 + f));
  }
  EXPECT_EQ(PendingMainThreadCalls(), 0u);
}

// stSingleBuffer and stQueue: frames measured in another thread reach the
// handler only when the main thread drains its calls; one call per frame,
// stSingleBuffer each with the newest result, stQueue newest first.
TEST_F(NoiseStats, StatsHandedToTheMainThread) {
  for (TSLSynchronizeType type : {stSingleBuffer, stQueue}) {
    SCOPED_TRACE(type == stQueue ? "queue" : "single buffer");
    S->SetSynchronizeType(type);
    Stats.Results.clear();
    Stats.Threads.clear();
    std::thread producer([&] {
      Start();
      for (int f = 0; f < 3; ++f) Send(Cosine(1024, 30 + f, 1000.0));
      Src.Stop();
    });
    producer.join();
    EXPECT_EQ(Stats.Count(), 0u);
    EXPECT_EQ(DrainMainThreadCalls(), 3u);
    ASSERT_EQ(Stats.Count(), 3u);
    for (int call = 0; call < 3; ++call) {
      EXPECT_EQ(Stats.Threads[call], std::this_thread::get_id());
      EXPECT_EQ(Stats.Results[call]->FundBin(), uint32_t(type == stQueue ? 32 - call : 32)) << call;
    }
    EXPECT_EQ(DrainMainThreadCalls(), 0u);
  }
}

// On the main thread the hand-off runs at once.
TEST_F(NoiseStats, HandOffOnTheMainThreadRunsAtOnce) {
  S->SetSynchronizeType(stQueue);
  Start();
  Send(Cosine(1024, 30, 1000.0));
  EXPECT_EQ(Stats.Count(), 1u);
  EXPECT_EQ(PendingMainThreadCalls(), 0u);
  Src.Stop();
}

// A handler may clear its own event while it runs (say, after the first
// result): the closure it runs in stays alive until it returns, on every
// delivery path.
TEST_F(NoiseStats, HandlersMayUnassignThemselves) {
  for (TSLSynchronizeType type : {stNone, stSingleBuffer, stQueue}) {
    SCOPED_TRACE(int(type));
    S->SetSynchronizeType(type);
    auto tag = std::make_shared<std::string>("still here");
    std::string seen;
    S->SetOnStatsAvailable([this, tag, &seen](TLockComponent*, const TSLNoiseStatResults&) {
      S->SetOnStatsAvailable({});
      seen = *tag;  // the closure's own capture, read after the field was cleared
    });
    tag.reset();
    std::thread producer([&] {
      Start();
      Send(Cosine(1024, 30, 1000.0));
      Src.Stop();
    });
    producer.join();
    DrainMainThreadCalls();
    EXPECT_EQ(seen, "still here");
    EXPECT_FALSE(S->OnStatsAvailable());
  }

  S->SetSynchronizeType(stNone);
  S->SetOnStatsAvailable(Stats.Handler());
  auto tag = std::make_shared<std::string>("still here");
  std::string seen;
  S->SetOnBinMaskOpportunity([this, tag, &seen](TLockComponent*, const TSLHarmonicBinResults&, bool&) {
    S->SetOnBinMaskOpportunity({});
    seen = *tag;
  });
  tag.reset();
  Measure(Cosine(1024, 30, 1000.0));
  EXPECT_EQ(seen, "still here");
  EXPECT_FALSE(S->OnBinMaskOpportunity());
}

// The bin-mask event sees the bins of the frame in the processing thread and
// may name bins and switch the mask on: the spur on bin 250 is replaced by
// the RMS of the noise bins (closed form as in the calculation's test).
TEST_F(NoiseStats, BinMaskOpportunityRemovesASpur) {
  const double fs = 32767.0, a = 20000.0, b = 30.0;
  const auto frame =
      MakeFrame(1024, {{64, a, 0.0}, {200, b, 0.0}, {300, b, 1.0}, {250, 900.0, 0.5}}, 0.0, 0.0, 0, false);
  std::thread::id eventThread;
  uint32_t seenFundBin = 0;
  S->SetOnBinMaskOpportunity([&](TLockComponent* ASender, const TSLHarmonicBinResults& AHarmonics, bool& AEnable) {
    eventThread = std::this_thread::get_id();
    seenFundBin = AHarmonics.FundBin();
    EXPECT_EQ(AHarmonics.NumHarmonics(), 5u);
    EXPECT_EQ(AHarmonics.GetHarmonicBin(0), 128u);
    if (!AEnable) static_cast<TSLNoiseStats*>(ASender)->SetMaskBool(250, true);
    AEnable = true;
  });
  const TSLNoiseStatResults& r = Measure(frame);
  EXPECT_EQ(eventThread, std::this_thread::get_id());
  EXPECT_EQ(seenFundBin, 64u);
  EXPECT_TRUE(S->BinMask().Enabled());
  EXPECT_EQ(S->BinMask().Values(), std::vector<int32_t>{250});
  EXPECT_TRUE(S->GetMaskBool(250));
  const double count = 511 - 1 - 3 - 7 - 5 * 7;
  const double replaced2 = (b / fs) * (b / fs) / count;
  // The whole band's noise: per bin outside DC (7 bins), the fundamental and
  // five harmonics (14 each), times all 1024 bins.
  const double noiseBins = 1024 - 7 - 14 - 5 * 14;
  EXPECT_NEAR(r.SNR(), -10 * std::log10((2 * (b / fs) * (b / fs) + 2 * replaced2) * 1024 / noiseBins), 1e-6);

  // Values outside 0..N/2-1 are ignored by the frame.
  S->SetOnBinMaskOpportunity({});
  S->BinMask().Add(-5);
  S->BinMask().Add(512);
  S->BinMask().Add(100000);
  const TSLNoiseStatResults& again = Measure(frame);
  EXPECT_NEAR(again.SNR(), r.SNR(), 1e-12);
}

TEST_F(NoiseStats, BinMaskObject) {
  TSLBinMask& m = S->BinMask();
  int changes = 0;
  TSLBinMask counted(S.get(), S->LockRef(), [&] { ++changes; });
  counted.Add(3);
  counted.Add(9);
  EXPECT_EQ(changes, 2);
  counted.BeginUpdate();
  counted.Add(11);
  counted.Clear();
  counted.Add(4);
  EXPECT_EQ(changes, 2);
  counted.EndUpdate();
  EXPECT_EQ(changes, 3);
  counted.SetValue(0, 7);  // no report
  EXPECT_EQ(changes, 3);
  EXPECT_EQ(counted.GetValue(0), 7);
  EXPECT_THROW(counted.GetValue(1), ERangeError);
  m.Assign(counted);
  EXPECT_EQ(m.Values(), std::vector<int32_t>{7});
}

// Out-of-range flags are refused with the data layer's range error and
// change nothing; the flags span N/2 = 512 bins at Order 10.
TEST_F(NoiseStats, MaskBoolChecksItsIndex) {
  try {
    S->GetMaskBool(0);  // no flags yet
    ADD_FAILURE() << "no range error";
  } catch (const ERangeError& e) {
    EXPECT_STREQ(e.what(), "Index out of range = 0");
  }
  S->SetMaskBool(511, true);
  S->SetMaskBool(3, false);
  EXPECT_TRUE(S->GetMaskBool(511));
  EXPECT_FALSE(S->GetMaskBool(3));
  for (uint32_t x : {512u, 1000u, 0xFFFFFFFFu}) {
    try {
      S->SetMaskBool(x, true);
      ADD_FAILURE() << "no range error for " << x;
    } catch (const ERangeError& e) {
      EXPECT_EQ(std::string(e.what()), "Index out of range = " + std::to_string(x));
    }
    EXPECT_THROW(S->GetMaskBool(x), ERangeError);
  }
  EXPECT_EQ(S->BinMask().Values(), (std::vector<int32_t>{511, 3}));
}

namespace {
// Exposes the input dispatch, so that the exception a start meets is seen
// (a pin delivery swallows it).
class ExposedStats : public TSLNoiseStats {
public:
  using TSLNoiseStats::TSLNoiseStats;
  TOWNotifyResult Deliver(const TOWOperationRef& AOperation) {
    return ProcessOperation(InputPin(), IID_IOWSLRealStream, AOperation, TOWNotifyState{0});
  }
};
}  // namespace

// An Order whose spectra pass the largest block the heap helpers give
// (2^27 complex bins) is refused at the start with EOutOfMemory and leaves
// the component idle; a start at a usable Order then measures normally.
TEST_F(NoiseStats, OrderTooLargeForTheFrameLeavesItIdle) {
#if defined(KVTEST_THREAD_SANITIZER)
  GTEST_SKIP() << "the frame of 2^27 samples is too large for the thread sanitizer's shadow";
#endif
  auto e = NewComponent<ExposedStats>();
  StatsRecorder stats;
  e->SetOnStatsAvailable(stats.Handler());
  e->SetOrder(27);
  EXPECT_THROW(e->Deliver(TOWOperationRef(new TOWStartSampleRateOperation(48000))), EOutOfMemory);
  const auto frame = Cosine(1024, 30, 1000.0);
  e->Deliver(TOWOperationRef(new TOWSuppliedBufferOperation(TRef<ISLData>(TSLRealBuffer::CreateData(frame.data(), 1024)))));
  EXPECT_EQ(stats.Count(), 0u);
  e->Deliver(TOWOperationRef(new TOWStopOperation()));

  e->SetOrder(10);
  e->Deliver(TOWOperationRef(new TOWStartSampleRateOperation(48000)));
  e->Deliver(TOWOperationRef(new TOWSuppliedBufferOperation(TRef<ISLData>(TSLRealBuffer::CreateData(frame.data(), 1024)))));
  ASSERT_EQ(stats.Count(), 1u);
  EXPECT_EQ(stats.Results[0]->FundBin(), 30u);
  EXPECT_NEAR(stats.Results[0]->Fundamental(), NoiseStatsDb(1000.0 / 32767.0), 1e-9);
}

// Settings, bin mask and handlers written from the main thread while another
// thread streams frames: every result is whole (its harmonic arrays sized as
// the count it was made with) and nothing deadlocks.
TEST_F(NoiseStats, SettingsChangeWhileStreaming) {
  S->SetOrder(8);
  std::atomic<bool> done{false};
  std::atomic<int> frames{0};
  std::atomic<int> bad{0};
  auto check = [&](TLockComponent*, const TSLNoiseStatResults& AStats) {
    ++frames;
    if (AStats.NumHarmonics() < 1 || AStats.NumHarmonics() > 8) ++bad;
    for (uint32_t i = 0; i < AStats.NumHarmonics(); ++i)
      if (AStats.GetHarmonicBin(i) > 128) ++bad;
  };
  S->SetOnStatsAvailable(check);
  std::thread producer([&] {
    Start();
    int f = 0;
    while (!done) {
      ++f;
      Send(MakeFrame(256, {{20.0 + ((f - 1) % 7), 3000.0, 0.1}}, 0.0, 4.0, uint32_t(f), true));
    }
    Src.Stop();
  });
  const TSLExtendedWindowType types[] = {xwtRect, xwtHanning, xwtNone, xwtHamming, xwtFlatTop};
  for (int i = 0; i < 200; ++i) {
    S->SetNumHarmonics(1 + i % 8);
    S->SetWindowType(types[i % 5]);
    S->SetDCBinWidth(i % 5);
    S->SetHarmonicBinWidth(i % 4);
    S->SetMaxDataVal(i % 2 ? 32767.0 : 8388607.0);
    S->BinMask().SetEnabled(i % 3 == 0);
    if (i % 10 == 0) S->BinMask().Clear();
    S->SetMaskBool(uint32_t(i % 128), true);
    S->SetSynchronizeType(i % 7 == 0 ? stQueue : stNone);
    if (i % 50 == 0) S->SetOnStatsAvailable(check);
    DrainMainThreadCalls();
    std::this_thread::yield();
  }
  while (frames < 20) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  done = true;
  producer.join();
  DrainMainThreadCalls();
  EXPECT_EQ(bad, 0);
}

// xwtNone transforms the frame unwindowed and measures it as the rectangular
// window does, also after another window's kernel was in use.
// The harmonics counted follow NumHarmonics from the next frame on: a tone
// on bin 32 with a sixth harmonic of 327.67 (1/100 of full scale, on bin
// 192) through the rectangular window reads a THD of -40 dB while harmonics
// 2 to 6 are counted, and none of it once only 2 to 4 are.
TEST_F(NoiseStats, AHarmonicCountChangeTakesEffectOnTheNextFrame) {
  std::vector<double> frame(1024);
  for (size_t i = 0; i < frame.size(); ++i) {
    const double t = 2.0 * std::numbers::pi * double(i) / 1024.0;
    frame[i] = 16384.0 * std::cos(32.0 * t) + 327.67 * std::cos(192.0 * t);
  }
  struct Case {
    uint32_t Harmonics;
    bool SixthCounted;
  } cases[] = {{5, true}, {3, false}, {7, true}, {4, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Harmonics);
    S->SetNumHarmonics(c.Harmonics);
    const TSLNoiseStatResults& r = Measure(frame);
    EXPECT_EQ(r.NumHarmonics(), c.Harmonics);
    EXPECT_NEAR(r.Fundamental(), 20.0 * std::log10(16384.0 / 32767.0), 1e-9);
    if (c.SixthCounted) EXPECT_NEAR(r.THD(), -40.0, 1e-9);
    else EXPECT_TRUE(!SLFigureKnown(r.THD()) || r.THD() < -200.0) << r.THD();
  }
}

TEST_F(NoiseStats, UnwindowedMeasuresAsRectangular) {
  const std::vector<RefCase> cases = LoadRefCases();
  const RefCase* rect = nullptr;
  for (const RefCase& c : cases)
    if (c.Name == "rect_on_bin") rect = &c;
  ASSERT_NE(rect, nullptr);
  S->SetWindowType(xwtHanning);
  Measure(rect->Frame());
  S->SetWindowType(xwtNone);
  const TSLNoiseStatResults& r = Measure(rect->Frame());
  EXPECT_EQ(r.FundBinFractional(), rect->Value("FundBinFractional"));
  for (const char* key : {"Fundamental", "SINAD", "THD", "SNR", "AvgNoise"}) {
    const double got = std::string(key) == "Fundamental" ? r.Fundamental()
                       : std::string(key) == "SINAD"     ? r.SINAD()
                       : std::string(key) == "THD"       ? r.THD()
                       : std::string(key) == "SNR"       ? r.SNR()
                                                         : r.AvgNoise();
    EXPECT_NEAR(got, rect->Value(key), 1e-7) << key;
  }
}

// The Kaiser window with the Alpha its selection sets (0.1) is too large to
// be made above Order 12: its factors stay 1 and its kernel is one bin.  The
// fundamental then stays on its whole bin and the DC offset is the frame's
// own; below that order the window is made and the refinement finds the
// tone within one step (1/28 bin).
TEST_F(NoiseStats, KaiserRefusedAboveOrder12KeepsTheWholeBin) {
  S->SetNumHarmonics(7);
  S->SetWindowType(xwtKaiser);
  struct Case {
    int32_t Order;
    double Bin;
    bool Refined;
  } table[] = {{13, 341.0 + 1.0 / 3.0, false}, {13, 1000.25, false}, {12, 341.0 + 1.0 / 3.0, true}};
  for (const Case& c : table) {
    const int64_t n = int64_t{1} << c.Order;
    S->SetOrder(c.Order);
    const auto frame = MakeFrame(n, {{c.Bin, 12000.0, 0.6}}, 2.75, 0.0, 0, true);
    long double sum = 0;
    for (double v : frame) sum += v;
    const double mean = static_cast<double>(sum / n);
    const TSLNoiseStatResults& r = Measure(frame);
    if (c.Refined) {
      EXPECT_NEAR(r.FundBinFractional(), c.Bin, 1.0 / 28.0 + 1e-9) << c.Order;
    } else {
      EXPECT_EQ(r.FundBinFractional(), std::nearbyint(c.Bin)) << c.Order << " " << c.Bin;
      EXPECT_NEAR(r.DataMean(), -mean, 1e-9) << c.Order;
      EXPECT_EQ(r.DCDataOffset(), r.DataMean()) << c.Order;
    }
  }
}

// The main window's statistics (7-term cosine sum, seven harmonics) at each
// rate with the frame it uses there read what the signal holds, by the
// signal's closed form: a 16-bit tone with 1 % second and 0.1 % third
// harmonic gives its harmonics' levels and THD; 24-bit tones rounded to the
// sample grid, at -18 and -1 dBFS, give the SINAD of their rounding error
// (its power, less what lies at DC and on the tone, against a full-scale
// sine's), some 146 dB, far above the window's own leakage.
TEST_F(NoiseStats, WindowSettingsReadWhatTheSignalHolds) {
  constexpr long double kPi = std::numbers::pi_v<long double>;
  UseWindowSettings();
  EXPECT_EQ(S->WindowThreshold(), 0.0);
  const struct {
    double Rate;
    int32_t Order;
  } formats[] = {{44100, 11}, {48000, 10}, {96000, 11}, {192000, 12}};
  for (const auto& f : formats) {
    const int64_t n = int64_t{1} << f.Order;
    const double bin = 1000.0 * static_cast<double>(n) / f.Rate;
    S->SetOrder(f.Order);
    SCOPED_TRACE(std::to_string(f.Rate) + " Hz");

    // Known harmonics, 16 bits.
    S->SetMinDataVal(-32767.0);
    S->SetMaxDataVal(32767.0);
    const double a = 4095.0;
    const auto h = MakeFrame(n, {{bin, a, 0.3}, {2 * bin, 0.01 * a, 1.1}, {3 * bin, 0.001 * a, -0.4}}, 0, 0, 0, true);
    const TSLNoiseStatResults& r = Measure(h);
    EXPECT_NEAR(r.Fundamental(), NoiseStatsDb(a / 32767.0), 0.1);
    EXPECT_NEAR(r.GetHarmonic(0), NoiseStatsDb(0.01 * a / 32767.0), 1.0);
    EXPECT_NEAR(r.GetHarmonic(1), NoiseStatsDb(0.001 * a / 32767.0), 1.0);
    EXPECT_NEAR(r.THD(), NoiseStatsDb(a / 32767.0 * std::sqrt(0.01 * 0.01 + 0.001 * 0.001)), 1.0);

    // Rounded 24-bit tones.
    S->SetMinDataVal(-8388607.0);
    S->SetMaxDataVal(8388607.0);
    for (double level : {4095.0 * 256.0, std::nearbyint(8388607.0 * std::pow(10.0, -1.0 / 20.0))}) {
      const auto x = MakeFrame(n, {{bin, level, 0.3}}, 0, 0, 0, true);
      // The rounding error less its mean and its part on the tone's
      // frequency (least squares on 1, cos and sin).
      std::vector<long double> e(static_cast<size_t>(n)), c(e.size()), s(e.size());
      long double mean = 0;
      for (int64_t i = 0; i < n; ++i) {
        const long double t = 2 * kPi * bin * i / n + 0.3L;
        c[i] = std::cos(t);
        s[i] = std::sin(t);
        e[i] = x[i] - level * c[i];
        mean += e[i] / n;
      }
      long double cc = 0, ss = 0, cs = 0, ec = 0, es = 0;
      for (int64_t i = 0; i < n; ++i) {
        e[i] -= mean;
        cc += c[i] * c[i];
        ss += s[i] * s[i];
        cs += c[i] * s[i];
        ec += e[i] * c[i];
        es += e[i] * s[i];
      }
      const long double det = cc * ss - cs * cs, p = (ec * ss - es * cs) / det, q = (es * cc - ec * cs) / det;
      long double power = 0;
      for (int64_t i = 0; i < n; ++i) power += std::pow(e[i] - p * c[i] - q * s[i], 2) / n;
      const double sinad = static_cast<double>(-10 * std::log10(power / (8388607.0L * 8388607.0L / 2)));
      const TSLNoiseStatResults& t = Measure(x);
      EXPECT_NEAR(t.Fundamental(), NoiseStatsDb(level / 8388607.0), 0.1) << level;
      EXPECT_NEAR(t.SINAD(), sinad, 1.0) << level;
      EXPECT_GT(sinad, 145.0) << level;
    }
  }
}

// White noise of a known level, alone, under a tone, and under a tone with
// harmonics, through the main window's statistics at each rate and frame it
// uses: by the signal's closed form the noise's power against a full-scale
// sine's is Pn = 2 var / fs^2 (uniform noise of width a: var = a^2 / 12),
// spread evenly over the N bins.  SNR reads Pn over the whole band whatever
// share of it the DC, tone and harmonic regions take (19 bins each side of a
// line at these settings: +-3 marked, widened by the kernel's +-6, so 19 +
// 8 x 38 of N); THD reads the harmonics and the noise that falls into the
// seven harmonics' regions; SINAD reads Pn and the harmonics, and never
// reads above SNR.  Linear means over 48 frames, each with its own noise.
TEST_F(NoiseStats, WhiteNoiseReadsItsLevelOverTheWholeBand) {
  UseWindowSettings();
  const double fs = 32767.0;
  const double tone = 4095.0;
  const struct {
    const char* Name;
    double NoiseDb;     // Pn in dB
    double Tone;        // peak amplitude of the 1 kHz tone, 0 for none
    double Harmonics[2];  // dB of the second and third harmonic, 0 for none
  } signals[] = {{"tone in -80 dBFS noise", -80.0, tone, {0, 0}},
                 {"-100 dBFS noise alone", -100.0, 0.0, {0, 0}},
                 {"harmonics at -70 and -80 dBFS in -100 dBFS noise", -100.0, tone, {-70.0, -80.0}}};
  const struct {
    double Rate;
    int32_t Order;
  } formats[] = {{48000, 10}, {44100, 11}, {96000, 11}, {192000, 12}};
  for (const auto& sig : signals) {
    const double pn = std::pow(10.0, sig.NoiseDb / 10.0);
    const double width = std::sqrt(12.0 * pn / 2.0) * fs;  // var = width^2 / 12 = pn fs^2 / 2
    double harmonics = 0.0;
    for (double h : sig.Harmonics)
      if (h != 0) harmonics += std::pow(10.0, h / 10.0);
    for (const auto& f : formats) {
      const int64_t n = int64_t{1} << f.Order;
      SCOPED_TRACE(std::string(sig.Name) + ", " + std::to_string(static_cast<int>(f.Rate)) + " Hz, " +
                   std::to_string(n) + " points");
      const double bin = 1000.0 * static_cast<double>(n) / f.Rate;
      S->SetOrder(f.Order);
      Stats.Results.clear();
      Start(f.Rate);
      constexpr int kFrames = 48;
      for (int i = 0; i < kFrames; ++i) {
        std::vector<Tone> tones;
        if (sig.Tone > 0) tones.push_back({bin, sig.Tone, 0.1 * i});
        for (int h = 0; h < 2; ++h)
          if (sig.Harmonics[h] != 0) tones.push_back({(h + 2) * bin, fs * std::pow(10.0, sig.Harmonics[h] / 20), 0.7 * h + 0.2 * i});
        Send(MakeFrame(n, tones, 0.0, width, 1000u + i, false));
      }
      Src.Stop();
      ASSERT_EQ(Stats.Count(), size_t(kFrames));
      long double snr = 0, thd = 0, sinad = 0, avg = 0, fundamental = 0;
      for (const auto& r : Stats.Results) {
        snr += std::pow(10.0L, -r->SNR() / 10) / kFrames;
        thd += std::pow(10.0L, r->THD() / 10) / kFrames;
        sinad += std::pow(10.0L, -r->SINAD() / 10) / kFrames;
        avg += std::pow(10.0L, r->AvgNoise() / 10) / kFrames;
        fundamental += r->Fundamental() / kFrames;
        EXPECT_EQ(r->IntNoiseFloor(), -r->SNR());
        EXPECT_LE(r->SINAD(), r->SNR());
      }
      const double nd = static_cast<double>(n);
      const double db = 10 * std::log10(pn);
      EXPECT_NEAR(static_cast<double>(-10 * std::log10(snr)), -db, 0.15);
      EXPECT_NEAR(static_cast<double>(10 * std::log10(avg)), db - 10 * std::log10(nd / 2), 0.15);
      EXPECT_NEAR(static_cast<double>(-10 * std::log10(sinad)), -10 * std::log10(pn + harmonics), 0.2);
      if (sig.Tone == 0) continue;  // a peak of the noise stands for the fundamental
      EXPECT_NEAR(static_cast<double>(10 * std::log10(thd)), 10 * std::log10(harmonics + pn * 7 * 38 / nd), 0.25);
      EXPECT_NEAR(static_cast<double>(fundamental), NoiseStatsDb(sig.Tone / fs), 0.01);
    }
  }
}
