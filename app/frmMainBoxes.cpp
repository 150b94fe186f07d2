// The main window's boxes: the patience box (a choice that goes on without
// an answer) and the error box (what could not be opened, and what the
// window went back to).  Neither is modal, neither takes the focus from the
// window, and neither covers the lists it speaks of or comes while a list's
// popup is open.
#include "app/frmMain.h"

#include <QApplication>
#include <QEvent>
#include <QGridLayout>
#include <QLabel>
#include <QScreen>
#include <QScrollArea>
#include <QStyle>

#include <algorithm>
#include <string>
#include <vector>

#include "devices/ALAudioIn.h"
#include "devices/ALAudioOut.h"

namespace kv::app {

namespace {

QString Q(const std::string& AUtf8) { return QString::fromStdString(AUtf8); }

// Space between a box and what it keeps free.
constexpr int kGap = 8;
// How long after a box shows its activation is the desktop's, not the
// user's.
constexpr int kHandBackMs = 300;
// The scrolling area of a box whose text the screen cannot hold.
constexpr const char* kTextScroll = "kvTextScroll";

}  // namespace

// ------------------------------------------------------------------ error box

TSideNow TfmMain::SideNow(size_t ASide) {
  TSideNow now;
  if (!ALAudioOut1 || !ALAudioIn1) return now;
  const bool output = ASide == 0;
  const TALAudioDeviceBase& device =
      output ? static_cast<const TALAudioDeviceBase&>(ALAudioOut1->Device()) : ALAudioIn1->Device();
  // A pick of the user's that goes on keeps its way back until it answers.
  now.Pending = output ? FOutputFallback && ALAudioOut1->Opening() : FInputFallback && ALAudioIn1->Opening();
  // The device the stream runs on and the one it stands on, as the sound
  // server tells them (read without the input's parameter section, which
  // its capture holds while it works).
  const TALStreamDevice stream = device.StreamDevice();
  now.Open = output ? ALAudioOut1->IsOpen() : stream.Open;
  now.Retrying = output ? ALAudioOut1->Retrying() : ALAudioIn1->Retrying();
  now.Output = output;
  now.WaitMs = output ? ALAudioOut1->DeviceWait() : ALAudioIn1->DeviceWait();
  if (now.Open) now.InEffect = stream.RunsOn;
  now.Own = stream.Own;
  if (now.Open && stream.Standing == dsMissing && !stream.Own.empty()) now.Standing = TSideNow::TStanding::Missing;
  if (now.Open && stream.Standing == dsInPlace && !stream.Own.empty() && !stream.RunsOn.empty())
    now.Standing = TSideNow::TStanding::InPlace;
  // Only a device that stands in for another is named so.
  const bool standsIn = !FPicks[ASide].Missing.empty() ||
                        (now.Open && !FPicks[ASide].BackDevice.empty() && now.InEffect != FPicks[ASide].BackDevice);
  if (!standsIn) return now;
  // What stands in, as the component holds it while the stream runs, else
  // as last known: nothing is listed here (a listing may hold the window
  // for the wave layer's bound when the sound server does not answer).
  TSidePick& pick = FPicks[ASide];
  if (!now.InEffect.empty()) {
    now.Place = "\"" + now.InEffect + "\"";
    if (!pick.Missing.empty()) pick.Place = now.Place;
  } else if (!pick.Place.empty()) {
    now.Place = pick.Place;
  } else {
    now.Place = output ? "the default output device" : "the default input device";
  }
  return now;
}

std::string TfmMain::ErrorBoxText() {
  std::vector<std::string> reports;
  if (!FOtherReport.empty()) reports.push_back(JoinLines(FOtherReport));
  for (size_t side = 0; side < 2; ++side) {
    const std::string words = JoinLines(SideWords(FPicks[side], SideNow(side)));
    if (!words.empty()) reports.push_back(words);
  }
  // A blank line between reports.
  std::string text;
  for (const std::string& r : reports) text += (text.empty() ? "" : "\n\n") + r;
  return text;
}

void TfmMain::ShowErrorBox() {
  const std::string text = ErrorBoxText();
  // Nothing of the report holds any more (its side took a pick since, or
  // its device is back).
  if (text.empty()) return;
  if (!FErrorBox) {
    FErrorBox = new QMessageBox(QMessageBox::Critical, windowTitle(), QString(), QMessageBox::Ok, this);
    FErrorBox->setObjectName("ErrorBox");
    FErrorBox->setWindowModality(Qt::NonModal);
    FErrorBox->setAttribute(Qt::WA_ShowWithoutActivating);
    FErrorBox->installEventFilter(this);
    // Closed by the user: what it said has been read.  The picks stay (a
    // pick that goes on is still the side's latest).
    connect(FErrorBox, &QMessageBox::finished, this, [this] {
      FOtherReport.clear();
      for (TSidePick& pick : FPicks) pick = TSidePick{pick.Picked};
      FErrorBox->setProperty("kvDue", false);
    });
  }
  FErrorBox->setText(Q(text));
  FErrorBox->setProperty("kvWords", Q(text));
  if (!FErrorBox->isVisible()) ShowWhenFree(FErrorBox);
}

void TfmMain::CheckDevicesInUse() {
  if (!ALAudioOut1 || !ALAudioIn1) return;
  for (size_t side = 0; side < 2; ++side) {
    TALAudioDeviceBase& device =
        side == 0 ? static_cast<TALAudioDeviceBase&>(ALAudioOut1->Device()) : ALAudioIn1->Device();
    // Moved by another program while its device was there: the device
    // moved to is the side's own, a pick of it that took effect.
    if (device.FollowMove()) FPicks[side] = TSidePick{};
    // A device that went (or another standing in for it) is said as it
    // comes, and again when another comes to stand in for it; not when only
    // the device in its place changes (the server's default moved): a box
    // the user closed stays closed, one that stands says so.
    const TSideNow now = SideNow(side);
    std::string seen;
    if (now.Standing != TSideNow::TStanding::There) seen = std::to_string(int(now.Standing)) + "\n" + now.Own;
    if (seen == FStandingSeen[side]) continue;
    FStandingSeen[side] = seen;
    if (seen.empty()) continue;
    if (FReporter)
      FReporter(Q(JoinLines(SideWords(FPicks[side], now))));
    else
      ShowErrorBox();
  }
}

void TfmMain::CheckErrorBox() {
  if (!FErrorBox || !(FErrorBox->isVisible() || FErrorBox->property("kvDue").toBool())) return;
  const QString text = Q(ErrorBoxText());
  if (text.isEmpty()) {
    // Nothing it says holds now: it goes.
    FErrorBox->setProperty("kvDue", false);
    FErrorBox->hide();
    return;
  }
  // Laid out again only when the words changed.
  if (FErrorBox->property("kvWords").toString() != text) {
    FErrorBox->setText(text);
    FErrorBox->setProperty("kvWords", text);
  }
}

// ------------------------------------------------------------------ patience box

void TfmMain::ShowPatience(size_t ASide, const std::string& ALine, bool AAgain) {
  if (AAgain && FPatienceLines.at(ASide).empty()) return;
  FPatienceLines.at(ASide) = ALine;
  ShowPatienceBox();
}

void TfmMain::EndPatience(size_t ASide) {
  if (FPatienceLines.at(ASide).empty()) return;
  FPatienceLines[ASide].clear();
  ShowPatienceBox();
}

void TfmMain::CheckPatience() {
  if (!FPatienceLines[0].empty() && (!ALAudioOut1 || !ALAudioOut1->Opening())) EndPatience(0);
  if (!FPatienceLines[1].empty() && (!ALAudioIn1 || !ALAudioIn1->Opening())) EndPatience(1);
}

void TfmMain::ShowPatienceBox() {
  std::string text;
  for (const std::string& line : FPatienceLines)
    if (!line.empty()) text += (text.empty() ? "" : "\n") + line;
  if (text.empty()) {
    if (FPatienceBox) {
      FPatienceBox->setProperty("kvDue", false);
      FPatienceBox->hide();
    }
    return;
  }
  if (!FPatienceBox) {
    FPatienceBox = new QMessageBox(QMessageBox::Warning, windowTitle(), QString(), QMessageBox::Ok, this);
    FPatienceBox->setObjectName("PatienceBox");
    FPatienceBox->setWindowModality(Qt::NonModal);
    FPatienceBox->setAttribute(Qt::WA_ShowWithoutActivating);
    FPatienceBox->installEventFilter(this);
    // Closed by the user: what it said has been read.
    connect(FPatienceBox, &QMessageBox::finished, this, [this] {
      FPatienceLines = {};
      FPatienceBox->setProperty("kvDue", false);
    });
  }
  FPatienceBox->setText(Q(text));
  if (!FPatienceBox->isVisible()) ShowWhenFree(FPatienceBox);
}

// ------------------------------------------------------------------ where and when boxes show

QRect TfmMain::ListsArea() const {
  QRect area;
  auto add = [&area](const QWidget* AWidget) { area |= QRect(AWidget->mapToGlobal(QPoint(0, 0)), AWidget->size()); };
  for (const TKvComboBox* list :
       {lstAudioOutDevices, lstAudioInDevices, cbAudioGenBits, cbAudioGenSampleRate, cbAudioInBits, cbAudioInSampleRate}) {
    add(list);
    if (list->Label()) add(list->Label());
  }
  return area;
}

namespace {

// What a desktop's frame adds around a top-level window's client area.
QMargins FrameMargins(const QWidget* AWindow) {
  const QRect frame = AWindow->frameGeometry(), client = AWindow->geometry();
  return {client.left() - frame.left(), client.top() - frame.top(), frame.right() - client.right(),
          frame.bottom() - client.bottom()};
}

// A box whose text would make it taller than AHeight (its frame of
// AFrameHeight included) shows its text in a scrolling area as tall as
// that leaves, so that its button stays on the screen whatever the text
// holds; once the text fits again, as before.
void FitHeight(QMessageBox* ABox, int AHeight, int AFrameHeight) {
  auto* label = ABox->findChild<QLabel*>("qt_msgbox_label");
  auto* grid = qobject_cast<QGridLayout*>(ABox->layout());
  if (!label || !grid) return;
  auto* scroll = ABox->findChild<QScrollArea*>(kTextScroll);
  QWidget* holder = scroll ? static_cast<QWidget*>(scroll) : label;
  // The height the text needs, and the room the rest of the box leaves it.
  const int needed = label->hasHeightForWidth() ? label->heightForWidth(label->width()) : label->sizeHint().height();
  const int rest = ABox->height() - holder->height();
  const int room = std::max(3 * label->fontMetrics().height(), AHeight - AFrameHeight - rest);
  if (needed <= room) {
    if (!scroll) return;
    delete grid->replaceWidget(scroll, scroll->takeWidget());
    label->show();
    scroll->hide();
    scroll->deleteLater();
    scroll->setObjectName(QString());
  } else {
    if (!scroll) {
      scroll = new QScrollArea(ABox);
      scroll->setObjectName(kTextScroll);
      scroll->setFrameShape(QFrame::NoFrame);
      scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
      scroll->setWidgetResizable(true);
      // As wide as the text was, and its scroll bar.
      const int bar = scroll->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, scroll);
      scroll->setMinimumWidth(label->width() + bar);
      delete grid->replaceWidget(label, scroll);
      scroll->setWidget(label);
      scroll->show();
    } else if (scroll->height() == room) {
      return;
    }
    scroll->setFixedHeight(room);
  }
  // The box takes its size again from its parts (a box shown keeps the
  // size its text last needed).
  ABox->setText(ABox->text());
  if (QLayout* layout = ABox->layout()) layout->activate();
  ABox->adjustSize();
}

}  // namespace

