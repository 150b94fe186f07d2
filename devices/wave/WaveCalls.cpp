// The layer's own calls: handles checked against the registry, header
// queues handed to the handles' I/O threads, opens (WaveOpen.h) and
// listings as bounded calls, and the backend they stand on.
#include "devices/wave/WaveCalls.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "devices/wave/WaveDeviceTable.h"
#include "devices/wave/WaveHandle.h"
#include "devices/wave/WaveOpen.h"
#include "devices/wave/WaveSystemBackends.h"

namespace kv::wave {

namespace {

using namespace detail;

// The backend and the installed calls.  Never destroyed: a helper or an I/O
// thread may still call in while the process exits.
struct TInstalled {
  // M guards both Backend and Calls; InstalledCalls, SetCallsForTesting, SetBackendForTesting and
  // CurrentBackend each take it before reading or replacing either.
  std::mutex M;
  // Empty until CurrentBackend first asks for it. A backend handed out earlier stays alive through
  // its own shared_ptr after SetBackendForTesting replaces it.
  std::shared_ptr<IWaveBackend> Backend;
  // Empty means the layer's own calls. InstalledCalls fills it on demand with a pointer to
  // OwnCalls.
  std::shared_ptr<IWaveCalls> Calls;
};
TInstalled& Installed() {
  // A function-local static, so the pointer is set once, thread-safely, on the first call.
  static TInstalled* const i = new TInstalled;
  return *i;
}

// Fills a zeroed Caps for the mapper or a listed device, then copies at most ASize bytes of it.
// Output and input caps share this body because the fields it sets have the same names in both.
template <class Caps>
MMRESULT DevCaps(WaveDirection ADir, UINT AId, Caps* ACaps, UINT ASize) {
  // A null buffer or zero size is rejected before the backend is touched.
  if (!ACaps || ASize == 0) return MMSYSERR_INVALPARAM;
  // May create the system backend on its first use.
  const std::shared_ptr<IWaveBackend> backend = CurrentBackend();
  Caps caps{};
  caps.wMid = 0xFFFF;  // no registered manufacturer
  caps.wPid = 0xFFFF;
  caps.vDriverVersion = 0x0100;
  caps.dwFormats = 0x000FFFFF;  // every classic rate / width / channel flag up to 96 kHz
  std::u16string name;
  // WAVE_MAPPER reports the backend's mapper name with two channels; any other id indexes the
  // device table.
  if (AId == WAVE_MAPPER) {
    // caps was value-initialized, so szPname keeps a zero terminator as long as name stays shorter
    // than MAXPNAMELEN.
    name = ToUtf16(backend->MapperName(ADir), MAXPNAMELEN - 1);
    caps.wChannels = 2;
  } else {
    const TDeviceTable t = DeviceTable(backend, ADir);
    // Ids are checked against this table: with 3 devices, AId 3 answers MMSYSERR_BADDEVICEID.
    if (AId >= t.Devices.size()) return MMSYSERR_BADDEVICEID;
    name = t.Names[AId];
    caps.wChannels = t.Devices[AId].Channels;
  }
  std::copy(name.begin(), name.end(), caps.szPname);
  // A larger ASize still copies only sizeof(Caps) bytes; a smaller one copies just the leading
  // part.
  std::memcpy(ACaps, &caps, std::min<size_t>(ASize, sizeof(Caps)));
  return MMSYSERR_NOERROR;
}

// The handle AId of ADir, open, with ALock holding its mutex; nullptr (the
// call answers MMSYSERR_INVALHANDLE) when there is none or it is closing.
std::shared_ptr<THandle> LockOpen(WaveDirection ADir, uintptr_t AId, std::unique_lock<std::mutex>& ALock) {
  auto h = Lookup(AId, ADir);
  if (!h) return nullptr;
  // The lock is taken after the lookup, so Closing is read under the mutex; a Close that ran in
  // between has already set it.
  ALock = std::unique_lock<std::mutex>(h->M);
  if (!h->Closing) return h;
  // The caller gets an unlocked ALock along with nullptr.
  ALock.unlock();
  return nullptr;
}

// Larger sizes are accepted; only a smaller size or a null header is refused.
bool HeaderArgsOk(const WAVEHDR* AHdr, UINT ASize) { return AHdr && ASize >= sizeof(WAVEHDR); }

// Prepares (APrepare) or unprepares a header of handle AId.
MMRESULT Prepare(WaveDirection ADir, uintptr_t AId, WAVEHDR* AHdr, UINT ASize, bool APrepare) {
  std::unique_lock<std::mutex> lk;
  const auto h = LockOpen(ADir, AId, lk);
  if (!h) return MMSYSERR_INVALHANDLE;
  // The handle is checked first, so a bad handle with a null header answers MMSYSERR_INVALHANDLE.
  if (!HeaderArgsOk(AHdr, ASize)) return MMSYSERR_INVALPARAM;
  if (APrepare) {
    // A null lpData is allowed only with a zero length.
    if (!AHdr->lpData && AHdr->dwBufferLength > 0) return MMSYSERR_INVALPARAM;
    AHdr->dwFlags |= WHDR_PREPARED;
  } else {
    // A queued header cannot be unprepared; a done one can.
    if (AHdr->dwFlags & WHDR_INQUEUE) return WAVERR_STILLPLAYING;
    AHdr->dwFlags &= ~WHDR_PREPARED;
  }
  return MMSYSERR_NOERROR;
}

// Each handle call locks the handle through LockOpen and holds its mutex until it returns or
// unlocks explicitly.
class TOwnCalls final : public IWaveCalls {
public:
  UINT GetNumDevs(WaveDirection ADir) override {
    // Lists the devices again on every call, so the ids that later GetDevCaps, Open and the
    // preferred-device message use refer to this listing.
    return static_cast<UINT>(RefreshTable(CurrentBackend(), ADir).Devices.size());
  }

