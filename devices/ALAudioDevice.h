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
// raises.  Right before a component reports "Can't open audio device." it
// leaves why in words, naming the device picked, for its OnError handler on
// the same thread (ALLastOpenFailure).
//
// Opens in the background (TALDeviceOpener).  A component never waits on
// the main thread for a device that does not answer: its own tries of a
// device that could not be opened, and a choice (a device or format the
// component opens for its user) whose open has not answered within the
// wave layer's bound, go on off the main thread and take effect on it once
// the device answers.  A choice that goes on is no error; no answer for the
// patience (3 s) is reported once (StillOpening) and the choice goes on.
// It goes on while its device cannot be asked (no answer; no sound server
// answers, the server having stopped or gone; the device is not listed),
// and ends with the device's own answer: the device opens, or refuses while
// it is listed, which is reported then (Late).  Once the devices have been
// listed without it for 10 s in all (DeviceWait; the time while the listing
// does not answer does not count), the choice fails as a device that is
// not there ("no such device").  Meanwhile its line is said again when
// what it says changes (Again).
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

// The device a look-up found for a device object's name (GetDeviceChoice):
// the device number for the open, the name asked for, and the name that
// found the device: that name itself or an alternative, empty for the wave
// mapper.
struct TALDeviceChoice {
  int32_t Id = -1;
  std::string Picked;  // the device object's DeviceName
  std::string Used;    // the name that found Id; empty: the wave mapper
  // The device picked is what opens: "Default" (the wave mapper), or a
  // listed name.
  bool AsPicked() const;
};

// Why an open of AChoice failed, in words naming the device picked; the
// wave layer's account AFailure names the device it opened.
// - The device picked opened: "<device>: <reason>", the device as the user
//   named it ("\"Ext96\": format refused"; "the default output device: ..."
//   for "Default").
// - The name is not listed, and another device was tried in its place (an
//   alternative, or the wave mapper): "\"Ext96\": <why>; <other device>,
//   tried in its place: <reason>", why from AListNote ("no sound server
//   answered") or else "no such device".
// Empty when AFailure names no device.
std::string ALOpenFailureWords(const TALDeviceChoice& AChoice, const wave::WAVEOPENFAILURE& AFailure,
                               const std::string& AListNote);

// Whether a list note (waveOutGetListNote) says that the listing did not
// answer ("the sound server has not answered"): the list is the last one
// that answered, and cannot vouch that a name it lacks is missing.
bool ALListingHeld(const std::string& AListNote);

// What a sound component leaves for its OnError handler with "Can't open
// audio device.", on the reporting thread.
struct TALOpenFailure {
  std::string Words;          // ALOpenFailureWords ("\"Ext96\": format refused"); empty: not known
  bool Late = false;          // the answer to a choice that went on in the background (main thread)
  bool StillOpening = false;  // no answer for the patience: the choice goes on, and takes effect once it comes
  bool Again = false;         // StillOpening, said before: what the choice's line says now
  // The device awaited (TALDeviceOpener::Await) did not come: the tries
  // open the device found in its place from now on.
  bool InPlace = false;
};
TALOpenFailure ALLastOpenFailure();
void ALSetLastOpenFailure(TALOpenFailure AFailure);

// An open that does not wait (waveOutOpenStart / waveInOpenStart), out
// for a sound component, with what it was started for.
struct TALPendingOpen {
  wave::HWAVEOPEN Open = nullptr;
  std::string DeviceName;
  TALWaveFormatExtensible Format{};
  TALDeviceChoice Choice;  // the device its look-up found
  std::string ListNote;    // why the list lacked the device picked, when it did
  // A choice's: what "no answer" says ("\"Ext96\": the sound server has not
  // answered").
  std::string LateWords;
  // Set by TakeAnswered: the open is a choice's (Pick), and the choice was
  // reported as not answering (Reported).
  bool Pick = false;
  bool Reported = false;
  // Set by the opener: the open of the device found in the place of a
  // device awaited whose wait is over (TALDeviceOpener::Await); once it
  // opens, the owner reports it (InPlace).
  bool InPlace = false;
};

// What the main thread is to report of a choice that went on in the
// background (TALDeviceOpener::TakeLateReport): its words, and the code of
// the error "Can't open audio device." it goes with.
struct TALLateReport {
  TALOpenFailure Failure;
  int32_t Code = 6;  // MMSYSERR_NODRIVER
};

