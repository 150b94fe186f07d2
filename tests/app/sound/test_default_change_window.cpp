// The window on the PulseAudio fixture's daemon when the daemon's default
// sink and source change away from the devices the window's sides were
// picked on (default_change_cases.h): the daemon moves the streams of the
// default left to the new one, and the window keeps its sides on the
// devices picked.  Screenshot: build/tests/app/korvelt-default-change-pulseaudio.png.
#include "default_change_cases.h"

namespace kvtest {
namespace {

TEST(DefaultChangeWindow, TheSidesStayOnTheDevicesPickedAndNothingSoundsOnTheNewDefault) {
  if (!std::getenv("PULSE_SERVER")) GTEST_SKIP() << "PULSE_SERVER is not set: no sound server fixture";
  DefaultChangedAwayFromThePicks("default-change-pulseaudio");
}

}  // namespace
}  // namespace kvtest
