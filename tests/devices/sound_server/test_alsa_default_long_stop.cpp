// ALSA's default routed to the fixture's PulseAudio daemon, stopped for
// longer than libpulse waits for an answer (alsa_long_stop_support.h).
#include <gtest/gtest.h>

#include <string>

#include "alsa_long_stop_support.h"

using namespace kvtest;

TEST(AlsaDefaultLongStop, OneConnectionOfOursWaitsOnTheStoppedServerWhateverReachesIt) {
  const std::string dir = ServerFixtureDir("/native");
  ASSERT_FALSE(dir.empty()) << "run through CTest: PULSE_SERVER unix:DIR/native of the fixture";
  RunAlsaDefaultLongStop(ServerPidIn(dir + "/pid"), dir + "/native");
}
