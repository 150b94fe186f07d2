// Test support: an in-process loopback backend of the wave calls.
//
// Test code installs it with InstallLoopback; from then on every wave call
// runs on its device tables, and through a call tap (WaveCallTap.h) that
// answers its faults and keeps its log, until RemoveLoopback.  It offers:
// - device tables per direction, with the wave mapper's device, supported
//   rates, widths and channel counts, exclusive devices (a second open
//   answers MMSYSERR_ALLOCATED), and a device buffer size;
// - a clock: stepped (time moves only by Advance / Run) or real time;
// - devices that play and record in time: an output consumes frames at its
//   rate (a header completes once its frames fit the device buffer of
//   BufferFrames frames; with 0, once they have been played), an input
//   captures frames at its rate from a signal, from a paired output, or
//   silence;
// - pair mode: what an output device plays comes back on an input device
//   after a set delay (frames converted to the input's width and channels,
//   sampled at the input's rate; several streams on one output add up);
// - device clocks off by a given number of parts per million (ClockPpm):
//   such a device plays and records that much faster or slower;
// - devices that keep no time at all (Unpaced): they take and give frames
//   as fast as they are asked, as ALSA's null device does;
// - output streams that tend what their device holds once nothing is
//   queued (IWaveStream::Tend: until it has played out, a stall bound, or
//   Interrupt), and devices whose position moves only in those calls;
// - captured frames lost on their way, as a sound server reports it
//   (DropInputFrames);
// - faults per call (answer a chosen code once or always) and per device
//   (streams fail after open; opens answer MMSYSERR_NODRIVER), and stalls
//   (a device, or its server, that stops answering: its streams stand still
//   and fail after kStallBound of loopback time, its opens wait; a stream
//   that failed so is still whole, and comes back (IWaveStream::Revive) once
//   the device answers again, while a failed device's streams are gone;
//   its opens may give up after a time, as a backend's own time-out does),
//   and servers gone (killed, not started again: nothing to ask);
// - devices unplugged and plugged again, and streams moved by another
//   program, as a sound server reports them (IWaveStream::RunsOn);
// - a log of every call with its answer, and a record of what each output
//   device played (a device may keep none, for long runs).
//
// Times are counted in ticks of 1/28224000 s, a whole number of ticks for
// one frame at every common rate (8000 to 192000 Hz, 11025 family included),
// so that stepped runs are exact.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "devices/wave/WaveBackend.h"
#include "devices/wave/WaveCallTap.h"

namespace kv::wave {

struct TLoopbackDevice {
  static constexpr uint32_t kDefaultBufferFrames = 1024;

