// Sound input: captures PCM from a wave input device and submits every
// filled buffer, whole, on OutputPin.
//
// A start sends a pump request downstream (a sink may claim the pacing), a
// start-wave with the AudioFormat, opens the device on the callback thread
// and starts recording; when nobody claimed the pacing, 40 buffers of
// BufferSize frames are handed to the device.  Each filled buffer arrives on
// the callback thread, which submits it downstream (the whole capture road
// runs there, inside the parameter section) and hands a fresh buffer to the
// device.  A stop resets and closes the device, drops the callback records
// still queued for it and sends an end-stop downstream.
//
// The callback thread lives as long as the component.  A component created
// in code starts disabled; one loaded with its owner starts capturing when
// the loading ends if Enabled is set (the default).
//
// A buffer captured after frames were lost (the device or its sound server
// dropped captured frames, none of our buffers was queued there, the device
// was lost or came back: the wave layer marks it, WHDR_GAP) starts the
// stream downstream again: an end-stop and a start-wave of the stream's
// format go ahead of it, so that nothing below joins sound from both sides
// of the loss.
//
// A start whose device cannot be opened is reported ("Can't open audio
// device.") and starts nothing more.  When the device may come back by
// itself (gone, busy, not answering) the input keeps trying it, reporting
// nothing, until it captures or is stopped, as the wave layer does for a
// device lost mid-stream: a thread of its own opens the device without
// waiting, a try every RetryInterval ms at the most, and once an open has
// answered the main thread takes it and starts capture on it, waiting on no
// call to the device.  A start whose device has not answered within the
// wave layer's bound is not a failure: its open goes on in the background
// (Opening) and capture starts once the device answers; its failure, or no
// answer for OpenPatience ms, is reported then, on the main thread
// (ALAudioDevice.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "data/ALAudioFormat.h"
#include "data/ALStreamTypes.h"
#include "devices/ALAudioDevice.h"
#include "devices/ALWaveThread.h"
#include "devices/wave/WaveApi.h"
#include "platform/LockComponent.h"

namespace kv {

class TALAudioIn;

// The device object of the sound input: wave input devices by name.
class TALAudioCaptureDevice : public TALAudioDeviceBase {
public:
  explicit TALAudioCaptureDevice(TALAudioIn& AOwner);

protected:
  uint32_t GetNumDevs() const override;
  uint32_t GetProductName(uint32_t ADevice, std::string& AName) const override;
  int32_t GetMapperDevice() const override;
  bool ReadStreamInfo(wave::WAVESTREAMINFO& AInfo) const override;

private:
  TALAudioIn& FOwner;
};
using TALAudioCaptureDeviceItem = TALAudioDeviceItem;
using TALAudioCaptureDeviceItems = TALAudioDeviceItems;

class TALAudioIn : public TLockComponent, public IOWPinOwner {
public:
  // Buffers kept at the device while capturing.
  static constexpr int kBufferCount = 40;

  explicit TALAudioIn(TLockComponent* AOwner);
  ~TALAudioIn() override;
  std::string ClassName() const override { return "TALAudioIn"; }
  std::string PinOwnerName() const override { return Name(); }

  bool Enabled() const { return FEnabled.load(); }
  // True starts capture (not while loading), False stops it; no change, nothing.
  void SetEnabled(bool AValue);
  uint32_t PumpPriority() const { return FPumpPriority.load(); }
  void SetPumpPriority(uint32_t AValue);
  TALAudioCaptureDevice& Device() noexcept { return *FDevice; }
  void SetDevice(const TALAudioCaptureDevice& AValue) { FDevice->Assign(AValue); }
  TALAudioFormat& AudioFormat() noexcept { return *FAudioFormat; }
  void SetAudioFormat(const TALAudioFormat& AValue) { FAudioFormat->Assign(AValue); }
  TALOWAudioSourcePin& OutputPin() noexcept { return *FOutputPin; }

  TSLErrorEvent OnError() const { return FErrors.OnError(); }
  void SetOnError(TSLErrorEvent AValue) { FErrors.SetOnError(std::move(AValue)); }
  TSLWarningEvent OnWarning() const { return FErrors.OnWarning(); }
  void SetOnWarning(TSLWarningEvent AValue) { FErrors.SetOnWarning(std::move(AValue)); }

  // Starts capture unless enabled.
  void Start();
  // Stops capture: device reset and closed, end-stop downstream.
  void Stop();

  void DoError(const std::string& AText, int32_t ACode) { FErrors.DoError(AText, ACode); }
  void DoWarning(const std::string& AText, int32_t ACode) { FErrors.DoWarning(AText, ACode); }

