// Speed of kernels the capture and generation roads run on every block (the
// biquad cascade, on a signal and on the silence after it, the peak meters'
// order-2 float filter, vector and image
// copies, the 16-bit image add), of the complex product by a constant the
// statistics scale each frame with, and of the Hann window kernel; the
// roads' spectra multiply their frames by stored cosine-sum factors.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "kernels/ipps.h"

namespace own = kv::own::SLBasicDispatcher;
namespace al = kv::own::ALBasicDispatcher;

namespace {

std::vector<double> tone(int n) {
  std::vector<double> v(n);
  for (int i = 0; i < n; ++i) v[i] = 0.5 * std::sin(0.0131 * i) + 0.25 * std::sin(1.1 * i);
  return v;
}

// High-pass sections of the capture road's kind, designed here: a 12th-order
// Butterworth at 2 kHz for 48 kHz as six sections (the road stores its own,
// at 1600 Hz; the cost is the same); the first `sections` of them.
std::vector<double> sectionTaps(int sections) {
  std::vector<double> t;
  const double pi = 3.14159265358979323846, w0 = 2 * pi * 2000.0 / 48000.0;
  for (int k = 0; k < sections; ++k) {
    const double q = 1.0 / (2.0 * std::cos((2 * (k % 6) + 1) * pi / 24.0));
    const double alpha = std::sin(w0) / (2 * q), c = std::cos(w0);
    t.insert(t.end(), {(1 + c) / 2, -(1 + c), (1 + c) / 2, 1 + alpha, -2 * c, 1 - alpha});
  }
  return t;
}

void BM_BiQuadCascade1024(benchmark::State& state) {
  const int sections = static_cast<int>(state.range(0));
  const auto taps = sectionTaps(sections);
  IppsIIRState_64f* st = nullptr;
  if (own::ippsIIRInitAlloc_BiQuad_64f(&st, taps.data(), sections, nullptr) != ippStsNoErr) {
    state.SkipWithError("init failed");
    return;
  }
  auto x = tone(1024);
  std::vector<double> y(1024);
  for (auto _ : state) {
    own::ippsIIR_64f(x.data(), y.data(), 1024, st);
    benchmark::DoNotOptimize(y.data());
    benchmark::ClobberMemory();
  }
  own::ippsIIRFree_64f(st);
  const double samples = static_cast<double>(state.iterations()) * 1024;
  // Seconds per 1e-9 samples: nanoseconds per sample.
  state.counters["ns_per_sample"] =
      benchmark::Counter(samples * 1e-9, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["samples_per_s"] = benchmark::Counter(samples, benchmark::Counter::kIsRate);
  state.counters["section_samples_per_s"] = benchmark::Counter(samples * sections, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BiQuadCascade1024)->DenseRange(1, 6);

void BM_BiQuadCascadeInPlace1024(benchmark::State& state) {
  const int sections = 6;
  const auto taps = sectionTaps(sections);
  IppsIIRState_64f* st = nullptr;
  own::ippsIIRInitAlloc_BiQuad_64f(&st, taps.data(), sections, nullptr);
  auto x = tone(1024);
  for (auto _ : state) {
    own::ippsIIR_64f(x.data(), x.data(), 1024, st);
    benchmark::DoNotOptimize(x.data());
  }
  own::ippsIIRFree_64f(st);
  const double samples = static_cast<double>(state.iterations()) * 1024;
  state.counters["section_samples_per_s"] = benchmark::Counter(samples * sections, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BiQuadCascadeInPlace1024);

// The capture road's cascade once its input has gone silent (a muted or
// null device): a second of tone, then silence, block after block.  A
// filter left to decay into the subnormal doubles would cost about a
// hundred times BM_BiQuadCascade1024/6 here.
void BM_BiQuadCascadeSilence1024(benchmark::State& state) {
  const auto taps = sectionTaps(6);
  IppsIIRState_64f* st = nullptr;
  own::ippsIIRInitAlloc_BiQuad_64f(&st, taps.data(), 6, nullptr);
  auto x = tone(1024);
  std::vector<double> y(1024);
  for (int i = 0; i < 47; ++i) own::ippsIIR_64f(x.data(), y.data(), 1024, st);
  std::fill(x.begin(), x.end(), 0.0);
  for (auto _ : state) {
    own::ippsIIR_64f(x.data(), y.data(), 1024, st);
    benchmark::DoNotOptimize(y.data());
    benchmark::ClobberMemory();
  }
  own::ippsIIRFree_64f(st);
  const double samples = static_cast<double>(state.iterations()) * 1024;
  state.counters["ns_per_sample"] =
      benchmark::Counter(samples * 1e-9, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_BiQuadCascadeSilence1024);

void BM_WinHann1024(benchmark::State& state) {
  auto x = tone(1024);
  for (auto _ : state) {
    own::ippsWinHann_64f_I(x.data(), 1024);
    benchmark::DoNotOptimize(x.data());
  }
  state.SetItemsProcessed(state.iterations() * 1024);
}
BENCHMARK(BM_WinHann1024);

void BM_Copy64f1024(benchmark::State& state) {
  auto x = tone(1024);
  std::vector<double> y(1024);
  for (auto _ : state) {
    own::ippsCopy_64f(x.data(), y.data(), 1024);
    benchmark::DoNotOptimize(y.data());
  }
  state.SetItemsProcessed(state.iterations() * 1024);
}
BENCHMARK(BM_Copy64f1024);

// A mono block of 1024 16-bit samples copied into one channel of a stereo
// frame array (width 1, height 1024, step 4 bytes), as the generators do.
void BM_ImageCopy16sColumn1024(benchmark::State& state) {
  std::vector<Ipp16s> mono(1024, 123), stereo(2048);
  for (auto _ : state) {
    al::ippiCopy_16s_C1R(mono.data(), 2, stereo.data(), 4, {1, 1024});
    benchmark::DoNotOptimize(stereo.data());
  }
  state.SetItemsProcessed(state.iterations() * 1024);
}
BENCHMARK(BM_ImageCopy16sColumn1024);

// 16-bit image add: a row of 2048 samples and a channel column of 1024.
void BM_ImageAdd16s(benchmark::State& state) {
  const bool column = state.range(0) != 0;
  std::vector<Ipp16s> a(2048, 1000), b(2048, -7);
  const IppiSize roi = column ? IppiSize{1, 1024} : IppiSize{2048, 1};
  const int step = column ? 4 : 4096;
  for (auto _ : state) {
    al::ippiAdd_16s_C1IRSfs(b.data(), step, a.data(), step, roi, 0);
    benchmark::DoNotOptimize(a.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(roi.width) * roi.height);
}
BENCHMARK(BM_ImageAdd16s)->Arg(0)->Arg(1);

}  // namespace

// The peak meter's DC blocker (order 2, y[n] = x[n-1] - x[n-2] + R y[n-1] at
// 192 kHz), in place on two channels of one 100 ms period, the channels
// taken in turn in runs of range(0) samples as the meter takes them.
void BM_DCBlockerTwoChannels(benchmark::State& state) {
  const int run = static_cast<int>(state.range(0));
  constexpr int kFrames = 19200;
  const float r = static_cast<float>(1.0L - 40.0L * 3.14159265358979323846L / 192000.0L);
  const Ipp32f taps[6] = {0.0f, -1.0f, 1.0f, -1.0f, r, 0.0f};
  IppsIIRState_32f* st[2] = {};
  for (auto*& s : st) kv::own::ALDispatcher::ippsIIRInitAlloc_32f(&s, taps, 2, nullptr);
  const auto x = tone(kFrames);
  std::vector<float> y[2] = {std::vector<float>(kFrames), std::vector<float>(kFrames)};
  for (auto _ : state) {
    for (auto& c : y)
      for (int i = 0; i < kFrames; ++i) c[i] = static_cast<float>(8e6 * x[i]);
    for (int at = 0; at < kFrames; at += run)
      for (int c = 0; c < 2; ++c)
        kv::own::ALDispatcher::ippsIIR_32f_I(y[c].data() + at, std::min(run, kFrames - at), st[c]);
    benchmark::DoNotOptimize(y[0].data());
    benchmark::DoNotOptimize(y[1].data());
  }
  for (auto* s : st) kv::own::ALDispatcher::ippsIIRFree_32f(s);
  const double samples = static_cast<double>(state.iterations()) * 2 * kFrames;
  state.counters["ns_per_sample"] =
      benchmark::Counter(samples * 1e-9, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_DCBlockerTwoChannels)->Arg(2)->Arg(4)->Arg(8)->Arg(16)->Arg(64)->Arg(19200);

// A 4096-bin spectrum multiplied by a complex constant, as the statistics
// scale each frame's bins: range(0) 1 for a real constant (sqrt 2 + 0i),
// 0 for one with an imaginary part.
void BM_MulC64fc4096(benchmark::State& state) {
  constexpr int kBins = 4096;
  const auto re = tone(kBins), im = tone(kBins + 7);
  std::vector<Ipp64fc> x(kBins), y(kBins);
  for (int i = 0; i < kBins; ++i) x[i] = {re[i], im[i + 7]};
  const Ipp64fc k = state.range(0) ? Ipp64fc{1.4142135623730951, 0.0} : Ipp64fc{1.4142135623730951, 0.5};
  for (auto _ : state) {
    own::ippsMulC_64fc(x.data(), k, y.data(), kBins);
    benchmark::DoNotOptimize(y.data());
    benchmark::ClobberMemory();
  }
  const double bins = static_cast<double>(state.iterations()) * kBins;
  state.counters["ns_per_bin"] =
      benchmark::Counter(bins * 1e-9, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_MulC64fc4096)->Arg(1)->Arg(0);

BENCHMARK_MAIN();
