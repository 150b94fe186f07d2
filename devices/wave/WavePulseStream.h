// A stream of the sound server through libpulse (the system backend's
// IWaveStream on PulseAudio, or on PipeWire through its PulseAudio
// service): its moving of sound in WavePulse.cpp, the device it runs on and
// the server's moves of it in WavePulseMoves.cpp.
//
// The device a stream runs on.  A stream opened on the server's default
// (no device named: the wave mapper) follows every move, whatever made it.
// A stream opened on a device named stands on that device (its own):
// - a move the server makes because its default changed (the stream ran
//   on the default that was left, and goes to the new one: see
//   WaveServerDefault.h) is undone: the stream opens on its own device
//   again and the moved one goes;
// - a move because its own device went loses the stream for good
//   (DeviceWent);
// - any other move (another program's: a desktop's mixer, pactl) is
//   followed, and the device moved to is its own from then on.
// Until a move is judged, what the server moved the stream to is not its
// own: the stream is held (an output corked, an input's capture let go,
// and the loss reported as a gap once it captures again), from the
// server's first word of it (the move, or the own device's removal, which
// PipeWire's service tells of before its session moves the stream).  Every
// question of the judgement is bounded by the layer's answer bound:
// unanswered, the stream counts as lost to the server's silence (Revive
// asks again), never as having lost its device.
#pragma once

#include <pulse/pulseaudio.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "devices/wave/WaveBounded.h"
#include "devices/wave/WavePulseLoop.h"
#include "devices/wave/WaveServerDefault.h"
#include "devices/wave/WaveServerPosition.h"
#include "devices/wave/WaveSystemBackends.h"

namespace kv::wave::pulse {

using SteadyClock = std::chrono::steady_clock;

class PulseStream final : public IWaveStream {
public:
  PulseStream(WaveDirection ADir, const TALWaveFormatExtensible& AFormat);
  ~PulseStream() override;
  PulseStream(const PulseStream&) = delete;
  PulseStream& operator=(const PulseStream&) = delete;

  MMRESULT Open(const std::string& AName, const TALWaveFormatExtensible& AFormat, ServerAnswer& AAnswer);

  TransferStatus Transfer(uint8_t* AData, size_t ABytes, size_t& ADone) override;
  TransferStatus Tend(std::chrono::milliseconds AMaxWait) override;
  void SetRunning(bool ARunning) override;
  void Discard() override;
  void Interrupt() override;
  void Idle() override;
  uint64_t Played(uint64_t AHanded) override;
  uint32_t PieceFrames() const override { return FPiece.load(std::memory_order_relaxed); }
  WaveStreamDevice RunsOn() const override;
  bool DeviceWent() const override { return FWent.load(); }
  Revival Revive() override;

private:
  // Whether the server has a device of the stream's direction by a name.
  enum class Presence : uint8_t { Asking, There, Missing, Unknown };
  // What a move of a stream of a device named is at (WavePulseMoves.cpp).
  enum class Phase : uint8_t {
    None,       // it runs on its own device
    Judging,    // moved elsewhere: held while the server is asked about its own device and default
    Reopening   // moved because the default changed: held while it opens on its own device again
  };

  // --- WavePulse.cpp: the stream and its sound.
  Presence Look(const std::string& AName);
  // A look-up's answer (a device info's callback): AFound, or AEol.
  static void PresenceOf(pa_context* AContext, bool AFound, int AEol, Presence& APresence);
  // The open's look-up of AName: MMSYSERR_NOERROR when the server has it,
  // else the open's failure (a server that did not answer, or no such
  // device, noted).
  MMRESULT LookUp(const std::string& AName, ServerAnswer& AAnswer);
  // A new stream of the server, connected to ADevice (nullptr: the
  // default), corked from the start when ACorked (an input always is);
  // nullptr when the server refused it at once (pa_context_errno says why).
  pa_stream* Connect(const char* ADevice, bool ACorked);
  // Under the loop: what the stream runs on now; AMoved counts a move.
  void SetRunsOn(const std::string& AAddress, const std::string& AName, bool AMoved);
  void Describe(const std::string& AAddress);
  void Described(const char* AAddress, const char* ADescription);
  bool Good() const;
  pa_buffer_attr Attributes() const;
  TransferStatus Completed(size_t ABytes);
  void ReadPiece();
  void SettleRequest();
  static void Answered(pa_stream*, int ASuccess, void* AThis);
  bool Alive();
  TransferStatus Gap();
  TransferStatus Broken();
  TransferStatus Lose();
  TransferStatus Silent();
  void UpdatePlayed();
  // What came in on the loop meanwhile, read without waiting.
  bool ReadPending();

