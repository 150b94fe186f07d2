#include "devices/wave/WaveHandle.h"

#include <algorithm>
#include <unordered_map>
#include <vector>

#include "platform/Thread.h"

namespace kv::wave::detail {

namespace {

std::mutex gRegistryMutex;
std::unordered_map<uintptr_t, std::shared_ptr<THandle>> gRegistry;
std::atomic<uintptr_t> gNextId{0x5A0000};

// Longest single Tend of an output whose queue ran out.
constexpr std::chrono::milliseconds kTendRound{100};

// Bytes of whole frames a header takes.
size_t UsableBytes(const THandle& h, const WAVEHDR& AHeader) {
  if (!AHeader.lpData) return 0;
  return static_cast<size_t>(AHeader.dwBufferLength) / h.Layout.BlockAlign * h.Layout.BlockAlign;
}

// Input, under M: captured frames were lost here.  Counts once a header has
// taken frames since the start: the next frame a header takes marks it.  A
// head header part filled lets its frames go and fills again.
void NoteGap(THandle& h) {
  if (!h.Capturing) return;
  if (!h.Queue.empty() && h.HeadOffset > 0 && h.HeadOffset < UsableBytes(h, *h.Queue.front())) {
    h.Overrun += h.HeadOffset / h.Layout.BlockAlign;
    h.HeadOffset = 0;
    h.HeadAfterGap = false;
  }
  h.GapPending = true;
}

// Input, under M: ABytes captured into the head header.
void TookFrames(THandle& h, size_t ABytes) {
  if (ABytes == 0) return;
  h.Capturing = true;
  if (h.GapPending) {
    h.GapPending = false;
    h.HeadAfterGap = true;
  }
}

// Completes the head header (under M, released around the callback).
void CompleteHead(THandle& h, std::unique_lock<std::mutex>& lk, DWORD ARecorded) {
  WAVEHDR* hdr = h.Queue.front();
  h.Queue.pop_front();
  h.HeadOffset = 0;
  if (h.Dir == WaveDirection::Input) hdr->dwBytesRecorded = ARecorded;
  if (h.HeadAfterGap) {
    h.HeadAfterGap = false;
    hdr->dwFlags |= WHDR_GAP;
    ++h.Gaps;
  }
  hdr->dwFlags = (hdr->dwFlags & ~WHDR_INQUEUE) | WHDR_DONE;
  lk.unlock();
  h.Notify(h.Dir == WaveDirection::Output ? WOM_DONE : WIM_DATA, hdr);
  lk.lock();
}

// Puts AStream in place of the handle's stream (under M, released while the
// old one closes and the new one takes the running state).
// Every frame handed to the old stream counts as consumed: what it still
// held never sounded (output) and is counted as dropped.
void ReplaceStream(THandle& h, std::unique_lock<std::mutex>& lk, std::unique_ptr<IWaveStream> AStream, bool ADegraded) {
  if (h.Dir == WaveDirection::Output && !h.Degraded) h.Dropped += h.StreamHanded - std::min(h.StreamHanded, h.Stream->Played(h.StreamHanded));
  h.Base += static_cast<int64_t>(h.StreamHanded);
  h.StreamHanded = 0;
  // What the input captures now does not follow what it captured before.
  if (h.Dir == WaveDirection::Input) NoteGap(h);
  std::unique_ptr<IWaveStream> old = std::move(h.Stream);
  h.Stream = std::move(AStream);
  h.Degraded = ADegraded;
  const bool run = h.StreamRunning;
  lk.unlock();
  // A stream that failed may not answer even its close: it goes aside.
  if (ADegraded)
    CloseAside(std::move(old));
  else
    old.reset();
  h.StreamCall([&] { h.Stream->SetRunning(run); });
  lk.lock();
}

// A device error: go on with a stream of the device's pace without a device.
void Degrade(THandle& h, std::unique_lock<std::mutex>& lk) {
  h.DegradedFrames = 0;
  ReplaceStream(h, lk, h.Backend->OpenNull(h.Dir, h.Format), true);
}

// On the degraded stream: an open of the device on a helper thread, one at
// a time, the next once the last has answered and the recovery interval (in
// frames at the handle's pace) has passed since it started; the handle takes
// the new stream once an open has answered with one.  A silent connection
// does not hold it back: nobody waits for this open.
void TryRecover(THandle& h, std::unique_lock<std::mutex>& lk) {
  if (h.Recovery) {
    std::shared_ptr<THelperResult<TOpenOutcome>> attempt = h.Recovery;
    std::unique_ptr<IWaveStream> stream;
    {
      std::lock_guard<std::mutex> rk(attempt->M);
      if (!attempt->Done) return;
      if (attempt->Value.Result == MMSYSERR_NOERROR) stream = std::move(attempt->Value.Stream);
    }
    h.Recovery.reset();
    if (!stream) return;
    ++h.Recoveries;
    ReplaceStream(h, lk, std::move(stream), false);
    return;
  }
  const uint64_t every =
      std::max<uint64_t>(1, static_cast<uint64_t>(h.Layout.Rate) * h.Backend->RecoveryInterval().count() / 1000);
  if (h.DegradedFrames < every) return;
  h.DegradedFrames = 0;
  h.Recovery = StartHelper<TOpenOutcome>(h.Backend, h.Connection, OpenProc(h.Backend, h.Dir, h.Device, h.Format),
                                         OpenProof);
}

void IoMain(std::shared_ptr<THandle> hp) {
  THandle& h = *hp;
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
      h.StreamCall([&] { h.Stream->SetRunning(want); });
      lk.lock();
      h.StreamTelling = false;
      h.Cv.notify_all();
      continue;
    }
    if (!want || (h.Dir == WaveDirection::Output && h.Queue.empty())) {
      if (want && !h.StreamIdle) {
        // The output ran out of headers: let the device play out what it holds.
        h.StreamIdle = true;
        h.PlayedOut = false;
        IWaveStream* stream = h.Stream.get();
        lk.unlock();
        h.StreamCall([&] { stream->Idle(); });
        lk.lock();
        continue;
      }
      if (want && !h.PlayedOut) {
        // Meanwhile the device's position and its stall check move only
        // with the stream's own work: tend it until it holds nothing more,
        // a header comes (Wake interrupts) or it is lost.
        h.Tending = true;
        IWaveStream* stream = h.Stream.get();
        lk.unlock();
        const TransferStatus st = stream->Tend(kTendRound);
        lk.lock();
        h.Tending = false;
        if (st == TransferStatus::Complete) h.PlayedOut = true;
        if (st == TransferStatus::Failed && !h.Degraded) Degrade(h, lk);
        continue;
      }
      h.IoIdle = true;
      IoIdle();
      h.Cv.wait(lk, [&] { return !h.IoIdle; });
      continue;
    }
    WAVEHDR* hdr = h.Queue.empty() ? nullptr : h.Queue.front();
    uint8_t* p;
    size_t n;
    size_t usable = 0;
    if (hdr) {
      usable = UsableBytes(h, *hdr);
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
      if (h.Dir == WaveDirection::Input) TookFrames(h, done);
    } else {
      h.Overrun += done / h.Layout.BlockAlign;
      if (done > 0) NoteGap(h);
    }
    // The frames before the loss stay where they went; a header part filled
    // lets them go.
    if (st == TransferStatus::Gap && h.Dir == WaveDirection::Input) NoteGap(h);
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
  IoIdle();
}

}  // namespace

