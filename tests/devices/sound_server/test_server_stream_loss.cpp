// A stream of the fixture's PulseAudio daemon lost to its silence (the
// daemon stopped, SIGSTOP, past the stall bound): silent while the daemon
// stays stopped, back once it goes on (SIGCONT); corked on the daemon's
// side while lost, uncorked once it runs again (stream_loss_support.h).
#include "stream_loss_support.h"

using namespace kvtest;

namespace {

class ServerStreamLoss : public StreamLoss {
protected:
  void SetUp() override {
    const std::string dir = ServerFixtureDir("/native");
    ASSERT_FALSE(dir.empty()) << "run through CTest: PULSE_SERVER unix:DIR/native of the fixture";
    Pid = ServerPidIn(dir + "/pid");
    ASSERT_GT(Pid, 0) << "no pid of the fixture's daemon in " << dir;
  }
};

}  // namespace

TEST_F(ServerStreamLoss, ALostStreamIsSilentWhileTheServerIsStoppedAndBackOnceItGoesOn) {
  SilentWhileStoppedAndBackOnceItGoesOn();
}

TEST_F(ServerStreamLoss, ALostStreamIsCorkedOnTheServerUntilItRunsAgain) { CorkedOnTheServerUntilItRunsAgain(); }
