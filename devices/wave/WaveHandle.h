// An open wave handle and its I/O thread.
//
// A handle keeps its queued headers in order.  Its I/O thread moves the
// head header's frames through the backend stream and then completes it
// (flags, done / data callback).  Every done / data callback of a handle
// comes from its I/O thread, so they arrive in order and never two at a
// time, and always outside the handle's mutex.
//
// The calls hand requests to the I/O thread under the handle's mutex (M)
// and wake it; reset, pause and restart then wait for it, or act at once
// when called from the handle's own callback (on its I/O thread).
//
// The handle's calls to its stream that may wait on the device (start,
// stop, discard, play out, close) are counted on the device's connection
// (WaveBounded.h): one that comes back later than the bound leaves the
// connection silent for the hold, so whoever waited on it does not wait the
// bound again on the next open or listing.
//
// After a device error (a transfer that fails) the handle goes on with a
// stream of the device's pace without a device (output dropped, input
// silent), so no header stays pending, and tries the device again: an open
// runs on a helper thread while the handle keeps its pace, and the handle
// takes the new stream once the open has answered.  One open at a time;
// the next starts once the last has answered and the backend's recovery
// interval has passed since it started, so that while a server does not
// answer an open is nearly always out and the handle takes the device back
// as soon as it answers.
//
// A stream that failed only because its device said nothing, and is still
// whole (IWaveStream::Revive), is kept aside meanwhile rather than closed:
// the I/O thread asks it, without waiting, in every round without the
// device (rounds of at most kDegradedRound), and takes it back as soon as
// the device has given a sign of life, unless an open answered first (the
// stream aside is then closed; an open still out when the stream comes
// back is left to its helper, which closes what it gets).  Taken back, the
// stream lets go of what it still held (counted as dropped when it failed;
// what it played of it meanwhile counts as played after all) and goes on
// with its own counts offset, so that the position runs on across it.
//
// The device a stream runs on (WaveApi.h, "The device a stream runs on").
// After every transfer the I/O thread reads what the stream reports it runs
// on (IWaveStream::RunsOn) and names it as the device list does (the list
// of the last count; the server's description for a device it lacks).  A
// move the stream followed, of a handle of a device named, makes the device
// moved to the handle's own: the device it opens when it tries its device
// again.  A stream that failed because its device went (DeviceWent), and a
// try of the device that its server answers with no such device
// (TakeDeviceMissing), make the own device missing: the handle counts the
// frames it runs without it, at its pace, while the last answer of the
// device's server said so and no try has gone unanswered past the bound;
// a try that finds no server, or that is not answered, pauses the count,
// and the device opening ends it.  Once the count reaches the device wait
// (DeviceWaitMs), a try that finds the device missing is followed at once
// by an open of the wave mapper, whose stream the handle takes in the
// device's place (InPlace); meanwhile, and in place, the handle goes on
// trying its own device every recovery interval and takes it back as soon
// as it opens.  A stream in place that the server moves onto the own
// device itself (back, as its default) runs on its own device: the handle
// says so (DeviceState) until its own try takes the device back.  How a
// handle stands on its own device goes into the next handle of it when
// kept (KeptStanding, CarryStanding: WAVE_DEVICE_KEEP, WaveOpen.h).  A try
// that the own device, there again, answers by refusing the handle's
// format is told once (WOM_DEVICE_REFUSED / WIM_DEVICE_REFUSED) and stands
// in Refused until a try opens it or finds it missing again.
//
// An output whose queue has run out tends its stream while the device still
// holds frames (IWaveStream::Tend): the position moves on and a device that
// stops answering is found without a transfer; a header written meanwhile
// interrupts the tending.
//
// Position: frames handed to the current stream less those it still holds,
// plus what earlier streams of the handle consumed; a reset starts it at 0.
// Dropped: frames handed over that never sounded (output) or recorded as
// silence (input) while the device was lost.  Overrun (input): frames the
// device captured while no header was queued; they are read and let go, so
// that the next header starts at the newest frame, as a device whose
// buffer overflows.
//
// Gaps (input): once a header has taken frames since the start, every loss
// of captured frames (frames let go with no header queued, a loss the
// stream reports, the device lost or back) marks the header that takes the
// first frame after it (WHDR_GAP).  A header part filled when the loss
// comes lets its frames go (counted with Overrun) and fills again from its
// start, so that no header holds frames from both sides of a loss.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "devices/wave/WaveBounded.h"

