// ALSA's default routed to the fixture's PipeWire session through its
// PulseAudio service, which is stopped for longer than libpulse waits for
// an answer (alsa_long_stop_support.h).
#include <gtest/gtest.h>

#include <string>

#include "alsa_long_stop_support.h"

using namespace kvtest;

TEST(AlsaDefaultLongStop, OnPipeWireOneConnectionOfOursWaitsOnTheStoppedServiceWhateverReachesIt) {
  const std::string dir = ServerFixtureDir("/pulse/native");
  ASSERT_FALSE(dir.empty()) << "run through CTest: PULSE_SERVER unix:DIR/pulse/native of the PipeWire fixture";
  RunAlsaDefaultLongStop(ServerPidIn(dir + "/pipewire-pulse.pid"), dir + "/pulse/native");
}
