#include "devices/ALAudioDevice.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <utility>

namespace kv {

namespace {

std::string AsciiUpper(std::string AValue) {
  for (char& c : AValue)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return AValue;
}

bool IsDefaultName(const std::string& AName) { return AsciiUpper(AName) == "DEFAULT"; }

void AppendUtf8(std::string& AOut, uint32_t ACode) {
  if (ACode < 0x80) {
    AOut += char(ACode);
  } else if (ACode < 0x800) {
    AOut += char(0xC0 | (ACode >> 6));
    AOut += char(0x80 | (ACode & 0x3F));
  } else if (ACode < 0x10000) {
    AOut += char(0xE0 | (ACode >> 12));
    AOut += char(0x80 | ((ACode >> 6) & 0x3F));
    AOut += char(0x80 | (ACode & 0x3F));
  } else {
    AOut += char(0xF0 | (ACode >> 18));
    AOut += char(0x80 | ((ACode >> 12) & 0x3F));
    AOut += char(0x80 | ((ACode >> 6) & 0x3F));
    AOut += char(0x80 | (ACode & 0x3F));
  }
}

}  // namespace

std::string ALFormatDeviceError(const std::string& AText, int32_t ACode) {
  const auto code = static_cast<uint32_t>(ACode);
  char tail[48];
  std::snprintf(tail, sizeof tail, " - %u - %X", code, code);
  return AText + tail;
}

// ---------------------------------------------------------------- error path

TSLErrorEvent TALDeviceErrorPath::OnError() const {
  std::lock_guard<std::mutex> hold(FSection);
  return FOnError;
}

TSLWarningEvent TALDeviceErrorPath::OnWarning() const {
  std::lock_guard<std::mutex> hold(FSection);
  return FOnWarning;
}

void TALDeviceErrorPath::SetOnError(TSLErrorEvent AValue) {
  TLockSection section;
  if (FOwner) section = TLockSection::Write(FOwner->Lock());
  std::lock_guard<std::mutex> hold(FSection);
  FOnError = std::move(AValue);
}

void TALDeviceErrorPath::SetOnWarning(TSLWarningEvent AValue) {
  TLockSection section;
  if (FOwner) section = TLockSection::Write(FOwner->Lock());
  std::lock_guard<std::mutex> hold(FSection);
  FOnWarning = std::move(AValue);
}

void TALDeviceErrorPath::DoError(const std::string& AText, int32_t ACode) const {
  bool handled = false;
  if (const TSLErrorEvent handler = OnError()) handler(FOwner, AText, ACode, handled);
  if (!handled) throw ESLException(ALFormatDeviceError(AText, ACode));
}

void TALDeviceErrorPath::DoWarning(const std::string& AText, int32_t ACode) const noexcept {
  try {
    if (const TSLWarningEvent handler = OnWarning()) handler(FOwner, AText, ACode);
  } catch (...) {
    // A warning never raises.
  }
}

// ---------------------------------------------------------------- names

std::string ALProductNameToString(const char16_t* AName, size_t AMaxUnits) {
  std::string out;
  for (size_t i = 0; i < AMaxUnits && AName[i] != 0; ++i) {
    uint32_t u = AName[i];
    if (u >= 0xD800 && u <= 0xDBFF) {
      const uint32_t lo = (i + 1 < AMaxUnits) ? uint32_t(AName[i + 1]) : 0u;
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
        ++i;
      } else {
        u = 0xFFFD;
      }
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      u = 0xFFFD;
    }
    AppendUtf8(out, u);
  }
  return out;
}

// ---------------------------------------------------------------- retries

bool ALSameWaveFormat(const TALWaveFormatExtensible& A, const TALWaveFormatExtensible& B) {
  return std::memcmp(&A, &B, sizeof(TALWaveFormatExtensible)) == 0;
}

bool TALDeviceChoice::AsPicked() const { return IsDefaultName(Picked) || (!Used.empty() && Used == Picked); }

