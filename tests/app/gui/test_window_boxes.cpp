// The window's own boxes on the loopback (no reporter in their place), as a
// user meets them while picking devices and formats:
// - the patience box and the error box open where they leave the device
//   and format lists (and the lists' captions) free, on the screen, and
//   leave the focus with the window, so that what the user types into a
//   list still picks;
// - a box due while a list's popup is open waits until the pick is made:
//   the popup stays open and the pick in progress is kept;
// - the error box is not modal (the window measures behind it), and a line
//   "Back to ..., which is tried again until it opens." says "Back to ...,
//   which has opened." once that device has opened;
// - wherever the window stands on the screen, the box takes a place the
//   screen holds whole, button included, off the lists: below them, above
//   them, or beside the window, whatever its text holds;
// - a box placed while the other stands, with no room for it above the
//   lists, goes below the first, centred on the window as the first is.
// The program runs on a screen of its own (1280x800, the window's own
// 698x458 beside it), set up before the application starts.
#include "window_test_support.h"
#include "temp_dir_support.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QKeyEvent>
#include <QMessageBox>
#include <QPainter>
#include <QScreen>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "devices/ALAudioIn.h"
#include "devices/ALAudioOut.h"
#include "sanitizer_support.h"

namespace kvtest {
namespace {

// The offscreen screen the window tests run on: 1280x800 at the desktop's
// origin, its configuration written under a directory of the program's own.
constexpr int kScreenWidth = 1280, kScreenHeight = 800;

class TScreenEnvironment : public ::testing::Environment {
public:
  TScreenEnvironment() {
    const std::string file = FDir.File("screens.json");
    std::ofstream(file) << "{\"screens\": [{\"name\": \"screen-1\", \"x\": 0, \"y\": 0, \"width\": " << kScreenWidth
                        << ", \"height\": " << kScreenHeight << ", \"logicalDpi\": 96, \"dpr\": 1}]}\n";
    // Read as the application starts (the first environment's set-up).
    setenv("QT_QPA_PLATFORM", ("offscreen:configfile=" + file).c_str(), 1);
  }

private:
  TTempDir FDir{"kvtest-screen"};
};
::testing::Environment* const gScreenEnvironment = ::testing::AddGlobalTestEnvironment(new TScreenEnvironment);

}  // namespace
}  // namespace kvtest

#if defined(KVTEST_THREAD_SANITIZER)
// Qt paints and converts images as large as this screen's on threads of a
// pool of its own, inside libraries ThreadSanitizer does not see into: it
// reports Qt's own buffers there as raced.  The window's code runs nothing
// on those threads, and no other thread of its touches Qt.
extern "C" const char* __tsan_default_suppressions() { return "race:libQt6Gui.so\nrace:libQt6Core.so\n"; }
#endif

