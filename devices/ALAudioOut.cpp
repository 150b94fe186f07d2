// The sound output's stream: operations queued and dispatched, blocks
// written to the device, the pacing, and the completions.  Its device
// (opening, closing, the opens in the background): ALAudioOutOpen.cpp.
#include "devices/ALAudioOut.h"

#include <algorithm>
#include <vector>

namespace kv {

namespace {

// One header at the output device.
class TALWaveBuffer final : public TALWaveBufferBase {
public:
  wave::HWAVEOUT HOut = nullptr;
};

constexpr wave::UINT kHeaderSize = sizeof(wave::WAVEHDR);

std::vector<TALWaveBufferBase*>::iterator FindHeader(std::vector<TALWaveBufferBase*>& AList,
                                                     const wave::WAVEHDR* AWaveHdr) {
  return std::find_if(AList.begin(), AList.end(),
                      [&](TALWaveBufferBase* b) { return &b->WaveHdr == AWaveHdr; });
}

// Frames of the block a supplied-buffer operation carries (0 for others).
uint32_t BlockFrames(const TOWOperationRef& AOperation) {
  if (!AOperation || !AOperation->IsType<TOWSuppliedBufferOperation>()) return 0;
  const TRef<ISLData> data = SLOperationData(AOperation);
  if (!data) return 0;
  const TRef<TALAudioBuffer> b = TALAudioBuffer::CreateUniversal(data);
  return b ? b->GetSize() : 0;
}

}  // namespace

// ---------------------------------------------------------------- component

TALAudioOut::TALAudioOut(TLockComponent* AOwner) : TALBasicAudioOut(AOwner) {
  FDevice = std::make_unique<TALAudioOutDevice>(*this);
  FOpener = std::make_unique<TALDeviceOpener>(
      *this, [this] { return StartBackgroundOpen(); }, [this] { TakeAnsweredOpen(); }, [this] { OpenLate(); });
}

TALAudioOut::~TALAudioOut() = default;

void TALAudioOut::SetPrefillInterval(uint32_t AValue) {
  TLockSection section = TLockSection::Write(*FLock);
  if (!section || FPrefillInterval.load() == AValue) return;
  FPrefillInterval.store(AValue);
  FLock->NotifyChange();
}

TNotifyEvent TALAudioOut::OnQueueEmpty() const {
  std::lock_guard<std::mutex> hold(FOnQueueEmptySection);
  return FOnQueueEmpty;
}

void TALAudioOut::SetOnQueueEmpty(TNotifyEvent AValue) {
  std::lock_guard<std::mutex> hold(FOnQueueEmptySection);
  FOnQueueEmpty = std::move(AValue);
}

size_t TALAudioOut::HeadersAtDevice() const {
  TALParamsHold hold(*FParams);
  return FParams->GetList().size();
}

wave::HWAVEOUT TALAudioOut::Handle() const {
  TALParamsHold hold(*FParams);
  return HOut;
}

uint64_t TALAudioOut::DevicePosition() const {
  TALParamsHold hold(*FParams);
  if (!FParams->GetIsOpen() || !HOut) return 0;
  wave::WAVESTREAMINFO info;
  if (wave::waveOutGetStreamInfo(HOut, &info, sizeof info) != wave::MMSYSERR_NOERROR) return 0;
  return info.Position;
}

TALOutputPacing TALAudioOut::PacingState() const {
  std::lock_guard<std::mutex> g(FPacingSection);
  return FPacing;
}

int64_t TALAudioOut::FramesInFlight() const {
  const uint64_t position = DevicePosition();
  return PacingState().InFlight(position);
}

uint64_t TALAudioOut::DroppedFrames() const {
  uint64_t device = 0;
  {
    TALParamsHold hold(*FParams);
    wave::WAVESTREAMINFO info;
    if (FParams->GetIsOpen() && HOut && wave::waveOutGetStreamInfo(HOut, &info, sizeof info) == wave::MMSYSERR_NOERROR)
      device = info.Dropped;
  }
  return PacingState().Dropped(device);
}

void TALAudioOut::WaveThreadError(const std::string& AThreadName, std::exception_ptr AError) {
  // The error has been through OnError already (a device error), or is not a
  // device error at all: the runtime's report of thread errors takes it.
  ReportThreadException(AThreadName, AError);
}

// ---------------------------------------------------------------- dispatching

TOWNotifyResult TALAudioOut::SinkDispatch(const TOWOperationRef& AOperation) {
  if (!AOperation) return 0;
  if (auto* request = OWOperationAs<TOWPumpRequestOperation>(AOperation)) {
    // Answered in the sender's call, which reads the outcome when it returns
    // (a queued request would come back unanswered while the device plays).
    TLockSection section = TLockSection::Write(*FLock);
    if (section) ClaimPump(*request);
    return 0;
  }
  if (AOperation->IsType<TOWSLResumeOperation>()) {
    Resume();
  } else if (AOperation->IsType<TOWFlushStreamOperation>()) {
    FlushQueue();
  } else if (Enabled()) {
    if (AOperation->IsType<TOWStopOperation>()) {
      ++FStopping;
      FBufferQueue->Push(AOperation);
      // A stream shorter than the prefill is played all the same.
      if (!PrefillDone() && FPaused.load()) {
        Resume();
        std::lock_guard<std::mutex> g(FPacingSection);
        FPacing.EndPrefill();
      }
    } else {
      if (AOperation->IsType<TOWStartWaveOperation>()) ++FStopping;
      if (const uint32_t frames = BlockFrames(AOperation)) {
        std::lock_guard<std::mutex> g(FPacingSection);
        FPacing.BlockQueued(frames);
        FAsks.Came(TALAskedBlocks::TClock::now());
      }
      FBufferQueue->Push(AOperation);
    }
  } else {
    if (auto* start = OWOperationAs<TOWStartWaveOperation>(AOperation)) SetWaveFormat(&start->WaveFormat);
    else if (AOperation->IsType<TOWStopOperation>()) SetWaveFormat(nullptr);
    // Everything else, buffers included, is dropped.
  }

  if (!(FResumed.load() && PrefillDone())) DispatchQueued(false);

  int32_t stopping = 0;
  size_t atDevice = 0;
  {
    TALParamsHold hold(*FParams);
    stopping = FStopping.load();
    atDevice = FParams->GetList().size();
  }
  if (stopping > 0 || atDevice <= 1) DispatchQueued(false);
  return 0;
}

void TALAudioOut::DispatchQueued(bool AFromCallback) {
  // Refused while another thread stops (closes) the component: the queue
  // waits for the next dispatch.
  TLockSection section = TLockSection::Write(*FLock);
  if (!section) return;
  TrimQueue();
  TOWOperationRef op;
  while (FBufferQueue->Pop(op)) {
    if (!IntDispatch(op, AFromCallback)) break;
  }
}

void TALAudioOut::TrimQueue() {
  if (!FParams->GetIsPump() || !FMasterPumping->Enabled() || !PacingState().Trims()) return;
  const uint64_t position = DevicePosition();
  std::lock_guard<std::mutex> pacing(FPacingSection);
  int64_t inFlight = FPacing.InFlight(position);
  // The oldest blocks of the stream that plays go first, no more of them
  // than came beyond what was asked for; other operations keep their order,
  // and nothing after a start or a stop is touched.  Only this thread pops
  // (the write section); blocks pushed meanwhile stay behind the ones put
  // back.
  TSmallList<TOWOperationRef, 8> kept;
  TOWOperationRef op;
  bool boundary = false;
  while (FBufferQueue->Pop(op)) {
    if (!boundary && FAsks.Unasked() > 0 && FPacing.TrimBlock(inFlight, BlockFrames(op))) {
      FAsks.Dropped();
      continue;
    }
    if (op->IsType<TOWStartWaveOperation>() || op->IsType<TOWStopOperation>()) boundary = true;
    kept.push_back(op);
  }
  for (size_t i = kept.size(); i-- > 0;) FBufferQueue->PushBack(kept[i]);
}

bool TALAudioOut::IntDispatch(const TOWOperationRef& AOperation, bool AFromCallback) {
  if (auto* start = OWOperationAs<TOWStartWaveOperation>(AOperation)) {
    const bool open = FParams->GetIsOpen();
    if (open && FStopped.load() && AFromCallback) {
      // Reopening closes the device and ends this very thread: the main
      // thread does it.  The start is dispatched there, untouched.
      FBufferQueue->PushBack(AOperation);
      MainThreadNotify().Execute(
          [this] {
            // Nobody waits for this call: a device error (already through
            // OnError) goes to the runtime's report, not into the main loop.
            try {
              DispatchQueued(false);
            } catch (...) {
              ReportThreadException(DisplayName(), std::current_exception());
            }
          },
          true);
      return false;
    }
    --FStopping;
    {
      std::lock_guard<std::mutex> g(FPacingSection);
      FPacing.RestartPrefill();
      FAsks.ForgetOwed();  // what the stream before asked for is not owed to this one
    }
    FPaused.store(true);
    if (open && !FStopped.load()) return false;  // the stream goes on on the open device
    FResumed.store(false);
    OpenPaused(start->WaveFormat);
    FStopped.store(false);
    return true;
  }
  if (AOperation->IsType<TOWStartPumpOperation>()) {
    // A stream that is starting asks for its first blocks.  An input joining
    // a stream that plays is pumped by the completions, with the others;
    // unless the device ran dry (a source that stopped answering): then no
    // completion will come, and the stream asks for its first blocks again.
    if (!PrefillDone() || PacingState().Starved(HeadersAtDevice())) StartPumping();
    return true;
  }
  if (AOperation->IsType<TOWStopOperation>()) {
    --FStopping;
    FStopped.store(true);
    return true;
  }
  if (AOperation->IsType<TOWSLPauseOperation>()) {
    Pause();
    return true;
  }
  if (AOperation->IsType<TOWSuppliedBufferOperation>()) {
    // Waits until the callback thread is out of the parameter section.
    { TALParamsHold hold(*FParams); }
    if (const TRef<ISLData> data = SLOperationData(AOperation)) {
      const TRef<IALAudioBuffer> block(TALAudioBuffer::CreateUniversal(data));
      {
        std::lock_guard<std::mutex> g(FPacingSection);
        FPacing.BlockDequeued(block->GetSize());
        FAsks.Left();
      }
      // A block that found no device asks for no other (the chain would
      // never end).
      if (WriteBuffer(block) && FMasterPumping->Enabled() && !PrefillDone()) AskBlock();
    }
    return true;
  }
  return true;  // consumed without effect
}

void TALAudioOut::ClaimPump(TOWPumpRequestOperation& ARequest) {
  if (!FMasterPumping->Enabled()) return;
  const uint32_t priority = FMasterPumping->Priority();
  if (ARequest.PumpType == ptHardware && ARequest.PumpPriority >= priority) return;
  // Disabled: it paces from its device once enabled.
  const bool claim = !Enabled() || DeviceCanPace();
  if (claim) {
    ARequest.Pump = this;
    ARequest.PumpPriority = priority;
    ARequest.PumpType = ptHardware;
  }
  FParams->SetIsPump(claim);
}

void TALAudioOut::StartPumping() {
  if (!FParams->GetIsPump() || !FMasterPumping->Enabled() || !FParams->GetIsOpen()) return;
  for (int n = TALOutputPacing::PumpsForStart(PrefillInterval()); n > 0; --n) AskBlock();
}

void TALAudioOut::AskBlock() {
  {
    std::lock_guard<std::mutex> g(FPacingSection);
    FAsks.Asked(TALAskedBlocks::TClock::now());
  }
  FInputPin->MasterPump(this);
}

int TALAudioOut::PumpsForCompletion(uint32_t AFrames, size_t AHeadersLeft) {
  const uint64_t position = DevicePosition();
  std::lock_guard<std::mutex> g(FPacingSection);
  return FPacing.PumpsForCompletion(AFrames, AHeadersLeft, position, FAsks.Owed(TALAskedBlocks::TClock::now()));
}

bool TALAudioOut::WriteBuffer(const TRef<IALAudioBuffer>& ABuffer) {
  if (!Enabled() || !ABuffer) return false;
  bool prefilled = false;
  {
    TALParamsHold hold(*FParams);
    if (!FParams->GetIsOpen()) return false;  // no device: the buffer is dropped
    auto* buffer = new TALWaveBuffer();
    buffer->HOut = HOut;
    buffer->Data = ABuffer;
    buffer->WaveHdr.lpData = reinterpret_cast<char*>(ABuffer->Modify());
    buffer->WaveHdr.dwBufferLength = ABuffer->GetByteSize();
    buffer->WaveHdr.dwUser = reinterpret_cast<wave::DWORD_PTR>(buffer);
    wave::waveOutPrepareHeader(HOut, &buffer->WaveHdr, kHeaderSize);
    FParams->GetList().push_back(buffer);
    // Written inside the section, so no close can free the header between
    // its listing and its write.
    wave::waveOutWrite(HOut, &buffer->WaveHdr, kHeaderSize);
    std::lock_guard<std::mutex> g(FPacingSection);
    prefilled = FPacing.BlockWritten(ABuffer->GetSize(), ABuffer->GetSampleRate(), PrefillInterval());
  }
  if (prefilled) {
    if (FPaused.load()) Resume();
    // What the prefill wrote is the level pacing keeps.
    std::lock_guard<std::mutex> g(FPacingSection);
    FPacing.EndPrefill();
  }
  return true;
}

void TALAudioOut::Resume() {
  if (!Enabled() || !FPaused.load()) return;
  FResumed.store(true);
  FPaused.store(false);
  bool open = false;
  wave::HWAVEOUT handle = nullptr;
  {
    TALParamsHold hold(*FParams);
    open = FParams->GetIsOpen();
    handle = HOut;
  }
  if (open) {
    const wave::MMRESULT r = wave::waveOutRestart(handle);
    if (r != wave::MMSYSERR_NOERROR) DoError(kALCantRestartDevice, static_cast<int32_t>(r));
  }
  for (int32_t n = FMissedPumps.load(); n > 0; n = FMissedPumps.load()) {
    if (!FMissedPumps.compare_exchange_weak(n, n - 1)) continue;
    AskBlock();
  }
}

void TALAudioOut::Pause() {
  FPaused.store(true);
  TALParamsHold hold(*FParams);
  if (FParams->GetIsOpen()) wave::waveOutPause(HOut);
}

void TALAudioOut::Flush() { FlushQueue(); }

void TALAudioOut::FlushQueue() {
  FBufferQueue->Clear();
  {
    std::lock_guard<std::mutex> g(FPacingSection);
    FPacing.QueueCleared();
    FAsks.Cleared();
  }
  TALParamsHold hold(*FParams);
  if (!FParams->GetIsOpen()) return;
  {
    std::lock_guard<std::mutex> g(FPacingSection);
    FPacing.RestartPrefill();
  }
  FPaused.store(true);
  wave::waveOutReset(HOut);
  wave::waveOutPause(HOut);
  std::lock_guard<std::mutex> g(FPacingSection);
  FPacing.DeviceReset();  // the reset starts the device's position again
}

void TALAudioOut::ProcessWaveMessage(uint32_t uMsg, intptr_t hwo, wave::WAVEHDR* AWaveHdr) {
  if (uMsg == wave::WOM_DONE) WOMDone(hwo, AWaveHdr);
  // Said on the main thread, as a late answer of the pick of the format.
  if (uMsg == wave::WOM_DEVICE_REFUSED) MainThreadNotify().Execute([this] { ReportRefusal(); }, true);
}

bool TALAudioOut::IsCurrentHeader(intptr_t AHandle, const wave::WAVEHDR* AWaveHdr) {
  auto& list = FParams->GetList();
  return FParams->GetIsOpen() && AHandle == reinterpret_cast<intptr_t>(HOut) &&
         FindHeader(list, AWaveHdr) != list.end();
}

void TALAudioOut::WOMDone(intptr_t AHandle, wave::WAVEHDR* AWaveHdr) {
  TALParamsHold hold(*FParams);
  // A record of a closed device, or of a header no longer listed, is stale.
  if (!IsCurrentHeader(AHandle, AWaveHdr)) return;

  const bool pacing = FParams->GetIsPump();
  const bool clocked = FClockOutputPin->IsConnected();
  if (pacing || clocked) {
    const auto format = StoredWaveFormat();
    const uint32_t align = format ? format->Format.nBlockAlign : 0u;
    const uint32_t frames = align ? AWaveHdr->dwBufferLength / align : 0u;
    const size_t left = FParams->GetList().size() - 1;  // headers at the device once this one goes
    // Upstream may call back into SinkDispatch: the section is free meanwhile.
    hold.Leave();
    if (FPaused.load()) ++FMissedPumps;
    if (clocked) FClockOutputPin->Notify(TOWOperationRef(new TOWClockOperation(static_cast<int32_t>(frames))));
    if (pacing) {
      for (int n = PumpsForCompletion(frames, left); n > 0; --n) AskBlock();
    }
    hold.Enter();
    // The device may have been closed, and the header freed, meanwhile.
    if (!IsCurrentHeader(AHandle, AWaveHdr)) return;
  }

  auto& list = FParams->GetList();
  const auto it = FindHeader(list, AWaveHdr);
  TALWaveBufferBase* done = *it;
  wave::waveOutUnprepareHeader(HOut, AWaveHdr, kHeaderSize);
  list.erase(it);
  if (list.empty()) {
    std::lock_guard<std::mutex> section(FOnQueueEmptySection);
    if (FOnQueueEmpty) {
      // Always posted, never run inline.
      MainThreadNotify().Execute([this] { if (const TNotifyEvent h = OnQueueEmpty()) h(this); }, true);
    }
  }
  hold.Leave();
  delete done;
  DispatchQueued(true);
}

}  // namespace kv
