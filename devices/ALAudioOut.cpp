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

wave::DWORD OpenFlags(int32_t ADeviceID) {
  wave::DWORD flags = wave::CALLBACK_FUNCTION | wave::WAVE_ALLOWSYNC;
  if (ADeviceID != TALAudioDeviceBase::kWaveMapper) flags |= wave::WAVE_MAPPED;
  return flags;
}

// Format of the probe open of a pacing election: mono, 16 bits, 11025 Hz.
TALWaveFormatExtensible ProbeFormat() {
  TALWaveFormatExtensible f{};
  f.Format.wFormatTag = kWaveFormatExtensible;
  f.Format.nChannels = 1;
  f.Format.nSamplesPerSec = 11025;
  f.Format.nAvgBytesPerSec = 22050;
  f.Format.nBlockAlign = 2;
  f.Format.wBitsPerSample = 16;
  f.Format.cbSize = 22;
  f.wValidBitsPerSample = 16;
  f.dwChannelMask = 1;
  f.SubFormat = kPcmSubFormat;
  return f;
}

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

// ---------------------------------------------------------------- device object

TALAudioOutDevice::TALAudioOutDevice(TALAudioOut& AOwner)
    : TALAudioDeviceBase(&AOwner, AOwner.LockRef(),
                         [&AOwner](const std::string& AText, int32_t ACode) { AOwner.DoWarning(AText, ACode); }) {}

uint32_t TALAudioOutDevice::GetNumDevs() const { return wave::waveOutGetNumDevs(); }

uint32_t TALAudioOutDevice::GetProductName(uint32_t ADevice, std::string& AName) const {
  wave::WAVEOUTCAPSW caps{};
  const wave::MMRESULT r = wave::waveOutGetDevCapsW(ADevice, &caps, sizeof caps);
  if (r == wave::MMSYSERR_NOERROR) AName = ALProductNameToString(caps.szPname, wave::MAXPNAMELEN);
  return r;
}

int32_t TALAudioOutDevice::GetMapperDevice() const {
  wave::DWORD id = 0, status = 0;
  const wave::MMRESULT r = wave::waveOutMessage(reinterpret_cast<wave::HWAVEOUT>(uintptr_t(wave::WAVE_MAPPER)),
                                                wave::DRVM_MAPPER_PREFERRED_GET, reinterpret_cast<wave::DWORD_PTR>(&id),
                                                reinterpret_cast<wave::DWORD_PTR>(&status));
  return r == wave::MMSYSERR_NOERROR ? static_cast<int32_t>(id) : kWaveMapper;
}

// ---------------------------------------------------------------- component