namespace kvtest {
namespace {

enum class Box { Patience, Error };

struct BoxCase {
  const char* Name;
  Box Which;
};
std::ostream& operator<<(std::ostream& o, const BoxCase& c) { return o << c.Name; }

class WindowBoxes : public WindowOnLoopback {
protected:
  void TearDown() override {
    ModalWatch.stop();
    EXPECT_TRUE(ModalBoxes.empty()) << "a modal box: " << ModalBoxes.front();
    for (auto dir : {wave::WaveDirection::Output, wave::WaveDirection::Input}) {
      for (int d = 0; d < 2; ++d) Loop->StallDevice(dir, d, false);
    }
    Loop->ClearFaults();
    WindowOnLoopback::TearDown();
  }
  // The window with its own boxes.  A modal box would hold the test in its
  // own loop: one that shows is noted and closed.
  void CreateFormWithBoxes() {
    QObject::connect(&ModalWatch, &QTimer::timeout, [this] {
      if (auto* modal = qobject_cast<QDialog*>(QApplication::activeModalWidget())) {
        const auto* box = qobject_cast<QMessageBox*>(modal);
        ModalBoxes.push_back(box ? box->text().toStdString() : modal->objectName().toStdString());
        modal->reject();
      }
    });
    ModalWatch.start(100);
    Form = std::make_unique<TfmMain>();
    Form->show();
    Form->activateWindow();
  }
  QMessageBox* BoxOf(Box AWhich) const { return AWhich == Box::Patience ? Form->PatienceBox() : Form->ErrorBox(); }
  bool Shows(Box AWhich) const { return BoxOf(AWhich) && BoxOf(AWhich)->isVisible(); }
  std::string Text(Box AWhich) const { return BoxReads(BoxOf(AWhich)); }
  // A pick of the second output, held, whose answer brings the box
  // (LetTheAnswerCome): silent for the patience (0.3 s here), or refused.
  void PickForTheBox() {
    Form->ALAudioOut1->SetOpenPatience(300);
    Loop->StallDevice(wave::WaveDirection::Output, 1, true);
    Choose(Form->lstAudioOutDevices, 1);
  }
  void LetTheAnswerCome(Box AWhich) {
    if (AWhich != Box::Error) return;
    Loop->FailDevice(wave::WaveDirection::Output, 1);
    Loop->StallDevice(wave::WaveDirection::Output, 1, false);
  }
  // What the lists take of the screen, from their own geometry: the device
  // lists with their captions, and the four format lists.
  QRect ListsOnScreen() const {
    QRect area;
    for (TKvComboBox* list : {Form->lstAudioOutDevices, Form->lstAudioInDevices, Form->cbAudioGenBits,
                              Form->cbAudioGenSampleRate, Form->cbAudioInBits, Form->cbAudioInSampleRate}) {
      area |= QRect(list->mapToGlobal(QPoint(0, 0)), list->size());
      if (list->Label()) area |= QRect(list->Label()->mapToGlobal(QPoint(0, 0)), list->Label()->size());
    }
    return area;
  }
  // The window and its boxes as they lie on the screen, into
  // build/tests/app/korvelt-window-boxes-<AName>.png.
  void SaveScreen(const std::string& AName) {
    // The screen's room in a lighter grey than what lies off it.
    const QRect room = Form->screen()->availableGeometry();
    QRect all = Form->frameGeometry() | room;
    for (QMessageBox* b : {Form->PatienceBox(), Form->ErrorBox()})
      if (b && b->isVisible()) all |= b->frameGeometry();
    QImage image(all.size(), QImage::Format_RGB32);
    image.fill(QColor(0x30, 0x30, 0x30));
    QPainter p(&image);
    p.fillRect(room.translated(-all.topLeft()), QColor(0x70, 0x70, 0x70));
    p.drawPixmap(Form->geometry().topLeft() - all.topLeft(), Form->grab());
    for (QMessageBox* b : {Form->PatienceBox(), Form->ErrorBox()})
      if (b && b->isVisible()) p.drawPixmap(b->geometry().topLeft() - all.topLeft(), b->grab());
    p.end();
    QDir().mkpath(KV_APP_ARTIFACT_DIR);
    EXPECT_TRUE(image.save(QString::fromUtf8(KV_APP_ARTIFACT_DIR) + "/korvelt-window-boxes-" +
                           QString::fromStdString(AName) + ".png"));
  }
  QTimer ModalWatch;
  std::vector<std::string> ModalBoxes;
  // Types AKey to what has the keyboard (a list, or its popup).
  static void Type(int AKey) {
    QWidget* to = QApplication::focusWidget();
    if (QWidget* popup = QApplication::activePopupWidget()) to = popup->focusWidget() ? popup->focusWidget() : popup;
    ASSERT_NE(to, nullptr) << "nothing has the keyboard";
    QKeyEvent press(QEvent::KeyPress, AKey, Qt::NoModifier);
    QKeyEvent release(QEvent::KeyRelease, AKey, Qt::NoModifier);
    QApplication::sendEvent(to, &press);
    QApplication::sendEvent(to, &release);
  }
};

class WindowBoxesOf : public WindowBoxes, public ::testing::WithParamInterface<BoxCase> {
protected:
  Box Which() const { return GetParam().Which; }
};

}  // namespace

// The box opens off the lists, on the screen, and the input list, which
// has the keyboard as it comes, keeps it: a key typed there then picks.
TEST_P(WindowBoxesOf, TheBoxLeavesTheListsFreeAndTheKeyboardWithTheWindow) {
  CreateFormWithBoxes();
  ASSERT_TRUE(MeasuresTheTone());
  PickForTheBox();
  Form->lstAudioInDevices->setFocus();
  ASSERT_EQ(QApplication::focusWidget(), Form->lstAudioInDevices);
  LetTheAnswerCome(Which());
  ASSERT_TRUE(ProcessEventsUntil([&] { return Shows(Which()); }, 10000)) << "no box";
  ProcessEventsFor(200);
  const QRect box = BoxOf(Which())->frameGeometry();
  const QRect lists = ListsOnScreen();
  GTEST_LOG_(INFO) << "box at " << box.x() << "," << box.y() << " " << box.width() << "x" << box.height()
                   << "; lists at " << lists.x() << "," << lists.y() << " " << lists.width() << "x" << lists.height();
  EXPECT_FALSE(box.intersects(lists)) << "the box covers the lists";
  EXPECT_TRUE(Form->screen()->availableGeometry().contains(box)) << "the box is not wholly on the screen";
  EXPECT_FALSE(BoxOf(Which())->isModal());
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
  EXPECT_EQ(QApplication::focusWidget(), Form->lstAudioInDevices) << "the box took the keyboard";
  SaveScreen(GetParam().Name);
  // A key typed into the input list picks its next entry.
  Type(Qt::Key_Down);
  EXPECT_EQ(Form->lstAudioInDevices->currentIndex(), 1);
  EXPECT_TRUE(ProcessEventsUntil([&] { return Loop->OpenStreams(wave::WaveDirection::Input, 1) == 1; }, 10000))
      << "the input typed is not in use";
  EXPECT_EQ(Form->ALAudioIn1->Device().DeviceName(), "Loopback In 2");
}

// Holds the thread of the object shown for AMs as a box of the window
// shows (the window's thread, descheduled on a loaded machine just as the
// box came out).
class THoldAsABoxShows : public QObject {
public:
  explicit THoldAsABoxShows(int AMs) : FMs(AMs) {}
  bool Held() const { return FHeld; }

protected:
  bool eventFilter(QObject* AWatched, QEvent* AEvent) override {
    if (AEvent->type() == QEvent::Show && qobject_cast<QMessageBox*>(AWatched) &&
        (AWatched->objectName() == "ErrorBox" || AWatched->objectName() == "PatienceBox")) {
      std::this_thread::sleep_for(std::chrono::milliseconds(FMs));
      FHeld = true;
    }
    return false;
  }

private:
  int FMs;
  bool FHeld = false;
};

// The window's thread held for half a second as the box shows: the
// desktop's activation of the box comes after that, and is still the
// desktop's, not the user's: the input list keeps the keyboard.  The
// user's own going to the box a second later is kept.
TEST_P(WindowBoxesOf, TheKeyboardStaysWithTheWindowWhenItsThreadIsHeldAsTheBoxShows) {
  CreateFormWithBoxes();
  ASSERT_TRUE(MeasuresTheTone());
  PickForTheBox();
  Form->lstAudioInDevices->setFocus();
  ASSERT_EQ(QApplication::focusWidget(), Form->lstAudioInDevices);
  THoldAsABoxShows hold(500);
  qApp->installEventFilter(&hold);
  LetTheAnswerCome(Which());
  const bool shown = ProcessEventsUntil([&] { return Shows(Which()); }, 10000);
  qApp->removeEventFilter(&hold);
  ASSERT_TRUE(shown) << "no box";
  ASSERT_TRUE(hold.Held());
  ProcessEventsFor(200);
  EXPECT_EQ(QApplication::focusWidget(), Form->lstAudioInDevices) << "the box took the keyboard";
  Type(Qt::Key_Down);
  EXPECT_EQ(Form->lstAudioInDevices->currentIndex(), 1);
  ProcessEventsFor(1000);
  BoxOf(Which())->activateWindow();
  EXPECT_TRUE(ProcessEventsUntil([&] { return QApplication::activeWindow() == BoxOf(Which()); }, 5000));
  ProcessEventsFor(200);
  EXPECT_EQ(QApplication::activeWindow(), BoxOf(Which())) << "the user's going to the box was undone";
}

// The box falls due while the input list's popup is open: the popup stays
// open, the box waits, and the entry then chosen in the popup is taken;
// the box comes once the popup has gone.
TEST_P(WindowBoxesOf, ABoxDueWhileAListIsOpenWaitsAndThePickInProgressIsKept) {
  CreateFormWithBoxes();
  ASSERT_TRUE(MeasuresTheTone());
  PickForTheBox();
  Form->lstAudioInDevices->setFocus();
  Form->lstAudioInDevices->showPopup();
  ASSERT_TRUE(ProcessEventsUntil([] { return QApplication::activePopupWidget() != nullptr; }, 2000)) << "no popup";
  LetTheAnswerCome(Which());
  // Past the moment the box was due (0.3 s after the pick, or the answer).
  ASSERT_TRUE(ProcessEventsUntil(
      [&] { return Which() == Box::Patience ? Form->ALAudioOut1->Opening() && Form->PatienceBox() : !Form->ALAudioOut1->Opening(); },
      10000));
  ProcessEventsFor(500);
  EXPECT_NE(QApplication::activePopupWidget(), nullptr) << "the popup was closed";
  EXPECT_FALSE(Shows(Which())) << "the box came over the popup";
  // The user's pick in the popup: the next entry, taken with Return.
  Type(Qt::Key_Down);
  Type(Qt::Key_Return);
  EXPECT_TRUE(ProcessEventsUntil([] { return QApplication::activePopupWidget() == nullptr; }, 2000));
  EXPECT_EQ(Form->lstAudioInDevices->currentIndex(), 1);
  EXPECT_TRUE(ProcessEventsUntil([&] { return Loop->OpenStreams(wave::WaveDirection::Input, 1) == 1; }, 10000))
      << "the pick made in the popup is not in use";
  EXPECT_EQ(Form->ALAudioIn1->Device().DeviceName(), "Loopback In 2");
  // Then the box comes, off the lists.
  ASSERT_TRUE(ProcessEventsUntil([&] { return Shows(Which()); }, 2000)) << "the box does not come";
  EXPECT_FALSE(BoxOf(Which())->frameGeometry().intersects(ListsOnScreen()));
}

INSTANTIATE_TEST_SUITE_P(Boxes, WindowBoxesOf,
                         ::testing::Values(BoxCase{"Patience", Box::Patience}, BoxCase{"Error", Box::Error}),
                         [](const ::testing::TestParamInfo<BoxCase>& AInfo) { return std::string(AInfo.param.Name); });

// A format whose device fails late, so that the window goes back to the
// format it replaced on a device that fails too: the error box says that
// format is tried again until it opens; it stands without holding the
// window (which measures behind it once the device is back), and once the
// device has opened it says so instead.
TEST_F(WindowBoxes, AnErrorBoxSaysOnceTheDeviceTriedAgainHasOpened) {
  CreateFormWithBoxes();
  ASSERT_TRUE(MeasuresTheTone());
  const struct {
    const char* Name;
    QComboBox* List;
    wave::WaveDirection Dir;
    const char* Device;
  } table[] = {
      {"generator rate", Form->cbAudioGenSampleRate, wave::WaveDirection::Output, "the default output device"},
      {"input rate", Form->cbAudioInSampleRate, wave::WaveDirection::Input, "the default input device"},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.Name);
    Form->ALAudioOut1->SetOpenPatience(60000);
    Form->ALAudioIn1->SetOpenPatience(60000);
    Loop->StallDevice(c.Dir, 0, true);
    Choose(c.List, 0);  // 44100 Hz
    Loop->FailDevice(c.Dir, 0);
    Loop->StallDevice(c.Dir, 0, false);
    const std::string said = std::string("Can't open audio device. - 6 - 6\nCannot open ") + c.Device +
                             ": no such device, or it does not answer.\nBack to 48000 Hz";
    ASSERT_TRUE(ProcessEventsUntil([&] { return Shows(Box::Error); }, 10000)) << "no error box";
    EXPECT_EQ(Text(Box::Error), said + ", which is tried again until it opens.");
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    EXPECT_EQ(c.List->currentText().toStdString(), "48000 Hz");
    // The device is back: it opens, the window measures, and the box says so.
    Loop->ClearFaults();
    EXPECT_TRUE(MeasuresTheTone()) << "the window does not measure behind the box";
    EXPECT_TRUE(ProcessEventsUntil([&] { return Text(Box::Error) == said + ", which has opened."; }, 1000))
        << Text(Box::Error);
    SaveScreen(std::string("opened-") + (c.Dir == wave::WaveDirection::Output ? "output" : "input"));
    Form->ErrorBox()->accept();
    ASSERT_TRUE(ProcessEventsUntil([&] { return !Shows(Box::Error); }, 1000));
  }
}

