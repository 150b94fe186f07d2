#include "devices/wave/WaveOpen.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "devices/wave/WaveDeviceTable.h"
#include "devices/wave/WaveHandle.h"
#include "devices/wave/WaveOpenFailure.h"

namespace kv::wave::detail {

namespace {

constexpr DWORD kCallbackTypeMask = 0x00070000u;

// An open's request, checked: what the open asks the backend for and what
// its handle is made of.
struct TOpenRequest {
  WaveDirection Dir{};
  TALWaveFormatExtensible Format{};
  FrameLayout Layout;
  DWORD Flags = 0;
  std::shared_ptr<IWaveBackend> Backend;
  std::optional<WaveDeviceEntry> Device;  // empty: the wave mapper
  std::u16string Name;                    // its name in the device list
  WaveConnection Connection;
  // WAVE_OPEN_KEPT: the number spent once the open succeeds, and how the
  // handle kept stood on the device.
  std::optional<DWORD> KeptNumber;
  TKeptStanding Kept;

  TCallKey Key() const { return TCallKey{Backend.get(), Connection.Key}; }
  const WaveDeviceEntry* DevicePtr() const { return Device ? &*Device : nullptr; }
  // The words of waveGetLastOpenFailure for a failure AResult (ANote: the
  // backend's own words, if any); AUnanswered: the device said nothing.
  void Fail(MMRESULT AResult, const std::string& ANote, bool AUnanswered = false) const {
    SetLastOpenFailure(WAVEOPENFAILURE{DeviceWords(Dir, DevicePtr()), ANote.empty() ? ReasonWords(AResult) : ANote,
                                       Connection.Words, AUnanswered});
  }
};

// ------------------------------------------------------ devices kept for the next open
struct TKeptDevice {
  WaveDirection Dir{};
  std::shared_ptr<IWaveBackend> Backend;
  WaveDeviceEntry Device;
  std::u16string Name;
  TKeptStanding Standing;
};

// Never destroyed, as the pending opens.  At most kMostKept: a number
// nobody spent or gave up goes once that many were kept after it.
struct TKeptDevices {
  static constexpr size_t kMostKept = 64;
  std::mutex M;
  std::unordered_map<DWORD, TKeptDevice> Kept;
  DWORD NextNumber = 0x6B0000;
};
TKeptDevices& KeptDevices() {
  static TKeptDevices* const k = new TKeptDevices;
  return *k;
}

std::optional<TKeptDevice> FindKept(WaveDirection ADir, DWORD ANumber) {
  TKeptDevices& k = KeptDevices();
  std::lock_guard<std::mutex> lk(k.M);
  auto it = k.Kept.find(ANumber);
  if (it == k.Kept.end() || it->second.Dir != ADir) return std::nullopt;
  return it->second;
}

// Checks the flags, the format and the device id: MMSYSERR_NOERROR with
// ARequest filled, or the answer.
MMRESULT Check(WaveDirection ADir, UINT AId, const TALWaveFormatExtensible* AFormat, DWORD AFlags,
               TOpenRequest& ARequest) {
  const DWORD callbackType = AFlags & kCallbackTypeMask;
  if (callbackType != 0 && callbackType != CALLBACK_FUNCTION) return MMSYSERR_INVALPARAM;
  if (!AFormat) return MMSYSERR_INVALPARAM;
  if ((AFlags & WAVE_OPEN_KEPT) && (AFlags & WAVE_FORMAT_QUERY)) return MMSYSERR_INVALPARAM;
  const MMRESULT r = CheckFormat(*AFormat, ARequest.Layout);
  if (r != MMSYSERR_NOERROR) return r;
  ARequest.Dir = ADir;
  ARequest.Format = *AFormat;
  ARequest.Flags = AFlags;
  ARequest.Backend = CurrentBackend();
  if (AFlags & WAVE_OPEN_KEPT) {
    const std::optional<TKeptDevice> kept = FindKept(ADir, AId);
    if (!kept || kept->Backend != ARequest.Backend) {
      SetLastOpenFailure(WAVEOPENFAILURE{"device " + std::to_string(AId), "no such device", {}, false});
      return MMSYSERR_BADDEVICEID;
    }
    ARequest.Device = kept->Device;
    ARequest.Name = kept->Name;
    ARequest.KeptNumber = AId;
    ARequest.Kept = kept->Standing;
  } else if (AId != WAVE_MAPPER) {
    const TDeviceTable t = DeviceTable(ARequest.Backend, ADir);
    if (AId >= t.Devices.size()) {
      SetLastOpenFailure(WAVEOPENFAILURE{"device " + std::to_string(AId), "no such device", {}, false});
      return MMSYSERR_BADDEVICEID;
    }
    ARequest.Device = t.Devices[AId];
    ARequest.Name = t.Names[AId];
  }
  ARequest.Connection = ARequest.Backend->ConnectionOf(ADir, ARequest.DevicePtr());
  return MMSYSERR_NOERROR;
}

// Makes the handle of an opened stream, starts its I/O thread, hands its
// number to AHandle and sends the open message.  AStarted: the stream was
// started on the helper (an output paused, an input recording).  A device
// kept stands as it stood (the number is spent).
void MakeHandle(const TOpenRequest& ARequest, std::unique_ptr<IWaveStream> AStream, const WaveHandleOut& AHandle,
                WaveCallback ACallback, DWORD_PTR AInstance, bool AStarted) {
  auto h = std::make_shared<THandle>();
  const bool callback = (ARequest.Flags & kCallbackTypeMask) == CALLBACK_FUNCTION;
  const bool output = ARequest.Dir == WaveDirection::Output;
  h->Dir = ARequest.Dir;
  h->OutProc = callback ? ACallback.Out : nullptr;
  h->InProc = callback ? ACallback.In : nullptr;
  h->Instance = AInstance;
  h->Format = ARequest.Format;
  h->Layout = ARequest.Layout;
  h->Backend = ARequest.Backend;
  h->Device = ARequest.Device;
  h->Connection = ARequest.Key();
  h->Stream = std::move(AStream);
  h->OwnName = ARequest.Name;
  if (ARequest.KeptNumber) {
    CarryStanding(*h, ARequest.Kept);
    TKeptDevices& k = KeptDevices();
    std::lock_guard<std::mutex> lk(k.M);
    k.Kept.erase(*ARequest.KeptNumber);
  }
  NameRunsOn(*h);
  // A new output stream plays and a new input stream stands, unless the
  // helper started it.
  h->Paused = output && AStarted;
  h->Started = !output && AStarted;
  h->StreamRunning = output != AStarted;
  StartHandle(h);
  AHandle(h->Id);
  h->Notify(output ? WOM_OPEN : WIM_OPEN, nullptr);
}

// ------------------------------------------------------ opens that do not wait
struct TPendingOpen {
  TOpenRequest Request;
  std::shared_ptr<THelperResult<TOpenOutcome>> Result;
  // Given up: a helper still waiting for its turn asks nothing.
  std::shared_ptr<std::atomic<bool>> Cancelled = std::make_shared<std::atomic<bool>>(false);
};

// Never destroyed, like the rest of the layer's registries that a late
// caller may reach while the process exits.
struct TPendingOpens {
  std::mutex M;
  std::unordered_map<uintptr_t, std::shared_ptr<TPendingOpen>> Opens;
  uintptr_t NextId = 0x0E0000;
};
TPendingOpens& Pending() {
  static TPendingOpens* const p = new TPendingOpens;
  return *p;
}

std::shared_ptr<TPendingOpen> FindPending(uintptr_t AOpen) {
  TPendingOpens& p = Pending();
  std::lock_guard<std::mutex> lk(p.M);
  auto it = p.Opens.find(AOpen);
  return it == p.Opens.end() ? nullptr : it->second;
}

// Takes AOpen out of the registry; nullptr when it is not there (or, with
// ADirection, of the other direction).
std::shared_ptr<TPendingOpen> RemovePending(uintptr_t AOpen, const WaveDirection* ADirection = nullptr) {
  TPendingOpens& p = Pending();
  std::lock_guard<std::mutex> lk(p.M);
  auto it = p.Opens.find(AOpen);
  if (it == p.Opens.end() || (ADirection && it->second->Request.Dir != *ADirection)) return nullptr;
  std::shared_ptr<TPendingOpen> open = std::move(it->second);
  p.Opens.erase(it);
  return open;
}

bool Answered(TPendingOpen& AOpen) {
  std::lock_guard<std::mutex> lk(AOpen.Result->M);
  return AOpen.Result->Done;
}

}  // namespace

MMRESULT KeepDevice(WaveDirection ADir, uintptr_t AHandle, DWORD* ANumber) {
  const std::shared_ptr<THandle> h = Lookup(AHandle, ADir);
  if (!h) return MMSYSERR_INVALHANDLE;
  if (!ANumber) return MMSYSERR_INVALPARAM;
  TKeptDevice kept;
  {
    std::lock_guard<std::mutex> lk(h->M);
    if (h->Closing) return MMSYSERR_INVALHANDLE;
    if (!h->Device) return MMSYSERR_INVALPARAM;
    kept = TKeptDevice{ADir, h->Backend, *h->Device, h->OwnName, KeptStanding(*h)};
  }
  TKeptDevices& k = KeptDevices();
  std::lock_guard<std::mutex> lk(k.M);
  if (k.Kept.size() >= TKeptDevices::kMostKept) {
    const auto oldest = std::min_element(k.Kept.begin(), k.Kept.end(),
                                         [](const auto& A, const auto& B) { return A.first < B.first; });
    k.Kept.erase(oldest);
  }
  const DWORD number = k.NextNumber += 0x10;
  k.Kept[number] = std::move(kept);
  *ANumber = number;
  return MMSYSERR_NOERROR;
}

MMRESULT FreeKept(WaveDirection ADir, DWORD ANumber) {
  TKeptDevices& k = KeptDevices();
  std::lock_guard<std::mutex> lk(k.M);
  auto it = k.Kept.find(ANumber);
  if (it == k.Kept.end() || it->second.Dir != ADir) return MMSYSERR_BADDEVICEID;
  k.Kept.erase(it);
  return MMSYSERR_NOERROR;
}

MMRESULT OpenNow(WaveDirection ADir, const WaveHandleOut& AHandle, UINT AId, const TALWaveFormatExtensible* AFormat,
                 WaveCallback ACallback, DWORD_PTR AInstance, DWORD AFlags) {
  const bool query = (AFlags & WAVE_FORMAT_QUERY) != 0;
  if (AHandle && !query) AHandle(0);
  if (!AHandle && !query) return MMSYSERR_INVALPARAM;
  TOpenRequest request;
  MMRESULT r = Check(ADir, AId, AFormat, AFlags, request);
  if (r != MMSYSERR_NOERROR) return r;
  // The device kept is missing: nothing is asked; the handle goes on
  // without it, as before the close.
  const auto withoutDevice = [&] {
    request.Kept.State = WAVE_DEVICE_MISSING;
    SetLastOpenFailure({});
    MakeHandle(request, request.Backend->OpenNull(ADir, request.Format), AHandle, ACallback, AInstance, false);
    return MMSYSERR_NOERROR;
  };
  if (request.KeptNumber && request.Kept.State == WAVE_DEVICE_MISSING) return withoutDevice();
  // Kept in place: the wave mapper's device opens in its place; while it
  // cannot (gone, busy, not answering) the handle goes on without a device,
  // its wait over, and tries again; only its refusal of the format is the
  // open's answer.
  const bool inPlace = request.KeptNumber && request.Kept.State == WAVE_DEVICE_IN_PLACE;
  const WaveConnection mapper = request.Backend->ConnectionOf(ADir, nullptr);
  const WaveConnection& asked = inPlace ? mapper : request.Connection;
  TBoundedAnswer<TOpenOutcome> answer = RunBounded<TOpenOutcome>(
      request.Backend, TCallKey{request.Backend.get(), asked.Key},
      OpenProc(request.Backend, ADir, inPlace ? std::nullopt : request.Device, request.Format), OpenProof);
  r = answer.Value ? answer.Value->Result : MMSYSERR_NODRIVER;
  if (inPlace && r != MMSYSERR_NOERROR && r != WAVERR_BADFORMAT && r != MMSYSERR_INVALPARAM) return withoutDevice();
  if (!answer.Value) {
    request.Fail(MMSYSERR_NODRIVER, NoAnswerWords(request.Connection, answer.GaveUpAtOnce), true);
    return MMSYSERR_NODRIVER;
  }
  if (r != MMSYSERR_NOERROR) {
    if (inPlace)
      SetLastOpenFailure(WAVEOPENFAILURE{DeviceWords(ADir, nullptr), answer.Note.empty() ? ReasonWords(r) : answer.Note,
                                         mapper.Words, answer.Unanswered});
    else
      request.Fail(r, answer.Note, answer.Unanswered);
    return r;
  }
  SetLastOpenFailure({});
  if (query) return r;
  MakeHandle(request, std::move(answer.Value->Stream), AHandle, ACallback, AInstance, false);
  return MMSYSERR_NOERROR;
}

MMRESULT OpenStart(WaveDirection ADir, const WaveHandleOut& AOpen, UINT AId, const TALWaveFormatExtensible* AFormat,
                   DWORD AFlags) {
  if (AOpen) AOpen(0);
  if (!AOpen || (AFlags & (WAVE_FORMAT_QUERY | WAVE_OPEN_KEPT))) return MMSYSERR_INVALPARAM;
  auto open = std::make_shared<TPendingOpen>();
  const MMRESULT r = Check(ADir, AId, AFormat, AFlags, open->Request);
  if (r != MMSYSERR_NOERROR) return r;
  const TOpenRequest& q = open->Request;
  // Asked in turn (WAVE_ASK_IN_TURN): it waits while a call of ours to the
  // connection hangs; a cancel meanwhile asks nothing.
  std::function<bool()> waitTurn;
  if (AFlags & WAVE_ASK_IN_TURN) waitTurn = [cancelled = open->Cancelled] { return !cancelled->load(); };
  TOpenOutcome givenUp;
  givenUp.Result = MMSYSERR_NODRIVER;
  open->Result = StartHelper<TOpenOutcome>(q.Backend, q.Key(), OpenProc(q.Backend, ADir, q.Device, q.Format, true),
                                           OpenProof, std::move(waitTurn), std::move(givenUp));
  uintptr_t id;
  {
    TPendingOpens& p = Pending();
    std::lock_guard<std::mutex> lk(p.M);
    id = p.NextId += 0x10;
    p.Opens[id] = open;
  }
  AOpen(id);
  return MMSYSERR_NOERROR;
}

MMRESULT OpenWait(uintptr_t AOpen, DWORD AMilliseconds) {
  const std::shared_ptr<TPendingOpen> open = FindPending(AOpen);
  if (!open) return MMSYSERR_INVALHANDLE;
  THelperResult<TOpenOutcome>& result = *open->Result;
  std::unique_lock<std::mutex> lk(result.M);
  const bool done = result.Cv.wait_for(lk, std::chrono::milliseconds(AMilliseconds), [&] { return result.Done; });
  return done ? MMSYSERR_NOERROR : WAVERR_STILLOPENING;
}

MMRESULT OpenTake(WaveDirection ADir, uintptr_t AOpen, const WaveHandleOut& AHandle, WaveCallback ACallback,
                  DWORD_PTR AInstance) {
  if (AHandle) AHandle(0);
  const std::shared_ptr<TPendingOpen> found = FindPending(AOpen);
  if (!found || found->Request.Dir != ADir) return MMSYSERR_INVALHANDLE;
  if (!AHandle) return MMSYSERR_INVALPARAM;
  if (!Answered(*found)) return WAVERR_STILLOPENING;
  // Whoever removes it takes it (a cancel may come first).
  const std::shared_ptr<TPendingOpen> open = RemovePending(AOpen, &ADir);
  if (!open) return MMSYSERR_INVALHANDLE;
  TOpenOutcome outcome;
  std::string note;
  bool unanswered = false;
  {
    std::lock_guard<std::mutex> lk(open->Result->M);
    outcome = std::move(open->Result->Value);
    note = std::move(open->Result->Note);
    unanswered = open->Result->Unanswered;
  }
  if (outcome.Result != MMSYSERR_NOERROR) {
    open->Request.Fail(outcome.Result, note, unanswered);
    return outcome.Result;
  }
  SetLastOpenFailure({});
  MakeHandle(open->Request, std::move(outcome.Stream), AHandle, ACallback, AInstance, true);
  return MMSYSERR_NOERROR;
}

MMRESULT OpenCancel(uintptr_t AOpen) {
  const std::shared_ptr<TPendingOpen> open = RemovePending(AOpen);
  if (!open) return MMSYSERR_INVALHANDLE;
  open->Cancelled->store(true);
  // A stream already there is closed aside (its close may wait on the
  // device); one that comes later is closed by the helper.
  std::unique_ptr<IWaveStream> stream;
  {
    std::lock_guard<std::mutex> lk(open->Result->M);
    stream = std::move(open->Result->Value.Stream);
  }
  if (stream) CloseAside(std::move(stream));
  return MMSYSERR_NOERROR;
}

}  // namespace kv::wave::detail
