// Test support: the loopback's streams, devices that play and record on a
// stepped or real-time clock, pair mode, and what becomes of a device's
// streams when it stalls or another program moves them.
#include <pthread.h>

#include <algorithm>
#include <cstring>
#include <deque>

#include "WaveLoopbackState.h"

namespace kv::wave {

using detail::FrameLayout;

namespace {

constexpr int64_t kTps = TWaveLoopback::kTicksPerSecond;
constexpr uint64_t kNullBufferFrames = TLoopbackDevice::kDefaultBufferFrames;

// Frames whose period has ended ADelta ticks after frame 0.
uint64_t FramesIn(int64_t ADelta, uint32_t ARate) {
  if (ADelta <= 0) return 0;
  uint64_t p;
  if (!__builtin_mul_overflow(static_cast<uint64_t>(ADelta), ARate, &p)) return p / kTps;
  return static_cast<uint64_t>(static_cast<__int128>(ADelta) * ARate / kTps);
}
// First tick at which AFrames frames have ended.
int64_t FramesEnd(uint64_t AFrames, uint32_t ARate) {
  uint64_t p;
  if (!__builtin_mul_overflow(AFrames, static_cast<uint64_t>(kTps), &p) && p <= UINT64_MAX - ARate)
    return static_cast<int64_t>((p + ARate - 1) / ARate);
  return static_cast<int64_t>((static_cast<__int128>(AFrames) * kTps + ARate - 1) / ARate);
}

// A device clock AClockPpm parts per million fast (or slow): the device time
// that has passed when ATicks of the loopback's clock have, and back (the
// first loopback tick by which ADevTicks of device time have passed).
int64_t DeviceTicks(int64_t ATicks, int32_t APpm) {
  if (APpm == 0) return ATicks;
  const __int128 num = static_cast<__int128>(ATicks) * (1000000 + APpm);
  return static_cast<int64_t>(num >= 0 ? num / 1000000 : -((-num + 999999) / 1000000));
}
int64_t LoopbackTicks(int64_t ADevTicks, int32_t APpm) {
  if (APpm == 0) return ADevTicks;
  const __int128 den = 1000000 + APpm;
  const __int128 num = static_cast<__int128>(ADevTicks) * 1000000;
  return static_cast<int64_t>(num >= 0 ? (num + den - 1) / den : -((-num) / den));
}

// A sample as a 32-bit left-aligned value.
int64_t Decode(const uint8_t* p, uint16_t ABits) {
  switch (ABits) {
    case 8: return static_cast<int64_t>(static_cast<int32_t>((static_cast<uint32_t>(p[0]) - 128u) << 24));
    case 16: return static_cast<int64_t>(static_cast<int32_t>((static_cast<uint32_t>(p[0]) << 16) | (static_cast<uint32_t>(p[1]) << 24)));
    case 24:
      return static_cast<int64_t>(static_cast<int32_t>((static_cast<uint32_t>(p[0]) << 8) | (static_cast<uint32_t>(p[1]) << 16) |
                                                       (static_cast<uint32_t>(p[2]) << 24)));
    default: {
      uint32_t v;
      std::memcpy(&v, p, 4);
      return static_cast<int64_t>(static_cast<int32_t>(v));
    }
  }
}

void Encode(int64_t AValue, uint8_t* p, uint16_t ABits) {
  const int64_t c = std::clamp<int64_t>(AValue, INT32_MIN, INT32_MAX);
  const uint32_t v = static_cast<uint32_t>(static_cast<int32_t>(c));
  switch (ABits) {
    case 8: p[0] = static_cast<uint8_t>((v >> 24) + 128u); break;
    case 16: p[0] = static_cast<uint8_t>(v >> 16); p[1] = static_cast<uint8_t>(v >> 24); break;
    case 24: p[0] = static_cast<uint8_t>(v >> 8); p[1] = static_cast<uint8_t>(v >> 16); p[2] = static_cast<uint8_t>(v >> 24); break;
    default: std::memcpy(p, &v, 4); break;
  }
}

// Frames kept in a ring of whole frames: pushed at the back, taken from the
// front, the storage grown (never shrunk) when a push does not fit.
struct FrameRing {
  size_t BlockAlign = 1;
  std::vector<uint8_t> Bytes;
  uint64_t Frames = 0;  // capacity
  uint64_t Head = 0;    // ring frame of the oldest frame kept
  uint64_t Count = 0;   // frames kept