namespace kv::wave::detail {

// The longest transfer of a handle without its device: how often it asks
// the stream it keeps aside, and looks for a recovery open's answer.
inline constexpr std::chrono::milliseconds kDegradedRound{20};

// An open's outcome, as a helper hands it back.
struct TOpenOutcome {
  MMRESULT Result = MMSYSERR_ERROR;
  std::unique_ptr<IWaveStream> Stream;  // set exactly when Result is MMSYSERR_NOERROR
  bool Missing = false;                 // the device's server answered that it has no such device
};
// The open of ADevice (empty: the wave mapper) with AFormat, as a helper runs
// it.  AStart: the helper then starts the stream, an output paused and an
// input recording.
std::function<TOpenOutcome()> OpenProc(std::shared_ptr<IWaveBackend> ABackend, WaveDirection ADirection,
                                       std::optional<WaveDeviceEntry> ADevice, const TALWaveFormatExtensible& AFormat,
                                       bool AStart = false);
// An opened stream proves that the connection answers.
bool OpenProof(const TOpenOutcome& AOutcome);
// Closes a stream on a thread of its own (its close may wait on the device),
// counted as I/O activity.
void CloseAside(std::unique_ptr<IWaveStream> AStream);

struct THandle {
  WaveDirection Dir{};
  uintptr_t Id = 0;
  WaveOutProc OutProc = nullptr;
  WaveInProc InProc = nullptr;
  DWORD_PTR Instance = 0;
  TALWaveFormatExtensible Format{};
  FrameLayout Layout;
  std::shared_ptr<IWaveBackend> Backend;
  std::optional<WaveDeviceEntry> Device;  // the own device; empty: the wave mapper
  TCallKey Connection;                    // what the device's stream waits on

  // The device the stream runs on and the own device, as the device list
  // names them (WAVESTREAMINFO::szDevice, szOwnDevice); the I/O thread's,
  // under M.
  std::u16string RunsOnName;
  std::u16string OwnName;
  uint32_t SeenMoves = 0;       // moves of the current stream followed so far
  std::string SeenRunsOn;       // the address and description last named
  std::string SeenDescription;
  uint32_t Moves = 0;           // moves the handle followed
  // The own device is missing: a server said it is not there; the count of
  // frames run without it, whether it runs now (the last answer said so),
  // the frames the try out has waited, and the device wait (ms).
  bool Missing = false;
  bool MissingCounts = false;
  uint64_t MissingFrames = 0;
  uint64_t TryFrames = 0;
  DWORD DeviceWaitMs = WAVE_DEVICE_WAIT_NEVER;
  bool InPlace = false;         // the stream is the wave mapper's, in place of the own device
  bool InPlaceOpen = false;     // the open out (Recovery) is the wave mapper's
  // The own device, there again, refused the handle's format at its last
  // try: the code (0: none) and its words (WAVE_DEVICE_REFUSAL_GET).
  DWORD Refused = 0;
  WAVEOPENFAILURE Refusal;

  std::mutex M;
  std::condition_variable Cv;
  std::unique_ptr<IWaveStream> Stream;  // replaced only by the I/O thread, under M
  bool Degraded = false;
  uint64_t DegradedFrames = 0;  // degraded: frames since the last recovery open started
  std::shared_ptr<THelperResult<TOpenOutcome>> Recovery;  // an open of the device in flight
  // Degraded: the stream that failed, kept while it may come back (the I/O
  // thread's alone), the frames handed to it and, output, what it had
  // played of them when it failed, and how many of its moves the handle
  // had followed then.
  std::unique_ptr<IWaveStream> Aside;
  uint64_t AsideHanded = 0;
  uint64_t AsidePlayed = 0;
  uint32_t AsideSeenMoves = 0;  // its moves the handle had followed
  uint64_t StreamHanded = 0;  // frames handed to the current stream
  int64_t Base = 0;           // what earlier streams consumed, less the position at the last reset
  uint64_t Dropped = 0;
  uint64_t Overrun = 0;       // input: frames read with no header queued, or let go at a gap
  bool Capturing = false;     // input: a header has taken frames since the start or the last reset
  bool GapPending = false;    // input: frames were lost since the last frame a header took
  bool HeadAfterGap = false;  // input: the head header's frames follow a loss
  uint64_t Gaps = 0;          // input: headers marked WHDR_GAP
  uint32_t Recoveries = 0;

