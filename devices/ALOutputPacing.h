// The sound output's pacing state as a value: the prefill, the frames
// written to the device, the frames of the blocks still queued, the level
// the pacing keeps and the frames dropped, with the decisions taken from
// them (blocks to ask for on a completion or a start of pumping, blocks to
// drop from the queue).
//
// Frames in flight are the frames written to the device and not yet
// consumed by it (written less the device's position, never below 0) plus
// the frames of the queued blocks.  While the output paces its stream, each
// completion asks upstream for as many blocks as bring the frames in flight
// back to the level (rounded to the nearest block, at most
// kMaxPumpsPerCompletion), and one when the device is about to run dry
// (nothing left at it and nothing queued); none while the headers still at
// the device (a block each), the blocks asked for and not come yet and the
// queued blocks hold twice the level,
// whatever the position says, so that a device that keeps no time (its
// position at once past everything written, its completions waiting to be
// handled) does not multiply them (a completion handled late, on a busy
// machine, still asks for what the position says is missing); blocks in flight beyond the level
// by more than kTrimBlocks blocks are dropped from the queue's head, but
// never the last block queued: a completion that found it queued asked for
// none, counting on the completion that block brings.
//
// Invariant, checked after every change in every build (a few comparisons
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
// Threads: the value has no lock of its own.  TALAudioOut keeps it under its
// pacing section and calls it from the sender's thread (a block queued, the
// prefill ended by a short stream's stop), from the thread that dispatches
// the queue under the component's write section (blocks written, dequeued
// or dropped, starts of pumping), from the wave callback thread (pumps per
// completion) and from the main thread (open, flush, enable, retry).  The
// section is innermost: nothing is called out of the value, and the device's
// position comes in as an argument.
#pragma once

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

  // A new prefill on the device as it is (a start, an enable, a retry):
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
  // level; else the deficit to the level in blocks
  // (rounded to the nearest, at most kMaxPumpsPerCompletion), and at least
  // one when nothing is left at the device or queued.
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

}  // namespace kv