// Wherever the window stands, the error box takes a place the screen holds
// whole, its button included, and leaves the lists free, as its frame lies
// on the screen once it shows.  Each case: where the window's frame stands
// on the 1280x800 screen (away from its corner: low on it, at its right
// edge, partly off it), how many lines the box holds (0: what the window
// says; more: a text of that many lines put in once it stands, as a report
// added below grows it), and the place that leaves: below the lists (the
// first choice), above them, or beside the window.
TEST_F(WindowBoxes, TheBoxTakesAPlaceTheScreenHoldsWholeOffTheListsWhereverTheWindowStands) {
  enum class Place { Below, Above, Right, Left, Any };
  const struct {
    const char* Name;
    QPoint Window;
    int Lines;
    Place Expected;
  } table[] = {
      {"below", {582, 150}, 0, Place::Below},
      {"above", {300, 570}, 0, Place::Above},
      {"beside-right", {100, 200}, 36, Place::Right},
      {"beside-left", {582, 200}, 36, Place::Left},
      {"taller-than-the-screen", {300, 200}, 200, Place::Any},
      // Shown again with the window's own text: as small as that.
      {"below-again", {582, 150}, 0, Place::Below},
  };
  CreateFormWithBoxes();
  ASSERT_TRUE(MeasuresTheTone());
  const QRect room = Form->screen()->availableGeometry();
  ASSERT_EQ(room, QRect(0, 0, kScreenWidth, kScreenHeight)) << "not the screen set up";
  for (const auto& c : table) {
    SCOPED_TRACE(c.Name);
    Form->move(c.Window);
    ASSERT_TRUE(ProcessEventsUntil([&] { return Form->frameGeometry().topLeft() == c.Window; }, 2000));
    // A pick of the second output, which fails: the error box.
    Form->ALAudioOut1->SetOpenPatience(60000);
    Loop->FailDevice(wave::WaveDirection::Output, 1);
    Choose(Form->lstAudioOutDevices, 1);
    ASSERT_TRUE(ProcessEventsUntil([&] { return Shows(Box::Error); }, 10000)) << "no error box";
    QMessageBox* box = Form->ErrorBox();
    if (c.Lines > 0) {
      QString text;
      for (int k = 1; k <= c.Lines; ++k) text += QString("%1Line %2 of the report.").arg(k > 1 ? "\n" : "").arg(k);
      box->setText(text);
    }
    ProcessEventsFor(200);
    const QRect frame = box->frameGeometry();
    const QRect lists = ListsOnScreen();
    const QRect window = Form->frameGeometry();
    QAbstractButton* ok = box->button(QMessageBox::Ok);
    ASSERT_NE(ok, nullptr);
    const QRect button(ok->mapToGlobal(QPoint(0, 0)), ok->size());
    GTEST_LOG_(INFO) << c.Name << ": box at " << frame.x() << "," << frame.y() << " " << frame.width() << "x"
                     << frame.height() << "; lists at " << lists.x() << "," << lists.y() << " " << lists.width()
                     << "x" << lists.height() << "; window at " << window.x() << "," << window.y();
    EXPECT_TRUE(room.contains(frame)) << "the box is not wholly on the screen";
    EXPECT_TRUE(ok->isVisible() && room.contains(button) && frame.contains(button))
        << "its button is not on the screen";
    EXPECT_FALSE(frame.intersects(lists)) << "the box covers the lists";
    switch (c.Expected) {
      case Place::Below: EXPECT_GT(frame.top(), lists.bottom()) << "not below the lists"; break;
      case Place::Above: EXPECT_LT(frame.bottom(), lists.top()) << "not above the lists"; break;
      case Place::Right: EXPECT_GT(frame.left(), window.right()) << "not right of the window"; break;
      case Place::Left: EXPECT_LT(frame.right(), window.left()) << "not left of the window"; break;
      case Place::Any: break;
    }
    SaveScreen(std::string("place-") + c.Name);
    box->accept();
    ASSERT_TRUE(ProcessEventsUntil([&] { return !Shows(Box::Error); }, 1000));
    Loop->ClearFaults();
  }
}