  // Milliseconds between tries of a device that could not be opened (0: no
  // tries); 1000 by default.
  uint32_t RetryInterval() const { return FOpener->Interval(); }
  void SetRetryInterval(uint32_t AValue) { FOpener->SetInterval(AValue); }
  // A start that could not open its device is being tried again.
  bool Retrying() const { return FOpener->Armed(); }
  // A start whose open did not answer in time goes on in the background.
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
    if (!IsCapturing())
      FOpener->Await(AForgetChoice);
    else if (AForgetChoice)
      FOpener->EndChoice();
  }
  // Milliseconds a choice, or a device awaited, waits for its device once
  // the devices are listed without it (10000 by default).
  // The same wait, for the device the open stream stands on once it went
  // (the wave layer's WAVE_DEVICE_WAIT_SET): then the default device
  // records in its place until it is back.
  uint32_t DeviceWait() const { return FOpener->DeviceWait(); }
  void SetDeviceWait(uint32_t AValue);
  // What the open stream tells of itself (WAVESTREAMINFO); false while no
  // device is open.
  bool StreamInfo(wave::WAVESTREAMINFO& AInfo) const;

  // State, for tests.
  bool IsOpen() const { return FParams->GetIsOpen(); }
  // Capturing: the device is open with a handle.
  bool IsCapturing() const;
  bool IsPump() const { return FParams->GetIsPump(); }
  size_t HeadersAtDevice() const;
  // Frames the device captured while none of our buffers was queued there,
  // which nobody received (a capture road that fell behind), and frames a
  // buffer had taken before a loss and let go; counted from the device's
  // open, 0 while none is open.
  uint64_t OverrunFrames() const;
  // Times the stream was started again downstream after captured frames
  // were lost, since the component was made (any thread, never waits).
  uint64_t RestartsAfterLoss() const { return FRestarts.load(); }
  TRef<IALWaveThread> WaveThread() const { return FWaveThread; }

protected:
  void ComponentReady(bool ACreatedInCode) override;
  void BeforeDestruction() override;

private:
  // ATaken: a device opened in the background, used in place of an open.
  void StartCapture(wave::HWAVEIN ATaken = nullptr);
  // False when the device did not open (nothing started).
  bool StartDevice(wave::HWAVEIN ATaken);
  bool OpenDevice(const TALWaveFormatExtensible& AFormat, wave::HWAVEIN ATaken = nullptr);
  void AddBuffer();
  void WIMData(intptr_t AHandle, wave::WAVEHDR* AWaveHdr);
  void ProcessWaveMessage(uint32_t uMsg, intptr_t hwi, wave::WAVEHDR* AWaveHdr);
  TOWNotifyResult OutputPinDispatch(const TOWOperationRef& AOperation);
  void WaveThreadError(const std::string& AThreadName, std::exception_ptr AError);
  // Closes a handle left open (a failed reset, a device reopened while
  // disabled) and frees every listed header.
  void ReleaseLeftovers();
  // Under the parameter section: closes a handle still open, hands its
  // headers to AFreed and drops the callback records.
  void CloseLeftoverLocked(std::vector<TALWaveBufferBase*>& AFreed);
  // The opener's two halves (TALDeviceOpener): on its thread, the device
  // looked up and an open started that does not wait; on the main thread,
  // that open taken once it has answered, and capture started on it.
  TALPendingOpen StartBackgroundOpen();
  void TakeAnsweredOpen();
  // Main thread: a start that has not answered for the patience is reported.
  void OpenLate();
  // Main thread: the device, back, refused the stream's format (told by the
  // wave layer, WIM_DEVICE_REFUSED): reported as the late answer of the
  // pick of that format.
  void ReportRefusal();
  // Main thread: what ALate says of a pick, reported ("Can't open audio
  // device.", its words left for the handler).
  void ReportLate(const std::optional<TALLateReport>& ALate);
  // DoError, unless an open answered in the background is being put to use
  // (a try reports nothing; a choice's answer is reported by
  // TakeAnsweredOpen).
  void Report(const char* AText, int32_t ACode);

  std::unique_ptr<TALOWAudioSourcePin> FOutputPin;
  wave::HWAVEIN HIn = nullptr;  // under the parameter section
  std::atomic<wave::HWAVEIN> FInfoHandle{nullptr};  // HIn, for StreamInfo
  uint64_t FSession = 0;        // opens so far, under the parameter section
  TALWaveFormatExtensible FStreamFormat{};  // the open device's format, under the parameter section
  std::atomic<uint64_t> FRestarts{0};
  std::atomic<bool> FEnabled{true};
  std::atomic<uint32_t> FPumpPriority{0};
  std::unique_ptr<TALAudioFormat> FAudioFormat;
  std::unique_ptr<TALAudioCaptureDevice> FDevice;
  TRef<IALWaveThread> FWaveThread;
  TRef<IALAudioParams> FParams = NewAudioParams();
  TALDeviceErrorPath FErrors{this};
  std::unique_ptr<TALDeviceOpener> FOpener;
  // An open answered in the background is being put to use (main thread).
  std::atomic<bool> FTakingAnsweredOpen{false};
  TALDeviceChoice FTakenChoice;  // the look-up of that open (main thread)
  // The device the stream stood on, missing or stood in for, across a
  // reopen (a format picked meanwhile).
  TALKeptDevice FKept{false};
};

}  // namespace kv
