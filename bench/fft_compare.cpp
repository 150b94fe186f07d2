// Our power-of-2 FFT and any-length DFT against FFTW 3 (FFTW_MEASURE and
// FFTW_ESTIMATE) and KissFFT: ns per transform, forward and inverse, real
// and complex, and the cost of making a plan.  Ratios compare medians of the
// repetitions of one run (pin it to one core: taskset -c N).
//
//   kvbench_fft_compare            full run: powers of 2 up to 2^20
//   kvbench_fft_compare --quick    powers of 2 up to 2^16 and 2^18, 2^20
//                                  against FFTW_MEASURE only, shorter timing
// Other arguments go to Google Benchmark (e.g. --benchmark_filter=...).
//
// The KissFFT packaged here is its single-precision build; it is timed on
// float data of the same length (forward only).
#include <benchmark/benchmark.h>
#include <fftw3.h>
#include <kissfft/kiss_fft.h>
#include <kissfft/kiss_fftr.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "dft/DFTSpec.h"
#include "kernels/Aligned.h"
#include "kernels/ipps.h"

namespace {

enum Lib { kOurs, kFftwMeasure, kFftwEstimate, kKiss, kLibCount };
const char* const kLibNames[kLibCount] = {"korvelt", "fftw_measure", "fftw_estimate", "kissfft"};

struct Key {
  int n;
  bool real;
  bool inverse;
  bool operator<(const Key& o) const {
    if (n != o.n) return n < o.n;
    if (real != o.real) return real < o.real;
    return inverse < o.inverse;
  }
};
// Every repetition's ns per transform; the table reports their median.
std::map<Key, std::vector<double>> g_ns[kLibCount];

double median(std::vector<double> v) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  const size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : 0.5 * (v[m - 1] + v[m]);
}

bool isPow2(int n) { return (n & (n - 1)) == 0; }
int log2i(int n) {
  int o = 0;
  while ((1 << o) < n) ++o;
  return o;
}

// ---- one forward transform per library, set up once per benchmark ----

struct Aligned {
  void* p;
  explicit Aligned(size_t bytes) : p(kv::alignedAlloc(static_cast<int64_t>(bytes))) {}
  ~Aligned() { kv::alignedFree(p); }
  Aligned(const Aligned&) = delete;
  Aligned& operator=(const Aligned&) = delete;
};

void fill(double* d, size_t count) {
  for (size_t i = 0; i < count; ++i) d[i] = std::sin(0.001 * static_cast<double>(i * i % 10007)) + 0.25;
}

// Times once(), whose first call (the first touch of fresh pages) is not
// timed.
template <class F>
void timeRuns(benchmark::State& st, F once) {
  once();
  for (auto _ : st) {
    once();
    benchmark::ClobberMemory();
  }
}

void benchOurs(benchmark::State& st, int n, bool real, bool inv) {
  Aligned src(16 * size_t(n) + 32), dst(16 * size_t(n) + 32);
  auto* s = static_cast<double*>(src.p);
  auto* d = static_cast<double*>(dst.p);
  auto* sc = static_cast<Ipp64fc*>(src.p);
  auto* dc = static_cast<Ipp64fc*>(dst.p);
  fill(s, 2 * size_t(n));
  const IppHintAlgorithm hint = ippAlgHintNone;
  if (isPow2(n)) {
    IppsFFTSpec_R_64f* spec = nullptr;
    int buf = 0;
    if (real) {
      ippsFFTInitAlloc_R_64f(&spec, log2i(n), IPP_FFT_NODIV_BY_ANY, hint);
      kv::fft::fftGetBufSizeReal(spec, &buf);
    } else {
      ippsFFTInitAlloc_C_64fc(&spec, log2i(n), IPP_FFT_NODIV_BY_ANY, hint);
      kv::fft::fftGetBufSizeComplex(spec, &buf);
    }
    Aligned work(buf + 16);
    auto* w = static_cast<Ipp8u*>(work.p);
    auto once = [&] {
      if (real)
        inv ? ippsFFTInv_CCSToR_64f(s, d, spec, w) : ippsFFTFwd_RToCCS_64f(s, d, spec, w);
      else
        inv ? ippsFFTInv_CToC_64fc(sc, dc, spec, w) : ippsFFTFwd_CToC_64fc(sc, dc, spec, w);
    };
    timeRuns(st, once);
    if (real)
      ippsFFTFree_R_64f(spec);
    else
      ippsFFTFree_C_64fc(spec);
  } else {
    IppsDFTSpec_C_64fc* spec = nullptr;
    if (real)
      ippsDFTInitAlloc_R_64f(&spec, n, IPP_FFT_NODIV_BY_ANY, hint);
    else
      ippsDFTInitAlloc_C_64fc(&spec, n, IPP_FFT_NODIV_BY_ANY, hint);
    Aligned work(spec->workSize + 16);
    auto* w = static_cast<Ipp8u*>(work.p);
    auto once = [&] {
      if (real)
        inv ? ippsDFTInv_CCSToR_64f(s, d, spec, w) : ippsDFTFwd_RToCCS_64f(s, d, spec, w);
      else
        inv ? ippsDFTInv_CToC_64fc(sc, dc, spec, w) : ippsDFTFwd_CToC_64fc(sc, dc, spec, w);
    };
    timeRuns(st, once);
    if (real)
      ippsDFTFree_R_64f(spec);
    else
      ippsDFTFree_C_64fc(spec);
  }
}