  uint64_t Slot(uint64_t AOffset) const { return (Head + AOffset) % Frames; }
  uint8_t* At(uint64_t ASlot) { return Bytes.data() + ASlot * BlockAlign; }
  const uint8_t* At(uint64_t ASlot) const { return Bytes.data() + ASlot * BlockAlign; }
  // Room for AFrames frames in all: the frames kept move to the start.
  void Reserve(uint64_t AFrames) {
    if (AFrames <= Frames) return;
    const uint64_t frames = std::max<uint64_t>(AFrames, 2 * Frames);
    std::vector<uint8_t> bytes(frames * BlockAlign);
    const uint64_t first = std::min(Count, Frames - Head);
    if (Count > 0) {
      std::memcpy(bytes.data(), At(Head), first * BlockAlign);
      std::memcpy(bytes.data() + first * BlockAlign, Bytes.data(), (Count - first) * BlockAlign);
    }
    Bytes.swap(bytes);
    Frames = frames;
    Head = 0;
  }
  void Push(const uint8_t* AData, uint64_t AFrames) {
    if (AFrames == 0) return;
    Reserve(Count + AFrames);
    const uint64_t tail = Slot(Count);
    const uint64_t first = std::min(AFrames, Frames - tail);
    std::memcpy(At(tail), AData, first * BlockAlign);
    if (AFrames > first) std::memcpy(At(0), AData + first * BlockAlign, (AFrames - first) * BlockAlign);
    Count += AFrames;
  }
  // The frames at the front that lie in one piece (AContiguous of them).
  const uint8_t* Front(uint64_t& AContiguous) const {
    AContiguous = Count == 0 ? 0 : std::min(Count, Frames - Head);
    return Count == 0 ? nullptr : At(Head);
  }
  void Pop(uint64_t AFrames) {
    AFrames = std::min(AFrames, Count);
    Count -= AFrames;
    Head = Count == 0 ? 0 : (Head + AFrames) % Frames;
  }
  void Clear() { Head = Count = 0; }
};

}  // namespace

// What one output stream played, with the time of every frame.  The frames
// of every segment lie one after the other in one ring.
struct AirTrack {
  struct Segment {
    int64_t TAnchor = 0;   // time of stream frame KAnchor
    uint64_t KAnchor = 0;
    uint64_t First = 0;    // stream index of the segment's first frame
    uint64_t Count = 0;    // frames
    uint64_t Start = 0;    // frames of the ring before the segment's first
  };
  FrameLayout Layout;
  int32_t Ppm = 0;         // the device clock's offset
  std::deque<Segment> Segments;
  FrameRing Ring;          // Segments' frames, oldest first
  bool Open = true;
  uint64_t StoredFrames = 0;
  uint64_t Limit = 0;      // frames kept

  void Append(int64_t ATAnchor, uint64_t AKAnchor, uint64_t AIndex, const uint8_t* AData, size_t AFrames) {
    Ring.BlockAlign = Layout.BlockAlign;
    if (Segments.empty() || Segments.back().TAnchor != ATAnchor || Segments.back().KAnchor != AKAnchor ||
        Segments.back().First + Segments.back().Count != AIndex) {
      Segments.push_back(Segment{ATAnchor, AKAnchor, AIndex, 0, Ring.Count});
    }
    // Room for what is kept, so the ring seldom grows.
    if (Ring.Frames == 0) Ring.Reserve(2 * Limit + AFrames + 1);
    Ring.Push(AData, AFrames);
    Segments.back().Count += AFrames;
    StoredFrames += AFrames;
    while (StoredFrames > Limit * 2 && !Segments.empty()) {
      Segment& s = Segments.front();
      const uint64_t drop = std::min<uint64_t>(s.Count, StoredFrames - Limit);
      s.First += drop;
      s.Count -= drop;
      Ring.Pop(drop);
      StoredFrames -= drop;
      if (s.Count == 0) Segments.pop_front();
    }
    // Ring.Pop moves the ring's front: the segments' places follow.
    uint64_t start = 0;
    for (Segment& s : Segments) {
      s.Start = start;
      start += s.Count;
    }
  }

