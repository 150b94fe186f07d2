#include "components/SLNoiseStatsCalc.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <numbers>

#include "data/SLExceptions.h"
#include "kernels/ipps.h"

namespace kv {

namespace {

constexpr double kSingleBinDb = 3.01;  // added to single-bin readings

// Complex product and modulus, computed wide and rounded once per part.
TOWRealComplex Multiply(const TOWRealComplex& A, const TOWRealComplex& B) noexcept {
  const long double a = A.Real, b = A.Imaginary, c = B.Real, d = B.Imaginary;
  return {static_cast<double>(a * c - b * d), static_cast<double>(a * d + c * b)};
}

double Modulus(const TOWRealComplex& Z) noexcept {
  const long double re = Z.Real, im = Z.Imaginary;
  return static_cast<double>(std::sqrt(re * re + im * im));
}

// Owns an any-length DFT plan for the duration of one transform.
template <class TSpec, IppStatus (*&Free)(TSpec*)>
struct TPlanHolder {
  TSpec* Spec = nullptr;
  ~TPlanHolder() { if (Spec) Free(Spec); }
};

// Linear runs [first, last] of the nonzero entries of a mask read from its
// lower half (bins 0..N/2) and mirrored.
// The runs into ARuns (its storage kept).
void MirroredRunsInto(const uint8_t* AMask, int64_t AN, std::vector<std::pair<int64_t, int64_t>>& ARuns) {
  const int64_t h = AN / 2;
  auto at = [&](int64_t k) { return (k <= h ? AMask[k] : AMask[AN - k]) != 0; };
  ARuns.clear();
  int64_t k = 0;
  while (k < AN) {
    if (!at(k)) { ++k; continue; }
    const int64_t first = k;
    while (k < AN && at(k)) ++k;
    ARuns.emplace_back(first, k - 1);
  }
}

std::vector<std::pair<int64_t, int64_t>> MirroredRuns(const uint8_t* AMask, int64_t AN) {
  std::vector<std::pair<int64_t, int64_t>> runs;
  MirroredRunsInto(AMask, AN, runs);
  return runs;
}

}  // namespace

// ---------------------------------------------------------------- results

TSLHarmonicBinResults::TSLHarmonicBinResults(TSLNoiseStats* ANoiseStats, uint32_t ANumHarmonics)
    : FHarmonicBins(ANumHarmonics, 0u), FNoiseStats(ANoiseStats) {}

uint32_t TSLHarmonicBinResults::GetHarmonicBin(uint32_t AIndex) const {
  if (AIndex >= FHarmonicBins.size()) RaiseIndexError(AIndex);
  return FHarmonicBins[AIndex];
}

TSLNoiseStatResults::TSLNoiseStatResults(TSLNoiseStats* ANoiseStats, uint32_t ANumHarmonics)
    : TSLHarmonicBinResults(ANoiseStats, ANumHarmonics), FHarmonics(ANumHarmonics, 0.0) {}

void TSLNoiseStatResults::Reset(TSLNoiseStats* ANoiseStats, uint32_t ANumHarmonics) {
  // Every field as a new object has it; the arrays keep their storage.
  std::vector<uint32_t> bins = std::move(FHarmonicBins);
  std::vector<double> harmonics = std::move(FHarmonics);
  *this = TSLNoiseStatResults(ANoiseStats, 0);
  bins.assign(ANumHarmonics, 0u);
  harmonics.assign(ANumHarmonics, 0.0);
  FHarmonicBins = std::move(bins);
  FHarmonics = std::move(harmonics);
}

double TSLNoiseStatResults::GetHarmonic(uint32_t AIndex) const {
  if (AIndex >= FHarmonics.size()) RaiseIndexError(AIndex);
  return FHarmonics[AIndex];
}

// ---------------------------------------------------------------- pure helpers

double LevelToDb(double AValue) noexcept {
  if (AValue <= 0.0) return kSLNoLevelDb;
  return 20.0 * std::log10(AValue);
}

bool SLFigureKnown(double ADb) noexcept {
  return ADb != kSLNoLevelDb && ADb != -kSLNoLevelDb && ADb != kSLNoLevelDb + kSingleBinDb;
}

double FoldFrequency(double AN, double AF) noexcept {
  const double c = 2.0 * AF / AN;
  const double t = std::trunc(c);
  const double s = std::fmod(t, 2.0) == 0.0 ? 1.0 : -1.0;
  return ((1.0 - s) / 2.0 + s * (c - t)) / 2.0;
}

double BinPhase(const TOWRealComplex& AZ) noexcept {
  if (AZ.Real == 0.0) return 0.0;
  return std::atan(AZ.Imaginary / AZ.Real);
}

namespace {

// The widening of DilateBinMask from the runs of both masks; ADiff is a work
// array.
void DilateRuns(const std::vector<std::pair<int64_t, int64_t>>& AMarks,
                const std::vector<std::pair<int64_t, int64_t>>& AKernel, int64_t AN, std::vector<int64_t>& ADiff,
                uint8_t* AOut) {
  // The sum of two runs is one run; count the covering runs per bin with a
  // difference array (circular wrap split in two).
  ADiff.assign(static_cast<size_t>(AN) + 1, 0);
  std::vector<int64_t>& diff = ADiff;
  bool all = false;
  for (const auto& m : AMarks) {
    for (const auto& k : AKernel) {
      const int64_t len = (m.second - m.first) + (k.second - k.first) + 1;
      if (len >= AN) { all = true; break; }
      const int64_t start = (m.first + k.first) % AN;
      const int64_t end = start + len;  // exclusive
      if (end <= AN) {
        ++diff[start];
        --diff[end];
      } else {
        ++diff[start];
        --diff[AN];
        ++diff[0];
        --diff[end - AN];
      }
    }
    if (all) break;
  }
  int64_t cover = 0;
  for (int64_t j = 0; j < AN; ++j) {
    cover += diff[j];
    AOut[j] = (all || cover > 0) ? 1 : 0;
  }
}

}  // namespace

void DilateBinMask(const uint8_t* AMarks, const uint8_t* AKernelMask, int64_t AN, uint8_t* AOut) {
  if (AN <= 0) return;
  std::vector<int64_t> diff;
  DilateRuns(MirroredRuns(AMarks, AN), MirroredRuns(AKernelMask, AN), AN, diff, AOut);
}

// ---------------------------------------------------------------- engine

void TSLNoiseStatsEngine::Allocate(int64_t AN) {
  Release();
  if (AN <= 0) return;
  try {
    const auto n = static_cast<size_t>(AN);
    FX.assign(n, TOWRealComplex{0.0, 0.0});
    FKernelMask.assign(n, 0);
    FGuard.assign(n, 0);
    FMarks.assign(n, 0);
    FMag.assign(n / 2, 0.0);
    FKernelKey.assign(n, TOWRealComplex{0.0, 0.0});
    FCover.assign(n + 1, 0);
    for (TRegionCache& c : FRegionCache) {
      c.Marks.assign(n, 0);
      c.Region.assign(n, 0);
    }
  } catch (const std::bad_alloc&) {
    Release();
    throw EOutOfMemory();
  } catch (const std::length_error&) {
    Release();
    throw EOutOfMemory();
  }
  FN = AN;
}

void TSLNoiseStatsEngine::Release() noexcept {
  FN = 0;
  std::vector<TOWRealComplex>().swap(FX);
  std::vector<uint8_t>().swap(FKernelMask);
  std::vector<uint8_t>().swap(FGuard);
  std::vector<uint8_t>().swap(FMarks);
  std::vector<double>().swap(FMag);
  FSecondBiggestBin = 0;
  FCorr = 0.0;
  std::vector<TOWRealComplex>().swap(FKernelKey);
  std::vector<int64_t>().swap(FCover);
  for (TRegionCache& c : FRegionCache) {
    std::vector<uint8_t>().swap(c.Marks);
    std::vector<uint8_t>().swap(c.Region);
  }
  FRefineCache = TRefineCache{};
  FKernelRuns.clear();
  FKernelKeyValid = false;
  ++FKernelGeneration;  // every cache is stale
}

uint32_t TSLNoiseStatsEngine::EffectiveDCBinWidth(uint32_t AWidth, int64_t AN) noexcept {
  const int64_t highest = AN / 2 - 2;
  if (highest <= 0) return 0;
  return static_cast<int64_t>(AWidth) > highest ? static_cast<uint32_t>(highest) : AWidth;
}

void TSLNoiseStatsEngine::SetKernel(const TOWRealComplex* AKernel, double AThreshold, uint64_t AKernelVersion) {
  if (FN <= 0) return;
  // The mask of the kernel and threshold it was last made from stays.
  const bool none = AKernel == nullptr;
  const size_t bytes = static_cast<size_t>(FN) * sizeof(TOWRealComplex);
  if (FKernelKeyValid && FKernelKeyNull == none &&
      std::memcmp(&FKernelKeyThreshold, &AThreshold, sizeof AThreshold) == 0) {
    if (none || (AKernelVersion != 0 && AKernelVersion == FKernelKeyVersion)) return;
    if (std::memcmp(FKernelKey.data(), AKernel, bytes) == 0) {
      FKernelKeyVersion = AKernelVersion;
      return;
    }
  }
  FKernelKeyVersion = AKernelVersion;
  std::fill(FKernelMask.begin(), FKernelMask.end(), uint8_t{0});
  if (none) {
    FKernelMask[0] = 1;
  } else {
    for (int64_t k = 0; k < FN; ++k) FKernelMask[k] = Modulus(AKernel[k]) > AThreshold ? 1 : 0;
    std::memcpy(FKernelKey.data(), AKernel, bytes);
  }
  FKernelRuns = MirroredRuns(FKernelMask.data(), FN);
  FKernelKeyNull = none;
  FKernelKeyThreshold = AThreshold;
  FKernelKeyValid = true;
  ++FKernelGeneration;
}

void TSLNoiseStatsEngine::LoadSpectrum(const TOWRealComplex* ASpectrum) {
  if (FN > 0) std::memcpy(FX.data(), ASpectrum, static_cast<size_t>(FN) * sizeof(TOWRealComplex));
}

void TSLNoiseStatsEngine::MarkBins(std::vector<uint8_t>& AMask, int64_t ACenter, int64_t AWidth) const noexcept {
  const int64_t first = std::max<int64_t>(ACenter - AWidth, 0);
  const int64_t last = std::min<int64_t>(ACenter + AWidth, FN - 1);
  for (int64_t i = first; i <= last; ++i) {
    AMask[i] = 1;
    AMask[(FN - i) % FN] = 1;
  }
}

double TSLNoiseStatsEngine::FindFundamental(const TSLNoiseStatsSettings& ASettings, const TOWRealComplex* AKernel,
                                            bool& ARefine) {
  const int64_t h = FN / 2;
  for (int64_t k = 0; k < h; ++k) FMag[k] = Modulus(FX[k]);

  const int64_t start = EffectiveDCBinWidth(ASettings.DCBinWidth, FN) + 1;
  const int len = static_cast<int>(h - start);
  double peak = 0.0;
  int index = 0;
  ippsMaxIndx_64f(FMag.data() + start, len, &peak, &index);
  const int64_t fund = start + index;

  int64_t guard = std::max<int64_t>(ASettings.GuardWidth, ASettings.HarmonicBinWidth);
  guard = std::min(guard, fund);
  const int64_t last = std::min(fund + guard, h - 1);
  for (int64_t k = fund - guard; k <= last; ++k) FMag[k] = 0.0;

  index = 0;
  ippsMaxIndx_64f(FMag.data() + start, len, &peak, &index);
  FSecondBiggestBin = static_cast<uint32_t>(start + index);

  if (!ARefine) return static_cast<double>(fund);
  return Refine(ASettings, AKernel, static_cast<uint32_t>(fund), ARefine);
}

double TSLNoiseStatsEngine::Refine(const TSLNoiseStatsSettings& ASettings, const TOWRealComplex* AKernel,
                                   uint32_t AFundBin, bool& ARefine) {
  const double whole = static_cast<double>(AFundBin);
  const int64_t t = std::count_if(FKernelMask.begin(), FKernelMask.end(), [](uint8_t m) { return m != 0; });
  const int64_t u = 4 * static_cast<int64_t>(ASettings.NumHarmonics);
  const int64_t l = t * u;
  // A kernel mask of fewer than three bins (a window whose factors could not
  // be made stays a unit impulse) leaves the fundamental's bin alone to
  // compare: every offset would score the same, so there is nothing to
  // refine.  A kernel wider than the spur's bin, or an interpolation too long
  // for a transform, is not refined either.
  if (AKernel == nullptr || t < 3 || t > static_cast<int64_t>(FSecondBiggestBin) || l > INT32_MAX) {
    ARefine = false;
    return whole;
  }
  const int64_t half = (t - 1) / 2;
  if (static_cast<int64_t>(AFundBin) - half < 0 || static_cast<int64_t>(AFundBin) + half > FN - 1) {
    ARefine = false;
    return whole;
  }

  // The kernel values at the marked bins, in increasing bin order.
  std::vector<TOWRealComplex>& kernel = FRefineKernel;
  kernel.clear();
  for (int64_t k = 0; k < FN; ++k)
    if (FKernelMask[k]) kernel.push_back(AKernel[k]);

  // The kernel spectrum depends on the kernel alone: made again only for
  // another kernel or interpolation.
  TRefineCache& cache = FRefineCache;
  if (cache.Generation != FKernelGeneration || cache.Points != u || cache.Kernel.size() != kernel.size() ||
      std::memcmp(cache.Kernel.data(), kernel.data(), kernel.size() * sizeof(TOWRealComplex)) != 0) {
    cache.Generation = 0;  // stale until the transforms below are done
    bool done = true;

    // Kernel signal: inverse real transform of the first t div 2 + 1 values
    // read as a packed half-spectrum, divided by t; zero-padded to l.
    std::vector<double> signal(static_cast<size_t>(l), 0.0);
    {
      TPlanHolder<IppsDFTSpec_R_64f, ippsDFTFree_R_64f> plan;
      if (ippsDFTInitAlloc_R_64f(&plan.Spec, static_cast<int>(t), IPP_FFT_NODIV_BY_ANY, ippAlgHintAccurate) ==
              ippStsNoErr &&
          plan.Spec != nullptr) {
        ippsDFTInv_CCSToR_64f(reinterpret_cast<const Ipp64f*>(kernel.data()), signal.data(), plan.Spec, nullptr);
        ippsMulC_64f_I(1.0 / static_cast<double>(t), signal.data(), static_cast<int>(t));
      } else {
        done = false;
      }
    }

    // Kernel spectrum: the kernel interpolated at u points per bin.
    cache.Spectrum.assign(static_cast<size_t>(l), TOWRealComplex{0.0, 0.0});
    {
      TPlanHolder<IppsDFTSpec_C_64fc, ippsDFTFree_C_64fc> plan;
      if (ippsDFTInitAlloc_C_64fc(&plan.Spec, static_cast<int>(l), IPP_FFT_NODIV_BY_ANY, ippAlgHintAccurate) ==
              ippStsNoErr &&
          plan.Spec != nullptr) {
        std::vector<TOWRealComplex> complexSignal(static_cast<size_t>(l));
        auto* z = reinterpret_cast<Ipp64fc*>(complexSignal.data());
        auto* q = reinterpret_cast<Ipp64fc*>(cache.Spectrum.data());
        ippsRealToCplx_64f(signal.data(), nullptr, z, static_cast<int>(l));
        ippsDFTFwd_CToC_64fc(z, q, plan.Spec, nullptr);
        ippsConjCcs_64fc_I(q, static_cast<int>(l));
      } else {
        done = false;
      }
    }
    if (done) {  // a transform that could not be made is tried again next frame
      cache.Generation = FKernelGeneration;
      cache.Points = u;
      cache.Kernel = kernel;
    }
  }
  const std::vector<TOWRealComplex>& spectrum = cache.Spectrum;

  // The measured neighbourhood of the fundamental.
  std::vector<TOWRealComplex>& measured = FRefineMeasured;
  measured.assign(static_cast<size_t>(t), TOWRealComplex{0.0, 0.0});
  for (int64_t j = 0; j <= 2 * half; ++j) measured[j] = FX[AFundBin - half + j];

  // Score of each fractional offset r: the kernel (centre moved to l/2)
  // sampled at whole-bin spacing from r, matched against the neighbourhood.
  int64_t best = 0;
  double bestScore = 0.0;
  for (int64_t r = 0; r < u; ++r) {
    double score = 0.0;
    for (int64_t c = 0; c < t; ++c) {
      const TOWRealComplex& p = spectrum[(c * u + r + l / 2) % l];
      score += Modulus(Multiply(p, measured[c]));
    }
    if (r == 0 || score > bestScore) {
      best = r;
      bestScore = score;
    }
  }
  return whole + static_cast<double>(u / 2 - best) / static_cast<double>(u);
}

void TSLNoiseStatsEngine::Locate(const TSLNoiseStatsSettings& ASettings, const TOWRealComplex* AKernel, double AMean,
                                 TSLNoiseStatResults& R) {
  if (FN <= 0) return;
  bool refine = ASettings.Refine;
  const double ff = FindFundamental(ASettings, AKernel, refine);
  R.FFundBinFractional = ff;

  // DC offset: the frame's mean (negated) and the part of it that a
  // fundamental off the bin grid leaks into bin 0.
  constexpr double pi = std::numbers::pi;
  const double whole = std::floor(ff);
  const double frac = ff - whole;
  const double g = BinPhase(FX[static_cast<int64_t>(whole) + 1]) - pi * frac;
  FCorr = (std::sin(2.0 * pi * frac + g) - std::sin(g)) *
          std::ldexp(1.0, static_cast<int>(ASettings.NumDataBits) - 2) / pi / ff;
  R.FDataMean = -AMean;
  R.FDCDataOffset = R.FDataMean + FCorr;

  const int64_t dcWidth = EffectiveDCBinWidth(ASettings.DCBinWidth, FN);
  const int64_t width = ASettings.HarmonicBinWidth;
  std::fill(FGuard.begin(), FGuard.end(), uint8_t{0});
  MarkBins(FGuard, 0, dcWidth);

  const double n = static_cast<double>(FN);
  for (size_t i = 0; i < R.FHarmonicBins.size(); ++i) {
    const double harmonic = static_cast<double>(i + 2);
    const auto bin = static_cast<int64_t>(std::nearbyint(FoldFrequency(n, harmonic * ff) * n));
    R.FHarmonicBins[i] = static_cast<uint32_t>(bin);
    if (i < R.FHarmonics.size()) R.FHarmonics[i] = LevelToDb(Modulus(FX[bin])) + kSingleBinDb;
    MarkBins(FGuard, bin, width);
  }

  R.FFundBin = static_cast<uint32_t>(std::nearbyint(ff));
  MarkBins(FGuard, R.FFundBin, width);

  R.FSfdrBin = FSecondBiggestBin;
  R.FSfdr = LevelToDb(Modulus(FX[FSecondBiggestBin])) + kSingleBinDb;
}

void TSLNoiseStatsEngine::ApplyBinMask(const uint8_t* ABoolMask, int64_t AMaskLength) {
  if (FN <= 0) return;
  const int64_t h = FN / 2;
  auto selected = [&](int64_t i) { return i < AMaskLength && ABoolMask[i] != 0; };
  long double sum = 0.0L;
  int64_t count = 0;
  for (int64_t i = 1; i < h; ++i) {
    if (selected(i) || FGuard[i]) continue;
    const long double re = FX[i].Real, im = FX[i].Imaginary;
    sum += re * re + im * im;
    ++count;
  }
  const double value = count > 0 ? static_cast<double>(std::sqrt(sum / count)) : 0.0;
  for (int64_t i = 0; i < h; ++i) {
    if (!selected(i) || FGuard[i]) continue;
    FX[i] = {value, 0.0};
    FX[(FN - i) % FN] = {value, 0.0};
  }
}

void TSLNoiseStatsEngine::WidenMarks(size_t ARegion) {
  // The widening is made again only for other marks or another kernel mask.
  TRegionCache& cache = FRegionCache[ARegion];
  const size_t n = static_cast<size_t>(FN);
  if (cache.Generation == FKernelGeneration && std::memcmp(cache.Marks.data(), FMarks.data(), n) == 0) return;
  cache.Generation = 0;
  MirroredRunsInto(FMarks.data(), FN, FMarkRuns);
  DilateRuns(FMarkRuns, FKernelRuns, FN, FCover, cache.Region.data());
  std::memcpy(cache.Marks.data(), FMarks.data(), n);
  cache.Generation = FKernelGeneration;
}

void TSLNoiseStatsEngine::RegionNorms(double (&ANorms)[4]) const {
  // Inside the fundamental's and the harmonics' regions, outside the SNR's;
  // each sum runs over its bins in order, side by side in one pass.  The
  // SINAD's region (DC and the fundamental) lies inside the SNR's, so the
  // bins outside it are the noise bins and the harmonics' bins that are
  // neither DC's nor the fundamental's.
  const uint8_t* fundamental = FRegionCache[0].Region.data();
  const uint8_t* sinad = FRegionCache[1].Region.data();
  const uint8_t* harmonics = FRegionCache[2].Region.data();
  const uint8_t* snr = FRegionCache[3].Region.data();
  long double s0 = 0.0L, s2 = 0.0L, noise = 0.0L, distortion = 0.0L;
  int64_t noiseBins = 0, distortionBins = 0;
  for (int64_t i = 0; i < FN; ++i) {
    const long double re = FX[i].Real, im = FX[i].Imaginary;
    const long double p = re * re + im * im;
    if (fundamental[i] != 0) s0 += p;
    if (harmonics[i] != 0) s2 += p;
    if (snr[i] == 0) {
      noise += p;
      ++noiseBins;
    } else if (sinad[i] == 0) {
      distortion += p;
      ++distortionBins;
    }
  }
  ANorms[0] = static_cast<double>(std::sqrt(s0));
  ANorms[2] = static_cast<double>(std::sqrt(s2));
  if (noiseBins == 0) {
    // No bin left to tell the noise's density: no noise figure, and SINAD
    // takes what lies outside DC and the fundamental as found.
    ANorms[1] = static_cast<double>(std::sqrt(noise + distortion));
    ANorms[3] = 0.0;
    return;
  }
  // The noise of the whole band: the power per bin outside DC, the
  // fundamental and the harmonics, times all N bins.
  const long double density = noise / static_cast<long double>(noiseBins);
  const long double wholeBand = density * static_cast<long double>(FN);
  // Noise and distortion: that noise, and what the harmonics' regions hold
  // above the noise's density there (none when they hold less).
  const long double excess = distortion - density * static_cast<long double>(distortionBins);
  ANorms[1] = static_cast<double>(std::sqrt(wholeBand + std::max(excess, 0.0L)));
  ANorms[3] = static_cast<double>(std::sqrt(wholeBand));
}

void TSLNoiseStatsEngine::Levels(const TSLNoiseStatsSettings& ASettings, double AWindowGain,
                                 TSLNoiseStatResults& R) {
  if (FN <= 0) return;
  const int64_t dcWidth = EffectiveDCBinWidth(ASettings.DCBinWidth, FN);
  const int64_t width = ASettings.HarmonicBinWidth;
  const int64_t fund = R.FFundBin;
  auto clear = [&] { std::fill(FMarks.begin(), FMarks.end(), uint8_t{0}); };
  auto markHarmonics = [&] {
    for (uint32_t bin : R.FHarmonicBins) MarkBins(FMarks, bin, width);
  };

  // The fundamental.
  clear();
  MarkBins(FMarks, fund, width);
  WidenMarks(0);

  // SINAD: DC and the fundamental (their bins count at the noise's
  // density, see RegionNorms).
  clear();
  MarkBins(FMarks, 0, dcWidth);
  MarkBins(FMarks, fund, width);
  FMarks[0] = 1;
  FMarks[fund % FN] = 1;
  FMarks[(FN - fund) % FN] = 1;
  WidenMarks(1);

  // THD: the harmonics.
  clear();
  markHarmonics();
  WidenMarks(2);

  // SNR: all but DC, the fundamental and the harmonics.
  clear();
  MarkBins(FMarks, 0, dcWidth);
  MarkBins(FMarks, fund, width);
  markHarmonics();
  WidenMarks(3);

  double norms[4];
  RegionNorms(norms);
  R.FFundamental = LevelToDb(norms[0] / AWindowGain);
  R.Fsinad = -LevelToDb(norms[1] / AWindowGain);
  R.Fenob = (R.Fsinad - 1.76) / 6.02;
  R.Fthd = LevelToDb(norms[2] / AWindowGain);
  R.Fsnr = -LevelToDb(norms[3] / AWindowGain);
  R.FIntNoiseFloor = -R.Fsnr;

  if (R.Fsnr != -kSLNoLevelDb)
    R.FAvgNoise = LevelToDb(std::sqrt(std::pow(10.0, -R.Fsnr / 10.0) / static_cast<double>(FN / 2)));
  else
    R.FAvgNoise = 0.0;
}

void TSLNoiseStatsEngine::Calculate(const TOWRealComplex* ASpectrum, const TOWRealComplex* AKernel,
                                    double AWindowGain, double AMean, const TSLNoiseStatsSettings& ASettings,
                                    TSLNoiseStatResults& R) {
  if (FN <= 0 || ASpectrum == nullptr) return;
  LoadSpectrum(ASpectrum);
  Locate(ASettings, AKernel, AMean, R);
  Levels(ASettings, AWindowGain, R);
}

}  // namespace kv
