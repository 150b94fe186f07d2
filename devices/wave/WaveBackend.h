// What the wave calls stand on: a backend enumerates devices and opens
// streams; a stream moves whole frames between the caller's headers and a
// device, driven by the handle's own I/O thread.
//
// The calls of WaveApi.h keep every guarantee themselves (registry, header
// queue, callbacks outside locks, reset and close order, recovery after a
// device error, bounds on opens and listings); a backend only has to block
// in Transfer until the frames are handed over or captured, return promptly
// after Interrupt, and give up (Failed) on a device that stops answering.
// An output stream whose position and stall check move only while the I/O
// thread calls it (a sound server's timing answers come in on the stream's
// own loop) does that work in Tend too: the layer keeps calling Tend while
// nothing is queued and the device still holds frames, so that no wait in
// the road depends on a transfer that nobody will start.  A stream that
// failed only because its device went silent, but is still whole (a sound
// server stopped, its connection and stream kept), may say so (Revive): the
// layer then keeps it aside and takes it back once the device answers,
// rather than opening the device again.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "devices/wave/WaveApi.h"

namespace kv::wave {

enum class WaveDirection : uint8_t { Output, Input };

// One device of an enumeration.
struct WaveDeviceEntry {
  std::string Name;        // UTF-8, as the system shows it
  std::string Address;     // the backend's own address (sink name, "plughw:0,0", ...)
  int Backend = 0;         // the backend's own tag (sub-backend, table index)
  uint16_t Channels = 2;
  bool IsDefault = false;  // the device the wave mapper opens
};

// What a call waits on: one device, or a sound server that all its devices
// share.  The layer counts the calls that do not answer per connection
// (Key), and names it in an open's failure (Words: "the sound server").
struct WaveConnection {
  std::string Key;
  std::string Words;
};

enum class TransferStatus : uint8_t {
  Complete,     // all bytes transferred
  Interrupted,  // Interrupt() was called (ADone tells how far it got)
  StillHolding, // Tend only: its wait ran out while the device still holds frames
  Failed,       // the device is gone, broken or no longer answering (no progress
                // for kStallBound while running); the layer stops using the stream
  Gap           // Transfer only, input: the device lost captured frames here (its
                // sound server dropped or skipped them, an overrun recovered in
                // place): the ADone bytes before were captured whole, and the next
                // Transfer starts after the loss
};

// A running stream whose device moves nothing for this long counts as lost.
inline constexpr std::chrono::milliseconds kStallBound{1000};

// The device a stream runs on, as its device's server reports it
// (IWaveStream::RunsOn).
struct WaveStreamDevice {
  std::string Address;  // the backend's address of the device (sink name); empty: not told
  std::string Name;     // its description, as the server names it (empty: not told)
  uint32_t Moves = 0;   // moves of the stream the stream followed (see RunsOn)
};

// What a stream that failed can still be (IWaveStream::Revive).
enum class Revival : uint8_t {
  Gone,    // lost for good (its connection or stream broke, its device went):
           // the layer closes it
  Silent,  // it failed only because its device said nothing, and it is still
           // whole; nothing has come from the device since: ask again later
  Back     // whole, and the device has given a sign of life since it failed
           // (a frame moved, an answer to a request that really succeeded):
           // the stream can go on where it stood
};

class IWaveStream {
public:
  virtual ~IWaveStream() = default;
  // I/O thread only.  Output: hands ABytes (whole frames) from AData to the
  // device and returns once they are accepted; input: fills ABytes with
  // captured frames.  ADone: bytes moved, whole frames.
  virtual TransferStatus Transfer(uint8_t* AData, size_t ABytes, size_t& ADone) = 0;
  // I/O thread only.  Output: play (true) or hold (false); input: capture or
  // stop.  A new output stream plays, a new input stream is stopped.
  virtual void SetRunning(bool ARunning) = 0;
  // I/O thread only.  Drops what the device holds: output frames not yet
  // played, input frames captured but not yet read.
  virtual void Discard() = 0;
  // Any thread: a Transfer in progress, or else the next one, returns
  // Interrupted soon.
  virtual void Interrupt() = 0;
  // I/O thread only, output: nothing more is queued for now; what the device
  // holds must play out (no waiting for more data to start or go on).
  virtual void Idle() {}
  // I/O thread only, output, running, after Idle while nothing is queued:
  // the device's own work while it plays out what it holds, so that its
  // position (Played) moves on and a device that stops answering is found
  // (after kStallBound, as a transfer finds it).  Waits at most AMaxWait,
  // less after Interrupt.  Complete: nothing left to tend (the device has
  // played what it was handed, or its position moves without the I/O
  // thread: the default); StillHolding: the wait ran out and the device
  // still holds frames: tend again while nothing is queued; Interrupted:
  // Interrupt was called; Failed: the device is lost.
  virtual TransferStatus Tend(std::chrono::milliseconds AMaxWait) {
    (void)AMaxWait;
    return TransferStatus::Complete;
  }
  // Any thread, output: how many of the AHanded frames handed over so far
  // (by Transfer) the device has played, as of the I/O thread's last call
  // into the stream at the latest (Transfer, Tend); never more than AHanded
  // and never less than an earlier answer.  The default: everything handed
  // over.
  virtual uint64_t Played(uint64_t AHanded) { return AHanded; }
  // Any thread: the frames the device moves at a time as it last told them
  // (a sound server's output request or capture fragment, as the server
  // granted them); 0 when it does not tell (the default).
  virtual uint32_t PieceFrames() const { return 0; }
  // Any thread: the device the stream runs on now, as its device's server
  // last told it: at the open, and after every move of the stream by the
  // server, by another program (a desktop's mixer) or because its device
  // went.  A stream follows a move (it counts it in Moves and goes on,
  // reporting the new device) unless it was opened on a device named and
  // that device is no longer there: then the stream has lost its device
  // (DeviceWent) and fails; or the server made the move because its
  // default changed: then the stream goes back to the device it was opened
  // on, reporting no move.  What the server moved it to is never played or
  // recorded meanwhile, as far as the server lets it be stopped at once.
  // The default: nothing told (the device it was opened on).
  virtual WaveStreamDevice RunsOn() const { return {}; }
  // Any thread: the stream failed because its device is not there any more
  // (its server moved it away as the device went, or said so): the device
  // is missing, not silent.  The default: never.
  virtual bool DeviceWent() const { return false; }
  // I/O thread only, after a Transfer or Tend that answered Failed: whether
  // the stream can go on.  Never waits on the device: it looks at what has
  // come in since and, while nothing has, may ask the device for a sign of
  // life without waiting for the answer.  Back from it, the stream has
  // forgotten its failure and goes on as it stood (what it holds still
  // there, its own counts going on); once it answered Gone it is never asked
  // again.  The default: Gone.
  virtual Revival Revive() { return Revival::Gone; }
};

class IWaveBackend {
public:
  virtual ~IWaveBackend() = default;
  // Devices of one direction, in device-number order (on a helper thread,
  // like Open).
  virtual std::vector<WaveDeviceEntry> Enumerate(WaveDirection ADirection) = 0;
  // Opens a stream on ADevice (nullptr: the wave mapper) with a format the
  // layer has already checked for consistency.  Answers a result code; a
  // failure may be explained in words with detail::NoteOpenFailure.  Runs on
  // a helper thread that a caller waits for at most kWaveAnswerBoundMs (or
  // not at all: the open that does not wait, a handle's recovery).
  virtual MMRESULT Open(WaveDirection ADirection, const WaveDeviceEntry* ADevice,
                        const TALWaveFormatExtensible& AFormat, std::unique_ptr<IWaveStream>& AStream) = 0;
  // A stream without a device, paced by this backend's clock: output drops
  // the frames, input records silence.  Used after a device error.
  virtual std::unique_ptr<IWaveStream> OpenNull(WaveDirection ADirection, const TALWaveFormatExtensible& AFormat) = 0;
  // Product name answered for the wave mapper's capabilities.
  virtual std::string MapperName(WaveDirection) { return "Wave mapper"; }
  // The connection an open of ADevice (nullptr: the wave mapper) and that
  // device's stream wait on.  By default every device is a connection of
  // its own ("the device"), and so is the wave mapper.
  virtual WaveConnection ConnectionOf(WaveDirection ADirection, const WaveDeviceEntry* ADevice) {
    const std::string side = ADirection == WaveDirection::Output ? "out:" : "in:";
    if (!ADevice) return WaveConnection{side + "(wave mapper)", "the device"};
    return WaveConnection{side + (ADevice->Address.empty() ? ADevice->Name : ADevice->Address), "the device"};
  }
  // The connection a listing waits on; by default one of its own.
  virtual WaveConnection ListingConnection() { return WaveConnection{"(listing)", "the device list"}; }
  // How long a degraded stream runs before the layer tries the device again.
  virtual std::chrono::milliseconds RecoveryInterval() const { return std::chrono::milliseconds(1000); }
};

// The backends the calls use.  nullptr restores the system's (sound server,
// then ALSA).  Handles already open stay on the backend that opened them.
void SetBackendForTesting(std::shared_ptr<IWaveBackend> ABackend);
std::shared_ptr<IWaveBackend> CurrentBackend();

namespace detail {
// Activity of the layer's I/O threads: a thread counts as busy from the
// moment work is handed to it until it blocks again (on its queue or on a
// backend wait that reports itself idle).
void IoBusy() noexcept;
void IoIdle() noexcept;
// Waits until no I/O thread is busy (and, with ACallbacks, no callback a
// component handed to a thread of its own is still queued or running);
// false after ATimeout.
bool WaitIoSettled(std::chrono::milliseconds ATimeout, bool ACallbacks = false);
// A component's thread took a callback record / finished with it.
void CallbackQueued() noexcept;
void CallbackDone() noexcept;

// Called by a backend inside Open: why the open fails, in words ("no sound
// server answered", "no such device", ...).  The open call hands it to
// waveGetLastOpenFailure of its caller.  Inside Enumerate: why the list
// lacks devices ("no sound server answered"), for waveOutGetListNote.
void NoteOpenFailure(std::string AWords);
// Inside Open, besides the words: the device's server answered that the
// device is not there (it lists no such device), as opposed to an open that
// found no server, or a device that did not answer.  Taken by
// TakeDeviceMissing (a failure noted with NoteOpenFailure or
// NoteOpenUnanswered afterwards clears it).
void NoteDeviceMissing();
bool TakeDeviceMissing();
// Inside Open: the device (or its server) said nothing and the backend gave
// up waiting on its own (a time-out of its connection): the failure counts
// as no answer (WAVEOPENFAILURE::Unanswered), in AWords.
void NoteOpenUnanswered(std::string AWords);
// The words noted on this thread since the last take (empty when none), and
// whether they say that nobody answered.
std::string TakeOpenFailureNote();
bool TakeOpenUnanswered();

// Frame layout of a checked format.
struct FrameLayout {
  uint32_t Rate = 0;
  uint16_t Channels = 0;
  uint16_t Bits = 0;        // container bits: 8, 16, 24 or 32
  uint32_t BlockAlign = 0;  // bytes per frame
  uint8_t Silence = 0;      // byte value of silence (0x80 for 8 bits)
};
// Checks a format as the open calls accept it (PCM or extensible PCM, 1..32
// channels, 8/16/24/32-bit containers, consistent block align, rate
// 1000..384000).  MMSYSERR_NOERROR or WAVERR_BADFORMAT.
MMRESULT CheckFormat(const TALWaveFormatExtensible& AFormat, FrameLayout& ALayout);
FrameLayout LayoutOf(const TALWaveFormatExtensible& AFormat);

// UTF-8 to UTF-16, at most AMaxUnits units, never splitting a pair.
std::u16string ToUtf16(const std::string& AText, size_t AMaxUnits);
// Capability names of a device list: each cut to 31 units; a name equal to
// an earlier one gets " #2", " #3", ... so that every name selects its device.
std::vector<std::u16string> CapabilityNames(const std::vector<WaveDeviceEntry>& ADevices);
}  // namespace detail

}  // namespace kv::wave
