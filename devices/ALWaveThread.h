// The wave callback thread and the state a sound device shares with it.
//
// The wave layer reports finished headers through a function callback that
// must do almost nothing.  The callback only appends a small record to the
// thread's queue and counts it on a semaphore; the thread (highest priority,
// best effort) takes the records in arrival order and hands each to its
// owner's handler, outside the queue's section, so the handler may take the
// owner's locks.
//
// Records live in a pool made with the thread, as large as the semaphore's
// maximum (2000), so the callback never allocates; a record beyond 2000
// pending ones cannot be counted and is dropped (DroppedRecords).  The owners
// keep at most a few dozen headers at the device.
//
// An exception of the handler is caught and handed to the owner's error
// procedure (by default the runtime's thread-exception report); the loop goes
// on with the next record.
//
// ClearRecords drops the queued records and marks the one in hand, if any,
// cancelled: a handler that takes its owner's parameter section and then finds
// RecordCancelled() true must not touch the record's header, which the owner
// may have freed meanwhile.
//
// A record counts as a callback in progress of the wave layer from its push
// until its handler has returned (or it is dropped), so that tests on the
// stepped loopback can wait until every completion has been handled
// (TWaveLoopback::SettleCallbacks).
//
// Lock order, outermost first: the owner component's lock, the parameter
// section (TALAudioParams), the thread's record section.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "data/ALSimpleAudioBuffer.h"
#include "devices/wave/WaveApi.h"
#include "platform/LockComponent.h"
#include "platform/Recycler.h"
#include "platform/Sync.h"
#include "platform/Thread.h"

namespace kv {

// One queued callback.
struct TALWaveItemNode {
  TALWaveItemNode* Next = nullptr;
  uintptr_t MemHandle = 0;  // slot of the node in its pool
  intptr_t hwo = 0;         // device handle the callback received
  uint32_t uMsg = 0;
  wave::WAVEHDR* WaveHdr = nullptr;
};
using PALWaveItemNode = TALWaveItemNode*;

// The owner's message handler.
using TALWaveProcessMessage = std::function<void(uint32_t uMsg, intptr_t hwo, wave::WAVEHDR* AWaveHdr)>;
// The owner's report of an exception raised by its handler.
using TALWaveErrorProc = std::function<void(const std::string& AThreadName, std::exception_ptr AError)>;

class TALWaveThread;

class IALWaveThread : public virtual IThread {
public:
  // From the wave callback.
  virtual void PushRecord(uint32_t uMsg, intptr_t hwo, wave::WAVEHDR* AWaveHdr) = 0;
  // Drops every queued record unprocessed and cancels the one in hand.
  virtual void ClearRecords() = 0;
  virtual void Lock() = 0;
  virtual void Unlock() = 0;
  // The thread object: the instance value given to the wave layer.
  virtual TALWaveThread* GetThreadObject() = 0;
  // On the thread, inside the handler: whether ClearRecords ran since the
  // record in hand was taken.
  virtual bool RecordCancelled() = 0;
  // Records dropped because the pool was exhausted.
  virtual uint64_t DroppedRecords() = 0;
  // Terminates and waits for the end of the thread (returns at once on the
  // thread itself).
  virtual void TerminateAndWait() = 0;
};

class TALWaveThread final : public TBasicThread, public IALWaveThread {
public:
  static constexpr int32_t kMaxRecords = 2000;

  // Named "<owner name>.TALWaveThread"; highest priority (best effort).
  // Use NewWaveThread, which also starts it.
  TALWaveThread(const TLockComponent* AOwner, TALWaveProcessMessage AOnProcess, TALWaveErrorProc AOnError = {});
  ~TALWaveThread() override;

  void PushRecord(uint32_t uMsg, intptr_t hwo, wave::WAVEHDR* AWaveHdr) override;
  void ClearRecords() override;
  void Lock() override { FSection->Enter(); }
  void Unlock() override { FSection->Leave(); }
  TALWaveThread* GetThreadObject() override { return this; }
  bool RecordCancelled() override;
  uint64_t DroppedRecords() override { return FDropped.load(); }
  void Terminate() override;
  void TerminateAndWait() override;

  // Records waiting (for tests and diagnostics).
  int32_t QueuedRecords();

protected:
  void ExecuteLoop() override;

private:
  void FreeNodeLocked(TALWaveItemNode* ANode);

