#include "components/SLCommonGen.h"

#include <utility>

#include "data/SLStreamTypes.h"
#include "platform/MainThread.h"

namespace kv {

TSLBasicCommonGen::TSLBasicCommonGen(TLockComponent* AOwner) : TLockComponent(AOwner) {
  FClockPin = std::make_unique<TOWClockMultiSinkPin>(
      this,
      [this](TOWPin&, const TGUID&, TOWNotifyState, const TOWOperationRef& AOperation) {
        return ClockPinOperation(AOperation);
      },
      FLock.get());
  FClockPin->SetName("ClockPin");
}

// ---------------------------------------------------------------------------
// Properties.

void TSLBasicCommonGen::SetEnabled(bool AValue) {
  {
    TLockSection section = TLockSection::Write(*FLock);
    if (!section) return;
    if (FEnabled.load() == AValue) return;
    FEnabled = AValue;
    FLock->NotifyChange();
  }
  // The start or stop runs after the property section: OnStop is never called
  // from inside it.
  if (AValue) TryStart();
  else StreamStop();
}

uint32_t TSLBasicCommonGen::PumpPriority() const { return LockedGet(*FLock, FPumpPriority); }

void TSLBasicCommonGen::SetPumpPriority(uint32_t AValue) { SetProperty(FPumpPriority, AValue); }

TSLClockSource TSLBasicCommonGen::ClockSource() const { return FClockSource.load(); }

void TSLBasicCommonGen::SetClockSource(TSLClockSource AValue) {
  TRef<TSLClockGen> old;
  {
    TLockSection section = TLockSection::Write(*FLock);
    if (!section) return;
    if (FClockSource.load() == AValue) return;
    if (FIsRunning && !IsExternalClock()) old = TakeClockGen();
    FClockSource = AValue;
    FLock->NotifyChange();
    if (FIsRunning) {
      NegotiatePump();
      StartPump();
    }
  }
  // Released in the calling thread under the stop section: a tick waiting
  // for the write section gives up instead of holding the join.
  if (old) {
    TLockSection stop = TLockSection::Stop(*FLock);
    old.reset();
  }
}

void TSLBasicCommonGen::SetOnStop(TSLGenNotifyEvent AValue) {
  ExecuteWrite(*FLock, [&] { FOnStop = std::move(AValue); });
}

void TSLBasicCommonGen::Pump() {
  if (IsExternalClock()) ProduceBuffer();
}

bool TSLBasicCommonGen::IsExternalClock() const {
  switch (FClockSource.load()) {
    case csExternal: return true;
    case csInternal: return false;
    default: return FClockPin->IsConnected();
  }
}

// ---------------------------------------------------------------------------
// Own clock.

TRef<TSLClockGen> TSLBasicCommonGen::ClockGen() const {
  std::lock_guard<std::mutex> g(FClockMutex);
  return FClockGen;
}

bool TSLBasicCommonGen::HasClockGen() const {
  std::lock_guard<std::mutex> g(FClockMutex);
  return FClockGen != nullptr;
}

TRef<TSLClockGen> TSLBasicCommonGen::SetClockGen(TRef<TSLClockGen> AClock) {
  std::lock_guard<std::mutex> g(FClockMutex);
  if (FClockGen) return AClock;  // an existing clock stays
  FClockGen = std::move(AClock);
  return nullptr;
}

TRef<TSLClockGen> TSLBasicCommonGen::TakeClockGen() {
  std::lock_guard<std::mutex> g(FClockMutex);
  return std::exchange(FClockGen, nullptr);
}

bool TSLBasicCommonGen::IsCurrentClock(const TSLClockGen& AClock) const {
  std::lock_guard<std::mutex> g(FClockMutex);
  return FClockGen.get() == &AClock;
}

void TSLBasicCommonGen::ClockTick(TSLClockGen& AClock) {
  TLockSection section = TLockSection::Write(*FLock);
  if (!section) return;
  // A clock taken out by a stop may still deliver a tick it had released.
  if (!IsCurrentClock(AClock)) return;
  ProduceBuffer();
}

void TSLBasicCommonGen::ReleaseClockInMainThread(TRef<TSLClockGen> AClock) {
  if (!AClock) return;
  MainThreadNotify().Execute([clock = std::move(AClock)]() mutable { clock.reset(); });
}

// ---------------------------------------------------------------------------
// Start.

void TSLBasicCommonGen::NegotiatePump() {
  TLockSection section = TLockSection::Write(*FLock);
  if (!section) return;
  if (IsExternalClock()) {
    FIsPump = true;
    return;
  }
  const int32_t blockSize = GetBufferSize();
  const double rate = GetSampleRate() / double(blockSize != 0 ? blockSize : 1);
  TRef<TOWPumpRequestOperation> request(new TOWPumpRequestOperation(PumpId(), ptMaster, FPumpPriority, rate));
  SendOutputOperation(TOWOperationRef(request));
  if (request->Pump == PumpId()) {
    FIsPump = true;
  } else {
    FIsPump = false;
    FMasterPump = request->Pump;
    // A generator that paced itself and now follows stops its clock at once
    // (ticks of a clock taken out produce nothing); the clock is joined later
    // on the main thread, outside this section, which a tick may wait for.
    if (TRef<TSLClockGen> clock = TakeClockGen()) {
      MainThreadNotify().Execute([clock = std::move(clock)]() mutable { clock.reset(); }, true);
    }
  }
}

void TSLBasicCommonGen::TryStart() {
  TLockSection section = TLockSection::Write(*FLock);
  if (!section) return;
  if (Loading() || FIsRunning || !CanStart()) return;
  const uint32_t stops = FStopCount;
  FFirstRequest = true;
  NegotiatePump();
  if (FStopCount != stops) return;  // stopped while the request was below
  DoStart();
}

void TSLBasicCommonGen::DoStart() {
  TLockSection section = TLockSection::Write(*FLock);
  if (!section) return;
  const uint32_t stops = FStopCount;
  FFirstRequest = true;
  FInStopping = false;
  NegotiatePump();
  StreamStart();
  if (FStopCount != stops) return;  // a stop overtook the start: it stays stopped
  FIsRunning = true;
  if (!IsExternalClock() && !FIsPump) {
    SendOutputOperation(TOWOperationRef(new TOWStartPumpOperation(FMasterPump.load())));
  }
  StartPump();
  NotifyClockNeeded(true);
}

void TSLBasicCommonGen::ComponentReady(bool ACreatedInCode) {
  // A generator created in code waits for Enabled to be set.
  if (ACreatedInCode) FEnabled = false;
  TLockComponent::ComponentReady(ACreatedInCode);
  if (FEnabled) TryStart();
}

// ---------------------------------------------------------------------------
// Stop.

void TSLBasicCommonGen::StreamStop() {
  TRef<TSLClockGen> clock;
  TSLGenNotifyEvent onStop;
  {
    TLockSection section = TLockSection::Stop(*FLock);
    ++FStopCount;
    FInStopping = false;
    // The clock leaves at once; its release waits for the main thread.
    clock = TakeClockGen();
    FIsRunning = false;
    // Blocks made and not yet sent belong to the stream that ends.
    FSendLine.Drop();
    SendOutputOperation(TOWOperationRef(new TOWStopOperation()));
    FEnabled = false;
    FFirstRequest = true;
    NotifyClockNeeded(false);
    // After the stop went downstream, so a producer held by a full queue
    // below has been let go; inside the stop section, so a tick waiting for
    // the write section gives up while the main thread joins the clock.
    ReleaseClockInMainThread(std::move(clock));
    onStop = FOnStop;
  }
  if (onStop) onStop(*this);
}

void TSLBasicCommonGen::RequestStop() {
  FInStopping = true;
  StreamStop();
}

void TSLBasicCommonGen::BeforeDestruction() {
  StreamStop();
  TLockComponent::BeforeDestruction();
}

// ---------------------------------------------------------------------------
// Operations.

void TSLBasicCommonGen::SendIgnoreStream() { SendOutputOperation(TOWOperationRef(new TOWIgnoreStreamOperation())); }

void TSLBasicCommonGen::FollowMasterPump(TOWPumpObject APump, uint32_t AOperationID) {
  if (!FIsPump && APump == FMasterPump.load() && (AOperationID != FLastOperationID.load() || FFirstRequest)) {
    ProduceBuffer();
  }
  FFirstRequest = false;
  FLastOperationID = AOperationID;
}

bool TSLBasicCommonGen::OutputPinDispatch(const TOWOperationRef& AOperation) {
  if (!AOperation) return false;
  if (auto* start = OWOperationAs<TOWStartSampleRateOperation>(AOperation)) {
    NegotiatePump();
    SetRate(start->SampleRate);
    StartPump();
  } else if (AOperation->IsType<TOWStopOperation>()) {
    StreamStop();
  } else if (AOperation->IsType<TOWQueryStreamOperation>()) {
    if (!FEnabled) SendIgnoreStream();
  } else if (auto* pump = OWOperationAs<TOWMasterPumpOperation>(AOperation)) {
    FollowMasterPump(pump->Pump, pump->OperationID());
  }
  return false;
}

void TSLBasicCommonGen::SendBlock(TOWOperationRef AOperation) {
  FSendLine.Put(std::move(AOperation));
  FSendLine.Send([this](const TOWOperationRef& AOp) { SendOutputOperation(AOp); });
}

TOWNotifyResult TSLBasicCommonGen::OutputPinOperation(const TOWOperationRef& AOperation) {
  // The pin runs this under the write lock.
  OutputPinDispatch(AOperation);
  return 0;
}

TOWNotifyResult TSLBasicCommonGen::ClockPinOperation(const TOWOperationRef& AOperation) {
  if (!AOperation) return 0;
  if (AOperation->IsType<TOWClockOperation>()) {
    if (FIsPump && IsExternalClock()) ProduceBuffer();
  } else {
    NotifyClockNeeded(FEnabled);
  }
  return 0;
}

void TSLBasicCommonGen::NotifyClockNeeded(bool AEnabled) {
  FClockPin->Notify(TOWOperationRef(new TOWClockNeededOperation(AEnabled)));
}

}  // namespace kv
