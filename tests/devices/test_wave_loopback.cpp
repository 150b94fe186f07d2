// The wave calls on the in-process loopback: enumeration, open, header
// rules, timing on the stepped clock, pause, reset, close, pair mode,
// injected faults, device failure and recovery, callbacks that call back.
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <map>
#include <cmath>
#include <condition_variable>
#include <future>
#include <optional>
#include <set>
#include <sstream>

#include "devices/wave/WaveLoopback.h"
#include "test_wave_support.h"

using namespace kvtest;
using kv::wave::TWaveLoopback;

namespace {

constexpr DWORD kLoopbackOpenFlags = CALLBACK_FUNCTION | WAVE_ALLOWSYNC;  // 0x30002

class WaveLoopback : public ::testing::Test {
protected:
  void Install(TLoopbackConfig AConfig) { Lb = InstallLoopback(std::move(AConfig)); }
  void SetUp() override { Install(DefaultLoopbackConfig()); }
  void TearDown() override {
    ASSERT_TRUE(Lb->Settle());
    RemoveLoopback();
  }

  HWAVEOUT OpenOut(Recorder& ARec, UINT AId = WAVE_MAPPER, uint32_t ARate = 48000, uint16_t ABits = 16) {
    HWAVEOUT h = nullptr;
    const auto f = MakeFormat(ARate, ABits, 2);
    const auto start = std::chrono::steady_clock::now();
    const MMRESULT r = waveOutOpen(&h, AId, &f, &Recorder::CALLBACK_Out, ARec.Instance(), kLoopbackOpenFlags);
    EXPECT_EQ(r, MMSYSERR_NOERROR) << OpenFailure(start, waveOutGetListNote());
    return h;
  }
  HWAVEIN OpenIn(Recorder& ARec, UINT AId = WAVE_MAPPER, uint32_t ARate = 48000, uint16_t ABits = 16) {
    HWAVEIN h = nullptr;
    const auto f = MakeFormat(ARate, ABits, 2);
    const auto start = std::chrono::steady_clock::now();
    const MMRESULT r = waveInOpen(&h, AId, &f, &Recorder::CALLBACK_In, ARec.Instance(), kLoopbackOpenFlags);
    EXPECT_EQ(r, MMSYSERR_NOERROR) << OpenFailure(start, waveInGetListNote());
    return h;
  }
  // Why an open failed, and how long it took to say so.
  static std::string OpenFailure(std::chrono::steady_clock::time_point AStart, const std::string& AListNote) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - AStart);
    const WAVEOPENFAILURE f = waveGetLastOpenFailureInfo();
    return "after " + std::to_string(ms.count()) + " ms: " + waveGetLastOpenFailure() +
           (f.Unanswered ? " (unanswered)" : "") + "; the list's note: \"" + AListNote + "\"";
  }
  void Write(HWAVEOUT h, Buffer& b) {
    ASSERT_EQ(waveOutPrepareHeader(h, &b.Hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    ASSERT_EQ(waveOutWrite(h, &b.Hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
  }
  void Add(HWAVEIN h, Buffer& b) {
    ASSERT_EQ(waveInPrepareHeader(h, &b.Hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    ASSERT_EQ(waveInAddBuffer(h, &b.Hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
  }

  std::shared_ptr<TWaveLoopback> Lb;
};

TLoopbackDevice Dev(const std::string& AName, uint32_t ABufferFrames = 1024) {
  TLoopbackDevice d;
  d.Name = AName;
  d.BufferFrames = ABufferFrames;
  return d;
}

// Fills a buffer of 16-bit stereo frames with a pattern that differs in
// every sample: left = base + 2 i, right = -(base + 2 i + 1).
void Pattern16(Buffer& b, int ABase) {
  auto* s = reinterpret_cast<int16_t*>(b.Data.data());
  const size_t frames = b.Data.size() / 4;
  for (size_t i = 0; i < frames; ++i) {
    s[2 * i] = static_cast<int16_t>(ABase + 2 * static_cast<int>(i));
    s[2 * i + 1] = static_cast<int16_t>(-(ABase + 2 * static_cast<int>(i) + 1));
  }
}

bool SameBytes(const std::vector<uint8_t>& a, const std::vector<char>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size()) == 0;
}

std::u16string Caps(UINT AId) {
  WAVEOUTCAPSW c{};
  EXPECT_EQ(waveOutGetDevCapsW(AId, &c, sizeof(c)), MMSYSERR_NOERROR);
  return std::u16string(c.szPname);
}

// ------------------------------------------------------------ enumeration

TEST_F(WaveLoopback, DevicesListedByNameInOrderWithDefaultAndCaseVariants) {
  TLoopbackConfig c;
  c.Outputs = {Dev("Speakers"), Dev("Default"), Dev("speakers"), Dev("Headphones")};
  c.Inputs = {Dev("Line In"), Dev("line in")};
  Install(c);
  ASSERT_EQ(waveOutGetNumDevs(), 4u);
  EXPECT_EQ(Caps(0), u"Speakers");
  EXPECT_EQ(Caps(1), u"Default");
  EXPECT_EQ(Caps(2), u"speakers");
  EXPECT_EQ(Caps(3), u"Headphones");
  ASSERT_EQ(waveInGetNumDevs(), 2u);
  WAVEINCAPSW ic{};
  ASSERT_EQ(waveInGetDevCapsW(1, &ic, sizeof(ic)), MMSYSERR_NOERROR);
  EXPECT_EQ(std::u16string(ic.szPname), u"line in");
  EXPECT_EQ(ic.wChannels, 2);
  EXPECT_EQ(waveOutGetDevCapsW(4, nullptr, sizeof(WAVEOUTCAPSW)), MMSYSERR_INVALPARAM);
  WAVEOUTCAPSW oc{};
  EXPECT_EQ(waveOutGetDevCapsW(4, &oc, sizeof(oc)), MMSYSERR_BADDEVICEID);
  EXPECT_EQ(waveInGetDevCapsW(2, &ic, sizeof(ic)), MMSYSERR_BADDEVICEID);
}

TEST_F(WaveLoopback, LongNamesAreCutTo31UnitsAndKeptDistinct) {
  const std::string longA = "Analog Stereo Output of the Built-in Audio Card";   // 47 characters
  const std::string longB = "Analog Stereo Output of the Built-in Audio Card B";
  // 30 ASCII characters then a character outside the BMP (two UTF-16 units).
  const std::string pair = std::string(30, 'x') + "\xF0\x9F\x8E\xB5";
  TLoopbackConfig c;
  c.Outputs = {Dev(longA), Dev(longB), Dev(pair), Dev("\xC3\x89" "couteurs")};
  Install(c);
  ASSERT_EQ(waveOutGetNumDevs(), 4u);
  EXPECT_EQ(Caps(0), u"Analog Stereo Output of the Bui");  // the first 31 characters
  EXPECT_EQ(Caps(0).size(), 31u);
  EXPECT_EQ(Caps(1), u"Analog Stereo Output of the #2");   // same cut: numbered
  EXPECT_EQ(Caps(2), std::u16string(30, u'x'));             // the pair does not fit: left out whole
  EXPECT_EQ(Caps(3), u"\u00C9couteurs");
}

TEST_F(WaveLoopback, DeviceCountRefreshesTheTableThatCapsAndOpenUse) {
  ASSERT_EQ(waveOutGetNumDevs(), 1u);
  Lb->SetDevices(WaveDirection::Output, {Dev("A"), Dev("B")}, 0);
  // Until the next count, device numbers keep their meaning.
  EXPECT_EQ(Caps(0), u"Loopback Out");
  WAVEOUTCAPSW oc{};
  EXPECT_EQ(waveOutGetDevCapsW(1, &oc, sizeof(oc)), MMSYSERR_BADDEVICEID);
  ASSERT_EQ(waveOutGetNumDevs(), 2u);
  EXPECT_EQ(Caps(1), u"B");
  Recorder rec;
  HWAVEOUT h = OpenOut(rec, 1);
  EXPECT_EQ(Lb->OpenStreams(WaveDirection::Output, 1), 1);
  EXPECT_EQ(Lb->OpenStreams(WaveDirection::Output, 0), 0);
  EXPECT_EQ(waveOutClose(h), MMSYSERR_NOERROR);
}

TEST_F(WaveLoopback, PartialCapsRecordIsFilledUpToItsSize) {
  WAVEOUTCAPSW c{};
  c.wChannels = 77;
  const UINT upToName = offsetof(WAVEOUTCAPSW, dwFormats);
  ASSERT_EQ(waveOutGetDevCapsW(0, &c, upToName), MMSYSERR_NOERROR);
  EXPECT_EQ(std::u16string(c.szPname), u"Loopback Out");
  EXPECT_EQ(c.wChannels, 77);
}

// ------------------------------------------------------------------ open

struct FormatCase {
  const char* Name;
  uint32_t Rate;
  uint16_t Bits;
  uint16_t Channels;
  uint16_t Tag;
  MMRESULT Expected;
};

class WaveLoopbackFormats : public WaveLoopback, public ::testing::WithParamInterface<FormatCase> {};

TEST_P(WaveLoopbackFormats, OpenAnswersByFormat) {
  TLoopbackConfig c;
  TLoopbackDevice d = Dev("Card");
  d.Rates = {44100, 48000, 96000, 192000};
  d.Bits = {16, 24};
  c.Outputs = {d};
  c.Inputs = {d};
  Install(c);
  const FormatCase& fc = GetParam();
  auto f = MakeFormat(fc.Rate, fc.Bits, fc.Channels);
  f.Format.wFormatTag = fc.Tag;
  Recorder rec;
  HWAVEOUT ho = nullptr;
  EXPECT_EQ(waveOutOpen(&ho, 0, &f, &Recorder::CALLBACK_Out, rec.Instance(), kLoopbackOpenFlags), fc.Expected);
  HWAVEIN hi = nullptr;
  EXPECT_EQ(waveInOpen(&hi, WAVE_MAPPER, &f, &Recorder::CALLBACK_In, rec.Instance(), kLoopbackOpenFlags), fc.Expected);
  if (fc.Expected == MMSYSERR_NOERROR) {
    EXPECT_EQ(waveOutClose(ho), MMSYSERR_NOERROR);
    EXPECT_EQ(waveInClose(hi), MMSYSERR_NOERROR);
  } else {
    EXPECT_EQ(ho, nullptr);
    EXPECT_EQ(hi, nullptr);
    EXPECT_EQ(rec.Events().size(), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, WaveLoopbackFormats,
    ::testing::Values(FormatCase{"Stereo48k16", 48000, 16, 2, 0xFFFE, MMSYSERR_NOERROR},
                      FormatCase{"Stereo192k24", 192000, 24, 2, 0xFFFE, MMSYSERR_NOERROR},
                      FormatCase{"PlainPcmTag", 44100, 16, 2, 1, MMSYSERR_NOERROR},
                      FormatCase{"RateNotOffered", 22050, 16, 2, 0xFFFE, WAVERR_BADFORMAT},
                      FormatCase{"WidthNotOffered", 48000, 32, 2, 0xFFFE, WAVERR_BADFORMAT},
                      FormatCase{"OddWidth", 48000, 12, 2, 0xFFFE, WAVERR_BADFORMAT},
                      FormatCase{"TooManyChannels", 48000, 16, 4, 0xFFFE, WAVERR_BADFORMAT},
                      FormatCase{"NoChannels", 48000, 16, 0, 0xFFFE, WAVERR_BADFORMAT},
                      FormatCase{"FloatTag", 48000, 16, 2, 3, WAVERR_BADFORMAT},
                      FormatCase{"RateBelowRange", 500, 16, 2, 0xFFFE, WAVERR_BADFORMAT}),
    [](const ::testing::TestParamInfo<FormatCase>& i) { return std::string(i.param.Name); });

TEST_F(WaveLoopback, OpenChecksArgumentsBeforeTheDevice) {
  Recorder rec;
  HWAVEOUT h = reinterpret_cast<HWAVEOUT>(uintptr_t{1});
  const auto f = MakeFormat(48000, 16, 2);
  EXPECT_EQ(waveOutOpen(&h, 0, nullptr, &Recorder::CALLBACK_Out, rec.Instance(), kLoopbackOpenFlags), MMSYSERR_INVALPARAM);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(waveOutOpen(nullptr, 0, &f, &Recorder::CALLBACK_Out, rec.Instance(), kLoopbackOpenFlags), MMSYSERR_INVALPARAM);
  EXPECT_EQ(waveOutOpen(&h, 0, &f, &Recorder::CALLBACK_Out, rec.Instance(), 0x00050000u), MMSYSERR_INVALPARAM);
  EXPECT_EQ(waveOutOpen(&h, 1, &f, &Recorder::CALLBACK_Out, rec.Instance(), kLoopbackOpenFlags), MMSYSERR_BADDEVICEID);
  auto bad = f;
  bad.Format.nBlockAlign = 2;
  EXPECT_EQ(waveOutOpen(&h, 0, &bad, &Recorder::CALLBACK_Out, rec.Instance(), kLoopbackOpenFlags), WAVERR_BADFORMAT);
  bad = f;
  bad.SubFormat.Data1 = 3;  // IEEE float
  EXPECT_EQ(waveOutOpen(&h, 0, &bad, &Recorder::CALLBACK_Out, rec.Instance(), kLoopbackOpenFlags), WAVERR_BADFORMAT);
  EXPECT_EQ(Lb->OpenStreams(WaveDirection::Output, 0), 0);
  EXPECT_EQ(rec.Events().size(), 0u);
}

TEST_F(WaveLoopback, MapperOpensTheDefaultDeviceAndDeviceIdsWithMappedFlag) {
  TLoopbackConfig c;
  c.Outputs = {Dev("A"), Dev("B")};
  c.Inputs = {Dev("C")};
  c.DefaultOutput = 1;
  Install(c);
  Recorder rec;
  HWAVEOUT m = OpenOut(rec, WAVE_MAPPER);
  EXPECT_EQ(Lb->OpenStreams(WaveDirection::Output, 1), 1);
  HWAVEOUT a = nullptr;
  const auto f = MakeFormat(48000, 16, 2);
  ASSERT_EQ(waveOutGetNumDevs(), 2u);
  ASSERT_EQ(waveOutOpen(&a, 0, &f, &Recorder::CALLBACK_Out, rec.Instance(), kLoopbackOpenFlags | WAVE_MAPPED),
            MMSYSERR_NOERROR);  // 0x30006
  EXPECT_EQ(Lb->OpenStreams(WaveDirection::Output, 0), 1);
  EXPECT_NE(a, m);
  EXPECT_EQ(waveOutClose(a), MMSYSERR_NOERROR);
  EXPECT_EQ(waveOutClose(m), MMSYSERR_NOERROR);

  Lb->SetDevices(WaveDirection::Input, {}, -1);
  HWAVEIN hi = nullptr;
  EXPECT_EQ(waveInOpen(&hi, WAVE_MAPPER, &f, &Recorder::CALLBACK_In, rec.Instance(), kLoopbackOpenFlags), MMSYSERR_NODRIVER);
}

TEST_F(WaveLoopback, ExclusiveDeviceAnswersBusyWhileOpen) {
  TLoopbackConfig c;
  c.Outputs = {Dev("Card")};
  c.Outputs[0].Exclusive = true;
  c.Inputs = {Dev("In")};
  Install(c);
  Recorder rec;
  HWAVEOUT a = OpenOut(rec, 0);
  HWAVEOUT b = nullptr;
  const auto f = MakeFormat(48000, 16, 2);
  EXPECT_EQ(waveOutOpen(&b, 0, &f, &Recorder::CALLBACK_Out, rec.Instance(), kLoopbackOpenFlags), MMSYSERR_ALLOCATED);
  EXPECT_EQ(waveOutClose(a), MMSYSERR_NOERROR);
  EXPECT_EQ(waveOutOpen(&b, 0, &f, &Recorder::CALLBACK_Out, rec.Instance(), kLoopbackOpenFlags), MMSYSERR_NOERROR);
  EXPECT_EQ(waveOutClose(b), MMSYSERR_NOERROR);
}

TEST_F(WaveLoopback, FormatQueryOpensNothing) {
  Recorder rec;
  const auto f = MakeFormat(48000, 16, 2);
  EXPECT_EQ(waveOutOpen(nullptr, 0, &f, &Recorder::CALLBACK_Out, rec.Instance(), kLoopbackOpenFlags | WAVE_FORMAT_QUERY),
            MMSYSERR_NOERROR);
  const auto bad = MakeFormat(48000, 16, 3);
  EXPECT_EQ(waveOutOpen(nullptr, 0, &bad, &Recorder::CALLBACK_Out, rec.Instance(), kLoopbackOpenFlags | WAVE_FORMAT_QUERY),
            WAVERR_BADFORMAT);
  EXPECT_EQ(Lb->OpenStreams(WaveDirection::Output, 0), 0);
  EXPECT_EQ(rec.Events().size(), 0u);
}

TEST_F(WaveLoopback, OpenAndCloseMessagesFrameTheHandlesTraffic) {
  Recorder rec;
  HWAVEOUT h = OpenOut(rec);
  // The open message has come before open returned, with the instance value.
  ASSERT_EQ(rec.Events().size(), 1u);
  EXPECT_EQ(rec.Events()[0].Msg, WOM_OPEN);
  EXPECT_EQ(rec.Events()[0].Instance, rec.Instance());
  EXPECT_EQ(rec.Events()[0].Handle, reinterpret_cast<uintptr_t>(h));
  Buffer b(4 * 256);
  Write(h, b);
  ASSERT_TRUE(Lb->Run(std::chrono::milliseconds(20)));
  ASSERT_EQ(waveOutClose(h), MMSYSERR_NOERROR);
  const auto ev = rec.Events();
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[1].Msg, WOM_DONE);
  EXPECT_EQ(ev[1].Hdr, &b.Hdr);
  EXPECT_EQ(ev[2].Msg, WOM_CLOSE);
  // Nothing more comes for a closed handle.
  ASSERT_TRUE(Lb->Run(std::chrono::milliseconds(20)));
  EXPECT_EQ(rec.Events().size(), 3u);

  // A probe open with a null instance value still gets its open and close.
  HWAVEOUT p = nullptr;
  const auto f = MakeFormat(11025, 16, 1);
  ASSERT_EQ(waveOutOpen(&p, WAVE_MAPPER, &f, [](HWAVEOUT, UINT, DWORD_PTR inst, DWORD_PTR, DWORD_PTR) {
              EXPECT_EQ(inst, 0u);
            }, 0, kLoopbackOpenFlags), MMSYSERR_NOERROR);
  EXPECT_EQ(waveOutClose(p), MMSYSERR_NOERROR);
}

// -------------------------------------------------------- handles, headers

TEST_F(WaveLoopback, DeadNullAndForeignHandlesAnswerInvalHandle) {
  Recorder rec;
  HWAVEOUT closedOut = OpenOut(rec);
  ASSERT_EQ(waveOutClose(closedOut), MMSYSERR_NOERROR);
  HWAVEIN closedIn = OpenIn(rec);
  ASSERT_EQ(waveInClose(closedIn), MMSYSERR_NOERROR);
  HWAVEIN liveIn = OpenIn(rec);
  HWAVEOUT liveOut = OpenOut(rec);
  const HWAVEOUT outs[] = {nullptr, closedOut, reinterpret_cast<HWAVEOUT>(liveIn),
                           reinterpret_cast<HWAVEOUT>(uintptr_t{0x1234})};
  const HWAVEIN ins[] = {nullptr, closedIn, reinterpret_cast<HWAVEIN>(liveOut)};
  Buffer b(64);
  for (HWAVEOUT h : outs) {
    SCOPED_TRACE(reinterpret_cast<uintptr_t>(h));
    EXPECT_EQ(waveOutPause(h), MMSYSERR_INVALHANDLE);
    EXPECT_EQ(waveOutRestart(h), MMSYSERR_INVALHANDLE);
    EXPECT_EQ(waveOutPrepareHeader(h, &b.Hdr, sizeof(WAVEHDR)), MMSYSERR_INVALHANDLE);
    EXPECT_EQ(waveOutUnprepareHeader(h, &b.Hdr, sizeof(WAVEHDR)), MMSYSERR_INVALHANDLE);
    EXPECT_EQ(waveOutWrite(h, &b.Hdr, sizeof(WAVEHDR)), MMSYSERR_INVALHANDLE);
    EXPECT_EQ(waveOutReset(h), MMSYSERR_INVALHANDLE);
    EXPECT_EQ(waveOutClose(h), MMSYSERR_INVALHANDLE);
  }
  for (HWAVEIN h : ins) {
    SCOPED_TRACE(reinterpret_cast<uintptr_t>(h));
    EXPECT_EQ(waveInStart(h), MMSYSERR_INVALHANDLE);
    EXPECT_EQ(waveInPrepareHeader(h, &b.Hdr, sizeof(WAVEHDR)), MMSYSERR_INVALHANDLE);
    EXPECT_EQ(waveInUnprepareHeader(h, &b.Hdr, sizeof(WAVEHDR)), MMSYSERR_INVALHANDLE);
    EXPECT_EQ(waveInAddBuffer(h, &b.Hdr, sizeof(WAVEHDR)), MMSYSERR_INVALHANDLE);
    EXPECT_EQ(waveInReset(h), MMSYSERR_INVALHANDLE);
    EXPECT_EQ(waveInClose(h), MMSYSERR_INVALHANDLE);
  }
  EXPECT_EQ(b.Hdr.dwFlags, 0u);
  EXPECT_EQ(waveOutClose(liveOut), MMSYSERR_NOERROR);
  EXPECT_EQ(waveInClose(liveIn), MMSYSERR_NOERROR);
}

TEST_F(WaveLoopback, HeaderRulesFollowTheClassicCodes) {
  Recorder rec;
  HWAVEOUT h = OpenOut(rec);
  ASSERT_EQ(waveOutPause(h), MMSYSERR_NOERROR);
  Buffer b(1024);
  EXPECT_EQ(waveOutWrite(h, &b.Hdr, sizeof(WAVEHDR)), WAVERR_UNPREPARED);
  EXPECT_EQ(waveOutPrepareHeader(h, &b.Hdr, sizeof(WAVEHDR) - 1), MMSYSERR_INVALPARAM);
  EXPECT_EQ(waveOutPrepareHeader(h, nullptr, sizeof(WAVEHDR)), MMSYSERR_INVALPARAM);
  ASSERT_EQ(waveOutPrepareHeader(h, &b.Hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
  EXPECT_EQ(b.Hdr.dwFlags, WHDR_PREPARED);
  EXPECT_EQ(waveOutPrepareHeader(h, &b.Hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);  // again: no effect
  ASSERT_EQ(waveOutWrite(h, &b.Hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
  EXPECT_EQ(b.Hdr.dwFlags, WHDR_PREPARED | WHDR_INQUEUE);
  EXPECT_EQ(waveOutWrite(h, &b.Hdr, sizeof(WAVEHDR)), WAVERR_STILLPLAYING);
  EXPECT_EQ(waveOutUnprepareHeader(h, &b.Hdr, sizeof(WAVEHDR)), WAVERR_STILLPLAYING);
  EXPECT_EQ(waveOutClose(h), WAVERR_STILLPLAYING);
  ASSERT_EQ(waveOutReset(h), MMSYSERR_NOERROR);
  EXPECT_EQ(b.Hdr.dwFlags, WHDR_PREPARED | WHDR_DONE);
  EXPECT_EQ(waveOutUnprepareHeader(h, &b.Hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
  EXPECT_EQ(b.Hdr.dwFlags, WHDR_DONE);
  EXPECT_EQ(waveOutUnprepareHeader(h, &b.Hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
  EXPECT_EQ(waveOutClose(h), MMSYSERR_NOERROR);
}

// ------------------------------------------------------------------ output

TEST_F(WaveLoopback, OutputHeadersCompleteInOrderAsTheirFramesArePlayed) {
  TLoopbackConfig c;
  c.Outputs = {Dev("Out", 0)};  // no device buffer: done once played
  c.Inputs = {Dev("In")};
  Install(c);
  Recorder rec;
  HWAVEOUT h = OpenOut(rec, 0);
  Buffer b1(480 * 4, 1), b2(480 * 4, 2), b3(480 * 4, 3);
  Pattern16(b1, 0);
  Pattern16(b2, 1000);
  Pattern16(b3, 2000);
  Write(h, b1);
  Write(h, b2);
  Write(h, b3);
  ASSERT_TRUE(Lb->Settle());
  EXPECT_EQ(rec.Count(WOM_DONE), 0u);
  Lb->AdvanceFrames(479, 48000);
  ASSERT_TRUE(Lb->Settle());
  EXPECT_EQ(rec.Count(WOM_DONE), 0u);
  Lb->AdvanceFrames(1, 48000);
  ASSERT_TRUE(Lb->Settle());
  EXPECT_EQ(rec.Count(WOM_DONE), 1u);
  Lb->AdvanceFrames(480, 48000);
  ASSERT_TRUE(Lb->Settle());
  Lb->AdvanceFrames(480, 48000);
  ASSERT_TRUE(Lb->Settle());
  const auto done = rec.Headers(WOM_DONE);
  ASSERT_EQ(done.size(), 3u);
  EXPECT_EQ(done[0], &b1.Hdr);
  EXPECT_EQ(done[1], &b2.Hdr);
  EXPECT_EQ(done[2], &b3.Hdr);
  for (const auto& e : rec.Events()) {
    if (e.Msg == WOM_DONE) {
      EXPECT_EQ(e.Flags & (WHDR_DONE | WHDR_INQUEUE), WHDR_DONE);
    }
  }
  std::vector<char> expected(b1.Data);
  expected.insert(expected.end(), b2.Data.begin(), b2.Data.end());
  expected.insert(expected.end(), b3.Data.begin(), b3.Data.end());
  EXPECT_TRUE(SameBytes(Lb->Played(0), expected));
  EXPECT_EQ(Lb->UnderrunFrames(0), 0u);
  ASSERT_EQ(waveOutClose(h), MMSYSERR_NOERROR);
}

TEST_F(WaveLoopback, DeviceBufferCompletesHeadersAheadOfPlayback) {
  Recorder rec;
  HWAVEOUT h = OpenOut(rec);  // 1024-frame device buffer
  std::vector<std::unique_ptr<Buffer>> bs;
  for (int i = 0; i < 4; ++i) {
    bs.push_back(std::make_unique<Buffer>(512 * 4));
    Write(h, *bs.back());
  }
  ASSERT_TRUE(Lb->Settle());
  EXPECT_EQ(rec.Count(WOM_DONE), 2u);  // 1024 frames fit the device
  ASSERT_TRUE(Lb->Run(std::chrono::microseconds(512 * 1000000 / 48000 + 1), std::chrono::microseconds(500)));
  EXPECT_EQ(rec.Count(WOM_DONE), 3u);
  ASSERT_TRUE(Lb->Run(std::chrono::milliseconds(40)));
  EXPECT_EQ(rec.Count(WOM_DONE), 4u);
  EXPECT_EQ(Lb->Played(0).size(), 4u * 512 * 4);
  ASSERT_EQ(waveOutClose(h), MMSYSERR_NOERROR);
}

TEST_F(WaveLoopback, PausedOutputPlaysNothingUntilRestart) {
  Recorder rec;
  HWAVEOUT h = OpenOut(rec);
  ASSERT_EQ(waveOutPause(h), MMSYSERR_NOERROR);
  std::vector<std::unique_ptr<Buffer>> bs;
  for (int i = 0; i < 15; ++i) {
    bs.push_back(std::make_unique<Buffer>(1024 * 4));
    Pattern16(*bs.back(), i * 4096);
    Write(h, *bs.back());
  }
  ASSERT_TRUE(Lb->Run(std::chrono::milliseconds(200), std::chrono::milliseconds(5)));
  EXPECT_EQ(rec.Count(WOM_DONE), 0u);
  EXPECT_TRUE(Lb->Played(0).empty());
  ASSERT_EQ(waveOutRestart(h), MMSYSERR_NOERROR);
  ASSERT_EQ(waveOutRestart(h), MMSYSERR_NOERROR);  // not paused: no effect
  ASSERT_TRUE(Lb->Run(std::chrono::milliseconds(400), std::chrono::milliseconds(2)));
  EXPECT_EQ(rec.Count(WOM_DONE), 15u);
  // Pausing mid-stream holds the rest.
  for (auto& b : bs) Write(h, *b);
  ASSERT_TRUE(Lb->Run(std::chrono::milliseconds(50), std::chrono::milliseconds(2)));
  ASSERT_EQ(waveOutPause(h), MMSYSERR_NOERROR);
  const size_t played = Lb->Played(0).size();
  const size_t done = rec.Count(WOM_DONE);
  ASSERT_TRUE(Lb->Run(std::chrono::milliseconds(100), std::chrono::milliseconds(5)));
  EXPECT_EQ(Lb->Played(0).size(), played);
  EXPECT_EQ(rec.Count(WOM_DONE), done);
  ASSERT_EQ(waveOutRestart(h), MMSYSERR_NOERROR);
  ASSERT_TRUE(Lb->Run(std::chrono::milliseconds(400), std::chrono::milliseconds(2)));
  EXPECT_EQ(rec.Count(WOM_DONE), 30u);
  // Everything written was played once, in order, without a gap.
  std::vector<char> expected;
  for (int r = 0; r < 2; ++r)
    for (auto& b : bs) expected.insert(expected.end(), b->Data.begin(), b->Data.end());
  EXPECT_TRUE(SameBytes(Lb->Played(0), expected));
  ASSERT_EQ(waveOutClose(h), MMSYSERR_NOERROR);
}

TEST_F(WaveLoopback, ResetReturnsEveryQueuedHeaderBeforeItReturns) {
  Recorder rec;
  HWAVEOUT h = OpenOut(rec);
  std::vector<std::unique_ptr<Buffer>> bs;
  for (int i = 0; i < 8; ++i) {
    bs.push_back(std::make_unique<Buffer>(1024 * 4, static_cast<DWORD_PTR>(i)));
    Write(h, *bs.back());
  }
  ASSERT_TRUE(Lb->Run(std::chrono::milliseconds(30)));
  ASSERT_EQ(waveOutReset(h), MMSYSERR_NOERROR);
  // No settling: the reset alone guarantees it.
  const auto done = rec.Headers(WOM_DONE);
  ASSERT_EQ(done.size(), 8u);
  for (size_t i = 0; i < done.size(); ++i) {
    EXPECT_EQ(done[i], &bs[i]->Hdr);
    EXPECT_EQ(bs[i]->Hdr.dwFlags, WHDR_PREPARED | WHDR_DONE);
  }
  // The reset keeps the device playing (it was not paused): new headers play.
  Write(h, *bs[0]);
  ASSERT_TRUE(Lb->Run(std::chrono::milliseconds(30)));
  EXPECT_EQ(rec.Count(WOM_DONE), 9u);
  ASSERT_EQ(waveOutClose(h), MMSYSERR_NOERROR);
  EXPECT_EQ(rec.Events().back().Msg, WOM_CLOSE);
}

// ------------------------------------------------------------------- input

TEST_F(WaveLoopback, InputFillsHeadersInOrderWithWholeFramesOfTheSignal) {
  // Each sample tells its frame and channel: left = frame, right = frame + 1.
  Lb->SetInputSignal(0, [](const kv::TALWaveFormatExtensible& f, uint64_t first, uint8_t* out, size_t frames) {
    ASSERT_EQ(f.Format.nBlockAlign, 4);
    auto* s = reinterpret_cast<int16_t*>(out);
    for (size_t i = 0; i < frames; ++i) {
      s[2 * i] = static_cast<int16_t>(first + i);
      s[2 * i + 1] = static_cast<int16_t>(first + i + 1);
    }
  });
  Recorder rec;
  HWAVEIN h = OpenIn(rec);
  Buffer b1(1000 * 4 + 3), b2(1000 * 4 + 3), b3(1000 * 4 + 3);  // not a whole number of frames
  Add(h, b1);
  Add(h, b2);
  Add(h, b3);
  ASSERT_TRUE(Lb->Run(std::chrono::milliseconds(100)));
  EXPECT_EQ(rec.Count(WIM_DATA), 0u);  // not started
  ASSERT_EQ(waveInStart(h), MMSYSERR_NOERROR);
  ASSERT_TRUE(Lb->Run(std::chrono::microseconds(2000 * 1000000 / 48000 + 1), std::chrono::microseconds(500)));
  const auto ev = rec.Events();
  ASSERT_EQ(rec.Count(WIM_DATA), 2u);
  EXPECT_EQ(ev[1].Hdr, &b1.Hdr);
  EXPECT_EQ(ev[2].Hdr, &b2.Hdr);
  EXPECT_EQ(ev[1].Recorded, 4000u);
  EXPECT_EQ(ev[1].Flags & (WHDR_DONE | WHDR_INQUEUE), WHDR_DONE);
  for (const Buffer* b : {&b1, &b2}) {
    const int base = b == &b1 ? 0 : 1000;
    const auto* s = reinterpret_cast<const int16_t*>(b->Data.data());
    for (int i = 0; i < 1000; ++i) {
      ASSERT_EQ(s[2 * i], base + i) << i;
      ASSERT_EQ(s[2 * i + 1], base + i + 1) << i;
    }
  }
  // Reset: the partly filled header comes back with what it holds, in order.
  ASSERT_TRUE(Lb->Run(std::chrono::microseconds(250 * 1000000 / 48000), std::chrono::microseconds(500)));
  ASSERT_EQ(waveInReset(h), MMSYSERR_NOERROR);
  const auto after = rec.Events();
  ASSERT_EQ(after.size(), 4u);
  EXPECT_EQ(after[3].Hdr, &b3.Hdr);
  EXPECT_EQ(after[3].Recorded % 4, 0u);
  EXPECT_GE(after[3].Recorded, 4u * 250 - 4 * 48);
  EXPECT_LE(after[3].Recorded, 4u * 250);
  // Reset stopped the input: a new header waits for the next start.
  Add(h, b1);
  ASSERT_TRUE(Lb->Run(std::chrono::milliseconds(60)));
  EXPECT_EQ(rec.Count(WIM_DATA), 3u);
  ASSERT_EQ(waveInStart(h), MMSYSERR_NOERROR);
  ASSERT_TRUE(Lb->Run(std::chrono::milliseconds(30)));
  EXPECT_EQ(rec.Count(WIM_DATA), 4u);
  ASSERT_EQ(waveInClose(h), MMSYSERR_NOERROR);
  EXPECT_EQ(rec.Events().back().Msg, WIM_CLOSE);
}

// An input with no header queued captures on and lets the frames go; the
// count says how many, and the next header starts at the newest frame, so
// the count plus the header's first frame index is every frame captured.
TEST_F(WaveLoopback, FramesCapturedWithNoHeaderQueuedAreCountedAndSkipped) {
  Lb->SetInputSignal(0, [](const kv::TALWaveFormatExtensible&, uint64_t first, uint8_t* out, size_t frames) {
    auto* s = reinterpret_cast<int16_t*>(out);
    for (size_t i = 0; i < frames; ++i) s[2 * i] = s[2 * i + 1] = static_cast<int16_t>(first + i);
  });
  const auto overrun = [](HWAVEIN h) {
    WAVESTREAMINFO i;
    EXPECT_EQ(waveInGetStreamInfo(h, &i, sizeof i), MMSYSERR_NOERROR);
    return i.Overrun;
  };
  Recorder rec;
  HWAVEIN h = OpenIn(rec);
  Buffer b1(1000 * 4), b2(1000 * 4);
  Add(h, b1);
  ASSERT_EQ(waveInStart(h), MMSYSERR_NOERROR);
  // The header takes frames 0..999; then nothing is queued for 2000 frames.
  ASSERT_TRUE(Lb->Run(std::chrono::microseconds(int64_t{3000} * 1000000 / 48000), std::chrono::microseconds(500)));
  ASSERT_TRUE(Lb->Settle());
  ASSERT_EQ(rec.Count(WIM_DATA), 1u);
  EXPECT_LE(overrun(h), 2000u);  // counted as each read of 10 ms ends
  EXPECT_GE(overrun(h), 2000u - 480);
  // A header cuts the read in flight short: every frame so far is counted.
  Add(h, b2);
  ASSERT_TRUE(Lb->Settle());
  EXPECT_EQ(overrun(h), 2000u);
  ASSERT_TRUE(Lb->Run(std::chrono::microseconds(1000 * 1000000 / 48000 + 1), std::chrono::microseconds(500)));
  ASSERT_TRUE(Lb->Settle());
  ASSERT_EQ(rec.Count(WIM_DATA), 2u);
  const auto* s1 = reinterpret_cast<const int16_t*>(b1.Data.data());
  const auto* s2 = reinterpret_cast<const int16_t*>(b2.Data.data());
  EXPECT_EQ(s1[0], 0);
  EXPECT_EQ(s1[2 * 999], 999);
  EXPECT_EQ(s2[0], 3000);  // the newest frame when the header came
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(s2[2 * i], 3000 + i) << i;
  EXPECT_EQ(overrun(h), 2000u);  // a header queued in time loses nothing
  ASSERT_EQ(waveInReset(h), MMSYSERR_NOERROR);
  EXPECT_EQ(overrun(h), 0u);
  ASSERT_EQ(waveInClose(h), MMSYSERR_NOERROR);
}

// ------------------------------------------------ captures that lose frames

// A counting signal: frame n holds n (mod 2^16) on both channels.
void CountFrames(const kv::TALWaveFormatExtensible&, uint64_t AFirst, uint8_t* AOut, size_t AFrames) {
  auto* s = reinterpret_cast<int16_t*>(AOut);
  for (size_t i = 0; i < AFrames; ++i) s[2 * i] = s[2 * i + 1] = static_cast<int16_t>(AFirst + i);
}

// The frame number of frame i of a header filled with CountFrames.
int FrameAt(const Buffer& AHeader, size_t i) {
  return reinterpret_cast<const int16_t*>(AHeader.Data.data())[2 * i];
}

// Frames the capture lost between two headers mark the header that takes
// the first frame after them (WHDR_GAP), and that header holds only frames
// that followed the loss; the headers before and after count on unmarked.
// Each case loses frames its own way between the first header (frames
// 0..999) and the second: frames let go while no header was queued, or
// frames the device's server dropped (a transfer that reports the loss),
// with the second header half filled or still empty.
TEST_F(WaveLoopback, TheHeaderAfterLostFramesIsMarkedAndHoldsOnlyWhatFollows) {
  const struct {
    const char* Name;
    std::function<void(HWAVEIN, Buffer&, Buffer&)> Lose;  // with the first header queued and done
    int SecondStarts;    // the second header's first frame
    uint64_t LetGo;      // frames read and let go (Overrun)
  } cases[] = {
      {"no header queued for 2000 frames",
       [this](HWAVEIN h, Buffer& b2, Buffer& b3) {
         Lb->AdvanceFrames(2000, 48000);
         ASSERT_TRUE(Lb->Settle());
         Add(h, b2);
         Add(h, b3);
       },
       3000, 2000},
      {"the server drops 700 frames with the second header half filled",
       [this](HWAVEIN h, Buffer& b2, Buffer& b3) {
         Add(h, b2);
         Add(h, b3);
         Lb->AdvanceFrames(500, 48000);
         ASSERT_TRUE(Lb->Settle());
         Lb->DropInputFrames(0, 700);
         ASSERT_TRUE(Lb->Settle());
       },
       2200, 500},
      {"the server drops 300 frames before the second header takes any",
       [this](HWAVEIN h, Buffer& b2, Buffer& b3) {
         Add(h, b2);
         Add(h, b3);
         Lb->DropInputFrames(0, 300);
         ASSERT_TRUE(Lb->Settle());
       },
       1300, 0},
  };
  Lb->SetInputSignal(0, CountFrames);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Recorder rec;
    HWAVEIN h = OpenIn(rec);
    Buffer b1(1000 * 4), b2(1000 * 4), b3(1000 * 4);
    Add(h, b1);
    const int64_t start = Lb->Now();
    ASSERT_EQ(waveInStart(h), MMSYSERR_NOERROR);
    Lb->AdvanceFrames(1000, 48000);
    ASSERT_TRUE(Lb->Settle());
    ASSERT_EQ(rec.Count(WIM_DATA), 1u);
    c.Lose(h, b2, b3);
    // Up to the third header's last frame.
    Lb->Advance(start + TWaveLoopback::FrameTicks(static_cast<uint64_t>(c.SecondStarts) + 2000, 48000) - Lb->Now());
    ASSERT_TRUE(Lb->Settle());
    const auto ev = rec.Events();
    ASSERT_EQ(rec.Count(WIM_DATA), 3u);
    std::vector<DWORD> flags;
    for (const auto& e : ev)
      if (e.Msg == WIM_DATA) flags.push_back(e.Flags);
    EXPECT_EQ(flags[0] & WHDR_GAP, 0u);
    EXPECT_EQ(flags[1] & WHDR_GAP, WHDR_GAP);
    EXPECT_EQ(flags[2] & WHDR_GAP, 0u);
    // Every header counts on without a break inside it.
    for (const Buffer* b : {&b1, &b2, &b3})
      for (size_t i = 1; i < 1000; ++i) ASSERT_EQ(static_cast<int16_t>(FrameAt(*b, i) - FrameAt(*b, i - 1)), 1) << i;
    EXPECT_EQ(FrameAt(b1, 0), 0);
    EXPECT_EQ(FrameAt(b2, 0), c.SecondStarts);
    EXPECT_EQ(FrameAt(b3, 0), c.SecondStarts + 1000);
    WAVESTREAMINFO info;
    ASSERT_EQ(waveInGetStreamInfo(h, &info, sizeof info), MMSYSERR_NOERROR);
    EXPECT_EQ(info.Gaps, 1u);
    EXPECT_EQ(info.Overrun, c.LetGo);
    ASSERT_EQ(waveInReset(h), MMSYSERR_NOERROR);
    ASSERT_EQ(waveInClose(h), MMSYSERR_NOERROR);
  }
}

// Nothing came before the first header to take frames after a start, so
// frames let go before it mark nothing, also after a reset; a header queued
// again loses its mark.
TEST_F(WaveLoopback, TheFirstHeaderOfACaptureIsNeverMarked) {
  Lb->SetInputSignal(0, CountFrames);
  Recorder rec;
  HWAVEIN h = OpenIn(rec);
  Buffer b1(1000 * 4), b2(1000 * 4);
  ASSERT_EQ(waveInStart(h), MMSYSERR_NOERROR);
  Lb->AdvanceFrames(500, 48000);  // started with no header queued
  ASSERT_TRUE(Lb->Settle());
  Add(h, b1);
  Lb->AdvanceFrames(1000, 48000);
  ASSERT_TRUE(Lb->Settle());
  Lb->AdvanceFrames(500, 48000);  // then a loss: b2 is marked
  ASSERT_TRUE(Lb->Settle());
  Add(h, b2);
  Lb->AdvanceFrames(1000, 48000);
  ASSERT_TRUE(Lb->Settle());
  ASSERT_EQ(rec.Count(WIM_DATA), 2u);
  EXPECT_EQ(b1.Hdr.dwFlags & WHDR_GAP, 0u);
  EXPECT_EQ(FrameAt(b1, 0), 500);
  EXPECT_EQ(b2.Hdr.dwFlags & WHDR_GAP, WHDR_GAP);
  // Queued again, b2 is no longer marked; after a reset and a start, frames
  // let go before it are no loss either.
  ASSERT_EQ(waveInReset(h), MMSYSERR_NOERROR);
  WAVESTREAMINFO info;
  ASSERT_EQ(waveInGetStreamInfo(h, &info, sizeof info), MMSYSERR_NOERROR);
  EXPECT_EQ(info.Gaps, 0u);
  ASSERT_EQ(waveInStart(h), MMSYSERR_NOERROR);
  Lb->AdvanceFrames(300, 48000);
  ASSERT_TRUE(Lb->Settle());
  Add(h, b2);
  EXPECT_EQ(b2.Hdr.dwFlags & WHDR_GAP, 0u);
  Lb->AdvanceFrames(1000, 48000);
  ASSERT_TRUE(Lb->Settle());
  ASSERT_EQ(rec.Count(WIM_DATA), 3u);
  EXPECT_EQ(b2.Hdr.dwFlags & WHDR_GAP, 0u);
  ASSERT_EQ(waveInGetStreamInfo(h, &info, sizeof info), MMSYSERR_NOERROR);
  EXPECT_EQ(info.Gaps, 0u);
  ASSERT_EQ(waveInReset(h), MMSYSERR_NOERROR);
  ASSERT_EQ(waveInClose(h), MMSYSERR_NOERROR);
}

// A device lost in the middle of a header and found back: the header after
// the loss holds only the silence recorded without the device, the header
// after its return only what the device captured again, and both are
// marked; the others are not.
TEST_F(WaveLoopback, TheHeadersAfterADeviceIsLostAndAfterItComesBackAreMarked) {
  Lb->SetInputSignal(0, [](const kv::TALWaveFormatExtensible&, uint64_t, uint8_t* out, size_t frames) {
    std::memset(out, 0x11, frames * 4);
  });
  Recorder rec;
  HWAVEIN h = OpenIn(rec, 0);
  std::vector<std::unique_ptr<Buffer>> bs;
  for (int i = 0; i < 80; ++i) {  // 800 ms
    bs.push_back(std::make_unique<Buffer>(480 * 4));
    Add(h, *bs.back());
  }
  ASSERT_EQ(waveInStart(h), MMSYSERR_NOERROR);
  ASSERT_TRUE(Lb->Run(std::chrono::milliseconds(25)));  // two headers, the third half filled
  Lb->FailDevice(WaveDirection::Input, 0);
  ASSERT_TRUE(Lb->Run(std::chrono::milliseconds(100)));
  Lb->FailDevice(WaveDirection::Input, 0, false);
  ASSERT_TRUE(Lb->Run(std::chrono::milliseconds(500), std::chrono::milliseconds(5)));
  WAVESTREAMINFO info;
  ASSERT_EQ(waveInGetStreamInfo(h, &info, sizeof info), MMSYSERR_NOERROR);
  ASSERT_EQ(info.Recoveries, 1u);
  std::string kinds;  // per header in order: S signal, Z silence, M both; lower case when marked
  for (const auto& e : rec.Events()) {
    if (e.Msg != WIM_DATA) continue;
    const auto* p = reinterpret_cast<const uint8_t*>(e.Hdr->lpData);
    const bool any0 = std::any_of(p, p + 480 * 4, [](uint8_t c) { return c == 0; });
    const bool any11 = std::any_of(p, p + 480 * 4, [](uint8_t c) { return c == 0x11; });
    const char k = any0 && any11 ? 'M' : any0 ? 'Z' : 'S';
    kinds += (e.Flags & WHDR_GAP) ? static_cast<char>(std::tolower(k)) : k;
  }
  // Signal, then silence from a marked header on, then signal again from
  // a marked header on; no header mixes the two.
  const size_t lost = kinds.find_first_not_of('S');
  ASSERT_NE(lost, std::string::npos) << kinds;
  EXPECT_EQ(lost, 2u) << kinds;
  const size_t back = kinds.find_first_not_of('Z', lost + 1);
  ASSERT_NE(back, std::string::npos) << kinds;
  EXPECT_EQ(kinds.substr(lost, 1), "z") << kinds;
  EXPECT_EQ(kinds.substr(back, 1), "s") << kinds;
  EXPECT_EQ(kinds.find_first_not_of('S', back + 1), std::string::npos) << kinds;
  EXPECT_EQ(info.Gaps, 2u);
  ASSERT_EQ(waveInReset(h), MMSYSERR_NOERROR);
  ASSERT_EQ(waveInClose(h), MMSYSERR_NOERROR);
}

TEST_F(WaveLoopback, CloseWithQueuedInputHeadersAnswersStillPlaying) {
  Recorder rec;
  HWAVEIN h = OpenIn(rec);
  Buffer b(4096);
  Add(h, b);
  EXPECT_EQ(waveInUnprepareHeader(h, &b.Hdr, sizeof(WAVEHDR)), WAVERR_STILLPLAYING);
  EXPECT_EQ(waveInClose(h), WAVERR_STILLPLAYING);
  ASSERT_EQ(waveInReset(h), MMSYSERR_NOERROR);
  EXPECT_EQ(b.Hdr.dwBytesRecorded, 0u);
  EXPECT_EQ(waveInUnprepareHeader(h, &b.Hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
  EXPECT_EQ(waveInClose(h), MMSYSERR_NOERROR);
}

// ------------------------------------------------------------- pair mode

struct PairCase {
  const char* Name;
  uint16_t OutBits;
  uint16_t InBits;
  uint16_t InChannels;
};

class WaveLoopbackPair : public WaveLoopback, public ::testing::WithParamInterface<PairCase> {};

// Reads sample c of frame f of a capture as a left-aligned 32-bit value.
int64_t Sample(const std::vector<char>& AData, uint16_t ABits, uint16_t AChannels, size_t f, int c) {
  const auto* p = reinterpret_cast<const uint8_t*>(AData.data()) + (f * AChannels + c) * (ABits / 8);
  uint32_t v = 0;
  for (int i = 0; i < ABits / 8; ++i) v |= static_cast<uint32_t>(p[i]) << (32 - ABits + 8 * i);
  if (ABits == 8) v ^= 0x80000000u;
  return static_cast<int32_t>(v);
}

TEST_P(WaveLoopbackPair, OutputReturnsOnTheInputAfterTheDelay) {
  const PairCase& pc = GetParam();
  constexpr uint32_t kRate = 48000;
  constexpr size_t kDelay = 480;  // 10 ms
  Lb->Pair(0, 0, std::chrono::milliseconds(10));
  Recorder outRec, inRec;
  HWAVEOUT ho = OpenOut(outRec, 0, kRate, pc.OutBits);
  HWAVEIN hi = nullptr;
  const auto fi = MakeFormat(kRate, pc.InBits, pc.InChannels);
  ASSERT_EQ(waveInOpen(&hi, 0, &fi, &Recorder::CALLBACK_In, inRec.Instance(), kLoopbackOpenFlags), MMSYSERR_NOERROR);
  // Output: a sine of 1 kHz at half scale on the left, its negative on the right.
  constexpr size_t kFrames = 2400;
  Buffer out(kFrames * 2 * pc.OutBits / 8);
  std::vector<int64_t> ref(kFrames);  // left sample, left-aligned 32 bits
  for (size_t f = 0; f < kFrames; ++f) {
    const long double x = 0.5L * std::sin(2.0L * 3.14159265358979323846L * 1000.0L * f / kRate);
    const int64_t full = int64_t{1} << (pc.OutBits - 1);
    const int64_t v = static_cast<int64_t>(std::nearbyint(x * static_cast<long double>(full - 1)));
    for (int c = 0; c < 2; ++c) {
      const int64_t s = c == 0 ? v : -v;
      const uint32_t u = static_cast<uint32_t>(static_cast<int32_t>(s << (32 - pc.OutBits))) ^ (pc.OutBits == 8 ? 0x80000000u : 0);
      uint8_t* p = reinterpret_cast<uint8_t*>(out.Data.data()) + (f * 2 + c) * (pc.OutBits / 8);
      for (int i = 0; i < pc.OutBits / 8; ++i) p[i] = static_cast<uint8_t>(u >> (32 - pc.OutBits + 8 * i));
    }
    ref[f] = v << (32 - pc.OutBits);
  }
  std::vector<std::unique_ptr<Buffer>> ins;
  for (int i = 0; i < 4; ++i) {
    ins.push_back(std::make_unique<Buffer>(1024 * pc.InChannels * pc.InBits / 8));
    Add(hi, *ins.back());
  }
  ASSERT_EQ(waveInStart(hi), MMSYSERR_NOERROR);
  Write(ho, out);
  ASSERT_TRUE(Lb->Run(std::chrono::milliseconds(90), std::chrono::microseconds(500)));
  ASSERT_EQ(inRec.Count(WIM_DATA), 4u);
  std::vector<char> cap;
  for (auto& b : ins) cap.insert(cap.end(), b->Data.begin(), b->Data.end());
  const int shift = 32 - pc.InBits;
  for (size_t f = 0; f < 4096; ++f) {
    const bool sounding = f >= kDelay && f < kDelay + kFrames;
    const int64_t left = sounding ? (ref[f - kDelay] >> shift) << shift : 0;
    ASSERT_EQ(Sample(cap, pc.InBits, pc.InChannels, f, 0), left) << "frame " << f;
    if (pc.InChannels == 2) {
      const int64_t right = sounding ? ((-ref[f - kDelay]) >> shift) << shift : 0;
      ASSERT_EQ(Sample(cap, pc.InBits, 2, f, 1), right) << "frame " << f;
    }
  }
  ASSERT_EQ(waveOutClose(ho), MMSYSERR_NOERROR);
  ASSERT_EQ(waveInReset(hi), MMSYSERR_NOERROR);
  ASSERT_EQ(waveInClose(hi), MMSYSERR_NOERROR);
}

INSTANTIATE_TEST_SUITE_P(Table, WaveLoopbackPair,
                         ::testing::Values(PairCase{"Same16", 16, 16, 2}, PairCase{"Out16In24", 16, 24, 2},
                                           PairCase{"Out24In16", 24, 16, 2}, PairCase{"Out8In32", 8, 32, 2},
                                           PairCase{"StereoToMono", 16, 16, 1}),
                         [](const ::testing::TestParamInfo<PairCase>& i) { return std::string(i.param.Name); });

TEST_F(WaveLoopback, PairedInputAtAnotherRateTakesTheFrameSoundingAtEachInstant) {
  Lb->Pair(0, 0, std::chrono::nanoseconds(0));
  Recorder outRec, inRec;
  HWAVEOUT ho = OpenOut(outRec, 0, 44100, 16);
  HWAVEIN hi = OpenIn(inRec, 0, 48000, 16);
  Buffer out(4410 * 4);  // 100 ms, left = 1 + frame number
  auto* o = reinterpret_cast<int16_t*>(out.Data.data());
  for (int f = 0; f < 4410; ++f) o[2 * f] = o[2 * f + 1] = static_cast<int16_t>(1 + f);
  Buffer in(4096 * 4);
  Add(hi, in);
  ASSERT_EQ(waveInStart(hi), MMSYSERR_NOERROR);
  Write(ho, out);
  ASSERT_TRUE(Lb->Run(std::chrono::milliseconds(90), std::chrono::microseconds(500)));
  ASSERT_EQ(inRec.Count(WIM_DATA), 1u);
  // Input frame j starts at j / 48000 s; the output frame sounding then is
  // floor(j * 44100 / 48000) = floor(j * 147 / 160).
  const auto* c = reinterpret_cast<const int16_t*>(in.Data.data());
  for (int j = 0; j < 4096; ++j) ASSERT_EQ(c[2 * j], 1 + j * 147 / 160) << j;
  ASSERT_EQ(waveOutClose(ho), MMSYSERR_NOERROR);
  ASSERT_EQ(waveInClose(hi), MMSYSERR_NOERROR);
}

// Six seconds of a counting signal at 8 kHz through the pair: the output
// device's buffer and what the input hears are kept for seconds at most, so
// both are reused many times over; every frame still comes back whole and in
// its place, 10 ms later.  A device that keeps no record of what it played
// answers an empty record.
TEST_F(WaveLoopback, LongPairRunsReturnEveryFrameAfterTheDelay) {
  TLoopbackConfig config = DefaultLoopbackConfig();
  config.Outputs[0].RecordPlayed = false;
  config.Outputs[0].BufferFrames = 700;  // not a divisor of the blocks: the device's buffer wraps mid-block
  Install(config);
  constexpr uint32_t kRate = 8000;
  constexpr int kDelay = 80;     // 10 ms
  constexpr int kBlock = 800;    // frames per header, both ways
  constexpr int kBlocks = 60;    // 6 s
  Lb->Pair(0, 0, std::chrono::milliseconds(10));
  Recorder outRec, inRec;
  HWAVEOUT ho = OpenOut(outRec, 0, kRate, 16);
  HWAVEIN hi = OpenIn(inRec, 0, kRate, 16);
  // Output frame k: left 1 + k mod 30000, right its negative.
  auto value = [](int k) { return static_cast<int16_t>(1 + k % 30000); };
  std::vector<std::unique_ptr<Buffer>> outs, ins;
  for (int b = 0; b < kBlocks; ++b) {
    outs.push_back(std::make_unique<Buffer>(kBlock * 4));
    auto* o = reinterpret_cast<int16_t*>(outs.back()->Data.data());
    for (int f = 0; f < kBlock; ++f) {
      o[2 * f] = value(b * kBlock + f);
      o[2 * f + 1] = static_cast<int16_t>(-value(b * kBlock + f));
    }
    ins.push_back(std::make_unique<Buffer>(kBlock * 4));
    Add(hi, *ins.back());
  }
  ASSERT_EQ(waveInStart(hi), MMSYSERR_NOERROR);
  for (auto& b : outs) Write(ho, *b);
  ASSERT_TRUE(Lb->Run(std::chrono::milliseconds(6000 + 20), std::chrono::milliseconds(10)));
  ASSERT_EQ(inRec.Count(WIM_DATA), static_cast<size_t>(kBlocks));
  for (int b = 0; b < kBlocks; ++b) {
    const auto* c = reinterpret_cast<const int16_t*>(ins[b]->Data.data());
    for (int f = 0; f < kBlock; ++f) {
      const int k = b * kBlock + f - kDelay;
      const int16_t left = k >= 0 ? value(k) : 0;
      ASSERT_EQ(c[2 * f], left) << "frame " << b * kBlock + f;
      ASSERT_EQ(c[2 * f + 1], static_cast<int16_t>(-left)) << "frame " << b * kBlock + f;
    }
  }
  EXPECT_TRUE(Lb->Played(0).empty());
  EXPECT_EQ(Lb->UnderrunFrames(0), 160u);  // the 20 ms run beyond the signal
  ASSERT_EQ(waveOutClose(ho), MMSYSERR_NOERROR);
  ASSERT_EQ(waveInReset(hi), MMSYSERR_NOERROR);
  ASSERT_EQ(waveInClose(hi), MMSYSERR_NOERROR);
}

// ------------------------------------------------------------------ faults

TEST_F(WaveLoopback, EveryCallCanAnswerAnInjectedCodeOnceOrAlways) {
  Recorder rec;
  HWAVEOUT ho = OpenOut(rec);
  HWAVEIN hi = OpenIn(rec);
  const auto f = MakeFormat(48000, 16, 2);
  Buffer b(4096);
  WAVEOUTCAPSW oc{};
  WAVEINCAPSW ic{};
  HWAVEOUT ho2 = nullptr;
  HWAVEIN hi2 = nullptr;
  HWAVEOPEN started = nullptr;
  // Each call with valid arguments; the fault answers instead.
  const std::vector<std::pair<WaveCall, std::function<MMRESULT()>>> calls = {
      {WaveCall::OutGetNumDevs, [] { return waveOutGetNumDevs(); }},
      {WaveCall::OutGetDevCaps, [&] { return waveOutGetDevCapsW(0, &oc, sizeof(oc)); }},
      {WaveCall::OutOpen, [&] { return waveOutOpen(&ho2, 0, &f, &Recorder::CALLBACK_Out, rec.Instance(), kLoopbackOpenFlags); }},
      {WaveCall::OutPause, [&] { return waveOutPause(ho); }},
      {WaveCall::OutRestart, [&] { return waveOutRestart(ho); }},
      {WaveCall::OutPrepareHeader, [&] { return waveOutPrepareHeader(ho, &b.Hdr, sizeof(WAVEHDR)); }},
      {WaveCall::OutUnprepareHeader, [&] { return waveOutUnprepareHeader(ho, &b.Hdr, sizeof(WAVEHDR)); }},
      {WaveCall::OutWrite, [&] { return waveOutWrite(ho, &b.Hdr, sizeof(WAVEHDR)); }},
      {WaveCall::OutReset, [&] { return waveOutReset(ho); }},
      {WaveCall::OutClose, [&] { return waveOutClose(ho); }},
      {WaveCall::InGetNumDevs, [] { return waveInGetNumDevs(); }},
      {WaveCall::InGetDevCaps, [&] { return waveInGetDevCapsW(0, &ic, sizeof(ic)); }},
      {WaveCall::InOpen, [&] { return waveInOpen(&hi2, 0, &f, &Recorder::CALLBACK_In, rec.Instance(), kLoopbackOpenFlags); }},
      {WaveCall::InStart, [&] { return waveInStart(hi); }},
      {WaveCall::InPrepareHeader, [&] { return waveInPrepareHeader(hi, &b.Hdr, sizeof(WAVEHDR)); }},
      {WaveCall::InUnprepareHeader, [&] { return waveInUnprepareHeader(hi, &b.Hdr, sizeof(WAVEHDR)); }},
      {WaveCall::InAddBuffer, [&] { return waveInAddBuffer(hi, &b.Hdr, sizeof(WAVEHDR)); }},
      {WaveCall::InReset, [&] { return waveInReset(hi); }},
      {WaveCall::InClose, [&] { return waveInClose(hi); }},
      {WaveCall::OutOpenStart, [&] { return waveOutOpenStart(&started, 0, &f, kLoopbackOpenFlags); }},
      {WaveCall::OutOpenTake, [&] { return waveOutOpenTake(nullptr, &ho2, &Recorder::CALLBACK_Out, rec.Instance()); }},
      {WaveCall::InOpenStart, [&] { return waveInOpenStart(&started, 0, &f, kLoopbackOpenFlags); }},
      {WaveCall::InOpenTake, [&] { return waveInOpenTake(nullptr, &hi2, &Recorder::CALLBACK_In, rec.Instance()); }},
  };
  ASSERT_EQ(calls.size(), static_cast<size_t>(kWaveCallCount));
  const MMRESULT codes[] = {MMSYSERR_ALLOCATED, MMSYSERR_NODRIVER, MMSYSERR_NOMEM, WAVERR_BADFORMAT};
  size_t k = 0;
  for (const auto& [call, run] : calls) {
    SCOPED_TRACE(WaveCallName(call));
    const MMRESULT code = codes[k++ % 4];
    Lb->FailCall(call, code, TFaultMode::Once);
    Lb->ClearCalls();
    EXPECT_EQ(run(), code);
    const auto log = Lb->Calls();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].Call, call);
    EXPECT_EQ(log[0].Result, code);
    Lb->FailCall(call, code, TFaultMode::Always);
    EXPECT_EQ(run(), code);
    EXPECT_EQ(run(), code);
    Lb->ClearFaults();
  }
  // Nothing ran: the header is untouched and both handles are still open.
  EXPECT_EQ(b.Hdr.dwFlags, 0u);
  EXPECT_EQ(ho2, nullptr);
  EXPECT_EQ(hi2, nullptr);
  EXPECT_EQ(started, nullptr);
  EXPECT_EQ(Lb->OpenAttempts(), 2);  // the two handles' own
  EXPECT_EQ(waveOutClose(ho), MMSYSERR_NOERROR);
  EXPECT_EQ(waveInClose(hi), MMSYSERR_NOERROR);
}

TEST_F(WaveLoopback, CallLogTellsCallsAnswersHandlesAndFlags) {
  Recorder rec;
  ASSERT_EQ(waveOutGetNumDevs(), 1u);
  HWAVEOUT h = OpenOut(rec, 0);
  Buffer b(4096);
  Write(h, b);
  ASSERT_EQ(waveOutReset(h), MMSYSERR_NOERROR);
  ASSERT_EQ(waveOutUnprepareHeader(h, &b.Hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
  ASSERT_EQ(waveOutClose(h), MMSYSERR_NOERROR);
  EXPECT_EQ(waveOutClose(h), MMSYSERR_INVALHANDLE);
  const std::vector<WaveCall> expected = {WaveCall::OutGetNumDevs,      WaveCall::OutOpen,  WaveCall::OutPrepareHeader,
                                          WaveCall::OutWrite,           WaveCall::OutReset, WaveCall::OutUnprepareHeader,
                                          WaveCall::OutClose,           WaveCall::OutClose};
  EXPECT_EQ(Lb->CallSequence(), expected);
  const auto log = Lb->Calls();
  EXPECT_EQ(log[0].Result, 1u);
  EXPECT_EQ(log[1].Flags, kLoopbackOpenFlags);
  EXPECT_EQ(log[1].DeviceId, 0u);
  EXPECT_EQ(log[1].Handle, reinterpret_cast<uintptr_t>(h));
  EXPECT_EQ(log[3].Header, &b.Hdr);
  EXPECT_EQ(log[6].Result, MMSYSERR_NOERROR);
  EXPECT_EQ(log[7].Result, MMSYSERR_INVALHANDLE);
}

TEST_F(WaveLoopback, OutputKeepsCompletingAfterADeviceErrorAndRecovers) {
  Recorder rec;
  HWAVEOUT h = OpenOut(rec, 0);
  std::vector<std::unique_ptr<Buffer>> bs;
  for (int i = 0; i < 10; ++i) {
    bs.push_back(std::make_unique<Buffer>(1024 * 4));
    Write(h, *bs.back());
  }
  ASSERT_TRUE(Lb->Run(std::chrono::milliseconds(30)));
  const size_t before = rec.Count(WOM_DONE);
  Lb->FailDevice(WaveDirection::Output, 0);
  const size_t playedAtFailure = Lb->Played(0).size();
  // The headers go on completing at the device's pace, played as nothing.
  ASSERT_TRUE(Lb->Run(std::chrono::milliseconds(250)));
  EXPECT_EQ(rec.Count(WOM_DONE), 10u);
  EXPECT_GT(rec.Count(WOM_DONE), before);
  EXPECT_EQ(Lb->Played(0).size(), playedAtFailure);
  // The device comes back: after the recovery interval new headers play.
  Lb->FailDevice(WaveDirection::Output, 0, false);
  for (int i = 0; i < 10; ++i) Write(h, *bs[static_cast<size_t>(i)]);
  ASSERT_TRUE(Lb->Run(std::chrono::milliseconds(300)));
  EXPECT_EQ(rec.Count(WOM_DONE), 20u);
  EXPECT_GT(Lb->Played(0).size(), playedAtFailure);
  ASSERT_EQ(waveOutClose(h), MMSYSERR_NOERROR);
}

TEST_F(WaveLoopback, InputReturnsSilenceAfterADeviceErrorNeverHoldingHeaders) {
  Lb->SetInputSignal(0, [](const kv::TALWaveFormatExtensible&, uint64_t, uint8_t* out, size_t frames) {
    std::memset(out, 0x11, frames * 4);
  });
  Recorder rec;
  HWAVEIN h = OpenIn(rec, 0);
  std::vector<std::unique_ptr<Buffer>> bs;
  for (int i = 0; i < 6; ++i) {
    bs.push_back(std::make_unique<Buffer>(480 * 4));
    Add(h, *bs.back());
  }
  ASSERT_EQ(waveInStart(h), MMSYSERR_NOERROR);
  ASSERT_TRUE(Lb->Run(std::chrono::milliseconds(20)));
  ASSERT_EQ(rec.Count(WIM_DATA), 2u);
  Lb->FailDevice(WaveDirection::Input, 0);
  ASSERT_TRUE(Lb->Run(std::chrono::milliseconds(45)));
  ASSERT_EQ(rec.Count(WIM_DATA), 6u);
  const auto ev = rec.Events();
  for (const auto& e : ev) {
    if (e.Msg == WIM_DATA) {
      EXPECT_EQ(e.Recorded, 480u * 4);
    }
  }
  // The last header was recorded wholly after the failure: silence.
  EXPECT_TRUE(std::all_of(bs[5]->Data.begin(), bs[5]->Data.end(), [](char c) { return c == 0; }));
  EXPECT_EQ(static_cast<uint8_t>(bs[0]->Data[0]), 0x11);
  ASSERT_EQ(waveInClose(h), MMSYSERR_NOERROR);
}

// --------------------------------------------------- callbacks that call back

TEST_F(WaveLoopback, CallbacksRunOutsideTheLayersLocksAndMayCallTheLayer) {
  Recorder rec;
  HWAVEOUT h = OpenOut(rec);
  Buffer a(256 * 4), b(256 * 4);
  std::atomic<int> rewrites{0};
  // Each done header is written again from its own callback; the tenth
  // completion resets the handle from inside the callback.
  rec.Hook = [&](const Event& e) {
    if (e.Msg != WOM_DONE) return;
    if (++rewrites == 10) {
      EXPECT_EQ(waveOutReset(h), MMSYSERR_NOERROR);
      return;
    }
    if (rewrites < 10) {
      EXPECT_EQ(waveOutWrite(h, e.Hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    }
  };
  Write(h, a);
  Write(h, b);
  auto run = std::async(std::launch::async, [&] { return Lb->Run(std::chrono::milliseconds(100)); });
  ASSERT_EQ(run.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "deadlock";
  ASSERT_TRUE(run.get());
  // Ten completions, then the reset returned the other header: none pending.
  EXPECT_EQ(rec.Count(WOM_DONE), 11u);
  EXPECT_EQ(a.Hdr.dwFlags & WHDR_INQUEUE, 0u);
  EXPECT_EQ(b.Hdr.dwFlags & WHDR_INQUEUE, 0u);
  rec.Hook = nullptr;
  ASSERT_EQ(waveOutClose(h), MMSYSERR_NOERROR);
}

TEST_F(WaveLoopback, CloseFromItsOwnCallbackEndsTheHandle) {
  Recorder rec;
  HWAVEIN h = OpenIn(rec);
  Buffer b(256 * 4);
  rec.Hook = [&](const Event& e) {
    if (e.Msg == WIM_DATA) {
      EXPECT_EQ(waveInClose(h), MMSYSERR_NOERROR);
    }
  };
  Add(h, b);
  ASSERT_EQ(waveInStart(h), MMSYSERR_NOERROR);
  ASSERT_TRUE(Lb->Run(std::chrono::milliseconds(20)));
  const auto ev = rec.Events();
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[1].Msg, WIM_DATA);
  EXPECT_EQ(ev[2].Msg, WIM_CLOSE);
  EXPECT_EQ(waveInStart(h), MMSYSERR_INVALHANDLE);
}

// -------------------------------------------------------- real-time clock

// On the real-time clock, what the output plays comes back on the paired
// input in order and without a gap, and the input records at the device's
// pace: N frames never arrive in less than N frames' time.  When either
// runs is the scheduler's business (a loaded machine may run the output's
// thread late), so the capture goes on, block after block, until the
// played header has come back whole.
TEST_F(WaveLoopback, RealTimeClockPlaysAndRecordsAtTheDevicesPace) {
  TLoopbackConfig c = DefaultLoopbackConfig();
  c.SteppedClock = false;
  c.Outputs[0].BufferFrames = 4800;
  Install(c);
  Lb->Pair(0, 0, std::chrono::milliseconds(5));
  Recorder outRec, inRec;
  HWAVEOUT ho = OpenOut(outRec);
  HWAVEIN hi = OpenIn(inRec);
  // 100 ms of output in one header, which the device's buffer takes whole:
  // it plays without a gap once it starts.
  constexpr size_t kPatternFrames = 4800;
  Buffer out(kPatternFrames * 4);
  Pattern16(out, 1);
  // Blocks of 20 ms, each given back to the input as soon as it is read.
  constexpr size_t kBlockFrames = 960;
  std::mutex m;
  std::vector<int16_t> cap;  // left samples captured, in order
  size_t blocks = 0;
  std::chrono::steady_clock::time_point lastBlock;
  std::atomic<bool> more{true};
  inRec.Hook = [&](const Event& e) {
    // Whole blocks only: the reset at the end returns the others part-filled.
    if (e.Msg != WIM_DATA || e.Recorded != kBlockFrames * 4) return;
    {
      std::lock_guard<std::mutex> lk(m);
      const auto* s = reinterpret_cast<const int16_t*>(e.Hdr->lpData);
      for (size_t f = 0; f < e.Recorded / 4; ++f) cap.push_back(s[2 * f]);
      ++blocks;
      lastBlock = std::chrono::steady_clock::now();
    }
    if (more) waveInAddBuffer(hi, e.Hdr, sizeof(WAVEHDR));
  };
  std::vector<std::unique_ptr<Buffer>> ins;
  for (int i = 0; i < 4; ++i) {
    ins.push_back(std::make_unique<Buffer>(kBlockFrames * 4));
    Add(hi, *ins.back());
  }
  // Where the pattern's first frame came back, once the whole of it has.
  auto patternAt = [&]() -> std::optional<size_t> {
    std::lock_guard<std::mutex> lk(m);
    const auto first = std::find(cap.begin(), cap.end(), int16_t(1));
    if (first == cap.end() || size_t(cap.end() - first) < kPatternFrames) return std::nullopt;
    return size_t(first - cap.begin());
  };
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(waveInStart(hi), MMSYSERR_NOERROR);
  Write(ho, out);
  // What came back, should it not be the header.
  auto captured = [&] {
    std::lock_guard<std::mutex> lk(m);
    const auto first = std::find_if(cap.begin(), cap.end(), [](int16_t v) { return v != 0; });
    std::ostringstream o;
    o << cap.size() << " frames in " << blocks << " blocks, the first sounding at "
      << (first - cap.begin()) << ":";
    for (auto it = first; it != cap.end() && it < first + 8; ++it) o << " " << *it;
    o << "; " << Lb->Played(0).size() / 4 << " frames played";
    return o.str();
  };
  ASSERT_TRUE(WaitUntil([&] { return patternAt().has_value(); }))
      << "the played header did not come back: " << captured();
  more = false;
  ASSERT_EQ(waveInReset(hi), MMSYSERR_NOERROR);
  EXPECT_EQ(outRec.Count(WOM_DONE), 1u);
  const size_t start = *patternAt();
  std::lock_guard<std::mutex> lk(m);
  for (size_t i = 0; i < kPatternFrames; ++i)
    ASSERT_EQ(cap[start + i], 1 + 2 * static_cast<int>(i)) << "frame " << i << " of the pattern";
  // The input's first frame is not recorded before its start; every block
  // after it took its 20 ms.
  const double paced = std::chrono::duration<double, std::milli>(lastBlock - t0).count();
  EXPECT_GE(paced, double(blocks) * 20.0 - 1.0) << blocks << " blocks";
  ASSERT_EQ(waveOutClose(ho), MMSYSERR_NOERROR);
  ASSERT_EQ(waveInClose(hi), MMSYSERR_NOERROR);
}

// An output that has run dry plays a write's frames from the write on: what
// fell due before it, however long nobody asked the device, went by as an
// underrun (silence), never as the head of the write.  Heard on a paired
// input started after the write whose delay reaches back before it: the
// header comes back whole, from its first frame, no earlier than the write,
// and silence before it.
TEST_F(WaveLoopback, AWriteToAnOutputThatRanDryPlaysFromTheWriteOn) {
  using Clock = std::chrono::steady_clock;
  TLoopbackConfig c = DefaultLoopbackConfig();
  c.SteppedClock = false;
  c.Outputs[0].BufferFrames = 4800;
  Install(c);
  // The input hears what played half a second before: far enough back to
  // hear the write, however late the input starts after it (a loaded
  // machine holds a thread some milliseconds, not half a second).
  constexpr auto kDelay = std::chrono::milliseconds(500);
  constexpr uint32_t kRate = 48000;
  Lb->Pair(0, 0, kDelay);
  Recorder outRec, inRec;
  HWAVEOUT ho = OpenOut(outRec);
  HWAVEIN hi = OpenIn(inRec);
  constexpr size_t kPatternFrames = 4800;
  Buffer out(kPatternFrames * 4);
  Pattern16(out, 1);
  constexpr size_t kBlockFrames = 960;
  std::mutex m;
  std::vector<int16_t> cap;  // left samples captured, in order
  std::atomic<bool> more{true};
  inRec.Hook = [&](const Event& e) {
    if (e.Msg != WIM_DATA || e.Recorded != kBlockFrames * 4) return;
    {
      std::lock_guard<std::mutex> lk(m);
      const auto* s = reinterpret_cast<const int16_t*>(e.Hdr->lpData);
      for (size_t f = 0; f < e.Recorded / 4; ++f) cap.push_back(s[2 * f]);
    }
    if (more) waveInAddBuffer(hi, e.Hdr, sizeof(WAVEHDR));
  };
  std::vector<std::unique_ptr<Buffer>> ins;
  for (int i = 0; i < 4; ++i) {
    ins.push_back(std::make_unique<Buffer>(kBlockFrames * 4));
    Add(hi, *ins.back());
  }
  // Nothing asks the output for 200 ms: it runs dry from its open on.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto written = Clock::now();
  Write(ho, out);
  ASSERT_EQ(waveInStart(hi), MMSYSERR_NOERROR);
  const auto started = Clock::now();
  ASSERT_LT(started - written, kDelay) << "the input started too late to hear the write";
  auto patternAt = [&]() -> std::optional<size_t> {
    std::lock_guard<std::mutex> lk(m);
    const auto first = std::find(cap.begin(), cap.end(), int16_t(1));
    if (first == cap.end() || size_t(cap.end() - first) < kPatternFrames) return std::nullopt;
    return size_t(first - cap.begin());
  };
  auto captured = [&] {
    std::lock_guard<std::mutex> lk(m);
    const auto first = std::find_if(cap.begin(), cap.end(), [](int16_t v) { return v != 0; });
    std::ostringstream o;
    o << cap.size() << " frames, the first sounding at " << (first - cap.begin()) << ":";
    for (auto it = first; it != cap.end() && it < first + 8; ++it) o << " " << *it;
    return o.str();
  };
  ASSERT_TRUE(WaitUntil([&] { return patternAt().has_value(); }))
      << "the header did not come back whole: " << captured();
  more = false;
  ASSERT_EQ(waveInReset(hi), MMSYSERR_NOERROR);
  const size_t start = *patternAt();
  std::lock_guard<std::mutex> lk(m);
  for (size_t i = 0; i < kPatternFrames; ++i)
    ASSERT_EQ(cap[start + i], 1 + 2 * static_cast<int>(i)) << "frame " << i << " of the header";
  for (size_t f = 0; f < start; ++f) ASSERT_EQ(cap[f], 0) << "frame " << f << ", before the header";
  // Input frame f hears what played kDelay before the f-th frame after the
  // input's start, which came before `started`: the header's first frame
  // played at or after `written` comes back at a frame at least this one
  // (less one for the frames' rounding).
  const double atLeast = std::chrono::duration<double>(written - started + kDelay).count() * kRate - 1.0;
  EXPECT_GE(double(start), atLeast) << "the header sounded "
                                    << (atLeast - double(start)) * 1000.0 / kRate << " ms before it was written";
  ASSERT_EQ(waveOutClose(ho), MMSYSERR_NOERROR);
  ASSERT_EQ(waveInClose(hi), MMSYSERR_NOERROR);
}

struct DryCase {
  const char* Name;
  bool PlayedBefore;  // a header played out before the device ran dry
};
std::ostream& operator<<(std::ostream& o, const DryCase& c) { return o << c.Name; }

class WaveLoopbackDryOutput : public WaveLoopback, public ::testing::WithParamInterface<DryCase> {};

// What a user of the real-time loopback relies on: an output device plays a
// header from the moment it is written, so a header written to a device
// that ran dry (nothing written since its open, or since its last header
// played out; and nothing else asked the device meanwhile) takes its
// frames' time to play: with no device buffer it completes 100 ms after the
// write at the earliest, never at once as if its frames had played while
// the device stood dry.  And it plays whole.
TEST_P(WaveLoopbackDryOutput, AHeaderWrittenToADryOutputTakesItsTimeFromTheWrite) {
  using Clock = std::chrono::steady_clock;
  TLoopbackConfig c;
  c.SteppedClock = false;
  c.Outputs = {Dev("Out", 0)};  // no device buffer: a header completes once played
  c.Inputs = {Dev("In")};
  Install(c);
  std::mutex m;
  std::condition_variable cv;
  std::vector<Clock::time_point> done;
  Recorder rec;
  rec.Hook = [&](const Event& e) {
    if (e.Msg != WOM_DONE) return;
    std::lock_guard<std::mutex> lk(m);
    done.push_back(Clock::now());
    cv.notify_all();
  };
  auto waitDone = [&](size_t ACount) {
    std::unique_lock<std::mutex> lk(m);
    return cv.wait_for(lk, std::chrono::seconds(5), [&] { return done.size() >= ACount; });
  };
  HWAVEOUT h = OpenOut(rec, 0);
  Buffer before(4800 * 4), b(4800 * 4);  // 100 ms each
  Pattern16(before, 7);
  Pattern16(b, 1);
  size_t count = 0;
  if (GetParam().PlayedBefore) {
    Write(h, before);
    ASSERT_TRUE(waitDone(++count)) << "waited 5 s for a header of 100 ms to play";
  }
  // Nothing asks the device for 300 ms: it runs dry.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  Lb->ClearPlayed(0);
  const Clock::time_point written = Clock::now();
  Write(h, b);
  ASSERT_TRUE(waitDone(++count)) << "waited 5 s for the header written to the dry device to play";
  std::lock_guard<std::mutex> lk(m);
  const double took = std::chrono::duration<double, std::milli>(done.back() - written).count();
  EXPECT_GE(took, 100.0 - 0.1) << "the header played in " << took << " ms: its frames played before it was written";
  EXPECT_TRUE(SameBytes(Lb->Played(0), b.Data)) << Lb->Played(0).size() / 4 << " frames played";
  ASSERT_EQ(waveOutClose(h), MMSYSERR_NOERROR);
}

INSTANTIATE_TEST_SUITE_P(Table, WaveLoopbackDryOutput,
                         ::testing::Values(DryCase{"DryFromTheOpen", false}, DryCase{"DryAfterAHeaderPlayedOut", true}),
                         [](const ::testing::TestParamInfo<DryCase>& i) { return std::string(i.param.Name); });

// ------------------------------------------------------- threads together

TEST_F(WaveLoopback, NoHeaderIsLostWhileWritersAndResetsRace) {
  TLoopbackConfig c = DefaultLoopbackConfig();
  c.SteppedClock = false;
  Install(c);
  std::mutex m;
  std::map<WAVEHDR*, int> written, returned;
  std::deque<WAVEHDR*> ready;  // headers back from the layer, to be written again
  Recorder rec;
  HWAVEOUT h = OpenOut(rec);
  rec.Hook = [&](const Event& e) {
    if (e.Msg != WOM_DONE) return;
    std::lock_guard<std::mutex> lk(m);
    ++returned[e.Hdr];
    ready.push_back(e.Hdr);
  };
  std::vector<std::unique_ptr<Buffer>> bs;
  for (int i = 0; i < 8; ++i) {
    bs.push_back(std::make_unique<Buffer>(64 * 4));
    ASSERT_EQ(waveOutPrepareHeader(h, &bs.back()->Hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    ready.push_back(&bs.back()->Hdr);
  }
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; i < 3000 && !stop; ++i) {
      WAVEHDR* hdr = nullptr;
      {
        std::lock_guard<std::mutex> lk(m);
        if (!ready.empty()) {
          hdr = ready.front();
          ready.pop_front();
          ++written[hdr];
        }
      }
      if (hdr) {
        EXPECT_EQ(waveOutWrite(h, hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
      } else {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    }
  });
  std::thread resetter([&] {
    for (int i = 0; i < 40; ++i) {
      EXPECT_EQ(waveOutReset(h), MMSYSERR_NOERROR);
      EXPECT_EQ(waveOutPause(h), MMSYSERR_NOERROR);
      EXPECT_EQ(waveOutRestart(h), MMSYSERR_NOERROR);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    stop = true;
  });
  resetter.join();
  writer.join();
  ASSERT_EQ(waveOutReset(h), MMSYSERR_NOERROR);
  {
    std::lock_guard<std::mutex> lk(m);
    EXPECT_EQ(written, returned);
    EXPECT_EQ(ready.size(), bs.size());
  }
  for (auto& b : bs) EXPECT_EQ(b->Hdr.dwFlags & WHDR_INQUEUE, 0u);
  rec.Hook = nullptr;
  ASSERT_EQ(waveOutClose(h), MMSYSERR_NOERROR);
}

}  // namespace

// ------------------------------------------- position, device clocks, stalls

WAVESTREAMINFO LoopbackOutInfo(HWAVEOUT h) {
  WAVESTREAMINFO i;
  EXPECT_EQ(waveOutGetStreamInfo(h, &i, sizeof i), MMSYSERR_NOERROR);
  return i;
}

// The position counts the frames played (a header completes earlier, once
// it fits the device buffer), in samples or bytes; a reset starts it at 0.
TEST_F(WaveLoopback, PositionIsWhatTheDevicePlayedAndAResetStartsItAgain) {
  TLoopbackConfig c;
  c.Outputs.push_back(Dev("Out", 2048));
  c.Inputs.push_back(Dev("In"));
  Install(c);
  Recorder rec;
  HWAVEOUT h = OpenOut(rec, 0);
  std::vector<std::unique_ptr<Buffer>> bs;
  for (int i = 0; i < 4; ++i) {
    bs.push_back(std::make_unique<Buffer>(1024 * 4));
    Write(h, *bs.back());
  }
  ASSERT_TRUE(Lb->Settle());
  // Frames played after t: floor(t * 48000), at most the 4096 written.
  const struct {
    int64_t Ticks;  // since the open
    uint32_t Played;
  } table[] = {{0, 0}, {TWaveLoopback::FrameTicks(1, 48000) - 1, 0}, {TWaveLoopback::FrameTicks(1, 48000), 1},
               {TWaveLoopback::DurationTicks(std::chrono::milliseconds(21)), 1008},
               {TWaveLoopback::DurationTicks(std::chrono::milliseconds(60)), 2880},
               {TWaveLoopback::DurationTicks(std::chrono::milliseconds(100)), 4096}};
  int64_t now = 0;
  for (const auto& t : table) {
    Lb->Advance(t.Ticks - now);
    now = t.Ticks;
    ASSERT_TRUE(Lb->Settle());
    MMTIME mt;
    mt.wType = TIME_SAMPLES;
    ASSERT_EQ(waveOutGetPosition(h, &mt, sizeof mt), MMSYSERR_NOERROR);
    EXPECT_EQ(mt.Value, t.Played) << t.Ticks;
    mt.wType = TIME_BYTES;
    ASSERT_EQ(waveOutGetPosition(h, &mt, sizeof mt), MMSYSERR_NOERROR);
    EXPECT_EQ(mt.Value, t.Played * 4) << t.Ticks;
  }
  EXPECT_EQ(LoopbackOutInfo(h).Dropped, 0u);
  ASSERT_EQ(waveOutReset(h), MMSYSERR_NOERROR);
  EXPECT_EQ(LoopbackOutInfo(h).Position, 0u);
  Write(h, *bs[0]);
  ASSERT_TRUE(Lb->Run(std::chrono::milliseconds(10)));
  EXPECT_EQ(LoopbackOutInfo(h).Position, 480u);
  ASSERT_EQ(waveOutReset(h), MMSYSERR_NOERROR);
  ASSERT_EQ(waveOutClose(h), MMSYSERR_NOERROR);
}

// A device clock AClockPpm off plays and records floor(48000 (1 + ppm 1e-6))
// frames in one second of the loopback's clock.
TEST_F(WaveLoopback, DeviceClocksOffByPartsPerMillionPlayAndRecordThatMuchMore) {
  for (const int32_t ppm : {200, -200, 5000, -5000}) {
    SCOPED_TRACE(ppm);
    TLoopbackConfig c;
    c.Outputs.push_back(Dev("Out", 96000));  // every header at the device at once
    c.Outputs[0].ClockPpm = ppm;
    c.Inputs.push_back(Dev("In"));
    c.Inputs[0].ClockPpm = ppm;
    Install(c);
    const uint64_t frames = static_cast<uint64_t>(48000 * (1000000 + int64_t(ppm)) / 1000000);  // floor, ppm > -1e6
    Recorder out, in;
    HWAVEOUT ho = OpenOut(out, 0);
    HWAVEIN hi = OpenIn(in, 0);
    std::vector<std::unique_ptr<Buffer>> outs, ins;
    for (int i = 0; i < 11; ++i) {  // 1.1 s of sound
      outs.push_back(std::make_unique<Buffer>(4800 * 4));
      Write(ho, *outs.back());
    }
    for (int i = 0; i < 1100; ++i) {  // 1.1 s in headers of 48 frames
      ins.push_back(std::make_unique<Buffer>(48 * 4));
      Add(hi, *ins.back());
    }
    ASSERT_EQ(waveInStart(hi), MMSYSERR_NOERROR);
    ASSERT_TRUE(Lb->Settle());
    Lb->Advance(std::chrono::seconds(1));
    ASSERT_TRUE(Lb->Settle());
    EXPECT_EQ(LoopbackOutInfo(ho).Position, frames);
    EXPECT_EQ(in.Count(WIM_DATA), frames / 48);
    ASSERT_EQ(waveOutReset(ho), MMSYSERR_NOERROR);
    ASSERT_EQ(waveInReset(hi), MMSYSERR_NOERROR);
    ASSERT_EQ(waveOutClose(ho), MMSYSERR_NOERROR);
    ASSERT_EQ(waveInClose(hi), MMSYSERR_NOERROR);
    ASSERT_TRUE(Lb->Settle());
  }
}

// A device that stops answering: its stream stands still for the stall
// bound, then the handle goes on without it at its pace (the frames count as
// consumed and dropped) and takes the device back when it answers again.
TEST_F(WaveLoopback, AStalledDeviceIsLostAfterTheBoundKeepsThePaceAndComesBack) {
  Recorder rec;
  HWAVEOUT h = OpenOut(rec, 0);
  std::vector<std::unique_ptr<Buffer>> bs;
  for (int i = 0; i < 150; ++i) {  // 3.2 s
    bs.push_back(std::make_unique<Buffer>(1024 * 4));
    Write(h, *bs.back());
  }
  ASSERT_TRUE(Lb->Run(std::chrono::milliseconds(100)));
  const WAVESTREAMINFO before = LoopbackOutInfo(h);
  EXPECT_EQ(before.Position, 4800u);
  const size_t doneBefore = rec.Count(WOM_DONE);
  const size_t playedBefore = Lb->Played(0).size();
  Lb->StallDevice(WaveDirection::Output, 0);
  ASSERT_TRUE(Lb->Run(std::chrono::milliseconds(990), std::chrono::milliseconds(10)));
  // Within the bound: nothing moves, nothing is lost yet.
  EXPECT_EQ(LoopbackOutInfo(h).Position, before.Position);
  EXPECT_EQ(rec.Count(WOM_DONE), doneBefore);
  EXPECT_EQ(LoopbackOutInfo(h).Lost, 0u);
  ASSERT_TRUE(Lb->Run(std::chrono::milliseconds(510), std::chrono::milliseconds(10)));
  // Lost at 1000 ms: the 500 ms since go at the device's pace, unplayed.
  const WAVESTREAMINFO lost = LoopbackOutInfo(h);
  EXPECT_EQ(lost.Lost, 1u);
  EXPECT_NEAR(double(lost.Position), double(before.Position) + 500 * 48, 1024 + 48);
  EXPECT_GE(lost.Dropped, lost.Position - before.Position);
  EXPECT_GT(rec.Count(WOM_DONE), doneBefore);
  EXPECT_EQ(Lb->Played(0).size(), playedBefore);
  // The device answers again: within the recovery interval (250 ms here)
  // and the open, the handle plays on it.
  Lb->StallDevice(WaveDirection::Output, 0, false);
  ASSERT_TRUE(Lb->Run(std::chrono::milliseconds(400), std::chrono::milliseconds(10)));
  const WAVESTREAMINFO back = LoopbackOutInfo(h);
  EXPECT_EQ(back.Lost, 0u);
  EXPECT_EQ(back.Recoveries, 1u);
  EXPECT_GT(Lb->Played(0).size(), playedBefore);
  EXPECT_NEAR(double(back.Position), double(before.Position) + 900 * 48, 2048 + 48);
  ASSERT_EQ(waveOutReset(h), MMSYSERR_NOERROR);
  ASSERT_EQ(waveOutClose(h), MMSYSERR_NOERROR);
}

// A device that tells its position only when the I/O thread calls its
// stream (as a sound server's timing answers come in on the stream's loop):
// once every header has been handed over and nothing is queued, the thread
// goes on tending the stream while the device holds frames, so the position
// still follows what it plays; and a device that stops answering then is
// lost after the stall bound, what it held counted as dropped, though no
// transfer was waiting on it.
TEST_F(WaveLoopback, AnOutputWithNothingQueuedTendsWhatItsDeviceHolds) {
  TLoopbackConfig c;
  c.Outputs.push_back(Dev("Out", 8192));  // every header handed over at once
  c.Outputs[0].PositionInCalls = true;
  c.Inputs.push_back(Dev("In"));
  Install(c);
  Recorder rec;
  HWAVEOUT h = OpenOut(rec, 0);
  std::vector<std::unique_ptr<Buffer>> bs;
  for (int i = 0; i < 8; ++i) bs.push_back(std::make_unique<Buffer>(1024 * 4));
  for (int i = 0; i < 4; ++i) Write(h, *bs[size_t(i)]);
  ASSERT_TRUE(Lb->Settle());
  EXPECT_EQ(rec.Count(WOM_DONE), 4u);
  // Frames played after t: floor(t * 48000), at most the 4096 handed over.
  EXPECT_EQ(LoopbackOutInfo(h).Position, 0u);
  Lb->Advance(std::chrono::milliseconds(21));
  ASSERT_TRUE(Lb->Settle());
  EXPECT_EQ(LoopbackOutInfo(h).Position, 1008u);
  Lb->Advance(std::chrono::milliseconds(79));
  ASSERT_TRUE(Lb->Settle());
  EXPECT_EQ(LoopbackOutInfo(h).Position, 4096u);
  // Four more headers, all handed over at once; then the device stops
  // answering with the 4096 frames in it.
  for (int i = 4; i < 8; ++i) Write(h, *bs[size_t(i)]);
  ASSERT_TRUE(Lb->Settle());
  EXPECT_EQ(rec.Count(WOM_DONE), 8u);
  Lb->StallDevice(WaveDirection::Output, 0);
  ASSERT_TRUE(Lb->Run(std::chrono::milliseconds(990), std::chrono::milliseconds(10)));
  EXPECT_EQ(LoopbackOutInfo(h).Lost, 0u);
  EXPECT_EQ(LoopbackOutInfo(h).Position, 4096u);
  ASSERT_TRUE(Lb->Run(std::chrono::milliseconds(20), std::chrono::milliseconds(10)));
  const WAVESTREAMINFO lost = LoopbackOutInfo(h);
  EXPECT_EQ(lost.Lost, 1u);
  EXPECT_EQ(lost.Dropped, 4096u);
  EXPECT_EQ(lost.Position, 8192u);
  Lb->StallDevice(WaveDirection::Output, 0, false);
  ASSERT_EQ(waveOutReset(h), MMSYSERR_NOERROR);
  ASSERT_EQ(waveOutClose(h), MMSYSERR_NOERROR);
}

// An open of a device that does not answer gives up (while the device still
// does not answer) and says why; while that open still waits, further opens
// give up without asking the device again; once it answers, opens work.
TEST_F(WaveLoopback, OpensOfADeviceThatDoesNotAnswerGiveUpAndSayWhy) {
  Lb->StallDevice(WaveDirection::Output, 0);
  const auto f = MakeFormat(48000, 16, 2);
  auto open = [&] {
    return std::async(std::launch::async, [&] {
      HWAVEOUT h = nullptr;
      const MMRESULT r = waveOutOpen(&h, WAVE_MAPPER, &f, nullptr, 0, kLoopbackOpenFlags);
      return std::make_pair(r, waveGetLastOpenFailure());
    });
  };
  auto first = open();
  ASSERT_EQ(first.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the open waits on the device";
  EXPECT_EQ(first.get(), std::make_pair(MMSYSERR_NODRIVER, std::string("the default output device: the device did not answer in time")));
  const int attempts = Lb->OpenAttempts();
  auto second = open();
  ASSERT_EQ(second.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(second.get().first, MMSYSERR_NODRIVER);
  EXPECT_EQ(Lb->OpenAttempts(), attempts);  // the device was not asked again
  Lb->StallDevice(WaveDirection::Output, 0, false);
  // The call left waiting returns (and closes the stream it got late); from
  // then on opens work.
  HWAVEOUT h = nullptr;
  ASSERT_TRUE(WaitUntil([&] { return waveOutOpen(&h, WAVE_MAPPER, &f, nullptr, 0, kLoopbackOpenFlags) == MMSYSERR_NOERROR; }));
  EXPECT_EQ(waveGetLastOpenFailure(), "");
  EXPECT_EQ(waveOutClose(h), MMSYSERR_NOERROR);
  ASSERT_TRUE(WaitUntil([&] { return Lb->OpenStreams(WaveDirection::Output, 0) == 0; }));
}

// Why an open failed, in words, with the device.
TEST_F(WaveLoopback, OpenFailuresAreToldInWords) {
  TLoopbackConfig c;
  c.Outputs.push_back(Dev("Out"));
  c.Outputs[0].Rates = {48000};
  c.Outputs[0].Exclusive = true;
  c.Inputs.push_back(Dev("In"));
  Install(c);
  HWAVEOUT held = nullptr;
  const auto f48 = MakeFormat(48000, 16, 2);
  ASSERT_EQ(waveOutOpen(&held, 0, &f48, nullptr, 0, kLoopbackOpenFlags | WAVE_MAPPED), MMSYSERR_NOERROR);
  struct {
    UINT Id;
    uint32_t Rate;
    MMRESULT Result;
    const char* Words;
  } table[] = {{0, 48000, MMSYSERR_ALLOCATED, "\"Out\": device busy"},
               {WAVE_MAPPER, 44100, WAVERR_BADFORMAT, "the default output device: format refused"},
               {5, 48000, MMSYSERR_BADDEVICEID, "device 5: no such device"}};
  for (const auto& t : table) {
    const auto f = MakeFormat(t.Rate, 16, 2);
    HWAVEOUT h = nullptr;
    EXPECT_EQ(waveOutOpen(&h, t.Id, &f, nullptr, 0, kLoopbackOpenFlags), t.Result) << t.Words;
    EXPECT_EQ(waveGetLastOpenFailure(), t.Words);
  }
  ASSERT_EQ(waveOutClose(held), MMSYSERR_NOERROR);
  Lb->FailDevice(WaveDirection::Input, 0);
  HWAVEIN hi = nullptr;
  EXPECT_EQ(waveInOpen(&hi, WAVE_MAPPER, &f48, nullptr, 0, kLoopbackOpenFlags), MMSYSERR_NODRIVER);
  EXPECT_EQ(waveGetLastOpenFailure(), "the default input device: no such device, or it does not answer");
  Lb->FailDevice(WaveDirection::Input, 0, false);
  ASSERT_EQ(waveInOpen(&hi, WAVE_MAPPER, &f48, nullptr, 0, kLoopbackOpenFlags), MMSYSERR_NOERROR);
  EXPECT_EQ(waveGetLastOpenFailure(), "");
  EXPECT_EQ(waveInClose(hi), MMSYSERR_NOERROR);
}

// ------------------------------------------------ opens that do not wait

// An open that does not wait answers at once and goes on without its
// caller; it is taken once the device answers: an output paused (nothing
// plays until the restart), with the open message from the taking thread,
// and its name is then spent.
TEST_F(WaveLoopback, AnOpenThatDoesNotWaitIsTakenOnceTheDeviceAnswersAndStartsPaused) {
  Lb->StallDevice(WaveDirection::Output, 0);
  Recorder rec;
  const auto f = MakeFormat(48000, 16, 2);
  HWAVEOPEN o = nullptr;
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(waveOutOpenStart(&o, 0, &f, kLoopbackOpenFlags | WAVE_MAPPED), MMSYSERR_NOERROR);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));  // within the answer bound
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(waveOpenWait(o, 20), WAVERR_STILLOPENING);
  HWAVEOUT h = reinterpret_cast<HWAVEOUT>(uintptr_t(1));
  EXPECT_EQ(waveOutOpenTake(o, &h, &Recorder::CALLBACK_Out, rec.Instance()), WAVERR_STILLOPENING);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(rec.Count(WOM_OPEN), 0u);

  Lb->StallDevice(WaveDirection::Output, 0, false);
  ASSERT_EQ(waveOpenWait(o, 20000), MMSYSERR_NOERROR);
  ASSERT_EQ(waveOutOpenTake(o, &h, &Recorder::CALLBACK_Out, rec.Instance()), MMSYSERR_NOERROR);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(waveGetLastOpenFailure(), "");
  ASSERT_EQ(rec.Count(WOM_OPEN), 1u);
  EXPECT_EQ(rec.Events()[0].Handle, reinterpret_cast<uintptr_t>(h));
  HWAVEOUT again = nullptr;
  EXPECT_EQ(waveOutOpenTake(o, &again, &Recorder::CALLBACK_Out, rec.Instance()), MMSYSERR_INVALHANDLE);

  Buffer b(1024 * 4);
  Pattern16(b, 3);
  Write(h, b);
  ASSERT_TRUE(Lb->Run(std::chrono::milliseconds(100), std::chrono::milliseconds(5)));
  EXPECT_TRUE(Lb->Played(0).empty());
  EXPECT_EQ(rec.Count(WOM_DONE), 0u);
  ASSERT_EQ(waveOutRestart(h), MMSYSERR_NOERROR);
  ASSERT_TRUE(Lb->Run(std::chrono::milliseconds(100), std::chrono::milliseconds(5)));
  EXPECT_TRUE(SameBytes(Lb->Played(0), b.Data));
  ASSERT_EQ(waveOutReset(h), MMSYSERR_NOERROR);
  ASSERT_EQ(waveOutClose(h), MMSYSERR_NOERROR);
}

// An input taken from an open that does not wait is recording: the headers
// it is given fill without a start, and its start answers at once.
TEST_F(WaveLoopback, AnInputTakenFromAnOpenThatDoesNotWaitRecordsAtOnce) {
  Recorder rec;
  const auto f = MakeFormat(48000, 16, 2);
  HWAVEOPEN o = nullptr;
  ASSERT_EQ(waveInOpenStart(&o, WAVE_MAPPER, &f, kLoopbackOpenFlags), MMSYSERR_NOERROR);
  ASSERT_EQ(waveOpenWait(o, 20000), MMSYSERR_NOERROR);
  HWAVEIN h = nullptr;
  ASSERT_EQ(waveInOpenTake(o, &h, &Recorder::CALLBACK_In, rec.Instance()), MMSYSERR_NOERROR);
  Buffer b(480 * 4);
  Add(h, b);
  ASSERT_TRUE(Lb->Run(std::chrono::milliseconds(20), std::chrono::milliseconds(2)));
  ASSERT_EQ(rec.Count(WIM_DATA), 1u);
  EXPECT_EQ(rec.Events().back().Recorded, 480u * 4);
  EXPECT_EQ(waveInStart(h), MMSYSERR_NOERROR);
  ASSERT_EQ(waveInReset(h), MMSYSERR_NOERROR);
  ASSERT_EQ(waveInClose(h), MMSYSERR_NOERROR);
}

// What an open that does not wait checks at once, answered at once as the
// open that waits answers it; a failure of the device is told when taken;
// a name of the other direction is no name; a cancelled open is gone, and
// the device it opens afterwards is closed.
TEST_F(WaveLoopback, OpensThatDoNotWaitCheckAtOnceTellFailuresAndCanBeGivenUp) {
  const auto f = MakeFormat(48000, 16, 2);
  auto bad = f;
  bad.Format.nBlockAlign = 3;
  const struct {
    const char* Name;
    UINT Id;
    const kv::TALWaveFormatExtensible* Format;
    DWORD Flags;
    MMRESULT Result;
  } now[] = {{"format", WAVE_MAPPER, &bad, kLoopbackOpenFlags, WAVERR_BADFORMAT},
             {"device id", 5, &f, kLoopbackOpenFlags, MMSYSERR_BADDEVICEID},
             {"format query", WAVE_MAPPER, &f, kLoopbackOpenFlags | WAVE_FORMAT_QUERY, MMSYSERR_INVALPARAM},
             {"no format", WAVE_MAPPER, nullptr, kLoopbackOpenFlags, MMSYSERR_INVALPARAM}};
  for (const auto& c : now) {
    SCOPED_TRACE(c.Name);
    HWAVEOPEN o = reinterpret_cast<HWAVEOPEN>(uintptr_t(1));
    EXPECT_EQ(waveOutOpenStart(&o, c.Id, c.Format, c.Flags), c.Result);
    EXPECT_EQ(o, nullptr);
  }
  EXPECT_EQ(waveGetLastOpenFailure(), "device 5: no such device");
  EXPECT_EQ(Lb->OpenAttempts(), 0);

  Lb->FailDevice(WaveDirection::Output, 0);
  HWAVEOPEN o = nullptr;
  ASSERT_EQ(waveOutOpenStart(&o, 0, &f, kLoopbackOpenFlags | WAVE_MAPPED), MMSYSERR_NOERROR);
  ASSERT_EQ(waveOpenWait(o, 20000), MMSYSERR_NOERROR);
  HWAVEIN wrong = nullptr;
  EXPECT_EQ(waveInOpenTake(o, &wrong, nullptr, 0), MMSYSERR_INVALHANDLE);
  HWAVEOUT h = nullptr;
  EXPECT_EQ(waveOutOpenTake(o, &h, nullptr, 0), MMSYSERR_NODRIVER);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(waveGetLastOpenFailure(), "\"Loopback Out\": no such device, or it does not answer");
  EXPECT_EQ(waveOpenWait(o, 0), MMSYSERR_INVALHANDLE);
  Lb->FailDevice(WaveDirection::Output, 0, false);

  Lb->StallDevice(WaveDirection::Output, 0);
  ASSERT_EQ(waveOutOpenStart(&o, 0, &f, kLoopbackOpenFlags | WAVE_MAPPED), MMSYSERR_NOERROR);
  EXPECT_EQ(waveOpenCancel(o), MMSYSERR_NOERROR);
  EXPECT_EQ(waveOutOpenTake(o, &h, nullptr, 0), MMSYSERR_INVALHANDLE);
  EXPECT_EQ(waveOpenCancel(o), MMSYSERR_INVALHANDLE);
  Lb->StallDevice(WaveDirection::Output, 0, false);
  ASSERT_TRUE(Lb->Settle());
  EXPECT_EQ(Lb->OpenAttempts(), 2);
  // The given-up open's stream, opened once the device answered, is closed
  // on the open's own thread: within 2 s none is left.
  EXPECT_TRUE(WaitUntil([&] { return Lb->OpenStreams(WaveDirection::Output, 0) == 0; }, std::chrono::seconds(2)))
      << Lb->OpenStreams(WaveDirection::Output, 0) << " streams left open";
}

// A device that lets an open wait out the bound is not asked by the opens
// that wait, for a while; an open that does not wait asks it all the same:
// that is how the device is found back.
TEST_F(WaveLoopback, AnOpenThatDoesNotWaitAsksADeviceThatDidNotAnswer) {
  Lb->StallDevice(WaveDirection::Output, 0);
  const auto f = MakeFormat(48000, 16, 2);
  HWAVEOUT h = nullptr;
  EXPECT_EQ(waveOutOpen(&h, 0, &f, nullptr, 0, kLoopbackOpenFlags | WAVE_MAPPED), MMSYSERR_NODRIVER);
  EXPECT_EQ(waveOutOpen(&h, 0, &f, nullptr, 0, kLoopbackOpenFlags | WAVE_MAPPED), MMSYSERR_NODRIVER);
  EXPECT_EQ(waveGetLastOpenFailure(), "\"Loopback Out\": an earlier call to the device has not answered");
  EXPECT_EQ(Lb->OpenAttempts(), 1);
  HWAVEOPEN o = nullptr;
  ASSERT_EQ(waveOutOpenStart(&o, 0, &f, kLoopbackOpenFlags | WAVE_MAPPED), MMSYSERR_NOERROR);
  EXPECT_TRUE(WaitUntil([&] { return Lb->OpenAttempts() == 2; }));
  Lb->StallDevice(WaveDirection::Output, 0, false);
  ASSERT_EQ(waveOpenWait(o, 20000), MMSYSERR_NOERROR);
  ASSERT_EQ(waveOutOpenTake(o, &h, nullptr, 0), MMSYSERR_NOERROR);
  EXPECT_EQ(waveOutClose(h), MMSYSERR_NOERROR);
}

// The wave mapper's device, as the classic preferred-device message asks.
TEST_F(WaveLoopback, TheMapperNamesTheDeviceItOpens) {
  for (const int def : {2, 0, -1}) {
    SCOPED_TRACE(def);
    TLoopbackConfig c;
    for (const char* n : {"A", "B", "C"}) {
      c.Outputs.push_back(Dev(n));
      c.Inputs.push_back(Dev(n));
    }
    c.DefaultOutput = def;
    c.DefaultInput = def < 0 ? 1 : 2 - def;
    Install(c);
    DWORD id = 99, status = 99;
    const MMRESULT r = waveOutMessage(reinterpret_cast<HWAVEOUT>(uintptr_t(WAVE_MAPPER)), DRVM_MAPPER_PREFERRED_GET,
                                      reinterpret_cast<DWORD_PTR>(&id), reinterpret_cast<DWORD_PTR>(&status));
    if (def < 0) {
      EXPECT_EQ(r, MMSYSERR_NODRIVER);
    } else {
      EXPECT_EQ(r, MMSYSERR_NOERROR);
      EXPECT_EQ(id, DWORD(def));
      EXPECT_EQ(status, 0u);
    }
    ASSERT_EQ(waveInMessage(reinterpret_cast<HWAVEIN>(uintptr_t(WAVE_MAPPER)), DRVM_MAPPER_PREFERRED_GET,
                            reinterpret_cast<DWORD_PTR>(&id), reinterpret_cast<DWORD_PTR>(&status)),
              MMSYSERR_NOERROR);
    EXPECT_EQ(id, DWORD(c.DefaultInput));
  }
}
