// The sound-server side of the system backend, on libpulse.
//
// Every stream has its own (non-threaded) main loop: the opening thread
// connects it, then only the handle's I/O thread runs it, inside Transfer,
// SetRunning and Discard.  Interrupt wakes the loop from any thread.  No
// server is ever spawned: where no server runs, the devices are ALSA's.
//
// The server moves sound in the handle's blocks (the size of its headers):
// capture comes in fragments, and output is asked for, of the least whole
// number of blocks that lasts kLeastFragmentUs.  Until a transfer has told
// the block, it is kDefaultBlockFrames, the audio format's own buffer size;
// a handle whose blocks differ has the server's attributes set again, once.
// A graph that runs in periods (PipeWire) takes its period from what its
// streams ask for, so these also set its period: in periods much shorter
// than that, a loaded machine now and then holds the graph past a period's
// end, and every stream of it breaks.  Every block costs a wake-up of the
// I/O thread besides.
//
// An output writes whole blocks, and asks the server for its timing only
// when its position is wanted and the last answer is older than
// kTimingAgeUs (a tenth of that while the server does not play on);
// between answers the position runs on from the last one at the stream's
// rate while the server reads on (WaveServerPosition.h).  The position is
// read on the I/O thread, in every
// round of a transfer and, once nothing is queued, of Tend, which runs the
// loop until the server has played what it holds: an output whose headers
// have all been handed over still sees its position move.
//
// Every wait on a server that answered is bounded: a stream that is not
// ready in kConnectTimeoutMs fails, an operation (cork, flush, trigger) that
// is not done in kOperationTimeoutMs marks the stream lost, and a running
// stream whose server neither moves frames nor answers for kStallBound
// fails its transfer or its tending: after kProbe without a frame the
// stream asks the server for its timing, which a live server answers at
// once even when its sink takes seconds of sound at a time.  A stream lost
// to the server's silence stands still until a timing request succeeds
// (Revive); one lost otherwise does nothing more.  A connection is made in
// the server's turn and waits for the server's first answer as long as the
// server takes (WaveServerTurn.h): nobody waits for it but a helper of the
// layer, which bounds its caller's wait.  ALSA's calls that may connect to
// the server are made in that turn too (InTurn, in WavePulseServer.cpp),
// once a connection of ours
// has had the server's answer.
//
// A server reached once (it answered, or took a connection and said
// nothing) is the process's server from then on: while it is gone, the
// wave mapper waits for it rather than opening ALSA's default in its place
// (Reached).  The connection and its loop: WavePulseLoop.h; the device a
// stream runs on and the server's moves of it: WavePulseStream.h.
#include <pthread.h>
#include <pulse/pulseaudio.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "devices/wave/WavePulseStream.h"
#include "devices/wave/WaveServerTurn.h"

