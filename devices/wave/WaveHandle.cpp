#include "devices/wave/WaveHandle.h"

#include <algorithm>
#include <unordered_map>
#include <vector>

#include "devices/wave/WaveDeviceTable.h"
#include "devices/wave/WaveOpenFailure.h"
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

// Bytes of whole frames in one round without the device (one frame at least).
size_t DegradedRoundBytes(const THandle& h) {
  const uint64_t frames = std::max<uint64_t>(1, uint64_t{h.Layout.Rate} * kDegradedRound.count() / 1000);
  return static_cast<size_t>(frames) * h.Layout.BlockAlign;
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

// A stream taken back after it was put aside: the handle counts the frames
// it hands over from the take-back on, the stream from its open.
class TTakenBack final : public IWaveStream {
public:
  // AStream, AHanded frames handed to it before (taken back once more: the
  // stream it stands for, offset further).
  static std::unique_ptr<IWaveStream> Make(std::unique_ptr<IWaveStream> AStream, uint64_t AHanded) {
    if (auto* again = dynamic_cast<TTakenBack*>(AStream.get())) {
      again->FBefore += AHanded;
      return AStream;
    }
    return std::unique_ptr<IWaveStream>(new TTakenBack(std::move(AStream), AHanded));
  }

  TransferStatus Transfer(uint8_t* AData, size_t ABytes, size_t& ADone) override {
    return FStream->Transfer(AData, ABytes, ADone);
  }
  void SetRunning(bool ARunning) override { FStream->SetRunning(ARunning); }
  void Discard() override { FStream->Discard(); }
  void Interrupt() override { FStream->Interrupt(); }
  void Idle() override { FStream->Idle(); }
  TransferStatus Tend(std::chrono::milliseconds AMaxWait) override { return FStream->Tend(AMaxWait); }
  uint64_t Played(uint64_t AHanded) override {
    const uint64_t played = FStream->Played(AHanded + FBefore);
    return played > FBefore ? played - FBefore : 0;
  }
  uint32_t PieceFrames() const override { return FStream->PieceFrames(); }
  Revival Revive() override { return FStream->Revive(); }
  WaveStreamDevice RunsOn() const override { return FStream->RunsOn(); }
  bool DeviceWent() const override { return FStream->DeviceWent(); }

private:
  TTakenBack(std::unique_ptr<IWaveStream> AStream, uint64_t AHanded) : FStream(std::move(AStream)), FBefore(AHanded) {}
  std::unique_ptr<IWaveStream> FStream;
  uint64_t FBefore;
};

// Under M, after the I/O thread's call into a stream that did not fail:
// what the stream now tells of its device.  A move it followed, of a handle
// of a device named that runs on it, makes the device moved to the own one.
void Follow(THandle& h) {
  if (h.Degraded || !h.Stream) return;
  const WaveStreamDevice d = h.Stream->RunsOn();
  if (d.Address.empty() || (d.Moves == h.SeenMoves && d.Address == h.SeenRunsOn && d.Name == h.SeenDescription))
    return;
  const uint32_t moves = d.Moves - h.SeenMoves;
  h.SeenMoves = d.Moves;
  h.SeenRunsOn = d.Address;
  h.SeenDescription = d.Name;
  h.RunsOnName = ListName(h.Backend, h.Dir, d.Address, d.Name);
  if (moves == 0) return;
  h.Moves += moves;
  if (!h.Device || h.InPlace || h.Device->Address == d.Address) return;
  // Moved by another program, its own device still there: the device it
  // runs on is its own from now on.
  WaveDeviceEntry own = *h.Device;
  own.Address = d.Address;
  own.Name = d.Name.empty() ? d.Address : d.Name;
  own.IsDefault = false;
  TDeviceTable t;
  if (LastTable(h.Backend, h.Dir, t))
    for (const WaveDeviceEntry& e : t.Devices)
      if (e.Address == d.Address) own = e;
  h.Device = own;
  h.OwnName = h.RunsOnName;
}

// Under M: puts AStream in place of the handle's stream and answers the old
// one.  Every frame handed to the old stream counts as consumed: what it
// still held never sounded (output) and is counted as dropped.  APlayed:
// what the old stream had played (output).  ASeenMoves: the moves of
// AStream the handle has followed already (a stream taken back: those it
// followed before it put it aside; a new stream: none).
std::unique_ptr<IWaveStream> Swap(THandle& h, std::unique_ptr<IWaveStream> AStream, bool ADegraded,
                                  uint64_t* APlayed = nullptr, uint32_t ASeenMoves = 0) {
  if (h.Dir == WaveDirection::Output && !h.Degraded) {
    const uint64_t played = std::min(h.StreamHanded, h.Stream->Played(h.StreamHanded));
    h.Dropped += h.StreamHanded - played;
    if (APlayed) *APlayed = played;
  }
  h.Base += static_cast<int64_t>(h.StreamHanded);
  h.StreamHanded = 0;
  // What the input captures now does not follow what it captured before.
  if (h.Dir == WaveDirection::Input) NoteGap(h);
  std::unique_ptr<IWaveStream> old = std::move(h.Stream);
  h.Stream = std::move(AStream);
  h.Degraded = ADegraded;
  h.SeenMoves = ASeenMoves;
  h.SeenRunsOn.clear();
  h.SeenDescription.clear();
  NameRunsOn(h);
  return old;
}

// Under M (released meanwhile): the handle's new stream takes the running
// state, once AOld (the stream it replaced, if any) has gone.
void TellRunning(THandle& h, std::unique_lock<std::mutex>& lk, std::unique_ptr<IWaveStream> AOld = nullptr) {
  const bool run = h.StreamRunning;
  lk.unlock();
  AOld.reset();
  h.StreamCall([&] { h.Stream->SetRunning(run); });
  lk.lock();
}

// Under M: an open of the device still out is left to its helper, which
// closes the stream it gets; one that has answered has its stream closed.
void DropRecovery(THandle& h) {
  if (!h.Recovery) return;
  std::unique_ptr<IWaveStream> late;
  {
    std::lock_guard<std::mutex> rk(h.Recovery->M);
    if (h.Recovery->Done) late = std::move(h.Recovery->Value.Stream);
  }
  h.Recovery.reset();
  if (late) CloseAside(std::move(late));
}

// A device error: go on with a stream of the device's pace without a device.
// The stream that failed may not answer even its close: it goes aside, and
// is kept there while it may come back.
void Degrade(THandle& h, std::unique_lock<std::mutex>& lk) {
  h.DegradedFrames = 0;
  // A stream that lost its own device because it went: the device is
  // missing from now on (a stream in its place that fails leaves the count
  // where it stood).
  if (h.Device && !h.InPlace && h.Stream->DeviceWent()) {
    if (!h.Missing) h.MissingFrames = 0;
    h.Missing = h.MissingCounts = true;
  }
  h.InPlace = false;
  const uint64_t handed = h.StreamHanded;
  const uint32_t seen = h.SeenMoves;
  uint64_t played = 0;
  std::unique_ptr<IWaveStream> failed = Swap(h, h.Backend->OpenNull(h.Dir, h.Format), true, &played);
  lk.unlock();
  const bool keep = failed->Revive() != Revival::Gone;
  lk.lock();
  if (keep) {
    h.Aside = std::move(failed);
    h.AsideHanded = handed;
    h.AsidePlayed = played;
    h.AsideSeenMoves = seen;
  } else {
    CloseAside(std::move(failed));
  }
  TellRunning(h, lk);
}

// Degraded, under M (released meanwhile): the stream kept aside answers
// again and takes the handle's place.  It lets go of what it still holds
// (counted as dropped when it failed); what it played of that meanwhile
// counts as played after all.
void TakeBack(THandle& h, std::unique_lock<std::mutex>& lk) {
  std::unique_ptr<IWaveStream> back = std::move(h.Aside);
  const uint64_t handed = h.AsideHanded;
  DropRecovery(h);
  lk.unlock();
  uint64_t played = 0;
  {
    TCountedCall call(h.Connection);
    if (h.Dir == WaveDirection::Output) played = std::min(handed, back->Played(handed));
    back->Discard();
  }
  lk.lock();
  if (played > h.AsidePlayed) h.Dropped -= std::min(h.Dropped, played - h.AsidePlayed);
  ++h.Recoveries;
  h.Missing = h.MissingCounts = false;
  h.MissingFrames = 0;
  // The moves it made before it went aside were followed then; only those
  // made meanwhile are new.
  TellRunning(h, lk, Swap(h, TTakenBack::Make(std::move(back), handed), false, nullptr, h.AsideSeenMoves));
}

// Degraded, under M (released meanwhile): asks the stream kept aside, if
// any, whether it can go on; takes it back, or closes it once it is gone.
void AskAside(THandle& h, std::unique_lock<std::mutex>& lk) {
  if (!h.Aside) return;
  IWaveStream* aside = h.Aside.get();
  lk.unlock();
  const Revival r = aside->Revive();
  lk.lock();
  if (r == Revival::Back) {
    TakeBack(h, lk);
  } else if (r == Revival::Gone) {
    // Lost to the device's silence first (a server slow to move the stream
    // away), then found gone because its device went.
    if (h.Device && aside->DeviceWent() && !h.Missing) {
      h.MissingFrames = 0;
      h.Missing = h.MissingCounts = true;
    }
    CloseAside(std::move(h.Aside));
  }
}

// Frames of AMs milliseconds at the handle's rate (one at least).
uint64_t FramesOf(const THandle& h, uint64_t AMs) {
  return std::max<uint64_t>(1, static_cast<uint64_t>(h.Layout.Rate) * AMs / 1000);
}

// Under M: the device wait is over: the own device has been counted missing
// for the handle's device wait.
bool WaitOver(const THandle& h) {
  return h.Missing && h.DeviceWaitMs != WAVE_DEVICE_WAIT_NEVER &&
         h.MissingFrames >= FramesOf(h, h.DeviceWaitMs);
}

// Under M: an open on a helper (the own device, or the wave mapper's in its
// place), counted on the connection it waits on.
void StartTry(THandle& h, bool AMapper) {
  std::optional<WaveDeviceEntry> device;
  if (!AMapper) device = h.Device;
  const WaveConnection c = h.Backend->ConnectionOf(h.Dir, device ? &*device : nullptr);
  h.Recovery = StartHelper<TOpenOutcome>(h.Backend, TCallKey{h.Backend.get(), c.Key},
                                         OpenProc(h.Backend, h.Dir, device, h.Format), OpenProof);
  h.InPlaceOpen = AMapper;
  h.TryFrames = 0;
}

// Under M (released around the callback): what a try of the own device
// answered (AResult; AMissingOrSilent: the device was not found, or its
// server did not answer; ANote: the backend's words), as a refusal of the
// handle's format by the device, there again.  A refusal is kept with its
// words and told once as it comes (WOM_DEVICE_REFUSED / WIM_DEVICE_REFUSED);
// an open, or a device not found again, ends it.
void NoteTryAnswer(THandle& h, std::unique_lock<std::mutex>& lk, MMRESULT AResult, bool AMissingOrSilent,
                   const std::string& ANote) {
  if (AResult == MMSYSERR_NOERROR || AMissingOrSilent) {
    h.Refused = 0;
    h.Refusal = {};
    return;
  }
  if (AResult != WAVERR_BADFORMAT) return;
  const bool told = h.Refused != 0;
  h.Refused = AResult;
  const WaveConnection c = h.Backend->ConnectionOf(h.Dir, h.Device ? &*h.Device : nullptr);
  h.Refusal = WAVEOPENFAILURE{DeviceWords(h.Dir, h.Device ? &*h.Device : nullptr),
                              ANote.empty() ? ReasonWords(AResult) : ANote, c.Words, false};
  if (told) return;
  lk.unlock();
  h.Notify(h.Dir == WaveDirection::Output ? WOM_DEVICE_REFUSED : WIM_DEVICE_REFUSED, nullptr);
  lk.lock();
}

// Without the own device (degraded, or in place): an open on a helper
// thread, one at a time, the next once the last has answered and the
// recovery interval (in frames at the handle's pace) has passed since it
// started; the handle takes the new stream once an open has answered with
// one (and closes the stream it kept aside).  A silent connection does not
// hold it back: nobody waits for this open.  What the own device's server
// answers moves the count of the device missing; once the device wait is
// over, a try that finds it missing is followed by the wave mapper's open,
// taken in its place; in place, the tries are of the own device alone.
void TryRecover(THandle& h, std::unique_lock<std::mutex>& lk) {
  if (h.Recovery) {
    std::shared_ptr<THelperResult<TOpenOutcome>> attempt = h.Recovery;
    std::unique_ptr<IWaveStream> stream;
    bool missing = false, unanswered = false;
    MMRESULT result = MMSYSERR_NOERROR;
    std::string note;
    {
      std::lock_guard<std::mutex> rk(attempt->M);
      if (!attempt->Done) return;
      result = attempt->Value.Result;
      if (result == MMSYSERR_NOERROR) stream = std::move(attempt->Value.Stream);
      missing = attempt->Value.Missing;
      unanswered = attempt->Unanswered || attempt->Late;
      note = attempt->Note;
    }
    const bool mapper = std::exchange(h.InPlaceOpen, false);
    h.Recovery.reset();
    if (!mapper) NoteTryAnswer(h, lk, result, missing || unanswered, note);
    if (!stream) {
      if (mapper || h.InPlace) return;
      if (missing) {
        h.Missing = h.MissingCounts = true;
      } else if (h.Missing) {
        // No server to say (none answered, or it did not answer): the count
        // stands still until one does.
        h.MissingCounts = false;
      }
      (void)unanswered;
      if (WaitOver(h) && h.Degraded) StartTry(h, true);
      return;
    }
    ++h.Recoveries;
    if (h.Aside) CloseAside(std::move(h.Aside));
    h.InPlace = mapper;
    if (!mapper) {
      h.Missing = h.MissingCounts = false;
      h.MissingFrames = 0;
    }
    h.DegradedFrames = 0;
    TellRunning(h, lk, Swap(h, std::move(stream), false));
    return;
  }
  const uint64_t every =
      std::max<uint64_t>(1, static_cast<uint64_t>(h.Layout.Rate) * h.Backend->RecoveryInterval().count() / 1000);
  if (h.DegradedFrames < every) return;
  h.DegradedFrames = 0;
  StartTry(h, false);
}

// Under M, degraded or in place: AFrames more at the handle's pace.  The
// own device's missing count runs while its server's last answer said so
// and the try out (if any) has not gone unanswered past the bound.
void CountWithout(THandle& h, uint64_t AFrames) {
  h.DegradedFrames += AFrames;
  if (h.Recovery) h.TryFrames += AFrames;
  const bool answering = !h.Recovery || h.TryFrames < FramesOf(h, kAnswerBound.count());
  if (h.Degraded && h.Missing && h.MissingCounts && answering) h.MissingFrames += AFrames;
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
        if (st != TransferStatus::Failed) Follow(h);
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
    // Without the device, rounds short enough to find it back soon.
    if (h.Degraded) n = std::min(n, DegradedRoundBytes(h));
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
      CountWithout(h, done / h.Layout.BlockAlign);
      AskAside(h, lk);
      if (h.Degraded) TryRecover(h, lk);
    } else if (h.InPlace && st != TransferStatus::Failed) {
      CountWithout(h, done / h.Layout.BlockAlign);
      TryRecover(h, lk);
    }
    if (st == TransferStatus::Failed && !h.Degraded) Degrade(h, lk);
    if (st != TransferStatus::Failed) Follow(h);
    if (hdr && h.HeadOffset >= usable) CompleteHead(h, lk, static_cast<DWORD>(usable));
  }
  if (h.Aside) CloseAside(std::move(h.Aside));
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
    TakeDeviceMissing();
    o.Result = backend->Open(ADirection, device ? &*device : nullptr, format, o.Stream);
    o.Missing = TakeDeviceMissing() && o.Result != MMSYSERR_NOERROR;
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
  // What a stream kept aside held is no longer counted anywhere.
  h.AsidePlayed = h.AsideHanded;
  if (h.ResetDone < target) h.ResetDone = target;
  h.Cv.notify_all();
}