  // The frame sounding at time ATime, or nullptr.
  const uint8_t* At(int64_t ATime) const {
    for (auto it = Segments.rbegin(); it != Segments.rend(); ++it) {
      if (ATime < it->TAnchor) continue;
      const uint64_t i = it->KAnchor + FramesIn(DeviceTicks(ATime - it->TAnchor, Ppm), Layout.Rate);
      if (i < it->First) continue;
      const uint64_t j = i - it->First;
      if (j < it->Count) return Ring.At(Ring.Slot(it->Start + j));
      return nullptr;
    }
    return nullptr;
  }

  // For a clock of no offset, the times ATime, ATime + AStep, ... with AStep
  // one frame of this track: the frame sounding at ATime, and in ARun how
  // many of those times sound the frames that follow it in the ring (at
  // least 1), or nullptr.
  const uint8_t* AtRun(int64_t ATime, int64_t AStep, uint64_t& ARun) const {
    uint64_t limit = UINT64_MAX;  // times before a newer segment may sound instead
    for (auto it = Segments.rbegin(); it != Segments.rend(); ++it) {
      if (ATime < it->TAnchor) {
        limit = std::min<uint64_t>(limit, static_cast<uint64_t>((it->TAnchor - ATime + AStep - 1) / AStep));
        continue;
      }
      const uint64_t i = it->KAnchor + FramesIn(ATime - it->TAnchor, Layout.Rate);
      if (i < it->First) {
        limit = std::min<uint64_t>(limit, it->First - i);
        continue;
      }
      const uint64_t j = i - it->First;
      if (j >= it->Count) return nullptr;
      const uint64_t slot = Ring.Slot(it->Start + j);
      ARun = std::min({limit, it->Count - j, Ring.Frames - slot});
      return Ring.At(slot);
    }
    return nullptr;
  }

  int64_t LastTime() const {
    if (Segments.empty()) return INT64_MIN;
    const Segment& s = Segments.back();
    const uint64_t end = s.First + s.Count;
    return s.TAnchor + LoopbackTicks(TWaveLoopback::FrameTicks(end - s.KAnchor, Layout.Rate), Ppm);
  }
};

// One stream of the loopback (device -1: a stream without a device).
class LoopStream final : public IWaveStream {
public:
  LoopStream(std::shared_ptr<TWaveLoopback::State> AState, WaveDirection ADir, int ADevice,
             const TALWaveFormatExtensible& AFormat)
      : S(std::move(AState)), Dir(ADir), Dev(ADevice), Format(AFormat), L(detail::LayoutOf(AFormat)) {
    Fifo.BlockAlign = L.BlockAlign;
    std::lock_guard<std::mutex> lk(S->M);
    S->Streams.insert(this);
    if (Dir == WaveDirection::Output) {
      Running = true;
      TAnchor = S->Now();
      if (Dev >= 0) {
        DeviceState& d = S->Devices[0][static_cast<size_t>(Dev)];
        Track = std::make_shared<AirTrack>();
        Track->Layout = L;
        Track->Ppm = d.Config.ClockPpm;
        Track->Limit = S->TrackLimit(L.Rate);
        d.Tracks.push_back(Track);
        KnownOnly = d.Config.PositionInCalls;
      }
    }
    if (Dev >= 0) ++S->Devices[static_cast<int>(Dir)][static_cast<size_t>(Dev)].Open;
  }

  ~LoopStream() override {
    std::lock_guard<std::mutex> lk(S->M);
    if (Dir == WaveDirection::Output) Update(S->Now());
    if (Track) Track->Open = false;
    S->Streams.erase(this);
    if (DeviceState* d = Device()) --d->Open;
  }

  TransferStatus Transfer(uint8_t* AData, size_t ABytes, size_t& ADone) override {
    NameIoThread();
    return Dir == WaveDirection::Output ? Write(AData, ABytes, ADone) : Read(AData, ABytes, ADone);
  }

  void SetRunning(bool ARunning) override {
    std::lock_guard<std::mutex> lk(S->M);
    const int64_t now = S->Now();
    if (Dir == WaveDirection::Output) {
      if (ARunning == Running) return;
      S->UpdateAll(now);
      Running = ARunning;
      if (Running) {
        TAnchor = now;
        KAnchor = Consumed;
      }
    } else {
      if (ARunning && !Running) {
        TStart = now;
        Pos = 0;
      }
      Running = ARunning;
    }
  }

