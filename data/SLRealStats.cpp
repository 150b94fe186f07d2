// Real, integer and complex buffer members over the statistics, correlation,
// exponential and generator kernels.
#include "data/SLBufferKernels.h"
#include "data/SLSimpleDataBuffer.h"

namespace kv {

namespace {
[[noreturn]] void Pending() { throw EAbstractError(); }
}  // namespace

void TSLRealBuffer::VectorJaehne(double) { Pending(); }
double TSLRealBuffer::Dot(const TRef<ISLRealBuffer>&) { Pending(); }
void TSLRealBuffer::AutoCorr(const TRef<ISLRealBuffer>&, TSLAutoCorrType) { Pending(); }
void TSLRealBuffer::CrossCorr(const TRef<ISLRealBuffer>&, const TRef<ISLRealBuffer>&, int32_t) { Pending(); }
void TSLRealBuffer::Exp() { Pending(); }
void TSLRealBuffer::ExpFrom(const TRef<ISLRealBuffer>&) { Pending(); }
void TSLRealBuffer::Ln() { Pending(); }
void TSLRealBuffer::LnFrom(const TRef<ISLRealBuffer>&) { Pending(); }
double TSLRealBuffer::Mean() { Pending(); }
double TSLRealBuffer::StdDev() { Pending(); }
void TSLRealBuffer::Convolve(const TRef<ISLRealBuffer>&, const TRef<ISLRealBuffer>&) { Pending(); }
double TSLRealBuffer::Norm(const TRef<ISLRealBuffer>&, TSLNormType) { Pending(); }
double TSLRealBuffer::GetMinValue() { Pending(); }
double TSLRealBuffer::GetMaxValue() { Pending(); }
double TSLRealBuffer::GetMinIndex(int32_t&) { Pending(); }
double TSLRealBuffer::GetMaxIndex(int32_t&) { Pending(); }
double TSLRealBuffer::GetMin(int32_t, int32_t) { Pending(); }
double TSLRealBuffer::GetMax(int32_t, int32_t) { Pending(); }
int32_t TSLIntegerBuffer::Dot(const TRef<ISLIntegerBuffer>&) { Pending(); }
TOWRealComplex TSLComplexBuffer::Dot(const TRef<ISLComplexBuffer>&) { Pending(); }
void TSLComplexBuffer::AutoCorr(const TRef<ISLComplexBuffer>&, TSLAutoCorrType) { Pending(); }
void TSLComplexBuffer::CrossCorr(const TRef<ISLComplexBuffer>&, const TRef<ISLComplexBuffer>&, int32_t) { Pending(); }

}  // namespace kv
