// A handle's own device kept across a reopen (WAVE_DEVICE_KEEP, then an
// open with WAVE_OPEN_KEPT), on the loopback's stepped clock (a recovery
// interval of 1 s, a device wait of 3 s), output and input alike:
// - kept while the device is missing, the stream opened again at another
//   rate runs on no device, its missing count goes on from where it stood,
//   the default device stands in once the count reaches the wait (counted
//   from the loss, not from the reopen), at the new rate, and the device
//   is taken back at the new rate once it is there;
// - kept while the default stands in, the stream opened again runs there at
//   once at the new rate, and the device is taken back;
// - a format the stand-in refuses is the open's answer, and leaves what was
//   kept for the next open;
// - the device, back, refusing the format picked while it was missing: the
//   handle says so once, and runs on no device meanwhile;
// - a stream in place that the server moves onto the own device itself (the
//   device back as its default) runs on its own device: a device never
//   stands in for itself;
// - the numbers' own rules.
// The rate a device runs a stream at is read from what reaches it: the
// frames a second of its clock moves (each frame carries its number).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "devices/wave/WaveLoopback.h"
#include "test_wave_support.h"

using namespace kvtest;
using kv::wave::TWaveLoopback;
using namespace std::chrono_literals;

namespace {

constexpr DWORD kKeptOpenFlags = CALLBACK_FUNCTION | WAVE_ALLOWSYNC;
constexpr size_t kKeptFrameBytes = 4;  // 16-bit stereo
constexpr DWORD kDeviceWaitMs = 3000;
constexpr uint64_t kDefaultBase = 1000000000u;  // device 1 numbers its input frames from here

void PutKeptCount(uint8_t* AFrame, uint64_t AK) {
  const uint64_t k = AK + 1;
  const int16_t s[2] = {int16_t(uint16_t(k & 0xFFFF)), int16_t(uint16_t(k >> 16))};
  std::memcpy(AFrame, s, sizeof s);
}
uint64_t KeptCountAt(const uint8_t* AFrame) {
  int16_t s[2];
  std::memcpy(s, AFrame, sizeof s);
  return uint64_t(uint16_t(s[0])) | (uint64_t(uint16_t(s[1])) << 16);
}

std::string KeptNameUtf8(const char16_t* AName) {
  std::string s;
  for (size_t i = 0; i < MAXPNAMELEN && AName[i]; ++i) s += char(AName[i]);  // the test's names are ASCII
  return s;
}

// Device 0, the one the stream stands on, and device 1, the default; both
// take 44100 and 48000 Hz only.
TLoopbackConfig TwoKeptDevices() {
  TLoopbackConfig c;
  c.Outputs.emplace_back().Name = "Ext48";
  c.Outputs.emplace_back().Name = "Korvelt loop";
  c.Inputs.emplace_back().Name = "Monitor of Ext48";
  c.Inputs.emplace_back().Name = "Monitor of Korvelt loop";
  for (auto* side : {&c.Outputs, &c.Inputs})
    for (auto& d : *side) d.Rates = {44100, 48000};
  c.DefaultOutput = 1;
  c.DefaultInput = 1;
  c.RecoveryInterval = 1000ms;
  return c;
}

// A stream of one direction that can be opened again, with headers of 10 ms
// kept queued: the output plays numbered frames, the input captures the
// devices' numbered frames.  Counts what reaches each device, and the
// refusals its handle told.
class TReopenedStream {
public:
  TReopenedStream(std::shared_ptr<TWaveLoopback> ALb, bool AOutput) : Lb(std::move(ALb)), Output(AOutput) {
    if (!Output)
      for (int d = 0; d < 2; ++d)
        Lb->SetInputSignal(d, [d](const kv::TALWaveFormatExtensible&, uint64_t AFirst, uint8_t* AOut, size_t AFrames) {
          for (size_t k = 0; k < AFrames; ++k) PutKeptCount(AOut + k * kKeptFrameBytes, AFirst + k + (d ? kDefaultBase : 0));
        });
    Rec.Hook = [this](const Event& AEvent) {
      if (AEvent.Msg == WIM_DATA) Captured(AEvent);
      if (AEvent.Msg == WOM_DONE || AEvent.Msg == WIM_DATA) Requeue(AEvent.Hdr);
      if (AEvent.Msg == WOM_DEVICE_REFUSED || AEvent.Msg == WIM_DEVICE_REFUSED) ++Refusals;
    };
  }
  ~TReopenedStream() { Close(); }