  MMRESULT GetDevCaps(WaveDirection ADir, UINT AId, void* ACaps, UINT ASize) override {
    // The direction decides which caps struct ACaps points to.
    if (ADir == WaveDirection::Output) return DevCaps(ADir, AId, static_cast<WAVEOUTCAPSW*>(ACaps), ASize);
    return DevCaps(ADir, AId, static_cast<WAVEINCAPSW*>(ACaps), ASize);
  }

  MMRESULT Open(WaveDirection ADir, const WaveHandleOut& AHandle, UINT AId, const TALWaveFormatExtensible* AFormat,
                WaveCallback ACallback, DWORD_PTR AInstance, DWORD AFlags) override {
    return OpenNow(ADir, AHandle, AId, AFormat, ACallback, AInstance, AFlags);
  }
  MMRESULT OpenStart(WaveDirection ADir, const WaveHandleOut& AOpen, UINT AId, const TALWaveFormatExtensible* AFormat,
                     DWORD AFlags) override {
    return detail::OpenStart(ADir, AOpen, AId, AFormat, AFlags);
  }
  MMRESULT OpenWait(uintptr_t AOpen, DWORD AMilliseconds) override { return detail::OpenWait(AOpen, AMilliseconds); }
  MMRESULT OpenTake(WaveDirection ADir, uintptr_t AOpen, const WaveHandleOut& AHandle, WaveCallback ACallback,
                    DWORD_PTR AInstance) override {
    return detail::OpenTake(ADir, AOpen, AHandle, ACallback, AInstance);
  }
  MMRESULT OpenCancel(uintptr_t AOpen) override { return detail::OpenCancel(AOpen); }