namespace kv::wave::pulse {

namespace {

constexpr int kConnectTimeoutMs = 5000;   // a stream's creation; the layer stops waiting much earlier
constexpr int kRoundMs = 100;             // longest single wait of a transfer
constexpr int kTendRoundMs = 20;          // longest single wait of Tend: how often the position is read
constexpr auto kProbe = std::chrono::milliseconds(250);  // no frame for this long: is the server there?
constexpr pa_usec_t kOutputLatencyUs = 150000;  // what the server holds ahead of the sink
constexpr pa_usec_t kLeastFragmentUs = 40000;   // two blocks of 1024 frames at 48 kHz
constexpr uint32_t kDefaultBlockFrames = 1024;
constexpr pa_usec_t kTimingAgeUs = 1000000;     // oldest answer kept while the server plays on
constexpr pa_usec_t kStillTimingAgeUs = 100000;  // oldest kept while it does not (starting, stopped)

using SteadyClock = std::chrono::steady_clock;

bool SampleSpecOf(const TALWaveFormatExtensible& AFormat, pa_sample_spec& ASpec, pa_channel_map& AMap) {
  const detail::FrameLayout l = detail::LayoutOf(AFormat);
  switch (l.Bits) {
    case 8: ASpec.format = PA_SAMPLE_U8; break;
    case 16: ASpec.format = PA_SAMPLE_S16LE; break;
    case 24: ASpec.format = PA_SAMPLE_S24LE; break;
    case 32: ASpec.format = PA_SAMPLE_S32LE; break;
    default: return false;
  }
  ASpec.rate = l.Rate;
  ASpec.channels = static_cast<uint8_t>(l.Channels);
  if (!pa_sample_spec_valid(&ASpec)) return false;
  // Speaker positions from the channel mask, in the mask's bit order.
  static const pa_channel_position_t kPositions[18] = {
      PA_CHANNEL_POSITION_FRONT_LEFT,         PA_CHANNEL_POSITION_FRONT_RIGHT,
      PA_CHANNEL_POSITION_FRONT_CENTER,       PA_CHANNEL_POSITION_LFE,
      PA_CHANNEL_POSITION_REAR_LEFT,          PA_CHANNEL_POSITION_REAR_RIGHT,
      PA_CHANNEL_POSITION_FRONT_LEFT_OF_CENTER, PA_CHANNEL_POSITION_FRONT_RIGHT_OF_CENTER,
      PA_CHANNEL_POSITION_REAR_CENTER,        PA_CHANNEL_POSITION_SIDE_LEFT,
      PA_CHANNEL_POSITION_SIDE_RIGHT,         PA_CHANNEL_POSITION_TOP_CENTER,
      PA_CHANNEL_POSITION_TOP_FRONT_LEFT,     PA_CHANNEL_POSITION_TOP_FRONT_CENTER,
      PA_CHANNEL_POSITION_TOP_FRONT_RIGHT,    PA_CHANNEL_POSITION_TOP_REAR_LEFT,
      PA_CHANNEL_POSITION_TOP_REAR_CENTER,    PA_CHANNEL_POSITION_TOP_REAR_RIGHT};
  const uint32_t mask = AFormat.Format.wFormatTag == kWaveFormatExtensible ? AFormat.dwChannelMask & 0x3FFFFu : 0;
  if (mask != 0 && std::popcount(mask) == l.Channels) {
    pa_channel_map_init(&AMap);
    AMap.channels = ASpec.channels;
    int c = 0;
    for (int bit = 0; bit < 18; ++bit)
      if (mask & (1u << bit)) AMap.map[c++] = kPositions[bit];
  } else if (!pa_channel_map_init_extend(&AMap, ASpec.channels, PA_CHANNEL_MAP_WAVEEX)) {
    return false;
  }
  return true;
}

// Bytes of the least whole number of ABlockBytes blocks that lasts
// kLeastFragmentUs (one block at least).
uint32_t FragmentBytes(const detail::FrameLayout& ALayout, size_t ABlockBytes) {
  const uint64_t block = std::max<uint64_t>(ABlockBytes / ALayout.BlockAlign, 1);
  const uint64_t least = (static_cast<uint64_t>(ALayout.Rate) * kLeastFragmentUs + 999999) / 1000000;
  const uint64_t blocks = std::max<uint64_t>((least + block - 1) / block, 1);
  return static_cast<uint32_t>(std::min<uint64_t>(blocks * block * ALayout.BlockAlign, UINT32_MAX / 2));
}

// The I/O thread that moves a stream's frames does the server's client
// work: named for it (once per thread), so that its cost shows apart.
void NameIoThread(WaveDirection ADir) {
  thread_local int named = -1;
  const int direction = static_cast<int>(ADir);
  if (named == direction) return;
  named = direction;
  pthread_setname_np(pthread_self(), ADir == WaveDirection::Output ? "PulseOut" : "PulseIn");
}

MMRESULT ResultOf(int AError) {
  switch (AError) {
    case PA_ERR_NOTSUPPORTED:
    case PA_ERR_INVALID: return WAVERR_BADFORMAT;
    case PA_ERR_BUSY: return MMSYSERR_ALLOCATED;
    default: return MMSYSERR_NODRIVER;
  }
}

std::mutex gOpenStepMutex;
std::function<void(WaveDirection, const std::string&)> gOpenStep;

std::function<void(WaveDirection, const std::string&)> gReopenStep;

std::function<void(WaveDirection, const std::string&)> OpenStep() {
  std::lock_guard<std::mutex> lk(gOpenStepMutex);
  return gOpenStep;
}

}  // namespace

PulseStream::PulseStream(WaveDirection ADir, const TALWaveFormatExtensible& AFormat)
    : FDir(ADir), FLayout(detail::LayoutOf(AFormat)) {}

PulseStream::~PulseStream() {
  if (FLoop.C) pa_context_set_subscribe_callback(FLoop.C, nullptr, nullptr);
  Forget();
  for (pa_operation* op : {FProbe, FDescribe}) {
    if (!op) continue;
    pa_operation_cancel(op);
    pa_operation_unref(op);
  }
  if (FPeeked) pa_stream_drop(FStream);
  if (FStream) {
    pa_stream_disconnect(FStream);
    pa_stream_unref(FStream);
  }
}

MMRESULT PulseStream::LookUp(const std::string& AName, ServerAnswer& AAnswer) {
  switch (Look(AName)) {
    case Presence::There: return MMSYSERR_NOERROR;
    case Presence::Missing: detail::NoteDeviceMissing(); return MMSYSERR_NODRIVER;
    default: AAnswer = ServerAnswer::Silent; return MMSYSERR_NODRIVER;
  }
}

pa_stream* PulseStream::Connect(const char* ADevice, bool ACorked) {
  pa_stream* s = pa_stream_new(FLoop.C, FDir == WaveDirection::Output ? "Korvelt playback" : "Korvelt capture", &FSpec,
                               &FMap);
  if (!s) return nullptr;
  // A server that tells of captured sound it dropped (libpulse documents
  // the notice for playback streams only; neither PulseAudio 16 nor
  // PipeWire's service sends it for a record stream that falls behind):
  // the next transfer reports the loss.
  if (FDir == WaveDirection::Input)
    pa_stream_set_overflow_callback(
        s,
        [](pa_stream* AStream, void* AThis) {
          auto& self = *static_cast<PulseStream*>(AThis);
          if (AStream == self.FStream) self.FOverflowed = true;
        },
        this);
  pa_stream_set_moved_callback(
      s, [](pa_stream* AStream, void* AThis) { static_cast<PulseStream*>(AThis)->Moved(AStream); }, this);
  const pa_buffer_attr attr = Attributes();
  int r;
  if (FDir == WaveDirection::Output) {
    // No automatic timing updates: Played asks when it needs them.
    r = pa_stream_connect_playback(s, ADevice, &attr, ACorked ? PA_STREAM_START_CORKED : PA_STREAM_NOFLAGS, nullptr,
                                   nullptr);
  } else {
    r = pa_stream_connect_record(s, ADevice, &attr,
                                 static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_START_CORKED));
  }
  if (r < 0) {
    pa_stream_unref(s);
    return nullptr;
  }
  return s;
}