  void Discard() override {
    std::lock_guard<std::mutex> lk(S->M);
    const int64_t now = S->Now();
    if (Dir == WaveDirection::Output) {
      S->UpdateAll(now);
      DiscardedFrames += Fifo.Count;
      Fifo.Clear();
      Know();
    } else if (Running && !Frozen()) {
      Pos = std::max(Pos, FramesIn(DeviceTicks(now - TStart, Ppm()), L.Rate));
    }
  }

  // Frames played, or thrown away by a discard, of those handed over (as
  // of the I/O thread's last call for a device that tells it only then).
  uint64_t Played(uint64_t AHanded) override {
    std::lock_guard<std::mutex> lk(S->M);
    if (KnownOnly) return std::min<uint64_t>(AHanded, Known);
    if (Dir == WaveDirection::Output) S->UpdateAll(S->Now());
    return std::min<uint64_t>(AHanded, Emitted + DiscardedFrames);
  }

  // Waits on the clock while the device holds frames: until it has played
  // them, AMaxWait of loopback time, Interrupt, or the stall bound.
  TransferStatus Tend(std::chrono::milliseconds AMaxWait) override {
    if (Dir != WaveDirection::Output) return TransferStatus::Complete;
    std::unique_lock<std::mutex> lk(S->M);
    const int64_t end = S->Now() + TWaveLoopback::DurationTicks(AMaxWait);
    TransferStatus st;
    for (;;) {
      const int64_t now = S->Now();
      S->UpdateAll(now);
      Know();
      if (Ends(st)) return st;
      if (Fifo.Count == 0) return TransferStatus::Complete;
      if (now >= end) return TransferStatus::StillHolding;
      int64_t deadline = end;
      if (Frozen())
        deadline = std::min(deadline, Device()->StalledSince + TWaveLoopback::DurationTicks(kStallBound));
      else if (Running)
        deadline = std::min(deadline,
                            TAnchor + LoopbackTicks(FramesEnd(Consumed + Fifo.Count - KAnchor, L.Rate), Ppm()));
      Wait(lk, deadline);
    }
  }

  // The device stops answering (true) or answers again (false): streams
  // stand still meanwhile and go on from where they stood (under the lock).
  void Freeze(bool AFrozen, int64_t ANow) {
    if (AFrozen) return;  // Update and the transfers look at the device's flag
    if (Dir == WaveDirection::Output) {
      TAnchor = ANow;
      KAnchor = Consumed;
    } else if (Running) {
      TStart = ANow - LoopbackTicks(TWaveLoopback::FrameTicks(Pos, L.Rate), Ppm());
    }
  }

  // Where the stream runs, as a sound server tells it.
  WaveStreamDevice RunsOn() const override {
    std::lock_guard<std::mutex> lk(S->M);
    if (Dev < 0) return {};
    const DeviceState* d = S->Find(Dir, Dev);
    return WaveStreamDevice{"loopback:" + std::to_string(Dev), d ? d->Config.Name : std::string(), Moves};
  }
  bool DeviceWent() const override {
    std::lock_guard<std::mutex> lk(S->M);
    return Went;
  }

  // Another program moves the stream to device ATo (under the lock): it
  // plays or records there from now on, as it stood.
  void MoveTo(int ATo, int64_t ANow) {
    if (Dev < 0 || ATo == Dev || !S->Find(Dir, ATo)) return;
    if (Dir == WaveDirection::Output) {
      Update(ANow);
      if (Track) Track->Open = false;
      Track.reset();
    }
    if (DeviceState* d = Device()) --d->Open;
    Dev = ATo;
    DeviceState& d = *Device();
    ++d.Open;
    ++Moves;
    if (Dir == WaveDirection::Output) {
      Track = std::make_shared<AirTrack>();
      Track->Layout = L;
      Track->Ppm = d.Config.ClockPpm;
      Track->Limit = S->TrackLimit(L.Rate);
      d.Tracks.push_back(Track);
      KnownOnly = d.Config.PositionInCalls;
      TAnchor = ANow;
      KAnchor = Consumed;
    } else {
      // What follows comes from elsewhere.
      if (Running) TStart = ANow - LoopbackTicks(TWaveLoopback::FrameTicks(Pos, L.Rate), Ppm());
      MovedGap = true;
    }
  }

