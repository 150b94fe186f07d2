// Noise and distortion figures of one spectrum frame: the result objects of
// the statistics component and the calculation that fills them.
//
// The calculation works on plain arrays: the N-bin complex spectrum of one
// frame, scaled so that a sine of peak amplitude A on a bin of a real stream
// reads A / (sqrt(2) * full scale) in that bin and in its mirror, and the
// window's spectral kernel (N bins, bin 0 = mean of the window factors).
//
// Levels are read from regions of the spectrum: bins are marked (with their
// mirrors), the marked set is widened by the support of the kernel mask (the
// kernel bins whose modulus is above the window threshold), and the L2 norm
// over the region, or over everything outside it, divided by the window gain
// is the level.  The widening is the circular convolution of the marks with
// the kernel mask, read from the lower half of each (bins 0..N/2, mirrored),
// computed here as an integer dilation.
//
// The figures, all relative to full scale (a full-scale sine reads 0 dB):
// - Fundamental: the level inside the fundamental's region;
// - THD: the level inside the harmonics' regions (harmonics 2.. of the
//   fundamental, folded into the band), the noise that falls there included;
// - SNR: minus the noise of the whole band, noise being what lies outside
//   DC's, the fundamental's and the harmonics' regions: its power per bin
//   times all N bins, so that the excluded regions count at the noise's
//   density instead of as silence (white noise reads its true level however
//   much of the band the regions take);
// - SINAD: minus the level of noise and distortion: the whole band's noise
//   as SNR counts it (DC's and the fundamental's regions at the noise's
//   density), plus what the harmonics' regions hold above that density (the
//   parts of them outside DC's and the fundamental's regions; nothing when
//   they hold less).  SINAD therefore never reads above SNR: equal to it
//   when the harmonics' regions hold no more than noise, below it with
//   harmonics.  With no bin left outside the regions, SINAD is the level
//   outside DC's and the fundamental's regions as found;
// - IntNoiseFloor = -SNR and AvgNoise, the noise per bin of one half, follow
//   from that whole-band noise.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "data/SLSimpleDataBuffer.h"

namespace kv {

class TSLNoiseStats;

// ---------------------------------------------------------------- results

// Bins of one frame's fundamental and harmonics.
class TSLHarmonicBinResults {
public:
  // Harmonic arrays sized for ANumHarmonics; ANoiseStats is the producing
  // component (not owned, may be nil).
  TSLHarmonicBinResults(TSLNoiseStats* ANoiseStats, uint32_t ANumHarmonics);
  TSLHarmonicBinResults(const TSLHarmonicBinResults&) = default;
  TSLHarmonicBinResults& operator=(const TSLHarmonicBinResults&) = default;
  virtual ~TSLHarmonicBinResults() = default;

  uint32_t FundBin() const noexcept { return FFundBin; }
  double FundBinFractional() const noexcept { return FFundBinFractional; }
  uint32_t NumHarmonics() const noexcept { return static_cast<uint32_t>(FHarmonicBins.size()); }
  // Bin of harmonic AIndex + 2; ERangeError outside the array.
  uint32_t GetHarmonicBin(uint32_t AIndex) const;
  TSLNoiseStats* NoiseStats() const noexcept { return FNoiseStats; }

protected:
  friend class TSLNoiseStatsEngine;
  uint32_t FFundBin = 0;
  double FFundBinFractional = 0.0;
  std::vector<uint32_t> FHarmonicBins;
  TSLNoiseStats* FNoiseStats;  // not owned
};

// Figures of one frame, in dB relative to full scale unless stated.
class TSLNoiseStatResults : public TSLHarmonicBinResults {
public:
  TSLNoiseStatResults(TSLNoiseStats* ANoiseStats, uint32_t ANumHarmonics);
  TSLNoiseStatResults(const TSLNoiseStatResults&) = default;
  TSLNoiseStatResults& operator=(const TSLNoiseStatResults&) = default;

  // Back to what a new object of ANumHarmonics harmonics holds, keeping the
  // arrays' storage.
  void Reset(TSLNoiseStats* ANoiseStats, uint32_t ANumHarmonics);
  // An independent copy of every field.
  std::unique_ptr<TSLNoiseStatResults> CreateCopy() const { return std::make_unique<TSLNoiseStatResults>(*this); }

