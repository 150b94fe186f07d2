// The main window's reports: the device errors the sound components note
// (NoteDeviceError, TakeDeviceErrors), how a handler's errors and the late
// answers of choices that went on in the background become the error box's
// records of each side or the patience box's lines (ReportHandlerErrors,
// ReportErrors, ReportLateErrors), the words for a device that stands in
// for another (PlaceWords), and the device lists following the device each
// stream runs on (ShowDevicesInEffect).  The boxes themselves are in
// frmMainBoxes.cpp, their words in uBoxWords.
#include "app/frmMain.h"

#include <QTimer>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "app/AppStartup.h"
#include "devices/ALAudioIn.h"
#include "devices/ALAudioOut.h"
#include "platform/MainThread.h"

namespace kv::app {

namespace {

QString Q(const std::string& AUtf8) { return QString::fromStdString(AUtf8); }

}  // namespace

// ------------------------------------------------------------------ device errors

void TfmMain::NoteDeviceError(const TDeviceError& AError) {
  {
    std::lock_guard g(FDeviceErrorsMutex);
    if (FDeviceErrors.size() < 16) FDeviceErrors.push_back(AError);
  }
  // The answer to a choice that went on in the background comes on the main
  // thread when the device answers, after its handler: the box comes from
  // the event loop, once the component's call is done.
  if (AError.Late && IsMainThread() && !FLateReportPosted) {
    FLateReportPosted = true;
    QTimer::singleShot(0, this, [this] { ReportLateErrors(); });
  }
}

std::vector<TfmMain::TDeviceError> TfmMain::TakeDeviceErrors() {
  std::lock_guard g(FDeviceErrorsMutex);
  std::vector<TDeviceError> r;
  r.swap(FDeviceErrors);
  return r;
}

std::vector<TfmMain::TDeviceError> TfmMain::TakeHandlerErrors(int ASide) {
  std::vector<TDeviceError> errors = TakeDeviceErrors();
  // The answers of choices that go on in the background are not the
  // handler's, whenever they were noted (a turn of the window may come
  // between an answer and its report): the other side's are left to their
  // own report (ReportLateErrors, which noting them posted); the handler's
  // own side's are of the choice its pick replaces.
  const auto late = std::stable_partition(errors.begin(), errors.end(), [](const TDeviceError& e) { return !e.Late; });
  for (auto e = late; e != errors.end(); ++e) {
    const int side = e->Sender == ALAudioOut1 ? 0 : e->Sender == ALAudioIn1 ? 1 : -1;
    if (ASide < 0 || side != ASide) NoteDeviceError(*e);
  }
  errors.erase(late, errors.end());
  return errors;
}

void TfmMain::ReportHandlerErrors(const std::string& AThrown) {
  ReportErrors(AThrown, TakeHandlerErrors(-1), {}, -1);
}

void TfmMain::ReportErrors(const std::string& AThrown, std::vector<TDeviceError> AErrors, const TBack& ABack,
                           int ASide) {
  // The thrown text is one of the noted ones when a component raised it.
  std::vector<TDeviceError> errors;
  if (!AThrown.empty()) errors.push_back({AThrown, {}});
  for (auto& e : AErrors) {
    auto same = std::find_if(errors.begin(), errors.end(), [&](const TDeviceError& d) { return d.Text == e.Text; });
    if (same == errors.end()) {
      errors.push_back(e);
    } else {
      if (same->Why.empty()) same->Why = e.Why;
      if (!same->Sender) same->Sender = e.Sender;
    }
  }
  // A pick that gave no error changed the side's state all the same.
  if (errors.empty()) {
    CheckErrorBox();
    return;
  }
  std::vector<std::string> lines;
  for (auto& e : errors) {
    const std::vector<std::string> text = SplitLines(DeviceErrorText(e.Text, e.Why));
    lines.insert(lines.end(), text.begin(), text.end());
  }
  // A report of neither side is a side's when every error came from its
  // component (an open the window made itself: nothing was picked).
  if (ASide < 0 && ALAudioOut1 && ALAudioIn1) {
    const TLockComponent* sender = errors.front().Sender;
    const bool one =
        std::all_of(errors.begin(), errors.end(), [&](const TDeviceError& e) { return e.Sender == sender; });
    if (one && sender == ALAudioOut1) ASide = 0;
    if (one && sender == ALAudioIn1) ASide = 1;
    // A pick of the user's that goes on keeps its record (its words and its
    // way back): the report stays one of neither side.
    if (ASide >= 0 && SideNow(size_t(ASide)).Pending) ASide = -1;
    if (ASide >= 0) FPicks[size_t(ASide)] = TSidePick{};
  }
  std::string said;
  if (ASide < 0) {
    FOtherReport = lines;
    said = JoinLines(lines);
  } else {
    TSidePick& pick = FPicks[size_t(ASide)];
    pick.Failure = lines;
    pick.Back = ABack.What;
    pick.BackDevice = ABack.Device;
    pick.BackAtOnce = ABack.Open;
    pick.Missing.clear();
    pick.MissingFailure.clear();
    pick.Place.clear();
    said = JoinLines(SideWords(pick, SideNow(size_t(ASide))));
    // A report that no longer holds as it is made (its side runs, with
    // nothing gone back to) is still the answer to what was done.
    if (said.empty()) said = JoinLines(lines);
  }
  if (FReporter)
    FReporter(Q(said));
  else
    ShowErrorBox();
}

void TfmMain::ReportLateErrors() {
  FLateReportPosted = false;
  // Each side's newest answer is its report.
  struct TLate {
    std::string Text, Why;
    TBack Back;
    TLockComponent* Sender;
    bool InPlace;
  };
  std::vector<TLate> reports;
  for (const TDeviceError& e : TakeDeviceErrors()) {
    // Errors of calls made outside a choice's handler are not this box's.
    if (!e.Late) continue;
    const size_t side = e.Sender == ALAudioIn1 ? 1 : 0;
    TFallback* fallback = e.Sender == ALAudioOut1  ? &FOutputFallback
                          : e.Sender == ALAudioIn1 ? &FInputFallback
                                                   : nullptr;
    if (e.StillOpening) {
      // Said while it holds: a choice of the user's has a way back; an open
      // the window made itself (at its start) has none.
      const bool choice = fallback && *fallback;
      ShowPatience(side,
                   DeviceErrorText(e.Text, e.Why) +
                       (choice ? "\nThe choice takes effect as soon as the device answers."
                               : "\nThe window uses the device as soon as it answers."),
                   e.Again);
      continue;
    }
    // The answer came, a failure: the patience line is over.
    EndPatience(side);
    TLate late{e.Text, e.Why, {}, e.Sender, false};
    if (fallback && *fallback) {
      // The choice failed: the window goes back to what it replaced.
      late.Back = std::exchange(*fallback, nullptr)();
    } else if (e.InPlace) {
      // The device awaited did not come: another is opened in its place.
      late.InPlace = true;
    }
    reports.push_back(std::move(late));
  }
  // What going back reported is said by its line.
  TakeDeviceErrors();
  for (const TLate& r : reports) {
    const int side = r.Sender == ALAudioIn1 ? 1 : 0;
    if (!r.InPlace) {
      // The device a refused pick went back to, awaited, refused in turn:
      // the side's report already says it is tried again.
      if (r.Back.What.empty() && !FPicks[size_t(side)].BackDevice.empty()) {
        CheckErrorBox();
        continue;
      }
      ReportErrors({}, {TDeviceError{r.Text, r.Why, r.Sender}}, r.Back, side);
      continue;
    }
    // The side's pick and what it went back to stand; the device awaited
    // is said to be missing while another stands in for it.
    TSidePick& pick = FPicks[size_t(side)];
    const TALAudioDeviceBase& device =
        side == 0 ? static_cast<const TALAudioDeviceBase&>(ALAudioOut1->Device()) : ALAudioIn1->Device();
    pick.Missing = device.DeviceName();
    pick.MissingFailure = SplitLines(DeviceErrorText(r.Text, r.Why));
    // The device found in its place, as the report is made.
    const std::string inEffect = device.InEffect();
    pick.Place = !inEffect.empty() ? "\"" + inEffect + "\"" : PlaceWords(size_t(side));
    const std::string said = JoinLines(SideWords(pick, SideNow(size_t(side))));
    if (said.empty()) continue;
    if (FReporter)
      FReporter(Q(said));
    else
      ShowErrorBox();
  }
}

std::string TfmMain::PlaceWords(size_t ASide) {
  TALAudioDeviceBase& device =
      ASide == 0 ? static_cast<TALAudioDeviceBase&>(ALAudioOut1->Device()) : ALAudioIn1->Device();
  // The device the name not listed leads to (an alternative, or the
  // mapper's), as the list names it.
  const std::vector<std::string> names = device.GetDeviceList();
  const int32_t id = device.GetDeviceInEffect();
  if (id >= 0 && size_t(id) < names.size()) return "\"" + names[size_t(id)] + "\"";
  return ASide == 0 ? "the default output device" : "the default input device";
}

void TfmMain::ShowDevicesInEffect() {
  const auto follow = [](TKvComboBox& AList, const TALAudioDeviceBase& ADevice, bool AOpening, int& AIndex) {
    if (AOpening) return;
    const std::string name = ADevice.InEffect();
    if (name.empty() || AList.currentText().toStdString() == name) return;
    const int index = AList.findText(Q(name));
    if (index < 0) return;
    AList.setCurrentIndex(index);
    AIndex = index;
  };
  if (ALAudioOut1) follow(*lstAudioOutDevices, ALAudioOut1->Device(), ALAudioOut1->Opening(), FOutputDeviceIndex);
  if (ALAudioIn1) follow(*lstAudioInDevices, ALAudioIn1->Device(), ALAudioIn1->Opening(), FInputDeviceIndex);
}

}  // namespace kv::app