  // --- WavePulseMoves.cpp: the device the stream runs on.
  // A stream of a device named: watches the server's default and its own
  // device's removal.
  void Watch();
  static void Event(pa_context*, pa_subscription_event_type_t AType, uint32_t AIndex, void* AThis);
  void AskDefault();
  void DefaultIs(const pa_server_info& AInfo);
  void Moved(pa_stream* AStream);
  void Hold();
  void Release();
  void StartJudge();
  void OwnAnswered(pa_context* AContext, bool AFound, int AEol);
  void CancelAsks();
  void MaybeDecide();
  void Decide();
  // The own device went: the stream is lost for good, held as it goes.
  void Went();
  // Every question and the stream being opened again dropped.
  void Forget();
  // I/O thread, each round of a transfer or Tend, and in Revive: the
  // bounds of a hold and of its questions, and the steps no callback may
  // take (opening the stream again).
  void Settle();
  void StartReopen();
  // What a test asks to run before a reopen (nothing else).
  void ReopenStep() const;
  void PollReopen();
  void Refused();
  void SwapIn();

  const WaveDirection FDir;
  const detail::FrameLayout FLayout;
  Loop FLoop;
  pa_stream* FStream = nullptr;
  pa_sample_spec FSpec{};
  pa_channel_map FMap{};
  uint32_t FChunk = 0;        // bytes the server moves at a time: capture fragment, output request
  bool FBlockKnown = false;   // FChunk follows the handle's block
  std::atomic<bool> FInterrupted{false};
  std::atomic<bool> FPositionWanted{false};
  std::atomic<uint32_t> FPiece{0};  // frames of the server's output request or capture fragment
  detail::TServerPosition FPosition{FLayout.Rate, FLayout.BlockAlign};  // output, I/O thread
  bool FLost = false;           // nothing more is asked of the server but a sign of life
  bool FGone = false;           // lost for good: not even that
  uint64_t FAnswers = 0;        // requests the server answered (timing, a move's questions)
  uint64_t FAnswersAtLoss = 0;  // and how many it had when the stream was lost
  bool FOverflowed = false;     // input: captured sound was lost (dropped by the server, or let go)
  pa_operation* FDescribe = nullptr;  // a device's description asked for
  std::atomic<bool> FWent{false};
  mutable std::mutex FRunsOnMutex;
  WaveStreamDevice FRunsOn;     // under FRunsOnMutex
  bool FCorked = false;         // what the handle asked for: held (output) or not capturing
  bool FPeeked = false;
  bool FWaiting = false;
  SteadyClock::time_point FLastSign{};  // the last frame moved or answer heard
  pa_operation* FProbe = nullptr;       // a timing request waiting for its answer
  std::atomic<uint64_t> FWritten{0};
  std::atomic<uint64_t> FPlayed{0};
  const uint8_t* FFragment = nullptr;
  size_t FFragmentLength = 0;
  size_t FFragmentOffset = 0;

  // The device the stream stands on and the server's moves of it.
  std::string FOwn;             // its address; empty: the server's default, followed wherever it goes
  uint32_t FOwnIndex = PA_INVALID_INDEX;  // the server's number of it
  detail::TServerDefault FDefault;        // the server's default of the stream's direction
  detail::TServerDefault FMonitorDefault; // input: the monitor of its default sink
  Phase FPhase = Phase::None;
  SteadyClock::time_point FPhaseAt{};     // when the phase began, or its questions were asked
  bool FHeld = false;           // output corked, input's capture let go, for a move
  std::string FMovedTo;         // where the server moved the stream, while that is judged
  pa_operation* FAskOwn = nullptr;     // the judgement's questions: the own device,
  pa_operation* FAskDefault = nullptr; // and the server's default
  Presence FOwnAnswer = Presence::Asking;
  bool FDefaultAnswered = false;
  pa_stream* FNext = nullptr;   // the stream opened again on the own device, not ready yet
};

}  // namespace kv::wave::pulse
