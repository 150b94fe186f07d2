/*
 * Carries the sample arithmetic of the queued sink pins: rounding of rates to sample counts,
 * nearest-sample stretching, and the two loaders that pop a needed count of samples from a pin's
 * queue into an output block. Each pin constructor builds its queue state through NewImpl, and the
 * loaders read the needed count that the owner set on that state beforehand.
 */
#include "data/SLMultiInput.h"

#include <limits>

namespace kv {

int32_t SLRoundCount(double AValue) noexcept {
  // NaN, zero, negatives and -infinity give 0 (the negated comparison also catches NaN); +infinity
  // and counts at or above the int32 maximum saturate to that maximum.
  if (std::isnan(AValue) || !(AValue > 0.0)) return 0;
  const double r = std::nearbyint(AValue);
  if (r >= double(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
  return int32_t(r);
}

void SLStretchReal(const TRef<ISLRealBuffer>& ASource, const TRef<ISLRealBuffer>& ATarget) {
  const uint32_t n = ASource->GetSize();
  const uint32_t m = ATarget->GetSize();
  if (m == 0) return;
  if (n == 0) {
    ATarget->Zero();
    return;
  }
  // Positions advance by (n - 1) / m, so the largest is (m - 1)(n - 1) / m, below n - 1; for n = 5
  // and m = 8 the step is 0.5 and the positions run 0, 0.5, ..., 3.5.
  const double step = double(n - 1) / double(m);
  const double* in = ASource->Read();
  double* out = ATarget->Write();
  double position = 0.0;
  for (uint32_t i = 0; i < m; ++i) {
    out[i] = in[SLStretchClampIndex(position, n)];
    position += step;
  }
}

namespace {
template <class TImpl>
TImpl* NewImpl(TOWPin* APin, TRef<IOWSLQueuedPin>& AIntf) {
  // The counted reference stored in AIntf keeps the implementation alive; the raw pointer returned
  // is valid only while that reference is.
  auto* impl = new TImpl(APin);
  AIntf = TRef<IOWSLQueuedPin>(impl);
  return impl;
}
}  // namespace

TSLOWQueuedRealSinkPin::TSLOWQueuedRealSinkPin(IOWPinOwner* AOwner, TOWBasicPinNotificationEvent AOperationEvent,
                                               IBasicLock* AOwnerLock)
    : TSLOWRealSinkPin(AOwner, AOwnerLock, std::move(AOperationEvent)) {
  FQueue = NewImpl<TSLOWQueuedRealPinImpl>(this, FQueueIntf);
}

void TSLOWQueuedRealSinkPin::StretchLoadBuffer(const TRef<ISLRealBuffer>& ABuffer) {
  if (!ABuffer) return;
  const uint32_t n = FQueue->NeededSamples();
  const uint32_t m = ABuffer->GetSize();
  if (n == 0) {
    ABuffer->Zero();
    return;
  }
  if (m == n) {
    if (!FQueue->BufferQueue().Pop(ABuffer)) ABuffer->Zero();
    return;
  }
  // The temporary starts as n zeros and Pop's result is not checked, so whatever the queue could
  // not fill stays zero and is spread by the stretch.
  TRef<ISLRealBuffer> tmp = TSLRealBuffer::CreateValue(0.0, n);
  FQueue->BufferQueue().Pop(tmp);
  SLStretchReal(tmp, ABuffer);
}

TSLOWQueuedIntegerRealSinkPin::TSLOWQueuedIntegerRealSinkPin(IOWPinOwner* AOwner,
                                                             TOWBasicPinNotificationEvent AOperationEvent,
                                                             IBasicLock* AOwnerLock)
    : TSLOWComboRealIntSinkPin(AOwner, AOwnerLock, std::move(AOperationEvent)) {
  FQueue = NewImpl<TSLOWQueuedDataPinImpl>(this, FQueueIntf);
}

void TSLOWQueuedIntegerRealSinkPin::StretchLoadBufferSize(uint32_t ASize, TRef<ISLDataBuffer>& AValue) {
  const uint32_t n = FQueue->NeededSamples();
  if (n == 0) {
    AValue = TRef<ISLDataBuffer>(TSLRealBuffer::CreateValue(0.0, ASize));
    return;
  }
  TOWPin* source = SourcePin();
  // A pin with no source, or a link of neither stream type, returns below with AValue and the
  // queue untouched; the n == 0 case above answers real zeros before the type is known.
  std::optional<TGUID> type = source ? LinkDataType(*source) : std::nullopt;
  bool real;
  if (type && *type == IID_IOWSLRealStream) real = true;
  else if (type && *type == IID_IOWSLIntegerStream) real = false;
  else return;
  auto make = [real](uint32_t ASamples) {
    return real ? TRef<ISLDataBuffer>(TSLRealBuffer::CreateValue(0.0, ASamples))
                : TRef<ISLDataBuffer>(TSLIntegerBuffer::CreateValue(0, ASamples));
  };
  if (ASize == n) {
    AValue = make(ASize);
    FQueue->BufferQueue().Pop(AValue);
    return;
  }
  TRef<ISLDataBuffer> tmp = make(n);
  FQueue->BufferQueue().Pop(tmp);
  AValue = make(ASize);
  // A zero-length output has already consumed the needed samples from the queue.
  if (ASize == 0) return;
  // Same stretch as SLStretchReal: for n = 3 and ASize = 6 the step is 1/3 and the positions run
  // 0, 1/3, ..., 5/3.
  const double step = double(n - 1) / double(ASize);
  double position = 0.0;
  if (real) {
    auto in = tmp.As<ISLRealBuffer>();
    auto out = AValue.As<ISLRealBuffer>();
    const double* src = in->Read();
    double* dst = out->Write();
    for (uint32_t i = 0; i < ASize; ++i, position += step) dst[i] = src[SLStretchClampIndex(position, n)];
  } else {
    auto in = tmp.As<ISLIntegerBuffer>();
    auto out = AValue.As<ISLIntegerBuffer>();
    const int32_t* src = in->Read();
    int32_t* dst = out->Write();
    for (uint32_t i = 0; i < ASize; ++i, position += step) dst[i] = src[SLStretchClampIndex(position, n)];
  }
}

TSLOWComboRealIntComplexPairedQueuedSinkPin::TSLOWComboRealIntComplexPairedQueuedSinkPin(
    IOWPinOwner* AOwner, TOWBasicPinNotificationEvent AOperationEvent, IBasicLock* AOwnerLock)
    : TSLOWComboRealIntComplexPairedSinkPin(AOwner, AOwnerLock, std::move(AOperationEvent)) {
  FQueue = NewImpl<TSLOWQueuedDataPinImpl>(this, FQueueIntf);
}

}  // namespace kv
