#include "devices/ALWaveThread.h"

#include "devices/wave/WaveBackend.h"

#include <utility>

namespace kv {

TALWaveThread::TALWaveThread(const TLockComponent* AOwner, TALWaveProcessMessage AOnProcess,
                             TALWaveErrorProc AOnError)
    : TBasicThread(AOwner ? ComponentThreadName(*AOwner, "TALWaveThread") : std::string("TALWaveThread"), tpHighest),
      FOnProcess(std::move(AOnProcess)),
      FOnError(std::move(AOnError)),
      FPool(kMaxRecords) {
  for (size_t i = FPool.size(); i-- > 0;) {
    FPool[i].MemHandle = i;
    FPool[i].Next = FFreeNodes;
    FFreeNodes = &FPool[i];
  }
}

TALWaveThread::~TALWaveThread() {
  // The last release has terminated the thread and waited for it; the records
  // left go with the pool.
  ClearRecords();
}

void TALWaveThread::FreeNodeLocked(TALWaveItemNode* ANode) {
  ANode->Next = FFreeNodes;
  ANode->WaveHdr = nullptr;
  FFreeNodes = ANode;
}

void TALWaveThread::PushRecord(uint32_t uMsg, intptr_t hwo, wave::WAVEHDR* AWaveHdr) {
  if (Terminated()) return;
  TSectionHold hold(*FSection);
  TALWaveItemNode* node = FFreeNodes;
  if (!node) {
    FDropped.fetch_add(1);
    return;
  }
  FFreeNodes = node->Next;
  node->Next = nullptr;
  node->hwo = hwo;
  node->uMsg = uMsg;
  node->WaveHdr = AWaveHdr;
  if (FLastNode) FLastNode->Next = node;
  else FFirstNode = node;
  FLastNode = node;
  ++FQueued;
  // A record counts as a callback in progress (see wave::detail::CallbackQueued)
  // until its handler has run or it is dropped.
  wave::detail::CallbackQueued();
  FSemaphore->Release(1);
}

void TALWaveThread::ClearRecords() {
  TSectionHold hold(*FSection);
  while (TALWaveItemNode* node = FFirstNode) {
    FFirstNode = node->Next;
    FreeNodeLocked(node);
    wave::detail::CallbackDone();
  }
  FLastNode = nullptr;
  FQueued = 0;
  if (FInHand) FInHandCancelled = true;
}

bool TALWaveThread::RecordCancelled() {
  TSectionHold hold(*FSection);
  return FInHand && FInHandCancelled;
}

int32_t TALWaveThread::QueuedRecords() {
  TSectionHold hold(*FSection);
  return FQueued;
}

void TALWaveThread::Terminate() {
  TBasicThread::Terminate();
  FSemaphore->Release(1);
}

void TALWaveThread::TerminateAndWait() {
  Terminate();
  WaitFor();
}

void TALWaveThread::ExecuteLoop() {
  FSemaphore->WaitFor(INFINITE_WAIT);
  // Every record queued so far is taken, one at a time, in arrival order: a
  // count the semaphore could not take (or one left by a cleared record)
  // never strands a record.
  for (;;) {
    if (Terminated()) return;
    uint32_t msg = 0;
    intptr_t handle = 0;
    wave::WAVEHDR* header = nullptr;
    {
      TSectionHold hold(*FSection);
      TALWaveItemNode* node = FFirstNode;
      if (!node) return;
      FFirstNode = node->Next;
      if (!FFirstNode) FLastNode = nullptr;
      msg = node->uMsg;
      handle = node->hwo;
      header = node->WaveHdr;
      FreeNodeLocked(node);
      --FQueued;
      if (Terminated()) {
        wave::detail::CallbackDone();
        return;
      }
      FInHand = true;
      FInHandCancelled = false;
    }
    try {
      if (FOnProcess) FOnProcess(msg, handle, header);
    } catch (...) {
      const std::exception_ptr error = std::current_exception();
      try {
        if (FOnError) FOnError(Name(), error);
        else ReportThreadException(Name(), error);
      } catch (...) {
        // A failing report is dropped: the records keep flowing.
      }
    }
    TSectionHold hold(*FSection);
    FInHand = false;
    FInHandCancelled = false;
    wave::detail::CallbackDone();
  }
}

void TALAudioParams::Lock() {
  FWaiting.fetch_add(1);
  FSection->Enter();
  if (FWaiting.fetch_sub(1) == 1) {
    std::lock_guard<std::mutex> g(FEnteredMutex);
    FEntered.notify_all();
  }
}

void TALAudioParams::LetWaitersIn() {
  std::unique_lock<std::mutex> lk(FEnteredMutex);
  FEntered.wait_for(lk, std::chrono::seconds(1), [&] { return FWaiting.load() == 0; });
}

TRef<IALWaveThread> NewWaveThread(const TLockComponent* AOwner, TALWaveProcessMessage AOnProcess,
                                  TALWaveErrorProc AOnError) {
  return TRef<IALWaveThread>(StartThread<TALWaveThread>(AOwner, std::move(AOnProcess), std::move(AOnError)));
}

void ALWaveOutCallback(wave::HWAVEOUT hwo, wave::UINT uMsg, wave::DWORD_PTR dwInstance, wave::DWORD_PTR dwParam1,
                       wave::DWORD_PTR dwParam2) {
  (void)dwParam2;
  if (dwInstance == 0) return;  // a probe open
  reinterpret_cast<TALWaveThread*>(dwInstance)
      ->PushRecord(uMsg, reinterpret_cast<intptr_t>(hwo), reinterpret_cast<wave::WAVEHDR*>(dwParam1));
}

void ALWaveInCallback(wave::HWAVEIN hwi, wave::UINT uMsg, wave::DWORD_PTR dwInstance, wave::DWORD_PTR dwParam1,
                      wave::DWORD_PTR dwParam2) {
  (void)dwParam2;
  if (dwInstance == 0) return;
  reinterpret_cast<TALWaveThread*>(dwInstance)
      ->PushRecord(uMsg, reinterpret_cast<intptr_t>(hwi), reinterpret_cast<wave::WAVEHDR*>(dwParam1));
}

}  // namespace kv