MMRESULT PulseStream::Open(const std::string& AName, const TALWaveFormatExtensible& AFormat, ServerAnswer& AAnswer) {
  switch (FLoop.Connect()) {
    case Loop::Outcome::Answered: AAnswer = ServerAnswer::Answered; break;
    case Loop::Outcome::Refused: AAnswer = ServerAnswer::None; return MMSYSERR_NODRIVER;
    case Loop::Outcome::Silent: AAnswer = ServerAnswer::Silent; return MMSYSERR_NODRIVER;
  }
  if (!SampleSpecOf(AFormat, FSpec, FMap)) return WAVERR_BADFORMAT;
  // A device named that the server does not have is not asked for: a
  // server may link such a stream to its default device (PipeWire's
  // service does) until it is found out, which a desktop's mixer shows.
  if (!AName.empty())
    if (const MMRESULT r = LookUp(AName, AAnswer); r != MMSYSERR_NOERROR) return r;
  if (const auto& step = OpenStep()) step(FDir, AName);
  FChunk = FragmentBytes(FLayout, static_cast<size_t>(kDefaultBlockFrames) * FLayout.BlockAlign);
  FStream = Connect(AName.empty() ? nullptr : AName.c_str(), false);
  if (!FStream) return ResultOf(pa_context_errno(FLoop.C));
  if (!FLoop.RunUntil([&] { return pa_stream_get_state(FStream) != PA_STREAM_CREATING; }, kConnectTimeoutMs)) {
    AAnswer = ServerAnswer::Silent;
    return MMSYSERR_NODRIVER;
  }
  if (pa_stream_get_state(FStream) != PA_STREAM_READY) {
    const int error = pa_context_errno(FLoop.C);
    if (error == PA_ERR_NOENTITY) detail::NoteDeviceMissing();
    return ResultOf(error);
  }
  FCorked = FDir == WaveDirection::Input;
  FOwn = AName;
  const char* runsOn = pa_stream_get_device_name(FStream);
  SetRunsOn(runsOn ? runsOn : "", std::string(), false);
  // A device that went between the look-up and the connection: a server
  // may have linked the stream to another one (PipeWire's service links it
  // to its default): such an open is refused, as PulseAudio refuses it.
  if (!AName.empty() && (!runsOn || AName != runsOn)) {
    if (const MMRESULT r = LookUp(AName, AAnswer); r != MMSYSERR_NOERROR) return r;
    FOwn = runsOn ? runsOn : "";
  }
  if (!FOwn.empty()) {
    FOwnIndex = pa_stream_get_device_index(FStream);
    Watch();
  }
  Describe(FRunsOn.Address);
  ReadPiece();
  return MMSYSERR_NOERROR;
}