// The inverse real transform (c2r) runs with FFTW's default flags, which let
// it overwrite its input.
void benchFftw(benchmark::State& st, int n, bool real, bool inv, unsigned flags) {
  double* in = fftw_alloc_real(2 * size_t(n) + 2);
  fftw_complex* out = fftw_alloc_complex(size_t(n) + 1);
  auto* inc = reinterpret_cast<fftw_complex*>(in);
  fftw_plan p;
  if (real)
    p = inv ? fftw_plan_dft_c2r_1d(n, inc, reinterpret_cast<double*>(out), flags)
            : fftw_plan_dft_r2c_1d(n, in, out, flags);
  else
    p = fftw_plan_dft_1d(n, inc, out, inv ? FFTW_BACKWARD : FFTW_FORWARD, flags);
  fill(in, 2 * size_t(n) + 2);  // planning with MEASURE overwrites the arrays
  timeRuns(st, [p] { fftw_execute(p); });
  fftw_destroy_plan(p);
  fftw_free(in);
  fftw_free(out);
}

void benchKiss(benchmark::State& st, int n, bool real) {
  std::vector<float> in(2 * size_t(n));
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>(std::sin(0.001 * double(i * i % 10007)));
  std::vector<kiss_fft_cpx> out(size_t(n) + 1);
  if (real) {
    kiss_fftr_cfg cfg = kiss_fftr_alloc(n, 0, nullptr, nullptr);
    for (auto _ : st) {
      kiss_fftr(cfg, in.data(), out.data());
      benchmark::ClobberMemory();
    }
    kiss_fftr_free(cfg);
  } else {
    kiss_fft_cfg cfg = kiss_fft_alloc(n, 0, nullptr, nullptr);
    for (auto _ : st) {
      kiss_fft(cfg, reinterpret_cast<const kiss_fft_cpx*>(in.data()), out.data());
      benchmark::ClobberMemory();
    }
    kiss_fft_free(cfg);
  }
}

// Collects ns per transform from every repetition of the runs.
class Collector : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.error_occurred || r.iterations == 0 || r.run_type != Run::RT_Iteration) continue;
      const std::string name = r.benchmark_name();
      int lib = -1;
      for (int l = 0; l < kLibCount; ++l)
        if (name.rfind(std::string(kLibNames[l]) + "/", 0) == 0) lib = l;
      if (lib < 0) continue;
      // name: library/kind/direction/N[/min_time:...]
      const bool real = name.find("/real/") != std::string::npos;
      const bool inverse = name.find("/inv/") != std::string::npos;
      const size_t a = name.find('/', name.find('/', name.find('/') + 1) + 1);
      const int n = std::atoi(name.c_str() + a + 1);
      g_ns[lib][{n, real, inverse}].push_back(r.GetAdjustedRealTime());
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

// Plan creation in microseconds: mean of a few makes and frees.
double planMicros(const std::function<void()>& make) {
  using clock = std::chrono::steady_clock;
  make();  // warm
  const int reps = 5;
  const auto t0 = clock::now();
  for (int i = 0; i < reps; ++i) make();
  return std::chrono::duration<double, std::micro>(clock::now() - t0).count() / reps;
}