// Opens a sound component's device off the main thread, on a thread of its
// own, and hands each answered open to the main thread (ATake, which calls
// TakeAnswered).  Two kinds of opens, one out at a time:
// - tries (Arm ... Disarm): a device that could not be opened is tried
//   again every Interval ms (AStart looks the device up and starts an open;
//   none: nothing to try now), as the wave layer tries a device lost
//   mid-stream;
// - a choice (TakeOverChoice ... EndChoice): the user's open that did not
//   answer in time becomes the open out; until the choice ends (its device
//   answered, or its failure was reported), every open taken is the
//   choice's (Pick), and the tries are for the device picked alone (the
//   owner's AStart starts no open of a device in its place while
//   ChoicePending).  ALate is handed to the main thread, which takes what
//   to say (TakeLateReport): the choice's words once it has gone Patience
//   ms without an end, again when they change, and its failure.
// A choice's open refused (ChoiceGoesOn) goes on while its device cannot
// be asked: a refusal that says no sound server answered goes on as tries;
// any other is checked by a try at once, and stands (is reported) when
// that try finds the device listed.  A try that finds the device not listed
// tries nothing; the choice waits for it as long as the listing holds, and
// for DeviceWait ms of listings that answer without it, then fails
// ("\"Ext96\": no such device").
// The device wait (a choice's, and a device awaited's: see Await) counts
// the time the device is known to be missing, from try to try:
// - a try whose listing answers without the device (the try's ListNote
//   empty) sets the count running: the time until the next try counts if
//   that try's listing answers without the device too;
// - a try whose listing holds (its ListNote: the listing has not answered,
//   or no sound server answered it) pauses the count where it stood: the
//   time since the try before does not count, nor the time until the next
//   one; the count goes on from the next try whose listing answers without
//   the device.  A wait that is over stays over;
// - a try that finds the device listed takes it; should the device go
//   again, its count starts from nothing;
// - a try that looks nothing up (the owner is not enabled) changes nothing.
// The wait is over at the first try at which the count reaches DeviceWait
// (a try is due when the running count would reach it).  So it is never
// over before the listings have answered without the device for DeviceWait
// in total, as the tries saw them; and once they have, it is over within
// one try interval (the answering time before the first try that saw them
// answer, which is not counted) and the last try's own listing.  Each hold
// of the listings after they answered adds at most two intervals (the
// answering time between the try before the hold and the hold, and
// between the hold and the try after it).
// An open is handed to the main thread only once it has answered.  Stop
// ends the thread; the owner calls it before it goes.
class TALDeviceOpener {
public:
  TALDeviceOpener(TLockComponent& AOwner, std::function<TALPendingOpen()> AStart, std::function<void()> ATake,
                  std::function<void()> ALate = nullptr);
  ~TALDeviceOpener();
  TALDeviceOpener(const TALDeviceOpener&) = delete;
  TALDeviceOpener& operator=(const TALDeviceOpener&) = delete;

  // Tries from now on; an open out and the schedule are kept.
  void Arm();
  // No more tries, no choice: the open out is given up.
  void Disarm();
  bool Armed() const;
  // AOpen, a choice's, becomes the open out (one out before is given up);
  // armed from then on.  After Stop it is cancelled.  Without an open
  // (AOpen.Open null: a device picked that the device list, not answering,
  // could not vouch for) the tries look for the device picked at once.
  // AOpen.LateWords: what its silence says.
  void TakeOverChoice(TALPendingOpen AOpen);
  // A choice has not ended.
  bool ChoicePending() const;
  // Main thread, after an open of the device named that failed or goes on
  // (AwaitDevice of the sound output and input): the device is awaited, as
  // the device a stream runs on is when it is lost: a choice of the owner's
  // own (one pending becomes it), whose tries open the device named alone,
  // looked for every Interval ms (the first at once when none was due) and
  // taken as soon as it answers.  Its silence is not reported, and nothing
  // is opened in its place while it is not listed: it waits as long as the
  // listing holds, and for DeviceWait ms of listings that answer without it
  // (counted as above), then the tries open the device found in its place
  // (InPlaceDue) whenever the listing answers, and the owner reports once
  // ("Can't open audio device.", InPlace set) the one that opens
  // (TALPendingOpen::InPlace); a try that finds the device listed takes it
  // instead.  Ends as a choice does (the next open of the owner, Disarm).
  // AAnew: the choice pending ends first, in the same step (EndChoice then
  // Await would leave a moment without a choice, in which a try of the
  // owner's own looks for the device named with nothing to wait for).
  void Await(bool AAnew = false);
  // The wait for the device awaited is over (DeviceWait ms counted): the
  // owner's tries open the device found in its place (while the listing
  // answers).
  bool InPlaceDue() const;
  // Main thread: the choice's open AAnswered, taken, failed with ACode (and
  // AWhy): whether the choice goes on (the owner reports nothing then).  It
  // does when the open was the choice's, the failure one the device may
  // come back from, and nobody answered, or (the choice still pending) the
  // refusal has yet to be checked (see above).
  bool ChoiceGoesOn(const TALPendingOpen& AAnswered, uint32_t ACode, const wave::WAVEOPENFAILURE& AWhy);
  // The choice ends: its opens go on as tries, and neither their answers
  // nor their silence is reported.
  void EndChoice();
  // Milliseconds between the starts of tries (default 1000; 0: never tries).
  uint32_t Interval() const;
  void SetInterval(uint32_t AMilliseconds);
  // Milliseconds a choice may go without an answer before it is reported
  // (default 3000).
  uint32_t Patience() const;
  void SetPatience(uint32_t AMilliseconds);
  // Milliseconds of listings that answer without its device a choice waits
  // for it (default 10000; counted as above).
  uint32_t DeviceWait() const;
  void SetDeviceWait(uint32_t AMilliseconds);
  // Ends the thread and gives up the open out; nothing is handed over
  // afterwards.
  void Stop();
  // Main thread: the open out, once it has answered (none before), handed
  // over once: the caller takes it or cancels it.  An open of the device
  // found in the place of the device named, started before the choice
  // pending (a try of the owner's own, out when the choice was made), is
  // not handed over: it is given up here, and the next try, which the
  // choice judges, starts at once.
  std::optional<TALPendingOpen> TakeAnswered();
  // Main thread, from ALate: what to report of the choice, once each: its
  // failure (the choice ends; the tries go on), or, once it has gone the
  // patience without an answer, its words (StillOpening; the choice goes
  // on, marked Reported), and its words again when they changed (Again).
  // None while an answer waits to be taken: it may end the choice.
  std::optional<TALLateReport> TakeLateReport();