  std::deque<WAVEHDR*> Queue;
  size_t HeadOffset = 0;      // bytes of the head header already transferred
  bool Paused = false;        // output
  bool Started = false;       // input
  bool StreamRunning = false; // what the stream was last told
  bool StreamTelling = false; // the I/O thread is telling the stream StreamRunning
  bool Draining = false;      // input: reading without a header
  bool StreamIdle = false;    // output: the stream was told that nothing more is queued
  bool PlayedOut = false;     // output: since then, Tend found nothing more to tend
  bool Tending = false;       // the I/O thread is in the stream's Tend
  uint64_t ResetRequested = 0;
  uint64_t ResetDone = 0;
  bool Closing = false;
  bool IoIdle = false;        // the I/O thread is blocked on Cv
  bool IoEnded = false;

  std::thread Io;
  std::atomic<std::thread::id> IoId{};

  bool OnIoThread() const { return IoId.load() == std::this_thread::get_id(); }
  // A call to the stream, counted on the device's connection unless the
  // stream stands in for a lost device.  On the I/O thread (or once it has
  // ended).
  template <class Proc>
  void StreamCall(Proc AProc) {
    if (Degraded) {
      AProc();
      return;
    }
    TCountedCall call(Connection);
    AProc();
  }
  // Under M: hands work to the I/O thread.
  void Wake();
  // Runs the handle's callback (outside every lock of the layer).
  void Notify(UINT AMsg, WAVEHDR* AHeader);
};

// Registers a handle made of an opened stream, starts its I/O thread and
// answers it (its callback has not run yet: the open message is the
// caller's to send).
std::shared_ptr<THandle> StartHandle(std::shared_ptr<THandle> AHandle);
// The open handle AId of ADirection, or nullptr.
std::shared_ptr<THandle> Lookup(uintptr_t AId, WaveDirection ADirection);
// Under M: AId answers as closed from now on.
void Unregister(uintptr_t AId);

// Under M: the state the caller asked for (output: not paused; input: started).
bool WantRunning(const THandle& AHandle);
// Under M (released around the callbacks): the reset's own work, on the I/O
// thread or from its callback.
void DoReset(THandle& AHandle, std::unique_lock<std::mutex>& ALock);
// Under M: the position (see the top).
uint64_t Position(THandle& AHandle);
// Under M (or before the handle starts): names the device the current
// stream runs on (none while the handle runs without a device): what the
// stream tells, else the own device, or for the wave mapper the default
// device of the list of the last count.
void NameRunsOn(THandle& AHandle);
// Under M: WAVESTREAMINFO::DeviceState and MissingMs.
DWORD DeviceState(const THandle& AHandle);
DWORD MissingMs(const THandle& AHandle);

// How a handle stands on its own device, kept across its close for the
// next open of that device (WAVE_DEVICE_KEEP, WAVE_OPEN_KEPT): its device
// state, whether the missing count runs (the last answer said the device is
// not there), the count and the device wait.
struct TKeptStanding {
  DWORD State = WAVE_DEVICE_OWN;
  bool Counts = false;
  uint64_t MissingMs = 0;
  DWORD DeviceWaitMs = WAVE_DEVICE_WAIT_NEVER;
};
// Under M: how AHandle stands now.
TKeptStanding KeptStanding(const THandle& AHandle);
// Before the handle starts: it stands as AKept says, its stream being a
// stream without a device (WAVE_DEVICE_MISSING: it tries its device at its
// first round) or the wave mapper's (WAVE_DEVICE_IN_PLACE).
void CarryStanding(THandle& AHandle, const TKeptStanding& AKept);
// The device list's name of the device at AAddress (ADirection, of
// ABackend), from the list of the last count; ADescription, else AAddress,
// for a device that list lacks.
std::u16string ListName(const std::shared_ptr<IWaveBackend>& ABackend, WaveDirection ADirection,
                        const std::string& AAddress, const std::string& ADescription);

}  // namespace kv::wave::detail
