// Sound output: plays an audio stream on a wave output device.
//
// Every operation reaching InputPin runs SinkDispatch in the sender's thread.
// Starts, buffers and stops are queued and dispatched under the component's
// write lock: a start-wave opens the device paused (reopening it after a
// stop), every buffer becomes one wave header, and playback starts once more
// than PrefillInterval milliseconds (default 300) are written; a stop that
// arrives before that starts playback too, so a short stream still plays.
// Once playing, new operations wait in the queue while at least two headers
// are at the device; each completion (WOMDone, on the wave callback thread)
// frees its header and dispatches the queue again, and OnQueueEmpty is posted
// to the main thread each time the device runs dry.
//
// Closing (a reopen, Close, destruction) takes the stop section, resets the
// device, frees the headers, closes the device and only then ends the
// callback thread, which never waits for the component's lock while a stop
// is pending.
//
// A device that cannot be opened is reported ("Can't open audio device.")
// and left closed: buffers are then dropped, nothing is written to a dead
// handle, and enabling the component again (for instance after a new
// DeviceName) opens afresh.  When the device may come back by itself (gone,
// busy, not answering), the output keeps trying it while it stays enabled,
// reporting nothing, as the wave layer does for a device lost mid-stream: a
// thread of its own opens the device without waiting, a try every
// RetryInterval ms at the most, and once an open has answered the main
// thread takes it, waiting on no call to the device.  An open (enabling, a
// new stream) whose device has not answered within the wave layer's bound
// is not a failure: it goes on in the background (Opening) and the device
// is put to use once it answers; its failure, or no answer for
// OpenPatience ms, is reported then, on the main thread (ALAudioDevice.h).
//
// Pacing (MasterPumping enabled).  The output claims the pacing of its
// stream: when disabled at once (it paces from its device once enabled); when
// enabled if its device is open, or if the last open (or probe) of the device
// with the stream's format succeeded, found it busy or failed in a way the
// device may recover from.  Only a device not tried yet with that name and
// format is probed with an open.  Pump requests are answered in the sender's
// call.  While prefilling, every block written asks for one more; once
// playing, each completion asks for as many blocks as keep the frames in
// flight at the level of the prefill (TALOutputPacing, ALOutputPacing.h,
// holds that state and takes these decisions), and at least one when the
// device is about to run dry, whatever became of the blocks asked for
// before.  So production follows the device's clock and the latency stays
// at the prefill over any length of run.  Blocks nobody asked for (a
// producer that does not follow), beyond that level by more than
// kTrimBlocks, are dropped from the queue's head and counted; so is what
// the device could not play (DroppedFrames).  Blocks asked for are played
// however late they come, as long as their asks count (an ask may never be
// answered: it counts for two seconds at the most, ALOutputPacing.h).
// Opening the device for a running stream (enabling, an open taken from
// the background) asks for the first blocks as a start of pumping does; so
// does a start of pumping (an input joining) when the device ran dry, since
// then no completion comes to ask.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "data/SLOperationList.h"
#include "devices/ALAudioDevice.h"
#include "devices/ALBasicAudioOut.h"
#include "devices/ALOutputPacing.h"
#include "devices/ALWaveThread.h"
#include "devices/wave/WaveApi.h"

namespace kv {

class TALAudioOut;

// The device object of the sound output: wave output devices by name.
class TALAudioOutDevice : public TALAudioDeviceBase {
public:
  explicit TALAudioOutDevice(TALAudioOut& AOwner);

protected:
  uint32_t GetNumDevs() const override;
  uint32_t GetProductName(uint32_t ADevice, std::string& AName) const override;
  int32_t GetMapperDevice() const override;
  bool ReadStreamInfo(wave::WAVESTREAMINFO& AInfo) const override;

private:
  TALAudioOut& FOwner;
};
using TALAudioOutDeviceItem = TALAudioDeviceItem;
using TALAudioOutDeviceItems = TALAudioDeviceItems;

class TALAudioOut : public TALBasicAudioOut {
public:
  explicit TALAudioOut(TLockComponent* AOwner);
  ~TALAudioOut() override;
  std::string ClassName() const override { return "TALAudioOut"; }

  uint32_t PrefillInterval() const { return FPrefillInterval.load(); }
  void SetPrefillInterval(uint32_t AValue);
  TALAudioOutDevice& Device() noexcept { return *FDevice; }
  void SetDevice(const TALAudioOutDevice& AValue) { FDevice->Assign(AValue); }