std::string ALOpenFailureWords(const TALDeviceChoice& AChoice, const wave::WAVEOPENFAILURE& AFailure,
                               const std::string& AListNote) {
  if (AFailure.Device.empty()) return std::string();
  if (IsDefaultName(AChoice.Picked)) return AFailure.Device + ": " + AFailure.Reason;
  const std::string picked = "\"" + AChoice.Picked + "\"";
  if (AChoice.AsPicked()) return picked + ": " + AFailure.Reason;
  return picked + ": " + (AListNote.empty() ? std::string("no such device") : AListNote) + "; " + AFailure.Device +
         ", tried in its place: " + AFailure.Reason;
}

bool ALListingHeld(const std::string& AListNote) {
  static constexpr std::string_view kHeld = " has not answered";
  return AListNote.size() > kHeld.size() && AListNote.compare(AListNote.size() - kHeld.size(), kHeld.size(), kHeld) == 0;
}

namespace {
thread_local TALOpenFailure tLastOpenFailure;
}  // namespace

TALOpenFailure ALLastOpenFailure() { return tLastOpenFailure; }
void ALSetLastOpenFailure(TALOpenFailure AFailure) { tLastOpenFailure = std::move(AFailure); }

bool ALRetryableOpenError(uint32_t ACode) {
  switch (ACode) {
    case 1:   // MMSYSERR_ERROR
    case 2:   // MMSYSERR_BADDEVICEID: the list changed meanwhile
    case 4:   // MMSYSERR_ALLOCATED
    case 6:   // MMSYSERR_NODRIVER: gone, or not answering
    case 7:   // MMSYSERR_NOMEM
      return true;
    default:
      return false;
  }
}

TALDeviceOpener::TALDeviceOpener(TLockComponent& AOwner, std::function<TALPendingOpen()> AStart,
                               std::function<void()> ATake, std::function<void()> ALate)
    : FOwner(AOwner), FStart(std::move(AStart)), FTake(std::move(ATake)), FLate(std::move(ALate)) {}

TALDeviceOpener::~TALDeviceOpener() { Stop(); }

wave::HWAVEOPEN TALDeviceOpener::DropTry() {
  wave::HWAVEOPEN open = FTry ? FTry->Open : nullptr;
  FTry.reset();
  FAnswered = false;
  return open;
}

void TALDeviceOpener::StartThread() {
  if (!FThread.joinable()) FThread = std::thread([this] { Run(); });
}

void TALDeviceOpener::Post(std::unique_lock<std::mutex>& lk, const std::function<void()>& AProc, int32_t ASlot) {
  lk.unlock();
  FOwner.MainThreadNotify().Execute(AProc, true, true, ASlot);
  lk.lock();
}

void TALDeviceOpener::Arm() {
  std::lock_guard<std::mutex> lk(FMutex);
  if (FStopped) return;
  // A re-arm keeps the open out and the schedule of the tries: an open
  // started for another device or format than the component's is given up
  // by the main thread when it takes it, and the next try starts at once.
  if (!FArmed) FLastStart = TClock::now();
  FArmed = true;
  StartThread();
  FCv.notify_all();
}

void TALDeviceOpener::Disarm() {
  wave::HWAVEOPEN dropped;
  {
    std::lock_guard<std::mutex> lk(FMutex);
    FArmed = false;
    FChoice.reset();
    dropped = DropTry();
    FCv.notify_all();
  }
  if (dropped) wave::waveOpenCancel(dropped);
}

bool TALDeviceOpener::Armed() const {
  std::lock_guard<std::mutex> lk(FMutex);
  return FArmed;
}