  double Fundamental() const noexcept { return FFundamental; }
  double SINAD() const noexcept { return Fsinad; }
  double SNR() const noexcept { return Fsnr; }
  double THD() const noexcept { return Fthd; }
  double ENOB() const noexcept { return Fenob; }  // bits
  double IntNoiseFloor() const noexcept { return FIntNoiseFloor; }
  double AvgNoise() const noexcept { return FAvgNoise; }
  double SFDR() const noexcept { return FSfdr; }
  uint32_t SFDRBin() const noexcept { return FSfdrBin; }
  double DataMean() const noexcept { return FDataMean; }        // data units: minus the frame's mean
  double DCDataOffset() const noexcept { return FDCDataOffset; }  // data units
  // When the frame was measured: nanoseconds of std::chrono::steady_clock
  // (the statistics component sets it as it measures the frame), 0 for a
  // result no component measured.  Of two results, the later one is the
  // newer measurement, whichever reaches a handler first.
  int64_t MeasuredAt() const noexcept { return FMeasuredAt; }
  void SetMeasuredAt(int64_t AValue) noexcept { FMeasuredAt = AValue; }
  // Level of harmonic AIndex + 2; ERangeError outside the array.
  double GetHarmonic(uint32_t AIndex) const;

protected:
  friend class TSLNoiseStatsEngine;
  double FFundamental = 0.0;
  std::vector<double> FHarmonics;
  double Fsinad = 0.0;
  double Fsnr = 0.0;
  double Fthd = 0.0;
  double Fenob = 0.0;
  double FIntNoiseFloor = 0.0;
  double FAvgNoise = 0.0;
  double FSfdr = 0.0;
  uint32_t FSfdrBin = 0;
  double FDataMean = 0.0;
  double FDCDataOffset = 0.0;
  int64_t FMeasuredAt = 0;
};

// ---------------------------------------------------------------- pure helpers

// The dB value LevelToDb gives a level of 0 or below: a figure that could
// not be computed (a frame of silence has no fundamental, no noise).
inline constexpr double kSLNoLevelDb = 55555.0;
// The dB value of a level: kSLNoLevelDb for 0 or below, else 20 log10(AValue).
double LevelToDb(double AValue) noexcept;
// False for a figure that stands for no level: kSLNoLevelDb, its negation
// (SNR, SINAD) and kSLNoLevelDb + 3.01 (a single-bin reading: harmonics,
// SFDR).
bool SLFigureKnown(double ADb) noexcept;
// A frequency AF given in bins of an AN-point transform folded into its alias,
// as a fraction of the sample rate in 0..0.5.
double FoldFrequency(double AN, double AF) noexcept;
// arctan(Im / Re), 0 when Re is 0.
double BinPhase(const TOWRealComplex& AZ) noexcept;

// Widens the marks AMarks (AN bins, nonzero = marked) by the kernel mask
// AKernelMask: AOut[j] = 1 when some marked k and kernel bin d have
// (k + d) mod AN = j, else 0.  Both inputs are read from their lower half
// (bins 0..AN/2) and mirrored, as a real half-spectrum is.  AOut must not
// alias the inputs.
void DilateBinMask(const uint8_t* AMarks, const uint8_t* AKernelMask, int64_t AN, uint8_t* AOut);

// ---------------------------------------------------------------- engine

struct TSLNoiseStatsSettings {
  uint32_t NumHarmonics = 5;       // at least 1
  uint32_t DCBinWidth = 3;
  uint32_t HarmonicBinWidth = 3;
  uint32_t NumDataBits = 15;       // scales the DC correction
  uint32_t GuardWidth = 0;         // the window's spur guard around the fundamental
  bool Refine = false;             // fractional refinement (windows above the rectangular one)
};

// Work arrays and steps of the frame calculation for frames of N bins.
// Not thread-safe: the owner serialises the calls.
class TSLNoiseStatsEngine {
public:
  // Sizes the work arrays for AN bins (a power of 2, at least 4; 0 releases).
  // EOutOfMemory when they cannot be had (nothing is kept then).
  void Allocate(int64_t AN);
  void Release() noexcept;
  int64_t Size() const noexcept { return FN; }

  // Kernel mask: bins whose kernel modulus is strictly above AThreshold.
  // A nil kernel gives the mask of an unwindowed frame (bin 0 alone).
  // AKernelVersion changes whenever the kernel's values may have changed:
  // with the version of the kernel the mask was made from, and the same
  // threshold, the kernel is not read; 0 (no version) compares it.
  void SetKernel(const TOWRealComplex* AKernel, double AThreshold, uint64_t AKernelVersion = 0);
  const std::vector<uint8_t>& KernelMask() const noexcept { return FKernelMask; }