  TSLErrorEvent OnError() const { return FErrors.OnError(); }
  void SetOnError(TSLErrorEvent AValue) { FErrors.SetOnError(std::move(AValue)); }
  TSLWarningEvent OnWarning() const { return FErrors.OnWarning(); }
  void SetOnWarning(TSLWarningEvent AValue) { FErrors.SetOnWarning(std::move(AValue)); }
  TNotifyEvent OnQueueEmpty() const;
  void SetOnQueueEmpty(TNotifyEvent AValue);

  // Opens the device with the stored format, playing at once, then dispatches
  // the queue; true when the device is open.
  bool Open();
  // Drops the queued operations and, when open, restarts the prefill with the
  // device reset and paused.
  void Flush();
  // Closes the device and forgets the pacing.
  void Close();

  // Error path (OnError; raises ESLException unless handled) and warnings.
  void DoError(const std::string& AText, int32_t ACode) { FErrors.DoError(AText, ACode); }
  void DoWarning(const std::string& AText, int32_t ACode) { FErrors.DoWarning(AText, ACode); }

  // Milliseconds between tries of a device that could not be opened (0: no
  // tries); 1000 by default.
  uint32_t RetryInterval() const { return FOpener->Interval(); }
  void SetRetryInterval(uint32_t AValue) { FOpener->SetInterval(AValue); }

  // Blocks in flight above the pacing level that are dropped from the queue.
  static constexpr int kTrimBlocks = TALOutputPacing::kTrimBlocks;

  // State, for the window and for tests.
  bool IsOpen() const { return FParams->GetIsOpen(); }
  bool IsPump() const { return FParams->GetIsPump(); }
  bool IsPaused() const { return FPaused.load(); }
  // Playback was started since the last start (the prefill is over).
  bool PrefillDone() const { return PacingState().PrefillDone(); }
  size_t HeadersAtDevice() const;
  int32_t QueuedOperations() const { return FBufferQueue->ItemsCount(); }
  // Frames written to the device and not yet consumed by it, plus the frames
  // of the blocks still queued.
  int64_t FramesInFlight() const;
  // The level pacing keeps FramesInFlight at (0 until the prefill is over).
  int64_t PacingLevel() const { return PacingState().Level(); }
  // Frames that never played: dropped by the device while it was lost, or
  // from the queue above the pacing level.
  uint64_t DroppedFrames() const;
  // A device that could not be opened is being tried again.
  bool Retrying() const { return FOpener->Armed(); }
  // An open that did not answer in time goes on in the background.
  bool Opening() const { return FOpener->ChoicePending(); }
  // That open goes on as one of the component's own tries: its answer is
  // not reported (a choice made for the user by the program, not by him).
  void ForgetChoice() { FOpener->EndChoice(); }
  // Milliseconds such an open may go without an answer before it is
  // reported (3000 by default).
  uint32_t OpenPatience() const { return FOpener->Patience(); }
  void SetOpenPatience(uint32_t AValue) { FOpener->SetPatience(AValue); }
  // Main thread: TALDeviceOpener::Await, unless the device is open.
  // AForgetChoice: the choice pending ends first (ForgetChoice), in the same
  // step.
  void AwaitDevice(bool AForgetChoice = false) {
    if (!IsOpen())
      FOpener->Await(AForgetChoice);
    else if (AForgetChoice)
      FOpener->EndChoice();
  }
  // Milliseconds a choice, or a device awaited, waits for its device once
  // the devices are listed without it (10000 by default).
  // The same wait, for the device the open stream stands on once it went
  // (the wave layer's WAVE_DEVICE_WAIT_SET): then the default device plays
  // in its place until it is back.
  uint32_t DeviceWait() const { return FOpener->DeviceWait(); }
  void SetDeviceWait(uint32_t AValue);
  // What the open stream tells of itself (WAVESTREAMINFO); false while no
  // device is open.
  bool StreamInfo(wave::WAVESTREAMINFO& AInfo) const;

protected:
  void BeforeDestruction() override;
  void EnabledChanged() override;
  TOWNotifyResult SinkDispatch(const TOWOperationRef& AOperation) override;

private:
  bool IntDispatch(const TOWOperationRef& AOperation, bool AFromCallback);
  void DispatchQueued(bool AFromCallback);
  // AAnswered: a try whose open has answered, taken in place of an open
  // (given up when disabled); its failure is reported only for a choice
  // (see TALPendingOpen).  Answers whether the device opened.
  bool OpenPaused(const TALWaveFormatExtensible& AFormat, const TALPendingOpen* AAnswered = nullptr);
  void CloseDevice(bool AClearPumping);
  // False when nothing was written (disabled, or no device).
  bool WriteBuffer(const TRef<IALAudioBuffer>& ABuffer);
  void Pause();
  void Resume();
  void FlushQueue();
  void ClaimPump(TOWPumpRequestOperation& ARequest);
  // Whether the device can pace the stream: open, or its last open (or
  // probe) with this device name and format succeeded or failed in a way
  // it may recover from; only a device not tried with them is probed.
  bool DeviceCanPace();
  // Asks upstream for the first blocks of a stream this output paces.
  void StartPumping();
  // Blocks to ask for on a completion of AFrames frames (pacing, playing).
  int PumpsForCompletion(uint32_t AFrames, size_t AHeadersLeft);
  // A copy of the pacing state, taken under the pacing section.
  TALOutputPacing PacingState() const;
  // Drops queued blocks above the pacing level (under the write section).
  void TrimQueue();
  uint64_t DevicePosition() const;
  // The opener's two halves (TALDeviceOpener): on its thread, the device
  // looked up and an open started that does not wait; on the main thread,
  // that open taken once it has answered, and the stream started on it.
  TALPendingOpen StartBackgroundOpen();
  void TakeAnsweredOpen();
  // Main thread: a choice that has not answered for the patience is reported.
  void OpenLate();
  // Main thread: the device, back, refused the stream's format (told by the
  // wave layer, WOM_DEVICE_REFUSED): reported as the late answer of the
  // pick of that format.
  void ReportRefusal();
  // Main thread: what ALate says of a pick, reported ("Can't open audio
  // device.", its words left for the handler).
  void ReportLate(const std::optional<TALLateReport>& ALate);
  // Under the parameter section: the record is of the open device and its header is listed.
  bool IsCurrentHeader(intptr_t AHandle, const wave::WAVEHDR* AWaveHdr);
  void WOMDone(intptr_t AHandle, wave::WAVEHDR* AWaveHdr);
  void ProcessWaveMessage(uint32_t uMsg, intptr_t hwo, wave::WAVEHDR* AWaveHdr);
  void WaveThreadError(const std::string& AThreadName, std::exception_ptr AError);
  wave::HWAVEOUT Handle() const;
  // Closes a handle that a failed reset left open, frees what it held.
  void ReleaseLeftovers();