  TALWaveProcessMessage FOnProcess;
  TALWaveErrorProc FOnError;
  TRef<ISemaphore> FSemaphore = NewSemaphore(0, kMaxRecords);
  TALWaveItemNode* FFirstNode = nullptr;
  TALWaveItemNode* FLastNode = nullptr;
  TRef<ICriticalSection> FSection = NewCriticalSection();
  // Under FSection:
  std::vector<TALWaveItemNode> FPool;
  TALWaveItemNode* FFreeNodes = nullptr;
  int32_t FQueued = 0;
  bool FInHand = false;
  bool FInHandCancelled = false;
  std::atomic<uint64_t> FDropped{0};
};

TRef<IALWaveThread> NewWaveThread(const TLockComponent* AOwner, TALWaveProcessMessage AOnProcess,
                                  TALWaveErrorProc AOnError = {});

// The function callbacks given to the wave layer, with the thread object as
// instance value.  The output's ignores a nil instance (a probe open); the
// input's always queues.
void ALWaveOutCallback(wave::HWAVEOUT hwo, wave::UINT uMsg, wave::DWORD_PTR dwInstance, wave::DWORD_PTR dwParam1,
                       wave::DWORD_PTR dwParam2);
void ALWaveInCallback(wave::HWAVEIN hwi, wave::UINT uMsg, wave::DWORD_PTR dwInstance, wave::DWORD_PTR dwParam1,
                      wave::DWORD_PTR dwParam2);

// ---------------------------------------------------------------- shared state

// One header handed to the device: the header (whose dwUser holds the buffer
// object itself) and the audio block whose samples the header points into;
// the reference keeps the samples alive while the device owns the header.
// Each sound component derives its own kind.  One is made per block, so its
// memory is recycled (platform/Recycler.h).
class TALWaveBufferBase : public TRecycled {
public:
  TALWaveBufferBase() = default;
  virtual ~TALWaveBufferBase() = default;
  TALWaveBufferBase(const TALWaveBufferBase&) = delete;
  TALWaveBufferBase& operator=(const TALWaveBufferBase&) = delete;

  wave::WAVEHDR WaveHdr{};
  TRef<IALAudioBuffer> Data;
};

class IALAudioParams : public virtual IInterface {
public:
  virtual bool GetIsOpen() = 0;
  virtual void SetIsOpen(bool AValue) = 0;
  virtual bool GetIsPump() = 0;
  virtual void SetIsPump(bool AValue) = 0;
  // The owner's buffers at the device, owned by the owner.  Only under Lock.
  virtual std::vector<TALWaveBufferBase*>& GetList() = 0;
  virtual void Lock() = 0;
  virtual void Unlock() = 0;
  // The callback thread, before it takes the section for a block's whole
  // road again: threads already waiting for the section get in first; it
  // returns once the last of them got in (the last to get in signals it),
  // or after a second at the most.  Without it a road that runs behind its device,
  // leaving the section and taking it again at once for the next block,
  // would keep a stop or an open on another thread waiting for as long as
  // the device runs.  Only the callback thread defers: the others take the
  // section as soon as it is free, as a real-time thread must.
  virtual void LetWaitersIn() = 0;
};

// State shared by a sound component, its callback thread and its buffers.
// Destroying it frees the list, not the buffers in it.
class TALAudioParams final : public IALAudioParams {
public:
  bool GetIsOpen() override { return FIsOpen.load(); }
  void SetIsOpen(bool AValue) override { FIsOpen.store(AValue); }
  bool GetIsPump() override { return FIsPump.load(); }
  void SetIsPump(bool AValue) override { FIsPump.store(AValue); }
  std::vector<TALWaveBufferBase*>& GetList() override { return FBufferList; }
  void Lock() override;
  void Unlock() override { FSection->Leave(); }
  void LetWaitersIn() override;
  // Threads waiting in Lock (for tests).
  int32_t Waiters() const noexcept { return FWaiting.load(); }

private:
  std::atomic<bool> FIsOpen{false};
  std::atomic<bool> FIsPump{false};
  std::vector<TALWaveBufferBase*> FBufferList;
  TRef<ICriticalSection> FSection = NewCriticalSection();
  // Threads waiting in Lock, and the signal that the last of them got in.
  std::atomic<int32_t> FWaiting{0};
  std::mutex FEnteredMutex;
  std::condition_variable FEntered;
};

inline TRef<IALAudioParams> NewAudioParams() { return TRef<IALAudioParams>(new TALAudioParams()); }

// Scoped hold of the parameter section; may be left and entered again.
class TALParamsHold {
public:
  explicit TALParamsHold(IALAudioParams& AParams) : FParams(&AParams) { Enter(); }
  ~TALParamsHold() { Leave(); }
  TALParamsHold(const TALParamsHold&) = delete;
  TALParamsHold& operator=(const TALParamsHold&) = delete;
  void Enter() {
    if (!FHeld) {
      FParams->Lock();
      FHeld = true;
    }
  }
  void Leave() {
    if (FHeld) {
      FHeld = false;
      FParams->Unlock();
    }
  }

private:
  IALAudioParams* FParams;
  bool FHeld = false;
};

}  // namespace kv