void TALDeviceOpener::TakeOverChoice(TALPendingOpen AOpen) {
  wave::HWAVEOPEN dropped = AOpen.Open;
  {
    std::lock_guard<std::mutex> lk(FMutex);
    if (!FStopped) {
      dropped = DropTry();
      const TClock::time_point now = TClock::now();
      FChoice = TChoice{};
      FChoice->Serial = ++FChoices;
      FChoice->FirstWords = FChoice->LateWords = AOpen.LateWords;
      FChoice->Since = now;
      FArmed = true;
      if (AOpen.Open) {
        FTry = std::move(AOpen);
        FTryChoice = FChoice->Serial;
        // The choice's open is the try that started last.
        FLastStart = now;
      } else {
        // No open out: the tries look for the device picked, the first at once.
        FLastStart = now - std::chrono::milliseconds(FInterval);
      }
      StartThread();
      FCv.notify_all();
    }
  }
  if (dropped) wave::waveOpenCancel(dropped);
}

bool TALDeviceOpener::ChoicePending() const {
  std::lock_guard<std::mutex> lk(FMutex);
  return FChoice.has_value();
}

bool TALDeviceOpener::InPlaceDue() const {
  std::lock_guard<std::mutex> lk(FMutex);
  return FChoice && FChoice->WaitOver;
}

void TALDeviceOpener::Await(bool AAnew) {
  std::lock_guard<std::mutex> lk(FMutex);
  if (FStopped) return;
  const TClock::time_point now = TClock::now();
  if (AAnew) FChoice.reset();
  if (!FChoice) {
    FChoice = TChoice{};
    FChoice->Serial = ++FChoices;
    FChoice->Since = now;
  }
  FChoice->Quiet = true;
  // The first try at once, unless one is out or due within the interval.
  if (!FArmed) FLastStart = now - std::chrono::milliseconds(FInterval);
  FArmed = true;
  StartThread();
  FCv.notify_all();
}

namespace {

// The wave layer's words for an open that found no sound server to ask
// (WaveApi.h): the server has stopped or gone, not the device refused.
bool NoServerAnswered(const wave::WAVEOPENFAILURE& AWhy) {
  return AWhy.Reason.rfind("no sound server answered", 0) == 0;
}

}  // namespace

bool TALDeviceOpener::ChoiceGoesOn(const TALPendingOpen& AAnswered, uint32_t ACode,
                                   const wave::WAVEOPENFAILURE& AWhy) {
  if (!AAnswered.Pick || !ALRetryableOpenError(ACode)) return false;
  // The device in the place of one awaited is tried as the owner's own
  // device is, every interval, until it opens.
  if (AWhy.Unanswered || AAnswered.InPlace) return true;
  std::lock_guard<std::mutex> lk(FMutex);
  if (!FChoice || FStopped) return false;
  FChoice->Refused = TRefusal{ALOpenFailureWords(AAnswered.Choice, AWhy, AAnswered.ListNote),
                              static_cast<int32_t>(ACode), !NoServerAnswered(AWhy)};
  FCv.notify_all();
  return true;
}

void TALDeviceOpener::EndChoice() {
  std::lock_guard<std::mutex> lk(FMutex);
  FChoice.reset();
  FCv.notify_all();
}

uint32_t TALDeviceOpener::Interval() const {
  std::lock_guard<std::mutex> lk(FMutex);
  return FInterval;
}

void TALDeviceOpener::SetInterval(uint32_t AMilliseconds) {
  std::lock_guard<std::mutex> lk(FMutex);
  FInterval = AMilliseconds;
  FCv.notify_all();
}

uint32_t TALDeviceOpener::Patience() const {
  std::lock_guard<std::mutex> lk(FMutex);
  return FPatience;
}

void TALDeviceOpener::SetPatience(uint32_t AMilliseconds) {
  std::lock_guard<std::mutex> lk(FMutex);
  FPatience = AMilliseconds;
  FCv.notify_all();
}

uint32_t TALDeviceOpener::DeviceWait() const {
  std::lock_guard<std::mutex> lk(FMutex);
  return FDeviceWait;
}

void TALDeviceOpener::SetDeviceWait(uint32_t AMilliseconds) {
  std::lock_guard<std::mutex> lk(FMutex);
  FDeviceWait = AMilliseconds;
  FCv.notify_all();
}

