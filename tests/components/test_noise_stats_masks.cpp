// Widening of the level regions by the window kernel: the integer dilation
// the statistics use against the two-transform construction (marks and
// kernel mask taken to the time domain as real half-spectra, multiplied,
// transformed back and thresholded at 2^-52), for every window type at
// Order 10, real and complex kernels.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "components/SLFilterTypes.h"
#include "components/SLNoiseStatsCalc.h"
#include "kernels/ipps.h"

using namespace kv;

namespace {

constexpr int kOrder = 10;
constexpr int64_t kMaskN = int64_t{1} << kOrder;
constexpr double kEps = 2.220446049250313e-16;

struct WindowCase {
  TSLExtendedWindowType Type;
  double Alpha;
  double Threshold;  // as the statistics set it with the type
  const char* Name;
};

const WindowCase kWindows[] = {
    {xwtNone, 1.0, 0.0, "None"},          {xwtRect, 1.0, 0.0, "Rect"},
    {xwtBartlett, 1.0, 1e-5, "Bartlett"}, {xwtBlackman, 1.0, 1e-5, "Blackman"},
    {xwtHamming, 1.0, 1e-5, "Hamming"},   {xwtHanning, 1.0, 1e-5, "Hanning"},
    {xwtKaiser, 0.1, 1e-5, "Kaiser"},     {xwtCosSum, 1.0, 0.0, "CosSum"},
    {xwtFlatTop, 1.0, 1e-4, "FlatTop"},
};

// The two-transform construction over complex mask arrays (real part = flag).
class TransformWidening {
public:
  TransformWidening() { ippsFFTInitAlloc_R_64f(&FSpec, kOrder, IPP_FFT_NODIV_BY_ANY, ippAlgHintAccurate); }
  ~TransformWidening() { ippsFFTFree_R_64f(FSpec); }

  // Time image of a mask read as the packed half-spectrum of bins 0..N/2, / N.
  std::vector<double> Signal(const std::vector<uint8_t>& AMask) const {
    std::vector<Ipp64fc> m(kMaskN);
    for (int64_t k = 0; k < kMaskN; ++k) m[k] = {AMask[k] ? 1.0 : 0.0, 0.0};
    std::vector<double> s(kMaskN);
    ippsFFTInv_CCSToR_64f(reinterpret_cast<const Ipp64f*>(m.data()), s.data(), FSpec, nullptr);
    ippsMulC_64f_I(1.0 / kMaskN, s.data(), kMaskN);
    return s;
  }

  std::vector<uint8_t> Widen(const std::vector<uint8_t>& AMarks, const std::vector<double>& AKernelSignal) const {
    std::vector<double> x = Signal(AMarks);
    ippsMul_64f_I(AKernelSignal.data(), x.data(), kMaskN);
    std::vector<Ipp64fc> spectrum(kMaskN);
    ippsFFTFwd_RToCCS_64f(x.data(), reinterpret_cast<Ipp64f*>(spectrum.data()), FSpec, nullptr);
    ippsConjCcs_64fc_I(spectrum.data(), kMaskN);
    std::vector<uint8_t> out(kMaskN);
    for (int64_t k = 0; k < kMaskN; ++k) out[k] = spectrum[k].re >= kEps ? 1 : 0;
    return out;
  }

private:
  IppsFFTSpec_R_64f* FSpec = nullptr;
};

void Mark(std::vector<uint8_t>& AMask, int64_t ACenter, int64_t AWidth) {
  for (int64_t i = std::max<int64_t>(ACenter - AWidth, 0); i <= ACenter + AWidth && i < kMaskN; ++i) {
    AMask[i] = 1;
    AMask[(kMaskN - i) % kMaskN] = 1;
  }
}

// Mark sets as the levels use them: a fundamental, DC with the fundamental,
// harmonics (some folded), near DC and Nyquist, and scattered bins.
std::vector<std::vector<uint8_t>> MarkSets() {
  std::vector<std::vector<uint8_t>> sets;
  auto fresh = [] { return std::vector<uint8_t>(kMaskN, 0); };
  for (int64_t fund : {1, 4, 21, 100, 508, 511, 512}) {
    auto m = fresh();
    Mark(m, fund, 3);
    sets.push_back(m);
    auto sinad = fresh();
    Mark(sinad, 0, 3);
    Mark(sinad, fund, 3);
    sinad[0] = sinad[fund % kMaskN] = sinad[(kMaskN - fund) % kMaskN] = 1;
    sets.push_back(sinad);
  }
  auto snr = fresh();
  Mark(snr, 0, 3);
  for (int64_t b : {150, 300, 450, 424, 274, 124, 26, 176}) Mark(snr, b, 3);
  sets.push_back(snr);
  std::mt19937 gen(7);
  for (int round = 0; round < 6; ++round) {
    auto m = fresh();
    for (int i = 0; i < 3 + 4 * round; ++i) Mark(m, std::uniform_int_distribution<int64_t>(0, kMaskN / 2)(gen), round % 3);
    sets.push_back(m);
  }
  return sets;
}

class WideningParam : public ::testing::TestWithParam<std::tuple<WindowCase, bool>> {};

}  // namespace

