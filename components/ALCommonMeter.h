// Level meters: an interleaved PCM stream in, one value per channel and
// measuring period out, on a ranged output pin per channel and through the
// OnValueChange event.
//
// TALCommonMeter queues the incoming blocks, cuts them into periods of
// Period milliseconds, converts each channel of a period to single-precision
// floats and hands them to CalculateValues; in decibel mode the values become
// 20 log10(2 v / full scale) (full scale reads +6.02 dB), with the range
// -20 log10(full scale) .. +6.02 dB; in linear mode they stay in sample units
// with the range 0 .. full scale.
//
// A value goes out on its pin only when it differs from the pin's current
// value.  OnValueChange is called for every metered channel of every period:
// with stNone at once in the processing thread (and handed to the main thread
// as well), otherwise on the main thread, each queued call carrying the
// values of its own period; stSingleBuffer keeps only the newest pending
// call.  Every stream start clears the queue, the read position and the
// pending calls.
//
// Locks: the component lock is the pair of an input and an output lock.
// Periods are measured under the output lock; buffers and settings are
// replaced under the pair.  Pins deliver, and the event runs, with the
// meter's locks released.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "components/SLSynchronizeType.h"
#include "data/ALStreamTypes.h"
#include "data/LPComponents.h"

namespace kv {

enum TALValueMode : uint8_t { vmLinear, vmDecibel };

inline constexpr int32_t kMeterMaxChannels = 32;
using TALChannelReals = std::array<double, kMeterMaxChannels>;

class TALCommonMeter;
using TALMeterValueChangeEvent =
    std::function<void(TALCommonMeter* ASender, int32_t AChannel, double AValue, double AMin, double AMax)>;

// FIFO of the blocks waiting to be metered.  No lock of its own.
class TALMeterBufferQueue {
public:
  void Push(const TRef<IALAudioBuffer>& ABuffer);
  // Removes the first block, if any.
  void Pop();
  // Hands out the first block and removes it; false (and empty) when none.
  bool Pop(TRef<IALAudioBuffer>& ABuffer);
  // The block at AIndex; false (and empty) when AIndex is not below Count.
  bool GetBuffer(int32_t AIndex, TRef<IALAudioBuffer>& ABuffer) const;
  void Clear();
  int32_t Count() const { return int32_t(FBufferList.size()); }
  // Frames of every queued block, the consumed part of the first included.
  int64_t SamplesInBuffer() const { return FSamplesInBuffer; }

private:
  std::deque<TRef<IALAudioBuffer>> FBufferList;
  int64_t FSamplesInBuffer = 0;
};

class TALCommonMeter : public TLPInputOutputLockComponent {
public:
  explicit TALCommonMeter(TLockComponent* AOwner);
  ~TALCommonMeter() override;
  std::string ClassName() const override { return "TALCommonMeter"; }

  TALOWAudioSinkPin& InputPin() noexcept { return *FInputPin; }
  // One ranged real source per channel.
  TOWPinList& OutputPins() noexcept { return FOutputPins; }
  TOWRealRangedSourcePin* OutputPin(size_t AIndex) const;

  TALValueMode Mode() const { return LockedGet(*FLock, FMode); }
  void SetMode(TALValueMode AValue) { SetProperty(FMode, AValue); }
  int32_t CountChannels() const;
  // Clamped to 1..32.
  void SetCountChannels(int32_t AValue);
  TSLSynchronizeType SynchronizeType() const { return LockedGet(*FLock, FSynchronizeType); }
  void SetSynchronizeType(TSLSynchronizeType AValue) { SetProperty(FSynchronizeType, AValue); }
  // Measuring period in milliseconds.
  uint32_t Period() const { return LockedGet(*FLock, FTimePeriod); }
  void SetPeriod(uint32_t AValue) { SetTimePeriod(AValue); }
  TALMeterValueChangeEvent OnValueChange() const;
  void SetOnValueChange(TALMeterValueChangeEvent AValue);
  // Channels metered: min(output pins, channels of the stream).
  int32_t ActiveChannels() const { return LockedGet(*FLock, FRunningChannelCount); }

protected:
  void BeforeDestruction() override;

  virtual void AudioStreamStart(const TALWaveFormatExtensible* AFormat);
  virtual void AudioStreamStop();
  // Measures every complete period queued (caller holds the output lock).
  virtual void ProcessQueue();
  virtual void AllocateChannelBuffers();
  // Converts the next period of every metered channel into its float buffer.
  virtual void ConvertBlock();
  // Frames per period: Period * rate div 1000, at least 1.
  virtual uint32_t GetBlockSize();
  virtual void CalculateValues(TALChannelReals& AValues) = 0;
  virtual void SetTimePeriod(uint32_t AValue);

  TOWNotifyResult InputPinDispatch(const TOWOperationRef& AOperation);
  void GetChannelValues(TALChannelReals& AValues);
  // Runs AProc with the meter's locks released by the calling thread.
  template <class F>
  void CallUnlocked(F&& AProc) {
    ExecuteUnlockAll(*FOutputLock, [&] { ExecuteUnlockAll(*FInputLock, AProc); });
  }
  // The queued main-thread call: OnValueChange for channels 0..AUsed - 1.
  void RunValueEvents(const TALChannelReals& AValues, int32_t AUsed, double AMin, double AMax);
  float* ChannelBuffer(size_t AChannel);

  std::unique_ptr<TALOWAudioSinkPin> FInputPin;
  TOWPinList FOutputPins{true};
  TALValueMode FMode = vmLinear;
  TALWaveFormatExtensible FWaveFormat{};
  TSLSynchronizeType FSynchronizeType = stSingleBuffer;
  uint32_t FTimePeriod = 100;
  double FMax = 0.0;
  int64_t FLastBufferPos = 0;
  int32_t FRunningChannelCount = 0;
  std::vector<TRef<ISLBlockBuffer>> FInternalBuffers;
  TALMeterBufferQueue FBufferQueue;

private:
  void UpdateRunningChannelCount();
  mutable std::mutex FEventMutex;
  TALMeterValueChangeEvent FOnValueChange;
};

}  // namespace kv