void TALDeviceOpener::Stop() {
  std::thread t;
  wave::HWAVEOPEN dropped;
  {
    std::lock_guard<std::mutex> lk(FMutex);
    FStopped = true;
    FArmed = false;
    FChoice.reset();
    dropped = DropTry();
    FCv.notify_all();
    t = std::move(FThread);
  }
  if (t.joinable()) t.join();
  if (dropped) wave::waveOpenCancel(dropped);
}

std::optional<TALPendingOpen> TALDeviceOpener::TakeAnswered() {
  wave::HWAVEOPEN dropped = nullptr;
  std::optional<TALPendingOpen> answered;
  {
    std::lock_guard<std::mutex> lk(FMutex);
    if (!FTry || !FAnswered) return std::nullopt;
    answered = std::move(FTry);
    FTry.reset();
    FAnswered = false;
    FCv.notify_all();
    if (FChoice && FTryChoice != FChoice->Serial && answered->Open && !answered->Choice.AsPicked()) {
      // Started before this choice, which never judged it: taken, it would
      // put the stream on another device without a word.
      dropped = answered->Open;
      answered.reset();
      FLastStart = TClock::now() - std::chrono::milliseconds(FInterval);
    } else {
      answered->Pick = FChoice.has_value();
      answered->Reported = FChoice && FChoice->Reported;
    }
  }
  if (dropped) wave::waveOpenCancel(dropped);
  return answered;
}

std::optional<TALLateReport> TALDeviceOpener::TakeLateReport() {
  std::lock_guard<std::mutex> lk(FMutex);
  if (!FChoice || !FChoice->Posted) return std::nullopt;
  // Handed over again when due (an answer that waits is taken first).
  FChoice->Posted = false;
  if (FTry && FAnswered) return std::nullopt;
  if (FChoice->Failure) {
    const TALLateReport failed = *FChoice->Failure;
    FChoice.reset();
    FCv.notify_all();
    return failed;
  }
  if (FChoice->Quiet) return std::nullopt;
  if (TClock::now() < FChoice->Since + std::chrono::milliseconds(FPatience)) return std::nullopt;
  if (FChoice->Reported && FChoice->ReportedWords == FChoice->LateWords) return std::nullopt;
  TALLateReport said{TALOpenFailure{FChoice->LateWords, true, true, FChoice->Reported}, 6};
  FChoice->Reported = true;
  FChoice->ReportedWords = FChoice->LateWords;
  return said;
}

TALDeviceOpener::TClock::time_point TALDeviceOpener::LateDue() const {
  if (!FChoice || !FLate || FChoice->Posted) return TClock::time_point::max();
  if (FChoice->Failure) return TClock::time_point::min();
  // The owner's own wait says nothing until it fails.
  if (FChoice->Quiet) return TClock::time_point::max();
  if (FChoice->Reported && FChoice->ReportedWords == FChoice->LateWords) return TClock::time_point::max();
  return FChoice->Since + std::chrono::milliseconds(FPatience);
}

TALDeviceOpener::TClock::time_point TALDeviceOpener::NextTry() const {
  TClock::time_point due =
      FInterval > 0 ? FLastStart + std::chrono::milliseconds(FInterval) : TClock::time_point::max();
  if (FChoice && !FChoice->Failure) {
    // A refusal to check is checked at once; a device missing is looked for
    // again when its wait would be over.
    if (FChoice->Refused && FChoice->Refused->Check) return TClock::time_point::min();
    if (FChoice->MissingFrom && !FChoice->WaitOver)
      due = std::min(due, *FChoice->MissingFrom + (std::chrono::milliseconds(FDeviceWait) - FChoice->Missing));
  }
  return due;
}