std::function<TOpenOutcome()> OpenProc(std::shared_ptr<IWaveBackend> ABackend, WaveDirection ADirection,
                                       std::optional<WaveDeviceEntry> ADevice, const TALWaveFormatExtensible& AFormat,
                                       bool AStart) {
  return [backend = std::move(ABackend), ADirection, device = std::move(ADevice), format = AFormat, AStart] {
    TOpenOutcome o;
    o.Result = backend->Open(ADirection, device ? &*device : nullptr, format, o.Stream);
    if (o.Result == MMSYSERR_NOERROR && !o.Stream) o.Result = MMSYSERR_ERROR;
    if (o.Result != MMSYSERR_NOERROR) o.Stream.reset();
    if (o.Stream && AStart) o.Stream->SetRunning(ADirection == WaveDirection::Input);
    return o;
  };
}

bool OpenProof(const TOpenOutcome& AOutcome) { return AOutcome.Result == MMSYSERR_NOERROR; }

void CloseAside(std::unique_ptr<IWaveStream> AStream) {
  IoBusy();
  std::thread([s = std::move(AStream)]() mutable {
    s.reset();
    IoIdle();
  }).detach();
}

void THandle::Wake() {
  if (IoIdle) {
    IoIdle = false;
    detail::IoBusy();
  }
  if (Tending) Stream->Interrupt();
  Cv.notify_all();
}