void TfmMain::PlaceBox(QWidget* ABox) const {
  if (ABox->property("kvPlacing").toBool()) return;
  ABox->setProperty("kvPlacing", true);
  const QRect lists = ListsArea();
  const QRect window = frameGeometry();
  // The other box, when it stands, is kept free as well: both are read.
  QRect other;
  for (const QMessageBox* box : {FPatienceBox, FErrorBox})
    if (box && box != ABox && box->isVisible()) other = box->frameGeometry();
  const QScreen* screen = QGuiApplication::screenAt(window.center());
  if (!screen) screen = this->screen();
  const QRect room = screen ? screen->availableGeometry() : QRect();
  // The box's frame: its own once the desktop has framed it, else the
  // window's (a desktop's title bar and borders).
  QMargins frame = FrameMargins(ABox);
  if (frame.isNull()) frame = FrameMargins(this);
  if (auto* box = qobject_cast<QMessageBox*>(ABox); box && !room.isNull())
    FitHeight(box, room.height(), frame.top() + frame.bottom());
  const QSize size = ABox->size().grownBy(frame);
  const int centred = window.center().x() - size.width() / 2;
  // Below the lists (the window's side away from them), above them, then
  // beside the window; with the other box up, below or above that one too;
  // the first that the screen holds whole, clear of the lists and the
  // other box.
  const int below = std::max(lists.bottom(), other.isNull() ? lists.bottom() : other.bottom()) + 1 + kGap;
  const int above = std::min(lists.top(), other.isNull() ? lists.top() : other.top()) - kGap - size.height();
  const int beside = other.isNull() ? window.top() : other.bottom() + 1 + kGap;
  const QPoint tries[] = {
      {centred, lists.bottom() + 1 + kGap},
      {centred, lists.top() - kGap - size.height()},
      {centred, below},
      {centred, above},
      {window.right() + 1 + kGap, window.top()},
      {window.left() - kGap - size.width(), window.top()},
      {window.right() + 1 + kGap, beside},
      {window.left() - kGap - size.width(), beside},
  };
  QPoint at = tries[0];
  bool found = false;
  for (const QPoint& p : tries) {
    const QRect place(p, size);
    if (!room.isNull() && !room.contains(place)) continue;
    if (place.intersects(lists) || place.intersects(other)) continue;
    at = p;
    found = true;
    break;
  }
  if (!found && !room.isNull()) {
    // A screen too small for any: beside the window where the screen has
    // the more room, kept whole on the screen.
    at = room.right() - window.right() >= window.left() - room.left() ? tries[4] : tries[5];
    at.setX(std::clamp(at.x(), room.left(), std::max(room.left(), room.right() + 1 - size.width())));
    at.setY(std::clamp(at.y(), room.top(), std::max(room.top(), room.bottom() + 1 - size.height())));
  }
  ABox->move(at);
  // Where it went and at what size: a box that shows at another size
  // (eventFilter) is placed again.
  ABox->setProperty("kvPlaced", QRect(at, size));
  ABox->setProperty("kvPlacing", false);
}