TransferStatus PulseStream::Transfer(uint8_t* AData, size_t ABytes, size_t& ADone) {
  NameIoThread(FDir);
  ADone = 0;
  // A wait that Interrupt cut short goes on counting towards the stall.
  if (!FWaiting) FLastSign = SteadyClock::now();
  FWaiting = true;
  for (;;) {
    if (FInterrupted.exchange(false)) return TransferStatus::Interrupted;
    Settle();
    if (!Good()) return Broken();
    SettleRequest();
    ReadPiece();
    if (FDir == WaveDirection::Output) {
      UpdatePlayed();
      const size_t w = pa_stream_writable_size(FStream);
      if (w == static_cast<size_t>(-1)) return Lose();
      // Whole blocks: the rest of the header at once, or, for a header
      // longer than the server's request, a request's worth at a time.
      const size_t rest = ABytes - ADone;
      const size_t chunk = (w >= rest ? rest : w >= FChunk ? w : 0) / FLayout.BlockAlign * FLayout.BlockAlign;
      if (chunk > 0) {
        if (pa_stream_write(FStream, AData + ADone, chunk, nullptr, 0, PA_SEEK_RELATIVE) < 0) return Lose();
        ADone += chunk;
        FWritten.fetch_add(chunk / FLayout.BlockAlign);
        FLastSign = SteadyClock::now();
        if (ADone >= ABytes) return Completed(ABytes);
        continue;
      }
    } else {
      if (FOverflowed && !FHeld) {
        FOverflowed = false;
        return Gap();
      }
      if (!FPeeked) {
        const void* data = nullptr;
        size_t len = 0;
        if (pa_stream_peek(FStream, &data, &len) < 0) return Lose();
        if (FHeld && (data || len > 0)) {
          // Captured on a device the stream was moved to, while it is not
          // known whether that device is the stream's own now: let go.
          pa_stream_drop(FStream);
          FLastSign = SteadyClock::now();
          continue;
        }
        if (len > 0) {
          FFragment = static_cast<const uint8_t*>(data);
          FFragmentLength = len;
          FFragmentOffset = 0;
          FPeeked = true;
        }
      }
      if (FPeeked && !FFragment) {
        // A hole in the capture: what it stands for was not captured.
        pa_stream_drop(FStream);
        FPeeked = false;
        return Gap();
      }
      if (FPeeked) {
        const size_t m = std::min(FFragmentLength - FFragmentOffset, ABytes - ADone);
        std::memcpy(AData + ADone, FFragment + FFragmentOffset, m);
        FFragmentOffset += m;
        ADone += m;
        FLastSign = SteadyClock::now();
        if (FFragmentOffset >= FFragmentLength) {
          pa_stream_drop(FStream);
          FPeeked = false;
        }
        if (ADone >= ABytes) return Completed(ABytes);
        continue;
      }
    }
    if (!Alive()) return Silent();  // the server says nothing
    if (!FLoop.Round(kRoundMs * 1000)) return Lose();
  }
}