  // A stream that failed because its device stalled is whole again once the
  // device answers; one whose device failed is gone for good.
  Revival Revive() override {
    std::lock_guard<std::mutex> lk(S->M);
    if (Gone || Dev < 0 || DeviceFailed()) {
      Gone = true;
      if (const DeviceState* d = Device(); d && d->Unplugged) Went = true;
      return Revival::Gone;
    }
    if (Frozen()) return Revival::Silent;
    Interrupted = false;
    return Revival::Back;
  }

  void Interrupt() override {
    std::lock_guard<std::mutex> lk(S->M);
    Interrupted = true;
    WakeLocked();
    S->Cv.notify_all();
  }

  // Under the state lock.
  void WakeLocked() {
    if (Idle) {
      Idle = false;
      detail::IoBusy();
    }
  }

  // Output: consumes the frames due at ANow (under the state lock).
  void Update(int64_t ANow) {
    if (Dir != WaveDirection::Output || Unpaced()) return;
    if (Running && !Frozen()) {
      const uint64_t due = KAnchor + FramesIn(DeviceTicks(ANow - TAnchor, Ppm()), L.Rate);
      uint64_t count = due > Consumed ? due - Consumed : 0;
      DeviceState* d = Device();
      const size_t ba = L.BlockAlign;
      while (count > 0) {
        uint64_t fifoFrames = 0;
        const uint8_t* front = Fifo.Front(fifoFrames);
        uint64_t m;
        if (fifoFrames > 0) {
          m = std::min<uint64_t>(count, fifoFrames);
          Emit(d, front, m);
          Fifo.Pop(m);
        } else if (Writer && WrDone < WrFrames) {
          m = std::min<uint64_t>(count, WrFrames - WrDone);
          Emit(d, Writer + WrDone * ba, m);
          WrDone += m;
        } else {
          m = count;
          if (d) d->Underrun += m;
        }
        count -= m;
        Consumed += m;
        AirEmitted = std::max(AirEmitted, Consumed);
      }
      // The frame sounding now (started, not yet ended) is heard already.
      if (Track && AirEmitted == Consumed) {
        uint64_t fifoFrames = 0;
        const uint8_t* next = Fifo.Front(fifoFrames);
        if (!next && Writer && WrDone < WrFrames) next = Writer + WrDone * ba;
        if (next) {
          Track->Append(TAnchor, KAnchor, Consumed, next, 1);
          AirEmitted = Consumed + 1;
        }
      }
    }
    Refill();
  }

  // Input: fills AOut with AFrames frames captured from frame AFirst on
  // (under the state lock; false when the signal must be run outside it).
  bool CaptureLocked(uint64_t AFirst, uint8_t* AOut, size_t AFrames) {
    DeviceState* d = Device();
    const DeviceState* paired = d ? S->Find(WaveDirection::Output, d->PairOutput) : nullptr;
    if (paired) {
      const DeviceState& o = *paired;
      const size_t bytesPerSample = L.Bits / 8;
      auto frameTime = [&](size_t f) {
        return TStart + LoopbackTicks(TWaveLoopback::FrameTicks(AFirst + f, L.Rate), Ppm()) - d->PairDelay;
      };
      // Frame f mixed from every track, sample by sample.
      auto mixFrame = [&](size_t f) {
        const int64_t t = frameTime(f);
        uint8_t* out = AOut + f * L.BlockAlign;
        int64_t acc[32] = {};
        for (const auto& tr : o.Tracks) {
          const uint8_t* src = tr->At(t);
          if (!src) continue;
          const size_t inBps = tr->Layout.Bits / 8;
          for (uint16_t c = 0; c < L.Channels && c < tr->Layout.Channels; ++c)
            acc[c] += Decode(src + c * inBps, tr->Layout.Bits);
        }
        for (uint16_t c = 0; c < L.Channels; ++c) Encode(acc[c], out + c * bytesPerSample, L.Bits);
      };
      // One stream of the input's own format and rate on clocks of no
      // offset: its frames come back unchanged, a run at a time.
      const AirTrack* same = o.Tracks.size() == 1 ? o.Tracks.front().get() : nullptr;
      if (same && (same->Layout.Bits != L.Bits || same->Layout.Channels != L.Channels ||
                   same->Layout.Rate != L.Rate || same->Ppm != 0 || Ppm() != 0 || kTps % L.Rate != 0))
        same = nullptr;
      for (size_t f = 0; f < AFrames;) {
        uint64_t run = 0;
        const uint8_t* src = same ? same->AtRun(frameTime(f), kTps / L.Rate, run) : nullptr;
        if (!src) {
          mixFrame(f++);
          continue;
        }
        const size_t n = static_cast<size_t>(std::min<uint64_t>(run, AFrames - f));
        std::memcpy(AOut + f * L.BlockAlign, src, n * L.BlockAlign);
        f += n;
      }
      return true;
    }
    if (d && d->Signal) return false;
    std::memset(AOut, L.Silence, AFrames * L.BlockAlign);
    return true;
  }

