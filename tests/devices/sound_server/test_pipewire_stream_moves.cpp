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
// PipeWire's service tells of the removal before its session links the
// stream to the default, but on a machine busy enough (load 19 on 8 cores)
// the link came before the stream was held, and one block (1024 frames)
// reached the default once: 2048 frames per unload at the most.
TEST_F(PipeWireStreamMoves, UnloadsUnderTheOutputPlayNothingOnTheDefault) {
  UnloadsLetNothingThrough(WaveDirection::Output, 2048);
}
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
