// The sound components on the PipeWire fixture whose PulseAudio service
// (pipewire-pulse, the server the components talk to) is stopped (SIGSTOP)
// and continued (SIGCONT) after stops shorter and longer than the stall
// bound (1 s) and than the bound and a recovery interval (2 s): sound played
// after the stop is heard again within 150 ms of the continue (beyond what
// the service itself takes, as a plain client beside sees it), on the
// streams the service had before the stop (short_stop_support.h).
#include "short_stop_support.h"

using namespace kvtest;

namespace {

class PipeWireShortStop : public ShortStop {
protected:
  void SetUp() override {
    const std::string dir = FixtureDir("/pulse/native");
    ASSERT_FALSE(dir.empty()) << "run through CTest: PULSE_SERVER unix:DIR/pulse/native of the PipeWire fixture";
    Pid = PidInFile(dir + "/pipewire-pulse.pid");
    ASSERT_GT(Pid, 0) << "no pid of pipewire-pulse in " << dir;
    StartRoad();
  }
};

}  // namespace

TEST_F(PipeWireShortStop, AfterAStopOfNineTenthsOfASecondTheSoundIsBackAtOnce) { StopAndContinue(900ms); }

TEST_F(PipeWireShortStop, AfterAStopOfOneAndAHalfSecondsTheSoundIsBackAtOnce) { StopAndContinue(1500ms); }

TEST_F(PipeWireShortStop, AfterAStopOfTwoAndAHalfSecondsTheSoundIsBackAtOnce) { StopAndContinue(2500ms); }