TALAudioOut::TALAudioOut(TLockComponent* AOwner) : TALBasicAudioOut(AOwner) {
  FDevice = std::make_unique<TALAudioOutDevice>(*this);
  FOpener = std::make_unique<TALDeviceOpener>(
      *this, [this] { return StartRetryOpen(); }, [this] { RetryOpen(); }, [this] { OpenLate(); });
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

bool TALAudioOut::DeviceCanPace() {
  // An open device plays the stream.
  if (FParams->GetIsOpen()) return true;
  // The stream's format (the probe format before a stream ever came).
  const auto stored = StoredWaveFormat();
  const TALWaveFormatExtensible format = stored ? *stored : ProbeFormat();
  const std::string name = FDevice->DeviceName();
  wave::MMRESULT r;
  if (FLastOpen && FLastOpen->DeviceName == name && ALSameWaveFormat(FLastOpen->Format, format)) {
    r = FLastOpen->Result;
  } else {
    // Not tried with this device and format yet: a probe open.
    const int32_t id = FDevice->GetDeviceID();
    wave::HWAVEOUT probe = nullptr;
    r = wave::waveOutOpen(&probe, static_cast<wave::UINT>(id), &format, ALWaveOutCallback, 0, OpenFlags(id));
    if (r == wave::MMSYSERR_NOERROR) wave::waveOutClose(probe);
    FLastOpen = TLastOpen{name, format, r};
  }
  // Busy (with its own stream), gone or not answering: the device is
  // expected back (the output keeps trying it) and then paces.
  return r == wave::MMSYSERR_NOERROR || ALRetryableOpenError(r);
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

// ---------------------------------------------------------------- device

bool TALAudioOut::OpenPaused(const TALWaveFormatExtensible& AFormat, const TALPendingOpen* AAnswered) {
  if (!Enabled()) {
    if (AAnswered) wave::waveOpenCancel(AAnswered->Open);
    return false;
  }
  if (FParams->GetIsOpen()) CloseDevice(false);
  // A handle a failed reset left open goes first, with its headers and thread.
  if (Handle()) ReleaseLeftovers();
  // Looked up before the parameter section: a capabilities warning runs the
  // owner's handler.  An answered open was looked up when it started.
  const TALDeviceChoice choice = AAnswered ? AAnswered->Choice : FDevice->GetDeviceChoice();
  const int32_t id = choice.Id;
  const std::string name = FDevice->DeviceName();
  const TALWaveFormatExtensible format = AFormat;
  TRef<IALWaveThread> previous, failed;
  wave::MMRESULT openResult = wave::MMSYSERR_NOERROR;
  wave::MMRESULT pauseResult = wave::MMSYSERR_NOERROR;
  wave::WAVEOPENFAILURE why;
  {
    TALParamsHold hold(*FParams);
    FParams->SetIsOpen(true);
    previous = std::move(FWaveThread);
    FWaveThread = NewWaveThread(
        this, [this](uint32_t uMsg, intptr_t hwo, wave::WAVEHDR* h) { ProcessWaveMessage(uMsg, hwo, h); },
        [this](const std::string& AName, std::exception_ptr AError) { WaveThreadError(AName, AError); });
    wave::HWAVEOUT handle = nullptr;
    const auto instance = reinterpret_cast<wave::DWORD_PTR>(FWaveThread->GetThreadObject());
    openResult = AAnswered ? wave::waveOutOpenTake(AAnswered->Open, &handle, ALWaveOutCallback, instance)
                           : wave::waveOutOpen(&handle, static_cast<wave::UINT>(id), &format, ALWaveOutCallback,
                                               instance, OpenFlags(id));
    if (openResult != wave::MMSYSERR_NOERROR) why = wave::waveGetLastOpenFailureInfo();
    FLastOpen = TLastOpen{name, format, openResult};
    SetWaveFormat(&format);
    FPaused.store(true);
    {
      std::lock_guard<std::mutex> g(FPacingSection);
      FPacing.DeviceReset();
    }
    if (openResult != wave::MMSYSERR_NOERROR) {
      // Nothing is open: the component stays closed, so buffers are dropped
      // rather than written to a handle that does not exist.
      FParams->SetIsOpen(false);
      failed = std::move(FWaveThread);
      HOut = nullptr;
    } else {
      HOut = handle;
      pauseResult = wave::waveOutPause(handle);
    }
  }
  const bool retryable = ALRetryableOpenError(openResult);
  const std::string listNote = choice.AsPicked() ? std::string() : wave::waveOutGetListNote();
  // A choice whose device has not answered in time goes on in the
  // background: an open that does not wait, taken once it answers; and so
  // does a choice whose try found nobody to answer it.
  bool goesOn = AAnswered && AAnswered->Pick && why.Unanswered && retryable;
  if (openResult == wave::MMSYSERR_NOERROR)
    FDevice->NoteOpened(choice);
  else
    FDevice->NoteClosed();
  if (openResult == wave::MMSYSERR_NOERROR) {
    FOpener->Disarm();
  } else if (goesOn) {
    FOpener->Arm();
  } else if (!AAnswered && why.Unanswered && retryable) {
    TALPendingOpen pick;
    pick.DeviceName = name;
    pick.Format = format;
    pick.Choice = choice;
    pick.ListNote = listNote;
    pick.LateWords = ALOpenFailureWords(
        choice, wave::WAVEOPENFAILURE{why.Device, why.Waits + " has not answered", why.Waits, true}, listNote);
    // In turn: choices made while the server does not answer do not pile up
    // connections on it.
    const wave::DWORD flags = OpenFlags(id) | wave::WAVE_ASK_IN_TURN;
    goesOn = wave::waveOutOpenStart(&pick.Open, static_cast<wave::UINT>(id), &format, flags) == wave::MMSYSERR_NOERROR;
    if (goesOn)
      FOpener->TakeOverChoice(std::move(pick));
    else
      FOpener->Arm();
  } else if (retryable) {
    FOpener->Arm();
  } else {
    FOpener->Disarm();
  }
  // Threads end outside the parameter section and inside the stop section,
  // so that a handler of theirs never waits for this thread's write section.
  if (previous || failed) {
    TLockSection stop = TLockSection::Stop(*FLock);
    for (TRef<IALWaveThread>* t : {&previous, &failed}) {
      if (*t) (*t)->TerminateAndWait();
      t->reset();
    }
  }
  if (openResult != wave::MMSYSERR_NOERROR) {
    // A try of the output's own reports nothing; the answer to a choice
    // does, unless the choice was already reported as not answering and the
    // device may still come back.
    const bool report = !goesOn && (!AAnswered || (AAnswered->Pick && (!AAnswered->Reported || !retryable)));
    // The choice's answer came (or a new open replaced it): it ends here.
    if (!goesOn && (!AAnswered || AAnswered->Pick)) FOpener->EndChoice();
    if (report) {
      ALSetLastOpenFailure(TALOpenFailure{ALOpenFailureWords(choice, why, listNote), AAnswered != nullptr, false});
      DoError(kALCantOpenDevice, static_cast<int32_t>(openResult));
    }
    return false;
  }
  if (pauseResult != wave::MMSYSERR_NOERROR && !AAnswered)
    DoError(kALCantPauseDevice, static_cast<int32_t>(pauseResult));
  return true;
}

void TALAudioOut::CloseDevice(bool AClearPumping) {
  TLockSection stop = TLockSection::Stop(*FLock);
  wave::HWAVEOUT handle = nullptr;
  {
    TALParamsHold hold(*FParams);
    if (!FParams->GetIsOpen()) return;
    if (FWaveThread) {
      FWaveThread->Lock();
      FWaveThread->ClearRecords();
      FWaveThread->Unlock();
    }
    if (AClearPumping) FParams->SetIsPump(false);
    FParams->SetIsOpen(false);
    handle = HOut;
    wave::WAVESTREAMINFO info;
    if (handle && wave::waveOutGetStreamInfo(handle, &info, sizeof info) == wave::MMSYSERR_NOERROR) {
      std::lock_guard<std::mutex> g(FPacingSection);
      FPacing.DeviceClosed(info.Dropped);
    }
  }
  const wave::MMRESULT r = wave::waveOutReset(handle);
  if (r != wave::MMSYSERR_NOERROR) {
    DoError(kALCantRestartDevice, static_cast<int32_t>(r));
    return;
  }
  std::vector<TALWaveBufferBase*> freed;
  TRef<IALWaveThread> thread;
  {
    TALParamsHold hold(*FParams);
    auto& list = FParams->GetList();
    for (TALWaveBufferBase* b : list) wave::waveOutUnprepareHeader(handle, &b->WaveHdr, kHeaderSize);
    freed.swap(list);
    // Closed before the callback thread goes: the close message still finds it.
    wave::waveOutClose(handle);
    HOut = nullptr;
    thread = std::move(FWaveThread);
  }
  FDevice->NoteClosed();
  for (TALWaveBufferBase* b : freed) delete b;
  if (thread) {
    // Finishes the record in hand; a handler in it never waits for the
    // component lock while this stop is pending.
    thread->ClearRecords();
    thread->TerminateAndWait();
    thread.reset();
  }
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

void TALAudioOut::EnabledChanged() {
  if (!Enabled()) {
    FOpener->Disarm();
    return;  // disabling closes nothing
  }
  {
    std::lock_guard<std::mutex> g(FPacingSection);
    FPacing.RestartPrefill();
  }
  FPaused.store(true);
  if (const auto format = StoredWaveFormat()) {
    FResumed.store(false);
    const bool opened = OpenPaused(*format);
    FStopped.store(false);
    // A stream this output paces waits for it: ask for the first blocks.
    if (opened) StartPumping();
  } else {
    Pause();
  }
}

TALPendingOpen TALAudioOut::StartRetryOpen() {
  TALPendingOpen attempt;
  const auto format = StoredWaveFormat();
  if (!Enabled() || !format) return attempt;
  attempt.DeviceName = FDevice->DeviceName();
  attempt.Format = *format;
  attempt.Choice = FDevice->GetDeviceChoice(false);
  if (!attempt.Choice.AsPicked()) attempt.ListNote = wave::waveOutGetListNote();
  const int32_t id = attempt.Choice.Id;
  if (wave::waveOutOpenStart(&attempt.Open, static_cast<wave::UINT>(id), &attempt.Format, OpenFlags(id)) !=
      wave::MMSYSERR_NOERROR)
    attempt.Open = nullptr;
  return attempt;
}

void TALAudioOut::RetryOpen() {
  TLockSection section = TLockSection::Write(*FLock);
  if (!section) return;
  std::optional<TALPendingOpen> attempt = FOpener->TakeAnswered();
  if (!attempt) return;
  const auto format = StoredWaveFormat();
  if (!Enabled() || !format || FParams->GetIsOpen()) {
    wave::waveOpenCancel(attempt->Open);
    FOpener->Disarm();
    return;
  }
  // Started for another device or format: the next try is for these.
  if (attempt->DeviceName != FDevice->DeviceName() || !ALSameWaveFormat(attempt->Format, *format)) {
    wave::waveOpenCancel(attempt->Open);
    return;
  }
  {
    std::lock_guard<std::mutex> g(FPacingSection);
    FPacing.RestartPrefill();
  }
  FPaused.store(true);
  FResumed.store(false);
  try {
    // Tried again later (or given up: see OpenPaused).
    if (!OpenPaused(*format, &*attempt)) return;
  } catch (const std::exception&) {
    // Reported through OnError: nobody on the main thread waits for it.
    return;
  }
  FStopped.store(false);
  StartPumping();
}

void TALAudioOut::OpenLate() {
  const std::optional<std::string> words = FOpener->TakeLateChoice();
  if (!words) return;
  ALSetLastOpenFailure(TALOpenFailure{*words, true, true});
  try {
    DoError(kALCantOpenDevice, static_cast<int32_t>(wave::MMSYSERR_NODRIVER));
  } catch (const std::exception&) {
    // Reported through OnError: nobody on the main thread waits for it.
  }
}

void TALAudioOut::ProcessWaveMessage(uint32_t uMsg, intptr_t hwo, wave::WAVEHDR* AWaveHdr) {
  if (uMsg == wave::WOM_DONE) WOMDone(hwo, AWaveHdr);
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

// ---------------------------------------------------------------- public operations

bool TALAudioOut::Open() {
  {
    TLockSection section = TLockSection::Write(*FLock);
    if (!section) return false;
    const auto format = StoredWaveFormat();
    if (!format || !Enabled()) return false;
    FResumed.store(false);
    OpenPaused(*format);
    FStopped.store(false);
    if (!FParams->GetIsOpen()) return false;
    {
      std::lock_guard<std::mutex> g(FPacingSection);
      FPacing.SkipPrefill();  // playing at once, no prefill
    }
    Resume();
  }
  DispatchQueued(false);
  return FParams->GetIsOpen();
}

void TALAudioOut::Flush() { FlushQueue(); }

void TALAudioOut::Close() { CloseDevice(true); }

void TALAudioOut::ReleaseLeftovers() {
  // Ends a callback thread: under the stop section, like a close.
  TLockSection stop = TLockSection::Stop(*FLock);
  std::vector<TALWaveBufferBase*> freed;
  TRef<IALWaveThread> thread;
  {
    TALParamsHold hold(*FParams);
    FParams->SetIsOpen(false);
    if (HOut) {
      wave::waveOutReset(HOut);
      for (TALWaveBufferBase* b : FParams->GetList()) wave::waveOutUnprepareHeader(HOut, &b->WaveHdr, kHeaderSize);
      wave::waveOutClose(HOut);
      HOut = nullptr;
    }
    freed.swap(FParams->GetList());
    thread = std::move(FWaveThread);
  }
  if (thread) {
    thread->ClearRecords();
    thread->TerminateAndWait();
  }
  for (TALWaveBufferBase* b : freed) delete b;
}

void TALAudioOut::BeforeDestruction() {
  FOpener->Stop();  // no try is handed to the main thread any more
  TALBasicAudioOut::BeforeDestruction();  // stop section, pending main-thread calls dropped
  FInputPin->DisconnectAll();
  FClockOutputPin->DisconnectAll();
  try {
    CloseDevice(true);
  } catch (...) {
    // Reported through OnError already; destruction goes on.
  }
  // What a failed reset left behind, then calls the callback thread posted
  // before it ended.
  ReleaseLeftovers();
  MainThreadNotify().Clear();
  SetWaveFormat(nullptr);
}

}  // namespace kv
