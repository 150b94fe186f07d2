// The sound output's device: the device object, the probe of the pacing
// election, opening and closing, and the opens in the background (the two
// halves of TALDeviceOpener).  Streams, pacing and completions:
// ALAudioOut.cpp.
#include "devices/ALAudioOut.h"

#include <vector>

namespace kv {

namespace {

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

}  // namespace

// ---------------------------------------------------------------- device object

TALAudioOutDevice::TALAudioOutDevice(TALAudioOut& AOwner)
    : TALAudioDeviceBase(&AOwner, AOwner.LockRef(),
                         [&AOwner](const std::string& AText, int32_t ACode) { AOwner.DoWarning(AText, ACode); }),
      FOwner(AOwner) {}

bool TALAudioOutDevice::ReadStreamInfo(wave::WAVESTREAMINFO& AInfo) const { return FOwner.StreamInfo(AInfo); }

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

// ---------------------------------------------------------------- opening and closing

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
  // Why the list lacks the device picked, from the listing of the look-up.
  const std::string listNote =
      choice.AsPicked() ? std::string() : AAnswered ? AAnswered->ListNote : wave::waveOutGetListNote();
  // The device the stream stood on, missing or stood in for, and not listed
  // again: the stream stands on it as it stood.
  const std::optional<wave::DWORD> kept = AAnswered ? std::nullopt : FKept.Take(name, choice.AsPicked());
  if (!AAnswered && !kept && ALListingHeld(listNote)) {
    // The listing, which has not answered, may just lack the device
    // picked: nothing is opened in its place; the choice goes on, its
    // tries look for the device picked and open it once it is listed.
    {
      TALParamsHold hold(*FParams);
      SetWaveFormat(&format);
      FPaused.store(true);
      std::lock_guard<std::mutex> g(FPacingSection);
      FPacing.DeviceReset();
    }
    // Not answering: expected back, and then it paces.
    FLastOpen = TLastOpen{name, format, wave::MMSYSERR_NODRIVER};
    TALPendingOpen pick;
    pick.DeviceName = name;
    pick.Format = format;
    pick.Choice = choice;
    pick.ListNote = listNote;
    pick.LateWords = "\"" + choice.Picked + "\": " + listNote;
    FOpener->TakeOverChoice(std::move(pick));
    return false;
  }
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
    if (AAnswered)
      openResult = wave::waveOutOpenTake(AAnswered->Open, &handle, ALWaveOutCallback, instance);
    else if (kept)
      openResult = wave::waveOutOpen(&handle, *kept, &format, ALWaveOutCallback, instance,
                                     OpenFlags(id) | wave::WAVE_OPEN_KEPT);
    else
      openResult = wave::waveOutOpen(&handle, static_cast<wave::UINT>(id), &format, ALWaveOutCallback, instance,
                                     OpenFlags(id));
    if (kept) FKept.Opened(openResult == wave::MMSYSERR_NOERROR);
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
      FInfoHandle.store(HOut);
    } else {
      HOut = handle;
      FInfoHandle.store(HOut);
      wave::waveOutMessage(handle, wave::WAVE_DEVICE_WAIT_SET, FOpener->DeviceWait(), 0);
      pauseResult = wave::waveOutPause(handle);
    }
  }
  const bool retryable = ALRetryableOpenError(openResult);
  // A choice whose device has not answered in time goes on in the
  // background: an open that does not wait, taken once it answers; and so
  // does a choice whose try could not ask its device (ChoiceGoesOn).
  bool goesOn = AAnswered && FOpener->ChoiceGoesOn(*AAnswered, openResult, why);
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
    if (!choice.AsPicked() && !listNote.empty()) {
      // The list may just lack the device picked (no sound server listed
      // its devices): nothing is opened in its place; the tries look for it.
      pick.LateWords = "\"" + choice.Picked + "\": " + listNote;
      goesOn = true;
    } else {
      goesOn =
          wave::waveOutOpenStart(&pick.Open, static_cast<wave::UINT>(id), &format, flags) == wave::MMSYSERR_NOERROR;
    }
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
  if (AAnswered && AAnswered->InPlace) {
    // The device awaited did not come: the device found in its place, open
    // now, is said once.
    ALSetLastOpenFailure(TALOpenFailure{"\"" + choice.Picked + "\": no such device", true, false, false, true});
    try {
      DoError(kALCantOpenDevice, static_cast<int32_t>(wave::MMSYSERR_NODRIVER));
    } catch (const std::exception&) {
      // Reported through OnError: the device is open all the same.
    }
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
  // A device missing or stood in for stays the stream's across the reopen.
  if (handle) FKept.Keep(reinterpret_cast<uintptr_t>(handle), FDevice->DeviceName());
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
    FInfoHandle.store(HOut);
    thread = std::move(FWaveThread);
  }
  for (TALWaveBufferBase* b : freed) delete b;
  if (thread) {
    // Finishes the record in hand; a handler in it never waits for the
    // component lock while this stop is pending.
    thread->ClearRecords();
    thread->TerminateAndWait();
    thread.reset();
  }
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

