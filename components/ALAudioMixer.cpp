#include "components/ALAudioMixer.h"

#include <algorithm>
#include <utility>

#include "platform/Containers.h"

namespace kv {

// ---------------------------------------------------------------------------
// Channel item.

TALAudioMixerChannelItem::TALAudioMixerChannelItem(TALAudioMixerChannels& ACollection)
    : FCollection(ACollection), FInputPin(ACollection.Mixer().QueuedPinCreateFunction()) {}

TALAudioMixerChannelItem::~TALAudioMixerChannelItem() {
  TALAudioMixer& mixer = FCollection.Mixer();
  // Unlinked first (its source hears the stop), then out of the lists; no
  // block is being mixed meanwhile.
  FInputPin->DisconnectAll();
  {
    TLockSection stop = TLockSection::Stop(mixer.Lock());
    mixer.QueuedPinDestroyFunction(FInputPin);
  }
  // A walk over the inputs (a master pump, an operation from downstream) may
  // still hold the pin: it goes once that walk has let go of it.
  TOWPin::Free(FInputPin);
}

int32_t TALAudioMixerChannelItem::Index() const {
  TLockSection section = TLockSection::Read(FCollection.Lock());
  return FCollection.IndexOfLocked(this);
}

void TALAudioMixerChannelItem::SetIndex(int32_t AValue) { FCollection.Move(Index(), AValue); }

double TALAudioMixerChannelItem::Coefficient() const { return LockedGet(FCollection.Lock(), FCoefficient); }
void TALAudioMixerChannelItem::SetCoefficient(double AValue) {
  LockedSet(FCollection.Lock(), FCoefficient, AValue);
}

bool TALAudioMixerChannelItem::Enabled() const { return FInputPin->Enabled(); }
void TALAudioMixerChannelItem::SetEnabled(bool AValue) { FInputPin->SetEnabled(AValue); }

TSLMixerChannelWaitType TALAudioMixerChannelItem::WaitForDataBefore() const {
  return LockedGet(FCollection.Lock(), FWaitForActiveBefore);
}
void TALAudioMixerChannelItem::SetWaitForDataBefore(TSLMixerChannelWaitType AValue) {
  LockedSet(FCollection.Lock(), FWaitForActiveBefore, AValue);
}

uint32_t TALAudioMixerChannelItem::PrefillInterval() const { return LockedGet(FCollection.Lock(), FPrefillInterval); }
void TALAudioMixerChannelItem::SetPrefillInterval(uint32_t AValue) {
  LockedSet(FCollection.Lock(), FPrefillInterval, AValue);
}

uint32_t TALAudioMixerChannelItem::MaxSamples() const { return FInputPin->MaxSamples(); }
void TALAudioMixerChannelItem::SetMaxSamples(uint32_t AValue) { FInputPin->SetMaxSamples(AValue); }

// Read by the mixing pass under the mixer's output lock: written under the
// mixer's lock.
bool TALAudioMixerChannelItem::AllowUnderfeed() const {
  return LockedGet(FCollection.Mixer().Lock(), FInputPin->FAllowUnderfeed);
}
void TALAudioMixerChannelItem::SetAllowUnderfeed(bool AValue) {
  LockedSet(FCollection.Mixer().Lock(), FInputPin->FAllowUnderfeed, AValue);
}

void TALAudioMixerChannelItem::Flush() { FInputPin->Flush(); }

void TALAudioMixerChannelItem::Assign(const TALAudioMixerChannelItem& AOther) {
  if (&AOther == this) return;
  SetCoefficient(AOther.Coefficient());
  SetEnabled(AOther.Enabled());
  SetWaitForDataBefore(AOther.WaitForDataBefore());
  SetPrefillInterval(AOther.PrefillInterval());
  SetMaxSamples(AOther.MaxSamples());
  SetAllowUnderfeed(AOther.AllowUnderfeed());
}

// ---------------------------------------------------------------------------
// Channel collection.

TALAudioMixerChannels::TALAudioMixerChannels(TALAudioMixer& AMixer)
    : FMixer(AMixer), FLock(NewChangeNotifyLock()) {}

TALAudioMixerChannels::~TALAudioMixerChannels() { Clear(); }

int32_t TALAudioMixerChannels::Count() const {
  TLockSection section = TLockSection::Read(*FLock);
  return int32_t(FItems.size());
}

TALAudioMixerChannelItem& TALAudioMixerChannels::Items(int32_t AIndex) const {
  TLockSection section = TLockSection::Read(*FLock);
  if (AIndex < 0 || size_t(AIndex) >= FItems.size()) throw EListError(AIndex);
  return *FItems[size_t(AIndex)];
}

int32_t TALAudioMixerChannels::IndexOfLocked(const TALAudioMixerChannelItem* AItem) const {
  for (size_t i = 0; i < FItems.size(); ++i) {
    if (FItems[i].get() == AItem) return int32_t(i);
  }
  return -1;
}

TALAudioMixerChannelItem& TALAudioMixerChannels::Add() {
  // The pin is made (and listed) before the item is: the item's index is
  // always its pin's.
  auto item = std::make_unique<TALAudioMixerChannelItem>(*this);
  TALAudioMixerChannelItem& result = *item;
  ExecuteStop(*FLock, [&] { FItems.push_back(std::move(item)); });
  return result;
}

void TALAudioMixerChannels::Delete(int32_t AIndex) {
  std::unique_ptr<TALAudioMixerChannelItem> item;
  {
    TLockSection section = TLockSection::Stop(*FLock);
    if (AIndex < 0 || size_t(AIndex) >= FItems.size()) throw EListError(AIndex);
    item = std::move(FItems[size_t(AIndex)]);
    FItems.erase(FItems.begin() + AIndex);
  }
  item.reset();  // outside the channels' lock: unlinking delivers a stop
}

void TALAudioMixerChannels::Clear() {
  while (Count() > 0) Delete(Count() - 1);
}

void TALAudioMixerChannels::SetCount(int32_t AValue) {
  if (AValue < 0) AValue = 0;
  while (Count() < AValue) Add();
  while (Count() > AValue) Delete(Count() - 1);
}

void TALAudioMixerChannels::Assign(const TALAudioMixerChannels& AOther) {
  if (&AOther == this) return;
  SetCount(AOther.Count());
  for (int32_t i = 0; i < AOther.Count(); ++i) Items(i).Assign(AOther.Items(i));
}

void TALAudioMixerChannels::Move(int32_t AFrom, int32_t ATo) {
  TLockSection mixer = TLockSection::Stop(FMixer.Lock());
  TLockSection section = TLockSection::Stop(*FLock);
  const int32_t count = int32_t(FItems.size());
  if (AFrom < 0 || AFrom >= count) throw EListError(AFrom);
  if (ATo < 0) ATo = 0;
  if (ATo >= count) ATo = count - 1;
  if (AFrom == ATo) return;
  auto item = std::move(FItems[size_t(AFrom)]);
  FItems.erase(FItems.begin() + AFrom);
  FItems.insert(FItems.begin() + ATo, std::move(item));
  // Both pin lists follow, so a channel's index stays its pin's.
  FMixer.MovePin(size_t(AFrom), size_t(ATo));
}

// ---------------------------------------------------------------------------
// Mixer.

TALAudioMixer::TALAudioMixer(TLockComponent* AOwner) : TALMultiInput(AOwner) {
  FChannels = std::make_unique<TALAudioMixerChannels>(*this);
}

TALAudioMixer::~TALAudioMixer() {
  // The items give their pins back while the lists still exist.
  FChannels.reset();
}

uint32_t TALAudioMixer::PumpPriority() const { return LockedGet(*FLock, FPumpPriority); }
void TALAudioMixer::SetPumpPriority(uint32_t AValue) { SetProperty(FPumpPriority, AValue); }

void TALAudioMixer::SetRestartOnNewFormat(bool AValue) {
  ExecuteWrite(*FLock, [&] { FRestartOnNewFormat = AValue; });
}

TRef<TSLClockGen> TALAudioMixer::ClockGen() const {
  std::lock_guard<std::mutex> g(FClockMutex);
  return FClockGen;
}

bool TALAudioMixer::HasClockGen() const {
  std::lock_guard<std::mutex> g(FClockMutex);
  return FClockGen != nullptr;
}

bool TALAudioMixer::IsCurrentClock(const TSLClockGen& AClock) const {
  std::lock_guard<std::mutex> g(FClockMutex);
  return FClockGen.get() == &AClock;
}

TALOWQueuedAudioSinkPin* TALAudioMixer::QueuedPinCreateFunction() {
  TALOWQueuedAudioSinkPin* pin = TALMultiInput::QueuedPinCreateFunction();
  FInputPins.Add(pin);
  return pin;
}

void TALAudioMixer::QueuedPinDestroyFunction(TALOWQueuedAudioSinkPin* APin) {
  if (!APin) return;
  FInputPins.Remove(APin);
  TALMultiInput::QueuedPinDestroyFunction(APin);
}

void TALAudioMixer::MovePin(size_t AFrom, size_t ATo) {
  FInputPins.Move(AFrom, ATo);
  FAllInputPins.Move(AFrom, ATo);
}

void TALAudioMixer::Stop() {
  TLockSection stop = TLockSection::Stop(*FLock);
  FDontSendOutput = true;
  for (auto* p : QueuedPins()) p->Stop();
  StopStream();
}

// ---------------------------------------------------------------------------
// Pacing.

void TALAudioMixer::PumpRequested(TOWPumpRequestOperation& AOperation, const TOWOperationRef&) {
  TRef<TOWPumpRequestOperation> own(new TOWPumpRequestOperation(PumpId(), ptMaster, PumpPriority(), 1.0));
  SendOutputOperation(TOWOperationRef(own));
  if (own->Pump == PumpId()) {
    // Nobody below paces: the mixer runs its own clock and so does the sender.
    FIsPump = true;
    return;
  }
  FIsPump = false;
  FMasterPump = own->Pump;
  // A mixer that ran its own clock and now follows stops it at once (a tick
  // of a clock taken out produces nothing); it is joined later on the main
  // thread, outside the locks a tick may wait for.
  TRef<TSLClockGen> clock;
  {
    std::lock_guard<std::mutex> g(FClockMutex);
    clock = std::exchange(FClockGen, nullptr);
  }
  if (clock) MainThreadNotify().Execute([clock = std::move(clock)]() mutable { clock.reset(); }, true);
  if (own->PumpType > AOperation.PumpType ||
      (own->PumpType == AOperation.PumpType && own->PumpPriority > AOperation.PumpPriority)) {
    AOperation.Pump = own->Pump;
    AOperation.PumpType = own->PumpType;
    AOperation.PumpPriority = own->PumpPriority;
  }
}

void TALAudioMixer::CreateTimer() {
  if (!FIsPump || HasClockGen()) return;
  const double rate = double(FRunningAudioFormat->GetSampleRate());
  if (!(rate > 0.0)) return;
  TRef<TSLClockGen> clock(new TSLClockGen(ComponentThreadName(*this, "Clock"),
                                          SLClockInterval(GetBufferSize(), rate),
                                          TSLClockEvent([this](TSLClockGen& AClock) {
                                            if (IsCurrentClock(AClock)) ProcessInputs();
                                          })));
  {
    std::lock_guard<std::mutex> g(FClockMutex);
    if (!FClockGen) FClockGen = std::move(clock);
  }
  // A clock made meanwhile by another thread stays; this one goes (outside
  // the clock mutex its tick reads).
  clock.reset();
}

void TALAudioMixer::CalculateRate() {
  TLockSection section = TLockSection::Write(*FInputLock);
  if (!section) {
    FRateDeferred = true;  // made with the next block
    return;
  }
  FCalculatedRate = double(FRunningAudioFormat->GetSampleRate());
  TALMultiInput::CalculateRate();
  FDontSendOutput = false;
  if (FRunning) CreateTimer();
}

void TALAudioMixer::TriggerProcess() {
  TLockSection section = TLockSection::Write(*FInputLock);
  if (!section) {
    ++FRefusedPasses;
    return;
  }
  // With its own clock the mixer produces on ticks only.
  if (HasClockGen()) return;
  TALMultiInput::TriggerProcess();
}

void TALAudioMixer::StopStream() {
  TLockSection stop = TLockSection::Stop(*FLock);
  TRef<TSLClockGen> clock;
  {
    std::lock_guard<std::mutex> g(FClockMutex);
    clock = std::exchange(FClockGen, nullptr);
  }
  // Joined inside the stop section: a tick waiting for the output lock gives
  // up instead of holding the join.
  clock.reset();
  TALMultiInput::StopStream();
}

// ---------------------------------------------------------------------------
// Inputs.

bool TALAudioMixer::InputStopped() {
  TLockSection section = TLockSection::Write(FChannels->Lock());
  if (!section) return FDontSendOutput;  // the channels are being edited: the hold stays
  bool hold = false;
  for (const auto& item : FChannels->FItems) {
    if (item->FWaitForActiveBefore == cwStart && !item->FInputPin->FStreaming) hold = true;
  }
  FDontSendOutput = hold;
  return hold;
}

bool TALAudioMixer::CanSendOutput() {
  if (!TALMultiInput::CanSendOutput()) return false;
  TLockSection section = TLockSection::Read(FChannels->Lock());
  if (!section) {
    ++FRefusedPasses;  // the channels are being edited
    return false;
  }
  for (const auto& item : FChannels->FItems) {
    const TALOWQueuedAudioSinkPin& pin = *item->FInputPin;
    if (item->FWaitForActiveBefore == cwStart && pin.Enabled() && !pin.FDataAdded) return false;
  }
  return true;
}

bool TALAudioMixer::AllInputsIgnored() {
  for (auto* p : QueuedPins()) {
    if (!p->FIgnored) return false;
  }
  return true;
}

bool TALAudioMixer::CalculateSendOutput() {
  TLockSection output = TLockSection::Write(*FOutputLock);
  if (!output) return false;
  const TALWaveFormatExtensible f = FRunningAudioFormat->WaveFormatCopy();
  const auto makeBuffer = [&] {
    return TRef<IALAudioBuffer>(TALAudioBuffer::CreateSizeEx(
        int32_t(f.Format.nSamplesPerSec), TALSpeakers(f.dwChannelMask), int32_t(GetBufferSize()),
        int32_t(f.Format.nChannels), int32_t(f.wValidBitsPerSample)));
  };
  TRef<IALAudioBuffer> mix = makeBuffer();
  TRef<IALAudioBuffer> scratch = makeBuffer();
  if (!CanSendOutput()) return false;

  bool loaded = false;
  bool dataArrived = false;
  {
    TLockSection channels = TLockSection::Write(FChannels->Lock());
    // Channels being added, removed or moved meanwhile: no block this time,
    // nothing consumed.
    if (!channels) {
      ++FRefusedPasses;
      return false;
    }
    if (FDontSendOutput) {
      mix->Clear();
    } else {
      for (const auto& item : FChannels->FItems) {
        TALOWQueuedAudioSinkPin& pin = *item->FInputPin;
        if (pin.FDelayed || !pin.IsConnected() || !pin.FRunning) continue;
        const bool enabled = pin.Enabled();
        const double coefficient = item->FCoefficient;
        if (!loaded) {
          loaded = true;
          if (pin.StretchLoadBuffer(mix)) dataArrived = true;
          else mix->Clear();
          if (enabled) mix->MultiplyByFloat(coefficient);
          else mix->Clear();
        } else {
          if (!pin.StretchLoadBuffer(scratch)) scratch->Clear();
          if (enabled) {
            scratch->MultiplyByFloat(coefficient);
            mix->Add(scratch);
          }
        }
      }
    }
  }
  if (!loaded) {
    // Nothing to mix: a silent block only when every input asked to be ignored.
    if (AllInputsIgnored()) {
      mix->Clear();
      SendBlock(TRef<ISLData>(mix));
    }
    return false;
  }
  SendBlock(TRef<ISLData>(mix));
  return dataArrived;
}

// ---------------------------------------------------------------------------
// Restart in a new format (opt-in).

bool TALAudioMixer::NeedsRestart(TALOWQueuedAudioSinkPin& APin, const TALWaveFormatExtensible& AFormat) {
  if (!FRestartOnNewFormat || !FRunning || FAudioFormat->GetEnabled()) return false;
  for (auto* p : QueuedPins()) {
    if (p != &APin && p->IsConnected() && p->FStreaming) return false;  // another input still plays
  }
  const TALWaveFormatExtensible running = FRunningAudioFormat->WaveFormatCopy();
  return AFormat.Format.nSamplesPerSec != running.Format.nSamplesPerSec ||
         ContainerBits(AFormat.wValidBitsPerSample) != running.wValidBitsPerSample ||
         AFormat.Format.nChannels != running.Format.nChannels;
}

void TALAudioMixer::RestartOutput(TALOWQueuedAudioSinkPin& APin) {
  const TOWPumpObject master = FMasterPump.load();  // just negotiated by the starting input
  StopStream();
  // Inputs that stopped no longer count for the format computed afresh.
  for (auto* p : QueuedPins()) {
    if (p != &APin && !p->FStreaming) p->StopFull();
  }
  FMasterPump = master;
}

TOWNotifyResult TALAudioMixer::SinkDispatch(TALOWQueuedAudioSinkPin& APin, const TGUID& ADataTypeID,
                                            const TOWOperationRef& AOperation, TOWNotifyState AFlags) {
  if (auto* wave = OWOperationAs<TOWStartWaveOperation>(AOperation)) {
    if (NeedsRestart(APin, wave->WaveFormat)) RestartOutput(APin);
  }
  return TALMultiInput::SinkDispatch(APin, ADataTypeID, AOperation, AFlags);
}

}  // namespace kv
