// The patience box and the device lists on the loopback, with devices that
// stall (their opens wait until they are let go):
// - a device picked, or opened as the window starts, that has not answered
//   3 s after its open went on in the background is said in a box that is
//   not modal (the window measures and takes clicks behind it), in words
//   that fit a pick ("The choice takes effect ...") or the window's own
//   start ("The window uses the device ..."); the box goes as soon as the
//   device answers;
// - a name picked that matches no device (gone since the list was filled)
//   is told, and the window stays on the device it stood on.
#include "window_test_support.h"

#include <QApplication>
#include <QMessageBox>

#include <chrono>
#include <string>

#include "devices/ALAudioIn.h"
#include "devices/ALAudioOut.h"

namespace kvtest {
namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point AStart) { return std::chrono::duration<double>(Clock::now() - AStart).count(); }

struct PatienceSideCase {
  const char* Name;
  bool Output;
};
std::ostream& operator<<(std::ostream& o, const PatienceSideCase& c) { return o << c.Name; }

class PatienceBox : public WindowOnLoopback, public ::testing::WithParamInterface<PatienceSideCase> {
protected:
  void TearDown() override {
    for (auto dir : {wave::WaveDirection::Output, wave::WaveDirection::Input}) {
      for (int d = 0; d < 2; ++d) Loop->StallDevice(dir, d, false);
    }
    WindowOnLoopback::TearDown();
  }
  bool Output() const { return GetParam().Output; }
  wave::WaveDirection Dir() const { return Output() ? wave::WaveDirection::Output : wave::WaveDirection::Input; }
  QComboBox* List() const { return Output() ? Form->lstAudioOutDevices : Form->lstAudioInDevices; }
  bool InUse(int ADevice) const { return Loop->OpenStreams(Dir(), ADevice) == 1; }
  // The box is up, saying something.
  bool BoxShows() const { return Form->PatienceBox() && Form->PatienceBox()->isVisible(); }
  std::string BoxText() const { return BoxShows() ? Form->PatienceBox()->text().toStdString() : std::string(); }
};

}  // namespace

// A pick whose device does not answer: 3 s after its open went on in the
// background (the handler returned), the box says so; it holds nothing of
// the window; once the device answers the box goes and the pick plays.
TEST_P(PatienceBox, APickSilentForThreeSecondsIsSaidInABoxThatGoesWhenTheDeviceAnswers) {
  CreateForm();
  ASSERT_TRUE(MeasuresTheTone());
  Loop->StallDevice(Dir(), 1, true);
  const auto clicked = Clock::now();
  Choose(List(), 1);
  const auto returned = Clock::now();
  EXPECT_TRUE(Output() ? Form->ALAudioOut1->Opening() : Form->ALAudioIn1->Opening());
  ASSERT_TRUE(ProcessEventsUntil([&] { return BoxShows(); }, 10000)) << "no patience box";
  GTEST_LOG_(INFO) << "the box came " << SecondsSince(clicked) << " s after the click, "
                   << SecondsSince(returned) << " s after the handler returned";
  // The promise is 3 s from when the pick went on in the background, which
  // is after the click and before the handler returned; the window's thread
  // shows the box at its next turn.
  EXPECT_GE(SecondsSince(clicked), 3.0);
  EXPECT_LT(SecondsSince(returned), 4.5);
  const std::string device = Output() ? "Loopback Out 2" : "Loopback In 2";
  EXPECT_EQ(BoxText(), "Can't open audio device. - 6 - 6\nCannot open \"" + device +
                           "\": the device has not answered.\nThe choice takes effect as soon as the device answers.");
  // Not modal: nothing holds the window's clicks while it shows.
  EXPECT_FALSE(Form->PatienceBox()->isModal());
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
  EXPECT_EQ(List()->currentIndex(), 1);
  EXPECT_TRUE(Errors.empty()) << Errors.front();
  // The device answers: the box goes at once, and the pick is in use.
  Loop->StallDevice(Dir(), 1, false);
  const auto released = Clock::now();
  ASSERT_TRUE(ProcessEventsUntil([&] { return InUse(1); }, 10000)) << "the pick does not take effect";
  EXPECT_TRUE(ProcessEventsUntil([&] { return !BoxShows(); }, 1000)) << "the box outlives the wait: " << BoxText();
  GTEST_LOG_(INFO) << "the box went " << SecondsSince(released) << " s after the device was let go";
  EXPECT_EQ(List()->currentIndex(), 1);
  EXPECT_TRUE(Errors.empty()) << Errors.front();
}

// A choice made while the box shows replaces the one the box waits for:
// the box goes with it.
TEST_P(PatienceBox, AnotherPickWhileTheBoxShowsTakesItAway) {
  CreateForm();
  ASSERT_TRUE(MeasuresTheTone());
  if (Output()) Form->ALAudioOut1->SetOpenPatience(300);
  else Form->ALAudioIn1->SetOpenPatience(300);
  Loop->StallDevice(Dir(), 1, true);
  Choose(List(), 1);
  ASSERT_TRUE(ProcessEventsUntil([&] { return BoxShows(); }, 10000)) << "no patience box";
  Choose(List(), 0);
  EXPECT_TRUE(ProcessEventsUntil([&] { return !BoxShows(); }, 1000)) << BoxText();
  EXPECT_TRUE(ProcessEventsUntil([&] { return InUse(0); }, 10000));
  EXPECT_EQ(List()->currentIndex(), 0);
  EXPECT_TRUE(Errors.empty()) << Errors.front();
}

