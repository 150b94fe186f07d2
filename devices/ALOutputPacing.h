// The sound output's pacing as values.  TALOutputPacing holds the prefill,
// the frames written to the device, the frames of the blocks still queued,
// the level the pacing keeps and the frames dropped, and takes the
// decisions (blocks to ask for on a completion or a start of pumping,
// blocks to drop from the queue); TALAskedBlocks counts the blocks asked
// for upstream and what came of them.
//
// Frames in flight are the frames written to the device and not yet
// consumed by it (written less the device's position, never below 0) plus
// the frames of the queued blocks.  While the output paces its stream, a
// completion asks upstream for (PumpsForCompletion):
// - one block while the prefill runs, or without a level;
// - else, when the headers still at the device (a block each), the blocks
//   owed and the queued frames come to twice the level, none, whatever the
//   position says: a device that keeps no time (its position at once past
//   everything written, its completions waiting to be handled) would
//   otherwise have each of its completions ask again and multiply them;
// - else the deficit to the level in blocks, rounded to the nearest, at
//   most kMaxPumpsPerCompletion (a completion handled late, on a busy
//   machine, still asks for what the position says is missing);
// - and, whatever the two rules before say, at least one when the device
//   is about to run dry (no header left at it, nothing queued): no other
//   completion would come to ask.  Past the bound it is exactly one, so
//   that a device that keeps no time, running dry at every completion,
//   asks for no more than it plays.
// Blocks in flight beyond the level by more than kTrimBlocks blocks are
// dropped from the queue's head, but never the last block queued: a
// completion that found it queued asked for none, counting on the
// completion that block brings.
//
// Blocks owed.  A producer may answer late (its block sent by another
// thread) while the completions ask again, so the asks not answered yet
// count against the bound, and only blocks that came beyond what was
// asked for may be dropped from the queue.  An ask may also never be
// answered (a producer switched off, an input taken from the mixer, a stop
// between the ask and its block): each ask is owed for more than
// kOwedLifetime (one second) and at most twice that, then forgotten, so
// that lost asks never hold the bound shut for good.  A block that comes
// answers the newest ask owed, so that a lost ask keeps its age while
// blocks keep coming.  A producer that stays behind for more than a second
// (as many asks owed all that time) looks like one that lost them: the
// blocks that then come count as come beyond the asks.  A new stream
// forgets the asks.
//
// Invariant of TALOutputPacing, checked after every change in every build (a few comparisons
// under a section already held); a change that breaks it is a fault of this
// unit, reported on stderr before the program aborts:
// - Queued() >= 0: it counts the frames of the blocks in the queue;
// - the level is 0 while the prefill runs; when the prefill ends it is the
//   frames written by then (what the prefill put at the device, not what is
//   still queued), so Level() <= Written() until the next reset of the
//   device;
// - a prefill that is over counts no more milliseconds: PrefillMilliseconds()
//   stays what it was when the prefill ended.
//
// Threads: the values have no lock of their own.  TALAudioOut keeps them
// under its pacing section and calls them from the sender's thread (a block queued, the
// prefill ended by a short stream's stop), from the thread that dispatches
// the queue under the component's write section (blocks written, dequeued
// or dropped, starts of pumping), from the wave callback thread (pumps per
// completion) and from the main thread (open, flush, enable, an open taken
// from the background).  The section is innermost: nothing is called out of
// the values, and the device's position and the time come in as arguments.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace kv {

class TALOutputPacing {
public:
  // Blocks in flight above the level that are dropped from the queue.
  static constexpr int kTrimBlocks = 4;
  // Most blocks asked for on one completion.
  static constexpr int kMaxPumpsPerCompletion = 3;

  // ---- changes

  // A new prefill on the device as it is (a start, an enable, an open taken
  // from the background):
  // nothing counted yet, no level.
  void RestartPrefill();
  // The device was opened or reset: its position starts again at 0.
  void DeviceReset();
  // Playback started without a prefill: no level, one block per completion.
  void SkipPrefill();
  // A block of AFrames frames entered the queue / left it to be dispatched.
  void BlockQueued(uint32_t AFrames);
  void BlockDequeued(uint32_t AFrames);
  // The queue was emptied.
  void QueueCleared();
  // A block of AFrames frames at ARate Hz was written to the device.  While
  // the prefill runs it counts its whole milliseconds (AFrames * 1000
  // divided by the rate, the fraction lost; the product in 64 bits, so that
  // no block size wraps it); true when the count now exceeds APrefillMs: the
  // caller starts playback, then calls EndPrefill.
  bool BlockWritten(uint32_t AFrames, uint32_t ARate, uint32_t APrefillMs);
  // The prefill is over: the frames written so far are the level.
  void EndPrefill();
  // Drops the queued block of AFrames frames at the queue's head when the
  // frames in flight (AInFlight, lowered by the blocks dropped before it)
  // exceed the level by more than kTrimBlocks such blocks and other queued
  // blocks remain after it; true when dropped (AInFlight and the queued
  // frames then count it no more).
  bool TrimBlock(int64_t& AInFlight, uint32_t AFrames);
  // Frames a closed device dropped (its count ends with it).
  void DeviceClosed(uint64_t ADroppedFrames);

