// The generator check boxes clicked on the running stream, shared by the
// window's tests on the loopback and on the sound server: the orders of
// clicks, how they are clicked, and what a stretch of the sound that plays
// afterwards holds (the tone, the noise, both, or digital silence), judged
// from the generators' definitions alone.
#pragma once

#include "window_test_support.h"

#include <QCheckBox>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace kvtest {

// ---------------------------------------------------------------- the clicks

enum TBox { bTone, bNoise };

inline QCheckBox* BoxOf(TfmMain& AForm, TBox ABox) {
  return ABox == bTone ? AForm.cbAudioGenSinusEnabled : AForm.cbAudioGenRandomEnabled;
}

enum class TGenSound { Silence, Tone, Noise, ToneAndNoise, Other };

inline const char* GenSoundName(TGenSound ASound) {
  switch (ASound) {
    case TGenSound::Silence: return "silence";
    case TGenSound::Tone: return "tone";
    case TGenSound::Noise: return "noise";
    case TGenSound::ToneAndNoise: return "tone and noise";
    default: return "something else";
  }
}

struct TClick {
  TBox Box;
  int Times;            // clicks in quick succession (the box toggles each time)
  TGenSound Expected;   // what plays afterwards
};

// An order of clicks, each from the window's start: the tone on, the noise off.
struct TSwitchOrder {
  const char* Name;
  std::vector<TClick> Clicks;
};

inline std::ostream& operator<<(std::ostream& AOut, const TSwitchOrder& AOrder) { return AOut << AOrder.Name; }

// Every sound after every other, by single clicks and by bursts of quick
// clicks (an even number leaves the box as it was).
inline const std::vector<TSwitchOrder>& SwitchOrders() {
  static const std::vector<TSwitchOrder> orders = {
      {"ToneOffThenOn", {{bTone, 1, TGenSound::Silence}, {bTone, 1, TGenSound::Tone}}},
      {"NoiseOnToneOffNoiseOffToneOn",
       {{bNoise, 1, TGenSound::ToneAndNoise},
        {bTone, 1, TGenSound::Noise},
        {bNoise, 1, TGenSound::Silence},
        {bTone, 1, TGenSound::Tone}}},
      {"BothOffThenNoiseThenTone",
       {{bTone, 1, TGenSound::Silence}, {bNoise, 1, TGenSound::Noise}, {bTone, 1, TGenSound::ToneAndNoise}}},
      {"QuickRepeatedClicks",
       {{bTone, 8, TGenSound::Tone},
        {bNoise, 5, TGenSound::ToneAndNoise},
        {bTone, 5, TGenSound::Noise},
        {bNoise, 3, TGenSound::Silence},
        {bTone, 3, TGenSound::Tone}}},
  };
  return orders;
}

// Clicks the box AClick.Times times in quick succession (0, 15 and 30 ms
// apart in turn, Qt's events handled meanwhile); answers what was done, for
// a trace.
inline std::string ClickQuickly(TfmMain& AForm, const TClick& AClick) {
  QCheckBox* box = BoxOf(AForm, AClick.Box);
  for (int i = 0; i < AClick.Times; ++i) {
    if (i > 0) ProcessEventsFor((i - 1) % 3 * 15);
    box->click();
  }
  return std::string(AClick.Box == bTone ? "tone" : "noise") + " box " + (box->isChecked() ? "ticked" : "unticked") +
         " (" + std::to_string(AClick.Times) + " clicks), expecting " + GenSoundName(AClick.Expected);
}

// Brings the boxes back to the window's start (the tone on, the noise off),
// by clicks.
inline void ClickBackToTheStart(TfmMain& AForm) {
  if (!AForm.cbAudioGenSinusEnabled->isChecked()) AForm.cbAudioGenSinusEnabled->click();
  if (AForm.cbAudioGenRandomEnabled->isChecked()) AForm.cbAudioGenRandomEnabled->click();
}

// Where a click is heard, in frames from its return: behind the output's
// frames in flight at that moment (AInFlight) and at most two blocks more
// (a pump on its way upstream at the click may still bring a block of the
// sound before it), then AAfter frames of what lies behind the output (a
// capture's own); never before AWithin, where it is heard on a quiet
// machine.  A producer that answered late on a loaded machine leaves the
// output above its level for a while (every block asked for is played).
inline size_t HeardWithin(int64_t AInFlight, size_t AWithin, size_t AAfter = 0) {
  constexpr size_t kBehindInFlight = 2 * 1024;
  return std::max(AWithin, static_cast<size_t>(std::max<int64_t>(0, AInFlight)) + kBehindInFlight + AAfter);
}