  wave::HWAVEOUT HOut = nullptr;  // under the parameter section
  std::atomic<wave::HWAVEOUT> FInfoHandle{nullptr};  // HOut, for StreamInfo
  std::atomic<uint32_t> FPrefillInterval{300};
  TRef<IALAudioParams> FParams = NewAudioParams();
  std::atomic<bool> FStopped{false};
  std::unique_ptr<TALAudioOutDevice> FDevice;
  TRef<IALWaveThread> FWaveThread;  // under the parameter section
  std::atomic<bool> FResumed{false};
  std::atomic<bool> FPaused{false};
  std::atomic<int32_t> FMissedPumps{0};
  TRef<ISLOperationList> FBufferQueue = NewOperationList();
  std::atomic<int32_t> FStopping{0};
  mutable std::mutex FOnQueueEmptySection;
  TNotifyEvent FOnQueueEmpty;
  TALDeviceErrorPath FErrors{this};
  // The prefill and the pacing (frames written, queued, the level, frames
  // dropped).  The section is innermost: taken inside the parameter section,
  // never around a call out of the component.
  mutable std::mutex FPacingSection;
  TALOutputPacing FPacing;  // under FPacingSection
  // Blocks asked for upstream and what came of them (ALOutputPacing.h):
  // only blocks nobody asked for are dropped from the queue.  Under
  // FPacingSection.
  TALAskedBlocks FAsks;
  // Asks upstream for one block (a master pump), counted.
  void AskBlock();
  // The outcome of the last open or probe, under the write section.
  struct TLastOpen {
    std::string DeviceName;
    TALWaveFormatExtensible Format{};
    wave::MMRESULT Result = 0;
  };
  std::optional<TLastOpen> FLastOpen;
  std::unique_ptr<TALDeviceOpener> FOpener;
  // The device the stream stood on, missing or stood in for, across a
  // reopen (a format picked meanwhile).
  TALKeptDevice FKept{true};
};

}  // namespace kv