  // ---- decisions

  // Frames in flight with the device at APosition.
  int64_t InFlight(uint64_t APosition) const;
  // Blocks to ask for when a completion of AFrames frames leaves AHeadersLeft
  // headers at the device, at APosition: one while the prefill runs or
  // without a level; none when AHeadersLeft blocks of AFrames, AOwed blocks
  // asked for and not come yet and the queued frames come to twice the
  // level; else the deficit to the level in blocks (rounded to the nearest,
  // at most kMaxPumpsPerCompletion).  When nothing is left at the device or
  // queued, at least one all the same, and exactly one past the bound.
  int PumpsForCompletion(uint32_t AFrames, size_t AHeadersLeft, uint64_t APosition, uint64_t AOwed = 0) const;
  // Blocks to ask for when pumping starts: two with a prefill, one without.
  static int PumpsForStart(uint32_t APrefillMs) { return APrefillMs > 0 ? 2 : 1; }
  // Playback runs with nothing at the device and nothing queued: no
  // completion will come to ask for a block.
  bool Starved(size_t AHeadersAtDevice) const;
  // Blocks may be dropped from the queue: the prefill is over, there is a
  // level and something is queued.
  bool Trims() const;

  // ---- state

  bool PrefillDone() const noexcept { return FPrefillDone; }
  int64_t PrefillMilliseconds() const noexcept { return FPrefillMs; }
  int64_t Level() const noexcept { return FLevel; }
  uint64_t Written() const noexcept { return FWritten; }
  int64_t Queued() const noexcept { return FQueued; }
  // Frames dropped from the queue, and those plus what closed devices and
  // the open one (ADeviceDropped) dropped.
  uint64_t Trimmed() const noexcept { return FTrimmed; }
  uint64_t Dropped(uint64_t ADeviceDropped) const noexcept { return FClosedDropped + ADeviceDropped + FTrimmed; }
  bool Valid() const noexcept;

private:
  // After every change: Valid(), or the report and the abort.
  void Check() const noexcept;

  bool FPrefillDone = false;
  int64_t FPrefillMs = 0;      // whole milliseconds written since the prefill began
  int64_t FPrefillEndMs = 0;   // FPrefillMs when the prefill ended
  uint64_t FWritten = 0;       // frames written since the device was opened or reset
  int64_t FQueued = 0;         // frames of the blocks in the queue
  int64_t FLevel = 0;          // frames in flight the pacing keeps; 0: none
  uint64_t FTrimmed = 0;       // frames dropped from the queue
  uint64_t FClosedDropped = 0; // frames dropped by the devices closed so far
};

// Blocks asked for upstream and what came of them: the asks still owed a
// block (each forgotten more than kOwedLifetime after it was made, and
// twice that at the latest),
// the blocks in the queue and, of those, the ones that came beyond what was
// asked for.  Times come in as arguments (the steady clock's, in the
// output).  Asks are kept in two generations of kOwedLifetime each: those
// of the generation before the current one are forgotten when the next
// begins.
class TALAskedBlocks {
public:
  using TClock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kOwedLifetime{1000};

  // One block asked for at ANow.
  void Asked(TClock::time_point ANow);
  // A block entered the queue at ANow: it answers the newest ask owed, or
  // came beyond them.
  void Came(TClock::time_point ANow);
  // The oldest block left the queue to be written.
  void Left();
  // One of the blocks that came beyond the asks was dropped from the queue.
  void Dropped();
  // The queue was emptied.
  void Cleared();
  // A new stream: what the stream before asked for is not owed to it.
  void ForgetOwed();

  // Asks owed a block at ANow (not before the last change's time).
  uint64_t Owed(TClock::time_point ANow) const;
  uint32_t Queued() const noexcept { return FQueued; }
  uint32_t Unasked() const noexcept { return FUnasked; }

private:
  // The generations as they are at ANow.
  void Age(TClock::time_point ANow);

  uint64_t FOlder = 0;               // asks of the generation before the current one
  uint64_t FNewer = 0;               // asks of the current generation
  TClock::time_point FNewerSince{};  // when the current generation began
  uint32_t FQueued = 0;              // blocks in the queue
  uint32_t FUnasked = 0;             // of those, come beyond what was asked for
};

}  // namespace kv
