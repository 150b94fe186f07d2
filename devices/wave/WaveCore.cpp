// The wave calls: handle registry, header queues, one I/O thread per open
// handle, callbacks outside every lock of the layer.
//
// Each handle keeps its queued headers in order.  Its I/O thread moves the
// head header's frames through the backend stream and then completes it
// (flags, callback).  Every done / data callback of a handle comes from its
// I/O thread, so they arrive in order and never two at a time; the open
// message comes from the opening thread before waveXxxOpen returns and the
// close message from the closing thread after the I/O thread has ended.
//
// Reset, pause and restart hand a request to the I/O thread and wait for it
// (or, called from the handle's own callback, act at once).  After a device
// error the handle goes on with a stream that keeps the device's pace
// without a device (output dropped, input silent) and tries the device again
// at the backend's recovery interval, so no header stays pending.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "devices/wave/WaveBackend.h"
#include "platform/Thread.h"

namespace kv::wave {

std::shared_ptr<IWaveBackend> MakeSystemBackend();  // WaveSystem.cpp

namespace {

using detail::FrameLayout;

// ------------------------------------------------------------------ backend
std::mutex gBackendMutex;
std::shared_ptr<IWaveBackend> gBackend;

// ------------------------------------------------------------ device tables
struct DeviceTable {
  std::shared_ptr<IWaveBackend> Backend;
  std::vector<WaveDeviceEntry> Devices;
  std::vector<std::u16string> Names;
};
std::mutex gTableMutex;
DeviceTable gTables[2];

DeviceTable Refresh(const std::shared_ptr<IWaveBackend>& ABackend, WaveDirection ADir) {
  DeviceTable t;
  t.Backend = ABackend;
  t.Devices = ABackend->Enumerate(ADir);
  t.Names = detail::CapabilityNames(t.Devices);
  std::lock_guard<std::mutex> lk(gTableMutex);
  gTables[static_cast<int>(ADir)] = t;
  return t;
}

// The cached table of the current backend; enumerates when there is none.
DeviceTable Table(const std::shared_ptr<IWaveBackend>& ABackend, WaveDirection ADir) {
  {
    std::lock_guard<std::mutex> lk(gTableMutex);
    const DeviceTable& t = gTables[static_cast<int>(ADir)];
    if (t.Backend == ABackend) return t;
  }
  return Refresh(ABackend, ADir);
}

// ------------------------------------------------------------------ handles
struct Handle {
  WaveDirection Dir{};
  uintptr_t Id = 0;
  WaveOutProc OutProc = nullptr;
  WaveInProc InProc = nullptr;
  DWORD_PTR Instance = 0;
  TALWaveFormatExtensible Format{};
  FrameLayout Layout;
  std::shared_ptr<IWaveBackend> Backend;
  std::optional<WaveDeviceEntry> Device;  // empty: the wave mapper

  std::mutex M;
  std::condition_variable Cv;
  std::unique_ptr<IWaveStream> Stream;  // replaced only by the I/O thread, under M
  bool Degraded = false;
  uint64_t DegradedFrames = 0;

  std::deque<WAVEHDR*> Queue;
  size_t HeadOffset = 0;      // bytes of the head header already transferred
  bool Paused = false;        // output
  bool Started = false;       // input
  bool StreamRunning = false; // what the stream was last told
  bool Draining = false;      // input: reading without a header
  bool StreamIdle = false;    // output: the stream was told that nothing more is queued
  uint64_t ResetRequested = 0;
  uint64_t ResetDone = 0;
  bool Closing = false;
  bool IoIdle = false;        // the I/O thread is blocked on Cv
  bool IoEnded = false;

  std::thread Io;
  std::atomic<std::thread::id> IoId{};

  bool OnIoThread() const { return IoId.load() == std::this_thread::get_id(); }

  // Under M: hands work to the I/O thread.
  void Wake() {
    if (IoIdle) {
      IoIdle = false;
      detail::IoBusy();
    }
    Cv.notify_all();
  }

