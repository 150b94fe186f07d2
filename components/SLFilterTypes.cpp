#include "components/SLFilterTypes.h"

namespace kv {

void SLWindowCalculator::CalculateWindowForMult(bool, TSLExtendedWindowType, int32_t, double, void*, int32_t,
                                                double& WindowGain, POWRealComplex) {
  WindowGain = 0.0;
}

void SLWindowCalculator::CalculateOldWindow(bool, TSLWindowType, double, void*, int32_t, double& WindowGain,
                                            POWRealComplex) {
  WindowGain = 0.0;
}

const double* SLWindowCalculator::CosSumCoefficients(int32_t, int32_t& ACount) {
  ACount = 0;
  return nullptr;
}

int32_t BitCount(int32_t) { return 0; }

}  // namespace kv