TEST_P(WideningParam, DilationMatchesTwoTransforms) {
  const auto& [w, complex] = GetParam();
  std::vector<TOWRealComplex> kernel(kMaskN);
  std::vector<TOWRealComplex> factors(kMaskN);  // room for complex factors; real ones use the first half
  double gain = 0.0;
  SLWindowCalculator::CalculateWindowForMult(complex, w.Type, 4, w.Alpha, factors.data(), kOrder, gain, kernel.data());

  // The kernel mask as the statistics build it (xwtNone measures as the
  // rectangular window: bin 0 alone).
  TSLNoiseStatsEngine engine;
  engine.Allocate(kMaskN);
  engine.SetKernel(w.Type == xwtNone ? nullptr : kernel.data(), w.Threshold);
  const std::vector<uint8_t> kernelMask = engine.KernelMask();
  int64_t support = 0;
  for (uint8_t m : kernelMask) support += m;
  ASSERT_GE(support, 1);
  if (w.Type > xwtRect) {
    EXPECT_GE(support, 3) << w.Name;
  }

  TransformWidening transforms;
  const std::vector<double> kernelSignal = transforms.Signal(kernelMask);
  for (const auto& marks : MarkSets()) {
    std::vector<uint8_t> dilated(kMaskN);
    DilateBinMask(marks.data(), kernelMask.data(), kMaskN, dilated.data());
    const std::vector<uint8_t> widened = transforms.Widen(marks, kernelSignal);
    EXPECT_EQ(dilated, widened) << w.Name << (complex ? " complex" : " real") << ", kernel support " << support;
  }
}

INSTANTIATE_TEST_SUITE_P(
    EveryWindow, WideningParam, ::testing::Combine(::testing::ValuesIn(kWindows), ::testing::Bool()),
    [](const ::testing::TestParamInfo<std::tuple<WindowCase, bool>>& AInfo) {
      return std::string(std::get<0>(AInfo.param).Name) + (std::get<1>(AInfo.param) ? "Complex" : "Real");
    });

// The dilation by hand: bins within the kernel's reach of a mark, across the
// wrap at bin 0; a kernel covering every bin selects everything.
TEST(Widening, SmallCases) {
  const int64_t n = 16;
  std::vector<uint8_t> kernel(n, 0), marks(n, 0), out(n);
  kernel[0] = kernel[1] = kernel[15] = 1;  // support -1..1
  marks[0] = marks[5] = marks[11] = 1;
  DilateBinMask(marks.data(), kernel.data(), n, out.data());
  EXPECT_EQ(out, (std::vector<uint8_t>{1, 1, 0, 0, 1, 1, 1, 0, 0, 0, 1, 1, 1, 0, 0, 1}));

  std::vector<uint8_t> all(n, 1);
  std::vector<uint8_t> one(n, 0);
  one[3] = one[13] = 1;
  DilateBinMask(one.data(), all.data(), n, out.data());
  EXPECT_EQ(out, all);

  std::vector<uint8_t> none(n, 0);
  DilateBinMask(none.data(), kernel.data(), n, out.data());
  EXPECT_EQ(out, none);
}
