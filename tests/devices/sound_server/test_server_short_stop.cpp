// The sound components on the fixture's PulseAudio daemon stopped (SIGSTOP)
// and continued (SIGCONT) after stops shorter and longer than the stall
// bound (1 s) and than the bound and a recovery interval (2 s): sound played
// after the stop is heard again within 150 ms of the continue (beyond what
// the server itself takes, as a plain client beside sees it), on the streams
// the server had before the stop (short_stop_support.h).
#include "short_stop_support.h"

using namespace kvtest;

namespace {

class ServerShortStop : public ShortStop {
protected:
  void SetUp() override {
    const std::string dir = FixtureDir("/native");
    ASSERT_FALSE(dir.empty()) << "run through CTest: PULSE_SERVER unix:DIR/native of the fixture";
    Pid = PidInFile(dir + "/pid");
    ASSERT_GT(Pid, 0) << "no pid of the fixture's daemon in " << dir;
    StartRoad();
  }
};

}  // namespace

TEST_F(ServerShortStop, AfterAStopOfNineTenthsOfASecondTheSoundIsBackAtOnce) { StopAndContinue(900ms); }

TEST_F(ServerShortStop, AfterAStopOfOneAndAHalfSecondsTheSoundIsBackAtOnce) { StopAndContinue(1500ms); }

TEST_F(ServerShortStop, AfterAStopOfTwoAndAHalfSecondsTheSoundIsBackAtOnce) { StopAndContinue(2500ms); }