  std::shared_ptr<TWaveLoopback::State> S;
  const WaveDirection Dir;
  int Dev;                   // changes only by a move (MoveTo)
  const TALWaveFormatExtensible Format;
  const FrameLayout L;
  bool Running = false;
  bool Interrupted = false;
  bool Gone = false;         // its device failed under it: it never comes back
  bool Went = false;         // its device was unplugged under it
  bool MovedGap = false;     // input: moved; the next transfer says the capture is not whole
  uint32_t Moves = 0;
  bool Idle = false;
  bool KnownOnly = false;    // output: Played tells Known
  uint64_t Known = 0;        // output: Emitted + DiscardedFrames at the I/O thread's last call
  // output
  int64_t TAnchor = 0;
  uint64_t KAnchor = 0;
  uint64_t Consumed = 0;     // frames played to their end (silence of underruns included)
  uint64_t Emitted = 0;      // frames handed over that have been played
  uint64_t DiscardedFrames = 0;
  uint64_t AirEmitted = 0;   // frames in the air (the one sounding now included)
  FrameRing Fifo;            // frames the device holds, not yet played
  const uint8_t* Writer = nullptr;
  uint64_t WrFrames = 0;
  uint64_t WrDone = 0;
  std::shared_ptr<AirTrack> Track;
  // input
  int64_t TStart = 0;
  uint64_t Pos = 0;

private:
  DeviceState* Device() { return S->Find(Dir, Dev); }
  bool DeviceFailed() {
    DeviceState* d = Device();
    return Dev >= 0 && (!d || d->Failed || d->Unplugged || d->ServerGone);
  }
  int32_t Ppm() {
    const DeviceState* d = Device();
    return d ? d->Config.ClockPpm : 0;
  }
  bool Frozen() {
    const DeviceState* d = Device();
    return d && d->Stalled;
  }
  // A stalled device has said nothing for the stall bound (under the lock).
  bool StalledOut(int64_t ANow) {
    const DeviceState* d = Device();
    return d && d->Stalled && ANow - d->StalledSince >= TWaveLoopback::DurationTicks(kStallBound);
  }

  // The wave layer's thread that moves this stream's frames does the
  // device's work here: named for it (once per thread), so that its cost
  // shows apart from the program's own threads.
  void NameIoThread() {
    thread_local int named = -1;
    const int direction = static_cast<int>(Dir);
    if (named == direction) return;
    named = direction;
    pthread_setname_np(pthread_self(), Dir == WaveDirection::Output ? "LoopbackOut" : "LoopbackIn");
  }

  // Frames Consumed .. Consumed + AFrames - 1 have been played.
  void Emit(DeviceState* d, const uint8_t* AData, uint64_t AFrames) {
    Emitted += AFrames;
    if (!d) return;
    if (d->Config.RecordPlayed) d->Played.insert(d->Played.end(), AData, AData + AFrames * L.BlockAlign);
    if (!Track) return;
    const uint64_t heard = AirEmitted > Consumed ? std::min<uint64_t>(AFrames, AirEmitted - Consumed) : 0;
    if (AFrames > heard)
      Track->Append(TAnchor, KAnchor, Consumed + heard, AData + heard * L.BlockAlign, AFrames - heard);
  }

  // Frames the device holds beyond what it plays; a stream without a device
  // holds as much as a default device does, so that it keeps its pace.
  uint64_t Capacity() {
    if (Dev < 0) return kNullBufferFrames;
    const DeviceState* d = Device();
    return d ? d->Config.BufferFrames : 0;
  }

