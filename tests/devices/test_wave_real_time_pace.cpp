// The pace of a stream that keeps time itself (TRealTimePace), on a clock of
// the test's own: frames fall due at the rate from the first, a stream held
// up for longer than 200 ms past what was due takes a new anchor (and one
// held up less catches up), frames taken back are not owed, a restart takes
// a new anchor.  And the stream without a device on it, in real time: it
// moves frames at the format's rate, an interrupted transfer moves nothing
// and leaves nothing owed, and after an idle half second or a restart its
// frames take their time again.
#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "devices/wave/WaveNullStream.h"
#include "devices/wave/WaveRealTimePace.h"
#include "platform/Thread.h"
#include "test_wave_support.h"

using namespace kvtest;
using kv::wave::TRealTimePace;
using kv::wave::TransferStatus;
using kv::wave::WaveDirection;

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// A clock that moves only when the test moves it.
struct TestClock {
  Clock::time_point Now{std::chrono::hours(1)};
  TRealTimePace::TNow Reader() {
    return [this] { return Now; };
  }
};

// How far ADue lies from AFrames frames at ARate after AFrom, in
// nanoseconds (the pace counts whole nanoseconds: at most 1 apart).
long double OffBy(Clock::time_point ADue, Clock::time_point AFrom, uint64_t AFrames, uint32_t ARate) {
  const long double exact = static_cast<long double>(AFrames) * 1e9L / ARate;
  return static_cast<long double>((ADue - AFrom).count()) - exact;
}

// ----------------------------------------------------------------- the pace

struct RateCase {
  const char* Name;
  uint32_t Rate;
  uint64_t Block;  // frames added at a time
};
std::ostream& operator<<(std::ostream& o, const RateCase& c) { return o << c.Name; }

class RealTimePaceRates : public ::testing::TestWithParam<RateCase> {};

