// Shared helpers of the noise statistics tests: synthetic frames, a long
// double reference DFT and the reference data written by
// data/gen_noise_stats.py.
#pragma once

#include <charconv>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <ostream>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

#include "data/SLSimpleDataBuffer.h"
#include "source_file_support.h"

namespace kvtest {

using kv::TOWRealComplex;

struct Tone {
  double Bin;
  double Amplitude;
  double Phase;
};

// x[n] = dc + sum A cos(2 pi f n / N + p) + noise * (u_n - 0.5), u_n from a
// 32-bit LCG seeded with ASeed; rounded half to even when AQuantise.
inline std::vector<double> MakeFrame(int64_t AN, const std::vector<Tone>& ATones, double ADc, double ANoise,
                                     uint32_t ASeed, bool AQuantise) {
  std::vector<double> x(static_cast<size_t>(AN), ADc);
  for (const Tone& t : ATones)
    for (int64_t n = 0; n < AN; ++n)
      x[n] += t.Amplitude * std::cos(2.0 * std::numbers::pi * t.Bin * static_cast<double>(n) / static_cast<double>(AN) +
                                     t.Phase);
  if (ANoise != 0.0) {
    uint32_t s = ASeed;
    for (int64_t n = 0; n < AN; ++n) {
      s = 1664525u * s + 1013904223u;
      x[n] += ANoise * (static_cast<double>(s) / 4294967296.0 - 0.5);
    }
  }
  if (AQuantise)
    for (double& v : x) v = std::nearbyint(v);
  return x;
}

// Adds to AX (N samples) noise that is white by construction: a line on
// every bin of the N-point spectrum, each of power p = 10^(ADb/10) / N of a
// full-scale sine's (AFullScale), so together 10^(ADb/10): a level of
// AFullScale sqrt(p/2) (bin 0), AFullScale sqrt(p/2) (-1)^n (bin N/2), and for
// bins k = 1..N/2-1 AFullScale sqrt(2p) cos(2 pi k n / N + phase), the phase
// 2 pi u_k from the generator of MakeFrame in bin order, or a quarter turn
// from the phase of a tone of ATones on that very bin (their powers add).
inline void AddWhiteLines(std::vector<double>& AX, const std::vector<Tone>& ATones, double ADb, double AFullScale,
                          uint32_t ASeed) {
  const int64_t n = static_cast<int64_t>(AX.size());
  const double p = std::pow(10.0, ADb / 10.0) / static_cast<double>(n);
  const double level = AFullScale * std::sqrt(p / 2.0), amplitude = AFullScale * std::sqrt(2.0 * p);
  for (int64_t i = 0; i < n; ++i) AX[i] += level + level * std::cos(std::numbers::pi * static_cast<double>(i));
  uint32_t s = ASeed;
  for (int64_t k = 1; k < n / 2; ++k) {
    s = 1664525u * s + 1013904223u;
    double phase = 2.0 * std::numbers::pi * (static_cast<double>(s) / 4294967296.0);
    for (const Tone& t : ATones)
      if (t.Bin == static_cast<double>(k)) phase = t.Phase + std::numbers::pi / 2.0;
    for (int64_t i = 0; i < n; ++i)
      AX[i] += amplitude * std::cos(2.0 * std::numbers::pi * static_cast<double>(k) * static_cast<double>(i) /
                                        static_cast<double>(n) +
                                    phase);
  }
}

// Window factors: the symmetric windows (period N - 1); a Kaiser window too
// large to be made (factors 1); the 7-term minimum-sidelobe cosine sum,
// periodic (period N), scaled to a mean of 1.
enum RefWindow { rwRect = 1, rwHamming = 4, rwHann = 5, rwKaiserRefused = 6, rwCosSum7 = 7 };
inline constexpr long double kCosSum7[7] = {0.2712203605850388L,  0.4334446123274422L,  0.2180041228929303L,
                                            0.06578534329560609L, 0.01076186730534183L, 0.0007700127105808265L,
                                            1.368088305992921e-05L};
inline std::vector<double> RefWindowFactors(int ATypeOrdinal, int64_t AN) {
  std::vector<double> w(static_cast<size_t>(AN), 1.0);
  for (int64_t n = 0; n < AN; ++n) {
    const long double c = std::cos(2.0L * std::numbers::pi_v<long double> * n / (AN - 1));
    if (ATypeOrdinal == rwHann) w[n] = static_cast<double>(0.5L - 0.5L * c);
    if (ATypeOrdinal == rwHamming) w[n] = static_cast<double>(0.54L - 0.46L * c);
    if (ATypeOrdinal == rwCosSum7) {
      long double v = 0;
      for (int k = 0; k < 7; ++k)
        v += (k % 2 ? -1 : 1) * kCosSum7[k] / kCosSum7[0] * std::cos(2.0L * std::numbers::pi_v<long double> * k * n / AN);
      w[n] = static_cast<double>(v);
    }
  }
  return w;
}

// The cosine sum's kernel as the window calculator defines it: a_k / (2 a0)
// with alternating signs at bins k and N - k, bin 0 one, every other bin 0.
inline std::vector<TOWRealComplex> RefCosSum7Kernel(int64_t AN) {
  std::vector<TOWRealComplex> k(static_cast<size_t>(AN), TOWRealComplex{0.0, 0.0});
  k[0] = {1.0, 0.0};
  for (int64_t i = 1; i < 7; ++i) {
    const double v = static_cast<double>((i % 2 ? -1 : 1) * kCosSum7[i] / (2 * kCosSum7[0]));
    k[static_cast<size_t>(i)] = k[static_cast<size_t>(AN - i)] = {v, 0.0};
  }
  return k;
}

// Direct DFT in long double: X[k] = AScale * sum x[n] e^(-2 pi i k n / N).
inline std::vector<TOWRealComplex> RefDft(const std::vector<double>& AX, long double AScale) {
  const int64_t n = static_cast<int64_t>(AX.size());
  std::vector<long double> c(static_cast<size_t>(n)), s(static_cast<size_t>(n));
  for (int64_t m = 0; m < n; ++m) {
    const long double a = 2.0L * std::numbers::pi_v<long double> * m / n;
    c[m] = std::cos(a);
    s[m] = std::sin(a);
  }
  std::vector<TOWRealComplex> out(static_cast<size_t>(n));
  for (int64_t k = 0; k < n; ++k) {
    long double re = 0, im = 0;
    int64_t idx = 0;
    for (int64_t j = 0; j < n; ++j) {
      re += AX[j] * c[idx];
      im -= AX[j] * s[idx];
      idx += k;
      if (idx >= n) idx -= n;
    }
    out[k] = {static_cast<double>(re * AScale), static_cast<double>(im * AScale)};
  }
  return out;
}

// Spectrum as the statistics analyse it: windowed, / N, times sqrt 2 / full scale.
inline std::vector<TOWRealComplex> RefSpectrum(const std::vector<double>& AX, const std::vector<double>& AW,
                                               double AFullScale) {
  std::vector<double> xw(AX.size());
  for (size_t i = 0; i < AX.size(); ++i) xw[i] = AX[i] * AW[i];
  return RefDft(xw, std::sqrt(2.0L) / (static_cast<long double>(AX.size()) * AFullScale));
}

// ---------------------------------------------------------------- reference data

struct RefCase {
  std::string Name;
  std::map<std::string, std::string> Params;
  std::map<std::string, std::vector<double>> Values;