// The server plays what it was handed: its timing answers come in, the
// position moves, and a server that says nothing for kStallBound is lost.
TransferStatus PulseStream::Tend(std::chrono::milliseconds AMaxWait) {
  if (FDir != WaveDirection::Output) return TransferStatus::Complete;
  NameIoThread(FDir);
  if (!FWaiting) FLastSign = SteadyClock::now();
  FWaiting = true;
  const auto end = SteadyClock::now() + AMaxWait;
  for (;;) {
    if (FInterrupted.exchange(false)) return TransferStatus::Interrupted;
    Settle();
    if (!Good()) return Broken();
    SettleRequest();
    UpdatePlayed();
    if (FPlayed.load() >= FWritten.load()) {
      FWaiting = false;
      return TransferStatus::Complete;
    }
    if (!Alive()) return Silent();
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(end - SteadyClock::now()).count();
    if (left <= 0) return TransferStatus::StillHolding;
    if (!FLoop.Round(static_cast<int>(std::min<int64_t>(left, kTendRoundMs * 1000)))) return Lose();
  }
}

void PulseStream::SetRunning(bool ARunning) {
  FWaiting = false;
  if (!Good()) return;
  // A move that came while the stream stood still is read before it plays
  // or records again: it must not sound on a device it was moved to.
  if (!ReadPending()) {
    Lose();
    return;
  }
  if (!Good()) return;
  if (FDir == WaveDirection::Input && ARunning) {
    Discard();
    if (!Good()) return;  // the flush found no server: nothing more is asked of it
  }
  if (FCorked == !ARunning) return;
  FCorked = !ARunning;
  // Held while a move is judged: it plays once that is over.
  if (FHeld && FDir == WaveDirection::Output) return;
  if (!FLoop.Wait(pa_stream_cork(FStream, FCorked ? 1 : 0, nullptr, nullptr))) Silent();
}

void PulseStream::Discard() {
  FWaiting = false;
  if (!Good()) return;
  if (FPeeked) {
    pa_stream_drop(FStream);
    FPeeked = false;
  }
  if (!FLoop.Wait(pa_stream_flush(FStream, nullptr, nullptr))) {
    Silent();
    return;
  }
  // What was flushed counts as gone: the position moves past it.
  if (FDir == WaveDirection::Output) {
    FPosition.PlayedAll(FWritten.load());
    FPlayed.store(FPosition.Played());
  }
}

void PulseStream::Interrupt() {
  FInterrupted = true;
  pa_mainloop_wakeup(FLoop.M);
}

// Without it the server keeps a tail shorter than its prebuffering until
// more data comes.
void PulseStream::Idle() {
  if (FDir == WaveDirection::Output && Good() && !FLoop.Wait(pa_stream_trigger(FStream, nullptr, nullptr))) Silent();
}

// The position the last transfer saw; the next one brings the server's
// timing up to date when it is old.
uint64_t PulseStream::Played(uint64_t AHanded) {
  FPositionWanted.store(true, std::memory_order_relaxed);
  return std::min(FPlayed.load(), AHanded);
}

