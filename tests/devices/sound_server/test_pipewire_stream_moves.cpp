// The server's moves of the wave layer's streams on the fixture's
// PipeWire session, through its PulseAudio service (stream_moves_support.h):
// changes of its default, which the session follows with the streams of the
// default left; moves of a stream of the default; unloads; a device that
// goes as a stream is asked for; a move judged while the service is stopped;
// an input held, on the monitor it was moved to, while the session manager
// is stopped.
#include "stream_moves_support.h"

using namespace kvtest;

namespace {
using PipeWireStreamMoves = StreamMovesOnTheServer;
}  // namespace

TEST_F(PipeWireStreamMoves, AnOutputOnASinkNamedStaysThereAcrossChangesOfTheDefault) {
  ANamedStreamStaysOnItsDeviceAcrossDefaultChanges(WaveDirection::Output);
}
TEST_F(PipeWireStreamMoves, AnInputOnAMonitorNamedStaysThereAcrossChangesOfTheDefault) {
  ANamedStreamStaysOnItsDeviceAcrossDefaultChanges(WaveDirection::Input);
}
TEST_F(PipeWireStreamMoves, AnOutputOfTheDefaultFollowsEveryMove) { AStreamOfTheDefaultFollowsEveryMove(WaveDirection::Output); }
TEST_F(PipeWireStreamMoves, AnInputOfTheDefaultFollowsEveryMove) { AStreamOfTheDefaultFollowsEveryMove(WaveDirection::Input); }
TEST_F(PipeWireStreamMoves, UnloadsUnderTheOutputPlayNothingOnTheDefault) { UnloadsLetNothingThrough(WaveDirection::Output); }
TEST_F(PipeWireStreamMoves, UnloadsUnderTheInputCaptureNothingOfTheDefault) { UnloadsLetNothingThrough(WaveDirection::Input); }
TEST_F(PipeWireStreamMoves, AnOutputPausedAsItsSinkGoesPlaysNothingOnTheDefaultWhenItGoesOn) {
  AnOutputPausedAsItsSinkGoesPlaysNothingElsewhereWhenItGoesOn();
}
TEST_F(PipeWireStreamMoves, AnOutputOpenWhoseSinkGoesAsTheStreamIsAskedForFails) {
  ADeviceThatGoesAsTheStreamIsAskedForFailsTheOpen(WaveDirection::Output);
}
TEST_F(PipeWireStreamMoves, AnInputOpenWhoseMonitorGoesAsTheStreamIsAskedForFails) {
  ADeviceThatGoesAsTheStreamIsAskedForFailsTheOpen(WaveDirection::Input);
}
TEST_F(PipeWireStreamMoves, AMoveJudgedWhileTheServerIsStoppedDoesNotLoseTheDevice) {
  AMoveJudgedWhileTheServerStopsDoesNotLoseTheDevice();
}
TEST_F(PipeWireStreamMoves, AnInputHeldOnTheMonitorItWasMovedToCapturesNothingOfIt) {
  AnInputHeldOnTheDeviceItWasMovedToCapturesNothingOfIt();
}
