// The sound output's pacing state without a device: when the prefill ends,
// how many blocks a completion asks for, which queued blocks are dropped,
// what an open, a flush or a new start resets, and how long an ask counts as
// owed.  Every expected figure is worked out by hand in the comments.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "devices/ALOutputPacing.h"

using namespace kv;

namespace {

template <class C>
std::string PacingCaseName(const ::testing::TestParamInfo<C>& AInfo) {
  return AInfo.param.Name;
}

// ---------------------------------------------------------------- prefill

struct PacingPrefillCase {
  const char* Name;
  uint32_t Rate;
  uint32_t Frames;     // per block
  uint32_t PrefillMs;
  int EndingBlock;     // the block that ends the prefill (0: none in 100)
};

std::ostream& operator<<(std::ostream& o, const PacingPrefillCase& c) { return o << c.Name; }

class Prefill : public ::testing::TestWithParam<PacingPrefillCase> {};

// Each block counts its whole milliseconds; the prefill ends with the block
// that takes the sum strictly past it, and the level is what was written.
TEST_P(Prefill, EndsWithTheBlockThatPassesIt) {
  const PacingPrefillCase c = GetParam();
  TALOutputPacing p;
  int ending = 0;
  for (int block = 1; block <= 100 && ending == 0; ++block) {
    EXPECT_EQ(p.Level(), 0) << "block " << block;
    if (p.BlockWritten(c.Frames, c.Rate, c.PrefillMs)) ending = block;
    ASSERT_TRUE(p.Valid());
  }
  EXPECT_EQ(ending, c.EndingBlock);
  if (ending == 0) return;
  EXPECT_FALSE(p.PrefillDone());  // the caller starts playback first
  p.EndPrefill();
  EXPECT_TRUE(p.PrefillDone());
  EXPECT_EQ(p.Level(), int64_t(ending) * c.Frames);
  EXPECT_TRUE(p.Valid());
  // A prefill that is over counts nothing more.
  const int64_t ms = p.PrefillMilliseconds();
  EXPECT_FALSE(p.BlockWritten(c.Frames, c.Rate, c.PrefillMs));
  EXPECT_EQ(p.PrefillMilliseconds(), ms);
  EXPECT_EQ(p.Written(), uint64_t(ending + 1) * c.Frames);
  EXPECT_TRUE(p.Valid());
}

INSTANTIATE_TEST_SUITE_P(
    Blocks, Prefill,
    ::testing::Values(
        // 1024 000 / 48000 = 21.3: 21 ms a block; 14 blocks 294 ms, 15 blocks 315 ms.
        PacingPrefillCase{"Rate48000", 48000, 1024, 300, 15},
        // 23.2: 23 ms; 13 blocks 299 ms, 14 blocks 322 ms.
        PacingPrefillCase{"Rate44100", 44100, 1024, 300, 14},
        // 10.7: 10 ms; 30 blocks make exactly 300, not past it: the 31st.
        PacingPrefillCase{"Rate96000", 96000, 1024, 300, 31},
        // 5.3: 5 ms; 60 blocks exactly 300: the 61st.
        PacingPrefillCase{"Rate192000", 192000, 1024, 300, 61},
        // No prefill: the first block's 21 ms pass 0.
        PacingPrefillCase{"NoPrefill", 48000, 1024, 0, 1},
        // 4294968 frames last 4294968000 / 48000 = 89478.5 ms (a product
        // past 2^32): far more than the prefill, the first block ends it.
        PacingPrefillCase{"BlockOfEightyNineSeconds", 48000, 4294968, 300, 1}),
    PacingCaseName<PacingPrefillCase>);

// Blocks still queued when the prefill ends are not at the device: the
// level is the 15 blocks written (15360 frames), not those and the 3 queued.
TEST(Pacing, TheLevelIsWhatThePrefillWroteNotWhatIsQueued) {
  TALOutputPacing p;
  p.BlockQueued(3 * 1024);
  int blocks = 0;
  while (!p.BlockWritten(1024, 48000, 300)) ++blocks;
  p.EndPrefill();
  EXPECT_EQ(blocks + 1, 15);
  EXPECT_EQ(p.Level(), 15360);
  EXPECT_EQ(p.InFlight(0), 15360 + 3 * 1024);
  EXPECT_TRUE(p.Valid());
}

// A level of 15 blocks of 1024 frames, as at 48000 Hz with 300 ms.
TALOutputPacing Playing() {
  TALOutputPacing p;
  for (int i = 0; i < 15; ++i) p.BlockWritten(1024, 48000, 300);
  p.EndPrefill();
  return p;
}

// ---------------------------------------------------------------- completions

struct CompletionCase {
  const char* Name;
  uint64_t Position;   // device position (15360 written)
  uint32_t Queued;     // frames of queued blocks
  size_t HeadersLeft;
  int Pumps;
  uint64_t Owed = 0;   // blocks asked for and not come yet
};

std::ostream& operator<<(std::ostream& o, const CompletionCase& c) { return o << c.Name; }

class Completion : public ::testing::TestWithParam<CompletionCase> {};

// Level 15360; in flight = 15360 - position + queued; a completion of 1024
// frames asks for round(deficit / 1024) blocks, at most 3; none when the
// headers left and the blocks owed, at 1024 frames each, and the queued
// frames come to twice the level, 30720; and at least one when the device
// is about to run dry (no header left, nothing queued), exactly one past
// that bound.
TEST_P(Completion, AsksForTheDeficitInBlocks) {
  const CompletionCase c = GetParam();
  TALOutputPacing p = Playing();
  if (c.Queued) p.BlockQueued(c.Queued);
  EXPECT_EQ(p.InFlight(c.Position), 15360 - int64_t(c.Position) + c.Queued);
  EXPECT_EQ(p.PumpsForCompletion(1024, c.HeadersLeft, c.Position, c.Owed), c.Pumps);
}

INSTANTIATE_TEST_SUITE_P(
    Deficits, Completion,
    ::testing::Values(
        // Deficit 0: the level holds.
        CompletionCase{"AtTheLevel", 1024, 1024, 5, 0},
        // Deficit 511: under half a block, rounds to 0.
        CompletionCase{"JustUnderHalfABlock", 511, 0, 5, 0},
        // Deficit 512: half a block rounds up to 1.
        CompletionCase{"HalfABlock", 512, 0, 5, 1},
        // Deficit 1536: one and a half, rounds up to 2.
        CompletionCase{"OneAndAHalfBlocks", 1536, 0, 5, 2},
        // Deficit 2560: two and a half, 3.
        CompletionCase{"TwoAndAHalfBlocks", 2560, 0, 5, 3},
        // Deficit 10240: ten blocks, at most 3 a completion.
        CompletionCase{"TenBlocks", 10240, 0, 5, 3},
        // At the level, nothing left at the device and nothing queued: one more.
        CompletionCase{"AboutToRunDry", 0, 0, 0, 1},
        // Above the level, nothing left at the device but a block queued: nothing.
        CompletionCase{"DryButABlockQueued", 0, 1024, 0, 0},
        // All 15360 played by the position, 20 headers still listed (their
        // completions handled late on a busy machine, 20480 frames, under
        // twice the level): the deficit of 15360 asks for the most, 3.
        CompletionCase{"TwentyHeadersHandledLate", 15360, 0, 20, 3},
        // 29 headers and a block queued, 30720 frames: twice the level
        // (a device that keeps no time, its completions piling up): none.
        CompletionCase{"TwiceTheLevelListedAndQueued", 15360, 1024, 29, 0},
        // 30 headers, 30720 frames: none.
        CompletionCase{"ThirtyHeaders", 15360, 0, 30, 0},
        // 29 headers, 29696 frames, just under: 3.
        CompletionCase{"TwentyNineHeaders", 15360, 0, 29, 3},
        // 27 headers and 3 blocks asked for that have not come: none.
        CompletionCase{"TwentySevenHeadersAndThreeBlocksOwed", 15360, 0, 27, 0, 3},
        // Nothing left at the device, nothing queued, 30 blocks owed (30720,
        // twice the level; asks nobody will answer): one all the same, or
        // the device stays dry for good.
        CompletionCase{"AboutToRunDryWithThirtyBlocksOwed", 15360, 0, 0, 1, 30},
        // The same with 40 owed: still exactly one, never the deficit's 3.
        CompletionCase{"AboutToRunDryWithFortyBlocksOwed", 15360, 0, 0, 1, 40},
        // Ten owed (10240, under 30720): the deficit of 15360, at most 3.
        CompletionCase{"AboutToRunDryWithTenBlocksOwed", 15360, 0, 0, 3, 10},
        // A block queued (its completion will ask) and 30 owed: none.
        CompletionCase{"ABlockQueuedAndThirtyBlocksOwed", 15360, 1024, 0, 0, 30}),
    PacingCaseName<CompletionCase>);

// Without a level (the prefill runs, or playback started without one) and
// for an empty completion, a completion asks for one block.
TEST(Pacing, OneBlockAPumpWithoutALevel) {
  TALOutputPacing prefilling;
  prefilling.BlockWritten(1024, 48000, 300);
  EXPECT_EQ(prefilling.PumpsForCompletion(1024, 3, 0), 1);
  TALOutputPacing atOnce;
  atOnce.SkipPrefill();
  EXPECT_TRUE(atOnce.PrefillDone());
  EXPECT_EQ(atOnce.Level(), 0);
  EXPECT_EQ(atOnce.PumpsForCompletion(1024, 3, 0), 1);
  EXPECT_EQ(Playing().PumpsForCompletion(0, 3, 0), 1);
  EXPECT_EQ(TALOutputPacing::PumpsForStart(300), 2);
  EXPECT_EQ(TALOutputPacing::PumpsForStart(0), 1);
}

// ---------------------------------------------------------------- trimming

// Level 15360, nothing played, ten blocks queued: 25600 in flight.  Blocks
// go while more than 15360 + 4 * 1024 = 19456 are in flight: 25600, 24576,
// 23552, 22528, 21504 and 20480 each drop one; 19456 keeps the rest.
TEST(Pacing, TrimsBlocksAboveTheLevelByFourBlocks) {
  TALOutputPacing p = Playing();
  EXPECT_FALSE(p.Trims());  // nothing queued
  for (int i = 0; i < 10; ++i) p.BlockQueued(1024);
  EXPECT_TRUE(p.Trims());
  int64_t inFlight = p.InFlight(0);
  EXPECT_EQ(inFlight, 25600);
  int dropped = 0;
  for (int i = 0; i < 10; ++i) dropped += p.TrimBlock(inFlight, 1024);
  EXPECT_EQ(dropped, 6);
  EXPECT_EQ(inFlight, 19456);
  EXPECT_EQ(p.Queued(), 4 * 1024);
  EXPECT_EQ(p.Trimmed(), 6u * 1024u);
  // Dropped: the trimmed frames, the open device's and the closed ones'.
  p.DeviceClosed(100);
  EXPECT_EQ(p.Dropped(7), 6u * 1024u + 100u + 7u);
  // An operation that is no block is never dropped.
  inFlight = 1000000;
  EXPECT_FALSE(p.TrimBlock(inFlight, 0));
  EXPECT_TRUE(p.Valid());
}

// The last block queued is never dropped, however far above the level the
// frames in flight are: a completion that found it queued asked for none,
// and the completion it brings asks again.  Level 15360, five more blocks
// written (20480), nothing played, one block queued: 21504 in flight, above
// 19456, and the block stays; with a second one queued, the first goes.
TEST(Pacing, TheLastQueuedBlockIsNeverDropped) {
  TALOutputPacing p = Playing();
  for (int i = 0; i < 5; ++i) p.BlockWritten(1024, 48000, 300);
  p.BlockQueued(1024);
  ASSERT_TRUE(p.Trims());
  int64_t inFlight = p.InFlight(0);
  EXPECT_EQ(inFlight, 21504);
  EXPECT_FALSE(p.TrimBlock(inFlight, 1024));
  EXPECT_EQ(inFlight, 21504);
  EXPECT_EQ(p.Queued(), 1024);
  p.BlockQueued(1024);
  inFlight = p.InFlight(0);
  EXPECT_TRUE(p.TrimBlock(inFlight, 1024));
  EXPECT_FALSE(p.TrimBlock(inFlight, 1024));
  EXPECT_EQ(p.Queued(), 1024);
  EXPECT_EQ(p.Trimmed(), 1024u);
}

// No trimming while the prefill runs or without a level.
TEST(Pacing, NoTrimmingWithoutALevel) {
  TALOutputPacing prefilling;
  prefilling.BlockQueued(1024);
  EXPECT_FALSE(prefilling.Trims());
  TALOutputPacing atOnce;
  atOnce.SkipPrefill();
  atOnce.BlockQueued(1024);
  EXPECT_FALSE(atOnce.Trims());
}

// ---------------------------------------------------------------- starving, resets

// Playing with nothing at the device and nothing queued: no completion will
// ask for a block.
TEST(Pacing, StarvedOnlyWhenPlayingWithNothingAtTheDeviceOrQueued) {
  TALOutputPacing p = Playing();
  EXPECT_TRUE(p.Starved(0));
  EXPECT_FALSE(p.Starved(1));
  p.BlockQueued(1024);
  EXPECT_FALSE(p.Starved(0));
  TALOutputPacing prefilling;
  EXPECT_FALSE(prefilling.Starved(0));
}

// An open or a flush resets what was written and the level; a new start
// restarts the prefill; emptying the queue forgets its frames, and a block
// that left a queue emptied meanwhile counts nothing.
TEST(Pacing, OpenFlushAndStartReset) {
  TALOutputPacing p = Playing();
  p.BlockQueued(2048);
  p.DeviceReset();
  EXPECT_EQ(p.Written(), 0u);
  EXPECT_EQ(p.Level(), 0);
  EXPECT_EQ(p.InFlight(0), 2048);
  EXPECT_TRUE(p.Valid());
  p.RestartPrefill();
  EXPECT_FALSE(p.PrefillDone());
  EXPECT_EQ(p.PrefillMilliseconds(), 0);
  p.QueueCleared();
  EXPECT_EQ(p.Queued(), 0);
  p.BlockDequeued(1024);
  EXPECT_EQ(p.Queued(), 0);
  EXPECT_TRUE(p.Valid());
  // The next prefill starts from nothing: 15 blocks again.
  int blocks = 0;
  while (!p.BlockWritten(1024, 48000, 300)) ++blocks;
  EXPECT_EQ(blocks + 1, 15);
  p.EndPrefill();
  EXPECT_EQ(p.Level(), 15360);
  // A new start on a device that plays on: the prefill counts again, with
  // no level meanwhile.
  p.RestartPrefill();
  EXPECT_EQ(p.Level(), 0);
  EXPECT_TRUE(p.Valid());
}

// ---------------------------------------------------------------- blocks owed

// One step of a run of asks and blocks: at Ms milliseconds from the start,
// 'a' asks for a block, 'c' a block comes, 'f' a new stream forgets the
// asks, '?' only looks; Owed is what is owed after the step.
struct OwedStep {
  int Ms;
  char What;
  uint64_t Owed;
};

struct OwedCase {
  const char* Name;
  std::vector<OwedStep> Steps;
  uint32_t Unasked;  // blocks come beyond the asks, at the end
};

std::ostream& operator<<(std::ostream& o, const OwedCase& c) { return o << c.Name; }

class Owed : public ::testing::TestWithParam<OwedCase> {};

// An ask is owed for more than one second and two at the most; a block that
// comes answers the newest ask owed, or came beyond the asks.
TEST_P(Owed, AnAskCountsForOneToTwoSeconds) {
  const OwedCase c = GetParam();
  const TALAskedBlocks::TClock::time_point start{std::chrono::hours(1)};
  TALAskedBlocks asks;
  for (size_t i = 0; i < c.Steps.size(); ++i) {
    const OwedStep& step = c.Steps[i];
    const auto now = start + std::chrono::milliseconds(step.Ms);
    switch (step.What) {
      case 'a': asks.Asked(now); break;
      case 'c': asks.Came(now); break;
      case 'f': asks.ForgetOwed(); break;
      default: break;
    }
    EXPECT_EQ(asks.Owed(now), step.Owed) << "step " << i << " ('" << step.What << "' at " << step.Ms << " ms)";
  }
  EXPECT_EQ(asks.Unasked(), c.Unasked);
}

INSTANTIATE_TEST_SUITE_P(
    Asks, Owed,
    ::testing::Values(
        // Answered within the second: nothing owed, nothing beyond the asks.
        OwedCase{"AnsweredWithinASecond", {{0, 'a', 1}, {999, '?', 1}, {999, 'c', 0}}, 0},
        // Never answered: owed until 1999 ms, forgotten at 2000; the block
        // that comes after that came beyond the asks.
        OwedCase{"ForgottenTwoSecondsAfterTheAsk",
                 {{0, 'a', 1}, {1000, '?', 1}, {1999, '?', 1}, {2000, '?', 0}, {2000, 'c', 0}},
                 1},
        // Asks at 0 and 900 ms go together at 2000 ms: the later one after
        // 1.1 s, more than a second.
        OwedCase{"AnAskLaterInTheSecondGoesWithTheFirst",
                 {{0, 'a', 1}, {900, 'a', 2}, {1999, '?', 2}, {2000, '?', 0}},
                 0},
        // Asks at 0 and 1500 ms; the block at 1600 answers the newer one,
        // and the one at 0 goes at 2000 all the same.
        OwedCase{"ABlockAnswersTheNewestAsk",
                 {{0, 'a', 1}, {1500, 'a', 2}, {1600, 'c', 1}, {1999, '?', 1}, {2000, '?', 0}},
                 0},
        // A new stream forgets what the one before asked for: its first block
        // came beyond the asks.
        OwedCase{"ANewStreamForgetsTheAsks", {{0, 'a', 1}, {0, 'a', 2}, {10, 'f', 0}, {20, 'c', 0}}, 1},
        // Forty asks at 0 ms that nobody answers, then asks answered at
        // once, two a second: the forty count no more after two seconds,
        // however many blocks came meanwhile.
        OwedCase{"LostAsksDoNotPileUp",
                 {{0, 'a', 1},    {0, 'a', 2},    {0, 'a', 3},    {0, 'a', 4},    {0, 'a', 5},    {0, 'a', 6},
                  {0, 'a', 7},    {0, 'a', 8},    {0, 'a', 9},    {0, 'a', 10},   {0, 'a', 11},   {0, 'a', 12},
                  {0, 'a', 13},   {0, 'a', 14},   {0, 'a', 15},   {0, 'a', 16},   {0, 'a', 17},   {0, 'a', 18},
                  {0, 'a', 19},   {0, 'a', 20},   {0, 'a', 21},   {0, 'a', 22},   {0, 'a', 23},   {0, 'a', 24},
                  {0, 'a', 25},   {0, 'a', 26},   {0, 'a', 27},   {0, 'a', 28},   {0, 'a', 29},   {0, 'a', 30},
                  {0, 'a', 31},   {0, 'a', 32},   {0, 'a', 33},   {0, 'a', 34},   {0, 'a', 35},   {0, 'a', 36},
                  {0, 'a', 37},   {0, 'a', 38},   {0, 'a', 39},   {0, 'a', 40},
                  {500, 'a', 41}, {500, 'c', 40}, {1000, 'a', 41}, {1000, 'c', 40}, {1500, 'a', 41},
                  {1500, 'c', 40}, {1999, '?', 40}, {2000, '?', 0}, {2000, 'a', 1}, {2000, 'c', 0}},
                 0},
        // A block nobody asked for.
        OwedCase{"ABlockNobodyAskedFor", {{0, 'c', 0}}, 1},
        // The boundaries.  An ask at 0 and one a second later, to the
        // millisecond: at 2000 ms the first is two seconds old and goes,
        // the second is one second old and stays (it counts for more than
        // a second); it goes at 3000 ms, two seconds old.
        OwedCase{"AnAskExactlyOneSecondLaterOutlivesTheFirst",
                 {{0, 'a', 1}, {1000, 'a', 2}, {1999, '?', 2}, {2000, '?', 1}, {2999, '?', 1}, {3000, '?', 0}},
                 0},
        // An ask 999 ms after the first goes with it at 2000 ms, 1001 ms
        // old: more than a second.  A look at 1000 ms still sees both.
        OwedCase{"AnAskJustUnderOneSecondLaterGoesWithTheFirst",
                 {{0, 'a', 1}, {999, 'a', 2}, {1000, '?', 2}, {1999, '?', 2}, {2000, '?', 0}},
                 0},
        // An ask 1001 ms after the first stays when the first goes at
        // 2000 ms, and goes at 3000 ms, 1999 ms old: at most two seconds.
        OwedCase{"AnAskJustOverOneSecondLaterOutlivesTheFirst",
                 {{0, 'a', 1}, {1001, 'a', 2}, {2000, '?', 1}, {2999, '?', 1}, {3000, '?', 0}},
                 0},
        // An ask exactly two seconds after the first, when the first goes:
        // it is owed alone, and for more than a second (still at 3000 and
        // 3999 ms); it goes at 4000 ms, two seconds old.
        OwedCase{"AnAskExactlyTwoSecondsLaterIsOwedAlone",
                 {{0, 'a', 1}, {2000, 'a', 1}, {3000, '?', 1}, {3999, '?', 1}, {4000, '?', 0}},
                 0},
        // A block exactly one second after the ask still answers it; the
        // next one, nobody asked for.
        OwedCase{"ABlockExactlyOneSecondLaterAnswersTheAsk",
                 {{0, 'a', 1}, {1000, '?', 1}, {1000, 'c', 0}, {1000, 'c', 0}},
                 1}),
    PacingCaseName<OwedCase>);

}  // namespace