  std::string Name;
  std::vector<uint32_t> Rates;                 // supported rates; empty: every rate the layer accepts
  std::vector<uint16_t> Bits{8, 16, 24, 32};   // supported container widths
  uint16_t MaxChannels = 2;
  bool Exclusive = false;                      // one open stream at a time
  uint32_t BufferFrames = kDefaultBufferFrames; // output: frames the device holds beyond what it plays
  int32_t ClockPpm = 0;                        // the device's clock runs this many parts per million fast
                                               // (negative: slow) against the loopback's clock
  bool RecordPlayed = true;                    // output: keep what is played for Played (off for long runs)
  bool PositionInCalls = false;                // output: the position a stream tells is as of the I/O
                                               // thread's last call into it (Transfer, Tend), as a sound
                                               // server's timing answers come in on the stream's own loop
  bool Unpaced = false;                        // the device keeps no time, as ALSA's null device: an
                                               // output takes every frame at once, an input gives as many
                                               // as asked for at once (what the clock says is ignored)
};

struct TLoopbackConfig {
  std::vector<TLoopbackDevice> Outputs;
  std::vector<TLoopbackDevice> Inputs;
  int DefaultOutput = 0;  // device the wave mapper opens; -1: none (the mapper answers MMSYSERR_NODRIVER)
  int DefaultInput = 0;
  bool SteppedClock = true;
  // How long a handle runs without a lost device before it opens the device
  // again (IWaveBackend::RecoveryInterval).
  std::chrono::milliseconds RecoveryInterval{250};
};

// One output "Loopback Out" and one input "Loopback In", stepped clock.
TLoopbackConfig DefaultLoopbackConfig();

// Signal of an unpaired input: fills AFrames frames of AFormat starting at
// frame AFirstFrame of the capture (0 at each start).  Runs on the capturing
// handle's I/O thread, outside the loopback's lock.
using TInputSignal = std::function<void(const TALWaveFormatExtensible& AFormat, uint64_t AFirstFrame,
                                        uint8_t* AOut, size_t AFrames)>;

enum class TFaultMode : uint8_t { Once, Always };

class TWaveLoopback final : public IWaveBackend {
public:
  static constexpr int64_t kTicksPerSecond = 28224000;
  static constexpr int64_t FrameTicks(uint64_t AFrames, uint32_t ARate) {
    uint64_t p = 0;
    if (!__builtin_mul_overflow(AFrames, static_cast<uint64_t>(kTicksPerSecond), &p)) return static_cast<int64_t>(p / ARate);
    return static_cast<int64_t>(static_cast<__int128>(AFrames) * kTicksPerSecond / ARate);
  }
  static constexpr int64_t DurationTicks(std::chrono::nanoseconds AValue) {
    return static_cast<int64_t>(static_cast<__int128>(AValue.count()) * kTicksPerSecond / 1000000000);
  }

  explicit TWaveLoopback(TLoopbackConfig AConfig);
  ~TWaveLoopback() override;
  TWaveLoopback(const TWaveLoopback&) = delete;
  TWaveLoopback& operator=(const TWaveLoopback&) = delete;

  // Replaces a device table (seen by the next device count).
  void SetDevices(WaveDirection ADirection, std::vector<TLoopbackDevice> ADevices, int ADefault);

  // Clock.  Advance moves a stepped clock (outputs consume at once; I/O
  // threads are woken); Settle waits until every I/O thread of the layer is
  // blocked again (SettleCallbacks: and every callback record the sound
  // components' threads took has been handled); Run advances by ASteps of
  // AStep, settling after each.
  int64_t Now() const;
  void Advance(int64_t ATicks);
  void Advance(std::chrono::nanoseconds ADuration) { Advance(DurationTicks(ADuration)); }
  void AdvanceFrames(uint64_t AFrames, uint32_t ARate) { Advance(FrameTicks(AFrames, ARate)); }
  bool Settle(std::chrono::milliseconds ATimeout = std::chrono::seconds(30));
  bool SettleCallbacks(std::chrono::milliseconds ATimeout = std::chrono::seconds(30));
  bool Run(std::chrono::nanoseconds ADuration, std::chrono::nanoseconds AStep = std::chrono::milliseconds(1));

  // Pair mode: what output device AOutput plays is captured by input device
  // AInput ADelayTicks later.  AOutput -1 unpairs AInput.
  void Pair(int AOutput, int AInput, int64_t ADelayTicks);
  void Pair(int AOutput, int AInput, std::chrono::nanoseconds ADelay) { Pair(AOutput, AInput, DurationTicks(ADelay)); }
  void SetInputSignal(int AInput, TInputSignal ASignal);
  // AFrames frames input device AInput captures are lost, from frame
  // AAtFrame of its stream on (counted from the stream's start as the input
  // signal's frames are; 0: its next frame), as a sound server loses
  // captured sound its client did not take in time: its stream's transfer
  // ends there and reports the loss (TransferStatus::Gap), and the capture
  // goes on with the frame after them.
  void DropInputFrames(int AInput, uint64_t AFrames, uint64_t AAtFrame = 0);

