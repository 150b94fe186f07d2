// Audio multi-input: a component that combines several audio streams into
// one.  Each input is a queued audio sink pin holding a sample queue that
// throttles its producer; the base works out the running output format from
// the inputs that started (or takes it from its AudioFormat), announces the
// output with a wave start, produces blocks while every running input has a
// block's worth of frames (or some input's full queue holds its producer),
// and carries pump requests and master pumps between inputs and output; a
// master pump gets a block even when no input streams.  Each input queue
// takes blocks first in, first out, and output blocks leave in the order they
// were made, whichever thread made them (SLOrderedSend.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "data/ALStreamTypes.h"
#include "data/SLBufferQueue.h"
#include "data/SLCommonFilter.h"
#include "data/SLOrderedSend.h"
#include "platform/LockComponent.h"
#include "platform/Thread.h"

namespace kv {

inline constexpr TGUID IID_IALSamplesQueue = TGUID::Parse("{7D894251-0306-49E2-B2D6-43EC6F9AF0E3}");

struct TALAudioTraits {
  using Item = TRef<IALAudioBuffer>;
  static uint32_t Size(const Item& AItem) { return AItem ? AItem->GetSize() : 0; }
  // Speaker-mapped frame copy (width converted, missing speakers silent).
  static void Copy(const Item& ASource, uint32_t ASourceFrame, const Item& ATarget, uint32_t ATargetFrame,
                   uint32_t ACount) {
    if (ACount == 0) return;
    ASource->CopyRange(int32_t(ASourceFrame), TRef<ISLDataBuffer>(ATarget), int32_t(ATargetFrame), int32_t(ACount));
  }
};

class IALSamplesQueue : public virtual IInterface {
public:
  virtual uint32_t GetCollectedSamples() = 0;
  virtual uint32_t GetMaxSamples() = 0;
  virtual void SetMaxSamples(uint32_t AValue) = 0;
  // Waits (rounds of at most one second, running ATryProcess each round;
  // AThrottle, when given, chooses each round: TALThrottle) while more than
  // MaxSamples frames are queued; false when the queue was aborted meanwhile
  // (the block is not queued).
  virtual bool Push(const TRef<IALAudioBuffer>& AValue, const std::function<void()>& ATryProcess,
                    const std::function<TALThrottle()>& AThrottle = {}) = 0;
  virtual bool Pop(const TRef<IALAudioBuffer>& ATarget) = 0;
  // A producer waits in Push for a pop.
  virtual bool ProducerWaits() = 0;
  // Empties the queue and releases a waiting producer.
  virtual void Clear() = 0;
  // Releases a waiting producer and refuses blocks until Resume.
  virtual void Abort() = 0;
  virtual void Resume() = 0;
};

class TALSamplesQueue final : public IALSamplesQueue {
public:
  uint32_t GetCollectedSamples() override { return FCore.GetCollectedSamples(); }
  uint32_t GetMaxSamples() override { return FCore.GetMaxSamples(); }
  void SetMaxSamples(uint32_t AValue) override { FCore.SetMaxSamples(AValue); }
  bool Push(const TRef<IALAudioBuffer>& AValue, const std::function<void()>& ATryProcess,
            const std::function<TALThrottle()>& AThrottle = {}) override {
    return FCore.Push(AValue, ATryProcess, AThrottle);
  }
  bool Pop(const TRef<IALAudioBuffer>& ATarget) override { return FCore.Pop(ATarget); }
  bool ProducerWaits() override { return FCore.ProducerWaits(); }
  void Clear() override { FCore.Clear(); }
  void Abort() override { FCore.Abort(); }
  void Resume() override { FCore.Resume(); }

private:
  TALSamplesQueueCore<TALAudioTraits> FCore;
};

class TALBasicMultiInput;

// Input pin of a multi-input.
class TALOWQueuedAudioSinkPin : public TALOWAudioSinkPin {
public:
  TALOWQueuedAudioSinkPin(IOWPinOwner* AOwner, TALBasicMultiInput* AMultiInput, IBasicLock* AOwnerLock,
                          TOWBasicPinNotificationEvent AOperationEvent);
  // Unlinks while the queue still exists (a producer waiting in it is let go).
  ~TALOWQueuedAudioSinkPin() override;