void TALDeviceOpener::Judge(TALPendingOpen& AAttempt, wave::HWAVEOPEN& ACancel) {
  TChoice& c = *FChoice;
  const std::optional<TRefusal> refused = std::exchange(c.Refused, std::nullopt);
  // Nothing to try now (the owner is not enabled): nothing learnt.
  if (AAttempt.Choice.Picked.empty()) return;
  if (AAttempt.Choice.AsPicked()) {
    // The device is listed: it is what the try opens, whatever its wait
    // had come to, and a wait counts from nothing if it goes again.  A
    // refusal to check was its own.  (Its words change back once its open
    // goes unanswered: see Run.)
    c.Missing = TClock::duration::zero();
    c.MissingFrom.reset();
    c.WaitOver = false;
    if (refused && refused->Check) {
      c.Failure = TALLateReport{TALOpenFailure{refused->Words, true, false, false}, refused->Code};
      ACancel = std::exchange(AAttempt.Open, nullptr);
    }
    return;
  }
  if (!AAttempt.ListNote.empty()) {
    // The listing cannot vouch that the device is missing (it did not
    // answer, or no sound server answered it): nothing in its place, and
    // the count pauses where it stood (the time since the last try counts
    // not), to go on from the next listing that answers without it.  A
    // wait that is over stays over.
    ACancel = std::exchange(AAttempt.Open, nullptr);
    c.MissingFrom.reset();
    c.LateWords = c.FirstWords;
    return;
  }
  // Not listed by a listing that answered: the time since the last try
  // counts if that one's listing answered without it too.
  const TClock::time_point now = TClock::now();
  if (c.MissingFrom) c.Missing += now - *c.MissingFrom;
  c.MissingFrom = now;
  if (c.WaitOver) {
    // Listed without it once more: the device found in its place, which
    // the owner reports once it opens.
    AAttempt.InPlace = AAttempt.Open != nullptr;
    return;
  }
  // Nothing is tried in its place while it is waited for.
  ACancel = std::exchange(AAttempt.Open, nullptr);
  const std::string missing = "\"" + AAttempt.Choice.Picked + "\": no such device";
  if (c.Missing < std::chrono::milliseconds(FDeviceWait)) {
    c.LateWords = missing + " yet";
    return;
  }
  if (!c.Quiet) {
    c.Failure = TALLateReport{TALOpenFailure{missing, true, false, false}, 6};
    return;
  }
  // The device awaited did not come: the tries open the device found in
  // its place from now on, the first at once, unless a try finds it listed
  // first.  Nothing is said until one opens.
  c.WaitOver = true;
  FLastStart = now - std::chrono::milliseconds(FInterval);
}

