// Whether a move of a stream is its server's own, made because the server's
// default changed: the server's answers about its default, in the order
// either server gives them (PulseAudio tells of the move first, PipeWire's
// service of the new default first), and the move judged after them.
//
// Times are milliseconds from an arbitrary start; the window a move may
// follow its change in is 2 s (a number of the promise, not the unit's
// constant).
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "devices/wave/WaveServerDefault.h"

using kv::wave::detail::TServerDefault;

namespace {

using Clock = TServerDefault::Clock;
const Clock::time_point kStart{};
Clock::time_point At(int AMs) { return kStart + std::chrono::milliseconds(AMs); }

// The server's answers about its default, each at a time.
struct TAnswer {
  const char* Default;
  int AtMs;
};

struct TMoveCase {
  const char* Name;
  std::vector<TAnswer> Answers;
  const char* From;  // the device the stream stood on
  const char* To;    // where the server moved it
  int JudgedMs;
  bool DefaultMove;  // the move is the change's
};

std::ostream& operator<<(std::ostream& AOut, const TMoveCase& ACase) { return AOut << ACase.Name; }

const TMoveCase kMoveCases[] = {
    // The stream ran on the default left and went to the new one.
    {"ChangeAnsweredAfterTheMove", {{"ext48", 0}, {"ext96", 500}}, "ext48", "ext96", 500, true},
    {"ChangeAnsweredBeforeTheMove", {{"ext48", 0}, {"ext96", 500}}, "ext48", "ext96", 520, true},
    {"ChangeTwoSecondsBeforeTheJudgement", {{"ext48", 0}, {"ext96", 500}}, "ext48", "ext96", 2500, true},
    // Too long after the change: another program's move.
    {"ChangeMoreThanTwoSecondsBefore", {{"ext48", 0}, {"ext96", 500}}, "ext48", "ext96", 2501, false},
    // The default left another device than the stream's.
    {"DefaultLeftAnotherDevice", {{"loop", 0}, {"ext96", 500}}, "ext48", "ext96", 510, false},
    // The default went elsewhere than where the stream was moved.
    {"MovedElsewhereThanTheNewDefault", {{"ext48", 0}, {"loop", 500}}, "ext48", "ext96", 510, false},
    // No change at all: the server's first answer is not a change.
    {"NoChange", {{"ext96", 0}}, "ext48", "ext96", 10, false},
    {"TheSameDefaultAnsweredAgain", {{"ext48", 0}, {"ext48", 500}}, "ext48", "ext48", 510, false},
    // Only the last change counts: back and forth, the last one left ext96.
    {"OnlyTheLastChangeCounts", {{"ext48", 0}, {"ext96", 500}, {"ext48", 600}}, "ext48", "ext96", 610, false},
    {"TheLastOfSeveralChanges", {{"loop", 0}, {"ext48", 300}, {"ext96", 600}}, "ext48", "ext96", 610, true},
    // A stream of the default (no device of its own) is never judged so.
    {"AStreamOfTheDefault", {{"ext48", 0}, {"ext96", 500}}, "", "ext96", 510, false},
};

class DefaultMove : public ::testing::TestWithParam<TMoveCase> {};

TEST_P(DefaultMove, IsTheServersOwnExactlyWhenItFollowsAChangeFromItsDeviceToWhereItWent) {
  const TMoveCase& c = GetParam();
  TServerDefault d;
  for (const TAnswer& a : c.Answers) d.Answered(a.Default, At(a.AtMs));
  EXPECT_EQ(d.TakeDefaultMove(c.From, c.To, At(c.JudgedMs)), c.DefaultMove);
}

INSTANTIATE_TEST_SUITE_P(Cases, DefaultMove, ::testing::ValuesIn(kMoveCases),
                         [](const ::testing::TestParamInfo<TMoveCase>& AInfo) { return std::string(AInfo.param.Name); });

}  // namespace

// One change accounts for one move: a move to the new default made later
// by another program (a desktop's mixer) is that program's.
TEST(ServerDefault, OneChangeAccountsForOneMove) {
  TServerDefault d;
  d.Answered("ext48", At(0));
  d.Answered("ext96", At(500));
  EXPECT_TRUE(d.TakeDefaultMove("ext48", "ext96", At(510)));
  EXPECT_FALSE(d.TakeDefaultMove("ext48", "ext96", At(900)));
  // A new change away from ext48 counts again.
  d.Answered("ext48", At(1000));
  d.Answered("ext96", At(1500));
  EXPECT_TRUE(d.TakeDefaultMove("ext48", "ext96", At(1510)));
}

// Whether the default just left a device (the stream on it may be moved any
// moment): a change from it within 2 s, not taken by a move yet.
TEST(ServerDefault, JustLeftNamesTheDeviceTheLastChangeLeftForTwoSeconds) {
  TServerDefault d;
  EXPECT_TRUE(d.Current().empty());
  EXPECT_FALSE(d.Answered("ext48", At(0)));
  EXPECT_EQ(d.Current(), "ext48");
  EXPECT_FALSE(d.JustLeft("ext48", At(10)));
  EXPECT_TRUE(d.Answered("ext96", At(100)));
  EXPECT_EQ(d.Current(), "ext96");
  EXPECT_TRUE(d.JustLeft("ext48", At(100)));
  EXPECT_TRUE(d.JustLeft("ext48", At(2100)));
  EXPECT_FALSE(d.JustLeft("ext48", At(2101)));
  EXPECT_FALSE(d.JustLeft("ext96", At(100)));
  EXPECT_FALSE(d.JustLeft("", At(100)));
  EXPECT_TRUE(d.TakeDefaultMove("ext48", "ext96", At(150)));
  EXPECT_FALSE(d.JustLeft("ext48", At(160)));
}