  void StartRate(const TALWaveFormatExtensible& AWaveFormat);
  void Stop();
  void StopFull();
  void Flush() { FBufferQueue->Clear(); }
  // Queues ABuffer, throttled by the queue; a producer never waits on a full
  // queue while it holds a section of the owner that another thread's stop
  // waits for (the block is queued at once), and waits in short rounds while
  // its consumer is refused (the owner being stopped or edited).  Then runs
  // ATryProcess.
  void AddBuffer(const TRef<IALAudioBuffer>& ABuffer, const std::function<void()>& ATryProcess);
  // Input frames one output block of ABufferSize frames at ACalculatedRate takes.
  void CalculateSampleCount(int32_t ABufferSize, float ACalculatedRate);
  bool IsReady();
  bool IsActive();
  bool IsStartReady();
  uint32_t GetCollectedSamples() { return FBufferQueue->GetCollectedSamples(); }
  bool IsBufferQueueFull() { return FBufferQueue->GetCollectedSamples() >= FBufferQueue->GetMaxSamples(); }
  // The queue holds its producer: more than MaxSamples frames are queued
  // and a push waits for the owner to take a block out.
  bool IsProducerWaiting() { return FBufferQueue->ProducerWaits(); }
  // Fills the output block ATarget (M frames, output channels and width).
  bool StretchLoadBuffer(const TRef<IALAudioBuffer>& ATarget);
  void MasterPump(const TOWOperationRef& AOperation, double AOutputRate);

  bool Enabled() const { return FEnabled.load(); }
  void SetEnabled(bool AValue);
  uint32_t MaxSamples() { return FBufferQueue->GetMaxSamples(); }
  void SetMaxSamples(uint32_t AValue) { FBufferQueue->SetMaxSamples(AValue); }
  TALWaveFormatExtensible WaveFormat() const;
  IALSamplesQueue& BufferQueue() { return *FBufferQueue; }

protected:
  // A link being removed lets a producer waiting on the full queue go (its
  // block is dropped; the stop that follows clears the queue anyway), and the
  // queue takes blocks again from the next link or start on.
  void IntUnlinking(TOWPin& AOther) override;
  void IntConnect(TOWPin& AOther) override;

public:

  // State read and written by the owning multi-input.
  std::atomic<uint32_t> FNeededSamples{0};
  std::atomic<bool> FRunning{false};
  std::atomic<bool> FStreaming{false};
  std::atomic<bool> FServed{false};
  std::atomic<bool> FIgnored{false};
  std::atomic<bool> FDataAdded{false};
  std::atomic<bool> FDelayed{false};
  std::atomic<bool> FEnoughSamples{false};
  bool FAllowUnderfeed = false;

private:
  // How a producer on a full queue waits now (see AddBuffer); ARefused: the
  // owner's count of refused passes the producer saw last.
  TALThrottle Throttle(uint64_t& ARefused) const;

  TALBasicMultiInput* FMultiInput;  // not counted
  TRef<IALSamplesQueue> FBufferQueue = TRef<IALSamplesQueue>(new TALSamplesQueue());
  std::atomic<bool> FEnabled{true};
  mutable std::mutex FFormatMutex;
  TALWaveFormatExtensible FWaveFormat{};
  double FMasterPumpCounter = 0.0;  // under FFormatMutex: pumps may come from two threads
};

class TALBasicMultiInput : public TLockComponent, public IOWPinOwner {
public:
  explicit TALBasicMultiInput(TLockComponent* AOwner);
  ~TALBasicMultiInput() override;
  std::string ClassName() const override { return "TALBasicMultiInput"; }
  std::string PinOwnerName() const override { return Name(); }

  TSLThreading& Threading() noexcept { return *FThreading; }
  bool Running() const noexcept { return FRunning.load(); }
  double CalculatedRate() const noexcept { return FCalculatedRate.load(); }
  TALAudioFormat& RunningAudioFormat() noexcept { return *FRunningAudioFormat; }
  TOWPumpObject MasterPumpObject() const noexcept { return FMasterPump.load(); }
  // Every block a master pump asked for has been produced and sent on (the
  // pumps' processing runs on a thread of its own; a block waits in line
  // while another thread sends an earlier one).
  bool MasterPumpsDone() const { return (!FMasterPumpThread || FMasterPumpThread->Idle()) && FSendLine.Idle(); }
  // Passes that could not run (the output section or the channels refused
  // while another thread stops or edits): a producer that tried the
  // consumer in vain tries again soon.
  uint64_t RefusedPasses() const noexcept { return FRefusedPasses.load(); }
  TOWPinList& AllInputPins() noexcept { return FAllInputPins; }
  virtual uint32_t GetBufferSize() { return 1024; }

protected:
  friend class TALOWQueuedAudioSinkPin;