  // Steps of one frame, in this order.  ASpectrum holds Size() bins.
  void LoadSpectrum(const TOWRealComplex* ASpectrum);
  // Fundamental (whole and fractional bin), DC offset, harmonic bins and
  // levels, spur.  AKernel: the window kernel (Size() bins) used by the
  // refinement; AMean the frame's mean in data units.
  void Locate(const TSLNoiseStatsSettings& ASettings, const TOWRealComplex* AKernel, double AMean,
              TSLNoiseStatResults& R);
  // Replaces the bins named by ABoolMask (AMaskLength flags for bins 0..,
  // nonzero = named) that are not guarded by the RMS of the other unguarded
  // bins 1..N/2-1.
  void ApplyBinMask(const uint8_t* ABoolMask, int64_t AMaskLength);
  // Fundamental, SINAD, ENOB, THD, SNR and the noise floors.
  void Levels(const TSLNoiseStatsSettings& ASettings, double AWindowGain, TSLNoiseStatResults& R);

  // All steps without a bin mask.
  void Calculate(const TOWRealComplex* ASpectrum, const TOWRealComplex* AKernel, double AWindowGain, double AMean,
                 const TSLNoiseStatsSettings& ASettings, TSLNoiseStatResults& R);

  // The spectrum under analysis (after ApplyBinMask: with the replaced bins).
  const std::vector<TOWRealComplex>& Spectrum() const noexcept { return FX; }
  uint32_t SecondBiggestBin() const noexcept { return FSecondBiggestBin; }
  double DCCorrection() const noexcept { return FCorr; }
  // Guarded bins of the last Locate (nonzero = guarded).
  const std::vector<uint8_t>& GuardMask() const noexcept { return FGuard; }

  // DC width used for a frame of AN bins: the stored width, lowered so that
  // at least bin AN/2 - 1 is left for the fundamental's search.
  static uint32_t EffectiveDCBinWidth(uint32_t AWidth, int64_t AN) noexcept;

private:
  double FindFundamental(const TSLNoiseStatsSettings& ASettings, const TOWRealComplex* AKernel, bool& ARefine);
  double Refine(const TSLNoiseStatsSettings& ASettings, const TOWRealComplex* AKernel, uint32_t AFundBin,
                bool& ARefine);
  void MarkBins(std::vector<uint8_t>& AMask, int64_t ACenter, int64_t AWidth) const noexcept;
  // Widens the marks into region ARegion (0..3: fundamental, SINAD, THD,
  // SNR); a region keeps its widening for the next frame with the same marks.
  void WidenMarks(size_t ARegion);
  // L2 norms of the spectrum inside regions 0 and 2; for region 1 the norm of
  // the noise and distortion, for region 3 that of the whole band's noise
  // (see the header).
  void RegionNorms(double (&ANorms)[4]) const;

  int64_t FN = 0;
  std::vector<TOWRealComplex> FX;      // the spectrum under analysis
  std::vector<uint8_t> FKernelMask;    // kernel bins that count
  std::vector<uint8_t> FGuard;         // bins kept out of the bin-mask estimate
  std::vector<uint8_t> FMarks;         // bins of the region being measured
  std::vector<double> FMag;            // magnitudes of bins 0..N/2-1
  uint32_t FSecondBiggestBin = 0;
  double FCorr = 0.0;

  // What stays from frame to frame while the window does: the kernel the
  // mask was made from, the mask's runs, the refinement's kernel spectrum
  // and each region's widening for its marks.  FKernelGeneration counts the
  // masks made; a cache made for another generation is stale.
  std::vector<TOWRealComplex> FKernelKey;
  bool FKernelKeyNull = false;
  double FKernelKeyThreshold = 0.0;
  bool FKernelKeyValid = false;
  uint64_t FKernelKeyVersion = 0;
  uint64_t FKernelGeneration = 1;
  std::vector<std::pair<int64_t, int64_t>> FKernelRuns;
  struct TRefineCache {
    uint64_t Generation = 0;
    int64_t Points = 0;  // interpolation points per bin
    std::vector<TOWRealComplex> Kernel;  // the kernel values at the mask's bins
    std::vector<TOWRealComplex> Spectrum;
  };
  TRefineCache FRefineCache;
  // Work arrays of the refinement: the kernel at the mask's bins and the
  // measured neighbourhood of the fundamental.
  std::vector<TOWRealComplex> FRefineKernel;
  std::vector<TOWRealComplex> FRefineMeasured;
  struct TRegionCache {
    uint64_t Generation = 0;
    std::vector<uint8_t> Marks;
    std::vector<uint8_t> Region;
  };
  std::array<TRegionCache, 4> FRegionCache;
  std::vector<int64_t> FCover;  // work array of the widening
  std::vector<std::pair<int64_t, int64_t>> FMarkRuns;  // work array of the widening: the marks' runs
};

}  // namespace kv
