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
// at the backend's recovery interval, so no header stays pending; the new
// open runs on a helper thread while the handle keeps its pace.
//
// Opens and device listings run on helper threads that the caller waits for
// at most kWaveAnswerBoundMs: a sound server that does not answer (stopped,
// hung) cannot hold a caller.  A call left waiting finishes on its own and
// disposes of what it got; while one of a backend's calls has waited longer
// than the bound, further calls of that backend give up at once.
//
// Position: frames handed to the current stream less those it still holds,
// plus what earlier streams of the handle consumed; a reset starts it at 0.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "devices/wave/WaveBackend.h"
#include "platform/Thread.h"

namespace kv::wave {

std::shared_ptr<IWaveBackend> MakeSystemBackend();  // WaveSystem.cpp

namespace {

using detail::FrameLayout;

// ------------------------------------------------------------------ backend
std::mutex gBackendMutex;
std::shared_ptr<IWaveBackend> gBackend;

using SteadyClock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kAnswerBound{kWaveAnswerBoundMs};

// ------------------------------------------------------- bounded backend calls
// The helper-thread calls of one backend still running, by start time.
struct BackendCalls {
  std::vector<SteadyClock::time_point> Started;
};
std::mutex gCallsMutex;
std::unordered_map<const IWaveBackend*, BackendCalls> gCalls;

// A call of ABackend has waited longer than the bound and still runs.
bool Wedged(const IWaveBackend* ABackend) {
  std::lock_guard<std::mutex> lk(gCallsMutex);
  auto it = gCalls.find(ABackend);
  if (it == gCalls.end()) return false;
  const auto now = SteadyClock::now();
  for (auto t : it->second.Started)
    if (now - t >= kAnswerBound) return true;
  return false;
}

// What a helper thread hands back.
template <class T>
struct HelperResult {
  std::mutex M;
  std::condition_variable Cv;
  bool Done = false;
  T Value{};
  std::string Note;  // detail::NoteOpenFailure of the helper thread
};

// Runs AProc for ABackend on a helper thread (counted as I/O activity while
// it runs); answers its shared result, complete or not.
template <class T>
std::shared_ptr<HelperResult<T>> StartHelper(const std::shared_ptr<IWaveBackend>& ABackend, std::function<T()> AProc) {
  auto result = std::make_shared<HelperResult<T>>();
  const auto started = SteadyClock::now();
  {
    std::lock_guard<std::mutex> lk(gCallsMutex);
    gCalls[ABackend.get()].Started.push_back(started);
  }
  detail::IoBusy();
  std::thread([result, backend = ABackend, proc = std::move(AProc), started]() mutable {
    T value = proc();
    std::string note = detail::TakeOpenFailureNote();
    {
      std::lock_guard<std::mutex> lk(result->M);
      result->Value = std::move(value);
      result->Note = std::move(note);
      result->Done = true;
    }
    result->Cv.notify_all();
    {
      std::lock_guard<std::mutex> lk(gCallsMutex);
      auto it = gCalls.find(backend.get());
      if (it != gCalls.end()) {
        auto& v = it->second.Started;
        auto at = std::find(v.begin(), v.end(), started);
        if (at != v.end()) v.erase(at);
        if (v.empty()) gCalls.erase(it);
      }
    }
    // A result nobody waits for any more goes with the last reference,
    // here, on this thread.
    result.reset();
    detail::IoIdle();
  }).detach();
  return result;
}

// Runs AProc on a helper thread and waits at most the answer bound; nothing
// when the backend is wedged or the call did not finish in time.
template <class T>
std::optional<T> RunBounded(const std::shared_ptr<IWaveBackend>& ABackend, std::function<T()> AProc,
                            std::string* ANote = nullptr) {
  if (Wedged(ABackend.get())) return std::nullopt;
  auto result = StartHelper<T>(ABackend, std::move(AProc));
  std::unique_lock<std::mutex> lk(result->M);
  if (!result->Cv.wait_for(lk, kAnswerBound, [&] { return result->Done; })) return std::nullopt;
  if (ANote) *ANote = std::move(result->Note);
  return std::move(result->Value);
}

// An open's outcome, as a helper thread hands it back.
struct OpenOutcome {
  MMRESULT Result = MMSYSERR_ERROR;
  std::unique_ptr<IWaveStream> Stream;
};

// --------------------------------------------------------- open failure words
thread_local std::string tLastOpenFailure;
thread_local std::string tOpenFailureNote;

std::string DeviceWords(WaveDirection ADir, const std::optional<WaveDeviceEntry>& ADevice) {
  if (!ADevice) return ADir == WaveDirection::Output ? "the default output device" : "the default input device";
  return "\"" + ADevice->Name + "\"";
}

std::string ReasonWords(MMRESULT AResult) {
  switch (AResult) {
    case WAVERR_BADFORMAT: return "format refused";
    case MMSYSERR_ALLOCATED: return "device busy";
    case MMSYSERR_BADDEVICEID: return "no such device";
    case MMSYSERR_NODRIVER: return "no such device, or it does not answer";
    case MMSYSERR_NOMEM: return "out of memory";
    case MMSYSERR_INVALPARAM: return "invalid parameter";
    default: return "error " + std::to_string(AResult);
  }
}

// ------------------------------------------------------------ device tables
struct DeviceTable {
  std::shared_ptr<IWaveBackend> Backend;
  std::vector<WaveDeviceEntry> Devices;
  std::vector<std::u16string> Names;
};
std::mutex gTableMutex;
DeviceTable gTables[2];

// Lists the devices again; a backend that does not answer in time leaves
// the table of its last answer (empty when it never answered).
DeviceTable Refresh(const std::shared_ptr<IWaveBackend>& ABackend, WaveDirection ADir) {
  std::optional<std::vector<WaveDeviceEntry>> devices = RunBounded<std::vector<WaveDeviceEntry>>(
      ABackend, [ABackend, ADir] { return ABackend->Enumerate(ADir); });
  std::lock_guard<std::mutex> lk(gTableMutex);
  DeviceTable& table = gTables[static_cast<int>(ADir)];
  if (!devices) {
    if (table.Backend != ABackend) table = DeviceTable{ABackend, {}, {}};
    return table;
  }
  DeviceTable t;
  t.Backend = ABackend;
  t.Devices = std::move(*devices);
  t.Names = detail::CapabilityNames(t.Devices);
  table = t;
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
  std::shared_ptr<HelperResult<OpenOutcome>> Recovery;  // an open of the device in flight
  // Position (see the top): frames handed to the current stream, and what
  // earlier streams consumed since the open or the last reset.
  uint64_t StreamHanded = 0;
  int64_t Base = 0;
  uint64_t Dropped = 0;
  uint32_t Recoveries = 0;

  std::deque<WAVEHDR*> Queue;
  size_t HeadOffset = 0;      // bytes of the head header already transferred
  bool Paused = false;        // output
  bool Started = false;       // input
  bool StreamRunning = false; // what the stream was last told
  bool StreamTelling = false; // the I/O thread is telling the stream StreamRunning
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
  // The position starts again at 0.
  h.Base = -static_cast<int64_t>(h.Dir == WaveDirection::Output ? h.Stream->Played(h.StreamHanded) : h.StreamHanded);
  h.Dropped = 0;
  if (h.ResetDone < target) h.ResetDone = target;
  h.Cv.notify_all();
}

uint64_t Position(Handle& h) {  // under M
  const uint64_t consumed = h.Dir == WaveDirection::Output ? h.Stream->Played(h.StreamHanded) : h.StreamHanded;
  const int64_t p = h.Base + static_cast<int64_t>(std::min(consumed, h.StreamHanded));
  return p > 0 ? static_cast<uint64_t>(p) : 0;
}

bool WantRunning(const Handle& h) { return h.Dir == WaveDirection::Output ? !h.Paused : h.Started; }

// Puts AStream in place of the handle's stream (under M, released while the
// old one closes and the new one takes the running state).
// Every frame handed to the old stream counts as consumed: what it still
// held never sounded (output) and is counted as dropped.
void ReplaceStream(Handle& h, std::unique_lock<std::mutex>& lk, std::unique_ptr<IWaveStream> AStream, bool ADegraded) {
  if (h.Dir == WaveDirection::Output && !h.Degraded) h.Dropped += h.StreamHanded - std::min(h.StreamHanded, h.Stream->Played(h.StreamHanded));
  h.Base += static_cast<int64_t>(h.StreamHanded);
  h.StreamHanded = 0;
  std::unique_ptr<IWaveStream> old = std::move(h.Stream);
  h.Stream = std::move(AStream);
  h.Degraded = ADegraded;
  const bool run = h.StreamRunning;
  lk.unlock();
  // A stream that failed may not answer even its close: it goes on a
  // thread of its own.
  if (ADegraded) {
    detail::IoBusy();
    std::thread([s = std::move(old)]() mutable {
      s.reset();
      detail::IoIdle();
    }).detach();
  } else {
    old.reset();
  }
  h.Stream->SetRunning(run);
  lk.lock();
}

// A device error: go on with a stream of the device's pace without a device.
void Degrade(Handle& h, std::unique_lock<std::mutex>& lk) {
  h.DegradedFrames = 0;
  ReplaceStream(h, lk, h.Backend->OpenNull(h.Dir, h.Format), true);
}

// On the degraded stream: after the recovery interval an open of the device
// starts on a helper thread; the handle keeps its pace meanwhile and takes
// the new stream once the open has answered.
void TryRecover(Handle& h, std::unique_lock<std::mutex>& lk) {
  if (h.Recovery) {
    std::shared_ptr<HelperResult<OpenOutcome>> attempt = h.Recovery;
    std::unique_ptr<IWaveStream> stream;
    {
      std::lock_guard<std::mutex> rk(attempt->M);
      if (!attempt->Done) return;
      if (attempt->Value.Result == MMSYSERR_NOERROR) stream = std::move(attempt->Value.Stream);
    }
    h.Recovery.reset();
    h.DegradedFrames = 0;
    if (!stream) return;
    ++h.Recoveries;
    ReplaceStream(h, lk, std::move(stream), false);
    return;
  }
  const uint64_t every =
      std::max<uint64_t>(1, static_cast<uint64_t>(h.Layout.Rate) * h.Backend->RecoveryInterval().count() / 1000);
  if (h.DegradedFrames < every) return;
  h.DegradedFrames = 0;
  if (Wedged(h.Backend.get())) return;  // an earlier call still waits on the device: not now
  std::shared_ptr<IWaveBackend> backend = h.Backend;
  h.Recovery = StartHelper<OpenOutcome>(
      backend, [backend, dir = h.Dir, device = h.Device, format = h.Format] {
        OpenOutcome o;
        o.Result = backend->Open(dir, device ? &*device : nullptr, format, o.Stream);
        if (o.Result == MMSYSERR_NOERROR && !o.Stream) o.Result = MMSYSERR_ERROR;
        return o;
      });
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
      h.StreamTelling = true;
      lk.unlock();
      h.Stream->SetRunning(want);
      lk.lock();
      h.StreamTelling = false;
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
    if (hdr) {
      h.StreamHanded += done / h.Layout.BlockAlign;
      if (h.Degraded) h.Dropped += done / h.Layout.BlockAlign;
    }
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
    if (AId >= t.Devices.size()) {
      tLastOpenFailure = "device " + std::to_string(AId) + ": no such device";
      return c.Done(MMSYSERR_BADDEVICEID);
    }
    device = t.Devices[AId];
  }
  std::unique_ptr<IWaveStream> stream;
  std::string note;
  const std::shared_ptr<IWaveBackend> backend = c.Backend;
  const TALWaveFormatExtensible format = *AFormat;
  std::optional<OpenOutcome> outcome = RunBounded<OpenOutcome>(
      backend,
      [backend, ADir, device, format] {
        OpenOutcome o;
        o.Result = backend->Open(ADir, device ? &*device : nullptr, format, o.Stream);
        return o;
      },
      &note);
  if (!outcome) {
    r = MMSYSERR_NODRIVER;
    note = "the device did not answer in time";
  } else {
    r = outcome->Result;
    stream = std::move(outcome->Stream);
  }
  if (r == MMSYSERR_NOERROR && !stream) r = MMSYSERR_ERROR;
  if (r != MMSYSERR_NOERROR) {
    tLastOpenFailure = DeviceWords(ADir, device) + ": " + (note.empty() ? ReasonWords(r) : note);
    return c.Done(r);
  }
  tLastOpenFailure.clear();
  if (query) return c.Done(r);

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
  // Returns once the stream runs (or stands): an input started has its
  // first frame's time set, so nothing played after this call is missed.
  h->Cv.wait(lk, [&] {
    return (!h->StreamTelling && h->StreamRunning == WantRunning(*h)) || h->Closing || h->IoEnded;
  });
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

MMRESULT StreamInfo(WaveDirection ADir, uintptr_t AId, WAVESTREAMINFO* AInfo, UINT ASize) {
  auto h = Lookup(AId, ADir);
  if (!h) return MMSYSERR_INVALHANDLE;
  if (!AInfo || ASize == 0) return MMSYSERR_INVALPARAM;
  WAVESTREAMINFO info;
  {
    std::lock_guard<std::mutex> lk(h->M);
    if (h->Closing) return MMSYSERR_INVALHANDLE;
    info.Position = Position(*h);
    info.Dropped = h->Dropped;
    info.Lost = h->Degraded ? 1 : 0;
    info.Recoveries = h->Recoveries;
  }
  std::memcpy(AInfo, &info, std::min<size_t>(ASize, sizeof info));
  return MMSYSERR_NOERROR;
}

MMRESULT Message(WaveDirection ADir, uintptr_t AId, UINT AMsg, DWORD_PTR ADw1, DWORD_PTR ADw2) {
  if (AMsg != DRVM_MAPPER_PREFERRED_GET) return MMSYSERR_INVALPARAM;
  if (AId != WAVE_MAPPER && AId != static_cast<uintptr_t>(-1)) return MMSYSERR_INVALHANDLE;
  if (!ADw1) return MMSYSERR_INVALPARAM;
  const DeviceTable t = Table(CurrentBackend(), ADir);
  for (size_t i = 0; i < t.Devices.size(); ++i) {
    if (!t.Devices[i].IsDefault) continue;
    *reinterpret_cast<DWORD*>(ADw1) = static_cast<DWORD>(i);
    if (ADw2) *reinterpret_cast<DWORD*>(ADw2) = 0;
    return MMSYSERR_NOERROR;
  }
  return MMSYSERR_NODRIVER;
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

namespace detail {
void NoteOpenFailure(std::string AWords) { tOpenFailureNote = std::move(AWords); }
std::string TakeOpenFailureNote() { return std::exchange(tOpenFailureNote, std::string()); }
}  // namespace detail

std::string waveGetLastOpenFailure() { return tLastOpenFailure; }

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
MMRESULT waveOutGetPosition(HWAVEOUT hwo, MMTIME* pmmt, UINT cbmmt) {
  if (!pmmt || cbmmt < sizeof(MMTIME)) return MMSYSERR_INVALPARAM;
  WAVESTREAMINFO info;
  const MMRESULT r = StreamInfo(WaveDirection::Output, Id(hwo), &info, sizeof info);
  if (r != MMSYSERR_NOERROR) return r;
  auto h = Lookup(Id(hwo), WaveDirection::Output);
  const uint32_t align = h ? h->Layout.BlockAlign : 1;
  if (pmmt->wType == TIME_BYTES) {
    pmmt->Value = static_cast<DWORD>(info.Position * align);
  } else {
    pmmt->wType = TIME_SAMPLES;
    pmmt->Value = static_cast<DWORD>(info.Position);
  }
  return MMSYSERR_NOERROR;
}
MMRESULT waveOutMessage(HWAVEOUT hwo, UINT uMsg, DWORD_PTR dw1, DWORD_PTR dw2) {
  return Message(WaveDirection::Output, Id(hwo), uMsg, dw1, dw2);
}
MMRESULT waveOutGetStreamInfo(HWAVEOUT hwo, WAVESTREAMINFO* pinfo, UINT cbinfo) {
  return StreamInfo(WaveDirection::Output, Id(hwo), pinfo, cbinfo);
}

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
MMRESULT waveInMessage(HWAVEIN hwi, UINT uMsg, DWORD_PTR dw1, DWORD_PTR dw2) {
  return Message(WaveDirection::Input, Id(hwi), uMsg, dw1, dw2);
}
MMRESULT waveInGetStreamInfo(HWAVEIN hwi, WAVESTREAMINFO* pinfo, UINT cbinfo) {
  return StreamInfo(WaveDirection::Input, Id(hwi), pinfo, cbinfo);
}

}  // namespace kv::wave