  WaveDirection Dir() const { return Output ? WaveDirection::Output : WaveDirection::Input; }
  // Opens device AId (with AFlags added) at ARate, 16-bit stereo; the open's answer.
  MMRESULT Open(UINT AId, DWORD AFlags, uint32_t ARate) {
    const auto f = MakeFormat(ARate, 16, 2);
    const MMRESULT r = Output ? waveOutOpen(&Out, AId, &f, &Recorder::CALLBACK_Out, Rec.Instance(), kKeptOpenFlags | AFlags)
                              : waveInOpen(&In, AId, &f, &Recorder::CALLBACK_In, Rec.Instance(), kKeptOpenFlags | AFlags);
    if (r != MMSYSERR_NOERROR) return r;
    Closing = false;
    Buffers.clear();
    for (int i = 0; i < 8; ++i) {
      Buffers.push_back(std::make_unique<Buffer>(ARate / 100 * kKeptFrameBytes));
      WAVEHDR& h = Buffers.back()->Hdr;
      if (Output) {
        Fill(h);
        EXPECT_EQ(waveOutPrepareHeader(Out, &h, sizeof h), MMSYSERR_NOERROR);
        EXPECT_EQ(waveOutWrite(Out, &h, sizeof h), MMSYSERR_NOERROR);
      } else {
        EXPECT_EQ(waveInPrepareHeader(In, &h, sizeof h), MMSYSERR_NOERROR);
        EXPECT_EQ(waveInAddBuffer(In, &h, sizeof h), MMSYSERR_NOERROR);
      }
    }
    if (!Output) {
      EXPECT_EQ(waveInStart(In), MMSYSERR_NOERROR);
    }
    return r;
  }
  void Close() {
    Closing = true;
    if (Out) {
      waveOutReset(Out);
      waveOutClose(Out);
    }
    if (In) {
      waveInReset(In);
      waveInClose(In);
    }
    Out = nullptr;
    In = nullptr;
  }
  // WAVE_DEVICE_KEEP on the open handle: the number, or 0.
  DWORD Keep() {
    DWORD number = 0;
    const MMRESULT r = Output ? waveOutMessage(Out, WAVE_DEVICE_KEEP, reinterpret_cast<DWORD_PTR>(&number), 0)
                              : waveInMessage(In, WAVE_DEVICE_KEEP, reinterpret_cast<DWORD_PTR>(&number), 0);
    EXPECT_EQ(r, MMSYSERR_NOERROR);
    return number;
  }
  // Kept, closed and opened again on what was kept at ARate: the open's answer.
  MMRESULT Reopen(uint32_t ARate) {
    Number = Keep();
    Close();
    return Open(Number, WAVE_OPEN_KEPT, ARate);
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
  // WAVE_DEVICE_REFUSAL_GET: its answer and words.
  MMRESULT Refusal(WAVEOPENFAILURE& AWhy) const {
    return Output ? waveOutMessage(Out, WAVE_DEVICE_REFUSAL_GET, reinterpret_cast<DWORD_PTR>(&AWhy), 0)
                  : waveInMessage(In, WAVE_DEVICE_REFUSAL_GET, reinterpret_cast<DWORD_PTR>(&AWhy), 0);
  }
  // Numbered frames that reached device ADevice since the last look.
  size_t FramesOf(int ADevice) {
    if (Output) {
      const std::vector<uint8_t> p = Lb->TakePlayed(ADevice);
      size_t n = 0;
      for (size_t i = 0; i + kKeptFrameBytes <= p.size(); i += kKeptFrameBytes) n += KeptCountAt(p.data() + i) != 0;
      return n;
    }
    std::lock_guard<std::mutex> lk(M);
    return std::exchange(FromDevice[ADevice], 0);
  }

  DWORD Number = 0;  // the number the last Reopen kept
  std::atomic<int> Refusals{0};

private:
  void Fill(WAVEHDR& AHdr) {
    std::lock_guard<std::mutex> lk(M);
    for (size_t k = 0; k < AHdr.dwBufferLength / kKeptFrameBytes; ++k)
      PutKeptCount(reinterpret_cast<uint8_t*>(AHdr.lpData) + k * kKeptFrameBytes, Next++);
  }
  void Captured(const Event& AEvent) {
    std::lock_guard<std::mutex> lk(M);
    const auto* p = reinterpret_cast<const uint8_t*>(AEvent.Hdr->lpData);
    for (size_t i = 0; i + kKeptFrameBytes <= AEvent.Recorded; i += kKeptFrameBytes) {
      const uint64_t c = KeptCountAt(p + i);
      if (c != 0) ++FromDevice[c > kDefaultBase ? 1 : 0];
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
};

class KeptDevice : public ::testing::TestWithParam<bool> {
protected:
  void SetUp() override { Lb = InstallLoopback(TwoKeptDevices()); }
  void TearDown() override {
    ASSERT_TRUE(Lb->Settle());
    RemoveLoopback();
  }
  bool Output() const { return GetParam(); }
  std::string Own() const { return Output() ? "Ext48" : "Monitor of Ext48"; }
  std::string Default() const { return Output() ? "Korvelt loop" : "Monitor of Korvelt loop"; }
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
  // The stream on device 0 at 48000 Hz with the device wait, measured
  // running there; then device 0 goes: answers when.
  int64_t StartAndUnplug(TReopenedStream& AStream) {
    EXPECT_EQ(AStream.Open(0, WAVE_MAPPED, 48000), MMSYSERR_NOERROR);
    AStream.SetDeviceWait(kDeviceWaitMs);
    EXPECT_TRUE(Lb->Run(200ms, 10ms));
    EXPECT_GT(AStream.FramesOf(0), 0u);
    Lb->UnplugDevice(AStream.Dir(), 0);
    const int64_t at = Lb->Now();
    EXPECT_GE(RunUntil([&] { return AStream.Info().DeviceState == WAVE_DEVICE_MISSING; }, 2000), 0);
    return at;
  }
  // The frames a second of the device's clock brings to device ADevice:
  // the rate the device runs the stream at.
  size_t RateOn(TReopenedStream& AStream, int ADevice) {
    EXPECT_TRUE(Lb->Run(200ms, 10ms));
    AStream.FramesOf(ADevice);
    EXPECT_TRUE(Lb->Run(1000ms, 10ms));
    return AStream.FramesOf(ADevice);
  }
  // Device 0 plugged again: it is taken back within 3 s (answers the
  // milliseconds, or -1), and runs the stream at ARate.
  double PlugBack(TReopenedStream& AStream, uint32_t ARate) {
    Lb->UnplugDevice(AStream.Dir(), 0, false);
    const double back = RunUntil(
        [&] {
          const WAVESTREAMINFO i = AStream.Info();
          return i.Lost == 0 && i.DeviceState == WAVE_DEVICE_OWN && Lb->OpenStreams(AStream.Dir(), 0) == 1;
        },
        5000);
    EXPECT_EQ(Lb->OpenStreams(AStream.Dir(), 1), 0);
    EXPECT_NEAR(double(RateOn(AStream, 0)), double(ARate), ARate * 0.02) << "the rate on " << Own();
    EXPECT_EQ(KeptNameUtf8(AStream.Info().szDevice), Own());
    return back;
  }

  std::shared_ptr<TWaveLoopback> Lb;
};

std::string KeptDirectionName(const ::testing::TestParamInfo<bool>& AInfo) { return AInfo.param ? "Output" : "Input"; }

}  // namespace

// Kept 1.2 s after the device went, opened again at 44100 Hz: at once a
// handle that runs on no device, missing for those 1.2 s; the default
// stands in 3 s after the loss (not 3 s after the reopen), at 44100 Hz; and
// the device, back, is taken at 44100 Hz.
TEST_P(KeptDevice, KeptMissingTheCountGoesOnAndTheNewRateStandsInThenIsTakenBack) {
  TReopenedStream s(Lb, Output());
  const int64_t lost = StartAndUnplug(s);
  ASSERT_TRUE(Lb->Run(1200ms, 10ms));
  const double before = MsSince(lost);
  ASSERT_EQ(s.Reopen(44100), MMSYSERR_NOERROR);
  WAVESTREAMINFO i = s.Info();
  EXPECT_EQ(i.Lost, 1u);
  EXPECT_EQ(i.DeviceState, WAVE_DEVICE_MISSING);
  EXPECT_EQ(KeptNameUtf8(i.szOwnDevice), Own());
  EXPECT_EQ(KeptNameUtf8(i.szDevice), "");
  // The count of before, at the handle's pace: less the moments before the
  // handle found the device gone, give or take its round of 20 ms and, for
  // the output, the frames the device's buffer takes ahead of its clock
  // (1024, 21 ms).
  EXPECT_GE(i.MissingMs, before - 60);
  EXPECT_LE(i.MissingMs, before + 50);
  s.FramesOf(1);
  const double standIn = RunUntil([&] { return Lb->OpenStreams(s.Dir(), 1) > 0; }, 8000);
  ASSERT_GE(standIn, 0) << "the default never stood in";
  const double fromLoss = MsSince(lost);
  GTEST_LOG_(INFO) << "the default stood in " << fromLoss << " ms after the loss";
  EXPECT_GE(fromLoss, double(kDeviceWaitMs));
  EXPECT_LE(fromLoss, kDeviceWaitMs + 1100.0);
  // Taken in place at the handle's next round.
  EXPECT_GE(RunUntil([&] { return s.Info().DeviceState == WAVE_DEVICE_IN_PLACE; }, 200), 0);
  i = s.Info();
  EXPECT_EQ(KeptNameUtf8(i.szDevice), Default());
  EXPECT_NEAR(double(RateOn(s, 1)), 44100.0, 44100 * 0.02) << "the rate on the default";
  const double back = PlugBack(s, 44100);
  ASSERT_GE(back, 0) << "the device was not taken back";
  EXPECT_LE(back, 3000.0);
}

// Kept while the default stands in, opened again at 44100 Hz: in place at
// once, on the default at 44100 Hz; the device, back, is taken at 44100 Hz.
TEST_P(KeptDevice, KeptInPlaceTheDefaultRunsTheNewRateAtOnceAndTheDeviceIsTakenBack) {
  TReopenedStream s(Lb, Output());
  StartAndUnplug(s);
  ASSERT_GE(RunUntil([&] { return s.Info().DeviceState == WAVE_DEVICE_IN_PLACE; }, 6000), 0);
  ASSERT_EQ(s.Reopen(44100), MMSYSERR_NOERROR);
  WAVESTREAMINFO i = s.Info();
  EXPECT_EQ(i.DeviceState, WAVE_DEVICE_IN_PLACE);
  EXPECT_EQ(i.Lost, 0u);
  EXPECT_EQ(KeptNameUtf8(i.szDevice), Default());
  EXPECT_EQ(KeptNameUtf8(i.szOwnDevice), Own());
  EXPECT_EQ(Lb->OpenStreams(s.Dir(), 1), 1);
  EXPECT_NEAR(double(RateOn(s, 1)), 44100.0, 44100 * 0.02) << "the rate on the default";
  const double back = PlugBack(s, 44100);
  ASSERT_GE(back, 0) << "the device was not taken back";
  EXPECT_LE(back, 3000.0);
}

// Kept in place, opened again at 96000 Hz, which the default refuses: the
// open answers the refusal, naming the default device, and the number is
// left for the next open, at 44100 Hz, in place.
TEST_P(KeptDevice, KeptInPlaceAFormatTheDefaultRefusesIsTheOpensAnswer) {
  TReopenedStream s(Lb, Output());
  StartAndUnplug(s);
  ASSERT_GE(RunUntil([&] { return s.Info().DeviceState == WAVE_DEVICE_IN_PLACE; }, 6000), 0);
  EXPECT_EQ(s.Reopen(96000), WAVERR_BADFORMAT);
  EXPECT_EQ(waveGetLastOpenFailure(),
            std::string(Output() ? "the default output device" : "the default input device") + ": format refused");
  EXPECT_EQ(Lb->OpenStreams(s.Dir(), 1), 0);
  ASSERT_EQ(s.Open(s.Number, WAVE_OPEN_KEPT, 44100), MMSYSERR_NOERROR);
  EXPECT_EQ(s.Info().DeviceState, WAVE_DEVICE_IN_PLACE);
  EXPECT_EQ(KeptNameUtf8(s.Info().szOwnDevice), Own());
}

// Kept missing, opened again at 96000 Hz (neither device takes it); the
// device comes back: its refusal is told once, stands, with its words, and
// nothing runs on either device.
TEST_P(KeptDevice, TheDeviceBackRefusingTheNewFormatIsToldOnce) {
  TReopenedStream s(Lb, Output());
  StartAndUnplug(s);
  ASSERT_TRUE(Lb->Run(500ms, 10ms));
  ASSERT_EQ(s.Reopen(96000), MMSYSERR_NOERROR);
  EXPECT_EQ(s.Info().Refused, 0u);
  ASSERT_TRUE(Lb->Run(1500ms, 10ms));
  EXPECT_EQ(s.Refusals.load(), 0);
  Lb->UnplugDevice(s.Dir(), 0, false);
  const double told = RunUntil([&] { return s.Refusals.load() > 0; }, 3000);
  ASSERT_GE(told, 0) << "the refusal was not told";
  EXPECT_LE(told, 1100.0);
  ASSERT_TRUE(Lb->Run(3000ms, 10ms));
  EXPECT_EQ(s.Refusals.load(), 1);
  const WAVESTREAMINFO i = s.Info();
  EXPECT_EQ(i.Refused, WAVERR_BADFORMAT);
  EXPECT_EQ(i.Lost, 1u);
  WAVEOPENFAILURE why;
  EXPECT_EQ(s.Refusal(why), WAVERR_BADFORMAT);
  EXPECT_EQ(why.Device, "\"" + Own() + "\"");
  EXPECT_EQ(why.Reason, "format refused");
  EXPECT_FALSE(why.Unanswered);
  EXPECT_EQ(Lb->OpenStreams(s.Dir(), 0), 0);
  EXPECT_EQ(Lb->OpenStreams(s.Dir(), 1), 0);
}

// In place, the device comes back and the server moves the stream in its
// place onto it (it is the server's default again): the handle says its
// stream runs on its own device, not on a device standing in for it, before
// its own try takes the device back.
TEST_P(KeptDevice, ADeviceNeverStandsInForItself) {
  TReopenedStream s(Lb, Output());
  StartAndUnplug(s);
  ASSERT_GE(RunUntil([&] { return s.Info().DeviceState == WAVE_DEVICE_IN_PLACE; }, 6000), 0);
  // Right after a try of the device (in place, a second apart): the next
  // is most of a second away.
  ASSERT_TRUE(Lb->Run(100ms, 10ms));
  Lb->UnplugDevice(s.Dir(), 0, false);
  Lb->MoveStreams(s.Dir(), 1, 0);
  ASSERT_TRUE(Lb->Run(30ms, 10ms));
  const WAVESTREAMINFO i = s.Info();
  EXPECT_EQ(i.DeviceState, WAVE_DEVICE_OWN);
  EXPECT_EQ(KeptNameUtf8(i.szDevice), Own());
  EXPECT_EQ(i.MissingMs, 0u);
  EXPECT_EQ(Lb->OpenStreams(s.Dir(), 0), 1);
}

INSTANTIATE_TEST_SUITE_P(Sides, KeptDevice, ::testing::Values(true, false), KeptDirectionName);

namespace {

// The numbers' rules: what each misuse answers.
struct TNumberCase {
  const char* Name;
  std::function<MMRESULT(std::shared_ptr<TWaveLoopback>)> Call;
  MMRESULT Answer;
};
std::ostream& operator<<(std::ostream& AOut, const TNumberCase& ACase) { return AOut << ACase.Name; }

// An output on device 0.
HWAVEOUT OutputOnDevice0(Recorder& ARec) {
  const auto f = MakeFormat(48000, 16, 2);
  HWAVEOUT h = nullptr;
  EXPECT_EQ(waveOutOpen(&h, 0, &f, &Recorder::CALLBACK_Out, ARec.Instance(), kKeptOpenFlags | WAVE_MAPPED),
            MMSYSERR_NOERROR);
  return h;
}

DWORD KeepOf(HWAVEOUT AHandle) {
  DWORD n = 0;
  EXPECT_EQ(waveOutMessage(AHandle, WAVE_DEVICE_KEEP, reinterpret_cast<DWORD_PTR>(&n), 0), MMSYSERR_NOERROR);
  return n;
}

MMRESULT OpenKept(DWORD ANumber, DWORD AFlags = 0) {
  const auto f = MakeFormat(44100, 16, 2);
  HWAVEOUT h = nullptr;
  const MMRESULT r = waveOutOpen(&h, ANumber, &f, nullptr, 0, WAVE_OPEN_KEPT | AFlags);
  if (h) waveOutClose(h);
  return r;
}

std::vector<TNumberCase> NumberCases() {
  const auto withOutput = [](auto AProc) {
    return [AProc](std::shared_ptr<TWaveLoopback>) {
      Recorder rec;
      const HWAVEOUT h = OutputOnDevice0(rec);
      const MMRESULT r = AProc(h);
      waveOutReset(h);
      waveOutClose(h);
      return r;
    };
  };
  return {
      {"TheWaveMappersHandleKeepsNothing",
       [](std::shared_ptr<TWaveLoopback>) {
         const auto f = MakeFormat(48000, 16, 2);
         HWAVEOUT h = nullptr;
         EXPECT_EQ(waveOutOpen(&h, WAVE_MAPPER, &f, nullptr, 0, 0), MMSYSERR_NOERROR);
         DWORD n = 0;
         const MMRESULT r = waveOutMessage(h, WAVE_DEVICE_KEEP, reinterpret_cast<DWORD_PTR>(&n), 0);
         waveOutClose(h);
         return r;
       },
       MMSYSERR_INVALPARAM},
      {"AnUnknownNumberIsNoDevice", [](std::shared_ptr<TWaveLoopback>) { return OpenKept(0x6B0001); },
       MMSYSERR_BADDEVICEID},
      {"ASpentNumberIsNoDevice", withOutput([](HWAVEOUT h) {
         const DWORD n = KeepOf(h);
         EXPECT_EQ(OpenKept(n), MMSYSERR_NOERROR);
         return OpenKept(n);
       }),
       MMSYSERR_BADDEVICEID},
      {"ANumberGivenUpIsNoDevice", withOutput([](HWAVEOUT h) {
         const DWORD n = KeepOf(h);
         EXPECT_EQ(waveOutMessage(reinterpret_cast<HWAVEOUT>(uintptr_t(WAVE_MAPPER)), WAVE_DEVICE_KEPT_FREE, n, 0),
                   MMSYSERR_NOERROR);
         return OpenKept(n);
       }),
       MMSYSERR_BADDEVICEID},
      {"AnOutputsNumberIsNoInputDevice", withOutput([](HWAVEOUT h) {
         const auto f = MakeFormat(44100, 16, 2);
         HWAVEIN in = nullptr;
         const MMRESULT r = waveInOpen(&in, KeepOf(h), &f, nullptr, 0, WAVE_OPEN_KEPT);
         if (in) waveInClose(in);
         return r;
       }),
       MMSYSERR_BADDEVICEID},
      {"NotWithAFormatQuery", withOutput([](HWAVEOUT h) { return OpenKept(KeepOf(h), WAVE_FORMAT_QUERY); }),
       MMSYSERR_INVALPARAM},
      {"NotWithTheOpenThatDoesNotWait", withOutput([](HWAVEOUT h) {
         const auto f = MakeFormat(44100, 16, 2);
         HWAVEOPEN open = nullptr;
         return waveOutOpenStart(&open, KeepOf(h), &f, WAVE_OPEN_KEPT);
       }),
       MMSYSERR_INVALPARAM},
  };
}

class KeptNumbers : public ::testing::TestWithParam<TNumberCase> {
protected:
  void SetUp() override { Lb = InstallLoopback(TwoKeptDevices()); }
  void TearDown() override {
    ASSERT_TRUE(Lb->Settle());
    RemoveLoopback();
  }
  std::shared_ptr<TWaveLoopback> Lb;
};

}  // namespace

TEST_P(KeptNumbers, AMisuseAnswersItsCode) { EXPECT_EQ(GetParam().Call(Lb), GetParam().Answer); }

INSTANTIATE_TEST_SUITE_P(Cases, KeptNumbers, ::testing::ValuesIn(NumberCases()),
                         [](const ::testing::TestParamInfo<TNumberCase>& AInfo) { return std::string(AInfo.param.Name); });