// One open out at a time, the next started once the last has been taken
// and the interval has passed since it started (at the first, since the
// arming): while a device does not answer an open is nearly always out, and
// the device is taken as soon as it answers.  The thread waits for an open
// however long the device takes (the wave layer bounds what it can).
void TALDeviceOpener::Run() {
  // Slices of the wait for an open, so that a Stop is seen soon; and how
  // long an answered open may wait for the main thread before it is handed
  // over again (a take refused while the owner was stopping).
  constexpr TClock::duration kWaitSlice = std::chrono::milliseconds(100);
  constexpr TClock::duration kHandAgain = std::chrono::milliseconds(200);
  constexpr TClock::time_point kNever = TClock::time_point::max();
  std::unique_lock<std::mutex> lk(FMutex);
  while (!FStopped) {
    const TClock::time_point now = TClock::now();
    // The choice has gone the patience, what it says changed, or it failed:
    // the main thread says so.
    const TClock::time_point late = LateDue();
    if (now >= late) {
      FChoice->Posted = true;
      Post(lk, FLate, kLateSlot);
      continue;
    }
    if (FArmed && FTry && !FAnswered) {
      // A choice whose device is listed again, and whose open has not
      // answered for the layer's bound, says what it said at first.
      if (FChoice && FChoice->LateWords != FChoice->FirstWords &&
          now - FLastStart >= std::chrono::milliseconds(wave::kWaveAnswerBoundMs))
        FChoice->LateWords = FChoice->FirstWords;
      // Waits for the answer as long as the device takes (the layer bounds
      // it), unless the try is given up meanwhile.
      const wave::HWAVEOPEN open = FTry->Open;
      const TClock::duration slice = late == kNever ? kWaitSlice : std::min(kWaitSlice, late - now);
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(slice).count();
      lk.unlock();
      const bool answered = wave::waveOpenWait(open, static_cast<wave::DWORD>(ms)) != wave::WAVERR_STILLOPENING;
      lk.lock();
      if (answered && !FStopped && FTry && FTry->Open == open && !FAnswered) {
        FAnswered = true;
        FAnsweredAt = TClock::now();
        Post(lk, FTake, kSlot);
      }
      continue;
    }
    TClock::time_point wake = late;
    if (FArmed && FTry) {
      // Answered, not taken yet: a take refused while the owner was
      // stopping is handed over again.
      if (now >= FAnsweredAt + kHandAgain) {
        FAnsweredAt = now;
        Post(lk, FTake, kSlot);
        continue;
      }
      wake = std::min(wake, FAnsweredAt + kHandAgain);
    } else if (const TClock::time_point due = FArmed ? NextTry() : kNever; due != kNever) {
      if (now >= due) {
        // Started outside the mutex: looking the device up may wait.
        const uint64_t choice = FChoice ? FChoice->Serial : 0;
        lk.unlock();
        TALPendingOpen attempt = FStart();
        lk.lock();
        FLastStart = TClock::now();
        wave::HWAVEOPEN cancel = nullptr;
        if (FChoice && FChoice->Serial == choice && !FChoice->Failure) Judge(attempt, cancel);
        if (attempt.Open && (FStopped || !FArmed || FTry)) cancel = std::exchange(attempt.Open, nullptr);
        if (cancel) {
          lk.unlock();
          wave::waveOpenCancel(cancel);
          lk.lock();
        }
        if (!attempt.Open) continue;
        FTry = std::move(attempt);
        FTryChoice = choice;
        FAnswered = false;
        continue;
      }
      wake = std::min(wake, due);
    }
    if (wake == kNever)
      FCv.wait(lk);
    else
      FCv.wait_until(lk, wake);
  }
}

// ---------------------------------------------------------------- alternatives

size_t TALAudioDeviceItems::Count() const {
  std::lock_guard<std::mutex> hold(FSection);
  return FItems.size();
}

TALAudioDeviceItem& TALAudioDeviceItems::Item(size_t AIndex) const {
  std::lock_guard<std::mutex> hold(FSection);
  return *FItems.at(AIndex);
}

TALAudioDeviceItem& TALAudioDeviceItems::Add() {
  // Named before it is listed: its own empty name never counts.
  const std::string name = FDevice.GetDefaultDeviceName();
  auto item = std::make_unique<TALAudioDeviceItem>(FDevice.OwnerComponent(), FDevice.LockRef());
  item->SetDeviceName(name);
  std::lock_guard<std::mutex> hold(FSection);
  FItems.push_back(std::move(item));
  return *FItems.back();
}

void TALAudioDeviceItems::Delete(size_t AIndex) {
  std::unique_ptr<TALAudioDeviceItem> dropped;
  std::lock_guard<std::mutex> hold(FSection);
  if (AIndex >= FItems.size()) return;
  dropped = std::move(FItems[AIndex]);
  FItems.erase(FItems.begin() + static_cast<std::ptrdiff_t>(AIndex));
}

void TALAudioDeviceItems::Clear() {
  std::vector<std::unique_ptr<TALAudioDeviceItem>> dropped;
  std::lock_guard<std::mutex> hold(FSection);
  dropped.swap(FItems);
}

std::vector<std::string> TALAudioDeviceItems::Names() const {
  std::vector<TALAudioDeviceItem*> items;
  {
    std::lock_guard<std::mutex> hold(FSection);
    for (auto& i : FItems) items.push_back(i.get());
  }
  std::vector<std::string> names;
  for (auto* i : items) names.push_back(i->DeviceName());
  return names;
}