bool TfmMain::eventFilter(QObject* AWatched, QEvent* AEvent) {
  const bool box = AWatched == FPatienceBox || AWatched == FErrorBox;
  if (AEvent->type() == QEvent::WindowActivate && box && AWatched->property("kvHandBack").toBool()) {
    AWatched->setProperty("kvHandBack", false);
    QTimer::singleShot(0, this, [this, focus = FFocusBeforeBox] {
      activateWindow();
      if (focus) focus->setFocus(Qt::ActiveWindowFocusReason);
    });
  }
  // A box that came out at another size than it was placed at (its text
  // laid out as it shows, changed while it stands, or the desktop's frame)
  // is placed again, unless it has been moved since.
  if (box && (AEvent->type() == QEvent::Resize || AEvent->type() == QEvent::Move || AEvent->type() == QEvent::Show)) {
    auto* w = static_cast<QWidget*>(AWatched);
    const QRect placed = w->property("kvPlaced").toRect();
    if (w->isVisible() && placed.isValid() && w->frameGeometry().topLeft() == placed.topLeft() &&
        w->frameGeometry().size() != placed.size())
      PlaceBox(w);
  }
  return QWidget::eventFilter(AWatched, AEvent);
}

void TfmMain::ShowWhenFree(QMessageBox* ABox) {
  ABox->setProperty("kvDue", true);
  ShowBoxesDue();
}