// ---------------------------------------------------------------- what the generators play

// The generators as the window sets them, at 48000 Hz in 16-bit units: the
// tone of 1000 Hz at amplitude 4095 (the level the window reads,
// 20 log10(4095 / 32767) dBFS), made of samples that lie less than one step
// from it; the noise uniform over the integers -20000 .. 20000; both summed;
// digital silence when neither runs.
constexpr double kGenTone = 4095.0;
constexpr double kGenNoiseBound = 20000.0;
// The noise's standard deviation: sqrt(((2 * 20000 + 1)^2 - 1) / 12).
inline const double kGenNoiseSigma = std::sqrt(((2 * kGenNoiseBound + 1) * (2 * kGenNoiseBound + 1) - 1) / 12);

// Stretches of 4800 samples: 100 periods of 1000 Hz at 48000 Hz.
constexpr size_t kGenSoundStretch = 4800;

// What a stretch holds: its largest magnitude, the amplitude of its 1000 Hz
// component (its projection on the tone over whole periods) and the RMS of
// what is left once that component is taken away.
struct TGenSoundFigures {
  bool Silent = true;
  double Peak = 0.0;
  double Amplitude = 0.0;
  double RestRms = 0.0;
};

// Over ALength samples from AFirst, a whole number of 1000 Hz periods.
inline TGenSoundFigures MeasureGenSound(const std::vector<double>& ASamples, size_t AFirst, size_t ALength) {
  const long double twoPi = 2 * 3.141592653589793238462643383279502884L;
  TGenSoundFigures f;
  long double re = 0, im = 0, energy = 0;
  for (size_t n = 0; n < ALength; ++n) {
    const double x = ASamples[AFirst + n];
    f.Silent = f.Silent && x == 0.0;
    f.Peak = std::max(f.Peak, std::fabs(x));
    re += x * std::cos(twoPi * static_cast<long double>(n % 48) / 48);
    im += x * std::sin(twoPi * static_cast<long double>(n % 48) / 48);
    energy += static_cast<long double>(x) * x;
  }
  const long double a = 2 * re / ALength, b = 2 * im / ALength;
  f.Amplitude = static_cast<double>(std::sqrt(a * a + b * b));
  // The component's share of the energy is its amplitude squared over two.
  const long double rest = energy / ALength - (a * a + b * b) / 2;
  f.RestRms = static_cast<double>(std::sqrt(std::max<long double>(0, rest)));
  return f;
}

// The bounds a stretch of N samples of each sound keeps, from the closed
// forms above.  The noise is random: its bounds are those it leaves less
// than once in 10^9 stretches.
struct TGenSoundBounds {
  explicit TGenSoundBounds(size_t N) {
    const double n = static_cast<double>(N);
    // The tone's samples lie less than one step from 4095 cos: the 1000 Hz
    // component moves by less than (2/N) sum |cos| = 4/pi, and its peak is
    // the sample nearest a crest, at most pi/48 (half a sample) away: an
    // integer less than a step below 4095 cos(pi/48) = 4086.2, so 4086 at
    // least.
    ToneLeast = kGenTone - 4.0 / 3.141592653589793;
    ToneMost = kGenTone + 0.01;  // the error's quadrature part adds at most 1.6 / 8190
    TonePeakLeast = std::floor(kGenTone * std::cos(3.141592653589793 / 48));
    // What the tone leaves is its quantisation error, less than one step.
    ToneRestMost = 1.0;
    // The noise's 1000 Hz component has a standard deviation of
    // sigma sqrt(2/N) per axis: its magnitude passes 6.44 of them (Rayleigh:
    // exp(-6.44^2 / 2) = 1e-9) that seldom.  Added to the tone, it moves the
    // tone's amplitude by as much at most.
    NoiseComponentMost = 6.44 * kGenNoiseSigma * std::sqrt(2.0 / n);
    // The mean square of N uniform samples has a relative standard
    // deviation of sqrt(0.8 / N): the RMS half that; six of them (1e-9).
    // Taking the 1000 Hz component away takes NoiseComponentMost^2 / 2 of
    // the noise's energy at most.
    const double spread = 6.0 * std::sqrt(0.8 / n) / 2.0;
    NoiseRestMost = kGenNoiseSigma * (1.0 + spread);
    NoiseRestLeast = std::sqrt(std::max(0.0, kGenNoiseSigma * kGenNoiseSigma * (1.0 - 2.0 * spread) -
                                                 NoiseComponentMost * NoiseComponentMost / 2.0));
    // None of N uniform samples reaching within 21/N of the bound happens
    // with probability (1 - 21/N)^N < e^-21.
    NoisePeakLeast = kGenNoiseBound * (1.0 - 21.0 / n);
  }
  double ToneLeast, ToneMost, TonePeakLeast, ToneRestMost;
  double NoiseComponentMost, NoiseRestLeast, NoiseRestMost, NoisePeakLeast;
};

