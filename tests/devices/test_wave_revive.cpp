// A device that says nothing for a while and then answers again (a stalled
// loopback device, as a sound server stopped and continued), on the stepped
// clock: the handle keeps the pace without it after the stall bound (1 s),
// keeps the stream that went silent, and takes it back as soon as the
// device answers rather than opening the device again a recovery interval
// later (1 s here, as on the system's backends).  What the device plays
// and captures is known by construction: every frame carries its number.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "devices/wave/WaveLoopback.h"
#include "test_wave_support.h"

using namespace kvtest;
using kv::wave::TWaveLoopback;
using namespace std::chrono_literals;

namespace {

constexpr DWORD kReviveOpenFlags = CALLBACK_FUNCTION | WAVE_ALLOWSYNC | WAVE_MAPPED;
constexpr uint32_t kReviveRate = 48000;
constexpr size_t kReviveFrameBytes = 4;  // 16-bit stereo

// Frame number k (from 0) as a 16-bit stereo frame: k's low 16 bits on the
// left, the rest on the right.
void PutReviveCount(uint8_t* AFrame, uint64_t AK) {
  const int16_t s[2] = {int16_t(uint16_t(AK & 0xFFFF)), int16_t(uint16_t(AK >> 16))};
  std::memcpy(AFrame, s, sizeof s);
}
uint64_t ReviveCountAt(const uint8_t* AFrame) {
  int16_t s[2];
  std::memcpy(s, AFrame, sizeof s);
  return uint64_t(uint16_t(s[0])) | (uint64_t(uint16_t(s[1])) << 16);
}

// How long the device says nothing, and what the handle does meanwhile:
// nothing is lost under the stall bound; lost after it, the stream comes
// back before the first recovery open starts (a second after the loss), or
// while that open waits on the device; and in headers of half a second,
// which the handle does not wait out before it looks at the device again.
struct StallCase {
  const char* Name;
  int StallMs;
  bool Lost;
  int Opens;             // opens of the device the handle starts during the stall
  uint32_t HeaderFrames;
};

std::string StallCaseName(const ::testing::TestParamInfo<StallCase>& AInfo) { return AInfo.param.Name; }

const StallCase kStalls[] = {{"NineTenthsOfASecond", 900, false, 0, 1024},
                             {"OneAndAHalfSeconds", 1500, true, 0, 1024},
                             {"TwoAndAHalfSeconds", 2500, true, 1, 1024},
                             {"OneAndAHalfSecondsInHalfSecondHeaders", 1500, true, 0, 24000}};

class WaveRevive : public ::testing::TestWithParam<StallCase> {
protected:
  void SetUp() override {
    TLoopbackConfig c = DefaultLoopbackConfig();
    c.RecoveryInterval = 1000ms;
    Lb = InstallLoopback(c);
  }
  void TearDown() override {
    ASSERT_TRUE(Lb->Settle());
    RemoveLoopback();
  }
  double MsSince(int64_t ATicks) const { return double(Lb->Now() - ATicks) * 1000.0 / TWaveLoopback::kTicksPerSecond; }

  std::shared_ptr<TWaveLoopback> Lb;
};

WAVESTREAMINFO ReviveOutInfo(HWAVEOUT h) {
  WAVESTREAMINFO i;
  EXPECT_EQ(waveOutGetStreamInfo(h, &i, sizeof i), MMSYSERR_NOERROR);
  return i;
}
WAVESTREAMINFO InInfo(HWAVEIN h) {
  WAVESTREAMINFO i;
  EXPECT_EQ(waveInGetStreamInfo(h, &i, sizeof i), MMSYSERR_NOERROR);
  return i;
}

}  // namespace