void printPlanCosts(const std::vector<int>& sizes) {
  std::printf("\nPlan creation (us per plan, complex forward; FFTW wisdom forgotten each time)\n");
  std::printf("%8s %12s %14s %14s %10s\n", "N", "korvelt", "fftw_measure", "fftw_estimate", "kissfft");
  for (int n : sizes) {
    const double ours = planMicros([n] {
      if (isPow2(n)) {
        IppsFFTSpec_C_64fc* s = nullptr;
        ippsFFTInitAlloc_C_64fc(&s, log2i(n), IPP_FFT_NODIV_BY_ANY, ippAlgHintNone);
        ippsFFTFree_C_64fc(s);
      } else {
        IppsDFTSpec_C_64fc* s = nullptr;
        ippsDFTInitAlloc_C_64fc(&s, n, IPP_FFT_NODIV_BY_ANY, ippAlgHintNone);
        ippsDFTFree_C_64fc(s);
      }
    });
    fftw_complex* a = fftw_alloc_complex(size_t(n));
    auto fftwPlan = [&](unsigned flags) {
      return planMicros([&] {
        fftw_forget_wisdom();
        fftw_plan p = fftw_plan_dft_1d(n, a, a, FFTW_FORWARD, flags);
        fftw_destroy_plan(p);
      });
    };
    const double me = fftwPlan(FFTW_MEASURE), es = fftwPlan(FFTW_ESTIMATE);
    fftw_free(a);
    const double kiss = planMicros([n] { kiss_fft_free(kiss_fft_alloc(n, 0, nullptr, nullptr)); });
    std::printf("%8d %12.1f %14.1f %14.1f %10.1f\n", n, ours, me, es, kiss);
  }
}

void printTable() {
  std::printf("\nns per call, median of the repetitions (ratio = korvelt / other; below 1 is faster)\n");
  std::printf("%8s %-7s %-4s %11s %11s %11s %11s %9s %9s\n", "N", "kind", "dir", "korvelt", "fftw_meas",
              "fftw_est", "kissfft", "/measure", "/kiss");
  for (const auto& [key, times] : g_ns[kOurs]) {
    auto get = [&](int lib) {
      auto it = g_ns[lib].find(key);
      return it == g_ns[lib].end() ? NAN : median(it->second);
    };
    const double ours = median(times);
    const double me = get(kFftwMeasure), es = get(kFftwEstimate), ki = get(kKiss);
    std::printf("%8d %-7s %-4s %11.1f %11.1f %11.1f %11.1f %9.2f %9.2f\n", key.n, key.real ? "real" : "complex",
                key.inverse ? "inv" : "fwd", ours, me, es, ki, ours / me, ours / ki);
  }
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = false;
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--quick") == 0)
      quick = true;
    else
      args.push_back(argv[i]);
  }
  int ac = static_cast<int>(args.size());
  benchmark::Initialize(&ac, args.data());
  ippInit();

  std::vector<int> sizes;
  for (int o = 3; o <= 20; ++o)
    if (!quick || o <= 16 || o % 2 == 0) sizes.push_back(1 << o);
  for (int n : {151, 600, 1000, 1009, 4099, 23707, 44100}) sizes.push_back(n);
  const double minTime = quick ? 0.02 : 0.1;
  const int reps = quick ? 3 : 5;

  // Ours and FFTW_MEASURE side by side for each case, so that both see the
  // same load; the other libraries forward only, and not in the quick run.
  for (int n : sizes)
    for (bool real : {true, false})
      for (bool inv : {false, true}) {
        const std::string tail =
            std::string(real ? "/real/" : "/complex/") + (inv ? "inv/" : "fwd/") + std::to_string(n);
        auto add = [&](Lib lib, auto fn) {
          benchmark::RegisterBenchmark((std::string(kLibNames[lib]) + tail).c_str(), fn)
              ->MinTime(minTime)
              ->Repetitions(reps)
              ->ReportAggregatesOnly(false);
        };
        add(kOurs, [n, real, inv](benchmark::State& s) { benchOurs(s, n, real, inv); });
        add(kFftwMeasure, [n, real, inv](benchmark::State& s) { benchFftw(s, n, real, inv, FFTW_MEASURE); });
        if (quick || inv) continue;
        add(kFftwEstimate, [n, real](benchmark::State& s) { benchFftw(s, n, real, false, FFTW_ESTIMATE); });
        if (!real || n % 2 == 0) add(kKiss, [n, real](benchmark::State& s) { benchKiss(s, n, real); });
      }
  Collector reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  printTable();
  printPlanCosts(quick ? std::vector<int>{1024, 4096, 44100} : std::vector<int>{1024, 4096, 65536, 44100, 1009});
  benchmark::Shutdown();
  return 0;
}
