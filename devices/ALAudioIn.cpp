#include "devices/ALAudioIn.h"

#include <algorithm>
#include <vector>

namespace kv {

namespace {

// One header at the input device.
class TALWaveBuffer final : public TALWaveBufferBase {
public:
  wave::HWAVEIN HIn = nullptr;
  TRef<IALAudioParams> Params;
};

constexpr wave::UINT kHeaderSize = sizeof(wave::WAVEHDR);

wave::DWORD OpenFlags(int32_t ADeviceID) {
  wave::DWORD flags = wave::CALLBACK_FUNCTION | wave::WAVE_ALLOWSYNC;
  if (ADeviceID != TALAudioDeviceBase::kWaveMapper) flags |= wave::WAVE_MAPPED;
  return flags;
}

std::vector<TALWaveBufferBase*>::iterator FindHeader(std::vector<TALWaveBufferBase*>& AList,
                                                     const wave::WAVEHDR* AWaveHdr) {
  return std::find_if(AList.begin(), AList.end(),
                      [&](TALWaveBufferBase* b) { return &b->WaveHdr == AWaveHdr; });
}

}  // namespace

// ---------------------------------------------------------------- device object

TALAudioCaptureDevice::TALAudioCaptureDevice(TALAudioIn& AOwner)
    : TALAudioDeviceBase(&AOwner, AOwner.LockRef(),
                         [&AOwner](const std::string& AText, int32_t ACode) { AOwner.DoWarning(AText, ACode); }),
      FOwner(AOwner) {}

bool TALAudioCaptureDevice::ReadStreamInfo(wave::WAVESTREAMINFO& AInfo) const { return FOwner.StreamInfo(AInfo); }

uint32_t TALAudioCaptureDevice::GetNumDevs() const { return wave::waveInGetNumDevs(); }

uint32_t TALAudioCaptureDevice::GetProductName(uint32_t ADevice, std::string& AName) const {
  wave::WAVEINCAPSW caps{};
  const wave::MMRESULT r = wave::waveInGetDevCapsW(ADevice, &caps, sizeof caps);
  if (r == wave::MMSYSERR_NOERROR) AName = ALProductNameToString(caps.szPname, wave::MAXPNAMELEN);
  return r;
}

int32_t TALAudioCaptureDevice::GetMapperDevice() const {
  wave::DWORD id = 0, status = 0;
  const wave::MMRESULT r = wave::waveInMessage(reinterpret_cast<wave::HWAVEIN>(uintptr_t(wave::WAVE_MAPPER)),
                                               wave::DRVM_MAPPER_PREFERRED_GET, reinterpret_cast<wave::DWORD_PTR>(&id),
                                               reinterpret_cast<wave::DWORD_PTR>(&status));
  return r == wave::MMSYSERR_NOERROR ? static_cast<int32_t>(id) : kWaveMapper;
}

// ---------------------------------------------------------------- component

TALAudioIn::TALAudioIn(TLockComponent* AOwner) : TLockComponent(AOwner) {
  FOutputPin = std::make_unique<TALOWAudioSourcePin>(
      this, FLock.get(), nullptr,
      [this](TOWPin&, const TGUID&, TOWNotifyState, const TOWOperationRef& AOperation) {
        return OutputPinDispatch(AOperation);
      });
  FAudioFormat = std::make_unique<TALAudioFormat>(FLock.get());
  FDevice = std::make_unique<TALAudioCaptureDevice>(*this);
  FWaveThread = NewWaveThread(
      this, [this](uint32_t uMsg, intptr_t hwi, wave::WAVEHDR* h) { ProcessWaveMessage(uMsg, hwi, h); },
      [this](const std::string& AName, std::exception_ptr AError) { WaveThreadError(AName, AError); });
  FOpener = std::make_unique<TALDeviceOpener>(
      *this, [this] { return StartBackgroundOpen(); }, [this] { TakeAnsweredOpen(); }, [this] { OpenLate(); });
}

TALAudioIn::~TALAudioIn() = default;

void TALAudioIn::SetEnabled(bool AValue) {
  TLockSection section = TLockSection::Write(*FLock);
  if (!section) return;
  if (!AValue) FOpener->Disarm();  // a start being tried again is given up too
  if (FEnabled.load() == AValue) return;
  if (AValue) {
    if (!Loading()) StartCapture();
  } else {
    Stop();
  }
  FEnabled.store(AValue);
  FLock->NotifyChange();
}

void TALAudioIn::SetPumpPriority(uint32_t AValue) {
  TLockSection section = TLockSection::Write(*FLock);
  if (!section || FPumpPriority.load() == AValue) return;
  FPumpPriority.store(AValue);
  FLock->NotifyChange();
}

size_t TALAudioIn::HeadersAtDevice() const {
  TALParamsHold hold(*FParams);
  return FParams->GetList().size();
}

uint64_t TALAudioIn::OverrunFrames() const {
  TALParamsHold hold(*FParams);
  wave::WAVESTREAMINFO info;
  if (!FParams->GetIsOpen() || !HIn || wave::waveInGetStreamInfo(HIn, &info, sizeof info) != wave::MMSYSERR_NOERROR)
    return 0;
  return info.Overrun;
}

bool TALAudioIn::StreamInfo(wave::WAVESTREAMINFO& AInfo) const {
  // Not under the parameter section, which the callback thread holds
  // while it works: a handle closed meanwhile answers nothing.
  const wave::HWAVEIN handle = FInfoHandle.load();
  return handle && wave::waveInGetStreamInfo(handle, &AInfo, sizeof AInfo) == wave::MMSYSERR_NOERROR;
}

void TALAudioIn::SetDeviceWait(uint32_t AValue) {
  FOpener->SetDeviceWait(AValue);
  if (const auto handle = FInfoHandle.load()) wave::waveInMessage(handle, wave::WAVE_DEVICE_WAIT_SET, AValue, 0);
}

bool TALAudioIn::IsCapturing() const {
  TALParamsHold hold(*FParams);
  return FParams->GetIsOpen() && HIn != nullptr;
}

void TALAudioIn::Report(const char* AText, int32_t ACode) {
  if (!FTakingAnsweredOpen) DoError(AText, ACode);
}

TALPendingOpen TALAudioIn::StartBackgroundOpen() {
  TALPendingOpen attempt;
  attempt.DeviceName = FDevice->DeviceName();
  attempt.Format = FAudioFormat->WaveFormatCopy();
  attempt.Choice = FDevice->GetDeviceChoice(false);
  if (!attempt.Choice.AsPicked()) attempt.ListNote = wave::waveInGetListNote();
  // A choice waits for the device picked: nothing is tried in its place,
  // unless the wait for a device awaited is over and the listing answered.
  if (!attempt.Choice.AsPicked() && FOpener->ChoicePending() &&
      (!FOpener->InPlaceDue() || !attempt.ListNote.empty()))
    return attempt;
  const int32_t id = attempt.Choice.Id;
  if (wave::waveInOpenStart(&attempt.Open, static_cast<wave::UINT>(id), &attempt.Format, OpenFlags(id)) !=
      wave::MMSYSERR_NOERROR)
    attempt.Open = nullptr;
  return attempt;
}

void TALAudioIn::TakeAnsweredOpen() {
  TLockSection section = TLockSection::Write(*FLock);
  if (!section) return;
  std::optional<TALPendingOpen> attempt = FOpener->TakeAnswered();
  if (!attempt) return;
  if (!FOpener->Armed() || IsCapturing()) {
    wave::waveOpenCancel(attempt->Open);
    FOpener->Disarm();
    return;
  }
  // Started for another device or format: the next try is for these.
  if (attempt->DeviceName != FDevice->DeviceName() || !ALSameWaveFormat(attempt->Format, FAudioFormat->WaveFormatCopy())) {
    wave::waveOpenCancel(attempt->Open);
    return;
  }
  // The device first: a try that failed starts nothing downstream.
  wave::HWAVEIN handle = nullptr;
  const wave::MMRESULT r = wave::waveInOpenTake(attempt->Open, &handle, ALWaveInCallback,
                                                reinterpret_cast<wave::DWORD_PTR>(FWaveThread->GetThreadObject()));
  if (r != wave::MMSYSERR_NOERROR) {
    const wave::WAVEOPENFAILURE why = wave::waveGetLastOpenFailureInfo();
    const bool retryable = ALRetryableOpenError(r);
    if (!retryable) FOpener->Disarm();
    // A start that went on in the background goes on while its device
    // cannot be asked (ChoiceGoesOn).  A try of the input's own reports
    // nothing; the answer to such a start does, unless it was already
    // reported as not answering and the device may still come back.
    if (!attempt->Pick || FOpener->ChoiceGoesOn(*attempt, r, why)) return;
    FOpener->EndChoice();
    if (!attempt->Reported || !retryable) {
      ALSetLastOpenFailure(TALOpenFailure{ALOpenFailureWords(attempt->Choice, why, attempt->ListNote), true, false});
      try {
        DoError(kALCantOpenDevice, static_cast<int32_t>(r));
      } catch (const std::exception&) {
        // Reported through OnError: nobody on the main thread waits for it.
      }
    }
    return;
  }
  FTakingAnsweredOpen = true;
  FTakenChoice = attempt->Choice;
  try {
    StartCapture(handle);
  } catch (const std::exception&) {
  }
  FTakingAnsweredOpen = false;
  if (attempt->InPlace && IsCapturing()) {
    // The device awaited did not come: the device found in its place, open
    // now, is said once.
    ALSetLastOpenFailure(
        TALOpenFailure{"\"" + attempt->Choice.Picked + "\": no such device", true, false, false, true});
    try {
      DoError(kALCantOpenDevice, static_cast<int32_t>(wave::MMSYSERR_NODRIVER));
    } catch (const std::exception&) {
      // Reported through OnError: the device is open all the same.
    }
  }
}

void TALAudioIn::OpenLate() { ReportLate(FOpener->TakeLateReport()); }

void TALAudioIn::ReportRefusal() { ReportLate(ALDeviceRefusal(false, reinterpret_cast<uintptr_t>(FInfoHandle.load()))); }

void TALAudioIn::ReportLate(const std::optional<TALLateReport>& ALate) {
  if (!ALate) return;
  ALSetLastOpenFailure(ALate->Failure);
  try {
    DoError(kALCantOpenDevice, ALate->Code);
  } catch (const std::exception&) {
    // Reported through OnError: nobody on the main thread waits for it.
  }
}

void TALAudioIn::ComponentReady(bool ACreatedInCode) {
  if (ACreatedInCode) FEnabled.store(false);
  if (!FEnabled.load()) return;
  TLockSection section = TLockSection::Write(*FLock);
  if (section) StartCapture();
}

void TALAudioIn::Start() {
  TLockSection section = TLockSection::Write(*FLock);
  if (section && !FEnabled.load()) StartCapture();
}

void TALAudioIn::WaveThreadError(const std::string& AThreadName, std::exception_ptr AError) {
  ReportThreadException(AThreadName, AError);
}

// ---------------------------------------------------------------- capture

void TALAudioIn::StartCapture(wave::HWAVEIN ATaken) {
  TRef<TOWPumpRequestOperation> request(new TOWPumpRequestOperation(this, ptHardware, PumpPriority(), 1.0));
  FOutputPin->Notify(TOWOperationRef(request));
  if (request->Pump == this) {
    FParams->SetIsPump(true);
    if (StartDevice(ATaken))
      for (int i = 0; i < kBufferCount; ++i) AddBuffer();
  } else {
    // A sink paces the stream: the device runs, but nothing is captured.
    FParams->SetIsPump(false);
    StartDevice(ATaken);
  }
  FEnabled.store(true);
}

bool TALAudioIn::StartDevice(wave::HWAVEIN ATaken) {
  const TALWaveFormatExtensible format = FAudioFormat->WaveFormatCopy();
  FOutputPin->Notify(TOWOperationRef(new TOWStartWaveOperation(&format, false)));
  // A device that did not open (the failure reported, or handled) has
  // nothing to start.
  if (!OpenDevice(format, ATaken)) return false;
  wave::HWAVEIN handle = nullptr;
  {
    TALParamsHold hold(*FParams);
    handle = HIn;
  }
  // Recording starts before the first buffer is added.
  const wave::MMRESULT r = wave::waveInStart(handle);
  if (r != wave::MMSYSERR_NOERROR) Report(kALCantStartDevice, static_cast<int32_t>(r));
  return true;
}

bool TALAudioIn::OpenDevice(const TALWaveFormatExtensible& AFormat, wave::HWAVEIN ATaken) {
  TLockSection section = TLockSection::Write(*FLock);
  if (FParams->GetIsOpen()) Stop();
  const TALDeviceChoice choice = ATaken ? FTakenChoice : FDevice->GetDeviceChoice();
  const int32_t id = choice.Id;
  // Why the list lacks the device picked, from the listing of the look-up.
  const std::string listNote = choice.AsPicked() ? std::string() : wave::waveInGetListNote();
  // The device the stream stood on, missing or stood in for, and not listed
  // again: the stream stands on it as it stood.
  const std::optional<wave::DWORD> kept =
      ATaken || FTakingAnsweredOpen ? std::nullopt : FKept.Take(FDevice->DeviceName(), choice.AsPicked());
  if (!ATaken && !FTakingAnsweredOpen && !kept && ALListingHeld(listNote)) {
    // The listing, which has not answered, may just lack the device
    // picked: nothing is opened in its place; the start goes on, its
    // tries look for the device picked and open it once it is listed.
    std::vector<TALWaveBufferBase*> freed;
    {
      TALParamsHold hold(*FParams);
      CloseLeftoverLocked(freed);
      FParams->SetIsOpen(false);
      ++FSession;
      FStreamFormat = AFormat;
    }
    for (TALWaveBufferBase* b : freed) delete b;
    TALPendingOpen pick;
    pick.DeviceName = FDevice->DeviceName();
    pick.Format = AFormat;
    pick.Choice = choice;
    pick.ListNote = listNote;
    pick.LateWords = "\"" + choice.Picked + "\": " + listNote;
    FOpener->TakeOverChoice(std::move(pick));
    return false;
  }
  wave::MMRESULT r = wave::MMSYSERR_NOERROR;
  wave::WAVEOPENFAILURE why;
  std::vector<TALWaveBufferBase*> freed;
  {
    TALParamsHold hold(*FParams);
    // A handle left open (a failed reset, a reopen while disabled) is closed
    // first, with its headers.
    CloseLeftoverLocked(freed);
    FParams->SetIsOpen(true);
    ++FSession;
    wave::HWAVEIN handle = ATaken;
    const auto instance = reinterpret_cast<wave::DWORD_PTR>(FWaveThread->GetThreadObject());
    if (!handle && kept) {
      r = wave::waveInOpen(&handle, *kept, &AFormat, ALWaveInCallback, instance, OpenFlags(id) | wave::WAVE_OPEN_KEPT);
      FKept.Opened(r == wave::MMSYSERR_NOERROR);
    } else if (!handle) {
      r = wave::waveInOpen(&handle, static_cast<wave::UINT>(id), &AFormat, ALWaveInCallback, instance, OpenFlags(id));
    }
    if (r != wave::MMSYSERR_NOERROR) why = wave::waveGetLastOpenFailureInfo();
    // After a failure the device stays marked open, with no handle.
    HIn = r == wave::MMSYSERR_NOERROR ? handle : nullptr;
    FInfoHandle.store(HIn);
    if (HIn) wave::waveInMessage(HIn, wave::WAVE_DEVICE_WAIT_SET, FOpener->DeviceWait(), 0);
    FStreamFormat = AFormat;
  }
  for (TALWaveBufferBase* b : freed) delete b;
  if (r == wave::MMSYSERR_NOERROR) {
    FOpener->Disarm();
    return true;
  }
  const bool retryable = ALRetryableOpenError(r);
  // A start whose device has not answered in time goes on in the
  // background: an open that does not wait, taken once it answers.
  if (why.Unanswered && retryable && !FTakingAnsweredOpen) {
    TALPendingOpen pick;
    pick.DeviceName = FDevice->DeviceName();
    pick.Format = AFormat;
    pick.Choice = choice;
    pick.ListNote = listNote;
    pick.LateWords = ALOpenFailureWords(
        choice, wave::WAVEOPENFAILURE{why.Device, why.Waits + " has not answered", why.Waits, true}, listNote);
    // In turn: choices made while the server does not answer do not pile up
    // connections on it.
    const wave::DWORD flags = OpenFlags(id) | wave::WAVE_ASK_IN_TURN;
    // The list may just lack the device picked (no sound server listed its
    // devices): nothing is opened in its place; the tries look for it.
    const bool vouched = choice.AsPicked() || listNote.empty();
    if (!vouched) pick.LateWords = "\"" + choice.Picked + "\": " + listNote;
    if (!vouched ||
        wave::waveInOpenStart(&pick.Open, static_cast<wave::UINT>(id), &AFormat, flags) == wave::MMSYSERR_NOERROR) {
      // Nothing is open meanwhile: a stop has nothing to reset.
      FParams->SetIsOpen(false);
      FOpener->TakeOverChoice(std::move(pick));
      return false;
    }
  }
  if (retryable)
    FOpener->Arm();
  else
    FOpener->Disarm();
  // A choice of before ends with this one's answer.
  FOpener->EndChoice();
  if (!FTakingAnsweredOpen) ALSetLastOpenFailure(TALOpenFailure{ALOpenFailureWords(choice, why, listNote), false, false});
  Report(kALCantOpenDevice, static_cast<int32_t>(r));
  return false;
}

void TALAudioIn::AddBuffer() {
  TALParamsHold hold(*FParams);
  // Nothing to hand a buffer to: closed, or the open failed.
  if (!FParams->GetIsOpen() || !HIn) return;
  const TALWaveFormatExtensible f = FAudioFormat->WaveFormatCopy();
  auto* buffer = new TALWaveBuffer();
  buffer->HIn = HIn;
  buffer->Params = FParams;
  buffer->Data = TRef<IALAudioBuffer>(TALAudioBuffer::CreateSizeEx(
      int32_t(f.Format.nSamplesPerSec), TALSpeakers(f.dwChannelMask), int32_t(FAudioFormat->GetBufferSize()),
      int32_t(f.Format.nChannels), int32_t(f.wValidBitsPerSample)));
  buffer->WaveHdr.lpData = reinterpret_cast<char*>(buffer->Data->Write());
  buffer->WaveHdr.dwBufferLength = buffer->Data->GetByteSize();
  buffer->WaveHdr.dwUser = reinterpret_cast<wave::DWORD_PTR>(buffer);
  FParams->GetList().push_back(buffer);
  // Prepared and added inside the section, so no stop can free the header
  // between its listing and its hand-over.  Results are ignored.
  wave::waveInPrepareHeader(HIn, &buffer->WaveHdr, kHeaderSize);
  wave::waveInAddBuffer(HIn, &buffer->WaveHdr, kHeaderSize);
}

void TALAudioIn::ProcessWaveMessage(uint32_t uMsg, intptr_t hwi, wave::WAVEHDR* AWaveHdr) {
  if (uMsg == wave::WIM_DATA) WIMData(hwi, AWaveHdr);
  // Said on the main thread, as a late answer of the pick of the format.
  if (uMsg == wave::WIM_DEVICE_REFUSED) MainThreadNotify().Execute([this] { ReportRefusal(); }, true);
}

void TALAudioIn::WIMData(intptr_t AHandle, wave::WAVEHDR* AWaveHdr) {
  // A stop or an open waiting for the section goes first (see LetWaitersIn).
  FParams->LetWaitersIn();
  TALParamsHold hold(*FParams);
  auto& list = FParams->GetList();
  // Stale records (a stopped device, a record a stop cancelled, a header no
  // longer listed) are dropped without touching their header.
  if (!FParams->GetIsOpen() || FWaveThread->RecordCancelled() || AHandle != reinterpret_cast<intptr_t>(HIn)) return;
  auto it = FindHeader(list, AWaveHdr);
  if (it == list.end()) return;
  const TRef<IALAudioBuffer> data = (*it)->Data;
  const uint64_t session = FSession;

  // Frames were lost before this buffer: it starts a stream of its own
  // downstream, as after a device reset, so that nothing below (a frame of
  // the statistics or the spectrum, a filter's state, a trigger's history)
  // joins sound from both sides of the loss.
  if (AWaveHdr->dwFlags & wave::WHDR_GAP) {
    const TALWaveFormatExtensible format = FStreamFormat;
    FOutputPin->EndStop();
    FOutputPin->Notify(TOWOperationRef(new TOWStartWaveOperation(&format, false)));
    FRestarts.fetch_add(1);
    // A sink may have stopped (and restarted) the device meanwhile.
    if (!FParams->GetIsOpen() || session != FSession) return;
  }

  // The whole buffer, whatever the recorded byte count; the capture road runs here.
  FOutputPin->SubmitBuffer(TRef<ISLData>(data));

  // A sink may have stopped (and restarted) the device meanwhile.
  if (!FParams->GetIsOpen() || session != FSession) return;
  it = FindHeader(list, AWaveHdr);
  if (it == list.end()) return;
  TALWaveBufferBase* done = *it;
  wave::waveInUnprepareHeader(HIn, AWaveHdr, kHeaderSize);
  list.erase(it);
  hold.Leave();
  delete done;  // the submitted samples live on downstream as long as they are held
  AddBuffer();
}

void TALAudioIn::Stop() {
  TLockSection stop = TLockSection::Stop(*FLock);
  if (!FEnabled.load()) return;
  wave::HWAVEIN handle = nullptr;
  {
    TALParamsHold hold(*FParams);
    if (!FParams->GetIsOpen()) return;
    FParams->SetIsOpen(false);
    handle = HIn;
  }
  // A device missing or stood in for stays the stream's across the reopen.
  if (handle) FKept.Keep(reinterpret_cast<uintptr_t>(handle), FDevice->DeviceName());
  wave::MMRESULT r = wave::waveInReset(handle);
  if (r != wave::MMSYSERR_NOERROR) {
    Report(kALCantRestartDevice, static_cast<int32_t>(r));
    return;
  }
  std::vector<TALWaveBufferBase*> freed;
  {
    TALParamsHold hold(*FParams);
    auto& list = FParams->GetList();
    for (TALWaveBufferBase* b : list) wave::waveInUnprepareHeader(handle, &b->WaveHdr, kHeaderSize);
    freed.swap(list);
    // The records still queued (and the one in hand) name freed headers.
    FWaveThread->Lock();
    FWaveThread->ClearRecords();
    FWaveThread->Unlock();
    r = wave::waveInReset(handle);
    if (r != wave::MMSYSERR_NOERROR) {
      hold.Leave();  // never reported inside the section
      for (TALWaveBufferBase* b : freed) delete b;
      Report(kALCantRestartDevice, static_cast<int32_t>(r));
      return;
    }
    wave::waveInClose(handle);
    HIn = nullptr;
    FInfoHandle.store(HIn);
    FWaveThread->ClearRecords();
  }
  for (TALWaveBufferBase* b : freed) delete b;
  FOutputPin->EndStop();
  FEnabled.store(false);
}

TOWNotifyResult TALAudioIn::OutputPinDispatch(const TOWOperationRef& AOperation) {
  if (!AOperation) return 0;
  if (auto* start = dynamic_cast<TOWStartWaveOperation*>(AOperation.get())) {
    // Reopened with the format asked for; not started, no buffers.
    OpenDevice(start->WaveFormat);
    return FOutputPin->Notify(AOperation);
  }
  if (AOperation->IsType<TOWStopOperation>()) {
    Stop();
    return FOutputPin->Notify(AOperation);
  }
  if (AOperation->IsType<TOWMasterPumpOperation>()) return 0;
  return FOutputPin->Notify(AOperation);
}

// ---------------------------------------------------------------- destruction

void TALAudioIn::CloseLeftoverLocked(std::vector<TALWaveBufferBase*>& AFreed) {
  if (HIn) {
    wave::waveInReset(HIn);
    for (TALWaveBufferBase* b : FParams->GetList()) wave::waveInUnprepareHeader(HIn, &b->WaveHdr, kHeaderSize);
    wave::waveInClose(HIn);
    HIn = nullptr;
    FInfoHandle.store(HIn);
  }
  // Every listed header belonged to that handle.
  auto& list = FParams->GetList();
  AFreed.insert(AFreed.end(), list.begin(), list.end());
  list.clear();
  FWaveThread->ClearRecords();
}

void TALAudioIn::ReleaseLeftovers() {
  std::vector<TALWaveBufferBase*> freed;
  {
    TALParamsHold hold(*FParams);
    FParams->SetIsOpen(false);
    CloseLeftoverLocked(freed);
  }
  for (TALWaveBufferBase* b : freed) delete b;
}

void TALAudioIn::BeforeDestruction() {
  FOpener->Stop();  // no try is handed to the main thread any more
  TLockComponent::BeforeDestruction();  // stop section, pending main-thread calls dropped
  try {
    Stop();
  } catch (...) {
    // Reported through OnError already; destruction goes on.
  }
  // The device is closed before its callback thread ends.
  ReleaseLeftovers();
  FKept.Free();
  FWaveThread->TerminateAndWait();
  FOutputPin->DisconnectAll();
}

}  // namespace kv
