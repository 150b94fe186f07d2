// Base of the test-signal generators: the stream life cycle of a component
// that produces one block per pacing event.
//
// TSLBasicCommonGen owns the Enabled switch, the clock input ClockPin, the
// choice of pacing (ClockSource), the pump negotiation with the components
// downstream, the own software clock, the following of another component's
// master pumps and the stop with its OnStop event.  It knows nothing of audio;
// TALCommonGen (ALCommonGen.h) adds the audio output.
//
// Pacing.  At every start the generator sends a pump request (itself,
// ptMaster, PumpPriority, blocks per second) down its output.  When nobody
// below claims it, the generator is the pump and runs its own clock (or takes
// ticks from ClockPin when the clock is external); otherwise it produces one
// block per new master-pump operation of the winner.
//
// Own clock.  The clock is held in FClockGen.  A tick produces a block only
// while the ticking clock is still the generator's current clock: a stop takes
// the clock out at once and hands its release to the main thread, so a restart
// that follows immediately creates a fresh clock and the old one, released
// later, stays silent.
//
// Locks.  TryStart, DoStart, NegotiatePump, ProduceBuffer, the dispatch of
// operations from downstream and the ClockSource setter run under the
// component's write lock; StreamStop takes the stop lock.  While a block or an
// operation travels downstream the output pin releases the component's locks
// (the pin framework's rule), so a stop from another thread never waits for
// the downstream delivery.  OnStop runs in the stopping thread after the stop
// section has been left.
//
// Order.  Blocks leave in the order they were made, whichever threads pace
// the generator (SLOrderedSend.h): a block made while another thread still
// sends an earlier one is sent after it, by that thread.  A stop drops the
// blocks not yet sent.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "data/SLClockGen.h"
#include "data/SLOrderedSend.h"
#include "platform/LockComponent.h"
#include "platform/pins/OWOperations.h"
#include "platform/pins/OWPins.h"

namespace kv {

enum TSLClockSource : uint8_t { csAuto, csInternal, csExternal };

class TSLBasicCommonGen;
using TSLGenNotifyEvent = std::function<void(TSLBasicCommonGen& ASender)>;

class TSLBasicCommonGen : public TLockComponent, public IOWPinOwner {
public:
  explicit TSLBasicCommonGen(TLockComponent* AOwner);
  std::string ClassName() const override { return "TSLBasicCommonGen"; }
  std::string PinOwnerName() const override { return Name(); }

  // Published properties.
  bool Enabled() const { return FEnabled.load(); }
  // True starts the stream (when the component has finished loading), False
  // stops it; writing the current value does nothing.
  void SetEnabled(bool AValue);
  uint32_t PumpPriority() const;
  void SetPumpPriority(uint32_t AValue);
  TSLClockSource ClockSource() const;
  void SetClockSource(TSLClockSource AValue);
  TOWClockMultiSinkPin& ClockPin() noexcept { return *FClockPin; }
  void SetOnStop(TSLGenNotifyEvent AValue);

  void Start() { SetEnabled(true); }
  void Stop() { SetEnabled(false); }
  // One block when the clock is external; nothing otherwise.
  void Pump();

  // State, for the owner and diagnostics.
  bool IsRunning() const noexcept { return FIsRunning.load(); }
  bool IsPump() const noexcept { return FIsPump.load(); }
  TOWPumpObject MasterPumpObject() const noexcept { return FMasterPump.load(); }
  // The identity this component uses in pump requests and master pumps.
  TOWPumpObject PumpId() const noexcept { return static_cast<const TLockComponent*>(this); }
  // The own clock, or null.
  TRef<TSLClockGen> ClockGen() const;

protected:
  // Virtual operations, in the order of the generator family.
  virtual TOWNotifyResult SendOutputOperation(const TOWOperationRef& AOperation) = 0;
  virtual void NegotiatePump();
  virtual void StreamStart() = 0;
  virtual void DoStart();
  virtual void StreamStop();
  virtual void StartPump() = 0;
  virtual void TryStart();
  virtual int32_t GetBufferSize() { return 1; }
  virtual double GetSampleRate() = 0;
  virtual bool CanStart() { return true; }
  virtual void ProduceBuffer() = 0;
  // Operations arriving at the output from downstream (under the write lock).
  virtual bool OutputPinDispatch(const TOWOperationRef& AOperation);
  virtual void SetRate(double ARate) { (void)ARate; }
  virtual void SendIgnoreStream();

  void ComponentReady(bool ACreatedInCode) override;
  void BeforeDestruction() override;

  bool IsExternalClock() const;
  // A stop asked for from inside a block's generation.
  void RequestStop();
  void FollowMasterPump(TOWPumpObject APump, uint32_t AOperationID);
  // Handler of the output pin (operations from downstream).
  TOWNotifyResult OutputPinOperation(const TOWOperationRef& AOperation);
  // Hands on a block just made, under the write section it was made in, in
  // the order the blocks were made (SLOrderedSend.h): another thread that
  // sends the generator's blocks may send it, after this call returns.
  void SendBlock(TOWOperationRef AOperation);

  // Own clock: installs AClock as the current clock when there is none
  // (answers AClock back when one is already in place), takes the current
  // clock out (the caller releases it outside every lock), and tells whether a
  // clock is the current one.
  bool HasClockGen() const;
  [[nodiscard]] TRef<TSLClockGen> SetClockGen(TRef<TSLClockGen> AClock);
  TRef<TSLClockGen> TakeClockGen();
  bool IsCurrentClock(const TSLClockGen& AClock) const;
  // Tick action of the own clock: one block while AClock is current.
  void ClockTick(TSLClockGen& AClock);
  // Hands the release of a taken clock to the main thread (at once there).
  void ReleaseClockInMainThread(TRef<TSLClockGen> AClock);

  std::unique_ptr<TOWClockMultiSinkPin> FClockPin;
  std::atomic<bool> FIsRunning{false};
  std::atomic<uint32_t> FLastOperationID{0};
  std::atomic<bool> FFirstRequest{false};
  std::atomic<bool> FIsPump{false};
  std::atomic<TOWPumpObject> FMasterPump{nullptr};
  std::atomic<bool> FInStopping{false};
  std::atomic<bool> FEnabled{true};
  uint32_t FPumpPriority = 0;
  TSLGenNotifyEvent FOnStop;
  std::atomic<TSLClockSource> FClockSource{csAuto};
  // Stops so far: a start that sees it change while its operations travel
  // downstream (the pin lets other threads in meanwhile) goes no further.
  std::atomic<uint32_t> FStopCount{0};

private:
  TOWNotifyResult ClockPinOperation(const TOWOperationRef& AOperation);
  void NotifyClockNeeded(bool AEnabled);

  mutable std::mutex FClockMutex;
  TRef<TSLClockGen> FClockGen;  // under FClockMutex
  TSLOrderedSend FSendLine;     // the blocks made, in order, until sent
};

}  // namespace kv
