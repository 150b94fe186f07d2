// Filter bases: a component with one signal input and one signal output that
// processes supplied buffers and passes every other operation on.
//
// Operations reaching the input are dispatched by kind (start, stop, supplied
// buffer, single values, anything else); operations reaching the output from
// downstream go back upstream through the input.  Processing runs in the
// delivering thread, or in a worker thread with a bounded queue when the
// filter's Threading option is enabled.
//
// Locks: the component lock is a paired lock over the input lock and the
// output lock.  A supplied buffer is processed under the output lock's write
// section; while another thread holds or requests the stop section the write
// section is refused and the buffer is dropped, so processing never runs
// unlocked during a stop.  A stop joins the worker before it is freed.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "data/LPComponents.h"
#include "data/SLOperationList.h"
#include "data/SLStreamTypes.h"
#include "platform/Sync.h"
#include "platform/Thread.h"

namespace kv {

enum TSLQueueFullMode { fmBlock = 0, fmDropData = 1 };
enum TSLMixerChannelWaitType { cwNone, cwStart };

// Queue settings of a filter worker.
class TSLThreadingQueue : public TLockPersistent {
public:
  using TLockPersistent::TLockPersistent;
  uint32_t Size() const { return LockedGet(*FLock, FSize); }
  // Values below 1 become 1.
  bool SetSize(uint32_t AValue) { return SetProperty(FSize, AValue < 1 ? 1u : AValue); }
  TSLQueueFullMode FullMode() const { return LockedGet(*FLock, FFullMode); }
  bool SetFullMode(TSLQueueFullMode AValue) { return SetProperty(FFullMode, AValue); }
  void Assign(const TSLThreadingQueue& AOther) {
    SetSize(AOther.Size());
    SetFullMode(AOther.FullMode());
  }

private:
  uint32_t FSize = 15;
  TSLQueueFullMode FFullMode = fmBlock;
};

// Worker-thread settings of a filter or multi-input.
class TSLThreading : public TLockPersistent {
public:
  // Called on the main thread with the worker thread as sender.
  using TQueueFullEvent = std::function<void(void* ASender)>;

  TSLThreading(TLockComponent* AOwner, TRef<IChangeNotifyLock> ALock, TChangeProc APriorityNotify,
               TChangeProc AEnableNotify = {});

  bool Enabled() const { return LockedGet(*FLock, FEnabled); }
  bool SetEnabled(bool AValue);
  TThreadPriority Priority() const { return LockedGet(*FLock, FPriority); }
  bool SetPriority(TThreadPriority AValue);
  TSLThreadingQueue& Queue() noexcept { return FQueue; }
  const TSLThreadingQueue& Queue() const noexcept { return FQueue; }
  TQueueFullEvent OnQueueFull() const;
  void SetOnQueueFull(TQueueFullEvent AEvent);
  void Assign(const TSLThreading& AOther);

private:
  bool FEnabled = false;
  TThreadPriority FPriority = tpNormal;
  TChangeProc FPriorityNotify;
  TChangeProc FEnableNotify;
  TSLThreadingQueue FQueue;
  mutable std::mutex FEventMutex;
  TQueueFullEvent FOnQueueFull;
};

class ISLFilterThread : public virtual IThread {
public:
  virtual void FlushQueue() = 0;
  virtual void PushOperation(const TOWOperationRef& AOperation) = 0;
  virtual TRef<IEvent> GetQueueEvent() = 0;
};

// Worker thread of a filter: takes operations from a bounded queue and hands
// each one to its owner.
class TSLFilterThread final : public TBasicThread, public ISLFilterThread {
public:
  using TOwnerNotify = std::function<void(const TOWOperationRef&)>;

  // Named "<owner name>.TSLFilterThread", at Threading.Priority, running at once.
  static TRef<ISLFilterThread> CreateEx(TLockComponent* AOwner, TRef<IChangeNotifyLock> ALock,
                                        TSLThreading* AThreading, TOwnerNotify AOwnerNotify);

  TSLFilterThread(const std::string& AName, TRef<IChangeNotifyLock> ALock, TSLThreading* AThreading,
                  TOwnerNotify AOwnerNotify, const void* AMainThreadOwner);
  ~TSLFilterThread() override;

  void FlushQueue() override;
  void PushOperation(const TOWOperationRef& AOperation) override;
  TRef<IEvent> GetQueueEvent() override { return FQueueEmptyEvent; }
  // Sets the flag, wakes the worker and a blocked producer, and waits for
  // the thread to end (not on the thread itself).
  void Terminate() override;
  int32_t QueuedCount() { return FOperationQueue->ItemsCount(); }

protected:
  void ExecuteLoop() override;

private:
  TRef<IChangeNotifyLock> FLock;
  TOwnerNotify FOwnerNotify;
  TSLThreading* FThreading;
  const void* FMainThreadOwner;
  TRef<IEvent> FEvent = NewEvent(false, false);
  TRef<IEvent> FProcessedEvent = NewEvent(false, false);
  std::atomic<bool> FStarted{false};
  TRef<ISLOperationList> FOperationQueue = NewOperationList();
  TRef<IEvent> FQueueEmptyEvent = NewEvent(true, true);
};

// Base of every filter: dispatch of the input's operations, the worker.
class TSLBasicTypedThreadedFilter : public TLPInputOutputLockComponent {
public:
  explicit TSLBasicTypedThreadedFilter(TLockComponent* AOwner);
  ~TSLBasicTypedThreadedFilter() override;
  std::string ClassName() const override { return "TSLBasicTypedThreadedFilter"; }

