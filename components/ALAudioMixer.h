// The audio mixer: sums several PCM audio streams into one.
//
// Each input is a channel item (TALAudioMixerChannelItem) with its own queued
// input pin, a gain Coefficient and an Enabled switch.  Per output block the
// mixer takes one block from every running input (stretched to the output
// rate by nearest sample), scales it by its coefficient (Round half to even,
// saturated to the sample width), adds it into the mix (16-bit sums saturate,
// wider sums do not) and submits the mix on OutputPin.  A disabled channel's
// input is consumed all the same; it contributes silence.
//
// Pacing.  An input's pump request is answered with the mixer's own request
// downstream: when nothing below claims it the mixer runs its own clock
// (BufferSize frames at the output rate per tick) and leaves the input's
// request untouched, so the generator above runs its own clock of the same
// interval; the input queues absorb the phase between the clocks.  When a
// component below claims it, the mixer follows its master pumps and the
// input's request is rewritten to that winner when it outbids the request.
// Each master pump then gets one block while the output runs, silence while
// no input streams (every generator switched off): a pacer that asks for
// blocks as its device plays them never loses its pace.
//
// Output format.  Fixed at the first start of an input (channels summed over
// the running inputs, largest bit width, largest rate; inputs whose source
// asks to be ignored, such as a disabled generator, are left out) and kept
// while inputs stop and start; later formats of the inputs are stretched and
// converted into it.  With RestartOnNewFormat set, an input that starts while
// no other input streams, with a format other than the running one, ends the
// output stream and starts it again in the format computed afresh (so a
// device below reopens at the new rate or width).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "data/ALMultiInput.h"
#include "data/SLClockGen.h"
#include "data/SLCommonFilter.h"

namespace kv {

class TALAudioMixer;
class TALAudioMixerChannels;

class TALAudioMixerChannelItem {
public:
  explicit TALAudioMixerChannelItem(TALAudioMixerChannels& ACollection);
  ~TALAudioMixerChannelItem();
  TALAudioMixerChannelItem(const TALAudioMixerChannelItem&) = delete;
  TALAudioMixerChannelItem& operator=(const TALAudioMixerChannelItem&) = delete;

  TALAudioMixerChannels& Collection() const noexcept { return FCollection; }
  int32_t Index() const;
  // Moves the item (and its input pin) to AValue.
  void SetIndex(int32_t AValue);

  double Coefficient() const;
  void SetCoefficient(double AValue);
  // The input pin's Enabled.
  bool Enabled() const;
  void SetEnabled(bool AValue);
  TSLMixerChannelWaitType WaitForDataBefore() const;
  void SetWaitForDataBefore(TSLMixerChannelWaitType AValue);
  // Milliseconds; kept with the channel.
  uint32_t PrefillInterval() const;
  void SetPrefillInterval(uint32_t AValue);
  // Frames the input queue holds before its producer waits.
  uint32_t MaxSamples() const;
  void SetMaxSamples(uint32_t AValue);
  bool AllowUnderfeed() const;
  void SetAllowUnderfeed(bool AValue);
  TALOWAudioSinkPin& InputPin() const noexcept { return *FInputPin; }
  TALOWQueuedAudioSinkPin& QueuedInputPin() const noexcept { return *FInputPin; }
  // Empties the input queue.
  void Flush();
  void Assign(const TALAudioMixerChannelItem& AOther);

private:
  friend class TALAudioMixerChannels;
  friend class TALAudioMixer;

  TALAudioMixerChannels& FCollection;
  TALOWQueuedAudioSinkPin* FInputPin;  // made by the mixer, given back at destruction
  double FCoefficient = 1.0;
  TSLMixerChannelWaitType FWaitForActiveBefore = cwNone;
  uint32_t FPrefillInterval = 0;
};

// The channel items of a mixer, with a lock of their own.
class TALAudioMixerChannels {
public:
  explicit TALAudioMixerChannels(TALAudioMixer& AMixer);
  ~TALAudioMixerChannels();
  TALAudioMixerChannels(const TALAudioMixerChannels&) = delete;
  TALAudioMixerChannels& operator=(const TALAudioMixerChannels&) = delete;

