// What the window goes back to after a refused pick when the device in use
// before is no longer listed, while the default device is listed and
// answers at once, on the loopback: the device gone back to is awaited,
// and nothing is opened in its place (the loopback has no stream of the
// window's side on any device) until the devices have been listed without
// it for the device wait (3 s here); then the default is opened in its
// place.
#include "window_test_support.h"

#include <QMessageBox>

#include <chrono>
#include <string>
#include <vector>

#include "devices/ALAudioIn.h"
#include "devices/ALAudioOut.h"

namespace kvtest {
namespace {

using Clock = std::chrono::steady_clock;

struct UnlistedSideCase {
  const char* Name;
  bool Output;
};
std::ostream& operator<<(std::ostream& o, const UnlistedSideCase& c) { return o << c.Name; }

// Three devices a side: the default (0), the one picked and refused (1)
// and the one in use before (2), listed last so that the others keep their
// places when it goes.
class WindowGoneBackUnlisted : public WindowOnThreeDevices, public ::testing::WithParamInterface<UnlistedSideCase> {
protected:
  bool Output() const { return GetParam().Output; }
  wave::WaveDirection Dir() const { return Output() ? wave::WaveDirection::Output : wave::WaveDirection::Input; }
  QComboBox* List() const { return Output() ? Form->lstAudioOutDevices : Form->lstAudioInDevices; }
  std::string Name(int ADevice) const {
    static const char* const kOut[] = {"Loopback Out", "Loopback Out 2", "Loopback Out 3"};
    static const char* const kIn[] = {"Loopback In", "Loopback In 2", "Loopback In 3"};
    return (Output() ? kOut : kIn)[ADevice];
  }
  // The loopback's streams of the window's side on ADevice.
  int Streams(int ADevice) const { return Loop->OpenStreams(Dir(), ADevice); }
  std::string BoxText() const { return BoxReads(Form->ErrorBox()); }
};

}  // namespace

TEST_P(WindowGoneBackUnlisted, NothingIsOpenedInThePlaceOfTheDeviceGoneBackToUntilTheWaitIsOver) {
  constexpr int kWaitMs = 3000;
  Form = std::make_unique<TfmMain>();
  Form->ALAudioOut1->SetDeviceWait(kWaitMs);
  Form->ALAudioIn1->SetDeviceWait(kWaitMs);
  Form->show();
  Choose(List(), List()->findText(QString::fromStdString(Name(2))));
  ASSERT_TRUE(ProcessEventsUntil([&] { return Streams(2) == 1; }, 10000)) << Name(2) << " is not in use";
  // Device 2 goes from the list; device 1 refuses its opens; the default
  // answers.  Device 1 is picked, and refused at once.
  Loop->FailDevice(Dir(), 1);
  Loop->SetDevices(Dir(), {Device(Name(0)), Device(Name(1))}, 0);
  const int picked = List()->findText(QString::fromStdString(Name(1)));
  ASSERT_GE(picked, 0);
  Choose(List(), picked);
  const auto refused = Clock::now();
  ASSERT_TRUE(ProcessEventsUntil([&] { return BoxText() != kNoBox; }, 5000)) << "no box";
  EXPECT_NE(BoxText().find(Name(2)), std::string::npos) << "the box does not name the device gone back to: "
                                                        << BoxText();
  // Most of the wait: no stream of the side anywhere, and the list names
  // the device gone back to.
  std::string untrue;
  ProcessEventsUntil(
      [&] {
        const std::string shown = List()->currentText().toStdString();
        if (untrue.empty() && (Streams(0) != 0 || Streams(1) != 0 || shown != Name(2)))
          untrue = "streams on " + Name(0) + ": " + std::to_string(Streams(0)) + ", on " + Name(1) + ": " +
                   std::to_string(Streams(1)) + "; the list names \"" + shown + "\"";
        return false;
      },
      kWaitMs - 500);
  EXPECT_EQ(untrue, "") << "before the device wait was over";
  // The wait is over: the default in its place, not before 3 s after the
  // refusal (the wait counts from the first listing without it, after it).
  ASSERT_TRUE(ProcessEventsUntil([&] { return Streams(0) == 1; }, 10000)) << "the default is not opened in its place";
  EXPECT_GE(std::chrono::duration<double>(Clock::now() - refused).count(), 3.0);
  EXPECT_EQ(Streams(1), 0);
}

INSTANTIATE_TEST_SUITE_P(Sides, WindowGoneBackUnlisted,
                         ::testing::Values(UnlistedSideCase{"Output", true}, UnlistedSideCase{"Input", false}),
                         [](const ::testing::TestParamInfo<UnlistedSideCase>& AInfo) { return std::string(AInfo.param.Name); });

}  // namespace kvtest
