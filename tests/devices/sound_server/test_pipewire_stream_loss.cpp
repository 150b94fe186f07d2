// A stream of the PipeWire fixture's PulseAudio service (pipewire-pulse, the
// server the layer talks to) lost to its silence (the service stopped,
// SIGSTOP, past the stall bound): silent while the service stays stopped,
// back once it goes on (SIGCONT); corked on the service's side while lost,
// uncorked once it runs again (stream_loss_support.h).
#include "stream_loss_support.h"

using namespace kvtest;

namespace {

class PipeWireStreamLoss : public StreamLoss {
protected:
  void SetUp() override {
    const std::string dir = ServerFixtureDir("/pulse/native");
    ASSERT_FALSE(dir.empty()) << "run through CTest: PULSE_SERVER unix:DIR/pulse/native of the PipeWire fixture";
    Pid = ServerPidIn(dir + "/pipewire-pulse.pid");
    ASSERT_GT(Pid, 0) << "no pid of pipewire-pulse in " << dir;
  }
};

}  // namespace

TEST_F(PipeWireStreamLoss, ALostStreamIsSilentWhileTheServerIsStoppedAndBackOnceItGoesOn) {
  SilentWhileStoppedAndBackOnceItGoesOn();
}

TEST_F(PipeWireStreamLoss, ALostStreamIsCorkedOnTheServerUntilItRunsAgain) { CorkedOnTheServerUntilItRunsAgain(); }
