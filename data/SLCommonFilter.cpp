/*
 * Implements the filter bases: threading settings, a worker thread with a bounded operation queue,
 * the base filter that dispatches start, stop and supplied-buffer operations, and the real filter
 * that wires one combo input pin to one combo output pin. A supplied buffer travels from the input
 * pin handler to ProcessOperation and then to SuppliedBuffer. From there it is either queued with
 * PushOperation, and the worker's ExecuteLoop hands it to ProcessQueuedOperation, or it is
 * processed at once under the output lock's write section. Both routes lead through
 * ProcessSuppliedOperation, ProcessBuffer and ProcessData to the output pin. StreamStart creates
 * the worker when Threading is enabled and StreamStop takes it out again. FFilterThread is shared
 * between threads and read or swapped only under FThreadMutex.
 */
#include "data/SLCommonFilter.h"

#include "platform/MainThread.h"

namespace kv {

// ---------------------------------------------------------------------------
// Settings.

TSLThreading::TSLThreading(TLockComponent* AOwner, TRef<IChangeNotifyLock> ALock, TChangeProc APriorityNotify,
                           TChangeProc AEnableNotify)
    : TLockPersistent(AOwner, ALock),
      FPriorityNotify(std::move(APriorityNotify)),
      FEnableNotify(std::move(AEnableNotify)),
      FQueue(AOwner, ALock) {}

// The enable notifier is optional: the base filter's constructor passes only a priority notifier,
// so it is tested before it is called.
bool TSLThreading::SetEnabled(bool AValue) {
  return SetProperty(FEnabled, AValue, [this] {
    if (FEnableNotify) FEnableNotify();
  });
}

bool TSLThreading::SetPriority(TThreadPriority AValue) {
  return SetProperty(FPriority, AValue, [this] {
    if (FPriorityNotify) FPriorityNotify();
  });
}

// Hands out a copy taken under FEventMutex, so the caller can invoke the handler after the lock is
// released while another thread replaces it.
TSLThreading::TQueueFullEvent TSLThreading::OnQueueFull() const {
  std::lock_guard<std::mutex> g(FEventMutex);
  return FOnQueueFull;
}

void TSLThreading::SetOnQueueFull(TQueueFullEvent AEvent) {
  std::lock_guard<std::mutex> g(FEventMutex);
  FOnQueueFull = std::move(AEvent);
}

// Each value goes through its own setter rather than a raw field copy, so the change notifiers
// fire, for example to apply a new priority to a running worker.
void TSLThreading::Assign(const TSLThreading& AOther) {
  if (&AOther == this) return;
  SetEnabled(AOther.Enabled());
  SetPriority(AOther.Priority());
  FQueue.Assign(AOther.Queue());
  SetOnQueueFull(AOther.OnQueueFull());
}

// ---------------------------------------------------------------------------
// Worker thread.

TRef<ISLFilterThread> TSLFilterThread::CreateEx(TLockComponent* AOwner, TRef<IChangeNotifyLock> ALock,
                                                TSLThreading* AThreading, TOwnerNotify AOwnerNotify) {
  // With no owner the name is built from "TSLFilterThread" alone; the owner pointer also becomes
  // the main-thread owner for queue-full callbacks.
  const std::string name = TBasicThread::MakeName(AOwner ? AOwner->Name() : std::string(),
                                                  AOwner ? AOwner->ClassName() : std::string("TSLFilterThread"),
                                                  "TSLFilterThread");
  TRef<TSLFilterThread> t(new TSLFilterThread(name, std::move(ALock), AThreading, std::move(AOwnerNotify), AOwner));
  t->Start();
  return TRef<ISLFilterThread>(t.get());
}

TSLFilterThread::TSLFilterThread(const std::string& AName, TRef<IChangeNotifyLock> ALock, TSLThreading* AThreading,
                                 TOwnerNotify AOwnerNotify, const void* AMainThreadOwner)
    : TBasicThread(AName, AThreading ? AThreading->Priority() : tpNormal),
      FLock(std::move(ALock)),
      FOwnerNotify(std::move(AOwnerNotify)),
      FThreading(AThreading),
      FMainThreadOwner(AMainThreadOwner) {}

TSLFilterThread::~TSLFilterThread() = default;

void TSLFilterThread::FlushQueue() { FOperationQueue->Clear(); }

// Loops until the operation is queued, dropped or the thread terminates. Example: with a queue
// size of 15 and 15 items queued, fmDropData returns at once and discards the operation. In
// fmBlock the producer waits for the worker to pop an item, then tries again.
void TSLFilterThread::PushOperation(const TOWOperationRef& AOperation) {
  if (Terminated()) return;
  // Reset before pushing, so a waiter on GetQueueEvent does not see an empty queue until the
  // worker has drained this operation.
  FQueueEmptyEvent->Reset();
  for (;;) {
    // The size is read again on every pass, so a resized queue takes effect for a producer that is
    // already waiting; with no settings the limit is 15.
    const uint32_t size = FThreading ? FThreading->Queue().Size() : 15u;
    // Both sides are widened to int64 so the signed item count and the unsigned size compare
    // correctly.
    if (int64_t(FOperationQueue->ItemsCount()) < int64_t(size)) {
      FOperationQueue->Push(AOperation, false);
      FEvent->Signal();
      return;
    }
    if (Terminated()) return;
    if (FThreading) {
      // The queue-full handler is posted to the main thread once per full pass, including the
      // passes that end up blocking.
      if (auto ev = FThreading->OnQueueFull()) {
        void* sender = static_cast<ISLFilterThread*>(this);
        ExecuteInMainThread(FMainThreadOwner, [ev, sender] { ev(sender); });
      }
      if (FThreading->Queue().FullMode() == fmDropData) return;
    }
    // While the producer waits, it gives up its holds on the input lock, so threads that need that
    // lock (including a stop) are not held up by the blocked producer.
    ExecuteUnlockAll(*FLock, [this] { FProcessedEvent->WaitFor(); });
    if (Terminated()) return;
  }
}

// One pass waits for a push or a terminate signal and then drains the whole queue, so several
// pushes between wake-ups are handled together.
void TSLFilterThread::ExecuteLoop() {
  FStarted = true;
  FEvent->WaitFor();
  if (Terminated()) return;
  while (FOperationQueue->ItemsCount() > 0 && !Terminated()) {
    TOWOperationRef op;
    if (FOperationQueue->Pop(op) && FOwnerNotify) FOwnerNotify(op);
    const uint32_t size = FThreading ? FThreading->Queue().Size() : 15u;
    // After each pop, FProcessedEvent is signalled once the count is at or below the limit, which
    // lets one blocked producer retry.
    if (int64_t(FOperationQueue->ItemsCount()) <= int64_t(size)) FProcessedEvent->Signal();
  }
  FQueueEmptyEvent->Signal();
}

// The flag is set before both events are signalled, so the woken worker and any blocked producer
// see Terminated() and leave. Joining from the worker thread itself would never return, so that
// case is skipped.
void TSLFilterThread::Terminate() {
  TBasicThread::Terminate();
  FEvent->Signal();
  FProcessedEvent->Signal();
  if (!IsCurrentThread()) WaitFor();
}

// ---------------------------------------------------------------------------
// Base filter.

TSLBasicTypedThreadedFilter::TSLBasicTypedThreadedFilter(TLockComponent* AOwner)
    : TLPInputOutputLockComponent(AOwner) {
  // The settings share the input lock and get only a priority notifier, so a change to Enabled
  // takes effect at the next StreamStart.
  FThreading = std::make_unique<TSLThreading>(this, FInputLock, [this] { PriorityChanged(); });
}

TSLBasicTypedThreadedFilter::~TSLBasicTypedThreadedFilter() = default;

TRef<ISLFilterThread> TSLBasicTypedThreadedFilter::FilterThread() const {
  std::lock_guard<std::mutex> g(FThreadMutex);
  return FFilterThread;
}

void TSLBasicTypedThreadedFilter::PriorityChanged() {
  // The new priority is applied to the running worker under the component's write section.
  ExecuteWrite(*FLock, [this] {
    if (auto t = FilterThread()) t->SetPriority(FThreading->Priority());
  });
}

void TSLBasicTypedThreadedFilter::FlushQueue() {
  ExecuteWrite(*FLock, [this] {
    if (auto t = FilterThread()) t->FlushQueue();
  });
}

// The thread is moved out under the mutex but terminated outside it, so FilterThread() callers are
// not blocked while the join waits. The reference is released before the base class tears down.
void TSLBasicTypedThreadedFilter::BeforeDestruction() {
  TRef<ISLFilterThread> t;
  {
    std::lock_guard<std::mutex> g(FThreadMutex);
    t = std::move(FFilterThread);
  }
  if (t) t->Terminate();
  t.reset();
  TLPInputOutputLockComponent::BeforeDestruction();
}

TOWBasicPinNotificationEvent TSLBasicTypedThreadedFilter::InputHandler() {
  return [this](TOWPin& APin, const TGUID& ADataTypeID, TOWNotifyState AState, const TOWOperationRef& AOperation) {
    return ProcessOperation(APin, ADataTypeID, AOperation, AState);
  };
}

// Runs on the worker thread; a null operation is ignored.
void TSLBasicTypedThreadedFilter::ProcessQueuedOperation(const TOWOperationRef& AOperation) {
  if (!AOperation) return;
  TLockSection section = TLockSection::Write(*FOutputLock);
  if (!section) return;  // a stop holds or waits for the lock: skipped
  ProcessSuppliedOperation(AOperation);
}

// The data is copied, so the filter works on its own buffer. Data that is not a buffer gives
// false.
bool TSLBasicTypedThreadedFilter::ProcessSuppliedOperation(const TOWOperationRef& AOperation) {
  TRef<ISLData> data = SLOperationData(AOperation);
  if (!data) return false;
  auto copy = data->MakeCopy().As<ISLDataBuffer>();
  if (!copy) return false;
  return ProcessBuffer(copy);
}

// A queued buffer returns false because its outcome is not known yet; only synchronous processing
// can report nrDataChanged.
bool TSLBasicTypedThreadedFilter::SuppliedBuffer(const TOWOperationRef& AOperation, TOWNotifyState) {
  if (!IsFilterEnabled()) return false;
  if (auto t = FilterThread()) {
    t->PushOperation(AOperation);
    return false;
  }
  TLockSection section = TLockSection::Write(*FOutputLock);
  if (!section) return false;
  return ProcessSuppliedOperation(AOperation);
}

void TSLBasicTypedThreadedFilter::StreamStop() {
  ExecuteStop(*FLock, [this] {
    TRef<ISLFilterThread> t;
    {
      std::lock_guard<std::mutex> g(FThreadMutex);
      t = std::move(FFilterThread);
    }
    // Joined here, before the last reference goes; queued operations are dropped.
    if (t) t->Terminate();
  });
  // The flag is cleared only after the stop section has ended.
  FRunning = false;
}

// The worker is created outside FThreadMutex, then checked again under it, so two concurrent
// starts store only the first worker.
void TSLBasicTypedThreadedFilter::StreamStart() {
  FRunning = true;
  if (FThreading->Enabled() && !FilterThread()) {
    TRef<ISLFilterThread> t = CreateProcessingThread();
    std::lock_guard<std::mutex> g(FThreadMutex);
    if (!FFilterThread) FFilterThread = t;
  }
}

TRef<ISLFilterThread> TSLBasicTypedThreadedFilter::CreateProcessingThread() {
  return TSLFilterThread::CreateEx(this, FInputLock, FThreading.get(),
                                   [this](const TOWOperationRef& AOperation) { ProcessQueuedOperation(AOperation); });
}

// Start and stop are handled here and then forwarded downstream; supplied buffers are not
// forwarded and reach the output only through processing.
TOWNotifyResult TSLBasicTypedThreadedFilter::ProcessOperation(TOWPin&, const TGUID&, const TOWOperationRef& AOperation,
                                                              TOWNotifyState AFlags) {
  if (!AOperation) return 0;
  if (AOperation->IsType<TOWStartSampleRateOperation>()) {
    StreamStart();
    return ForwardOperation(AOperation);
  }
  if (AOperation->IsType<TOWStopOperation>()) {
    StreamStop();
    return ForwardOperation(AOperation);
  }
  if (AOperation->IsType<TOWSuppliedBufferOperation>()) {
    return SuppliedBuffer(AOperation, AFlags) ? nrDataChanged : 0;
  }
  return ForwardOperation(AOperation);
}

TOWNotifyResult TSLBasicTypedThreadedFilter::ForwardOperation(const TOWOperationRef& AOperation) {
  // Nothing is forwarded once destruction has begun.
  if (Destroying()) return 0;
  if (TOWPin* out = GetOutputPin()) return out->Notify(AOperation);
  return 0;
}

// ---------------------------------------------------------------------------
// Enable filter and common filters.

void TSLBasicTypedThreadedEnableFilter::SetEnabled(bool AValue) {
  // A refused section or an unchanged value returns without calling EnabledChanged or
  // NotifyChange.
  TLockSection section = TLockSection::Write(*FLock);
  if (!section) return;
  if (FEnabled.load() == AValue) return;
  FEnabled = AValue;
  EnabledChanged();
  FLock->NotifyChange();
}

bool TSLBasicCommonFilter::ProcessBuffer(const TRef<ISLDataBuffer>& ABuffer) {
  if (!ABuffer) return false;
  // The buffer is passed as the input and a copy of it as the output, so ProcessData may overwrite
  // the output without touching the input.
  return ProcessData(ABuffer, ABuffer->MakeCopy().As<ISLDataBuffer>());
}

bool TSLBasicCommonFilter::SuppliedBuffer(const TOWOperationRef& AOperation, TOWNotifyState AFlags) {
  // Unlike the base, there is no IsFilterEnabled test here, so a disabled filter still delivers
  // data; ProcessData decides what a disabled filter does with it.
  if (auto t = FilterThread()) {
    t->PushOperation(AOperation);
    return false;
  }
  TRef<ISLData> data = SLOperationData(AOperation);
  if (!data) return false;
  TRef<ISLData> inData = data->MakeCopy();
  TRef<ISLDataBuffer> in(inData ? inData->DataBufferIntf() : nullptr);
  if (!in) return false;
  TRef<ISLData> outData = in->MakeCopy();
  TRef<ISLDataBuffer> out(outData ? outData->DataBufferIntf() : nullptr);
  // The ownership change applies only on a buffer's last delivery iteration and only when the
  // subclass allows in-place work.
  if ((AFlags & nsLastIteration) && CanProcessInPlace()) {
    if (auto* g = InterfaceCast<TSLGenericBuffer>(out.get())) g->RemoveOwnerShip();
  }
  // Never processed unlocked: a pending or held stop drops the buffer.
  TLockSection section = TLockSection::Write(*FOutputLock);
  if (!section) return false;
  return ProcessData(in, out);
}

void TSLCommonFilter::SetSampleRate(double AValue) { SetProperty(FSampleRate, AValue); }

// The sample rate is reset to 0 after the worker has stopped, inside the component's write
// section.
void TSLCommonFilter::StreamStop() {
  TLockSection section = TLockSection::Write(*FLock);
  TSLBasicCommonFilter::StreamStop();
  FSampleRate = 0.0;
}

TOWNotifyResult TSLCommonFilter::ProcessOperation(TOWPin& APin, const TGUID& ADataTypeID,
                                                  const TOWOperationRef& AOperation, TOWNotifyState AFlags) {
  // The rate is stored before StreamStart, so a worker created there already sees the new rate.
  if (auto* start = OWOperationAs<TOWStartSampleRateOperation>(AOperation)) {
    SetSampleRate(start->SampleRate);
    StreamStart();
    return ForwardOperation(AOperation);
  }
  return TSLBasicCommonFilter::ProcessOperation(APin, ADataTypeID, AOperation, AFlags);
}

// ---------------------------------------------------------------------------
// Real filter.

TSLCommonRealFilter::TSLCommonRealFilter(TLockComponent* AOwner) : TSLCommonFilter(AOwner) {
  // Requests arriving at the output from downstream go to OutputPinOperation. The input ignores
  // upstream, and AddFunctionSource links the output to the input.
  FOutputPin = std::make_unique<TSLOWComboRealSourcePin>(
      this, FOutputLock.get(), FInputLock.get(),
      [this](TOWPin& APin, const TGUID& ADataTypeID, TOWNotifyState AState, const TOWOperationRef& AOperation) {
        return OutputPinOperation(APin, ADataTypeID, AOperation, AState);
      });
  FInputPin = std::make_unique<TSLOWComboRealSinkPin>(this, FInputLock.get(), InputHandler());
  FInputPin->SetIgnoreUpstream(true);
  FOutputPin->AddFunctionSource(*FInputPin);
}

TSLCommonRealFilter::~TSLCommonRealFilter() {
  if (FInputPin) FInputPin->DisconnectAll();
  if (FOutputPin) FOutputPin->DisconnectAll();
}

void TSLCommonRealFilter::BeforeDestruction() {
  // The links go first, while the filter is whole: upstream sends its stop,
  // downstream receives ours.
  FInputPin->DisconnectAll();
  FOutputPin->DisconnectAll();
  TSLCommonFilter::BeforeDestruction();
}

bool TSLCommonRealFilter::ProcessSuppliedOperation(const TOWOperationRef& AOperation) {
  TRef<ISLData> data = SLOperationData(AOperation);
  if (!data) return false;
  // The data is wrapped as a universal real buffer instead of being copied as the base does.
  return ProcessBuffer(TRef<ISLDataBuffer>(TSLRealBuffer::CreateUniversal(data)));
}

// Example: while disabled, the input is assigned to the output and submitted unchanged. While
// enabled, ProcessRealBuffer may rewrite the output or clear submit to keep it. A nonzero
// SubmitBuffer result becomes true.
bool TSLCommonRealFilter::ProcessData(const TRef<ISLDataBuffer>& AIn, const TRef<ISLDataBuffer>& AOut) {
  bool submit = true;
  TRef<ISLRealBuffer> out;
  if (FEnabled.load()) {
    out = TSLRealBuffer::CreateUniversal(TRef<ISLData>(AOut));
    ProcessRealBuffer(TSLRealBuffer::CreateUniversal(TRef<ISLData>(AIn)), out, FOutputPin->IsConnected(), submit);
  } else {
    AOut->Assign(AIn);  // passes through unchanged
    out = TSLRealBuffer::CreateUniversal(TRef<ISLData>(AOut));
  }
  if (submit && out) return FOutputPin->SubmitBuffer(TRef<ISLData>(out)) != 0;
  return false;
}

void TSLCommonRealFilter::ProcessRealBuffer(const TRef<ISLRealBuffer>& AIn, TRef<ISLRealBuffer>& AOut,
                                            bool AOutputConnected, bool& ASubmit) {
  // With the output unlinked, ProcessRealData is skipped and AOut keeps whatever ProcessData gave
  // it.
  if (AOutputConnected) ProcessRealData(AIn, AOut, ASubmit);
}

// A disabled filter passes the value through without taking any lock. An enabled one wraps it in a
// one-item buffer and reads item 0 back, or 0.0 if the output is empty.
void TSLCommonRealFilter::ProcessValue(double AValue, double& AResult, bool& ASubmit) {
  if (!FEnabled.load()) {
    AResult = AValue;
    return;
  }
  TLockSection section = TLockSection::Write(*FOutputLock);
  if (!section) {  // stopping: the value is dropped
    ASubmit = false;
    return;
  }
  TRef<ISLRealBuffer> in = TSLRealBuffer::CreateValue(AValue, 1);
  TRef<ISLRealBuffer> out = TSLRealBuffer::CreateValue(0.0, 1);  // defined even when nothing writes it
  ProcessRealBuffer(in, out, FOutputPin->IsConnected(), ASubmit);
  AResult = out && out->GetSize() > 0 ? out->GetItem(0) : 0.0;
}

TOWNotifyResult TSLCommonRealFilter::ProcessOperation(TOWPin& APin, const TGUID& ADataTypeID,
                                                      const TOWOperationRef& AOperation, TOWNotifyState AFlags) {
  (void)APin;
  (void)ADataTypeID;
  if (!AOperation) return 0;
  if (auto* start = OWOperationAs<TOWStartSampleRateOperation>(AOperation)) {
    SetSampleRate(start->SampleRate);
    StreamStart();
    return ForwardOperation(AOperation);
  }
  if (AOperation->IsType<TOWStartOperation>()) {
    StreamStart();
    return ForwardOperation(AOperation);
  }
  if (AOperation->IsType<TOWStopOperation>()) {
    StreamStop();
    return ForwardOperation(AOperation);
  }
  if (AOperation->IsType<TOWSuppliedBufferOperation>()) {
    return SuppliedBuffer(AOperation, AFlags) ? nrDataChanged : 0;
  }
  double value = 0.0;
  bool single = false;
  // Float and real single values take the same path.
  if (auto* f = OWOperationAs<TOWSingleSuppliedOperation>(AOperation)) {
    value = f->Value;
    single = true;
  } else if (auto* r = OWOperationAs<TOWRealSuppliedOperation>(AOperation)) {
    value = r->Value;
    single = true;
  }
  if (single) {
    bool submit = true;
    double result = 0.0;
    ProcessValue(value, result, submit);
    // The result is narrowed to float for SubmitFloat; these operations always report 0.
    if (submit) FOutputPin->SubmitFloat(float(result));
    return 0;
  }
  return ForwardOperation(AOperation);
}

TOWNotifyResult TSLCommonRealFilter::OutputPinOperation(TOWPin& APin, const TGUID& ADataTypeID,
                                                        const TOWOperationRef& AOperation, TOWNotifyState AFlags) {
  (void)APin;
  // With the input linked, downstream requests travel upstream. Without it, a stream query is
  // answered with ignore-stream, and any other operation is handled as if it had arrived at the
  // input.
  if (FInputPin->IsConnected()) return FInputPin->Notify(AOperation);
  if (AOperation && AOperation->IsType<TOWQueryStreamOperation>()) {
    return FOutputPin->Notify(TOWOperationRef(new TOWIgnoreStreamOperation()));
  }
  return ProcessOperation(*FOutputPin, ADataTypeID, AOperation, AFlags);
}

}  // namespace kv