void THandle::Notify(UINT AMsg, WAVEHDR* AHeader) {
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

std::shared_ptr<THandle> StartHandle(std::shared_ptr<THandle> AHandle) {
  AHandle->Id = gNextId.fetch_add(0x10);
  {
    std::lock_guard<std::mutex> lk(gRegistryMutex);
    gRegistry[AHandle->Id] = AHandle;
  }
  IoBusy();  // the new thread counts as busy until it first blocks
  {
    std::lock_guard<std::mutex> lk(AHandle->M);
    AHandle->Io = std::thread(IoMain, AHandle);
    AHandle->IoId = AHandle->Io.get_id();
  }
  return AHandle;
}

std::shared_ptr<THandle> Lookup(uintptr_t AId, WaveDirection ADirection) {
  if (AId == 0) return nullptr;
  std::lock_guard<std::mutex> lk(gRegistryMutex);
  auto it = gRegistry.find(AId);
  if (it == gRegistry.end() || it->second->Dir != ADirection) return nullptr;
  return it->second;
}

void Unregister(uintptr_t AId) {
  std::lock_guard<std::mutex> lk(gRegistryMutex);
  gRegistry.erase(AId);
}

bool WantRunning(const THandle& h) { return h.Dir == WaveDirection::Output ? !h.Paused : h.Started; }

void DoReset(THandle& h, std::unique_lock<std::mutex>& lk) {
  const uint64_t target = h.ResetRequested;
  if (h.Dir == WaveDirection::Input) {
    h.Started = false;
    if (h.StreamRunning) {
      h.StreamRunning = false;
      lk.unlock();
      h.StreamCall([&] { h.Stream->SetRunning(false); });
      lk.lock();
    }
  }
  lk.unlock();
  h.StreamCall([&] { h.Stream->Discard(); });
  lk.lock();
  // What comes after the reset is a capture of its own.
  h.Capturing = h.GapPending = h.HeadAfterGap = false;
  while (!h.Queue.empty()) {
    const DWORD recorded = static_cast<DWORD>(h.HeadOffset);
    CompleteHead(h, lk, recorded);
  }
  // The position starts again at 0.
  h.Base = -static_cast<int64_t>(h.Dir == WaveDirection::Output ? h.Stream->Played(h.StreamHanded) : h.StreamHanded);
  h.Dropped = 0;
  h.Overrun = 0;
  h.Gaps = 0;
  if (h.ResetDone < target) h.ResetDone = target;
  h.Cv.notify_all();
}

uint64_t Position(THandle& h) {
  const uint64_t consumed = h.Dir == WaveDirection::Output ? h.Stream->Played(h.StreamHanded) : h.StreamHanded;
  const int64_t p = h.Base + static_cast<int64_t>(std::min(consumed, h.StreamHanded));
  return p > 0 ? static_cast<uint64_t>(p) : 0;
}

}  // namespace kv::wave::detail
