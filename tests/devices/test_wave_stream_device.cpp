// The device a stream runs on, as its server tells it, on the loopback's
// stepped clock (a recovery interval of 1 s, as on the system's backends):
// - a device that goes while a stream runs on it (a card unplugged, a sink
//   unloaded) is missing: the handle says so at once, runs on no other
//   device meanwhile, and takes the device back within 3 s of its return;
// - once the device has been counted missing for the handle's device wait,
//   the default device stands in for it, and the device is still taken back
//   when it returns; the count stands still while the server says nothing;
// - a stream that another program moves to another device (a desktop's
//   mixer) follows it: that device is the handle's own from then on.
// What the devices play and capture is known by construction: every frame
// carries its number.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "devices/wave/WaveLoopback.h"
#include "test_wave_support.h"

using namespace kvtest;
using kv::wave::TWaveLoopback;
using namespace std::chrono_literals;

namespace {

constexpr DWORD kStreamOpenFlags = CALLBACK_FUNCTION | WAVE_ALLOWSYNC | WAVE_MAPPED;
constexpr uint32_t kStreamRate = 48000;
constexpr size_t kStreamFrameBytes = 4;  // 16-bit stereo
constexpr size_t kHeaderFrames = 480;  // 10 ms

// Frame number k as a 16-bit stereo frame (low 16 bits left, the rest right,
// plus one so that no numbered frame is silence).
void PutStreamCount(uint8_t* AFrame, uint64_t AK) {
  const uint64_t k = AK + 1;
  const int16_t s[2] = {int16_t(uint16_t(k & 0xFFFF)), int16_t(uint16_t(k >> 16))};
  std::memcpy(AFrame, s, sizeof s);
}
uint64_t StreamCountAt(const uint8_t* AFrame) {
  int16_t s[2];
  std::memcpy(s, AFrame, sizeof s);
  return uint64_t(uint16_t(s[0])) | (uint64_t(uint16_t(s[1])) << 16);
}

std::string StreamNameUtf8(const char16_t* AName) {
  std::string s;
  for (size_t i = 0; i < MAXPNAMELEN && AName[i]; ++i) s += char(AName[i]);  // the test's names are ASCII
  return s;
}

// The two devices of each direction: the one the stream is opened on, and
// the server's default.
TLoopbackConfig TwoStreamDevices() {
  TLoopbackConfig c;
  c.Outputs.emplace_back().Name = "Ext48";
  c.Outputs.emplace_back().Name = "Korvelt loop";
  c.Inputs.emplace_back().Name = "Monitor of Ext48";
  c.Inputs.emplace_back().Name = "Monitor of Korvelt loop";
  c.DefaultOutput = 1;
  c.DefaultInput = 1;
  c.RecoveryInterval = 1000ms;
  return c;
}

// A stream of either direction on device 0, with headers kept queued: the
// output plays numbered frames, the input captures device 0's numbered
// frames (device 1 captures frames numbered from 1 000 000 000 on).
class StreamOnADevice {
public:
  StreamOnADevice(std::shared_ptr<TWaveLoopback> ALb, bool AOutput) : Lb(std::move(ALb)), Output(AOutput) {
    const auto f = MakeFormat(kStreamRate, 16, 2);
    if (Output) {
      EXPECT_EQ(waveOutOpen(&Out, 0, &f, &Recorder::CALLBACK_Out, Rec.Instance(), kStreamOpenFlags), MMSYSERR_NOERROR);
      Rec.Hook = [this](const Event& AEvent) {
        if (AEvent.Msg == WOM_DONE) Requeue(AEvent.Hdr);
      };
    } else {
      for (int d = 0; d < 2; ++d)
        Lb->SetInputSignal(d, [d](const kv::TALWaveFormatExtensible&, uint64_t AFirst, uint8_t* AOut, size_t AFrames) {
          for (size_t k = 0; k < AFrames; ++k) PutStreamCount(AOut + k * kStreamFrameBytes, AFirst + k + (d ? 1000000000u : 0u));
        });
      EXPECT_EQ(waveInOpen(&In, 0, &f, &Recorder::CALLBACK_In, Rec.Instance(), kStreamOpenFlags), MMSYSERR_NOERROR);
      Rec.Hook = [this](const Event& AEvent) {
        if (AEvent.Msg != WIM_DATA) return;
        Captured(AEvent);
        Requeue(AEvent.Hdr);
      };
    }
    for (int i = 0; i < 8; ++i) {
      Buffers.push_back(std::make_unique<Buffer>(kHeaderFrames * kStreamFrameBytes));
      if (Output) {
        Fill(Buffers.back()->Hdr);
        EXPECT_EQ(waveOutPrepareHeader(Out, &Buffers.back()->Hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
        EXPECT_EQ(waveOutWrite(Out, &Buffers.back()->Hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
      } else {
        EXPECT_EQ(waveInPrepareHeader(In, &Buffers.back()->Hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
        EXPECT_EQ(waveInAddBuffer(In, &Buffers.back()->Hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
      }
    }
    if (!Output) {
      EXPECT_EQ(waveInStart(In), MMSYSERR_NOERROR);
    }
  }
  ~StreamOnADevice() {
    Closing = true;
    if (Output) {
      waveOutReset(Out);
      waveOutClose(Out);
    } else {
      waveInReset(In);
      waveInClose(In);
    }
  }

  WAVESTREAMINFO Info() const {
    WAVESTREAMINFO i;
    const MMRESULT r = Output ? waveOutGetStreamInfo(Out, &i, sizeof i) : waveInGetStreamInfo(In, &i, sizeof i);
    EXPECT_EQ(r, MMSYSERR_NOERROR);
    return i;
  }
  void SetDeviceWait(DWORD AMs) {
    const MMRESULT r = Output ? waveOutMessage(Out, WAVE_DEVICE_WAIT_SET, AMs, 0)
                              : waveInMessage(In, WAVE_DEVICE_WAIT_SET, AMs, 0);
    EXPECT_EQ(r, MMSYSERR_NOERROR);
  }
  WaveDirection Dir() const { return Output ? WaveDirection::Output : WaveDirection::Input; }

  // What reached device ADevice since the last look: output, the frames it
  // played (numbered ones only); input, the numbered frames the stream
  // captured from it.
  size_t FramesOf(int ADevice) {
    if (Output) {
      const std::vector<uint8_t> p = Lb->TakePlayed(ADevice);
      size_t n = 0;
      for (size_t i = 0; i + kStreamFrameBytes <= p.size(); i += kStreamFrameBytes) n += StreamCountAt(p.data() + i) != 0;
      return n;
    }
    std::lock_guard<std::mutex> lk(M);
    return std::exchange(FromDevice[ADevice], 0);
  }
  // Input: headers that came marked as after a gap.
  size_t Gaps() {
    std::lock_guard<std::mutex> lk(M);
    return GapHeaders;
  }

private:
  // The main thread fills the first headers while the I/O thread may
  // already fill those that came back.
  void Fill(WAVEHDR& AHdr) {
    std::lock_guard<std::mutex> lk(M);
    for (size_t k = 0; k < kHeaderFrames; ++k) PutStreamCount(reinterpret_cast<uint8_t*>(AHdr.lpData) + k * kStreamFrameBytes, Next++);
  }
  void Captured(const Event& AEvent) {
    std::lock_guard<std::mutex> lk(M);
    if (AEvent.Flags & WHDR_GAP) ++GapHeaders;
    const auto* p = reinterpret_cast<const uint8_t*>(AEvent.Hdr->lpData);
    for (size_t i = 0; i + kStreamFrameBytes <= AEvent.Recorded; i += kStreamFrameBytes) {
      const uint64_t c = StreamCountAt(p + i);
      if (c == 0) continue;
      ++FromDevice[c > 1000000000u ? 1 : 0];
    }
  }
  void Requeue(WAVEHDR* AHdr) {
    if (Closing) return;
    if (Output) {
      Fill(*AHdr);
      waveOutWrite(Out, AHdr, sizeof(WAVEHDR));
    } else {
      waveInAddBuffer(In, AHdr, sizeof(WAVEHDR));
    }
  }

  std::shared_ptr<TWaveLoopback> Lb;
  const bool Output;
  Recorder Rec;
  HWAVEOUT Out = nullptr;
  HWAVEIN In = nullptr;
  std::vector<std::unique_ptr<Buffer>> Buffers;
  uint64_t Next = 0;
  std::atomic<bool> Closing{false};
  std::mutex M;
  size_t FromDevice[2] = {0, 0};
  size_t GapHeaders = 0;
};

class Directions : public ::testing::TestWithParam<bool> {
protected:
  void SetUp() override { Lb = InstallLoopback(TwoStreamDevices()); }
  void TearDown() override {
    ASSERT_TRUE(Lb->Settle());
    RemoveLoopback();
  }
  double MsSince(int64_t ATicks) const { return double(Lb->Now() - ATicks) * 1000.0 / TWaveLoopback::kTicksPerSecond; }
  // Runs the clock in 10 ms steps until APred, for at most AMs; the
  // milliseconds it took, or -1.
  double RunUntil(const std::function<bool()>& APred, double AMs) {
    const int64_t start = Lb->Now();
    while (!APred()) {
      if (MsSince(start) >= AMs) return -1;
      if (!Lb->Run(10ms, 10ms)) return -1;
    }
    return MsSince(start);
  }

  std::shared_ptr<TWaveLoopback> Lb;
};

std::string StreamDirectionName(const ::testing::TestParamInfo<bool>& AInfo) { return AInfo.param ? "Output" : "Input"; }

using StreamDeviceOf = Directions;

}  // namespace

// The device goes while the stream runs on it: the handle says at once that
// it runs without it because it is missing, nothing of the stream reaches
// the default device meanwhile (5 s: no device wait is set), and once the
// device is back the stream runs on it again within 3 s.
TEST_P(StreamDeviceOf, ADeviceThatGoesIsMissingNothingRunsElsewhereAndItIsTakenBack) {
  StreamOnADevice s(Lb, GetParam());
  ASSERT_TRUE(Lb->Run(200ms, 10ms));
  WAVESTREAMINFO i = s.Info();
  EXPECT_EQ(StreamNameUtf8(i.szDevice), GetParam() ? "Ext48" : "Monitor of Ext48");
  EXPECT_EQ(StreamNameUtf8(i.szOwnDevice), StreamNameUtf8(i.szDevice));
  EXPECT_EQ(i.DeviceState, WAVE_DEVICE_OWN);
  EXPECT_GT(s.FramesOf(0), 0u);

  Lb->UnplugDevice(s.Dir(), 0);
  const double told = RunUntil([&] { return s.Info().DeviceState == WAVE_DEVICE_MISSING; }, 2000);
  ASSERT_GE(told, 0) << "the handle never said its device is missing";
  EXPECT_LE(told, 100.0);
  s.FramesOf(0);
  s.FramesOf(1);
  ASSERT_TRUE(Lb->Run(5000ms, 10ms));
  i = s.Info();
  EXPECT_EQ(i.Lost, 1u);
  EXPECT_EQ(i.DeviceState, WAVE_DEVICE_MISSING);
  EXPECT_EQ(StreamNameUtf8(i.szDevice), "");
  EXPECT_EQ(StreamNameUtf8(i.szOwnDevice), GetParam() ? "Ext48" : "Monitor of Ext48");
  // Counted from the loss, at the handle's pace: 5 s and the moments before.
  EXPECT_GE(i.MissingMs, 5000u);
  EXPECT_LE(i.MissingMs, 5000u + 100u);
  EXPECT_EQ(s.FramesOf(1), 0u) << "the stream ran on the default device without a word";
  EXPECT_EQ(Lb->OpenStreams(s.Dir(), 1), 0);

  Lb->UnplugDevice(s.Dir(), 0, false);
  const double back = RunUntil(
      [&] {
        const WAVESTREAMINFO b = s.Info();
        return b.Lost == 0 && b.DeviceState == WAVE_DEVICE_OWN && Lb->OpenStreams(s.Dir(), 0) == 1;
      },
      5000);
  ASSERT_GE(back, 0) << "the device was not taken back";
  EXPECT_LE(back, 3000.0);
  ASSERT_TRUE(Lb->Run(200ms, 10ms));
  EXPECT_GT(s.FramesOf(0), 0u);
  EXPECT_EQ(StreamNameUtf8(s.Info().szDevice), GetParam() ? "Ext48" : "Monitor of Ext48");
}

// The device first says nothing (lost to its silence, as a server slow to
// move the stream away), then goes: the handle says it is missing as soon
// as it finds the stream it kept aside gone with its device, not a try of
// the device later.
TEST_P(StreamDeviceOf, ADeviceSilentThenGoneIsMissingAtOnce) {
  StreamOnADevice s(Lb, GetParam());
  ASSERT_TRUE(Lb->Run(200ms, 10ms));
  Lb->StallDevice(s.Dir(), 0);
  ASSERT_GE(RunUntil([&] { return s.Info().Lost == 1u; }, 2000), 0) << "the silent device was not lost";
  ASSERT_TRUE(Lb->Run(200ms, 10ms));
  EXPECT_EQ(s.Info().DeviceState, WAVE_DEVICE_OWN);  // silent, not known gone
  Lb->UnplugDevice(s.Dir(), 0);
  Lb->StallDevice(s.Dir(), 0, false);
  const double told = RunUntil([&] { return s.Info().DeviceState == WAVE_DEVICE_MISSING; }, 2000);
  ASSERT_GE(told, 0) << "the handle never said its device is missing";
  EXPECT_LE(told, 100.0);
}

// Another program moves the stream to the other device: the stream runs on
// it at once, the handle names it as where it runs and as its own, and when
// the handle has to open its device again, it opens that one.  The input's
// first header after the move says the capture is not whole across it.
TEST_P(StreamDeviceOf, AMoveByAnotherProgramIsFollowedAndMakesThatDeviceTheHandlesOwn) {
  StreamOnADevice s(Lb, GetParam());
  ASSERT_TRUE(Lb->Run(200ms, 10ms));
  const size_t gaps = s.Gaps();
  s.FramesOf(1);
  Lb->MoveStreams(s.Dir(), 0, 1);
  ASSERT_TRUE(Lb->Run(200ms, 10ms));
  s.FramesOf(0);
  ASSERT_TRUE(Lb->Run(200ms, 10ms));
  EXPECT_EQ(s.FramesOf(0), 0u);
  EXPECT_GT(s.FramesOf(1), 0u);
  const std::string loop = GetParam() ? "Korvelt loop" : "Monitor of Korvelt loop";
  WAVESTREAMINFO i = s.Info();
  EXPECT_EQ(StreamNameUtf8(i.szDevice), loop);
  EXPECT_EQ(StreamNameUtf8(i.szOwnDevice), loop);
  EXPECT_EQ(i.Moves, 1u);
  EXPECT_EQ(i.Lost, 0u);
  EXPECT_EQ(i.DeviceState, WAVE_DEVICE_OWN);
  if (!GetParam()) {
    EXPECT_EQ(s.Gaps(), gaps + 1);
  }

  // Lost and back: the device it opens again is the one it was moved to.
  Lb->FailDevice(s.Dir(), 1);
  ASSERT_GE(RunUntil([&] { return s.Info().Lost == 1u; }, 2000), 0);
  Lb->FailDevice(s.Dir(), 1, false);
  ASSERT_GE(RunUntil([&] { return s.Info().Lost == 0u; }, 3000), 0);
  EXPECT_EQ(Lb->OpenStreams(s.Dir(), 1), 1);
  EXPECT_EQ(Lb->OpenStreams(s.Dir(), 0), 0);
  EXPECT_EQ(StreamNameUtf8(s.Info().szOwnDevice), loop);
}

INSTANTIATE_TEST_SUITE_P(Sides, StreamDeviceOf, ::testing::Values(true, false), StreamDirectionName);

namespace {

// A stream whose device is lost and comes back: it falls silent (says
// nothing past the stall bound, so that the handle runs without it, and
// takes the stream it kept aside back), or fails (the handle opens the
// device anew).  The moves another program made of it before the loss
// (device 0 to 1) and while it was silent (back to device 0), and what the
// handle then counts and runs on.
struct TSilentMoveCase {
  const char* Name;
  bool MovedBefore;
  bool MovedWhileSilent;
  bool Fails;       // the device fails rather than falls silent
  DWORD Moves;      // moves the handle followed in all
  int RunsOn;       // the device it runs on at the end
};

std::vector<std::tuple<TSilentMoveCase, bool>> SilentMoveCases() {
  const TSilentMoveCase rows[] = {
      {"NeverMoved", false, false, false, 0, 0},
      {"MovedOnceBefore", true, false, false, 1, 1},
      {"MovedBeforeAndWhileSilent", true, true, false, 2, 0},
      {"MovedOnceBeforeAFailure", true, false, true, 1, 1},
  };
  std::vector<std::tuple<TSilentMoveCase, bool>> v;
  for (bool out : {true, false})
    for (const TSilentMoveCase& r : rows) v.emplace_back(r, out);
  return v;
}

std::string SilentMoveName(const ::testing::TestParamInfo<std::tuple<TSilentMoveCase, bool>>& AInfo) {
  return std::string(std::get<1>(AInfo.param) ? "Output" : "Input") + std::get<0>(AInfo.param).Name;
}

class MovesOfASilentStream : public ::testing::TestWithParam<std::tuple<TSilentMoveCase, bool>> {
protected:
  void SetUp() override { Lb = InstallLoopback(TwoStreamDevices()); }
  void TearDown() override {
    Lb->StallDevice(WaveDirection::Output, 1, false);
    Lb->StallDevice(WaveDirection::Input, 1, false);
    ASSERT_TRUE(Lb->Settle());
    RemoveLoopback();
  }
  bool RunUntil(const std::function<bool()>& APred, std::chrono::milliseconds ALimit) {
    for (auto t = 0ms; t < ALimit; t += 10ms) {
      if (APred()) return true;
      if (!Lb->Run(10ms, 10ms)) return false;
    }
    return APred();
  }
  std::shared_ptr<TWaveLoopback> Lb;
};

}  // namespace

// Every move is counted once: the stream the handle takes back after a
// silence has followed the moves it made before it already, and only a
// move made meanwhile adds to them; a stream opened anew has made none.
// The handle then runs on the device the last move put it on, and what it
// plays or captures comes from there.
TEST_P(MovesOfASilentStream, AStreamLostAndBackCountsEachMoveOnce) {
  const auto& [c, output] = GetParam();
  StreamOnADevice s(Lb, output);
  ASSERT_TRUE(Lb->Run(200ms, 10ms));
  int on = 0;
  if (c.MovedBefore) {
    Lb->MoveStreams(s.Dir(), 0, 1);
    on = 1;
    ASSERT_TRUE(Lb->Run(200ms, 10ms));
    ASSERT_EQ(s.Info().Moves, 1u);
  }
  if (c.Fails)
    Lb->FailDevice(s.Dir(), on);
  else
    Lb->StallDevice(s.Dir(), on);
  ASSERT_TRUE(RunUntil([&] { return s.Info().Lost == 1u; }, 3000ms)) << "the device was not lost";
  // Tries of the device meanwhile wait on it, or fail.
  ASSERT_TRUE(Lb->Run(1500ms, 10ms));
  EXPECT_EQ(s.Info().Lost, 1u);
  if (c.MovedWhileSilent) {
    Lb->MoveStreams(s.Dir(), on, 1 - on);
  }
  if (c.Fails)
    Lb->FailDevice(s.Dir(), on, false);
  else
    Lb->StallDevice(s.Dir(), on, false);
  ASSERT_TRUE(RunUntil([&] { return s.Info().Lost == 0u; }, 3000ms)) << "the device was not taken back";
  ASSERT_TRUE(Lb->Run(300ms, 10ms));
  const WAVESTREAMINFO i = s.Info();
  EXPECT_EQ(i.Moves, c.Moves);
  EXPECT_EQ(i.DeviceState, WAVE_DEVICE_OWN);
  const std::string name = c.RunsOn == 0 ? (output ? "Ext48" : "Monitor of Ext48")
                                         : (output ? "Korvelt loop" : "Monitor of Korvelt loop");
  EXPECT_EQ(StreamNameUtf8(i.szDevice), name);
  EXPECT_EQ(StreamNameUtf8(i.szOwnDevice), name);
  s.FramesOf(0);
  s.FramesOf(1);
  ASSERT_TRUE(Lb->Run(200ms, 10ms));
  EXPECT_GT(s.FramesOf(c.RunsOn), 0u);
  EXPECT_EQ(s.FramesOf(1 - c.RunsOn), 0u);
  // Quiet again: nothing moved, nothing more counted.
  ASSERT_TRUE(Lb->Run(1000ms, 10ms));
  EXPECT_EQ(s.Info().Moves, c.Moves);
}

INSTANTIATE_TEST_SUITE_P(Sides, MovesOfASilentStream, ::testing::ValuesIn(SilentMoveCases()), SilentMoveName);

namespace {

// How the device's server answers while the device is missing, and the
// window of the default device's first frame counted from the loss: the
// count needs the 3 s device wait of answering server; a silent server
// (opens that wait) pauses it from the bound (0.5 s) after the try that it
// holds until it answers again; the default device comes at the first try
// after the count is full (tries a second apart), then at once.
struct TWaitCase {
  const char* Name;
  bool Output;
  std::vector<std::pair<int, int>> Silent;  // [from, to) ms after the loss
  double Earliest, Latest;                  // ms after the loss
};

std::string WaitCaseName(const ::testing::TestParamInfo<TWaitCase>& AInfo) {
  return std::string(AInfo.param.Output ? "Output" : "Input") + AInfo.param.Name;
}

// Tries start a second apart from the loss, and at once after a try that
// waited longer than that.  Steady: the count is full at 3000, in place at
// the try then or the next.  Silent 800..2800: the try at 1000 holds, the
// count stands from 1500 (1500 counted) to 2800 and is full at 4300.
// Silent 1500..3500: the try at 2000 holds, the count stands from 2500 to
// 3500 and is full at 4000.  Silent 0.8 s every 3 s from 900: each costs
// the count at most 0.3 s.
std::vector<TWaitCase> WaitCases() {
  std::vector<TWaitCase> v;
  for (bool out : {true, false}) {
    v.push_back({"Steady", out, {}, 3000, 4100});
    v.push_back({"SilentBeforeItAnswers", out, {{800, 2800}}, 4300, 5400});
    v.push_back({"SilentAgainAfterAnswering", out, {{1500, 3500}}, 4000, 5100});
    v.push_back({"SilentNowAndThen", out, {{900, 1700}, {3900, 4700}, {6900, 7700}}, 3000, 5100});
  }
  return v;
}

class DeviceWaitOf : public ::testing::TestWithParam<TWaitCase> {
protected:
  void SetUp() override { Lb = InstallLoopback(TwoStreamDevices()); }
  void TearDown() override {
    ASSERT_TRUE(Lb->Settle());
    RemoveLoopback();
  }
  std::shared_ptr<TWaveLoopback> Lb;
};

}  // namespace

// Once the device has been counted missing for the device wait (3 s here),
// the default device runs in its place, never before; the count stands
// still while the server says nothing; and the device is taken back within
// 3 s of its return.
TEST_P(DeviceWaitOf, TheDefaultDeviceStandsInOnceTheDeviceWasMissingForTheWaitAndTheDeviceIsTakenBack) {
  const TWaitCase& c = GetParam();
  StreamOnADevice s(Lb, c.Output);
  s.SetDeviceWait(3000);
  ASSERT_TRUE(Lb->Run(200ms, 10ms));
  Lb->UnplugDevice(s.Dir(), 0);
  const int64_t lost = Lb->Now();
  const auto msSinceLoss = [&] { return double(Lb->Now() - lost) * 1000.0 / TWaveLoopback::kTicksPerSecond; };
  s.FramesOf(1);
  double inPlace = -1;
  bool silent = false;
  while (inPlace < 0 && msSinceLoss() < 12000) {
    const double t = msSinceLoss();
    bool want = false;
    for (const auto& [from, to] : c.Silent) want = want || (t >= from && t < to);
    if (want != silent) {
      Lb->StallDevice(s.Dir(), 0, want);
      silent = want;
    }
    ASSERT_TRUE(Lb->Run(10ms, 10ms));
    if (Lb->OpenStreams(s.Dir(), 1) > 0) inPlace = msSinceLoss();
  }
  if (silent) Lb->StallDevice(s.Dir(), 0, false);
  ASSERT_GE(inPlace, 0) << "the default device never stood in";
  GTEST_LOG_(INFO) << "the default device stood in " << inPlace << " ms after the loss";
  EXPECT_GE(inPlace, c.Earliest);
  EXPECT_LE(inPlace, c.Latest);
  ASSERT_TRUE(Lb->Run(300ms, 10ms));
  WAVESTREAMINFO i = s.Info();
  EXPECT_EQ(i.DeviceState, WAVE_DEVICE_IN_PLACE);
  EXPECT_EQ(i.Lost, 0u);
  EXPECT_EQ(StreamNameUtf8(i.szDevice), c.Output ? "Korvelt loop" : "Monitor of Korvelt loop");
  EXPECT_EQ(StreamNameUtf8(i.szOwnDevice), c.Output ? "Ext48" : "Monitor of Ext48");
  EXPECT_GT(s.FramesOf(1), 0u);

  Lb->UnplugDevice(s.Dir(), 0, false);
  const int64_t plugged = Lb->Now();
  const double back = [&] {
    while (double(Lb->Now() - plugged) * 1000.0 / TWaveLoopback::kTicksPerSecond < 5000) {
      if (Lb->OpenStreams(s.Dir(), 0) == 1 && s.Info().DeviceState == WAVE_DEVICE_OWN)
        return double(Lb->Now() - plugged) * 1000.0 / TWaveLoopback::kTicksPerSecond;
      if (!Lb->Run(10ms, 10ms)) return -1.0;
    }
    return -1.0;
  }();
  ASSERT_GE(back, 0) << "the device was not taken back";
  EXPECT_LE(back, 3000.0);
  ASSERT_TRUE(Lb->Run(300ms, 10ms));
  EXPECT_EQ(Lb->OpenStreams(s.Dir(), 1), 0);
  s.FramesOf(0);
  s.FramesOf(1);
  ASSERT_TRUE(Lb->Run(200ms, 10ms));
  EXPECT_GT(s.FramesOf(0), 0u);
  EXPECT_EQ(s.FramesOf(1), 0u);
  EXPECT_EQ(StreamNameUtf8(s.Info().szDevice), c.Output ? "Ext48" : "Monitor of Ext48");
}

INSTANTIATE_TEST_SUITE_P(Answers, DeviceWaitOf, ::testing::ValuesIn(WaitCases()), WaitCaseName);

namespace {

// How the missing device's server says nothing, from 1.5 s to 7.5 s after
// the loss: stopped (an open waits until it answers again), stopped with
// opens that give up after 2 s (a backend's own time-out), or gone (an open
// finds no server at once).  Tries a second apart from the loss; a 3 s
// device wait.  What the count reads once the server has said nothing for a
// while, and the window of the default device's first frame, from the
// loss:
// - Stopped: the try at 2 s holds; the count stands from 2.5 s (its bound
//   passed) to 7.5 s, full at 8 s; in place at the try at 8.5 s.
// - GivesUp: the try at 2 s holds; the count stands from 2.5 s; the tries
//   that give up (at 4 s and 6 s) keep it standing, and so do the tries
//   they are followed by at once; the one at 6 s answers at 7.5 s: full at
//   8 s, in place at the try at 8.5 s.
// - Gone: the try at 2 s finds no server: the count stands at 2 s until the
//   try at 8 s finds the server without the device; full at 9 s, in place
//   at the try then.
// Each window's end allows the next try and the rounds' own delays.
enum class TSilence : uint8_t { Stopped, GivesUp, Gone };

struct TSilenceCase {
  const char* Name;
  TSilence How;
  DWORD StandsAt;            // ms the count reads while it stands
  double Earliest, Latest;   // ms after the loss
};

std::vector<std::tuple<TSilenceCase, bool>> SilenceCases() {
  const TSilenceCase rows[] = {
      {"Stopped", TSilence::Stopped, 2500, 8000, 9100},
      {"StoppedOpensGiveUp", TSilence::GivesUp, 2500, 8000, 9100},
      {"Gone", TSilence::Gone, 2000, 9000, 10100},
  };
  std::vector<std::tuple<TSilenceCase, bool>> v;
  for (bool out : {true, false})
    for (const TSilenceCase& r : rows) v.emplace_back(r, out);
  return v;
}

std::string SilenceName(const ::testing::TestParamInfo<std::tuple<TSilenceCase, bool>>& AInfo) {
  return std::string(std::get<1>(AInfo.param) ? "Output" : "Input") + std::get<0>(AInfo.param).Name;
}

class MissingCountOf : public ::testing::TestWithParam<std::tuple<TSilenceCase, bool>> {
protected:
  void SetUp() override { Lb = InstallLoopback(TwoStreamDevices()); }
  void TearDown() override {
    for (WaveDirection d : {WaveDirection::Output, WaveDirection::Input}) {
      Lb->StallDevice(d, 0, false);
      Lb->GoneServer(d, 0, false);
    }
    ASSERT_TRUE(Lb->Settle());
    RemoveLoopback();
  }
  std::shared_ptr<TWaveLoopback> Lb;
};

}  // namespace

// A device counted missing whose server then says nothing: the count
// stands still while the server says nothing (once the try out has shown
// it), and goes on once the server answers again without the device; the
// default device stands in only once the count is full without the
// silence (3 s here).
TEST_P(MissingCountOf, TheMissingCountStandsStillWhileTheServerSaysNothing) {
  // Named apart (not a structured binding): the lambdas below capture it.
  const TSilenceCase& c = std::get<0>(GetParam());
  const bool output = std::get<1>(GetParam());
  constexpr double kSilentFrom = 1500, kSilentTo = 7500;
  StreamOnADevice s(Lb, output);
  s.SetDeviceWait(3000);
  ASSERT_TRUE(Lb->Run(200ms, 10ms));
  Lb->UnplugDevice(s.Dir(), 0);
  const int64_t lost = Lb->Now();
  const auto msSinceLoss = [&] { return double(Lb->Now() - lost) * 1000.0 / TWaveLoopback::kTicksPerSecond; };
  const auto silence = [&](bool AOn) {
    if (c.How == TSilence::Gone)
      Lb->GoneServer(s.Dir(), 0, AOn);
    else
      Lb->StallDevice(s.Dir(), 0, AOn, c.How == TSilence::GivesUp ? 2000ms : 0ms);
  };
  // What the count read at the silence's start, once the server had said
  // nothing for 1.6 s, and at its end.
  std::vector<WAVESTREAMINFO> seen;
  const double marks[] = {kSilentFrom, kSilentFrom + 1600, kSilentTo};
  double inPlace = -1;
  bool silent = false;
  while (inPlace < 0 && msSinceLoss() < 12000) {
    const double t = msSinceLoss();
    if (seen.size() < 3 && t >= marks[seen.size()]) seen.push_back(s.Info());
    const bool want = t >= kSilentFrom && t < kSilentTo;
    if (want != silent) {
      silence(want);
      silent = want;
    }
    ASSERT_TRUE(Lb->Run(10ms, 10ms));
    if (Lb->OpenStreams(s.Dir(), 1) > 0) inPlace = msSinceLoss();
  }
  if (silent) silence(false);
  ASSERT_EQ(seen.size(), 3u) << "the default device stood in at " << inPlace << " ms, while the server said nothing";
  for (const WAVESTREAMINFO& i : seen) {
    EXPECT_EQ(i.DeviceState, WAVE_DEVICE_MISSING);
    EXPECT_EQ(i.Lost, 1u);
  }
  // Counted up to the silence, at the handle's pace.
  EXPECT_GE(seen[0].MissingMs, DWORD(kSilentFrom) - 20);
  EXPECT_LE(seen[0].MissingMs, DWORD(kSilentFrom) + 20);
  // Then it stands, where the silence was found.
  EXPECT_GE(seen[1].MissingMs, c.StandsAt - 20);
  EXPECT_LE(seen[1].MissingMs, c.StandsAt + 40);
  EXPECT_EQ(seen[2].MissingMs, seen[1].MissingMs) << "the count ran on while the server said nothing";
  ASSERT_GE(inPlace, 0) << "the default device never stood in";
  GTEST_LOG_(INFO) << "the count stood at " << seen[1].MissingMs << " ms; the default device stood in " << inPlace
                   << " ms after the loss";
  EXPECT_GE(inPlace, c.Earliest);
  EXPECT_LE(inPlace, c.Latest);
  ASSERT_TRUE(Lb->Run(300ms, 10ms));
  const WAVESTREAMINFO i = s.Info();
  EXPECT_EQ(i.DeviceState, WAVE_DEVICE_IN_PLACE);
  EXPECT_EQ(StreamNameUtf8(i.szDevice), output ? "Korvelt loop" : "Monitor of Korvelt loop");
  EXPECT_GT(s.FramesOf(1), 0u);
}

INSTANTIATE_TEST_SUITE_P(Servers, MissingCountOf, ::testing::ValuesIn(SilenceCases()), SilenceName);