  // Main-thread hand-off slots of the answered opens and of the late choices.
  static constexpr int32_t kSlot = 0x5274;
  static constexpr int32_t kLateSlot = 0x5275;

private:
  using TClock = std::chrono::steady_clock;
  // A refusal of a choice's open, to be judged by the next try.
  struct TRefusal {
    std::string Words;  // ALOpenFailureWords of the refusal
    int32_t Code = 0;
    bool Check = false;  // it stands if the device is listed (else: no server answered)
  };
  // A choice taken over, until it ends.
  struct TChoice {
    uint64_t Serial = 0;
    std::string FirstWords;  // what its silence says while nobody answers
    std::string LateWords;   // what it says now
    TClock::time_point Since;
    bool Posted = false;     // ALate was handed over and not taken yet
    bool Reported = false;   // its words were taken
    std::string ReportedWords;
    std::optional<TRefusal> Refused;
    // The device wait's count: the time counted so far, and when the last
    // try's listing answered without the device (the count runs from then
    // to the next try; none after a listing that held).
    TClock::duration Missing{};
    std::optional<TClock::time_point> MissingFrom;
    std::optional<TALLateReport> Failure;            // to be reported; the choice ends with it
    bool Quiet = false;  // the owner's own (Await): only its failure is reported
    bool WaitOver = false;  // Quiet, and its device wait is over: tries open the device in its place
  };

  void Run();
  // Under FMutex (held through lk): hands AProc to the main thread in slot
  // ASlot (the mutex is let go meanwhile).
  void Post(std::unique_lock<std::mutex>& lk, const std::function<void()>& AProc, int32_t ASlot);
  // Under FMutex: the try that is out, given up (the caller cancels its
  // open outside the mutex).
  wave::HWAVEOPEN DropTry();
  // Under FMutex: the thread runs.
  void StartThread();
  // Under FMutex: when ALate is due for the choice (max: not due).
  TClock::time_point LateDue() const;
  // Under FMutex: when the next try starts (max: none is due).
  TClock::time_point NextTry() const;
  // Under FMutex: what a try started for the choice tells of it; an open
  // not to be kept is moved to ACancel.
  void Judge(TALPendingOpen& AAttempt, wave::HWAVEOPEN& ACancel);

  TLockComponent& FOwner;
  std::function<TALPendingOpen()> FStart;
  std::function<void()> FTake;
  std::function<void()> FLate;
  mutable std::mutex FMutex;
  std::condition_variable FCv;
  bool FArmed = false;
  bool FStopped = false;
  uint32_t FInterval = 1000;
  uint32_t FPatience = 3000;
  uint32_t FDeviceWait = 10000;
  uint64_t FChoices = 0;  // serial numbers of the choices
  TClock::time_point FLastStart{};
  std::optional<TALPendingOpen> FTry;  // the open out (a try, or the choice's)
  uint64_t FTryChoice = 0;             // the serial of the choice it started under (0: none)
  bool FAnswered = false;              // it has answered
  TClock::time_point FAnsweredAt{};    // when it was handed to the main thread
  std::optional<TChoice> FChoice;
  std::thread FThread;
};