void TALAudioDeviceItems::Assign(const TALAudioDeviceItems& AOther) {
  if (&AOther == this) return;
  const std::vector<std::string> names = AOther.Names();
  std::vector<std::unique_ptr<TALAudioDeviceItem>> items;
  for (const auto& n : names) {
    items.push_back(std::make_unique<TALAudioDeviceItem>(FDevice.OwnerComponent(), FDevice.LockRef()));
    items.back()->SetDeviceName(n);
  }
  std::lock_guard<std::mutex> hold(FSection);
  FItems.swap(items);
}

// ---------------------------------------------------------------- device object

TALAudioDeviceBase::TALAudioDeviceBase(TLockComponent* AOwner, TRef<IChangeNotifyLock> ALock, TWarningProc AWarning)
    : TLockPersistent(AOwner, std::move(ALock)), FWarning(std::move(AWarning)) {}

void TALAudioDeviceBase::Assign(const TALAudioDeviceBase& AOther) {
  if (&AOther == this) return;
  SetDeviceName(AOther.DeviceName());
  FAlternativeDevices.Assign(AOther.FAlternativeDevices);
}

void TALAudioDeviceBase::GetDeviceList(std::vector<std::string>& AValues) const {
  const uint32_t count = GetNumDevs();
  for (uint32_t i = 0; i < count; ++i) {
    std::string name;
    if (const uint32_t r = GetProductName(i, name); r != 0) {
      if (FWarning) FWarning(kALCantGetCaps, static_cast<int32_t>(r));
      return;
    }
    AValues.push_back(std::move(name));
  }
}

int32_t TALAudioDeviceBase::GetDeviceIDByName(const std::string& AName, bool AReport) const {
  const uint32_t count = GetNumDevs();
  for (uint32_t i = 0; i < count; ++i) {
    std::string name;
    if (const uint32_t r = GetProductName(i, name); r != 0) {
      if (FWarning && AReport) FWarning(kALCantGetCaps, static_cast<int32_t>(r));
      return 0;
    }
    if (name == AName) return static_cast<int32_t>(i);
  }
  return kWaveMapper;
}

TALDeviceChoice TALAudioDeviceBase::GetDeviceChoice(bool AReport) const {
  TALDeviceChoice choice;
  choice.Picked = DeviceName();
  if (IsDefaultName(choice.Picked)) return choice;
  if (const int32_t id = GetDeviceIDByName(choice.Picked, AReport); id != kWaveMapper) {
    choice.Id = id;
    choice.Used = choice.Picked;
    return choice;
  }
  for (const std::string& alt : FAlternativeDevices.Names()) {
    if (IsDefaultName(alt)) return choice;
    if (const int32_t id = GetDeviceIDByName(alt, AReport); id != kWaveMapper) {
      choice.Id = id;
      choice.Used = alt;
      return choice;
    }
  }
  return choice;
}

int32_t TALAudioDeviceBase::GetDeviceInEffect() const {
  const int32_t id = GetDeviceID();
  return id != kWaveMapper ? id : GetMapperDevice();
}

std::string TALAudioDeviceBase::InEffect() const { return StreamDevice().RunsOn; }

TALStreamDevice TALAudioDeviceBase::StreamDevice() const {
  TALStreamDevice d;
  wave::WAVESTREAMINFO info;
  if (!ReadStreamInfo(info)) return d;
  d.Open = true;
  d.Lost = info.Lost != 0;
  d.Standing = info.DeviceState == wave::WAVE_DEVICE_MISSING    ? dsMissing
               : info.DeviceState == wave::WAVE_DEVICE_IN_PLACE ? dsInPlace
                                                                : dsOwn;
  d.RunsOn = ALProductNameToString(info.szDevice, wave::MAXPNAMELEN);
  d.Own = ALProductNameToString(info.szOwnDevice, wave::MAXPNAMELEN);
  d.MissingMs = info.MissingMs;
  d.Moves = info.Moves;
  return d;
}