void NameRunsOn(THandle& h) {
  h.RunsOnName.clear();
  if (h.Degraded || !h.Stream) return;
  const WaveStreamDevice d = h.Stream->RunsOn();
  if (!d.Address.empty()) {
    h.RunsOnName = ListName(h.Backend, h.Dir, d.Address, d.Name);
    h.SeenRunsOn = d.Address;
    h.SeenDescription = d.Name;
    return;
  }
  if (h.Device && !h.InPlace) {
    h.RunsOnName = h.OwnName;
    return;
  }
  TDeviceTable t;
  if (!LastTable(h.Backend, h.Dir, t)) return;
  for (size_t i = 0; i < t.Devices.size(); ++i)
    if (t.Devices[i].IsDefault) h.RunsOnName = t.Names[i];
}

namespace {

// Under M: the stream in place runs on the own device itself (moved there
// by the server, whose default it has become again): by its address where
// the stream tells one, else by the name the list gives it.
bool InPlaceOnOwn(const THandle& h) {
  if (!h.Device) return false;
  if (!h.SeenRunsOn.empty()) return h.SeenRunsOn == h.Device->Address;
  return !h.RunsOnName.empty() && h.RunsOnName == h.OwnName;
}

}  // namespace

DWORD DeviceState(const THandle& h) {
  // A device never stands in for itself.
  if (h.InPlace && !h.Degraded) return InPlaceOnOwn(h) ? WAVE_DEVICE_OWN : WAVE_DEVICE_IN_PLACE;
  return h.Degraded && h.Missing ? WAVE_DEVICE_MISSING : WAVE_DEVICE_OWN;
}