void TfmMain::ShowBoxesDue() {
  // A popup open is a pick in progress; a window not shown yet has no place.
  if (QApplication::activePopupWidget() || !isVisible()) return;
  for (QMessageBox* box : {FPatienceBox, FErrorBox}) {
    if (!box || !box->property("kvDue").toBool()) continue;
    box->setProperty("kvDue", false);
    // Placed at the size it will show at: its style and its text laid out
    // (not held at the size it showed at before).
    box->setMinimumSize(0, 0);
    box->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    box->ensurePolished();
    if (QLayout* layout = box->layout()) layout->activate();
    box->adjustSize();
    PlaceBox(box);
    // A desktop that activates every window shown all the same: the
    // window gets the keyboard back (see eventFilter).  The desktop's time
    // counts from the event loop's next turn, where its activation is
    // handled: on a loaded machine this thread may be held past that time
    // before the turn comes, and a turn runs its timers before the window
    // system's events.
    if (isActiveWindow()) {
      FFocusBeforeBox = QApplication::focusWidget();
      box->setProperty("kvHandBack", true);
      QTimer::singleShot(0, box, [box] {
        QTimer::singleShot(kHandBackMs, box, [box] { box->setProperty("kvHandBack", false); });
      });
    }
    box->show();
  }
}

}  // namespace kv::app