// Blocks added at one instant fall due one after the other at the rate from
// that instant: a second's worth of frames is due one second later.  A
// stream that keeps up (adding each block when the last one falls due, or
// up to 150 ms after) keeps that anchor: the frames do not drift.
TEST_P(RealTimePaceRates, FramesFallDueAtTheRateFromTheFirst) {
  const RateCase& c = GetParam();
  TestClock clock;
  const Clock::time_point t0 = clock.Now;
  TRealTimePace second(c.Rate, clock.Reader());
  EXPECT_EQ(second.Add(c.Rate) - t0, std::chrono::seconds(1)) << "a second's frames at once";
  TRealTimePace pace(c.Rate, clock.Reader());
  uint64_t total = 0;
  while (total < 2 * c.Rate) {
    total += c.Block;
    const long double off = OffBy(pace.Add(c.Block), t0, total, c.Rate);
    ASSERT_LE(off, 0.0L) << total << " frames added at once";
    ASSERT_GT(off, -1.0L) << total << " frames added at once";
  }

  TestClock keeping;
  const Clock::time_point k0 = keeping.Now;
  TRealTimePace kept(c.Rate, keeping.Reader());
  total = 0;
  for (int i = 0; i < 300; ++i) {
    const Clock::time_point due = kept.Add(c.Block);
    total += c.Block;
    const long double off = OffBy(due, k0, total, c.Rate);
    ASSERT_LE(off, 0.0L) << "block " << i;
    ASSERT_GT(off, -1.0L) << "block " << i;
    keeping.Now = due + milliseconds(i % 3 == 0 ? 150 : i % 3 == 1 ? 0 : 7);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, RealTimePaceRates,
                         ::testing::Values(RateCase{"Rate8000Blocks80", 8000, 80},
                                           RateCase{"Rate44100Blocks441", 44100, 441},
                                           RateCase{"Rate44100Blocks1000", 44100, 1000},
                                           RateCase{"Rate48000Blocks1024", 48000, 1024},
                                           RateCase{"Rate192000Blocks4096", 192000, 4096}),
                         [](const ::testing::TestParamInfo<RateCase>& i) { return std::string(i.param.Name); });

struct LateCase {
  const char* Name;
  nanoseconds Late;  // past what was due
  bool NewAnchor;
};
std::ostream& operator<<(std::ostream& o, const LateCase& c) { return o << c.Name; }

class RealTimePaceLate : public ::testing::TestWithParam<LateCase> {};

// 100 ms of frames at 48000 Hz, then the next 100 ms added late (a stream
// held up or idle): up to 200 ms late (exactly 200 ms included) it catches
// up from its anchor (the frames fall due 200 ms after the first); longer,
// by as little as a nanosecond, it takes the anchor again and its frames
// fall due 100 ms on from now.
TEST_P(RealTimePaceLate, AStreamLateByMoreThan200msTakesTheAnchorAgain) {
  const LateCase& c = GetParam();
  TestClock clock;
  const Clock::time_point t0 = clock.Now;
  TRealTimePace pace(48000, clock.Reader());
  ASSERT_EQ(pace.Add(4800) - t0, milliseconds(100));
  clock.Now = t0 + milliseconds(100) + c.Late;
  const Clock::time_point due = pace.Add(4800);
  if (c.NewAnchor)
    EXPECT_EQ(due - clock.Now, milliseconds(100)) << "late by " << c.Late.count() << " ns: a new anchor";
  else
    EXPECT_EQ(due - t0, milliseconds(200)) << "late by " << c.Late.count() << " ns: the first anchor";
  // Either way the frames after it follow on at the rate.
  EXPECT_EQ(pace.Add(480) - due, milliseconds(10));
}

INSTANTIATE_TEST_SUITE_P(Table, RealTimePaceLate,
                         ::testing::Values(LateCase{"OnTime", milliseconds(0), false},
                                           LateCase{"Late150ms", milliseconds(150), false},
                                           LateCase{"Late199ms", milliseconds(199), false},
                                           LateCase{"Late200msLessOneNanosecond",
                                                    milliseconds(200) - nanoseconds(1), false},
                                           LateCase{"Late200ms", milliseconds(200), false},
                                           LateCase{"Late200msAndOneNanosecond",
                                                    milliseconds(200) + nanoseconds(1), true},
                                           LateCase{"Late201ms", milliseconds(201), true},
                                           LateCase{"Late250ms", milliseconds(250), true},
                                           LateCase{"Late3s", milliseconds(3000), true}),
                         [](const ::testing::TestParamInfo<LateCase>& i) { return std::string(i.param.Name); });

// An interrupted wait: the frames it added did not move and are not owed.
// 20 ms moved, then 100 ms added and taken back 30 ms later: 10 ms more
// fall due 30 ms after the first frame, as if the 100 ms had never been
// added.  All of them taken back: the next frames start from now.
TEST(RealTimePace, FramesTakenBackAreNotOwed) {
  TestClock clock;
  const Clock::time_point t0 = clock.Now;
  TRealTimePace pace(48000, clock.Reader());
  ASSERT_EQ(pace.Add(960) - t0, milliseconds(20));
  clock.Now = t0 + milliseconds(20);
  ASSERT_EQ(pace.Add(4800) - t0, milliseconds(120));
  clock.Now = t0 + milliseconds(50);
  pace.TakeBack(4800);
  EXPECT_EQ(pace.Add(480) - t0, milliseconds(30));

  TestClock other;
  TRealTimePace fresh(48000, other.Reader());
  fresh.Add(4800);
  other.Now += milliseconds(40);
  fresh.TakeBack(4800);
  EXPECT_EQ(fresh.Add(480) - other.Now, milliseconds(10));
}

// A stream stopped and started again takes a new anchor: 100 ms of frames,
// a restart 150 ms later (within 200 ms of what was due), and the next
// 10 ms fall due 10 ms after the restart, not at once.
TEST(RealTimePace, ARestartTakesANewAnchor) {
  TestClock clock;
  const Clock::time_point t0 = clock.Now;
  TRealTimePace pace(48000, clock.Reader());
  ASSERT_EQ(pace.Add(4800) - t0, milliseconds(100));
  clock.Now = t0 + milliseconds(150);
  pace.Restart();
  EXPECT_EQ(pace.Add(480) - clock.Now, milliseconds(10));
}

// ------------------------------------------------- the stream without a device

// Runs ATransfer on a thread of its own, of the priority the wave layer
// gives its I/O threads, and waits for it at most ABound; a transfer still
// waiting then is interrupted (and waited for).  Answers
// whether it returned within the bound, and how long it took.
struct Timed {
  bool InTime = false;
  nanoseconds Took{};
  TransferStatus Status = TransferStatus::Failed;
  size_t Done = 0;
};
Timed TimedTransfer(kv::wave::IWaveStream& AStream, std::vector<uint8_t>& AData, milliseconds ABound) {
  std::mutex m;
  std::condition_variable cv;
  bool finished = false;
  Timed t;
  const Clock::time_point start = Clock::now();
  std::thread io([&] {
    kv::ApplyThreadPriority(pthread_self(), kv::tpHighest);
    size_t done = 0;
    const TransferStatus st = AStream.Transfer(AData.data(), AData.size(), done);
    const Clock::time_point end = Clock::now();
    std::lock_guard<std::mutex> lk(m);
    t.Took = end - start;
    t.Status = st;
    t.Done = done;
    finished = true;
    cv.notify_all();
  });
  {
    std::unique_lock<std::mutex> lk(m);
    t.InTime = cv.wait_until(lk, start + ABound, [&] { return finished; });
  }
  if (!t.InTime) AStream.Interrupt();
  io.join();
  return t;
}

struct StreamCase {
  const char* Name;
  WaveDirection Direction;
  uint32_t Rate;
  uint16_t Bits;
  uint8_t Silence;
};
std::ostream& operator<<(std::ostream& o, const StreamCase& c) { return o << c.Name; }

class RealTimeNullStream : public ::testing::TestWithParam<StreamCase> {};

// Blocks of 10 ms for a second and a half of wall time, on a thread of the
// priority the wave layer gives its I/O threads (the highest it may take):
// a transfer returns once its frames are due, so what has moved never runs
// ahead of the time since the first transfer; a loaded machine may hold the
// thread, which then catches up (up to 200 ms), so it stays within a fifth
// of it.  An input records silence.
TEST_P(RealTimeNullStream, MovesFramesAtTheFormatsRate) {
  const StreamCase& c = GetParam();
  const auto format = MakeFormat(c.Rate, c.Bits, 2);
  const auto stream = kv::wave::MakeRealTimeNullStream(c.Direction, format);
  const size_t frameBytes = 2u * c.Bits / 8;
  std::mutex m;
  std::condition_variable cv;
  bool finished = false;
  uint64_t frames = 0;
  size_t loud = 0;
  TransferStatus status = TransferStatus::Complete;
  Clock::time_point start, end;
  std::thread io([&] {
    kv::ApplyThreadPriority(pthread_self(), kv::tpHighest);
    std::vector<uint8_t> block(c.Rate / 100 * frameBytes);
    uint64_t moved = 0;
    size_t notSilent = 0;
    TransferStatus st = TransferStatus::Complete;
    const Clock::time_point first = Clock::now();
    Clock::time_point last = first;
    while (last - first < milliseconds(1500)) {
      std::memset(block.data(), 0x55, block.size());
      size_t done = 0;
      st = stream->Transfer(block.data(), block.size(), done);
      last = Clock::now();
      if (st != TransferStatus::Complete || done != block.size()) break;
      moved += block.size() / frameBytes;
      if (c.Direction == WaveDirection::Input)
        for (uint8_t b : block) notSilent += b != c.Silence;
    }
    std::lock_guard<std::mutex> lk(m);
    start = first;
    end = last;
    frames = moved;
    loud = notSilent;
    status = st;
    finished = true;
    cv.notify_all();
  });
  bool inTime;
  {
    std::unique_lock<std::mutex> lk(m);
    inTime = cv.wait_for(lk, std::chrono::seconds(5), [&] { return finished; });
  }
  if (!inTime) stream->Interrupt();
  io.join();
  ASSERT_TRUE(inTime) << "waited 5 s for a second and a half of transfers";
  ASSERT_EQ(status, TransferStatus::Complete);
  const double seconds = std::chrono::duration<double>(end - start).count();
  const double ratio = double(frames) / (seconds * c.Rate);
  GTEST_LOG_(INFO) << frames << " frames in " << seconds << " s: " << ratio << " of real time";
  EXPECT_LE(ratio, 1.0 + 1e-6) << "ahead of real time";
  EXPECT_GE(ratio, 0.8) << "behind real time";
  EXPECT_EQ(loud, 0u) << "bytes recorded that are not silence";
}

INSTANTIATE_TEST_SUITE_P(Table, RealTimeNullStream,
                         ::testing::Values(StreamCase{"Output48kHz16Bit", WaveDirection::Output, 48000, 16, 0},
                                           StreamCase{"Input44100Hz8Bit", WaveDirection::Input, 44100, 8, 0x80}),
                         [](const ::testing::TestParamInfo<StreamCase>& i) { return std::string(i.param.Name); });

// A transfer of thirty seconds interrupted after 50 ms returns at once,
// having moved nothing, and its frames are not owed: the next 100 ms take
// 100 ms, not thirty seconds more.  (The bounds leave a loaded machine
// seconds to run the threads.)
TEST(RealTimeNullStreamWaits, AnInterruptedTransferMovesNothingAndLeavesNothingOwed) {
  const auto stream = kv::wave::MakeRealTimeNullStream(WaveDirection::Output, MakeFormat(48000, 16, 2));
  std::vector<uint8_t> first(48000 * 30 * 4);
  std::thread interrupter([&] {
    std::this_thread::sleep_for(milliseconds(50));
    stream->Interrupt();
  });
  const Timed cut = TimedTransfer(*stream, first, milliseconds(10000));
  interrupter.join();
  ASSERT_TRUE(cut.InTime) << "waited 10 s for a transfer of 30 s interrupted after 50 ms";
  EXPECT_EQ(cut.Status, TransferStatus::Interrupted);
  EXPECT_EQ(cut.Done, 0u);
  std::vector<uint8_t> next(4800 * 4);
  const Timed t = TimedTransfer(*stream, next, milliseconds(5000));
  ASSERT_TRUE(t.InTime) << "waited 5 s for 100 ms of frames after an interrupted transfer";
  EXPECT_EQ(t.Status, TransferStatus::Complete);
  EXPECT_GE(t.Took, milliseconds(100) - milliseconds(1));
}

struct PauseCase {
  const char* Name;
  milliseconds Idle;
  bool Restart;  // stopped and started again after the idle time
};
std::ostream& operator<<(std::ostream& o, const PauseCase& c) { return o << c.Name; }

class RealTimeNullStreamPauses : public ::testing::TestWithParam<PauseCase> {};

// 100 ms of frames, then nothing for a while: after half a second idle, or
// a stop and start after 150 ms, the next 100 ms take 100 ms again rather
// than going by at once to make up for the time nothing moved.
TEST_P(RealTimeNullStreamPauses, FramesTakeTheirTimeAgainAfterAGapOrARestart) {
  const PauseCase& c = GetParam();
  const auto stream = kv::wave::MakeRealTimeNullStream(WaveDirection::Output, MakeFormat(48000, 16, 2));
  std::vector<uint8_t> block(4800 * 4);
  const Timed first = TimedTransfer(*stream, block, milliseconds(1500));
  ASSERT_TRUE(first.InTime) << "waited 1.5 s for the first 100 ms of frames";
  std::this_thread::sleep_for(c.Idle);
  if (c.Restart) {
    stream->SetRunning(false);
    stream->SetRunning(true);
  }
  const Timed t = TimedTransfer(*stream, block, milliseconds(1500));
  ASSERT_TRUE(t.InTime) << "waited 1.5 s for 100 ms of frames";
  EXPECT_GE(t.Took, milliseconds(100) - milliseconds(1)) << "the frames went by at once";
}

INSTANTIATE_TEST_SUITE_P(Table, RealTimeNullStreamPauses,
                         ::testing::Values(PauseCase{"IdleHalfASecond", milliseconds(500), false},
                                           PauseCase{"RestartedAfter150ms", milliseconds(150), true}),
                         [](const ::testing::TestParamInfo<PauseCase>& i) { return std::string(i.param.Name); });

}  // namespace