// The output: frames handed over after the stall began are played within
// 150 ms of the device's answer; the stream is the one opened first; the
// position stays the frames the device played plus those counted dropped
// (the frames it held when it was lost, and those handed over without it),
// and none is played twice or out of its order.
TEST_P(WaveRevive, TheOutputKeepsItsStreamAndPlaysAgainWithinAHundredAndFiftyMilliseconds) {
  const StallCase& c = GetParam();
  Recorder rec;
  const auto f = MakeFormat(kReviveRate, 16, 2);
  HWAVEOUT h = nullptr;
  ASSERT_EQ(waveOutOpen(&h, 0, &f, &Recorder::CALLBACK_Out, rec.Instance(), kReviveOpenFlags), MMSYSERR_NOERROR);
  const int opens = Lb->OpenAttempts();
  std::vector<std::unique_ptr<Buffer>> bs;
  const size_t frames = c.HeaderFrames;
  const size_t headers = size_t(c.StallMs + 1300) * kReviveRate / 1000 / frames + 2;
  for (size_t i = 0; i < headers; ++i) {
    bs.push_back(std::make_unique<Buffer>(frames * kReviveFrameBytes));
    for (size_t k = 0; k < frames; ++k)
      PutReviveCount(reinterpret_cast<uint8_t*>(bs.back()->Data.data()) + k * kReviveFrameBytes, i * frames + k);
    ASSERT_EQ(waveOutPrepareHeader(h, &bs.back()->Hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    ASSERT_EQ(waveOutWrite(h, &bs.back()->Hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
  }
  std::vector<uint64_t> played;  // the numbers of the frames the device played, in order
  auto take = [&] {
    const std::vector<uint8_t> p = Lb->TakePlayed(0);
    for (size_t i = 0; i + kReviveFrameBytes <= p.size(); i += kReviveFrameBytes) played.push_back(ReviveCountAt(p.data() + i));
  };
  ASSERT_TRUE(Lb->Run(100ms, 10ms));
  take();
  // Handed over before the stall: what the device played and at most the
  // 1024 frames it holds beyond that.
  const uint64_t fresh = played.size() + 1024;
  Lb->StallDevice(WaveDirection::Output, 0);
  ASSERT_TRUE(Lb->Run(std::chrono::milliseconds(c.StallMs), 10ms));
  EXPECT_EQ(ReviveOutInfo(h).Lost, c.Lost ? 1u : 0u);
  Lb->StallDevice(WaveDirection::Output, 0, false);
  const int64_t answered = Lb->Now();
  double backMs = -1;
  while (backMs < 0 && MsSince(answered) < 1000) {
    ASSERT_TRUE(Lb->Run(5ms, 5ms));
    take();
    if (!played.empty() && played.back() >= fresh) backMs = MsSince(answered);
  }
  ASSERT_TRUE(Lb->Run(200ms, 10ms));
  take();
  ASSERT_GE(backMs, 0) << "nothing handed over after the stall played within a second of the device's answer";
  GTEST_LOG_(INFO) << "played again " << backMs << " ms after the device answered";
  EXPECT_LE(backMs, 150.0);
  const WAVESTREAMINFO back = ReviveOutInfo(h);
  EXPECT_EQ(back.Lost, 0u);
  EXPECT_EQ(back.Recoveries, c.Lost ? 1u : 0u);
  EXPECT_EQ(Lb->OpenAttempts() - opens, c.Opens);
  // An open that answered once the stream was back has its stream closed.
  EXPECT_TRUE(WaitUntil([&] { return Lb->OpenStreams(WaveDirection::Output, 0) == 1; }, 2s))
      << Lb->OpenStreams(WaveDirection::Output, 0) << " streams open on the device";
  // Paused, so that no header is half handed over: every frame handed over
  // was played or counted dropped.
  ASSERT_EQ(waveOutPause(h), MMSYSERR_NOERROR);
  ASSERT_TRUE(Lb->Settle());
  take();
  const WAVESTREAMINFO paused = ReviveOutInfo(h);
  EXPECT_EQ(paused.Position, played.size() + paused.Dropped);
  if (!c.Lost) {
    EXPECT_EQ(paused.Dropped, 0u);
  }
  const auto order = std::adjacent_find(played.begin(), played.end(), [](uint64_t a, uint64_t b) { return b <= a; });
  EXPECT_EQ(order, played.end()) << "frame " << *order << " played before frame " << *(order + 1);
  ASSERT_EQ(waveOutReset(h), MMSYSERR_NOERROR);
  ASSERT_EQ(waveOutClose(h), MMSYSERR_NOERROR);
}

// The input: the header that takes the first frame captured after the
// stream came back is marked as after a gap and holds nothing from before;
// that frame was captured within 150 ms of the device's answer (the header
// ends once it is full, its frames captured at the rate); nothing captured
// after it is lost.  A stall under the bound loses nothing at all.
TEST_P(WaveRevive, TheInputKeepsItsStreamAndMarksTheHeaderAfterTheGap) {
  const StallCase& c = GetParam();
  Lb->SetInputSignal(0, [](const kv::TALWaveFormatExtensible&, uint64_t AFirst, uint8_t* AOut, size_t AFrames) {
    for (size_t i = 0; i < AFrames; ++i) PutReviveCount(AOut + i * kReviveFrameBytes, AFirst + i + 1);  // never 0: silence is
  });
  struct Filled {
    WAVEHDR* Hdr;
    DWORD Flags;
    std::vector<uint64_t> Counts;
    int64_t At;
  };
  std::mutex m;
  std::vector<Filled> filled;
  Recorder rec;
  rec.Hook = [&](const Event& e) {
    if (e.Msg != WIM_DATA) return;
    Filled fl{e.Hdr, e.Flags, {}, Lb->Now()};
    for (DWORD i = 0; i + kReviveFrameBytes <= e.Recorded; i += kReviveFrameBytes)
      fl.Counts.push_back(ReviveCountAt(reinterpret_cast<const uint8_t*>(e.Hdr->lpData) + i));
    std::lock_guard<std::mutex> lk(m);
    filled.push_back(std::move(fl));
  };
  const auto f = MakeFormat(kReviveRate, 16, 2);
  HWAVEIN h = nullptr;
  ASSERT_EQ(waveInOpen(&h, 0, &f, &Recorder::CALLBACK_In, rec.Instance(), kReviveOpenFlags), MMSYSERR_NOERROR);
  const int opens = Lb->OpenAttempts();
  std::vector<std::unique_ptr<Buffer>> bs;
  const uint32_t frames = c.HeaderFrames;
  const int64_t headerTicks = TWaveLoopback::FrameTicks(frames, kReviveRate);
  for (size_t i = 0; i < size_t(c.StallMs + 1100) * kReviveRate / 1000 / frames + 4; ++i) {
    bs.push_back(std::make_unique<Buffer>(frames * kReviveFrameBytes));
    ASSERT_EQ(waveInPrepareHeader(h, &bs.back()->Hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    ASSERT_EQ(waveInAddBuffer(h, &bs.back()->Hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
  }
  ASSERT_EQ(waveInStart(h), MMSYSERR_NOERROR);
  ASSERT_TRUE(Lb->Run(100ms, 5ms));
  Lb->StallDevice(WaveDirection::Input, 0);
  ASSERT_TRUE(Lb->Run(std::chrono::milliseconds(c.StallMs), 10ms));
  EXPECT_EQ(InInfo(h).Lost, c.Lost ? 1u : 0u);
  Lb->StallDevice(WaveDirection::Input, 0, false);
  const int64_t answered = Lb->Now();
  ASSERT_TRUE(Lb->Run(500ms + 2 * std::chrono::nanoseconds(int64_t(frames) * 1000000000 / kReviveRate), 5ms));
  const WAVESTREAMINFO back = InInfo(h);
  EXPECT_EQ(back.Lost, 0u);
  EXPECT_EQ(back.Recoveries, c.Lost ? 1u : 0u);
  EXPECT_EQ(Lb->OpenAttempts() - opens, c.Opens);
  EXPECT_TRUE(WaitUntil([&] { return Lb->OpenStreams(WaveDirection::Input, 0) == 1; }, 2s))
      << Lb->OpenStreams(WaveDirection::Input, 0) << " streams open on the device";
  ASSERT_EQ(waveInReset(h), MMSYSERR_NOERROR);
  std::lock_guard<std::mutex> lk(m);
  // Per header in order: S counts, Z silence, M both; lower case when marked.
  std::string kinds;
  for (const Filled& fl : filled) {
    if (fl.Counts.size() != frames) continue;  // the reset's
    const auto zeros = std::count(fl.Counts.begin(), fl.Counts.end(), 0u);
    const bool any0 = zeros > 0;
    const bool all0 = zeros == frames;
    const char k = all0 ? 'Z' : any0 ? 'M' : 'S';
    kinds += (fl.Flags & WHDR_GAP) ? char(k - 'A' + 'a') : k;
  }
  const size_t lost = kinds.find_first_not_of('S');
  if (!c.Lost) {
    EXPECT_EQ(lost, std::string::npos) << kinds;
    EXPECT_EQ(back.Gaps, 0u);
  } else {
    // Counts, then silence from a marked header on, then counts again from
    // a marked header on.
    ASSERT_NE(lost, std::string::npos) << kinds;
    EXPECT_EQ(kinds[lost], 'z') << kinds;
    const size_t again = kinds.find_first_not_of('Z', lost + 1);
    ASSERT_NE(again, std::string::npos) << kinds;
    EXPECT_EQ(kinds[again], 's') << kinds;
    EXPECT_EQ(kinds.find_first_not_of('S', again + 1), std::string::npos) << kinds;
    EXPECT_EQ(back.Gaps, 2u);
    const double backMs = double(filled[again].At - headerTicks - answered) * 1000.0 / TWaveLoopback::kTicksPerSecond;
    GTEST_LOG_(INFO) << "the first frame after the gap was captured " << backMs << " ms after the device answered";
    EXPECT_LE(backMs, 150.0);
  }
  // From the return on (from the start when nothing was lost), every frame
  // follows the one before.
  const size_t from = lost == std::string::npos ? 0 : kinds.find_first_not_of('Z', lost + 1);
  std::vector<uint64_t> after;  // the full headers come first, then those the reset returned
  for (size_t i = from; i < kinds.size(); ++i) after.insert(after.end(), filled[i].Counts.begin(), filled[i].Counts.end());
  for (size_t i = 1; i < after.size(); ++i)
    ASSERT_EQ(after[i], after[i - 1] + 1) << "frame " << i << " after the return";
  ASSERT_EQ(waveInClose(h), MMSYSERR_NOERROR);
}

INSTANTIATE_TEST_SUITE_P(Stalls, WaveRevive, ::testing::ValuesIn(kStalls), StallCaseName);

// A real loss: the device goes silent, its stream is kept aside, and then
// the device fails (as a server killed, a stream killed by its server): that
// stream never comes back; the handle opens the device again once it
// answers, and no stream is left open beside the new one.
TEST(WaveReviveLoss, AStreamWhoseDeviceFailedMeanwhileIsNotTakenBack) {
  TLoopbackConfig cfg = DefaultLoopbackConfig();
  cfg.RecoveryInterval = 1000ms;
  auto lb = InstallLoopback(cfg);
  Recorder rec;
  const auto f = MakeFormat(kReviveRate, 16, 2);
  HWAVEOUT h = nullptr;
  ASSERT_EQ(waveOutOpen(&h, 0, &f, &Recorder::CALLBACK_Out, rec.Instance(), kReviveOpenFlags), MMSYSERR_NOERROR);
  const int opens = lb->OpenAttempts();
  std::vector<std::unique_ptr<Buffer>> bs;
  for (int i = 0; i < 200; ++i) {  // 4.3 s
    bs.push_back(std::make_unique<Buffer>(1024 * kReviveFrameBytes));
    ASSERT_EQ(waveOutPrepareHeader(h, &bs.back()->Hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    ASSERT_EQ(waveOutWrite(h, &bs.back()->Hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
  }
  ASSERT_TRUE(lb->Run(100ms, 10ms));
  lb->StallDevice(WaveDirection::Output, 0);
  ASSERT_TRUE(lb->Run(1200ms, 10ms));
  ASSERT_EQ(ReviveOutInfo(h).Lost, 1u);
  lb->FailDevice(WaveDirection::Output, 0);
  ASSERT_TRUE(lb->Run(100ms, 10ms));
  // The stream kept aside is closed: the handle runs without the device.
  EXPECT_TRUE(WaitUntil([&] { return lb->OpenStreams(WaveDirection::Output, 0) == 0; }, 2s))
      << lb->OpenStreams(WaveDirection::Output, 0) << " streams open on the failed device";
  lb->StallDevice(WaveDirection::Output, 0, false);
  lb->FailDevice(WaveDirection::Output, 0, false);
  // Still lost until the first recovery open, a second after the loss.
  ASSERT_TRUE(lb->Run(500ms, 10ms));
  EXPECT_EQ(ReviveOutInfo(h).Lost, 1u);
  const size_t playedBefore = lb->Played(0).size();
  ASSERT_TRUE(lb->Run(400ms, 10ms));
  const WAVESTREAMINFO back = ReviveOutInfo(h);
  EXPECT_EQ(back.Lost, 0u);
  EXPECT_EQ(back.Recoveries, 1u);
  EXPECT_EQ(lb->OpenAttempts() - opens, 1);
  EXPECT_GT(lb->Played(0).size(), playedBefore);
  EXPECT_TRUE(WaitUntil([&] { return lb->OpenStreams(WaveDirection::Output, 0) == 1; }, 2s))
      << lb->OpenStreams(WaveDirection::Output, 0) << " streams open on the device";
  ASSERT_EQ(waveOutReset(h), MMSYSERR_NOERROR);
  ASSERT_EQ(waveOutClose(h), MMSYSERR_NOERROR);
  ASSERT_TRUE(lb->Settle());
  RemoveLoopback();
}

// A device that goes silent twice and answers again each time: the output
// takes its stream back twice, and the position it tells counts every frame
// handed over once.  Every frame carries its number and the handle hands
// them over in order, so each frame numbered below the last one the device
// played either played or was dropped: at every look the position is that
// number plus one, and the frames dropped are those of them the device did
// not play.  The device played three runs of frames in order, one before
// each loss and one after the last return.
TEST(WaveReviveTwice, TheOutputsPositionCountsEachFrameOnceAfterTwoReturns) {
  TLoopbackConfig cfg = DefaultLoopbackConfig();
  cfg.RecoveryInterval = 1000ms;
  auto lb = InstallLoopback(cfg);
  Recorder rec;
  const auto f = MakeFormat(kReviveRate, 16, 2);
  HWAVEOUT h = nullptr;
  ASSERT_EQ(waveOutOpen(&h, 0, &f, &Recorder::CALLBACK_Out, rec.Instance(), kReviveOpenFlags), MMSYSERR_NOERROR);
  const int opens = lb->OpenAttempts();
  // 5 s of headers of 1024 frames, more than the 3.7 s run below.
  constexpr size_t kFrames = 1024;
  std::vector<std::unique_ptr<Buffer>> bs;
  for (size_t i = 0; i < 5 * kReviveRate / kFrames; ++i) {
    bs.push_back(std::make_unique<Buffer>(kFrames * kReviveFrameBytes));
    for (size_t k = 0; k < kFrames; ++k)
      PutReviveCount(reinterpret_cast<uint8_t*>(bs.back()->Data.data()) + k * kReviveFrameBytes, i * kFrames + k);
    ASSERT_EQ(waveOutPrepareHeader(h, &bs.back()->Hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    ASSERT_EQ(waveOutWrite(h, &bs.back()->Hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
  }
  std::vector<uint64_t> played;  // the numbers of the frames the device played, in order
  // The stream's figures first, then what the device played up to them.
  auto look = [&](const char* AWhen) {
    const WAVESTREAMINFO i = ReviveOutInfo(h);
    const std::vector<uint8_t> p = lb->TakePlayed(0);
    for (size_t k = 0; k + kReviveFrameBytes <= p.size(); k += kReviveFrameBytes) played.push_back(ReviveCountAt(p.data() + k));
    if (played.empty()) {
      ADD_FAILURE() << AWhen << ": nothing played";
      return i;
    }
    const uint64_t upTo = played.back() + 1;
    EXPECT_EQ(i.Position, upTo) << AWhen << ": the position, frame " << played.back() << " the last played";
    EXPECT_EQ(i.Dropped, upTo - played.size()) << AWhen << ": frames dropped, " << played.size() << " of the first "
                                               << upTo << " played";
    return i;
  };
  ASSERT_TRUE(lb->Run(100ms, 10ms));
  look("before the first stall");
  for (DWORD round = 1; round <= 2; ++round) {
    // Silent for 1.5 s: lost after 1 s, and back before the first open of
    // the device would start (a second after the loss).
    lb->StallDevice(WaveDirection::Output, 0);
    ASSERT_TRUE(lb->Run(1500ms, 10ms));
    ASSERT_EQ(ReviveOutInfo(h).Lost, 1u) << "stall " << round;
    lb->StallDevice(WaveDirection::Output, 0, false);
    ASSERT_TRUE(lb->Run(300ms, 10ms));
    const WAVESTREAMINFO back = look(round == 1 ? "300 ms after the first return" : "300 ms after the second return");
    EXPECT_EQ(back.Lost, 0u) << "stall " << round;
    EXPECT_EQ(back.Recoveries, round);
  }
  EXPECT_EQ(lb->OpenAttempts() - opens, 0);
  EXPECT_EQ(lb->OpenStreams(WaveDirection::Output, 0), 1);
  // Paused: the device keeps the frames it holds, which count nowhere yet.
  ASSERT_EQ(waveOutPause(h), MMSYSERR_NOERROR);
  ASSERT_TRUE(lb->Settle());
  ASSERT_TRUE(lb->Run(100ms, 10ms));
  const WAVESTREAMINFO paused = look("paused");
  EXPECT_GT(paused.Dropped, 0u);
  size_t runs = played.empty() ? 0 : 1;
  for (size_t k = 1; k < played.size(); ++k) {
    ASSERT_GT(played[k], played[k - 1]) << "frame " << played[k] << " played after frame " << played[k - 1];
    runs += played[k] != played[k - 1] + 1;
  }
  EXPECT_EQ(runs, 3u);
  ASSERT_EQ(waveOutReset(h), MMSYSERR_NOERROR);
  ASSERT_EQ(waveOutClose(h), MMSYSERR_NOERROR);
  ASSERT_TRUE(lb->Settle());
  RemoveLoopback();
}