  // Faults.  FailCall: the next call (or every call) of ACall answers
  // AResult without running (for the device counts: the count answered).
  // FailDevice: open streams of the device fail, and so do its opens, until
  // it is restored.
  void FailCall(WaveCall ACall, MMRESULT AResult, TFaultMode AMode = TFaultMode::Once);
  void FailDevice(WaveDirection ADirection, int ADevice, bool AFailed = true);
  // StallDevice: the device stops answering until it is let go (false): its
  // streams move nothing (and fail after kStallBound), its opens wait; with
  // AOpenGiveUp, an open gives up once it has waited that long (loopback
  // time), as a backend's own time-out: MMSYSERR_NODRIVER, nobody answered
  // (detail::NoteOpenUnanswered, "the sound server does not answer").
  void StallDevice(WaveDirection ADirection, int ADevice, bool AStalled = true,
                   std::chrono::milliseconds AOpenGiveUp = std::chrono::milliseconds(0));
  // GoneServer: the device's sound server is gone (killed, not started
  // again) until it is back (false): the device is not listed, an open of
  // it answers MMSYSERR_NODRIVER at once with no server to ask
  // (detail::NoteOpenFailure, "no sound server answered"), and its streams
  // fail and are gone (not because their device went).
  void GoneServer(WaveDirection ADirection, int ADevice, bool AGone = true);
  // UnplugDevice: the device is not there (a USB card unplugged, a sink
  // unloaded) until it is plugged again (false): it is not listed (the
  // other devices keep their places), an open of it answers
  // MMSYSERR_NODRIVER as a server without it does (detail::NoteDeviceMissing),
  // and its streams fail as lost because their device went
  // (IWaveStream::DeviceWent), as a server's stream moved away.
  void UnplugDevice(WaveDirection ADirection, int ADevice, bool AUnplugged = true);
  // MoveStreams: another program moves every stream of device AFrom to
  // device ATo (a desktop's mixer): they play or record there from then on,
  // tell it (IWaveStream::RunsOn), and an input's next transfer says the
  // capture is not whole across the move.
  void MoveStreams(WaveDirection ADirection, int AFrom, int ATo);
  void ClearFaults();

  // The tap's side: the fault set for ACall, if any (true: answer AResult),
  // and the log of every call answered.
  bool InjectFault(WaveCall ACall, MMRESULT& AResult);
  void LogCall(const WaveCallRecord& ARecord);

  // Call log.
  std::vector<WaveCallRecord> Calls() const;
  std::vector<WaveCall> CallSequence() const;
  void ClearCalls();

  // What an output device played (frames handed out by its streams, in the
  // order played; underruns are not recorded but counted).
  std::vector<uint8_t> Played(int AOutput) const;
  void ClearPlayed(int AOutput);
  // Played and ClearPlayed at once: nothing played meanwhile is lost.
  std::vector<uint8_t> TakePlayed(int AOutput);
  uint64_t UnderrunFrames(int AOutput) const;
  int OpenStreams(WaveDirection ADirection, int ADevice) const;
  // Opens of devices the layer asked for (the wave mapper's included).
  int OpenAttempts() const;

  // IWaveBackend.
  std::vector<WaveDeviceEntry> Enumerate(WaveDirection ADirection) override;
  MMRESULT Open(WaveDirection ADirection, const WaveDeviceEntry* ADevice, const TALWaveFormatExtensible& AFormat,
                std::unique_ptr<IWaveStream>& AStream) override;
  std::unique_ptr<IWaveStream> OpenNull(WaveDirection ADirection, const TALWaveFormatExtensible& AFormat) override;
  std::string MapperName(WaveDirection) override { return "Loopback mapper"; }
  // The wave mapper waits on the default device.
  WaveConnection ConnectionOf(WaveDirection ADirection, const WaveDeviceEntry* ADevice) override;
  std::chrono::milliseconds RecoveryInterval() const override { return FRecoveryInterval; }

  struct State;

private:
  std::shared_ptr<State> FState;
  std::chrono::milliseconds FRecoveryInterval;
};

// Makes the wave calls run on a new loopback, with its faults and log; returns it.
std::shared_ptr<TWaveLoopback> InstallLoopback(TLoopbackConfig AConfig = DefaultLoopbackConfig());
// Back to the system's backends.
void RemoveLoopback();

}  // namespace kv::wave