  // Paused or Started records the wanted state; the I/O thread compares it with StreamRunning.
  MMRESULT SetRunning(WaveDirection ADir, uintptr_t AId, bool ARun) override {
    std::unique_lock<std::mutex> lk;
    const auto h = LockOpen(ADir, AId, lk);
    if (!h) return MMSYSERR_INVALHANDLE;
    if (ADir == WaveDirection::Output)
      h->Paused = !ARun;
    else
      h->Started = ARun;
    // Called from the handle's own callback, the I/O thread cannot serve the request until the
    // callback returns, so the stream is told here; waiting instead would never end.
    if (h->OnIoThread()) {
      if (h->StreamRunning != ARun) {
        h->StreamRunning = ARun;
        // The mutex is released while the stream is told, so a stream call that blocks does not
        // hold M.
        lk.unlock();
        h->StreamCall([&] { h->Stream->SetRunning(ARun); });
        lk.lock();
      }
      return MMSYSERR_NOERROR;
    }
    h->Wake();
    // A pause also interrupts a transfer that may be blocked, so the thread sees the new state.
    if (!ARun) h->Stream->Interrupt();
    // Returns once the stream runs (or stands): an input started has its
    // first frame's time set, so nothing played after this call is missed.
    h->Cv.wait(lk, [&] {
      // Closing or IoEnded also end the wait, so a closing handle or an ended thread cannot keep
      // the caller blocked.
      return (!h->StreamTelling && h->StreamRunning == WantRunning(*h)) || h->Closing || h->IoEnded;
    });
    return MMSYSERR_NOERROR;
  }

  MMRESULT PrepareHeader(WaveDirection ADir, uintptr_t AId, WAVEHDR* AHdr, UINT ASize) override {
    return Prepare(ADir, AId, AHdr, ASize, true);
  }

  MMRESULT UnprepareHeader(WaveDirection ADir, uintptr_t AId, WAVEHDR* AHdr, UINT ASize) override {
    return Prepare(ADir, AId, AHdr, ASize, false);
  }

  MMRESULT Queue(WaveDirection ADir, uintptr_t AId, WAVEHDR* AHdr, UINT ASize) override {
    std::unique_lock<std::mutex> lk;
    const auto h = LockOpen(ADir, AId, lk);
    if (!h) return MMSYSERR_INVALHANDLE;
    if (!HeaderArgsOk(AHdr, ASize)) return MMSYSERR_INVALPARAM;
    if (!(AHdr->dwFlags & WHDR_PREPARED)) return WAVERR_UNPREPARED;
    if (AHdr->dwFlags & WHDR_INQUEUE) return WAVERR_STILLPLAYING;
    // Clears DONE and sets INQUEUE in one write; all other flags are kept.
    AHdr->dwFlags = (AHdr->dwFlags & ~WHDR_DONE) | WHDR_INQUEUE;
    if (ADir == WaveDirection::Input) {
      // An input header starts again with nothing recorded and no gap flag.
      AHdr->dwBytesRecorded = 0;
      AHdr->dwFlags &= ~WHDR_GAP;
    }
    h->Queue.push_back(AHdr);
    // Draining means the input thread is reading into scratch; it is interrupted so the new header
    // is used.
    if (h->Draining) h->Stream->Interrupt();
    h->Wake();
    return MMSYSERR_NOERROR;
  }

  MMRESULT Reset(WaveDirection ADir, uintptr_t AId) override {
    std::unique_lock<std::mutex> lk;
    const auto h = LockOpen(ADir, AId, lk);
    if (!h) return MMSYSERR_INVALHANDLE;
    // Each reset takes a ticket. If two callers get 1 and 2, each waits until ResetDone reaches
    // its own ticket.
    const uint64_t target = ++h->ResetRequested;
    if (h->OnIoThread()) {
      // From the callback, the reset runs inline on this thread.
      DoReset(*h, lk);
      return MMSYSERR_NOERROR;
    }
    h->Wake();
    h->Stream->Interrupt();
    // IoEnded ends the wait when the thread has gone.
    h->Cv.wait(lk, [&] { return h->ResetDone >= target || h->IoEnded; });
    return MMSYSERR_NOERROR;
  }

