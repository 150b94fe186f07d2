// What the sound output and the sound input share: the device error, the
// error and warning events with their reporting path, and the choice of a
// wave device by the product name the system reports for it.
//
// Device choice.  A device object names its device (DeviceName, default
// "Default") and optional alternatives tried in order.  "Default" in any
// letter case means the wave mapper (the system's default device), and so
// does a name that matches no device: names are compared exactly and
// case-sensitively, so a device whose product name is "Default" cannot be
// chosen by name.  A capabilities error while looking a name up selects
// device 0 after a warning; while listing it ends the list early.
//
// Errors.  DoError fires OnError; unless the handler sets Handled, an
// ESLException "<text> - <code> - <CODE IN HEX>" is raised into the caller
// ("Can't open audio device. - 32 - 20").  DoWarning fires OnWarning and never
// raises.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "data/ALAudioFormat.h"
#include "devices/wave/WaveApi.h"
#include "platform/LockComponent.h"

namespace kv {

// The exception class of the sound devices: a plain exception with its message.
class ESLException : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// OnError (Sender, ErrorText, ErrorCode, var Handled) and OnWarning (Sender,
// ErrorText, ErrorCode).
using TSLErrorEvent = std::function<void(TLockComponent* Sender, const std::string& ErrorText, int32_t ErrorCode,
                                         bool& Handled)>;
using TSLWarningEvent = std::function<void(TLockComponent* Sender, const std::string& ErrorText, int32_t ErrorCode)>;
// TNotifyEvent (Sender).
using TNotifyEvent = std::function<void(TLockComponent* Sender)>;

// Texts of the device errors and warnings.
inline constexpr const char* kALCantOpenDevice = "Can't open audio device.";
inline constexpr const char* kALCantPauseDevice = "Can't pause audio device.";
inline constexpr const char* kALCantRestartDevice = "Can't restart audio device.";
inline constexpr const char* kALCantStartDevice = "Can't start audio device.";
inline constexpr const char* kALCantGetCaps = "Can't get device capabilities.";

// "%s - %u - %x": the text, the code as an unsigned 32-bit decimal and the
// code in upper-case hexadecimal.
std::string ALFormatDeviceError(const std::string& AText, int32_t ACode);

// The error and warning events of a sound component and their reporting.
// The events are written under the owner's write section (when granted) and
// read under a section of their own, so a report never races a write.
class TALDeviceErrorPath {
public:
  explicit TALDeviceErrorPath(TLockComponent* AOwner) : FOwner(AOwner) {}

  TSLErrorEvent OnError() const;
  TSLWarningEvent OnWarning() const;
  void SetOnError(TSLErrorEvent AValue);
  void SetOnWarning(TSLWarningEvent AValue);

  // Fires OnError; raises ESLException unless the handler set Handled.
  void DoError(const std::string& AText, int32_t ACode) const;
  // Fires OnWarning when assigned; never raises.
  void DoWarning(const std::string& AText, int32_t ACode) const noexcept;

private:
  TLockComponent* FOwner;  // not counted
  mutable std::mutex FSection;
  TSLErrorEvent FOnError;
  TSLWarningEvent FOnWarning;
};

// UTF-8 of a zero-terminated UTF-16 name of at most AMaxUnits units.
std::string ALProductNameToString(const char16_t* AName, size_t AMaxUnits);

// Whether two wave formats are the same record.
bool ALSameWaveFormat(const TALWaveFormatExtensible& A, const TALWaveFormatExtensible& B);

// Open errors after which the device may come back by itself (a device or
// sound server gone, busy or not answering), as opposed to a refused format
// or a bad call.
bool ALRetryableOpenError(uint32_t ACode);

// One try of a device: an open that does not wait (waveOutOpenStart /
// waveInOpenStart), with the device name and the format it was started for.
struct TALRetryOpen {
  wave::HWAVEOPEN Open = nullptr;
  std::string DeviceName;
  TALWaveFormatExtensible Format{};
};

// Tries a sound component's device again while armed, never holding the
// main thread, the way a device lost mid-stream is tried again by the wave
// layer.  A thread of its own starts each try (AStart: looks the device up,
// which may wait on a device listing, and starts an open that does not
// wait; no open: nothing to try now) and waits for the open to answer
// however long the device takes; then it hands ATake to the main thread
// (only the newest waits), which takes the answered try (TakeAnswered) and
// puts the device to use, or drops a failure and re-arms.  One try at a
// time: the next starts once the last has been taken and the interval has
// passed since it started (at the first, since the arming), so while a
// device does not answer a try is nearly always out and the device is
// taken as soon as it answers.  Disarm gives up a try that is out; Arm
// keeps it (a try for another device or format than the component's when
// it is taken is given up there, and the next one starts at once).  The
// thread starts with the first Arm and ends with Stop (the owner calls it
// before it goes, and cancels its main-thread calls as the component base
// does).
class TALDeviceRetry {
public:
  TALDeviceRetry(TLockComponent& AOwner, std::function<TALRetryOpen()> AStart, std::function<void()> ATake);
  ~TALDeviceRetry();
  TALDeviceRetry(const TALDeviceRetry&) = delete;
  TALDeviceRetry& operator=(const TALDeviceRetry&) = delete;

  void Arm();
  void Disarm();
  bool Armed() const;
  // Milliseconds between the starts of tries (default 1000; 0: never tries).
  uint32_t Interval() const;
  void SetInterval(uint32_t AMilliseconds);
  // Ends the thread and gives up a try that is out; no try is handed over
  // afterwards.
  void Stop();
  // Main thread: the try whose open has answered, handed over once (the
  // caller takes its open or cancels it).
  std::optional<TALRetryOpen> TakeAnswered();