WaveStreamDevice PulseStream::RunsOn() const {
  std::lock_guard<std::mutex> lk(FRunsOnMutex);
  return FRunsOn;
}

// Lost to the server's silence: back once the server has answered a timing
// request (or a move's question) since, and a move that came is judged;
// meanwhile one request at a time asks it.
Revival PulseStream::Revive() {
  if (FGone) return Revival::Gone;
  if (!FLost) return Revival::Back;
  if (!ReadPending() || pa_context_get_state(FLoop.C) != PA_CONTEXT_READY ||
      pa_stream_get_state(FStream) != PA_STREAM_READY)
    FGone = true;
  if (FGone) return Revival::Gone;
  SettleRequest();
  Settle();
  if (FGone) return Revival::Gone;
  if (FPhase == Phase::Judging || FPhase == Phase::Reopening) return Revival::Silent;
  if (FAnswers == FAnswersAtLoss) {
    if (!FProbe) FProbe = pa_stream_update_timing_info(FStream, &PulseStream::Answered, this);
    return Revival::Silent;
  }
  FInterrupted = FLost = FWaiting = FOverflowed = false;
  if (FDir == WaveDirection::Output) UpdatePlayed();
  return Revival::Back;
}

bool PulseStream::ReadPending() {
  // A reply read in one round is handed over in the next.
  int worked = 1;
  for (int round = 0; round < 8 && worked > 0; ++round) worked = pa_mainloop_iterate(FLoop.M, 0, nullptr);
  return worked >= 0;
}

PulseStream::Presence PulseStream::Look(const std::string& AName) {
  Presence found = Presence::Asking;
  pa_operation* op = FDir == WaveDirection::Output
                         ? pa_context_get_sink_info_by_name(
                               FLoop.C, AName.c_str(),
                               [](pa_context* c, const pa_sink_info* i, int eol, void* u) {
                                 PresenceOf(c, i != nullptr, eol, *static_cast<Presence*>(u));
                               },
                               &found)
                         : pa_context_get_source_info_by_name(
                               FLoop.C, AName.c_str(),
                               [](pa_context* c, const pa_source_info* i, int eol, void* u) {
                                 PresenceOf(c, i != nullptr, eol, *static_cast<Presence*>(u));
                               },
                               &found);
  if (!op || !FLoop.Wait(op) || found == Presence::Asking) return Presence::Unknown;
  return found;
}

void PulseStream::SetRunsOn(const std::string& AAddress, const std::string& AName, bool AMoved) {
  std::lock_guard<std::mutex> lk(FRunsOnMutex);
  if (FRunsOn.Address != AAddress) FRunsOn.Name = AName;
  FRunsOn.Address = AAddress;
  if (AMoved) ++FRunsOn.Moves;
}

// Asks the server for the description of the device AAddress, which the
// stream runs on, without waiting; it comes in on the loop.
void PulseStream::Describe(const std::string& AAddress) {
  if (AAddress.empty()) return;
  if (FDescribe) {
    pa_operation_cancel(FDescribe);
    pa_operation_unref(FDescribe);
  }
  if (FDir == WaveDirection::Output)
    FDescribe = pa_context_get_sink_info_by_name(
        FLoop.C, AAddress.c_str(),
        [](pa_context*, const pa_sink_info* i, int, void* u) {
          if (i) static_cast<PulseStream*>(u)->Described(i->name, i->description);
        },
        this);
  else
    FDescribe = pa_context_get_source_info_by_name(
        FLoop.C, AAddress.c_str(),
        [](pa_context*, const pa_source_info* i, int, void* u) {
          if (i) static_cast<PulseStream*>(u)->Described(i->name, i->description);
        },
        this);
}

void PulseStream::Described(const char* AAddress, const char* ADescription) {
  std::lock_guard<std::mutex> lk(FRunsOnMutex);
  if (AAddress && FRunsOn.Address == AAddress)
    FRunsOn.Name = ADescription && *ADescription ? ADescription : AAddress;
}

