// Our power-of-2 FFT and any-length DFT against FFTW 3 (FFTW_MEASURE and
// FFTW_ESTIMATE) and KissFFT: ns per forward transform, real and complex,
// and the cost of making a plan.
//
//   kvbench_fft_compare            full run: powers of 2 up to 2^20
//   kvbench_fft_compare --quick    powers of 2 up to 2^16, shorter timing
// Other arguments go to Google Benchmark (e.g. --benchmark_filter=...).
//
// The KissFFT packaged here is its single-precision build; it is timed on
// float data of the same length.
#include <benchmark/benchmark.h>
#include <fftw3.h>
#include <kissfft/kiss_fft.h>
#include <kissfft/kiss_fftr.h>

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
  bool operator<(const Key& o) const { return n != o.n ? n < o.n : real < o.real; }
};
std::map<Key, double> g_ns[kLibCount];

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

void benchOurs(benchmark::State& st, int n, bool real) {
  Aligned src(16 * size_t(n) + 32), dst(16 * size_t(n) + 32);
  fill(static_cast<double*>(src.p), 2 * size_t(n));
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
    for (auto _ : st) {
      if (real)
        ippsFFTFwd_RToCCS_64f(static_cast<double*>(src.p), static_cast<double*>(dst.p), spec,
                              static_cast<Ipp8u*>(work.p));
      else
        ippsFFTFwd_CToC_64fc(static_cast<Ipp64fc*>(src.p), static_cast<Ipp64fc*>(dst.p), spec,
                             static_cast<Ipp8u*>(work.p));
      benchmark::ClobberMemory();
    }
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
    for (auto _ : st) {
      if (real)
        ippsDFTFwd_RToCCS_64f(static_cast<double*>(src.p), static_cast<double*>(dst.p), spec,
                              static_cast<Ipp8u*>(work.p));
      else
        ippsDFTFwd_CToC_64fc(static_cast<Ipp64fc*>(src.p), static_cast<Ipp64fc*>(dst.p), spec,
                             static_cast<Ipp8u*>(work.p));
      benchmark::ClobberMemory();
    }
    if (real)
      ippsDFTFree_R_64f(spec);
    else
      ippsDFTFree_C_64fc(spec);
  }
}

void benchFftw(benchmark::State& st, int n, bool real, unsigned flags) {
  double* in = fftw_alloc_real(2 * size_t(n));
  fftw_complex* out = fftw_alloc_complex(size_t(n));
  fftw_plan p = real ? fftw_plan_dft_r2c_1d(n, in, out, flags)
                     : fftw_plan_dft_1d(n, reinterpret_cast<fftw_complex*>(in), out, FFTW_FORWARD, flags);
  fill(in, 2 * size_t(n));  // planning with MEASURE overwrites the arrays
  for (auto _ : st) {
    fftw_execute(p);
    benchmark::ClobberMemory();
  }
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

// Collects ns per transform from the runs: the minimum over repetitions.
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
      const bool real = name.find("/real/") != std::string::npos;
      // name: library/kind/N[/min_time:...]
      const size_t a = name.find('/', name.find('/') + 1);
      const int n = std::atoi(name.c_str() + a + 1);
      // the fastest repetition: the machine may be busy with other work
      const double t = r.GetAdjustedRealTime();
      auto it = g_ns[lib].find({n, real});
      if (it == g_ns[lib].end() || t < it->second) g_ns[lib][{n, real}] = t;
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
  std::printf("\nForward transform, ns per call (ratio = korvelt / other; below 1 is faster)\n");
  std::printf("%8s %-7s %11s %11s %11s %11s %9s %9s\n", "N", "kind", "korvelt", "fftw_meas", "fftw_est",
              "kissfft", "/measure", "/kiss");
  for (const auto& [key, ours] : g_ns[kOurs]) {
    auto get = [&](int lib) {
      auto it = g_ns[lib].find(key);
      return it == g_ns[lib].end() ? NAN : it->second;
    };
    const double me = get(kFftwMeasure), es = get(kFftwEstimate), ki = get(kKiss);
    std::printf("%8d %-7s %11.1f %11.1f %11.1f %11.1f %9.2f %9.2f\n", key.n, key.real ? "real" : "complex", ours,
                me, es, ki, ours / me, ours / ki);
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
  for (int o = 3; o <= (quick ? 16 : 20); ++o) sizes.push_back(1 << o);
  for (int n : {151, 600, 1000, 1009, 4099, 23707, 44100}) sizes.push_back(n);
  const double minTime = quick ? 0.02 : 0.1;
  const int reps = quick ? 3 : 5;

  for (int n : sizes)
    for (bool real : {true, false}) {
      const std::string tail = std::string(real ? "/real/" : "/complex/") + std::to_string(n);
      benchmark::RegisterBenchmark((std::string(kLibNames[kOurs]) + tail).c_str(),
                                   [n, real](benchmark::State& s) { benchOurs(s, n, real); })
          ->MinTime(minTime)->Repetitions(reps)->ReportAggregatesOnly(false);
      benchmark::RegisterBenchmark((std::string(kLibNames[kFftwMeasure]) + tail).c_str(),
                                   [n, real](benchmark::State& s) { benchFftw(s, n, real, FFTW_MEASURE); })
          ->MinTime(minTime)->Repetitions(reps)->ReportAggregatesOnly(false);
      benchmark::RegisterBenchmark((std::string(kLibNames[kFftwEstimate]) + tail).c_str(),
                                   [n, real](benchmark::State& s) { benchFftw(s, n, real, FFTW_ESTIMATE); })
          ->MinTime(minTime)->Repetitions(reps)->ReportAggregatesOnly(false);
      if (!real || n % 2 == 0)
        benchmark::RegisterBenchmark((std::string(kLibNames[kKiss]) + tail).c_str(),
                                     [n, real](benchmark::State& s) { benchKiss(s, n, real); })
            ->MinTime(minTime)->Repetitions(reps)->ReportAggregatesOnly(false);
    }
  Collector reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  printTable();
  printPlanCosts(quick ? std::vector<int>{1024, 4096, 44100} : std::vector<int>{1024, 4096, 65536, 44100, 1009});
  benchmark::Shutdown();
  return 0;
}