  void Refill() {
    if (!Writer || WrDone >= WrFrames) return;
    const uint64_t cap = Capacity();
    const uint64_t level = Fifo.Count;
    if (level >= cap) return;
    const uint64_t m = std::min<uint64_t>(cap - level, WrFrames - WrDone);
    Fifo.Push(Writer + WrDone * L.BlockAlign, m);
    WrDone += m;
  }

  // Blocks on the clock; counts as idle for Settle.
  void Wait(std::unique_lock<std::mutex>& lk, int64_t ADeadline) {
    if (!Idle) {
      Idle = true;
      detail::IoIdle();
    }
    if (S->Stepped || ADeadline == INT64_MAX)
      S->Cv.wait(lk);
    else
      S->Cv.wait_until(lk, S->TimeOf(ADeadline));
    if (Idle) {
      Idle = false;
      detail::IoBusy();
    }
  }

  // Under S->M: a device that keeps no time.
  bool Unpaced() {
    const DeviceState* d = Device();
    return d && d->Config.Unpaced;
  }
  // Under S->M: an output of such a device plays every frame at once.
  TransferStatus Unpaced(const uint8_t* AData, size_t ABytes, size_t& ADone) {
    TransferStatus st;
    if (Ends(st)) {
      ADone = 0;
      return st;
    }
    const uint64_t frames = ABytes / L.BlockAlign;
    Emit(Device(), AData, frames);
    Consumed += frames;
    AirEmitted = std::max(AirEmitted, Consumed);
    Know();
    ADone = static_cast<size_t>(frames) * L.BlockAlign;
    return TransferStatus::Complete;
  }

  // Under S->M: what the device tells of its position now.
  void Know() { Known = std::max(Known, Emitted + DiscardedFrames); }

  // Under S->M: the transfer ends here, interrupted or failed (AStatus).
  bool Ends(TransferStatus& AStatus) {
    if (Interrupted) {
      Interrupted = false;
      AStatus = TransferStatus::Interrupted;
      return true;
    }
    if (DeviceFailed() || StalledOut(S->Now())) {
      if (DeviceFailed()) Gone = true;
      if (const DeviceState* d = Device(); d && d->Unplugged) Went = true;
      AStatus = TransferStatus::Failed;
      return true;
    }
    return false;
  }

  TransferStatus Write(uint8_t* AData, size_t ABytes, size_t& ADone) {
    std::unique_lock<std::mutex> lk(S->M);
    if (Unpaced()) return Unpaced(AData, ABytes, ADone);
    // What fell due before this write (since the last update, which a
    // loaded machine may hold back) went by without it, as on a device that
    // ran dry: the write's frames play from now on, never in the past.
    S->UpdateAll(S->Now());
    Writer = AData;
    WrFrames = ABytes / L.BlockAlign;
    WrDone = 0;
    TransferStatus st;
    for (;;) {
      if (Ends(st)) break;
      S->UpdateAll(S->Now());
      Know();
      if (WrDone >= WrFrames) {
        st = TransferStatus::Complete;
        break;
      }
      int64_t deadline = INT64_MAX;
      if (Frozen()) {
        deadline = Device()->StalledSince + TWaveLoopback::DurationTicks(kStallBound);
      } else if (Running) {
        const uint64_t cap = Capacity();
        const uint64_t level = Fifo.Count + (WrFrames - WrDone);
        const uint64_t target = Consumed + (level > cap ? level - cap : 1);
        deadline = TAnchor + LoopbackTicks(FramesEnd(target - KAnchor, L.Rate), Ppm());
      }
      Wait(lk, deadline);
    }
    ADone = static_cast<size_t>(WrDone) * L.BlockAlign;
    Writer = nullptr;
    WrFrames = WrDone = 0;
    return st;
  }