// The device of a sound component's stream kept across a reopen while it
// is missing or another stands in for it (the wave layer's WAVE_DEVICE_KEEP
// and WAVE_OPEN_KEPT, WaveApi.h): a format picked meanwhile, or the same
// device picked again, leaves the stream standing on that device as it
// stood.  The count of the device missing goes on from where it stood,
// nothing opens in its place before the device wait is over, and the
// device is taken back at the new format once it opens.  Kept as the
// stream closes (Keep), opened by the next open of the same device name
// while the device list lacks it (Take, then Opened), given up otherwise.
// Any thread; the component calls it under its own sections.
class TALKeptDevice {
public:
  explicit TALKeptDevice(bool AOutput) : FOutput(AOutput) {}
  ~TALKeptDevice() { Free(); }
  TALKeptDevice(const TALKeptDevice&) = delete;
  TALKeptDevice& operator=(const TALKeptDevice&) = delete;

  // Before the component's handle AHandle closes: keeps its device when its
  // stream stands on ADeviceName, missing or stood in for; otherwise gives
  // up what was kept.
  void Keep(uintptr_t AHandle, const std::string& ADeviceName);
  // The number an open of ADeviceName opens with (as its device id, with
  // WAVE_OPEN_KEPT): the device kept for that name, while the device list
  // lacks it (AListed false); none otherwise, and what was kept is given up.
  std::optional<wave::DWORD> Take(const std::string& ADeviceName, bool AListed);
  // The open with it succeeded (the number is spent), or failed (kept).
  void Opened(bool ASucceeded);
  // Gives up what was kept.
  void Free();

private:
  const bool FOutput;
  std::mutex FMutex;
  std::optional<wave::DWORD> FNumber;  // under FMutex
  std::string FDeviceName;
};

// The refusal of its format by the device of a sound component's open
// handle AHandle (an output's, AOutput), there again after it was missing
// (WAVE_DEVICE_REFUSAL_GET): what the component reports of it, as a late
// answer of the pick whose format it refuses ("\"Ext48\": format refused"),
// and its code; none while nothing is refused.
std::optional<TALLateReport> ALDeviceRefusal(bool AOutput, uintptr_t AHandle);

class TALAudioDeviceBase;

// The device a sound component's stream runs on and the device it stands
// on, as the device's server reports them (TALAudioDeviceBase::StreamDevice;
// the wave layer's WAVESTREAMINFO, "The device a stream runs on" in
// WaveApi.h), by their names in the device list.
enum TALDeviceStanding : uint8_t {
  dsOwn,      // the stream runs on the device it stands on (or, Lost, waits for it without knowing it gone)
  dsMissing,  // the device it stands on is not there: the stream runs without it (Lost)
  dsInPlace   // the wave mapper's device runs in the place of the device it stands on, not there
};
struct TALStreamDevice {
  bool Open = false;          // the component's stream is open
  bool Lost = false;          // it runs without a device (nothing plays, silence is captured)
  TALDeviceStanding Standing = dsOwn;
  std::string RunsOn;         // the device the stream runs on; empty: none (Lost), or not told
  std::string Own;            // the device it stands on; empty: the default device (the wave mapper)
  uint32_t MissingMs = 0;     // dsMissing: how long it has been counted missing
  uint32_t Moves = 0;         // moves by another program the stream followed
};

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
  // capability errors fire the warning (a try in the background looks its
  // device up quietly).
  int32_t GetDeviceID(bool AReport = true) const { return GetDeviceChoice(AReport).Id; }
  // The same look-up, with the name that found the device.
  TALDeviceChoice GetDeviceChoice(bool AReport = true) const;
  // The device a stream of this object plays or records on: GetDeviceID, or
  // for the wave mapper the device the mapper opens; -1 when not known.
  int32_t GetDeviceInEffect() const;
  // The name of the device the owner's stream runs on, as the device list
  // names it, as its server reports it (a move by the server or by another
  // program included): the device picked, the alternative found in its
  // place, the device the wave mapper opens, or the device that stands in
  // for one that went; empty while nothing is open, or while the stream
  // runs without a device.  Never lists the devices.
  std::string InEffect() const;
  // The same with the device the stream stands on and how (never lists).
  TALStreamDevice StreamDevice() const;
  // Main thread: a stream that another program moved to another device
  // while its own was there (a desktop's mixer) has that device for its own
  // now: the device object takes its name (DeviceName), as a pick of it
  // would, so that the next open is of that device.  A device object named
  // "Default" stays so (it follows the default).  True when the name
  // changed.
  bool FollowMove();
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
  // What the owner's open stream tells of itself (false: none is open, the
  // default).
  virtual bool ReadStreamInfo(wave::WAVESTREAMINFO& AInfo) const {
    (void)AInfo;
    return false;
  }

private:
  TWarningProc FWarning;
  TALAudioDeviceItems FAlternativeDevices{*this};
  std::string FDeviceName = "Default";
};

}  // namespace kv