TALPendingOpen TALAudioOut::StartBackgroundOpen() {
  TALPendingOpen attempt;
  const auto format = StoredWaveFormat();
  if (!Enabled() || !format) return attempt;
  attempt.DeviceName = FDevice->DeviceName();
  attempt.Format = *format;
  attempt.Choice = FDevice->GetDeviceChoice(false);
  if (!attempt.Choice.AsPicked()) attempt.ListNote = wave::waveOutGetListNote();
  // A choice waits for the device picked: nothing is tried in its place,
  // unless the wait for a device awaited is over and the listing answered.
  if (!attempt.Choice.AsPicked() && FOpener->ChoicePending() &&
      (!FOpener->InPlaceDue() || !attempt.ListNote.empty()))
    return attempt;
  const int32_t id = attempt.Choice.Id;
  if (wave::waveOutOpenStart(&attempt.Open, static_cast<wave::UINT>(id), &attempt.Format, OpenFlags(id)) !=
      wave::MMSYSERR_NOERROR)
    attempt.Open = nullptr;
  return attempt;
}

void TALAudioOut::TakeAnsweredOpen() {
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

void TALAudioOut::OpenLate() { ReportLate(FOpener->TakeLateReport()); }

void TALAudioOut::ReportRefusal() { ReportLate(ALDeviceRefusal(true, reinterpret_cast<uintptr_t>(FInfoHandle.load()))); }

void TALAudioOut::ReportLate(const std::optional<TALLateReport>& ALate) {
  if (!ALate) return;
  ALSetLastOpenFailure(ALate->Failure);
  try {
    DoError(kALCantOpenDevice, ALate->Code);
  } catch (const std::exception&) {
    // Reported through OnError: nobody on the main thread waits for it.
  }
}

// ---------------------------------------------------------------- public operations

bool TALAudioOut::StreamInfo(wave::WAVESTREAMINFO& AInfo) const {
  // Not under the parameter section, which the callback thread holds
  // while it works: a handle closed meanwhile answers nothing.
  const wave::HWAVEOUT handle = FInfoHandle.load();
  return handle && wave::waveOutGetStreamInfo(handle, &AInfo, sizeof AInfo) == wave::MMSYSERR_NOERROR;
}

void TALAudioOut::SetDeviceWait(uint32_t AValue) {
  FOpener->SetDeviceWait(AValue);
  if (const auto handle = FInfoHandle.load()) wave::waveOutMessage(handle, wave::WAVE_DEVICE_WAIT_SET, AValue, 0);
}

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
      FInfoHandle.store(HOut);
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
  FKept.Free();
  MainThreadNotify().Clear();
  SetWaveFormat(nullptr);
}

}  // namespace kv
