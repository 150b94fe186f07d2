// Queued signal sink pins: a pin that collects the buffers of one input
// stream until its owner (a component combining several inputs) takes exactly
// the samples one output block needs, stretched to the output block's length
// when the two differ.  The pin keeps its state in a TSLOWQueuedPinImpl that
// owns a locked FIFO of buffers; the owner drives that state.
#pragma once

#include <cmath>
#include <cstdint>
#include <memory>

#include "data/SLBufferQueue.h"
#include "data/SLStreamTypes.h"

namespace kv {

inline constexpr TGUID IID_IOWSLQueuedPin = TGUID::Parse("{AEE73535-9267-4CB2-ABF7-905245E0EB46}");

// Queue traits of the buffer interfaces: size in samples and the typed range copy.
template <class I>
struct TSLBufferTraits {
  using Item = TRef<I>;
  static uint32_t Size(const Item& AItem) { return AItem ? AItem->GetSize() : 0; }
  static void Copy(const Item& ASource, uint32_t ASourceIndex, const Item& ATarget, uint32_t ATargetIndex,
                   uint32_t ACount) {
    if (ACount == 0) return;
    ASource->CopyRange(int32_t(ASourceIndex), TRef<ISLDataBuffer>(ATarget), int32_t(ATargetIndex), int32_t(ACount));
  }
};

class IOWSLQueuedPin : public virtual IInterface {
public:
  virtual void StartRate(double ARate) = 0;
  virtual void AddBuffer(const TRef<ISLDataBuffer>& ABuffer) = 0;
  virtual void Stop() = 0;
  virtual void ClearStopping() = 0;
  virtual void StopFull() = 0;
  virtual bool IsRunning() = 0;
  virtual bool IsReady() = 0;
  virtual double GetRate() = 0;
  virtual void SetIsIgnored(bool AValue) = 0;
  virtual void SetIsDelayed(bool AValue) = 0;
  virtual bool IsIgnored() = 0;
  virtual bool IsDelayed() = 0;
  virtual bool IsEnabled() = 0;
  virtual bool IsStartReady() = 0;
  virtual int32_t CalculateSampleCount(int32_t ABufferSize, float ACalculatedRate) = 0;
  virtual int32_t GetSizeForRate(float ACalculatedRate) = 0;
  virtual int32_t GetFirstBufferSizeForRate(float ACalculatedRate) = 0;
};

// Round(AValue), half to even, as a sample count; 0 for a value that is not
// a finite non-negative count.
int32_t SLRoundCount(double AValue) noexcept;

template <class I>
class TSLOWQueuedPinImpl final : public IOWSLQueuedPin {
public:
  using TQueue = TSLBufferQueue<TSLBufferTraits<I>>;

  explicit TSLOWQueuedPinImpl(TOWPin* APin) : FPin(APin) {}

  void StartRate(double ARate) override {
    FRate = ARate;
    FRunning = true;
    FStopping = FDelayed = FIgnored = false;
  }
  void AddBuffer(const TRef<ISLDataBuffer>& ABuffer) override {
    // The real queue keeps real buffers only: its owner adds real views.
    TRef<I> item = ABuffer.As<I>();
    if (item) FBufferQueue.Push(item);
  }
  void Stop() override {
    FDelayed = FIgnored = true;
    FStreaming = FStopping = false;
  }
  void ClearStopping() override {
    FStopping = FDelayed = FIgnored = false;
    ClearBuffers();
  }
  void StopFull() override {
    Stop();
    FRunning = false;
  }
  bool IsRunning() override { return FRunning; }
  bool IsReady() override { return GetCollectedSamples() >= FNeddedSamples; }
  double GetRate() override { return FRate; }
  void SetIsIgnored(bool AValue) override { FIgnored = AValue; }
  void SetIsDelayed(bool AValue) override { FDelayed = AValue; }
  bool IsIgnored() override { return FIgnored; }
  bool IsDelayed() override { return FDelayed; }
  bool IsEnabled() override { return FEnabled; }
  bool IsStartReady() override { return true; }
  // Input samples one output block of ABufferSize samples at ACalculatedRate needs.
  int32_t CalculateSampleCount(int32_t ABufferSize, float ACalculatedRate) override {
    const double out = double(ACalculatedRate);
    FNeddedSamples = out > 0.0 ? uint32_t(SLRoundCount(double(ABufferSize) * FRate / out)) : 0;
    return int32_t(FNeddedSamples);
  }
  // Output samples the queued input samples make at ACalculatedRate:
  // Round(collected * ACalculatedRate / rate).  The needed count becomes the
  // input samples that output length takes, never more than are queued.
  int32_t GetSizeForRate(float ACalculatedRate) override {
    const uint32_t collected = GetCollectedSamples();
    const double out = double(ACalculatedRate);
    if (!(FRate > 0.0) || !(out > 0.0)) {
      FNeddedSamples = 0;
      return 0;
    }
    const int32_t size = SLRoundCount(double(collected) * out / FRate);
    uint32_t needed = uint32_t(SLRoundCount(double(size) * FRate / out));
    if (needed > collected) needed = collected;
    FNeddedSamples = needed;
    return size;
  }
  int32_t GetFirstBufferSizeForRate(float ACalculatedRate) override {
    return CalculateSampleCount(GetFirstBufferSize(), ACalculatedRate);
  }