bool PulseStream::Good() const {
  return !FLost && pa_context_get_state(FLoop.C) == PA_CONTEXT_READY &&
         pa_stream_get_state(FStream) == PA_STREAM_READY;
}

pa_buffer_attr PulseStream::Attributes() const {
  pa_buffer_attr attr;
  attr.maxlength = static_cast<uint32_t>(-1);
  attr.prebuf = static_cast<uint32_t>(-1);
  attr.fragsize = static_cast<uint32_t>(-1);
  attr.tlength = static_cast<uint32_t>(-1);
  attr.minreq = static_cast<uint32_t>(-1);
  if (FDir == WaveDirection::Output) {
    attr.tlength = std::max(static_cast<uint32_t>(pa_usec_to_bytes(kOutputLatencyUs, &FSpec)), 2 * FChunk);
    attr.minreq = FChunk;
  } else {
    attr.fragsize = FChunk;
  }
  return attr;
}

// A transfer of ABytes is done.  The first one that completes tells the
// handle's block (an input's reads without a header are cut short by the
// first header, which comes at once after its start).
TransferStatus PulseStream::Completed(size_t ABytes) {
  FWaiting = false;
  if (!FBlockKnown) {
    FBlockKnown = true;
    const uint32_t chunk = FragmentBytes(FLayout, ABytes);
    if (chunk != FChunk) {
      FChunk = chunk;
      const pa_buffer_attr attr = Attributes();
      if (pa_operation* op = pa_stream_set_buffer_attr(FStream, &attr, nullptr, nullptr)) pa_operation_unref(op);
    }
  }
  return TransferStatus::Complete;
}

// The server's buffer attributes as it granted them (an answer to
// setting them comes in on the loop): the piece it moves at a time.
void PulseStream::ReadPiece() {
  const pa_buffer_attr* attr = pa_stream_get_buffer_attr(FStream);
  if (!attr) return;
  const uint32_t bytes = FDir == WaveDirection::Output ? attr->minreq : attr->fragsize;
  if (bytes != static_cast<uint32_t>(-1)) FPiece.store(bytes / FLayout.BlockAlign, std::memory_order_relaxed);
}

// A timing request answered or timed out: another may be asked.
void PulseStream::SettleRequest() {
  if (FProbe && pa_operation_get_state(FProbe) != PA_OPERATION_RUNNING) {
    pa_operation_unref(FProbe);
    FProbe = nullptr;
  }
}

// The answer to a timing request: a sign of life when it succeeded (not
// one that timed out, or that the server refused).
void PulseStream::Answered(pa_stream*, int ASuccess, void* AThis) {
  if (!ASuccess) return;
  auto& self = *static_cast<PulseStream*>(AThis);
  ++self.FAnswers;
  self.FLastSign = SteadyClock::now();
}

// Whether the server has given a sign of life (a frame moved, an answer to
// a timing request) within the stall bound; asks for one when it has been
// quiet for kProbe.
bool PulseStream::Alive() {
  SettleRequest();
  const auto now = SteadyClock::now();
  if (now - FLastSign >= kStallBound) return false;
  if (!FProbe && now - FLastSign >= kProbe) FProbe = pa_stream_update_timing_info(FStream, &PulseStream::Answered, this);
  return true;
}

// Input: captured sound was lost here; the frames moved so far stand.
TransferStatus PulseStream::Gap() {
  FWaiting = false;
  return TransferStatus::Gap;
}

// The stream cannot go on: what the loop's callbacks asked of the server on
// the way (an output corked as its device went) is sent before it is given
// up, not left for its close.
TransferStatus PulseStream::Broken() {
  ReadPending();
  return Lose();
}

// The stream broke or the server went away (unless the stream was lost to
// its silence before: Revive finds out): nothing more is asked of it.
TransferStatus PulseStream::Lose() {
  if (!FLost) FGone = true;
  return Silent();
}