  MMRESULT Close(WaveDirection ADir, uintptr_t AId) override {
    std::unique_lock<std::mutex> lk;
    const auto h = LockOpen(ADir, AId, lk);
    if (!h) return MMSYSERR_INVALHANDLE;
    // While headers are still queued, the handle stays open and the call answers
    // WAVERR_STILLPLAYING.
    if (!h->Queue.empty()) return WAVERR_STILLPLAYING;
    h->Closing = true;
    // Done under M, so any later call with this id answers MMSYSERR_INVALHANDLE.
    Unregister(AId);
    h->Wake();
    h->Stream->Interrupt();
    // Unlocked before the join, because the I/O thread needs M to see Closing and leave its loop.
    lk.unlock();
    if (h->OnIoThread()) {
      // Closed from its own callback: the thread ends when the callback returns.
      h->Io.detach();
    } else {
      h->Io.join();
      h->StreamCall([&] { h->Stream.reset(); });
    }
    // The close message comes after the I/O thread has been joined or detached, outside every
    // lock.
    h->Notify(ADir == WaveDirection::Output ? WOM_CLOSE : WIM_CLOSE, nullptr);
    return MMSYSERR_NOERROR;
  }

  MMRESULT GetPosition(WaveDirection ADir, uintptr_t AId, MMTIME* ATime, UINT ASize) override {
    // Unlike the other calls, the arguments are checked before the handle.
    if (!ATime || ASize < sizeof(MMTIME)) return MMSYSERR_INVALPARAM;
    std::unique_lock<std::mutex> lk;
    const auto h = LockOpen(ADir, AId, lk);
    if (!h) return MMSYSERR_INVALHANDLE;
    const uint64_t position = Position(*h);
    lk.unlock();
    if (ATime->wType == TIME_BYTES) {
      // TIME_BYTES gives frames times BlockAlign: 1000 frames at BlockAlign 4 give 4000. Any other
      // wType is answered in samples, and wType is rewritten to match.
      ATime->Value = static_cast<DWORD>(position * h->Layout.BlockAlign);
    } else {
      ATime->wType = TIME_SAMPLES;
      ATime->Value = static_cast<DWORD>(position);
    }
    return MMSYSERR_NOERROR;
  }

  MMRESULT GetStreamInfo(WaveDirection ADir, uintptr_t AId, WAVESTREAMINFO* AInfo, UINT ASize) override {
    std::unique_lock<std::mutex> lk;
    const auto h = LockOpen(ADir, AId, lk);
    if (!h) return MMSYSERR_INVALHANDLE;
    if (!AInfo || ASize == 0) return MMSYSERR_INVALPARAM;
    WAVESTREAMINFO info;
    info.Position = Position(*h);
    info.Dropped = h->Dropped;
    // Lost is 1 while Degraded is set, otherwise 0.
    info.Lost = h->Degraded ? 1 : 0;
    info.Recoveries = h->Recoveries;
    // Piece is 0 when the handle has no stream.
    info.Piece = h->Stream ? h->Stream->PieceFrames() : 0;
    info.Overrun = h->Overrun;
    info.Gaps = h->Gaps;
    info.DeviceState = DeviceState(*h);
    info.MissingMs = MissingMs(*h);
    info.Moves = h->Moves;
    // Both names are cut to MAXPNAMELEN - 1 characters.
    std::copy_n(h->RunsOnName.begin(), std::min<size_t>(h->RunsOnName.size(), MAXPNAMELEN - 1), info.szDevice);
    std::copy_n(h->OwnName.begin(), std::min<size_t>(h->OwnName.size(), MAXPNAMELEN - 1), info.szOwnDevice);
    info.Refused = h->Refused;
    lk.unlock();
    // As with caps, only the first min(ASize, sizeof info) bytes reach the caller.
    std::memcpy(AInfo, &info, std::min<size_t>(ASize, sizeof info));
    return MMSYSERR_NOERROR;
  }

