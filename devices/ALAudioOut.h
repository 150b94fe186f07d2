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
// DeviceName) opens afresh.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "data/SLOperationList.h"
#include "devices/ALAudioDevice.h"
#include "devices/ALBasicAudioOut.h"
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

  // State, for the window and for tests.
  bool IsOpen() const { return FParams->GetIsOpen(); }
  bool IsPump() const { return FParams->GetIsPump(); }
  bool IsPaused() const { return FPaused.load(); }
  // Playback was started since the last start (the prefill is over).
  bool PrefillDone() const { return FStartResumed.load(); }
  size_t HeadersAtDevice() const;
  int32_t QueuedOperations() const { return FBufferQueue->ItemsCount(); }

protected:
  void BeforeDestruction() override;
  void EnabledChanged() override;
  TOWNotifyResult SinkDispatch(const TOWOperationRef& AOperation) override;

private:
  bool IntDispatch(const TOWOperationRef& AOperation, bool AFromCallback);
  void DispatchQueued(bool AFromCallback);
  void OpenPaused(const TALWaveFormatExtensible& AFormat);
  void CloseDevice(bool AClearPumping);
  void WriteBuffer(const TRef<IALAudioBuffer>& ABuffer);
  void Pause();
  void Resume();
  void FlushQueue();
  void ProbePump(TOWPumpRequestOperation& ARequest);
  // Under the parameter section: the record is of the open device and its header is listed.
  bool IsCurrentHeader(intptr_t AHandle, const wave::WAVEHDR* AWaveHdr);
  void WOMDone(intptr_t AHandle, wave::WAVEHDR* AWaveHdr);
  void ProcessWaveMessage(uint32_t uMsg, intptr_t hwo, wave::WAVEHDR* AWaveHdr);
  void WaveThreadError(const std::string& AThreadName, std::exception_ptr AError);
  wave::HWAVEOUT Handle() const;
  // Closes a handle that a failed reset left open, frees what it held.
  void ReleaseLeftovers();

  wave::HWAVEOUT HOut = nullptr;  // under the parameter section
  std::atomic<uint32_t> FPrefillInterval{300};
  TRef<IALAudioParams> FParams = NewAudioParams();
  std::atomic<bool> FStopped{false};
  std::unique_ptr<TALAudioOutDevice> FDevice;
  TRef<IALWaveThread> FWaveThread;  // under the parameter section
  std::atomic<bool> FResumed{false};
  std::atomic<bool> FPaused{false};
  std::atomic<int32_t> FMissedPumps{0};
  TRef<ISLOperationList> FBufferQueue = NewOperationList();
  std::atomic<bool> FStartResumed{false};
  std::atomic<int32_t> FStopping{0};
  std::atomic<int64_t> FStartInterval{0};
  mutable std::mutex FOnQueueEmptySection;
  TNotifyEvent FOnQueueEmpty;
  TALDeviceErrorPath FErrors{this};
};

}  // namespace kv