  TSLThreading& Threading() noexcept { return *FThreading; }
  void SetThreading(const TSLThreading& AValue) { FThreading->Assign(AValue); }
  // Drops the operations queued for the worker.
  void FlushQueue();
  bool Running() const noexcept { return FRunning.load(); }
  // The running worker, or empty.
  TRef<ISLFilterThread> FilterThread() const;

protected:
  void BeforeDestruction() override;

  virtual bool IsFilterEnabled() { return true; }
  virtual void ProcessQueuedOperation(const TOWOperationRef& AOperation);
  virtual bool ProcessSuppliedOperation(const TOWOperationRef& AOperation);
  virtual bool ProcessBuffer(const TRef<ISLDataBuffer>& ABuffer) { (void)ABuffer; return false; }
  virtual bool SuppliedBuffer(const TOWOperationRef& AOperation, TOWNotifyState AFlags);
  virtual void EnabledChanged() {}
  virtual void StreamStop();
  virtual void StreamStart();
  virtual TRef<ISLFilterThread> CreateProcessingThread();
  virtual TOWNotifyResult ProcessOperation(TOWPin& APin, const TGUID& ADataTypeID,
                                           const TOWOperationRef& AOperation, TOWNotifyState AFlags);
  virtual TOWNotifyResult ForwardOperation(const TOWOperationRef& AOperation);
  virtual TOWPin* GetOutputPin() { return nullptr; }

  // Handler to give the input pin (calls ProcessOperation).
  TOWBasicPinNotificationEvent InputHandler();

  std::unique_ptr<TSLThreading> FThreading;
  std::atomic<bool> FRunning{false};

private:
  void PriorityChanged();
  mutable std::mutex FThreadMutex;
  TRef<ISLFilterThread> FFilterThread;
};

// Non-real filter base (spectrum components).
class TSLBasicThreadedFilter : public TSLBasicTypedThreadedFilter {
public:
  using TSLBasicTypedThreadedFilter::TSLBasicTypedThreadedFilter;
  std::string ClassName() const override { return "TSLBasicThreadedFilter"; }
};

// Filter with an Enabled switch (default True).
class TSLBasicTypedThreadedEnableFilter : public TSLBasicTypedThreadedFilter {
public:
  using TSLBasicTypedThreadedFilter::TSLBasicTypedThreadedFilter;
  bool Enabled() const { return FEnabled.load(); }
  virtual void SetEnabled(bool AValue);

protected:
  bool IsFilterEnabled() override { return FEnabled.load(); }
  std::atomic<bool> FEnabled{true};
};

class TSLBasicCommonFilter : public TSLBasicTypedThreadedEnableFilter {
public:
  using TSLBasicTypedThreadedEnableFilter::TSLBasicTypedThreadedEnableFilter;

protected:
  bool ProcessBuffer(const TRef<ISLDataBuffer>& ABuffer) override;
  bool SuppliedBuffer(const TOWOperationRef& AOperation, TOWNotifyState AFlags) override;
  virtual bool ProcessData(const TRef<ISLDataBuffer>& AIn, const TRef<ISLDataBuffer>& AOut) {
    (void)AIn;
    (void)AOut;
    return false;
  }
  virtual bool CanProcessInPlace() { return false; }
};

class TSLCommonFilter : public TSLBasicCommonFilter {
public:
  using TSLBasicCommonFilter::TSLBasicCommonFilter;
  // Sample rate of the running stream; 100000 before the first start, 0 after a stop.
  double SampleRate() const { return LockedGet(*FLock, FSampleRate); }

protected:
  virtual void SetSampleRate(double AValue);
  void StreamStop() override;
  TOWNotifyResult ProcessOperation(TOWPin& APin, const TGUID& ADataTypeID, const TOWOperationRef& AOperation,
                                   TOWNotifyState AFlags) override;

  double FSampleRate = 100000.0;
};

// Real filter: one combo real input, one combo real output.  A subclass does
// its work in ProcessRealData (only called while enabled and with the output
// linked) or, to see every buffer, in ProcessRealBuffer.
class TSLCommonRealFilter : public TSLCommonFilter {
public:
  explicit TSLCommonRealFilter(TLockComponent* AOwner);
  ~TSLCommonRealFilter() override;
  std::string ClassName() const override { return "TSLCommonRealFilter"; }

  TSLOWComboRealSourcePin& OutputPin() noexcept { return *FOutputPin; }
  TSLOWComboRealSinkPin& InputPin() noexcept { return *FInputPin; }

protected:
  void BeforeDestruction() override;
  bool ProcessSuppliedOperation(const TOWOperationRef& AOperation) override;
  bool ProcessData(const TRef<ISLDataBuffer>& AIn, const TRef<ISLDataBuffer>& AOut) override;
  TOWNotifyResult ProcessOperation(TOWPin& APin, const TGUID& ADataTypeID, const TOWOperationRef& AOperation,
                                   TOWNotifyState AFlags) override;
  TOWPin* GetOutputPin() override { return FOutputPin.get(); }

  virtual TOWNotifyResult OutputPinOperation(TOWPin& APin, const TGUID& ADataTypeID,
                                             const TOWOperationRef& AOperation, TOWNotifyState AFlags);
  virtual void ProcessValue(double AValue, double& AResult, bool& ASubmit);
  virtual void ProcessRealBuffer(const TRef<ISLRealBuffer>& AIn, TRef<ISLRealBuffer>& AOut, bool AOutputConnected,
                                 bool& ASubmit);
  virtual void ProcessRealData(const TRef<ISLRealBuffer>& AIn, TRef<ISLRealBuffer>& AOut, bool& ASubmit) {
    (void)AIn;
    (void)AOut;
    (void)ASubmit;
  }

  std::unique_ptr<TSLOWComboRealSourcePin> FOutputPin;
  std::unique_ptr<TSLOWComboRealSinkPin> FInputPin;
};

}  // namespace kv