  double Param(const std::string& AKey) const { return ParseDouble(Params.at(AKey)); }
  double Value(const std::string& AKey) const { return Values.at(AKey).at(0); }

  static double ParseDouble(const std::string& AText) {
    double v = 0.0;
    std::from_chars(AText.data(), AText.data() + AText.size(), v);
    return v;
  }
  // "bin:amplitude:phase,..."
  std::vector<Tone> Tones() const {
    std::vector<Tone> tones;
    std::stringstream list(Params.at("tones"));
    std::string item;
    while (std::getline(list, item, ',')) {
      std::stringstream parts(item);
      std::string b, a, p;
      std::getline(parts, b, ':');
      std::getline(parts, a, ':');
      std::getline(parts, p, ':');
      tones.push_back({ParseDouble(b), ParseDouble(a), ParseDouble(p)});
    }
    return tones;
  }
  // The frame the case describes: its uniform noise, or its white lines
  // ("white", AddWhiteLines), rounded unless "quantise" is 0.
  std::vector<double> Frame() const {
    const bool white = Params.count("white") != 0;
    const bool quantise = Params.count("quantise") == 0 || Param("quantise") != 0.0;
    std::vector<double> x = MakeFrame(static_cast<int64_t>(Param("n")), Tones(), Param("dc"),
                                      white ? 0.0 : Param("noise"), static_cast<uint32_t>(Param("seed")), false);
    if (white) AddWhiteLines(x, Tones(), Param("white"), (Param("max") - Param("min")) / 2, static_cast<uint32_t>(Param("seed")));
    if (quantise)
      for (double& v : x) v = std::nearbyint(v);
    return x;
  }
};

// Test names and messages show a case by its name.
inline void PrintTo(const RefCase& ACase, std::ostream* AOut) { *AOut << ACase.Name; }

inline std::filesystem::path DataDir() { return SourceRelative(__FILE__, "data"); }

inline std::vector<RefCase> LoadRefCases() {
  std::vector<RefCase> cases;
  std::ifstream in(DataDir() / "noise_stats_ref.txt");
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::stringstream ss(line);
    std::string first;
    ss >> first;
    if (first == "case") {
      RefCase c;
      ss >> c.Name;
      std::string kv;
      while (ss >> kv) {
        const auto eq = kv.find('=');
        c.Params[kv.substr(0, eq)] = kv.substr(eq + 1);
      }
      cases.push_back(std::move(c));
      continue;
    }
    std::string key, v;
    ss >> key;
    std::vector<double>& values = cases.back().Values[key];
    while (ss >> v) values.push_back(RefCase::ParseDouble(v));
  }
  return cases;
}

}  // namespace kvtest
