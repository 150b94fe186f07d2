// The server's moves of the wave layer's streams on the fixture's
// PulseAudio daemon (stream_moves_support.h): changes of its default, which
// it moves the streams of the default left along with; moves of a stream of
// the default; unloads; a device that goes as a stream is asked for; a move
// judged while the daemon is stopped.
#include "stream_moves_support.h"

using namespace kvtest;

namespace {
using ServerStreamMoves = StreamMovesOnTheServer;
}  // namespace

TEST_F(ServerStreamMoves, AnOutputOnASinkNamedStaysThereAcrossChangesOfTheDefault) {
  ANamedStreamStaysOnItsDeviceAcrossDefaultChanges(WaveDirection::Output);
}
TEST_F(ServerStreamMoves, AnInputOnAMonitorNamedStaysThereAcrossChangesOfTheDefault) {
  ANamedStreamStaysOnItsDeviceAcrossDefaultChanges(WaveDirection::Input);
}
TEST_F(ServerStreamMoves, AnOutputOfTheDefaultFollowsEveryMove) { AStreamOfTheDefaultFollowsEveryMove(WaveDirection::Output); }
TEST_F(ServerStreamMoves, AnInputOfTheDefaultFollowsEveryMove) { AStreamOfTheDefaultFollowsEveryMove(WaveDirection::Input); }
// What PulseAudio mixes of the stream on its default as it moves it, before
// it tells of the move: 2048 frames (42.7 ms) at the most.
TEST_F(ServerStreamMoves, UnloadsUnderTheOutputPlayNothingOnTheDefault) {
  UnloadsLetNothingThrough(WaveDirection::Output, 2048);
}
TEST_F(ServerStreamMoves, UnloadsUnderTheInputCaptureNothingOfTheDefault) { UnloadsLetNothingThrough(WaveDirection::Input); }
TEST_F(ServerStreamMoves, AnOutputPausedAsItsSinkGoesPlaysNothingOnTheDefaultWhenItGoesOn) {
  AnOutputPausedAsItsSinkGoesPlaysNothingElsewhereWhenItGoesOn();
}
TEST_F(ServerStreamMoves, AnOutputOpenWhoseSinkGoesAsTheStreamIsAskedForFails) {
  ADeviceThatGoesAsTheStreamIsAskedForFailsTheOpen(WaveDirection::Output);
}
TEST_F(ServerStreamMoves, AnInputOpenWhoseMonitorGoesAsTheStreamIsAskedForFails) {
  ADeviceThatGoesAsTheStreamIsAskedForFailsTheOpen(WaveDirection::Input);
}
TEST_F(ServerStreamMoves, AMoveJudgedWhileTheServerIsStoppedDoesNotLoseTheDevice) {
  AMoveJudgedWhileTheServerStopsDoesNotLoseTheDevice();
}