// A second pick, whose device is silent too, replaces the first one's line
// at once: from then on the box never names the first device, and once the
// second pick has gone its own patience (3 s) the box names it alone.
TEST_P(PatienceBox, ASecondSilentPickTakesTheFirstOnesLineAway) {
  CreateForm();
  ASSERT_TRUE(MeasuresTheTone());
  const auto setPatience = [&](uint32_t AMs) {
    if (Output()) Form->ALAudioOut1->SetOpenPatience(AMs);
    else Form->ALAudioIn1->SetOpenPatience(AMs);
  };
  const std::string first = Output() ? "\"Loopback Out 2\"" : "\"Loopback In 2\"";
  const std::string second = Output() ? "\"Loopback Out\"" : "\"Loopback In\"";
  setPatience(300);
  Loop->StallDevice(Dir(), 1, true);
  Choose(List(), 1);
  ASSERT_TRUE(ProcessEventsUntil([&] { return BoxShows(); }, 10000)) << "no patience box";
  ASSERT_NE(BoxText().find(first), std::string::npos) << BoxText();
  // The second pick, on a device as silent, with the patience the window has.
  setPatience(3000);
  Loop->StallDevice(Dir(), 0, true);
  // Taken before the pick: the window's patience runs from within it.
  const auto picked = Clock::now();
  Choose(List(), 0);
  std::string named;  // what the box said of the first device after the second pick
  const auto namesTheFirst = [&] {
    if (BoxText().find(first) != std::string::npos && named.empty())
      named = BoxText() + " (" + std::to_string(SecondsSince(picked)) + " s after the second pick)";
    return false;
  };
  ProcessEventsUntil(namesTheFirst, 1000);
  EXPECT_EQ(named, "") << "a second after the second pick";
  ASSERT_TRUE(ProcessEventsUntil([&] { return namesTheFirst() || BoxShows(); }, 10000)) << "no patience box";
  EXPECT_GE(SecondsSince(picked), 3.0);
  EXPECT_EQ(BoxText(), "Can't open audio device. - 6 - 6\nCannot open " + second +
                           ": the device has not answered.\nThe choice takes effect as soon as the device answers.");
  EXPECT_EQ(named, "");
  Loop->StallDevice(Dir(), 0, false);
  EXPECT_TRUE(ProcessEventsUntil([&] { return InUse(0) && !BoxShows(); }, 10000)) << BoxText();
  EXPECT_EQ(List()->currentIndex(), 0);
  EXPECT_TRUE(Errors.empty()) << Errors.front();
}

// The window's own open at its start (the capture starts with the window,
// the output once its list is filled): nobody picked anything, and the box
// says that the window uses the device once it answers.
TEST_P(PatienceBox, AtTheStartTheBoxSaysTheWindowUsesTheDeviceOnceItAnswers) {
  Loop->StallDevice(Dir(), 0, true);
  const auto started = Clock::now();
  CreateForm();
  ASSERT_TRUE(ProcessEventsUntil([&] { return BoxShows(); }, 10000)) << "no patience box";
  EXPECT_GE(SecondsSince(started), 3.0);
  const std::string device = Output() ? "the default output device" : "the default input device";
  EXPECT_EQ(BoxText(), "Can't open audio device. - 6 - 6\nCannot open " + device +
                           ": the device has not answered.\nThe window uses the device as soon as it answers.");
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
  Loop->StallDevice(Dir(), 0, false);
  EXPECT_TRUE(ProcessEventsUntil([&] { return !BoxShows(); }, 2000)) << BoxText();
  EXPECT_TRUE(MeasuresTheTone());
  EXPECT_TRUE(Errors.empty()) << Errors.front();
}

// A name picked that no device has any more (it went between the listing
// and the pick): the window stays on the device it stood on, and says so.
TEST_P(PatienceBox, APickOfADeviceGoneIsToldAndTheWindowStaysOnItsDevice) {
  CreateForm();
  ASSERT_TRUE(MeasuresTheTone());
  ASSERT_EQ(List()->itemText(1).toStdString(), Output() ? "Loopback Out 2" : "Loopback In 2");
  // The second device goes; the window's list still holds it.
  wave::TLoopbackDevice only;
  only.Name = Output() ? "Loopback Out" : "Loopback In";
  only.Rates = {44100, 48000};
  Loop->SetDevices(Dir(), {only}, 0);
  Choose(List(), 1);
  EXPECT_TRUE(ProcessEventsUntil([&] { return List()->currentIndex() == 0; }, 1000))
      << "the list shows " << List()->currentText().toStdString();
  EXPECT_TRUE(InUse(0));
  EXPECT_TRUE(MeasuresTheTone());
  EXPECT_EQ(List()->currentIndex(), 0);
  const std::string device = Output() ? "Loopback Out" : "Loopback In";
  EXPECT_EQ(Errors, std::vector<std::string>{"Cannot open \"" + device + " 2\": no such device.\nBack to \"" +
                                             device + "\"."});
}

INSTANTIATE_TEST_SUITE_P(Sides, PatienceBox, ::testing::Values(PatienceSideCase{"Output", true}, PatienceSideCase{"Input", false}),
                         [](const ::testing::TestParamInfo<PatienceSideCase>& AInfo) { return std::string(AInfo.param.Name); });

}  // namespace kvtest