  void ClearBuffers() { FBufferQueue.Clear(); }
  void PrepareStop() {
    if (FRunning) FStopping = true;
  }
  bool IsStopping() const { return FStopping; }
  bool IsActive() const { return FIgnored || (FPin && FPin->IsConnected() && FStreaming); }
  int32_t GetFirstBufferSize() const { return FBufferQueue.GetFirstBufferSize(); }
  TRef<I> GetFirstBuffer() { return FBufferQueue.GetFirstBuffer(); }
  uint32_t GetCollectedSamples() const { return FBufferQueue.GetCollectedSamples(); }
  uint32_t NeededSamples() const { return FNeddedSamples; }
  bool Served() const { return FServed; }
  void SetServed(bool AValue) { FServed = AValue; }
  TQueue& BufferQueue() { return FBufferQueue; }

private:
  TOWPin* FPin;  // not counted
  uint32_t FNeddedSamples = 0;
  TQueue FBufferQueue;
  bool FRunning = false;
  bool FDelayed = false;
  bool FIgnored = false;
  bool FStreaming = false;
  bool FEnabled = false;
  bool FStopping = false;
  bool FServed = false;
  double FRate = 0.0;
};

using TSLOWQueuedRealPinImpl = TSLOWQueuedPinImpl<ISLRealBuffer>;
using TSLOWQueuedDataPinImpl = TSLOWQueuedPinImpl<ISLDataBuffer>;

// Nearest-sample stretch of the N samples of ASource onto the M samples of
// ATarget: output i reads input Round(i * (N - 1) / M) (positions accumulated
// by repeated addition, half to even), limited to N - 1.
void SLStretchReal(const TRef<ISLRealBuffer>& ASource, const TRef<ISLRealBuffer>& ATarget);

class TSLOWQueuedRealSinkPin : public TSLOWRealSinkPin {
public:
  TSLOWQueuedRealSinkPin(IOWPinOwner* AOwner, TOWBasicPinNotificationEvent AOperationEvent, IBasicLock* AOwnerLock);
  TSLOWQueuedRealPinImpl& Queue() noexcept { return *FQueue; }
  TRef<IOWSLQueuedPin> QueueIntf() const noexcept { return FQueueIntf; }
  // Fills ABuffer (the output block, M samples) from the queue: zeros when the
  // needed count is 0; the popped samples when it equals M; else the needed
  // samples stretched to M.  Samples the queue cannot supply read as 0.
  void StretchLoadBuffer(const TRef<ISLRealBuffer>& ABuffer);

private:
  TSLOWQueuedRealPinImpl* FQueue;
  TRef<IOWSLQueuedPin> FQueueIntf;
};

class TSLOWQueuedIntegerRealSinkPin : public TSLOWComboRealIntSinkPin {
public:
  TSLOWQueuedIntegerRealSinkPin(IOWPinOwner* AOwner, TOWBasicPinNotificationEvent AOperationEvent,
                                IBasicLock* AOwnerLock);
  TSLOWQueuedDataPinImpl& Queue() noexcept { return *FQueue; }
  TRef<IOWSLQueuedPin> QueueIntf() const noexcept { return FQueueIntf; }
  // As StretchLoadBuffer, creating the output of ASize samples itself: real
  // or integer after the link's type; any other link type leaves AValue and
  // the queue alone.
  void StretchLoadBufferSize(uint32_t ASize, TRef<ISLDataBuffer>& AValue);

private:
  TSLOWQueuedDataPinImpl* FQueue;
  TRef<IOWSLQueuedPin> FQueueIntf;
};

class TSLOWComboRealIntComplexPairedQueuedSinkPin : public TSLOWComboRealIntComplexPairedSinkPin {
public:
  TSLOWComboRealIntComplexPairedQueuedSinkPin(IOWPinOwner* AOwner, TOWBasicPinNotificationEvent AOperationEvent,
                                              IBasicLock* AOwnerLock);
  TSLOWQueuedDataPinImpl& Queue() noexcept { return *FQueue; }
  TRef<IOWSLQueuedPin> QueueIntf() const noexcept { return FQueueIntf; }

private:
  TSLOWQueuedDataPinImpl* FQueue;
  TRef<IOWSLQueuedPin> FQueueIntf;
};

}  // namespace kv