// A box placed while the other stands goes below the first when the room
// above the lists is too small for it (the window at the top of the
// screen), both whole on the screen, off each other and off the lists:
// the error box first (a pick of the output refused), then the patience
// box, for a pick of each side that does not answer (two lines); below the
// first, centred on the window as the first is.
TEST_F(WindowBoxes, ASecondBoxGoesBelowTheFirst) {
  CreateFormWithBoxes();
  ASSERT_TRUE(MeasuresTheTone());
  const QPoint at(300, 0);
  Form->move(at);
  ASSERT_TRUE(ProcessEventsUntil([&] { return Form->frameGeometry().topLeft() == at; }, 2000));
  Loop->FailDevice(wave::WaveDirection::Output, 1);
  Choose(Form->lstAudioOutDevices, 1);
  ASSERT_TRUE(ProcessEventsUntil([&] { return Shows(Box::Error); }, 10000)) << "no error box";
  Loop->FailDevice(wave::WaveDirection::Output, 1, false);
  // Both sides' picks go on without an answer: the error box says so.
  Form->ALAudioOut1->SetOpenPatience(300);
  Form->ALAudioIn1->SetOpenPatience(300);
  for (auto dir : {wave::WaveDirection::Output, wave::WaveDirection::Input}) Loop->StallDevice(dir, 1, true);
  Choose(Form->lstAudioOutDevices, 1);
  Choose(Form->lstAudioInDevices, 1);
  const std::string both = "Can't open audio device. - 6 - 6\nCannot open \"Loopback Out 2\": the device has not answered.\n"
                           "The choice takes effect as soon as the device answers.\n"
                           "Can't open audio device. - 6 - 6\nCannot open \"Loopback In 2\": the device has not answered.\n"
                           "The choice takes effect as soon as the device answers.";
  ASSERT_TRUE(ProcessEventsUntil([&] { return Text(Box::Patience) == both; }, 10000)) << Text(Box::Patience);
  ProcessEventsFor(300);
  EXPECT_EQ(Text(Box::Error), "\"Loopback Out 2\" is picked: it takes effect as soon as the device answers.\n\n"
                              "\"Loopback In 2\" is picked: it takes effect as soon as the device answers.");
  const QRect first = BoxOf(Box::Error)->frameGeometry(), second = BoxOf(Box::Patience)->frameGeometry();
  const QRect lists = ListsOnScreen();
  const QRect room = Form->screen()->availableGeometry();
  ASSERT_EQ(room, QRect(0, 0, kScreenWidth, kScreenHeight)) << "not the screen set up";
  GTEST_LOG_(INFO) << "first box at " << first.x() << "," << first.y() << " " << first.width() << "x"
                   << first.height() << "; second at " << second.x() << "," << second.y() << " " << second.width()
                   << "x" << second.height() << "; lists at " << lists.x() << "," << lists.y() << " "
                   << lists.width() << "x" << lists.height();
  // The case holds: the room above the lists cannot take the second box
  // and the space it keeps off them (8 px).
  ASSERT_LT(lists.top() - room.top(), second.height() + 8) << "the second box fits above the lists";
  EXPECT_GT(first.top(), lists.bottom()) << "the first box is not below the lists";
  EXPECT_GT(second.top(), first.bottom()) << "the second box is not below the first";
  // Below: under the window, centred on it as the first is (their middles
  // on the window's, to the pixel an odd width leaves).
  const QRect window = Form->frameGeometry();
  const int middle = window.left() + window.width() / 2;
  for (const auto& [name, box] : {std::pair{"first", first}, std::pair{"second", second}})
    EXPECT_LE(std::abs(box.left() + box.width() / 2 - middle), 1)
        << "the " << name << " box spans " << box.left() << ".." << box.right() << ", the window "
        << window.left() << ".." << window.right();
  EXPECT_TRUE(room.contains(first) && room.contains(second)) << "a box is not wholly on the screen";
  EXPECT_FALSE(first.intersects(lists) || second.intersects(lists)) << "a box covers the lists";
  SaveScreen("second-below-first");
}

}  // namespace kvtest
