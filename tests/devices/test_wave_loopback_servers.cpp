// The loopback's sound servers that say nothing, on the stepped clock: one
// stopped, whose opens wait until it answers again or give up after a time
// of their own, and one gone, which leaves nothing to ask.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "devices/wave/WaveLoopback.h"
#include "test_wave_support.h"

using namespace kvtest;
using kv::wave::TWaveLoopback;
using namespace std::chrono_literals;

namespace {

constexpr DWORD kServerOpenFlags = CALLBACK_FUNCTION | WAVE_ALLOWSYNC | WAVE_MAPPED;

// How the server of device 0 says nothing, and what an open of the device
// that does not wait answers, and when (loopback ms from its start; -1:
// not within 5 s).
struct TServerCase {
  const char* Name;
  bool Gone;                       // gone; else stopped
  std::chrono::milliseconds GiveUp;  // stopped: an open gives up after this (0: it waits)
  double AnswersAt;
  MMRESULT Result;
  const char* Reason;
  bool Unanswered;
};

const TServerCase kServerCases[] = {
    {"StoppedOpensWait", false, 0ms, -1, 0, "", false},
    {"StoppedOpensGiveUpAfter2s", false, 2000ms, 2000, MMSYSERR_NODRIVER, "the sound server does not answer", true},
    {"Gone", true, 0ms, 0, MMSYSERR_NODRIVER, "no sound server answered", false},
};

class LoopbackServer : public ::testing::TestWithParam<TServerCase> {
protected:
  void SetUp() override {
    TLoopbackConfig c;
    c.Outputs.emplace_back().Name = "Ext48";
    c.Outputs.emplace_back().Name = "Korvelt loop";
    c.DefaultOutput = 1;
    Lb = InstallLoopback(c);
  }
  void TearDown() override {
    Lb->StallDevice(WaveDirection::Output, 0, false);
    Lb->GoneServer(WaveDirection::Output, 0, false);
    ASSERT_TRUE(Lb->Settle());
    RemoveLoopback();
  }
  void Silence(const TServerCase& c, bool AOn) {
    if (c.Gone)
      Lb->GoneServer(WaveDirection::Output, 0, AOn);
    else
      Lb->StallDevice(WaveDirection::Output, 0, AOn, c.GiveUp);
  }
  std::shared_ptr<TWaveLoopback> Lb;
};

std::string ServerName(const ::testing::TestParamInfo<TServerCase>& AInfo) { return AInfo.param.Name; }

}  // namespace

// An open of the device while its server says nothing answers as the
// case says, at the time it says; once the server answers again, the
// device opens.  A gone server lists none of its devices.
TEST_P(LoopbackServer, AnOpenOfADeviceWhoseServerSaysNothingAnswersAsItsServerDoes) {
  const TServerCase& c = GetParam();
  ASSERT_EQ(waveOutGetNumDevs(), 2u);
  Silence(c, true);
  EXPECT_EQ(waveOutGetNumDevs(), c.Gone ? 1u : 2u);
  Silence(c, false);
  ASSERT_EQ(waveOutGetNumDevs(), 2u);  // the list the open's device id counts in
  Silence(c, true);
  const auto f = MakeFormat(48000, 16, 2);
  HWAVEOPEN o = nullptr;
  ASSERT_EQ(waveOutOpenStart(&o, 0, &f, kServerOpenFlags), MMSYSERR_NOERROR);
  const int64_t start = Lb->Now();
  const auto ms = [&] { return double(Lb->Now() - start) * 1000.0 / TWaveLoopback::kTicksPerSecond; };
  double answered = -1;
  while (ms() <= 5000) {
    if (waveOpenWait(o, 0) == MMSYSERR_NOERROR) {
      answered = ms();
      break;
    }
    ASSERT_TRUE(Lb->Run(10ms, 10ms));
  }
  if (c.AnswersAt < 0) {
    EXPECT_LT(answered, 0) << "the open answered after " << answered << " ms";
  } else {
    ASSERT_GE(answered, 0) << "the open never answered";
    EXPECT_GE(answered, c.AnswersAt);
    EXPECT_LE(answered, c.AnswersAt + 10);
    HWAVEOUT h = nullptr;
    EXPECT_EQ(waveOutOpenTake(o, &h, nullptr, 0), c.Result);
    const WAVEOPENFAILURE why = waveGetLastOpenFailureInfo();
    EXPECT_EQ(why.Reason, c.Reason);
    EXPECT_EQ(why.Unanswered, c.Unanswered);
    o = nullptr;
  }
  Silence(c, false);
  if (o) {
    // The open left waiting is answered by the device.
    ASSERT_TRUE(Lb->Run(10ms, 10ms));
    ASSERT_EQ(waveOpenWait(o, 20000), MMSYSERR_NOERROR);
    HWAVEOUT h = nullptr;
    ASSERT_EQ(waveOutOpenTake(o, &h, nullptr, 0), MMSYSERR_NOERROR);
    EXPECT_EQ(waveOutClose(h), MMSYSERR_NOERROR);
  }
  HWAVEOUT h = nullptr;
  ASSERT_EQ(waveOutOpen(&h, 0, &f, nullptr, 0, kServerOpenFlags), MMSYSERR_NOERROR) << waveGetLastOpenFailure();
  EXPECT_EQ(Lb->OpenStreams(WaveDirection::Output, 0), 1);
  EXPECT_EQ(waveOutClose(h), MMSYSERR_NOERROR);
}