inline std::string Describe(const TGenSoundFigures& AFigures) {
  std::ostringstream s;
  s.precision(8);
  s << "peak " << AFigures.Peak << ", 1000 Hz amplitude " << AFigures.Amplitude << ", RMS of the rest "
    << AFigures.RestRms;
  return s.str();
}

// Judges kGenSoundStretch samples of one channel at 48000 Hz from AFirst,
// with ASay set to what was measured.
inline TGenSound JudgeGenSound(const std::vector<double>& ASamples, size_t AFirst, std::string* ASay = nullptr) {
  static const TGenSoundBounds bound(kGenSoundStretch);
  const TGenSoundFigures f = MeasureGenSound(ASamples, AFirst, kGenSoundStretch);
  if (ASay) *ASay = Describe(f);
  if (f.Silent) return TGenSound::Silence;
  const bool noise = f.RestRms >= bound.NoiseRestLeast && f.RestRms <= bound.NoiseRestMost;
  if (!noise && f.RestRms < bound.ToneRestMost && f.Peak <= kGenTone && f.Peak >= bound.TonePeakLeast &&
      f.Amplitude >= bound.ToneLeast && f.Amplitude <= bound.ToneMost)
    return TGenSound::Tone;
  if (noise && f.Peak <= kGenNoiseBound + kGenTone &&
      std::fabs(f.Amplitude - kGenTone) <= bound.NoiseComponentMost + (kGenTone - bound.ToneLeast))
    return TGenSound::ToneAndNoise;
  if (noise && f.Peak <= kGenNoiseBound && f.Peak >= bound.NoisePeakLeast && f.Amplitude <= bound.NoiseComponentMost)
    return TGenSound::Noise;
  return TGenSound::Other;
}

// Empty when ACount stretches from AFirst on all hold AExpected, else what
// they hold.  The tone under the noise is judged once more over all of
// them, where the noise moves it sqrt(ACount) times less.
inline std::string GenSoundMismatch(const std::vector<double>& ASamples, size_t AFirst, int ACount,
                                    TGenSound AExpected) {
  if (ASamples.size() < AFirst + ACount * kGenSoundStretch) {
    return "only " + std::to_string(ASamples.size()) + " samples";
  }
  std::string why;
  for (int k = 0; k < ACount; ++k) {
    std::string say;
    const size_t first = AFirst + k * kGenSoundStretch;
    const TGenSound got = JudgeGenSound(ASamples, first, &say);
    if (got != AExpected) {
      why += "from sample " + std::to_string(first) + ": " + GenSoundName(got) + " (" + say + "); ";
    }
  }
  if (why.empty() && AExpected == TGenSound::ToneAndNoise && ACount > 1) {
    const size_t length = ACount * kGenSoundStretch;
    const TGenSoundBounds bound(length);
    const TGenSoundFigures f = MeasureGenSound(ASamples, AFirst, length);
    if (std::fabs(f.Amplitude - kGenTone) > bound.NoiseComponentMost + (kGenTone - bound.ToneLeast))
      why = "over " + std::to_string(length) + " samples from " + std::to_string(AFirst) + ": " + Describe(f);
  }
  return why;
}

// The left channel of 16-bit stereo frames.
inline std::vector<double> LeftOf16BitStereo(const std::vector<uint8_t>& ABytes) {
  std::vector<double> left(ABytes.size() / 4);
  for (size_t i = 0; i < left.size(); ++i) {
    left[i] = static_cast<int16_t>(static_cast<uint16_t>(ABytes[4 * i] | (ABytes[4 * i + 1] << 8)));
  }
  return left;
}

}  // namespace kvtest
