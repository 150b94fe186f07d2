// The window on the PulseAudio fixture's daemon when the device a side
// stands on goes while in use and comes back, and when another program
// moves a side's stream (device_in_use_cases.h): PulseAudio moves the
// streams of a sink unloaded to its default sink, which the window must not
// play or record on meanwhile; and a control the user touches while that
// sink is missing (a rate, a width, the same sink, the generator's
// switches) ends no wait without a word.  Screenshots: build/tests/app/
// korvelt-device-gone-pulseaudio-<case>-missing.png (and -back.png),
// korvelt-device-moved-pulseaudio-<side>.png,
// korvelt-missing-pick-pulseaudio-<case>-in-place.png.
#include "device_in_use_cases.h"

namespace kvtest {
namespace {

class DeviceGoneWindow : public ::testing::TestWithParam<TGoneCase> {};

TEST_P(DeviceGoneWindow, TheBoxSaysTheSinkIsNotThereNothingRunsOnTheDefaultAndItIsTakenBackOnceLoaded) {
  if (!std::getenv("PULSE_SERVER")) GTEST_SKIP() << "PULSE_SERVER is not set: no sound server fixture";
  SinkGoneInUseAndBack(GetParam(), "device-gone-pulseaudio-" + std::string(GetParam().Name));
}

INSTANTIATE_TEST_SUITE_P(Sides, DeviceGoneWindow, ::testing::ValuesIn(kGoneCases), GoneCaseName);

class DeviceMovedWindow : public ::testing::TestWithParam<TSideCase> {};

TEST_P(DeviceMovedWindow, AMoveByAnotherProgramIsFollowedAndARatePickReopensOnTheSinkMovedTo) {
  if (!std::getenv("PULSE_SERVER")) GTEST_SKIP() << "PULSE_SERVER is not set: no sound server fixture";
  MovedByAnotherProgram(GetParam().Output, "device-moved-pulseaudio-" + std::string(GetParam().Name));
}

INSTANTIATE_TEST_SUITE_P(Sides, DeviceMovedWindow, ::testing::ValuesIn(kSideCases), SideCaseName);

class MissingPickWindow : public ::testing::TestWithParam<TMissingPickCase> {};

TEST_P(MissingPickWindow, AControlTouchedWhileTheSinkIsMissingEndsNoWaitWithoutAWord) {
  if (!std::getenv("PULSE_SERVER")) GTEST_SKIP() << "PULSE_SERVER is not set: no sound server fixture";
  ControlWhileTheSinkIsMissing(GetParam(), "missing-pick-pulseaudio-" + std::string(GetParam().Name));
}

INSTANTIATE_TEST_SUITE_P(Controls, MissingPickWindow, ::testing::ValuesIn(kMissingPickCases), MissingPickCaseName);

}  // namespace
}  // namespace kvtest