  void Notify(UINT AMsg, WAVEHDR* AHeader) {
    try {
      if (Dir == WaveDirection::Output) {
        if (OutProc) OutProc(reinterpret_cast<HWAVEOUT>(Id), AMsg, Instance, reinterpret_cast<DWORD_PTR>(AHeader), 0);
      } else {
        if (InProc) InProc(reinterpret_cast<HWAVEIN>(Id), AMsg, Instance, reinterpret_cast<DWORD_PTR>(AHeader), 0);
      }
    } catch (...) {
      ReportThreadException("wave callback", std::current_exception());
    }
  }
};

std::mutex gRegistryMutex;
std::unordered_map<uintptr_t, std::shared_ptr<Handle>> gRegistry;
std::atomic<uintptr_t> gNextId{0x5A0000};

std::shared_ptr<Handle> Lookup(uintptr_t AId, WaveDirection ADir) {
  if (AId == 0) return nullptr;
  std::lock_guard<std::mutex> lk(gRegistryMutex);
  auto it = gRegistry.find(AId);
  if (it == gRegistry.end() || it->second->Dir != ADir) return nullptr;
  return it->second;
}

// ------------------------------------------------------------ I/O thread
// Completes the head header (under M, released around the callback).
void CompleteHead(Handle& h, std::unique_lock<std::mutex>& lk, DWORD ARecorded) {
  WAVEHDR* hdr = h.Queue.front();
  h.Queue.pop_front();
  h.HeadOffset = 0;
  if (h.Dir == WaveDirection::Input) hdr->dwBytesRecorded = ARecorded;
  hdr->dwFlags = (hdr->dwFlags & ~WHDR_INQUEUE) | WHDR_DONE;
  lk.unlock();
  h.Notify(h.Dir == WaveDirection::Output ? WOM_DONE : WIM_DATA, hdr);
  lk.lock();
}

// The reset's own work, on the I/O thread (or inline from its callback).
void DoReset(Handle& h, std::unique_lock<std::mutex>& lk) {
  const uint64_t target = h.ResetRequested;
  if (h.Dir == WaveDirection::Input) {
    h.Started = false;
    if (h.StreamRunning) {
      h.StreamRunning = false;
      lk.unlock();
      h.Stream->SetRunning(false);
      lk.lock();
    }
  }
  lk.unlock();
  h.Stream->Discard();
  lk.lock();
  while (!h.Queue.empty()) {
    const DWORD recorded = static_cast<DWORD>(h.HeadOffset);
    CompleteHead(h, lk, recorded);
  }
  if (h.ResetDone < target) h.ResetDone = target;
  h.Cv.notify_all();
}

bool WantRunning(const Handle& h) { return h.Dir == WaveDirection::Output ? !h.Paused : h.Started; }

// Puts AStream in place of the handle's stream (under M, released while the
// old one closes and the new one takes the running state).
void ReplaceStream(Handle& h, std::unique_lock<std::mutex>& lk, std::unique_ptr<IWaveStream> AStream, bool ADegraded) {
  std::unique_ptr<IWaveStream> old = std::move(h.Stream);
  h.Stream = std::move(AStream);
  h.Degraded = ADegraded;
  const bool run = h.StreamRunning;
  lk.unlock();
  old.reset();
  h.Stream->SetRunning(run);
  lk.lock();
}

// A device error: go on with a stream of the device's pace without a device.
void Degrade(Handle& h, std::unique_lock<std::mutex>& lk) {
  h.DegradedFrames = 0;
  ReplaceStream(h, lk, h.Backend->OpenNull(h.Dir, h.Format), true);
}

// Tries the device again after a while on the degraded stream.
void TryRecover(Handle& h, std::unique_lock<std::mutex>& lk) {
  const uint64_t every =
      std::max<uint64_t>(1, static_cast<uint64_t>(h.Layout.Rate) * h.Backend->RecoveryInterval().count() / 1000);
  if (h.DegradedFrames < every) return;
  h.DegradedFrames = 0;
  lk.unlock();
  std::unique_ptr<IWaveStream> s;
  const MMRESULT r = h.Backend->Open(h.Dir, h.Device ? &*h.Device : nullptr, h.Format, s);
  lk.lock();
  if (r != MMSYSERR_NOERROR || !s) return;
  ReplaceStream(h, lk, std::move(s), false);
}

void IoMain(std::shared_ptr<Handle> hp) {
  Handle& h = *hp;
  ApplyThreadPriority(pthread_self(), tpHighest);
  std::vector<uint8_t> scratch;
  if (h.Dir == WaveDirection::Input) {
    const size_t frames = std::max<uint32_t>(1, h.Layout.Rate / 100);
    scratch.resize(frames * h.Layout.BlockAlign);
  }
  std::unique_lock<std::mutex> lk(h.M);
  for (;;) {
    if (h.ResetRequested != h.ResetDone) {
      DoReset(h, lk);
      continue;
    }
    if (h.Closing) break;
    const bool want = WantRunning(h);
    if (want != h.StreamRunning) {
      h.StreamRunning = want;
      lk.unlock();
      h.Stream->SetRunning(want);
      lk.lock();
      h.Cv.notify_all();
      continue;
    }
    if (!want || (h.Dir == WaveDirection::Output && h.Queue.empty())) {
      if (want && !h.StreamIdle) {
        // The output ran out of headers: let the device play out what it holds.
        h.StreamIdle = true;
        IWaveStream* stream = h.Stream.get();
        lk.unlock();
        stream->Idle();
        lk.lock();
        continue;
      }
      h.IoIdle = true;
      detail::IoIdle();
      h.Cv.wait(lk, [&] { return !h.IoIdle; });
      continue;
    }
    WAVEHDR* hdr = h.Queue.empty() ? nullptr : h.Queue.front();
    uint8_t* p;
    size_t n;
    size_t usable = 0;
    if (hdr) {
      usable = static_cast<size_t>(hdr->dwBufferLength) / h.Layout.BlockAlign * h.Layout.BlockAlign;
      if (!hdr->lpData) usable = 0;
      if (h.HeadOffset >= usable) {
        CompleteHead(h, lk, static_cast<DWORD>(usable));
        continue;
      }
      p = reinterpret_cast<uint8_t*>(hdr->lpData) + h.HeadOffset;
      n = usable - h.HeadOffset;
    } else {
      p = scratch.data();
      n = scratch.size();
      h.Draining = true;
    }
    IWaveStream* stream = h.Stream.get();
    h.StreamIdle = false;
    lk.unlock();
    size_t done = 0;
    const TransferStatus st = stream->Transfer(p, n, done);
    lk.lock();
    h.Draining = false;
    done = std::min(done, n) / h.Layout.BlockAlign * h.Layout.BlockAlign;
    if (hdr) h.HeadOffset += done;
    if (h.Degraded) {
      h.DegradedFrames += done / h.Layout.BlockAlign;
      TryRecover(h, lk);
    }
    if (st == TransferStatus::Failed && !h.Degraded) Degrade(h, lk);
    if (hdr && h.HeadOffset >= usable) CompleteHead(h, lk, static_cast<DWORD>(usable));
  }
  h.IoEnded = true;
  h.Cv.notify_all();
  lk.unlock();
  detail::IoIdle();
}

// --------------------------------------------------------------- calls
struct Call {
  std::shared_ptr<IWaveBackend> Backend;
  WaveCallRecord Rec;
  Call(WaveCall ACall, uintptr_t AHandle) : Backend(CurrentBackend()) {
    Rec.Call = ACall;
    Rec.Handle = AHandle;
  }
  bool Fault(MMRESULT& AResult) { return Backend->InjectFault(Rec.Call, AResult); }
  MMRESULT Done(MMRESULT AResult) {
    Rec.Result = AResult;
    Backend->LogCall(Rec);
    return AResult;
  }
};

WaveCall Pick(WaveDirection ADir, WaveCall AOut, WaveCall AIn) { return ADir == WaveDirection::Output ? AOut : AIn; }

UINT GetNumDevs(WaveDirection ADir) {
  Call c(Pick(ADir, WaveCall::OutGetNumDevs, WaveCall::InGetNumDevs), 0);
  MMRESULT injected;
  if (c.Fault(injected)) return c.Done(injected);
  const DeviceTable t = Refresh(c.Backend, ADir);
  return c.Done(static_cast<UINT>(t.Devices.size()));
}

template <class Caps>
MMRESULT GetDevCaps(WaveDirection ADir, UINT AId, Caps* ACaps, UINT ASize) {
  Call c(Pick(ADir, WaveCall::OutGetDevCaps, WaveCall::InGetDevCaps), 0);
  c.Rec.DeviceId = AId;
  MMRESULT r;
  if (c.Fault(r)) return c.Done(r);
  if (!ACaps || ASize == 0) return c.Done(MMSYSERR_INVALPARAM);
  Caps caps{};
  caps.wMid = 0xFFFF;  // no registered manufacturer
  caps.wPid = 0xFFFF;
  caps.vDriverVersion = 0x0100;
  caps.dwFormats = 0x000FFFFF;  // every classic rate / width / channel flag up to 96 kHz
  std::u16string name;
  if (AId == WAVE_MAPPER) {
    name = detail::ToUtf16(c.Backend->MapperName(ADir), MAXPNAMELEN - 1);
    caps.wChannels = 2;
  } else {
    const DeviceTable t = Table(c.Backend, ADir);
    if (AId >= t.Devices.size()) return c.Done(MMSYSERR_BADDEVICEID);
    name = t.Names[AId];
    caps.wChannels = t.Devices[AId].Channels;
  }
  std::copy(name.begin(), name.end(), caps.szPname);
  std::memcpy(ACaps, &caps, std::min<size_t>(ASize, sizeof(Caps)));
  return c.Done(MMSYSERR_NOERROR);
}

MMRESULT Open(WaveDirection ADir, const std::function<void(uintptr_t)>& AHandle, UINT AId, const TALWaveFormatExtensible* AFormat,
              WaveOutProc AOutProc, WaveInProc AInProc, DWORD_PTR AInstance, DWORD AFlags) {
  Call c(Pick(ADir, WaveCall::OutOpen, WaveCall::InOpen), 0);
  c.Rec.DeviceId = AId;
  c.Rec.Flags = AFlags;
  MMRESULT r;
  const bool query = (AFlags & WAVE_FORMAT_QUERY) != 0;
  if (AHandle && !query) AHandle(0);
  if (c.Fault(r)) return c.Done(r);
  const DWORD callbackType = AFlags & 0x00070000u;
  if (callbackType != 0 && callbackType != CALLBACK_FUNCTION) return c.Done(MMSYSERR_INVALPARAM);
  if (!AFormat || (!AHandle && !query)) return c.Done(MMSYSERR_INVALPARAM);
  FrameLayout layout;
  r = detail::CheckFormat(*AFormat, layout);
  if (r != MMSYSERR_NOERROR) return c.Done(r);
  std::optional<WaveDeviceEntry> device;
  if (AId != WAVE_MAPPER) {
    const DeviceTable t = Table(c.Backend, ADir);
    if (AId >= t.Devices.size()) return c.Done(MMSYSERR_BADDEVICEID);
    device = t.Devices[AId];
  }
  std::unique_ptr<IWaveStream> stream;
  r = c.Backend->Open(ADir, device ? &*device : nullptr, *AFormat, stream);
  if (r == MMSYSERR_NOERROR && !stream) r = MMSYSERR_ERROR;
  if (r != MMSYSERR_NOERROR || query) return c.Done(r);

  auto h = std::make_shared<Handle>();
  h->Dir = ADir;
  h->Id = gNextId.fetch_add(0x10);
  h->OutProc = callbackType == CALLBACK_FUNCTION ? AOutProc : nullptr;
  h->InProc = callbackType == CALLBACK_FUNCTION ? AInProc : nullptr;
  h->Instance = AInstance;
  h->Format = *AFormat;
  h->Layout = layout;
  h->Backend = c.Backend;
  h->Device = device;
  h->Stream = std::move(stream);
  h->StreamRunning = ADir == WaveDirection::Output;
  {
    std::lock_guard<std::mutex> lk(gRegistryMutex);
    gRegistry[h->Id] = h;
  }
  detail::IoBusy();  // the new thread counts as busy until it first blocks
  {
    std::lock_guard<std::mutex> lk(h->M);
    h->Io = std::thread(IoMain, h);
    h->IoId = h->Io.get_id();
  }
  AHandle(h->Id);
  c.Rec.Handle = h->Id;
  h->Notify(ADir == WaveDirection::Output ? WOM_OPEN : WIM_OPEN, nullptr);
  return c.Done(MMSYSERR_NOERROR);
}

MMRESULT PrepareHeader(WaveDirection ADir, uintptr_t AId, WAVEHDR* AHdr, UINT ASize, bool APrepare) {
  Call c(APrepare ? Pick(ADir, WaveCall::OutPrepareHeader, WaveCall::InPrepareHeader)
                  : Pick(ADir, WaveCall::OutUnprepareHeader, WaveCall::InUnprepareHeader),
         AId);
  c.Rec.Header = AHdr;
  MMRESULT r;
  if (c.Fault(r)) return c.Done(r);
  auto h = Lookup(AId, ADir);
  if (!h) return c.Done(MMSYSERR_INVALHANDLE);
  if (!AHdr || ASize < sizeof(WAVEHDR)) return c.Done(MMSYSERR_INVALPARAM);
  std::lock_guard<std::mutex> lk(h->M);
  if (h->Closing) return c.Done(MMSYSERR_INVALHANDLE);
  if (APrepare) {
    if (!AHdr->lpData && AHdr->dwBufferLength > 0) return c.Done(MMSYSERR_INVALPARAM);
    if (AHdr->dwFlags & WHDR_PREPARED) return c.Done(MMSYSERR_NOERROR);
    AHdr->dwFlags |= WHDR_PREPARED;
  } else {
    if (AHdr->dwFlags & WHDR_INQUEUE) return c.Done(WAVERR_STILLPLAYING);
    AHdr->dwFlags &= ~WHDR_PREPARED;
  }
  return c.Done(MMSYSERR_NOERROR);
}

MMRESULT Queue(WaveDirection ADir, uintptr_t AId, WAVEHDR* AHdr, UINT ASize) {
  Call c(Pick(ADir, WaveCall::OutWrite, WaveCall::InAddBuffer), AId);
  c.Rec.Header = AHdr;
  MMRESULT r;
  if (c.Fault(r)) return c.Done(r);
  auto h = Lookup(AId, ADir);
  if (!h) return c.Done(MMSYSERR_INVALHANDLE);
  if (!AHdr || ASize < sizeof(WAVEHDR)) return c.Done(MMSYSERR_INVALPARAM);
  std::lock_guard<std::mutex> lk(h->M);
  if (h->Closing) return c.Done(MMSYSERR_INVALHANDLE);
  if (!(AHdr->dwFlags & WHDR_PREPARED)) return c.Done(WAVERR_UNPREPARED);
  if (AHdr->dwFlags & WHDR_INQUEUE) return c.Done(WAVERR_STILLPLAYING);
  AHdr->dwFlags = (AHdr->dwFlags & ~WHDR_DONE) | WHDR_INQUEUE;
  if (ADir == WaveDirection::Input) AHdr->dwBytesRecorded = 0;
  h->Queue.push_back(AHdr);
  if (h->Draining) h->Stream->Interrupt();
  h->Wake();
  return c.Done(MMSYSERR_NOERROR);
}

// Pause (output), restart (output) and start (input): sets the wanted state
// and waits until the I/O thread has told the stream.
MMRESULT SetRunning(WaveDirection ADir, uintptr_t AId, bool ARun, WaveCall ACall) {
  Call c(ACall, AId);
  MMRESULT r;
  if (c.Fault(r)) return c.Done(r);
  auto h = Lookup(AId, ADir);
  if (!h) return c.Done(MMSYSERR_INVALHANDLE);
  std::unique_lock<std::mutex> lk(h->M);
  if (h->Closing) return c.Done(MMSYSERR_INVALHANDLE);
  if (ADir == WaveDirection::Output)
    h->Paused = !ARun;
  else
    h->Started = ARun;
  if (h->OnIoThread()) {
    if (h->StreamRunning != ARun) {
      h->StreamRunning = ARun;
      lk.unlock();
      h->Stream->SetRunning(ARun);
      lk.lock();
    }
    return c.Done(MMSYSERR_NOERROR);
  }
  h->Wake();
  if (!ARun) h->Stream->Interrupt();
  h->Cv.wait(lk, [&] { return h->StreamRunning == WantRunning(*h) || h->Closing || h->IoEnded; });
  return c.Done(MMSYSERR_NOERROR);
}

MMRESULT Reset(WaveDirection ADir, uintptr_t AId) {
  Call c(Pick(ADir, WaveCall::OutReset, WaveCall::InReset), AId);
  MMRESULT r;
  if (c.Fault(r)) return c.Done(r);
  auto h = Lookup(AId, ADir);
  if (!h) return c.Done(MMSYSERR_INVALHANDLE);
  std::unique_lock<std::mutex> lk(h->M);
  if (h->Closing) return c.Done(MMSYSERR_INVALHANDLE);
  const uint64_t target = ++h->ResetRequested;
  if (h->OnIoThread()) {
    DoReset(*h, lk);
    return c.Done(MMSYSERR_NOERROR);
  }
  h->Wake();
  h->Stream->Interrupt();
  h->Cv.wait(lk, [&] { return h->ResetDone >= target || h->IoEnded; });
  return c.Done(MMSYSERR_NOERROR);
}

MMRESULT Close(WaveDirection ADir, uintptr_t AId) {
  Call c(Pick(ADir, WaveCall::OutClose, WaveCall::InClose), AId);
  MMRESULT r;
  if (c.Fault(r)) return c.Done(r);
  auto h = Lookup(AId, ADir);
  if (!h) return c.Done(MMSYSERR_INVALHANDLE);
  {
    std::lock_guard<std::mutex> lk(h->M);
    if (h->Closing) return c.Done(MMSYSERR_INVALHANDLE);
    if (!h->Queue.empty()) return c.Done(WAVERR_STILLPLAYING);
    h->Closing = true;
    {
      std::lock_guard<std::mutex> rk(gRegistryMutex);
      gRegistry.erase(AId);
    }
    h->Wake();
    h->Stream->Interrupt();
  }
  if (h->OnIoThread()) {
    // Closed from its own callback: the thread ends when the callback returns.
    h->Io.detach();
  } else {
    h->Io.join();
    h->Stream.reset();
  }
  h->Notify(ADir == WaveDirection::Output ? WOM_CLOSE : WIM_CLOSE, nullptr);
  return c.Done(MMSYSERR_NOERROR);
}

uintptr_t Id(HWAVEOUT h) { return reinterpret_cast<uintptr_t>(h); }
uintptr_t Id(HWAVEIN h) { return reinterpret_cast<uintptr_t>(h); }

}  // namespace

void SetBackendForTesting(std::shared_ptr<IWaveBackend> ABackend) {
  std::lock_guard<std::mutex> lk(gBackendMutex);
  gBackend = std::move(ABackend);
}

std::shared_ptr<IWaveBackend> CurrentBackend() {
  std::lock_guard<std::mutex> lk(gBackendMutex);
  if (!gBackend) gBackend = MakeSystemBackend();
  return gBackend;
}

// ------------------------------------------------------------------ output
UINT waveOutGetNumDevs() { return GetNumDevs(WaveDirection::Output); }

MMRESULT waveOutGetDevCapsW(UINT uDeviceID, WAVEOUTCAPSW* pwoc, UINT cbwoc) {
  return GetDevCaps(WaveDirection::Output, uDeviceID, pwoc, cbwoc);
}

MMRESULT waveOutOpen(HWAVEOUT* phwo, UINT uDeviceID, const TALWaveFormatExtensible* pwfx, WaveOutProc dwCallback,
                     DWORD_PTR dwInstance, DWORD fdwOpen) {
  std::function<void(uintptr_t)> set;
  if (phwo) set = [phwo](uintptr_t AId) { *phwo = reinterpret_cast<HWAVEOUT>(AId); };
  return Open(WaveDirection::Output, set, uDeviceID, pwfx, dwCallback, nullptr, dwInstance, fdwOpen);
}

MMRESULT waveOutPause(HWAVEOUT hwo) { return SetRunning(WaveDirection::Output, Id(hwo), false, WaveCall::OutPause); }
MMRESULT waveOutRestart(HWAVEOUT hwo) {
  return SetRunning(WaveDirection::Output, Id(hwo), true, WaveCall::OutRestart);
}
MMRESULT waveOutPrepareHeader(HWAVEOUT hwo, WAVEHDR* pwh, UINT cbwh) {
  return PrepareHeader(WaveDirection::Output, Id(hwo), pwh, cbwh, true);
}
MMRESULT waveOutUnprepareHeader(HWAVEOUT hwo, WAVEHDR* pwh, UINT cbwh) {
  return PrepareHeader(WaveDirection::Output, Id(hwo), pwh, cbwh, false);
}
MMRESULT waveOutWrite(HWAVEOUT hwo, WAVEHDR* pwh, UINT cbwh) { return Queue(WaveDirection::Output, Id(hwo), pwh, cbwh); }
MMRESULT waveOutReset(HWAVEOUT hwo) { return Reset(WaveDirection::Output, Id(hwo)); }
MMRESULT waveOutClose(HWAVEOUT hwo) { return Close(WaveDirection::Output, Id(hwo)); }

// ------------------------------------------------------------------- input
UINT waveInGetNumDevs() { return GetNumDevs(WaveDirection::Input); }

MMRESULT waveInGetDevCapsW(UINT uDeviceID, WAVEINCAPSW* pwic, UINT cbwic) {
  return GetDevCaps(WaveDirection::Input, uDeviceID, pwic, cbwic);
}

MMRESULT waveInOpen(HWAVEIN* phwi, UINT uDeviceID, const TALWaveFormatExtensible* pwfx, WaveInProc dwCallback,
                    DWORD_PTR dwInstance, DWORD fdwOpen) {
  std::function<void(uintptr_t)> set;
  if (phwi) set = [phwi](uintptr_t AId) { *phwi = reinterpret_cast<HWAVEIN>(AId); };
  return Open(WaveDirection::Input, set, uDeviceID, pwfx, nullptr, dwCallback, dwInstance, fdwOpen);
}

MMRESULT waveInStart(HWAVEIN hwi) { return SetRunning(WaveDirection::Input, Id(hwi), true, WaveCall::InStart); }
MMRESULT waveInPrepareHeader(HWAVEIN hwi, WAVEHDR* pwh, UINT cbwh) {
  return PrepareHeader(WaveDirection::Input, Id(hwi), pwh, cbwh, true);
}
MMRESULT waveInUnprepareHeader(HWAVEIN hwi, WAVEHDR* pwh, UINT cbwh) {
  return PrepareHeader(WaveDirection::Input, Id(hwi), pwh, cbwh, false);
}
MMRESULT waveInAddBuffer(HWAVEIN hwi, WAVEHDR* pwh, UINT cbwh) { return Queue(WaveDirection::Input, Id(hwi), pwh, cbwh); }
MMRESULT waveInReset(HWAVEIN hwi) { return Reset(WaveDirection::Input, Id(hwi)); }
MMRESULT waveInClose(HWAVEIN hwi) { return Close(WaveDirection::Input, Id(hwi)); }

}  // namespace kv::wave