  // Main-thread hand-off slot of the tries.
  static constexpr int32_t kSlot = 0x5274;

private:
  void Run();
  // Under FMutex: the try that is out, given up (the caller cancels its
  // open outside the mutex).
  wave::HWAVEOPEN DropTry();

  TLockComponent& FOwner;
  std::function<TALRetryOpen()> FStart;
  std::function<void()> FTake;
  mutable std::mutex FMutex;
  std::condition_variable FCv;
  bool FArmed = false;
  bool FStopped = false;
  uint32_t FInterval = 1000;
  std::chrono::steady_clock::time_point FLastStart{};
  std::optional<TALRetryOpen> FTry;  // the try that is out
  bool FAnswered = false;            // its open has answered
  std::thread FThread;
};

class TALAudioDeviceBase;

// One alternative device: a name, tried in the order of the collection.
class TALAudioDeviceItem : public TLockPersistent {
public:
  TALAudioDeviceItem(TLockComponent* AOwner, TRef<IChangeNotifyLock> ALock) : TLockPersistent(AOwner, std::move(ALock)) {}
  std::string DeviceName() const { return LockedGet(*FLock, FDeviceName); }
  void SetDeviceName(const std::string& AValue) { SetProperty(FDeviceName, AValue); }
  // The item's display name is its device name.
  std::string DisplayName() const { return DeviceName(); }

private:
  std::string FDeviceName;
};

// The alternatives of a device object.  Add names the new item with the
// device least used by the items so far (see GetDefaultDeviceName).
class TALAudioDeviceItems {
public:
  explicit TALAudioDeviceItems(TALAudioDeviceBase& ADevice) : FDevice(ADevice) {}
  TALAudioDeviceItems(const TALAudioDeviceItems&) = delete;
  TALAudioDeviceItems& operator=(const TALAudioDeviceItems&) = delete;

  size_t Count() const;
  TALAudioDeviceItem& Item(size_t AIndex) const;
  TALAudioDeviceItem& Add();
  void Delete(size_t AIndex);
  void Clear();
  // Copies the names of another collection (items made or dropped to match).
  void Assign(const TALAudioDeviceItems& AOther);
  std::vector<std::string> Names() const;

private:
  TALAudioDeviceBase& FDevice;
  mutable std::mutex FSection;
  std::vector<std::unique_ptr<TALAudioDeviceItem>> FItems;
};

// The device object of a sound component: its name, its alternatives and the
// look-up of the device number.  The device family (output or input) is
// reached through GetNumDevs / GetProductName.
class TALAudioDeviceBase : public TLockPersistent {
public:
  // AWarning reports capability errors (the owner's DoWarning).
  using TWarningProc = std::function<void(const std::string& AText, int32_t ACode)>;
  // Device number of the wave mapper.
  static constexpr int32_t kWaveMapper = -1;

  TALAudioDeviceBase(TLockComponent* AOwner, TRef<IChangeNotifyLock> ALock, TWarningProc AWarning);
  ~TALAudioDeviceBase() override = default;

  std::string DeviceName() const { return LockedGet(*FLock, FDeviceName); }
  void SetDeviceName(const std::string& AValue) { SetProperty(FDeviceName, AValue); }
  TALAudioDeviceItems& AlternativeDevices() noexcept { return FAlternativeDevices; }
  const TALAudioDeviceItems& AlternativeDevices() const noexcept { return FAlternativeDevices; }
  void SetAlternativeDevices(const TALAudioDeviceItems& AValue) { FAlternativeDevices.Assign(AValue); }
  // Stored only when it holds items.
  bool AlternativeDevicesStored() const { return FAlternativeDevices.Count() > 0; }
  // Copies the name and the alternatives of another device object.
  void Assign(const TALAudioDeviceBase& AOther);
  TLockComponent* OwnerComponent() const noexcept { return FOwner; }
  TRef<IChangeNotifyLock> LockRef() const noexcept { return FLock; }

  // Appends the product name of every device of the family, in device-number order.
  void GetDeviceList(std::vector<std::string>& AValues) const;
  std::vector<std::string> GetDeviceList() const {
    std::vector<std::string> v;
    GetDeviceList(v);
    return v;
  }
  // The device number for the open call; -1: the wave mapper.  AReport:
  // capability errors fire the warning (a retry looks its device up quietly).
  int32_t GetDeviceID(bool AReport = true) const;
  // The device a stream of this object plays or records on: GetDeviceID, or
  // for the wave mapper the device the mapper opens; -1 when not known.
  int32_t GetDeviceInEffect() const;
  // Device whose product name equals AName exactly; -1 when none; 0 after a
  // capabilities error.
  int32_t GetDeviceIDByName(const std::string& AName, bool AReport = true) const;
  // Name given to a new alternative.
  std::string GetDefaultDeviceName() const;

protected:
  // The device family.
  virtual uint32_t GetNumDevs() const = 0;
  // The product name of device ADevice; answers the wave API's result code.
  virtual uint32_t GetProductName(uint32_t ADevice, std::string& AName) const = 0;
  // The device the wave mapper opens; -1 when not known.
  virtual int32_t GetMapperDevice() const = 0;

private:
  TWarningProc FWarning;
  TALAudioDeviceItems FAlternativeDevices{*this};
  std::string FDeviceName = "Default";
};

}  // namespace kv