INSTANTIATE_TEST_SUITE_P(Servers, LoopbackServer, ::testing::ValuesIn(kServerCases), ServerName);

// A stream whose server goes is lost at once and gone for good: it does
// not come back with the server (an open does), and it was not lost
// because its device went.
TEST(LoopbackGoneServer, AStreamOfAServerThatGoesIsLostForGood) {
  TLoopbackConfig c;
  c.Outputs.emplace_back().Name = "Ext48";
  c.Outputs.emplace_back().Name = "Korvelt loop";
  c.DefaultOutput = 1;
  c.RecoveryInterval = 1000ms;
  const std::shared_ptr<TWaveLoopback> lb = InstallLoopback(c);
  const auto f = MakeFormat(48000, 16, 2);
  HWAVEOUT h = nullptr;
  ASSERT_EQ(waveOutOpen(&h, 0, &f, nullptr, 0, kServerOpenFlags), MMSYSERR_NOERROR);
  std::vector<std::unique_ptr<Buffer>> buffers;
  // 3 s queued: the handle runs at the device's pace all along.
  for (int i = 0; i < 2; ++i) {
    buffers.push_back(std::make_unique<Buffer>(72000 * 4));
    ASSERT_EQ(waveOutPrepareHeader(h, &buffers.back()->Hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    ASSERT_EQ(waveOutWrite(h, &buffers.back()->Hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
  }
  ASSERT_TRUE(lb->Run(10ms, 10ms));
  const auto info = [&] {
    WAVESTREAMINFO i;
    EXPECT_EQ(waveOutGetStreamInfo(h, &i, sizeof i), MMSYSERR_NOERROR);
    return i;
  };
  EXPECT_EQ(info().Lost, 0u);
  lb->GoneServer(WaveDirection::Output, 0);
  ASSERT_TRUE(lb->Run(10ms, 10ms));
  EXPECT_EQ(info().Lost, 1u);
  EXPECT_EQ(info().DeviceState, WAVE_DEVICE_OWN);  // not known to be missing
  EXPECT_EQ(lb->OpenStreams(WaveDirection::Output, 0), 0);
  lb->GoneServer(WaveDirection::Output, 0, false);
  // The handle's next try opens the device anew.
  ASSERT_TRUE(lb->Run(1100ms, 10ms));
  EXPECT_EQ(info().Lost, 0u);
  EXPECT_EQ(info().Recoveries, 1u);
  EXPECT_EQ(lb->OpenStreams(WaveDirection::Output, 0), 1);
  EXPECT_EQ(waveOutReset(h), MMSYSERR_NOERROR);
  for (auto& b : buffers) EXPECT_EQ(waveOutUnprepareHeader(h, &b->Hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
  EXPECT_EQ(waveOutClose(h), MMSYSERR_NOERROR);
  ASSERT_TRUE(lb->Settle());
  RemoveLoopback();
}