  TALAudioMixer& Mixer() const noexcept { return FMixer; }
  IChangeNotifyLock& Lock() const noexcept { return *FLock; }
  int32_t Count() const;
  // EListError for an index out of range.
  TALAudioMixerChannelItem& Items(int32_t AIndex) const;
  TALAudioMixerChannelItem& operator[](int32_t AIndex) const { return Items(AIndex); }
  TALAudioMixerChannelItem& Add();
  void Delete(int32_t AIndex);
  void Clear();
  void SetCount(int32_t AValue);
  // As many items as AOther, each with its values.
  void Assign(const TALAudioMixerChannels& AOther);

private:
  friend class TALAudioMixerChannelItem;
  friend class TALAudioMixer;
  int32_t IndexOfLocked(const TALAudioMixerChannelItem* AItem) const;
  void Move(int32_t AFrom, int32_t ATo);

  TALAudioMixer& FMixer;
  TRef<IChangeNotifyLock> FLock;
  std::vector<std::unique_ptr<TALAudioMixerChannelItem>> FItems;  // under FLock
};

class TALAudioMixer : public TALMultiInput {
public:
  explicit TALAudioMixer(TLockComponent* AOwner);
  ~TALAudioMixer() override;
  std::string ClassName() const override { return "TALAudioMixer"; }

  // The channels' input pins in channel order (not owning).
  TOWPinList& InputPins() noexcept { return FInputPins; }
  TALAudioMixerChannels& Channels() noexcept { return *FChannels; }
  void SetChannels(const TALAudioMixerChannels& AValue) { FChannels->Assign(AValue); }
  uint32_t PumpPriority() const;
  void SetPumpPriority(uint32_t AValue);
  // Off by default: the output keeps the format of the first start.
  bool RestartOnNewFormat() const noexcept { return FRestartOnNewFormat.load(); }
  void SetRestartOnNewFormat(bool AValue);

  // Ends the output stream: inputs stopped (queues cleared), clock released.
  void Stop();

  // State, for the owner and diagnostics.
  bool IsPump() const noexcept { return FIsPump.load(); }
  bool DontSendOutput() const noexcept { return FDontSendOutput.load(); }
  TRef<TSLClockGen> ClockGen() const;
  TOWPumpObject PumpId() const noexcept { return static_cast<const TLockComponent*>(this); }

  TALOWQueuedAudioSinkPin* QueuedPinCreateFunction() override;
  void QueuedPinDestroyFunction(TALOWQueuedAudioSinkPin* APin) override;

protected:
  TOWNotifyResult SinkDispatch(TALOWQueuedAudioSinkPin& APin, const TGUID& ADataTypeID,
                               const TOWOperationRef& AOperation, TOWNotifyState AFlags) override;
  void CalculateRate() override;
  bool InputStopped() override;
  bool StopInputFully() override { return false; }
  void TriggerProcess() override;
  void StopStream() override;
  bool CalculateSendOutput() override;
  void PumpRequested(TOWPumpRequestOperation& AOperation, const TOWOperationRef& ARef) override;
  bool CanSendOutput() override;

private:
  friend class TALAudioMixerChannels;
  // Every queued input pin, in channel order.
  TOWPinsInUse<TALOWQueuedAudioSinkPin> QueuedPins() const { return TALBasicMultiInput::InputPins(); }
  // Moves a channel's pin in both pin lists.
  void MovePin(size_t AFrom, size_t ATo);
  void CreateTimer();
  bool HasClockGen() const;
  bool IsCurrentClock(const TSLClockGen& AClock) const;
  bool AllInputsIgnored();
  // True when an input start in AFormat on APin ends the running output.
  bool NeedsRestart(TALOWQueuedAudioSinkPin& APin, const TALWaveFormatExtensible& AFormat);
  void RestartOutput(TALOWQueuedAudioSinkPin& APin);

  TOWPinList FInputPins{false};
  std::unique_ptr<TALAudioMixerChannels> FChannels;
  std::atomic<bool> FDontSendOutput{true};
  mutable std::mutex FClockMutex;
  TRef<TSLClockGen> FClockGen;  // under FClockMutex
  std::atomic<bool> FIsPump{false};
  uint32_t FPumpPriority = 0;
  std::atomic<bool> FRestartOnNewFormat{false};
};

}  // namespace kv
