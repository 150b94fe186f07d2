// The device a stream runs on, on the fixture's PulseAudio daemon
// (stream_device_support.h): a sink unloaded under the stream, which the
// daemon moves to its default sink; a move made with pactl; an open of a
// sink the daemon no longer has.
#include "stream_device_support.h"

using namespace kvtest;

namespace {
using ServerStreamDevice = StreamDeviceOnTheServer;
}  // namespace

TEST_F(ServerStreamDevice, ASinkUnloadedUnderTheOutputIsMissingAndTakenBackOnceLoadedAgain) {
  UnloadedIsMissingAndLoadedAgainTakenBack(WaveDirection::Output);
}
TEST_F(ServerStreamDevice, AMonitorUnloadedUnderTheInputIsMissingAndTakenBackOnceLoadedAgain) {
  UnloadedIsMissingAndLoadedAgainTakenBack(WaveDirection::Input);
}
TEST_F(ServerStreamDevice, AMoveOfTheOutputByAnotherProgramIsFollowed) { AMoveByAnotherProgramIsFollowed(WaveDirection::Output); }
TEST_F(ServerStreamDevice, AMoveOfTheInputByAnotherProgramIsFollowed) { AMoveByAnotherProgramIsFollowed(WaveDirection::Input); }
TEST_F(ServerStreamDevice, AnOutputOpenOfASinkTheServerNoLongerHasFails) { AnOpenOfADeviceTheServerLacksFails(WaveDirection::Output); }
TEST_F(ServerStreamDevice, AnInputOpenOfAMonitorTheServerNoLongerHasFails) { AnOpenOfADeviceTheServerLacksFails(WaveDirection::Input); }