  TransferStatus Read(uint8_t* AData, size_t ABytes, size_t& ADone) {
    std::unique_lock<std::mutex> lk(S->M);
    if (Unpaced()) {
      TransferStatus st;
      if (Ends(st)) {
        ADone = 0;
        return st;
      }
      const uint64_t first = Pos;
      Pos += ABytes / L.BlockAlign;
      if (!CaptureLocked(first, AData, ABytes / L.BlockAlign)) {
        TInputSignal signal = Device()->Signal;
        lk.unlock();
        signal(Format, first, AData, ABytes / L.BlockAlign);
      }
      ADone = ABytes / L.BlockAlign * L.BlockAlign;
      return TransferStatus::Complete;
    }
    const uint64_t frames = ABytes / L.BlockAlign;
    uint64_t got = 0;
    TransferStatus st;
    for (;;) {
      if (Ends(st)) break;
      if (!Running) {
        Wait(lk, INT64_MAX);
        continue;
      }
      if (Frozen()) {
        Wait(lk, Device()->StalledSince + TWaveLoopback::DurationTicks(kStallBound));
        continue;
      }
      if (MovedGap) {
        MovedGap = false;
        st = TransferStatus::Gap;
        break;
      }
      DeviceState* d = Device();
      if (d && d->DropFrames > 0 && Pos >= d->DropAt) {
        // Lost as a sound server loses what its client did not take in
        // time: the capture goes on after them, and the transfer says so.
        Pos += d->DropFrames;
        d->DropFrames = 0;
        d->DropAt = 0;
        st = TransferStatus::Gap;
        break;
      }
      const int64_t now = S->Now();
      S->UpdateAll(now);
      const uint64_t avail = FramesIn(DeviceTicks(now - TStart, Ppm()), L.Rate);
      uint64_t take = std::min<uint64_t>(frames - got, avail > Pos ? avail - Pos : 0);
      if (d && d->DropFrames > 0) take = std::min(take, d->DropAt - Pos);  // up to the loss
      if (take > 0) {
        uint8_t* out = AData + got * L.BlockAlign;
        const uint64_t first = Pos;
        Pos += take;
        got += take;
        if (!CaptureLocked(first, out, static_cast<size_t>(take))) {
          TInputSignal signal = Device()->Signal;
          lk.unlock();
          signal(Format, first, out, static_cast<size_t>(take));
          lk.lock();
        }
      }
      if (got >= frames) {
        st = TransferStatus::Complete;
        break;
      }
      Wait(lk, TStart + LoopbackTicks(FramesEnd(Pos + (frames - got), L.Rate), Ppm()));
    }
    ADone = static_cast<size_t>(got) * L.BlockAlign;
    return st;
  }
};

void TWaveLoopback::State::UpdateAll(int64_t ANow) {
  for (LoopStream* s : Streams) s->Update(ANow);
  // Drop the tracks of closed streams once they are out of reach of every pair.
  const int64_t keep = MaxDelay() + 2 * kTps;
  for (auto& d : Devices[0]) {
    auto& t = d.Tracks;
    t.erase(std::remove_if(t.begin(), t.end(),
                           [&](const std::shared_ptr<AirTrack>& a) { return !a->Open && a->LastTime() < ANow - keep; }),
            t.end());
  }
}

void TWaveLoopback::State::WakeAll() {
  for (LoopStream* s : Streams) s->WakeLocked();
  WakeOpens();
  Cv.notify_all();
}

void TWaveLoopback::State::Stall(WaveDirection ADirection, int ADevice, bool AStalled) {
  DeviceState* d = Find(ADirection, ADevice);
  if (!d || d->Stalled == AStalled) return;
  const int64_t now = Now();
  UpdateAll(now);  // what was due before the stall is played
  d->Stalled = AStalled;
  d->StalledSince = now;
  for (LoopStream* s : Streams)
    if (s->Dir == ADirection && s->Dev == ADevice) s->Freeze(AStalled, now);
  WakeAll();
}

void TWaveLoopback::State::MoveStreams(WaveDirection ADirection, int AFrom, int ATo) {
  const int64_t now = Now();
  UpdateAll(now);
  for (LoopStream* s : Streams)
    if (s->Dir == ADirection && s->Dev == AFrom) s->MoveTo(ATo, now);
  WakeAll();
}

void TWaveLoopback::State::RaiseTrackLimits() {
  for (auto& d : Devices[0])
    for (auto& t : d.Tracks) t->Limit = std::max(t->Limit, TrackLimit(t->Layout.Rate));
}

std::unique_ptr<IWaveStream> NewLoopStream(std::shared_ptr<TWaveLoopback::State> AState, WaveDirection ADirection,
                                           int ADevice, const TALWaveFormatExtensible& AFormat) {
  return std::make_unique<LoopStream>(std::move(AState), ADirection, ADevice, AFormat);
}

}  // namespace kv::wave