  MMRESULT Message(WaveDirection ADir, uintptr_t AId, UINT AMsg, DWORD_PTR ADw1, DWORD_PTR ADw2) override {
    if (AMsg == WAVE_DEVICE_WAIT_SET) {
      std::unique_lock<std::mutex> lk;
      const auto h = LockOpen(ADir, AId, lk);
      if (!h) return MMSYSERR_INVALHANDLE;
      // Stores ADw1 as the handle's DeviceWaitMs; nothing else is checked.
      h->DeviceWaitMs = static_cast<DWORD>(ADw1);
      return MMSYSERR_NOERROR;
    }
    if (AMsg == WAVE_DEVICE_KEEP) return KeepDevice(ADir, AId, reinterpret_cast<DWORD*>(ADw1));
    if (AMsg == WAVE_DEVICE_REFUSAL_GET) {
      std::unique_lock<std::mutex> lk;
      const auto h = LockOpen(ADir, AId, lk);
      if (!h) return MMSYSERR_INVALHANDLE;
      // ADw1 is optional. The call's own result is the handle's Refused value.
      if (ADw1) *reinterpret_cast<WAVEOPENFAILURE*>(ADw1) = h->Refusal;
      return h->Refused;
    }
    // Both WAVE_MAPPER and all-ones count as the mapper handle.
    const bool mapperHandle = AId == WAVE_MAPPER || AId == static_cast<uintptr_t>(-1);
    if (AMsg == WAVE_DEVICE_KEPT_FREE)
      return mapperHandle ? FreeKept(ADir, static_cast<DWORD>(ADw1)) : MMSYSERR_INVALHANDLE;
    // Any message not handled above answers MMSYSERR_INVALPARAM.
    if (AMsg != DRVM_MAPPER_PREFERRED_GET) return MMSYSERR_INVALPARAM;
    if (!mapperHandle) return MMSYSERR_INVALHANDLE;
    if (!ADw1) return MMSYSERR_INVALPARAM;
    const TDeviceTable t = DeviceTable(CurrentBackend(), ADir);
    // The first device marked IsDefault gives the preferred id, and ADw2 (if given) gets 0. With
    // no default device the answer is MMSYSERR_NODRIVER.
    for (size_t i = 0; i < t.Devices.size(); ++i) {
      if (!t.Devices[i].IsDefault) continue;
      *reinterpret_cast<DWORD*>(ADw1) = static_cast<DWORD>(i);
      if (ADw2) *reinterpret_cast<DWORD*>(ADw2) = 0;
      return MMSYSERR_NOERROR;
    }
    return MMSYSERR_NODRIVER;
  }
};

}  // namespace

IWaveCalls& OwnCalls() {
  static TOwnCalls* const calls = new TOwnCalls;
  return *calls;
}

std::shared_ptr<IWaveCalls> InstalledCalls() {
  TInstalled& i = Installed();
  std::lock_guard<std::mutex> lk(i.M);
  // The no-op deleter means releasing this pointer never destroys OwnCalls.
  if (!i.Calls) i.Calls = std::shared_ptr<IWaveCalls>(&OwnCalls(), [](IWaveCalls*) {});
  return i.Calls;
}

void SetCallsForTesting(std::shared_ptr<IWaveCalls> ACalls) {
  TInstalled& i = Installed();
  std::lock_guard<std::mutex> lk(i.M);
  // A nullptr makes the next InstalledCalls install OwnCalls again.
  i.Calls = std::move(ACalls);
}

void SetBackendForTesting(std::shared_ptr<IWaveBackend> ABackend) {
  TInstalled& i = Installed();
  std::lock_guard<std::mutex> lk(i.M);
  // A nullptr makes the next CurrentBackend create the system backend again.
  i.Backend = std::move(ABackend);
}

std::shared_ptr<IWaveBackend> CurrentBackend() {
  TInstalled& i = Installed();
  std::lock_guard<std::mutex> lk(i.M);
  if (!i.Backend) i.Backend = MakeSystemBackend();
  return i.Backend;
}

}  // namespace kv::wave