TKeptStanding KeptStanding(const THandle& h) {
  TKeptStanding k;
  // In place on the own device too: in place, its count kept, until its
  // own try takes the device back.
  k.State = h.InPlace && !h.Degraded ? WAVE_DEVICE_IN_PLACE : DeviceState(h);
  k.Counts = h.MissingCounts;
  k.MissingMs = h.Missing ? h.MissingFrames * 1000 / std::max<uint32_t>(1, h.Layout.Rate) : 0;
  k.DeviceWaitMs = h.DeviceWaitMs;
  return k;
}

void CarryStanding(THandle& h, const TKeptStanding& AKept) {
  h.DeviceWaitMs = AKept.DeviceWaitMs;
  if (AKept.State == WAVE_DEVICE_OWN) return;
  h.Missing = true;
  h.MissingCounts = AKept.Counts;
  h.MissingFrames = AKept.MissingMs * h.Layout.Rate / 1000;
  if (AKept.State == WAVE_DEVICE_IN_PLACE) {
    h.InPlace = true;
    return;
  }
  // Without the device: its first round tries it.
  h.Degraded = true;
  h.DegradedFrames =
      std::max<uint64_t>(1, static_cast<uint64_t>(h.Layout.Rate) * h.Backend->RecoveryInterval().count() / 1000);
}

DWORD MissingMs(const THandle& h) {
  if (DeviceState(h) != WAVE_DEVICE_MISSING) return 0;
  return static_cast<DWORD>(std::min<uint64_t>(h.MissingFrames * 1000 / std::max<uint32_t>(1, h.Layout.Rate),
                                               WAVE_DEVICE_WAIT_NEVER - 1));
}

std::u16string ListName(const std::shared_ptr<IWaveBackend>& ABackend, WaveDirection ADirection,
                        const std::string& AAddress, const std::string& ADescription) {
  TDeviceTable t;
  if (LastTable(ABackend, ADirection, t))
    for (size_t i = 0; i < t.Devices.size(); ++i)
      if (t.Devices[i].Address == AAddress) return t.Names[i];
  return ToUtf16(ADescription.empty() ? AAddress : ADescription, MAXPNAMELEN - 1);
}

uint64_t Position(THandle& h) {
  const uint64_t consumed = h.Dir == WaveDirection::Output ? h.Stream->Played(h.StreamHanded) : h.StreamHanded;
  const int64_t p = h.Base + static_cast<int64_t>(std::min(consumed, h.StreamHanded));
  return p > 0 ? static_cast<uint64_t>(p) : 0;
}

}  // namespace kv::wave::detail
