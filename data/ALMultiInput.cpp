#include "data/ALMultiInput.h"

#include <algorithm>
#include <cmath>

#include "data/SLMultiInput.h"

namespace kv {

// ---------------------------------------------------------------------------
// Input pin.

TALOWQueuedAudioSinkPin::TALOWQueuedAudioSinkPin(IOWPinOwner* AOwner, TALBasicMultiInput* AMultiInput,
                                                 IBasicLock* AOwnerLock, TOWBasicPinNotificationEvent AOperationEvent)
    : TALOWAudioSinkPin(AOwner, AOwnerLock, std::move(AOperationEvent)), FMultiInput(AMultiInput) {}

TALOWQueuedAudioSinkPin::~TALOWQueuedAudioSinkPin() { ShutDown(); }

void TALOWQueuedAudioSinkPin::IntUnlinking(TOWPin& AOther) {
  TALOWAudioSinkPin::IntUnlinking(AOther);
  FBufferQueue->Abort();
}

void TALOWQueuedAudioSinkPin::IntConnect(TOWPin& AOther) {
  FBufferQueue->Resume();
  TALOWAudioSinkPin::IntConnect(AOther);
}

TALWaveFormatExtensible TALOWQueuedAudioSinkPin::WaveFormat() const {
  std::lock_guard<std::mutex> g(FFormatMutex);
  return FWaveFormat;
}

void TALOWQueuedAudioSinkPin::StartRate(const TALWaveFormatExtensible& AWaveFormat) {
  {
    std::lock_guard<std::mutex> g(FFormatMutex);
    FMasterPumpCounter = 0.0;
    FWaveFormat = AWaveFormat;
  }
  FBufferQueue->Resume();
  FRunning = true;
  FStreaming = true;
}

void TALOWQueuedAudioSinkPin::Stop() {
  FDelayed = false;
  FIgnored = true;
  FStreaming = false;
  FEnoughSamples = false;
  FDataAdded = false;
  FBufferQueue->Clear();  // also releases a producer waiting on a full queue
}

void TALOWQueuedAudioSinkPin::StopFull() {
  Stop();
  FRunning = false;
}

TALThrottle TALOWQueuedAudioSinkPin::Throttle(uint64_t& ARefused) const {
  if (!FMultiInput) return TALThrottle::tlWait;
  const uint64_t refused = FMultiInput->RefusedPasses();
  const bool tried = refused != ARefused;
  ARefused = refused;
  IChangeNotifyLock& lock = FMultiInput->Lock();
  const bool stopping = lock.StopPendingByOther();
  // A stop waits for every section this thread holds of the owner: such a
  // producer leaves when one comes, and looks out for one in short rounds.
  const bool holds = !lock.ThreadHold().Empty();
  if (stopping && holds) return TALThrottle::tlLeave;
  return stopping || tried || holds ? TALThrottle::tlBriefly : TALThrottle::tlWait;
}

void TALOWQueuedAudioSinkPin::AddBuffer(const TRef<IALAudioBuffer>& ABuffer,
                                        const std::function<void()>& ATryProcess) {
  uint64_t refused = FMultiInput ? FMultiInput->RefusedPasses() : 0;
  // False: aborted, the owner is going.
  if (!FBufferQueue->Push(ABuffer, ATryProcess, [&] { return Throttle(refused); })) return;
  FDataAdded = true;
  if (ATryProcess) ATryProcess();
}

void TALOWQueuedAudioSinkPin::CalculateSampleCount(int32_t ABufferSize, float ACalculatedRate) {
  const uint32_t rate = WaveFormat().Format.nSamplesPerSec;
  const uint32_t product = uint32_t(uint64_t(rate) * uint64_t(uint32_t(ABufferSize)));  // 32-bit product
  const double out = double(ACalculatedRate);
  FNeededSamples = out > 0.0 ? uint32_t(SLRoundCount(double(product) / out)) : 0u;
}

bool TALOWQueuedAudioSinkPin::IsReady() {
  if (FDelayed) {
    if (FRunning && (!FStreaming || GetCollectedSamples() >= FNeededSamples)) FDelayed = false;
    return true;
  }
  if (!FRunning) return false;
  if (!FStreaming) return true;
  return GetCollectedSamples() >= FNeededSamples;
}

bool TALOWQueuedAudioSinkPin::IsActive() { return FIgnored || (IsConnected() && FStreaming); }

bool TALOWQueuedAudioSinkPin::IsStartReady() {
  if (FRunning || !IsConnected() || !FEnabled) return true;
  FIgnored = false;
  Notify(TOWOperationRef(new TOWQueryStreamOperation()));
  return FIgnored;
}

bool TALOWQueuedAudioSinkPin::StretchLoadBuffer(const TRef<IALAudioBuffer>& ATarget) {
  const uint32_t n = FNeededSamples;
  if (n == 0) {
    ATarget->Clear();  // nothing needed: silence, never samples nobody wrote
    return true;
  }
  FEnoughSamples = true;
  const uint32_t m = ATarget->GetSize();
  if (m == n) return FBufferQueue->Pop(ATarget);
  if (GetCollectedSamples() < n) return false;
  const TALWaveFormatExtensible f = WaveFormat();
  TRef<IALAudioBuffer> tmp(TALAudioBuffer::CreateSizeEx(int32_t(f.Format.nSamplesPerSec), TALSpeakers(f.dwChannelMask),
                                                        int32_t(n), int32_t(f.Format.nChannels),
                                                        int32_t(ATarget->GetBitsPerSample())));
  if (!FBufferQueue->Pop(tmp)) {
    tmp->Clear();  // never hand on samples nobody wrote
  }
  if (m == 0) return true;
  const double step = double(n) / double(m);
  const uint32_t inChannels = std::max<uint32_t>(tmp->GetChannels(), 1u);
  const uint32_t outChannels = ATarget->GetChannels();
  for (uint32_t c = 0; c < outChannels; ++c) {
    const uint32_t s = std::min(c, inChannels - 1);
    double position = 0.0;
    for (uint32_t i = 0; i < m; ++i) {
      ATarget->SetSample(i, c, tmp->GetSample(SLStretchClampIndex(position, n), s));
      position += step;
    }
  }
  return true;
}

void TALOWQueuedAudioSinkPin::MasterPump(const TOWOperationRef& AOperation, double AOutputRate) {
  if (!FRunning) return;
  // A pacing sound output pumps from its callback thread and from the
  // thread that dispatches its queue, so two pumps may meet here: the
  // counter is taken under the format's mutex, the requests go out after.
  uint32_t requests = 0;
  {
    std::lock_guard<std::mutex> g(FFormatMutex);
    const double rate = double(FWaveFormat.Format.nSamplesPerSec);
    const double increment = AOutputRate == 0.0 ? 1.0 : rate / AOutputRate;
    FMasterPumpCounter += increment;
    while (FMasterPumpCounter >= 1.0) {
      FMasterPumpCounter -= 1.0;
      ++requests;
    }
  }
  for (; requests > 0; --requests) Notify(AOperation);
}

void TALOWQueuedAudioSinkPin::SetEnabled(bool AValue) {
  if (FEnabled.exchange(AValue) == AValue) return;
  if (FMultiInput && FMultiInput->Running()) {
    CalculateSampleCount(int32_t(FMultiInput->GetBufferSize()), float(FMultiInput->CalculatedRate()));
  }
}

// ---------------------------------------------------------------------------
// Base.

TALBasicMultiInput::TALBasicMultiInput(TLockComponent* AOwner) : TLockComponent(AOwner) {
  FInputLock = FLock;
  FOutputLock = NewChangeNotifyLock([this] { ComponentChanged(); });
  FLock = NewPairedLock(FInputLock, [this] { ComponentChanged(); }, FOutputLock);
  FRunningAudioFormat = std::make_unique<TALAudioFormat>(FOutputLock.get());
  FThreading = std::make_unique<TSLThreading>(this, FOutputLock, [this] { PriorityChanged(); });
  FMasterPumpThread = NewProcessingThread(TBasicThread::MakeName(Name(), ClassName(), "MasterPump"));
}

TALBasicMultiInput::~TALBasicMultiInput() {
  if (FMasterPumpThread) {
    FMasterPumpThread->Terminate();
    FMasterPumpThread->WaitFor();
  }
}

void TALBasicMultiInput::BeforeDestruction() {
  TLockComponent::BeforeDestruction();
  // Under the destroy section taken above: a pass still running is refused
  // its lock and returns.
  if (FMasterPumpThread) {
    FMasterPumpThread->Terminate();
    FMasterPumpThread->WaitFor();
  }
}

TRef<ISLFilterThread> TALBasicMultiInput::FilterThread() const {
  std::lock_guard<std::mutex> g(FThreadMutex);
  return FFilterThread;
}

void TALBasicMultiInput::SetFilterThread(TRef<ISLFilterThread> AThread) {
  TRef<ISLFilterThread> old;
  {
    std::lock_guard<std::mutex> g(FThreadMutex);
    old = std::move(FFilterThread);
    FFilterThread = std::move(AThread);
  }
  if (old) old->Terminate();  // joined before it is freed
}

void TALBasicMultiInput::PriorityChanged() {
  ExecuteWrite(*FLock, [this] {
    if (auto t = FilterThread()) t->SetPriority(FThreading->Priority());
  });
}

TOWPinsInUse<TALOWQueuedAudioSinkPin> TALBasicMultiInput::InputPins() const {
  return FAllInputPins.UsePins().OfClass<TALOWQueuedAudioSinkPin>();
}

TOWNotifyResult TALBasicMultiInput::SinkDispatch(TALOWQueuedAudioSinkPin& APin, const TGUID&,
                                                 const TOWOperationRef& AOperation, TOWNotifyState) {
  if (!AOperation) return 0;
  if (auto* wave = OWOperationAs<TOWStartWaveOperation>(AOperation)) {
    APin.FIgnored = wave->Paused;
    APin.StartRate(wave->WaveFormat);
    CalculateRate();
    return 0;
  }
  if (AOperation->IsType<TOWActivateStreamOperation>()) {
    APin.FIgnored = false;
    return 0;
  }
  if (AOperation->IsType<TOWStartPumpOperation>()) {
    if (!FRunning) {
      FPumpStarted = true;
      return 0;
    }
    return SendOutputOperation(AOperation);
  }
  if (AOperation->IsType<TOWStopOperation>()) {
    APin.FIgnored = true;
    InputStopped();
    if (StopInputFully()) APin.StopFull();
    else APin.Stop();
    CheckInputsStopped();
    return 0;
  }
  if (AOperation->IsType<TOWFileEndNoStopOperation>()) {
    APin.FIgnored = true;
    InputStopped();
    CheckInputsStopped();
    return 0;
  }
  if (AOperation->IsType<TOWSuppliedBufferOperation>()) {
    TRef<ISLData> data = SLOperationData(AOperation);
    if (!data) return 0;
    // A start refused during another thread's stop (of the output, or of an
    // input joining the running output) is made now.
    if (FRateDeferred && APin.FRunning) CalculateRate();
    ++FBlocksReceived;
    APin.AddBuffer(TRef<IALAudioBuffer>(TALAudioBuffer::CreateUniversal(data)), [this] { TriggerProcess(); });
    return 0;
  }
  if (AOperation->IsType<TOWIgnoreStreamOperation>()) {
    APin.FIgnored = true;
    return SendOutputOperation(AOperation);
  }
  if (AOperation->IsType<TOWSLResumeOperation>()) {
    APin.FIgnored = false;
    if (!FRunning) CalculateRate();
    return 0;
  }
  if (AOperation->IsType<TOWSLPauseOperation>()) {
    APin.FIgnored = true;
    return 0;
  }
  if (auto* req = OWOperationAs<TOWPumpRequestOperation>(AOperation)) {
    PumpRequested(*req, AOperation);
    if (PassPumpRequest()) return SendOutputOperation(AOperation);
    return 0;
  }
  return SendOutputOperation(AOperation);
}

void TALBasicMultiInput::CheckInputsStopped() {
  for (auto* p : InputPins()) {
    if (p->FRunning) return;
  }
  StopStream();
}

TOWNotifyResult TALBasicMultiInput::OutputPinDispatch(TOWPin&, const TGUID&, const TOWOperationRef& AOperation,
                                                      TOWNotifyState) {
  // Nothing is handled or forwarded without the output lock: a section that
  // is refused, or void after a send, ends the handling.
  TLockSection section = TLockSection::Write(*FOutputLock);
  if (!AOperation || !section.Holds()) return 0;
  if (AOperation->IsType<TOWMasterPumpOperation>()) {
    MasterPump(AOperation);
    return 0;
  }
  bool linked = false;
  TOWNotifyResult result = 0;
  // The inputs' sources may answer in this call with blocks that wait on a
  // full input queue: the output goes free meanwhile, as for master pumps,
  // so that the consumer (a clock, a stop and what follows it) never waits
  // for this walk.  A stop that comes in ends the walk.
  ExecuteUnlockAll(*FLock, [&] {
    for (auto* p : InputPins()) {
      if (!p->IsConnected()) continue;
      if (FLock->StopPendingByOther()) return;
      linked = true;
      result = p->Notify(AOperation);
    }
  });
  if (!section.Holds()) return result;
  if (!linked && AOperation->IsType<TOWStartOperation>()) {
    SendOutputOperation(TOWOperationRef(new TOWPumpRequestOperation()));
    return 0;
  }
  return result;
}

void TALBasicMultiInput::CalculateRate() {
  // Never started or re-rated unlocked: a stop pending in another thread
  // leaves the output as it is.
  TLockSection section = TLockSection::Write(*FInputLock);
  if (!section.Holds()) {
    FRateDeferred = true;
    return;
  }
  FRateDeferred = false;
  if (FRunning) {
    UpdateSampleCounts();
    return;
  }
  FInCalculateRate = true;
  if (CalculateRunningFormat()) {
    FRunningAudioFormat->SetSampleRate(uint32_t(SLRoundCount(FCalculatedRate.load())));
    if (!FRunning) {
      const TALWaveFormatExtensible f = FRunningAudioFormat->WaveFormatCopy();
      SendOutputOperation(TOWOperationRef(new TOWStartWaveOperation(&f, false)));
      FRunning = true;  // the start went out: the coming stop closes it
      if (!section.Holds()) {
        // The send let another thread's stop in: nothing more is started.
        FInCalculateRate = false;
        return;
      }
      if (FPumpStarted) SendOutputOperation(TOWOperationRef(new TOWPumpRequestOperation()));
      StreamStarted();
      FPumpStarted = false;
      if (!FMasterPump.load() && FThreading->Enabled() && !FilterThread()) {
        SetFilterThread(TSLFilterThread::CreateEx(this, FInputLock, FThreading.get(),
                                                  [this](const TOWOperationRef&) { ProcessInputs(); }));
      }
    }
  }
  FInCalculateRate = false;
}

bool TALBasicMultiInput::CalculateRunningFormat() {
  ResetRunningFormat();
  if (!FRateCalculated) {
    FCalculatedRate = 0.0;
    const auto pins = InputPins();
    for (auto* p : pins) {
      if (!p->IsStartReady()) return false;
    }
    uint32_t channels = 0;
    uint32_t bits = FRunningAudioFormat->GetBits();
    double rate = 0.0;
    for (auto* p : pins) {
      if (!p->IsConnected() || !p->FRunning) continue;
      const TALWaveFormatExtensible f = p->WaveFormat();
      channels += f.Format.nChannels;
      if (f.Format.wBitsPerSample > bits) bits = f.Format.wBitsPerSample;
      rate = std::max(rate, double(f.Format.nSamplesPerSec));
    }
    if (bits != FRunningAudioFormat->GetBits()) FRunningAudioFormat->SetBits(bits);
    FCalculatedRate = rate;
    if (channels > FRunningAudioFormat->GetChannels()) FRunningAudioFormat->SetChannels(channels);
    FRateCalculated = true;
  }
  UpdateSampleCounts();
  return true;
}

void TALBasicMultiInput::UpdateSampleCounts() {
  if (!FRateCalculated) return;
  for (auto* p : InputPins()) {
    if (p->IsConnected() && p->FRunning) {
      p->CalculateSampleCount(int32_t(GetBufferSize()), float(FCalculatedRate.load()));
    } else {
      p->FDelayed = true;
    }
  }
}

void TALBasicMultiInput::TriggerProcess() {
  if (auto t = FilterThread()) {
    t->PushOperation(TOWOperationRef());
  } else {
    ProcessInputs();
  }
}

void TALBasicMultiInput::ProcessInputs() { ProduceOutput(false); }

void TALBasicMultiInput::ProduceOutput(bool AUnanswered) {
  // Never produced unlocked: while another thread's stop is pending or held
  // the inputs stay queued.
  TLockSection section = TLockSection::Write(*FOutputLock);
  if (!section.Holds()) {
    ++FRefusedPasses;
    return;
  }
  for (int rounds = 301; rounds > 0; --rounds) {
    // Each block sent releases and restores the section; once it is void or
    // another thread waits to stop, nothing more is produced.
    if (!section.Holds()) return;
    const TInputCensus census = CountInputs();
    if (census.DisabledInput) return;
    // A running input without a block's worth holds the output back: a
    // block never leaves with an input's part missing while that input is
    // merely late (its block being made or sent by another thread).  Only
    // when another input's queue is full and holds its producer (waiting for
    // this very pass, which may run in the thread that would feed the short
    // input next) does the block go with what the short input holds,
    // silence: an input that stopped delivering without stopping its stream
    // never stops the output.
    const int active = census.Active;
    if (census.BlockWaitsForShortInput()) return;
    if (active == 0) {
      // No input streams (each linked input is ignored or stopped) while the
      // output runs: a master pump no input answered still gets its block
      // (silence, from whatever the inputs hold), since the pacer below
      // hears its device only through the blocks it plays.
      if (AUnanswered && rounds == 301 && FRunning) CalculateSendOutput();
      return;
    }
    if (!CalculateSendOutput()) return;
  }
}

TALBasicMultiInput::TInputCensus TALBasicMultiInput::CountInputs() const {
  TInputCensus c;
  for (auto* p : InputPins()) {
    if (!p->IsConnected() || p->FIgnored) continue;
    if (p->FRunning) {
      if (!p->FDelayed) ++c.Active;
      if (p->IsReady()) {
        if (p->IsBufferQueueFull() && p->IsProducerWaiting()) c.ProducerWaiting = true;
      } else if (!p->FAllowUnderfeed) {
        ++c.Lacking;
      }
    } else if (!p->Enabled() && !p->FDelayed) {
      c.DisabledInput = true;  // a disabled input that is neither running nor delayed stops the output
      return c;
    }
  }
  return c;
}

void TALBasicMultiInput::PumpRequested(TOWPumpRequestOperation& AOperation, const TOWOperationRef& ARef) {
  const TOWPumpObject bidder = AOperation.Pump;
  SendOutputOperation(ARef);
  if (AOperation.Pump != bidder) FMasterPump = AOperation.Pump;
}

void TALBasicMultiInput::MasterPump(const TOWOperationRef& AOperation) {
  const uint64_t received = FBlocksReceived.load();
  ExecuteUnlockAll(*FLock, [&] {
    const double rate = FCalculatedRate.load();
    for (auto* p : InputPins()) p->MasterPump(AOperation, rate);
  });
  if (FOutputLock->HoldsVoid()) return;  // a stop came in meanwhile: no more output
  // Whether an input answered is settled here: the pass runs later, when an
  // input that answered may have stopped since.
  const bool answered = FBlocksReceived.load() != received;
  if (!FMasterPump.load() || !FMasterPumpThread) return;
  // An answered pump's blocks were mixed by the deliveries that brought them
  // (each runs a pass in its own thread): a pass now would find what that
  // one left, and is queued only when it would make a block of it.  Every
  // later change that lets a block be made comes with a delivery, which
  // runs its own pass, or with the next pump.
  if (answered) {
    const TInputCensus census = CountInputs();
    if (census.DisabledInput || census.BlockWaitsForShortInput() || census.Active == 0) return;
  }
  FMasterPumpThread->Execute([this, answered] { ProduceOutput(!answered); });
}

void TALBasicMultiInput::SendBlock(const TRef<ISLData>& ABlock) {
  FSendLine.Put(TOWOperationRef(new TOWSuppliedBufferOperation(ABlock)));
  FSendLine.Send([this](const TOWOperationRef& AOp) { SendOutputOperation(AOp); });
}

void TALBasicMultiInput::StopStream() {
  ExecuteStop(*FLock, [this] {
    // Blocks made and not yet sent belong to the stream that ends.
    FSendLine.Drop();
    SetFilterThread(nullptr);
    FRunning = false;
    FRateCalculated = false;
    FMasterPump = nullptr;
  });
}

void TALBasicMultiInput::ResetRunningFormat() {
  FRunningAudioFormat->SetChannels(0);
  FRunningAudioFormat->SetBits(0);
  FRunningAudioFormat->SetChannelMask(TALSpeakers(0));
}

// ---------------------------------------------------------------------------
// Multi-input with output pin and optional format.

TALMultiInput::TALMultiInput(TLockComponent* AOwner) : TALBasicMultiInput(AOwner) {
  FOutputPin = std::make_unique<TALOWAudioSourcePin>(
      this, FOutputLock.get(), FInputLock.get(),
      [this](TOWPin& APin, const TGUID& ADataTypeID, TOWNotifyState AState, const TOWOperationRef& AOperation) {
        return OutputPinDispatch(APin, ADataTypeID, AOperation, AState);
      });
  FAudioFormat = std::make_unique<TALOptionalAudioFormat>(FOutputLock.get(), [this] { FormatChanged(); });
}

TALMultiInput::~TALMultiInput() {
  if (FOutputPin) FOutputPin->DisconnectAll();
}

TALOWQueuedAudioSinkPin* TALMultiInput::QueuedPinCreateFunction() {
  // The handler finds its pin through the sender.
  auto* result = new TALOWQueuedAudioSinkPin(
      this, this, FInputLock.get(),
      [this](TOWPin& ASender, const TGUID& ADataTypeID, TOWNotifyState AState, const TOWOperationRef& AOperation) {
        return SinkDispatch(static_cast<TALOWQueuedAudioSinkPin&>(ASender), ADataTypeID, AOperation, AState);
      });
  FAllInputPins.Add(result);
  ExecuteUnlockAll(*FLock, [&] { FOutputPin->AddFunctionSource(*result); });
  return result;
}

void TALMultiInput::QueuedPinDestroyFunction(TALOWQueuedAudioSinkPin* APin) {
  if (!APin) return;
  FOutputPin->RemoveFunctionSource(*APin);
  FAllInputPins.Remove(APin);
}

void TALMultiInput::BeforeDestruction() {
  {
    TLockSection stop = TLockSection::Stop(*FLock);
    for (auto* p : InputPins()) p->BufferQueue().Abort();  // a throttled producer lets go
    FAllInputPins.Disconnect();
    StopStream();
  }
  FOutputPin->DisconnectAll();
  TALBasicMultiInput::BeforeDestruction();
}

void TALMultiInput::StopStream() {
  {
    TLockSection stop = TLockSection::Stop(*FLock);
    TALBasicMultiInput::StopStream();
  }
  FOutputPin->Stop();
}

void TALMultiInput::ResetRunningFormat() {
  TALBasicMultiInput::ResetRunningFormat();
  if (FAudioFormat->GetEnabled()) {
    FCalculatedRate = double(FAudioFormat->GetSampleRate());
    FRateCalculated = true;
    FRunningAudioFormat->SetChannels(FAudioFormat->GetChannels());
    FRunningAudioFormat->SetBits(FAudioFormat->GetBits());
    FRunningAudioFormat->SetChannelMask(FAudioFormat->GetChannelMask());
  }
}

TOWNotifyResult TALMultiInput::SendOutputOperation(const TOWOperationRef& AOperation) {
  return FOutputPin->Notify(AOperation);
}

void TALMultiInput::FormatChanged() {
  if (FRunning && !FInCalculateRate) CalculateRate();
}

}  // namespace kv
