// The device a stream runs on, on the PipeWire fixture's PulseAudio service
// (pipewire-pulse; stream_device_support.h): a sink unloaded under the
// stream, which the session links to its default sink; a move made with
// pactl; an open of a sink the service no longer has, which it would link
// to its default sink.
#include "stream_device_support.h"

using namespace kvtest;

namespace {
using PipeWireStreamDevice = StreamDeviceOnTheServer;
}  // namespace

TEST_F(PipeWireStreamDevice, ASinkUnloadedUnderTheOutputIsMissingAndTakenBackOnceLoadedAgain) {
  UnloadedIsMissingAndLoadedAgainTakenBack(WaveDirection::Output);
}
TEST_F(PipeWireStreamDevice, AMonitorUnloadedUnderTheInputIsMissingAndTakenBackOnceLoadedAgain) {
  UnloadedIsMissingAndLoadedAgainTakenBack(WaveDirection::Input);
}
TEST_F(PipeWireStreamDevice, AMoveOfTheOutputByAnotherProgramIsFollowed) { AMoveByAnotherProgramIsFollowed(WaveDirection::Output); }
TEST_F(PipeWireStreamDevice, AMoveOfTheInputByAnotherProgramIsFollowed) { AMoveByAnotherProgramIsFollowed(WaveDirection::Input); }
TEST_F(PipeWireStreamDevice, AnOutputOpenOfASinkTheServerNoLongerHasFails) { AnOpenOfADeviceTheServerLacksFails(WaveDirection::Output); }
TEST_F(PipeWireStreamDevice, AnInputOpenOfAMonitorTheServerNoLongerHasFails) { AnOpenOfADeviceTheServerLacksFails(WaveDirection::Input); }