// The server said nothing in time (the stream and its connection stand):
// nothing more is asked of it but a sign of life (Revive).  Corked without
// waiting, the stream stands still as soon as the server reads on (until
// SetRunning): a null sink that goes on renders the whole stop at once.
TransferStatus PulseStream::Silent() {
  if (!FLost) {
    FLost = true;
    if (!FGone && !FCorked && pa_stream_get_state(FStream) == PA_STREAM_READY) {
      if (pa_operation* op = pa_stream_cork(FStream, 1, nullptr, nullptr)) pa_operation_unref(op);
      FCorked = true;
    }
    FAnswersAtLoss = FAnswers;
  }
  FWaiting = false;
  return TransferStatus::Failed;
}

// Output: the position by the server's newest timing answer
// (TServerPosition).  Asks for a new answer when there is none, or when
// the position is wanted and the last one is older than kTimingAgeUs
// (kStillTimingAgeUs while the server does not play on).
void PulseStream::UpdatePlayed() {
  const pa_timing_info* timing = pa_stream_get_timing_info(FStream);
  const bool wanted = FPositionWanted.load(std::memory_order_relaxed);
  const pa_usec_t oldest = timing && timing->playing && FPosition.ServerMoves() ? kTimingAgeUs : kStillTimingAgeUs;
  if (!FProbe && (!timing || (wanted && pa_timeval_age(&timing->timestamp) >= oldest))) {
    FProbe = pa_stream_update_timing_info(FStream, &PulseStream::Answered, this);
    FPositionWanted.store(false, std::memory_order_relaxed);
  }
  if (!timing || timing->write_index_corrupt || timing->read_index_corrupt) return;  // no answer to go by
  detail::TServerTiming answer;
  answer.Stamp = pa_timeval_load(&timing->timestamp);
  answer.Read = timing->read_index;
  answer.Write = timing->write_index;
  answer.SinkUs = timing->sink_usec;
  answer.Playing = timing->playing != 0;
  FPlayed.store(FPosition.Update(answer, pa_timeval_age(&timing->timestamp), FWritten.load()));
}

void PulseStream::PresenceOf(pa_context* AContext, bool AFound, int AEol, Presence& APresence) {
  if (AFound) {
    APresence = Presence::There;
  } else if (AEol < 0) {
    // The server's own answer that it has no such device, or no answer at
    // all (a request that timed out, a connection that broke).
    if (APresence == Presence::Asking)
      APresence = pa_context_errno(AContext) == PA_ERR_NOENTITY ? Presence::Missing : Presence::Unknown;
  } else if (AEol > 0 && APresence == Presence::Asking) {
    APresence = Presence::Missing;
  }
}

void SetOpenStepForTesting(std::function<void(WaveDirection, const std::string&)> AStep) {
  std::lock_guard<std::mutex> lk(gOpenStepMutex);
  gOpenStep = std::move(AStep);
}

void SetReopenStepForTesting(std::function<void(WaveDirection, const std::string&)> AStep) {
  std::lock_guard<std::mutex> lk(gOpenStepMutex);
  gReopenStep = std::move(AStep);
}

void PulseStream::ReopenStep() const {
  std::function<void(WaveDirection, const std::string&)> step;
  {
    std::lock_guard<std::mutex> lk(gOpenStepMutex);
    step = gReopenStep;
  }
  if (step) step(FDir, FOwn);
}

MMRESULT Open(WaveDirection ADirection, const std::string& AName, const TALWaveFormatExtensible& AFormat,
              std::unique_ptr<IWaveStream>& AStream, ServerAnswer& AAnswer) {
  AAnswer = ServerAnswer::None;
  auto s = std::make_unique<PulseStream>(ADirection, AFormat);
  const MMRESULT r = s->Open(AName, AFormat, AAnswer);
  if (r == MMSYSERR_NOERROR) AStream = std::move(s);
  return r;
}

}  // namespace kv::wave::pulse