bool TALAudioDeviceBase::FollowMove() {
  const TALStreamDevice d = StreamDevice();
  if (!d.Open || d.Moves == 0 || d.Own.empty() || IsDefaultName(DeviceName()) || d.Own == DeviceName()) return false;
  SetDeviceName(d.Own);
  return true;
}

std::string TALAudioDeviceBase::GetDefaultDeviceName() const {
  const std::vector<std::string> devices = GetDeviceList();
  const std::vector<std::string> used = FAlternativeDevices.Names();
  size_t best = 22000;
  std::string result = "Default";
  for (const std::string& d : devices) {
    size_t count = 0;
    for (const std::string& u : used) count += (u == d);
    if (!d.empty() && count < best) {
      best = count;
      result = d;
    }
  }
  return result;
}

// ---------------------------------------------------------------- a device kept across a reopen

namespace {

wave::MMRESULT DeviceMessage(bool AOutput, uintptr_t AHandle, wave::UINT AMsg, wave::DWORD_PTR ADw1) {
  return AOutput ? wave::waveOutMessage(reinterpret_cast<wave::HWAVEOUT>(AHandle), AMsg, ADw1, 0)
                 : wave::waveInMessage(reinterpret_cast<wave::HWAVEIN>(AHandle), AMsg, ADw1, 0);
}

}  // namespace

void TALKeptDevice::Keep(uintptr_t AHandle, const std::string& ADeviceName) {
  Free();
  wave::WAVESTREAMINFO info;
  const wave::MMRESULT r =
      FOutput ? wave::waveOutGetStreamInfo(reinterpret_cast<wave::HWAVEOUT>(AHandle), &info, sizeof info)
              : wave::waveInGetStreamInfo(reinterpret_cast<wave::HWAVEIN>(AHandle), &info, sizeof info);
  if (r != wave::MMSYSERR_NOERROR || info.DeviceState == wave::WAVE_DEVICE_OWN ||
      ALProductNameToString(info.szOwnDevice, wave::MAXPNAMELEN) != ADeviceName)
    return;
  wave::DWORD number = 0;
  if (DeviceMessage(FOutput, AHandle, wave::WAVE_DEVICE_KEEP, reinterpret_cast<wave::DWORD_PTR>(&number)) !=
      wave::MMSYSERR_NOERROR)
    return;
  std::lock_guard<std::mutex> g(FMutex);
  FNumber = number;
  FDeviceName = ADeviceName;
}

std::optional<wave::DWORD> TALKeptDevice::Take(const std::string& ADeviceName, bool AListed) {
  {
    std::lock_guard<std::mutex> g(FMutex);
    if (FNumber && !AListed && FDeviceName == ADeviceName) return FNumber;
  }
  Free();
  return std::nullopt;
}

void TALKeptDevice::Opened(bool ASucceeded) {
  if (!ASucceeded) return;
  std::lock_guard<std::mutex> g(FMutex);
  FNumber.reset();
}

void TALKeptDevice::Free() {
  std::optional<wave::DWORD> number;
  {
    std::lock_guard<std::mutex> g(FMutex);
    number = std::exchange(FNumber, std::nullopt);
  }
  if (number) DeviceMessage(FOutput, uintptr_t(wave::WAVE_MAPPER), wave::WAVE_DEVICE_KEPT_FREE, *number);
}

std::optional<TALLateReport> ALDeviceRefusal(bool AOutput, uintptr_t AHandle) {
  if (!AHandle) return std::nullopt;
  wave::WAVEOPENFAILURE why;
  const wave::MMRESULT code =
      DeviceMessage(AOutput, AHandle, wave::WAVE_DEVICE_REFUSAL_GET, reinterpret_cast<wave::DWORD_PTR>(&why));
  if (code == wave::MMSYSERR_NOERROR || code == wave::MMSYSERR_INVALHANDLE || why.Device.empty())
    return std::nullopt;
  TALLateReport report;
  report.Failure.Words = why.Device + ": " + why.Reason;
  report.Failure.Late = true;
  report.Code = static_cast<int32_t>(code);
  return report;
}

}  // namespace kv