  virtual TOWNotifyResult OutputPinDispatch(TOWPin& APin, const TGUID& ADataTypeID,
                                            const TOWOperationRef& AOperation, TOWNotifyState AFlags);
  virtual TOWNotifyResult SinkDispatch(TALOWQueuedAudioSinkPin& APin, const TGUID& ADataTypeID,
                                       const TOWOperationRef& AOperation, TOWNotifyState AFlags);
  virtual void CalculateRate();
  virtual bool InputStopped() { return false; }
  virtual bool StopInputFully() { return true; }
  virtual void TriggerProcess();
  virtual bool PassPumpRequest() { return false; }
  virtual void StopStream();
  virtual void ProcessInputs();
  virtual void ResetRunningFormat();
  virtual bool CalculateSendOutput() { return false; }
  virtual void PumpRequested(TOWPumpRequestOperation& AOperation, const TOWOperationRef& ARef);
  virtual TOWNotifyResult SendOutputOperation(const TOWOperationRef& AOperation) = 0;
  // Hands on an output block just made, under the output section it was
  // made in, in the order the blocks were made (SLOrderedSend.h): another
  // thread that sends the output's blocks may send it, after this call
  // returns.
  void SendBlock(const TRef<ISLData>& ABlock);
  virtual void StreamStarted() {}
  // Ends the master-pump thread once the component is stopped for good: a
  // pass queued for it never runs into the parts a subclass destroys.
  void BeforeDestruction() override;
  void MasterPump(const TOWOperationRef& AOperation);
  // ProcessInputs; AUnanswered: the pass answers a master pump that no input
  // answered with a block, which gets one (CalculateSendOutput) all the
  // same when no input streams.
  void ProduceOutput(bool AUnanswered);
  // The linked inputs that are not ignored, as a pass sees them.
  struct TInputCensus {
    int Active = 0;         // running and not delayed
    int Lacking = 0;        // running without a block's worth (underfeed not allowed)
    bool ProducerWaiting = false;  // a queue is full and its producer waits for a pass
    bool DisabledInput = false;    // a disabled input, neither running nor delayed: no block is made
    // The block waits for a short input: unless a producer waits on this
    // pass (then the short inputs go in with what they hold), or every
    // running input is short.
    bool BlockWaitsForShortInput() const noexcept {
      return Lacking > 0 && (!ProducerWaiting || Lacking >= Active);
    }
  };
  TInputCensus CountInputs() const;
  bool CalculateRunningFormat();
  void UpdateSampleCounts();
  void CheckInputsStopped();
  // The input pins in list order, each held by a use: a walk that lets go of
  // its locks meanwhile (a send, a master pump) never meets a freed pin.
  TOWPinsInUse<TALOWQueuedAudioSinkPin> InputPins() const;

  TRef<IChangeNotifyLock> FInputLock;
  TRef<IChangeNotifyLock> FOutputLock;
  TOWPinList FAllInputPins{false};
  std::unique_ptr<TSLThreading> FThreading;
  std::atomic<bool> FRunning{false};
  std::atomic<bool> FPumpStarted{false};
  std::atomic<bool> FInCalculateRate{false};
  std::atomic<double> FCalculatedRate{0.0};
  std::unique_ptr<TALAudioFormat> FRunningAudioFormat;
  std::atomic<TOWPumpObject> FMasterPump{nullptr};
  std::atomic<bool> FRateCalculated{false};
  // A start refused during another thread's stop (the output's, or the
  // share of an input that joins the running output): tried again with the
  // next block a running input delivers.
  std::atomic<bool> FRateDeferred{false};
  std::atomic<uint64_t> FRefusedPasses{0};
  std::atomic<uint64_t> FBlocksReceived{0};  // blocks that reached the inputs
  TRef<IProcessingThread> FMasterPumpThread;
  TSLOrderedSend FSendLine;  // the output blocks made, in order, until sent

  TRef<ISLFilterThread> FilterThread() const;
  void SetFilterThread(TRef<ISLFilterThread> AThread);

private:
  void PriorityChanged();
  mutable std::mutex FThreadMutex;
  TRef<ISLFilterThread> FFilterThread;
};

class TALMultiInput : public TALBasicMultiInput {
public:
  explicit TALMultiInput(TLockComponent* AOwner);
  ~TALMultiInput() override;
  std::string ClassName() const override { return "TALMultiInput"; }

  TALOWAudioSourcePin& OutputPin() noexcept { return *FOutputPin; }
  TALOptionalAudioFormat& AudioFormat() noexcept { return *FAudioFormat; }
  uint32_t GetBufferSize() override { return FAudioFormat->GetBufferSize(); }

  // A new input pin, listed and made a function source of the output; the
  // caller owns it and gives it back with QueuedPinDestroyFunction.
  virtual TALOWQueuedAudioSinkPin* QueuedPinCreateFunction();
  virtual void QueuedPinDestroyFunction(TALOWQueuedAudioSinkPin* APin);

protected:
  void BeforeDestruction() override;
  void StopStream() override;
  void ResetRunningFormat() override;
  TOWNotifyResult SendOutputOperation(const TOWOperationRef& AOperation) override;
  virtual bool CanSendOutput() { return true; }
  virtual void FormatChanged();

  std::unique_ptr<TALOWAudioSourcePin> FOutputPin;
  int32_t FWaveResumeCounter = 0;
  std::unique_ptr<TALOptionalAudioFormat> FAudioFormat;
};

}  // namespace kv
