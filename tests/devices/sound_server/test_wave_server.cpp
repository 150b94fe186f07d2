// The wave calls against a real sound server: a private PulseAudio daemon
// (started by the CTest fixture) with a null sink "Korvelt loop" as default
// sink and its monitor as default source.  A 1 kHz 16-bit tone played with
// waveOut must come back bit-exact, at its level, in what waveIn captures:
// through the wave mapper, through ALSA's "default" (routed to the server)
// and through the sink chosen by its description.
//
// A plain client plays beside the tone into the same sink, a 1 in the low
// bit of every sample (the tone's own low bits stay 0): a server held up
// by a loaded machine now and then lets its clients' streams run dry alike,
// and a hole silent in both in the same frames is the server's.  The tone
// must come back bit-exact in every frame that carries it, in order, with
// no hole where the plain client played and no frame missing beyond the
// server's holes.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

#include <sched.h>
#include <unistd.h>

#include "devices/wave/WaveApi.h"
#include "plain_client_support.h"
#include "temp_dir_support.h"
#include "test_wave_support.h"

using namespace kvtest;

namespace {

constexpr uint32_t kWaveRate = 48000;
constexpr size_t kWaveBlock = 1024;           // frames per header
constexpr size_t kInputHeaders = 40;
constexpr size_t kPrefillMs = 300;
constexpr size_t kToneFrames = 72 * kWaveBlock;  // about 1.5 s
constexpr double kAmplitude = 16384.0;    // -6 dBFS

class WaveServer : public ::testing::Test {
protected:
  void SetUp() override {
    const char* server = std::getenv("PULSE_SERVER");
    ASSERT_TRUE(server && *server)
        << "PULSE_SERVER is not set: these tests run through CTest, whose fixture wave.sound_server.start "
           "starts a private PulseAudio daemon (tests/devices/wave_sound_server.sh)";
    ASSERT_GT(waveOutGetNumDevs(), 0u);
  }
};

template <class Caps, class F>
int FindWaveDevice(UINT ACount, F AGetCaps, const std::u16string& AName) {
  for (UINT i = 0; i < ACount; ++i) {
    Caps c{};
    if (AGetCaps(i, &c, sizeof(c)) != MMSYSERR_NOERROR) continue;
    if (std::u16string(c.szPname) == AName) return static_cast<int>(i);
  }
  return -1;
}
int OutputNamed(const std::u16string& AName) { return FindWaveDevice<WAVEOUTCAPSW>(waveOutGetNumDevs(), waveOutGetDevCapsW, AName); }
int InputNamed(const std::u16string& AName) { return FindWaveDevice<WAVEINCAPSW>(waveInGetNumDevs(), waveInGetDevCapsW, AName); }

// Frame n of the test signal, in even numbers (the plain client's mark is
// the low bit): left the tone A cos(2 pi 1000 n / 48000) to the nearest even
// number; right twice the frame number (1 to 16384, then again), so that a
// shift by whole periods of the tone cannot pass unseen.
constexpr size_t kCounted = 16384;
int16_t WaveToneSample(size_t n, int c) {
  if (c == 1) return static_cast<int16_t>(static_cast<uint16_t>((n % kCounted + 1) * 2));
  const long double v = kAmplitude * std::cos(2.0L * 3.14159265358979323846L * 1000.0L * static_cast<long double>(n) / kWaveRate);
  return static_cast<int16_t>(2 * std::nearbyint(v / 2));
}

// Messages of both handles, handed from the callbacks to the test thread.
struct WaveMailbox {
  std::mutex M;
  std::condition_variable Cv;
  std::deque<std::pair<UINT, WAVEHDR*>> Items;
  static void CALLBACK_Out(HWAVEOUT, UINT m, DWORD_PTR inst, DWORD_PTR p1, DWORD_PTR) {
    auto* box = reinterpret_cast<WaveMailbox*>(inst);
    if (m == WOM_DONE) {
      if (const int ms = box->DoneStallMs.exchange(0); ms > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
    box->Push(m, reinterpret_cast<WAVEHDR*>(p1));
  }
  static void CALLBACK_In(HWAVEIN, UINT m, DWORD_PTR inst, DWORD_PTR p1, DWORD_PTR) {
    reinterpret_cast<WaveMailbox*>(inst)->Push(m, reinterpret_cast<WAVEHDR*>(p1));
  }
  std::atomic<int> StallMs{0};  // the next callback blocks its thread this long
  std::atomic<int> DoneStallMs{0};  // the next output completion blocks the output's I/O thread this long
  void Push(UINT m, WAVEHDR* h) {
    if (const int ms = StallMs.exchange(0); ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    std::lock_guard<std::mutex> lk(M);
    Items.emplace_back(m, h);
    Cv.notify_all();
  }
  bool Pop(std::pair<UINT, WAVEHDR*>& AItem, std::chrono::milliseconds ATimeout) {
    std::unique_lock<std::mutex> lk(M);
    if (!Cv.wait_for(lk, ATimeout, [&] { return !Items.empty(); })) return false;
    AItem = Items.front();
    Items.pop_front();
    return true;
  }
};

DWORD FlagsFor(UINT AId) {
  return CALLBACK_FUNCTION | WAVE_ALLOWSYNC | (AId == WAVE_MAPPER ? 0u : WAVE_MAPPED);
}

// Plays the tone on AOut the way the sound output does (opened paused, one
// header per block, restarted once more than 300 ms are queued) while
// capturing on AIn with 40 headers of 1024 frames; answers the capture
// (16-bit stereo frames).  The rest of the tone is queued right after the
// restart, so that a starved test thread cannot leave the device dry.
// AFirstDoneStallMs: the completion of the first header holds the output's
// I/O thread that long (a thread the machine holds up).  AOpened, when
// given, runs once both devices are open.
std::vector<int16_t> PlayAndCaptureTone(UINT AOut, UINT AIn, int AFirstDoneStallMs = 0,
                                    const std::function<void()>& AOpened = nullptr) {
  const auto fmt = MakeFormat(kWaveRate, 16, 2);
  // The plain client beside, into the sink every route here ends in; it
  // plays once the server has asked it for sound.
  TPlainPlayer plain("loop", kWaveRate, 16);
  const auto asked = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!plain.Asked() && !plain.Failed() && std::chrono::steady_clock::now() < asked)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(plain.Asked()) << "the plain client beside does not play";
  WaveMailbox box;
  box.DoneStallMs = AFirstDoneStallMs;
  HWAVEIN hi = nullptr;
  HWAVEOUT ho = nullptr;
  std::vector<int16_t> capture;
  EXPECT_EQ(waveInOpen(&hi, AIn, &fmt, &WaveMailbox::CALLBACK_In, reinterpret_cast<DWORD_PTR>(&box), FlagsFor(AIn)),
            MMSYSERR_NOERROR);
  EXPECT_EQ(waveOutOpen(&ho, AOut, &fmt, &WaveMailbox::CALLBACK_Out, reinterpret_cast<DWORD_PTR>(&box), FlagsFor(AOut)),
            MMSYSERR_NOERROR);
  if (!hi || !ho) {
    if (hi) waveInClose(hi);
    if (ho) waveOutClose(ho);
    return capture;
  }
  if (AOpened) AOpened();
  EXPECT_EQ(waveOutPause(ho), MMSYSERR_NOERROR);
  std::vector<std::unique_ptr<Buffer>> ins;
  EXPECT_EQ(waveInStart(hi), MMSYSERR_NOERROR);
  for (size_t i = 0; i < kInputHeaders; ++i) {
    ins.push_back(std::make_unique<Buffer>(kWaveBlock * 4));
    EXPECT_EQ(waveInPrepareHeader(hi, &ins.back()->Hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    EXPECT_EQ(waveInAddBuffer(hi, &ins.back()->Hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
  }
  std::vector<std::unique_ptr<Buffer>> outs;  // one per block, kept until the end
  size_t written = 0;
  auto writeBlock = [&] {
    outs.push_back(std::make_unique<Buffer>(kWaveBlock * 4));
    auto* s = reinterpret_cast<int16_t*>(outs.back()->Data.data());
    for (size_t f = 0; f < kWaveBlock; ++f) {
      s[2 * f] = WaveToneSample(written + f, 0);
      s[2 * f + 1] = WaveToneSample(written + f, 1);
    }
    written += kWaveBlock;
    EXPECT_EQ(waveOutPrepareHeader(ho, &outs.back()->Hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    EXPECT_EQ(waveOutWrite(ho, &outs.back()->Hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
  };
  size_t prefillMs = 0;
  while (prefillMs <= kPrefillMs) {
    writeBlock();
    prefillMs += kWaveBlock * 1000 / kWaveRate;
  }
  EXPECT_EQ(waveOutRestart(ho), MMSYSERR_NOERROR);
  while (written < kToneFrames) writeBlock();
  const size_t wanted = kToneFrames + kWaveRate;  // the tone, and a second of latency and silence
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (capture.size() / 2 < wanted && std::chrono::steady_clock::now() < deadline) {
    std::pair<UINT, WAVEHDR*> m;
    if (!box.Pop(m, std::chrono::milliseconds(500))) continue;
    if (m.first == WIM_DATA) {
      const auto* s = reinterpret_cast<const int16_t*>(m.second->lpData);
      EXPECT_EQ(m.second->dwBytesRecorded, kWaveBlock * 4);
      capture.insert(capture.end(), s, s + m.second->dwBytesRecorded / 2);
      EXPECT_EQ(waveInAddBuffer(hi, m.second, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    }
  }
  EXPECT_GE(capture.size() / 2, wanted) << "the capture stalled";
  EXPECT_EQ(waveOutReset(ho), MMSYSERR_NOERROR);
  EXPECT_EQ(waveInReset(hi), MMSYSERR_NOERROR);
  for (auto& b : outs) EXPECT_EQ(waveOutUnprepareHeader(ho, &b->Hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
  for (auto& b : ins) EXPECT_EQ(waveInUnprepareHeader(hi, &b->Hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
  EXPECT_EQ(waveOutClose(ho), MMSYSERR_NOERROR);
  EXPECT_EQ(waveInClose(hi), MMSYSERR_NOERROR);
  return capture;
}

// What came back of the tone, frame by frame beside the plain client's
// mark: frames that carry a frame of the tone (the right channel's number,
// to within 16384 frames of the one due) and whether both channels are that
// frame's; frames silent where the plain client played (a hole of the
// tone's own) or with its mark gone too (the server's hole); frames that
// never came, and frames that came again or out of their order.
struct TToneBack {
  size_t Latency = 0;         // captured frames before the tone's first
  size_t Back = 0;            // frames of the tone that came back
  size_t Due = 0;             // frames of the tone accounted for (back or missing)
  size_t Wrong = 0;           // frames back that are not bit-exact the frame they count as
  size_t OwnSilent = 0, ServerSilent = 0, Missing = 0, Again = 0, WithoutMark = 0;
  std::string FirstWrong;
  double Dbfs = 0;            // the level of the left channel's frames back
};

TToneBack ToneBack(const std::vector<int16_t>& ACapture) {
  TToneBack t;
  const size_t frames = ACapture.size() / 2;
  bool started = false;
  size_t serverRun = 0;  // silent frames without the mark just before
  long double sum = 0;
  for (size_t i = 0; i < frames && t.Due < kToneFrames; ++i) {
    const int16_t l = ACapture[2 * i], r = ACapture[2 * i + 1];
    const bool marked = (l & 1) != 0 || (r & 1) != 0;
    const auto count = static_cast<size_t>(static_cast<uint16_t>(r & ~1) >> 1);  // 0: no tone here
    if (started && !marked) ++t.WithoutMark;
    if (count == 0) {
      if (!started) {
        ++t.Latency;
        serverRun = marked ? 0 : serverRun + 1;
        continue;
      }
      if (marked) ++t.OwnSilent;
      else ++t.ServerSilent;
      continue;
    }
    // The frame of the tone nearest to the one due with this number.
    const size_t residue = count - 1;
    size_t n;
    if (!started) {
      // The tone's first frame, or one behind a hole of the server's at its
      // very start (its silence then counts as the server's).
      n = residue;
      if (n > 0 && serverRun > 0) t.ServerSilent += serverRun, t.Latency -= serverRun;
      started = true;
    } else {
      const size_t step = (residue + kCounted - t.Due % kCounted) % kCounted;
      n = step < kCounted / 2 ? t.Due + step : t.Due + step - kCounted;
    }
    if (n < t.Due) {
      ++t.Again;
      continue;
    }
    t.Missing += n - t.Due;
    t.Due = n + 1;
    ++t.Back;
    const int16_t wantL = WaveToneSample(n, 0), wantR = WaveToneSample(n, 1);
    if ((l & ~1) != wantL || (r & ~1) != wantR) {
      if (t.Wrong++ == 0)
        t.FirstWrong = "frame " + std::to_string(n) + " of the tone comes back as " + std::to_string(l & ~1) + ", " +
                       std::to_string(r & ~1) + " where " + std::to_string(wantL) + ", " + std::to_string(wantR) +
                       " is due";
    }
    sum += static_cast<long double>(l & ~1) * (l & ~1);
  }
  if (t.Back > 0) t.Dbfs = 20.0 * std::log10(static_cast<double>(std::sqrt(sum / t.Back)) / 32768.0);
  return t;
}

// The tone must come back bit-exact, whole but for the server's holes, in
// order and at its level.
void ExpectTone(const std::vector<int16_t>& ACapture) {
  const TToneBack t = ToneBack(ACapture);
  ASSERT_GT(t.Back, 0u) << "nothing came back";
  EXPECT_EQ(t.Wrong, 0u) << t.FirstWrong;
  EXPECT_EQ(t.Again, 0u) << "frames of the tone came back again or out of their order";
  EXPECT_EQ(t.OwnSilent, 0u) << "a hole in the tone where the plain client beside it played";
  EXPECT_LE(t.Missing, t.ServerSilent) << "frames of the tone missing beyond the server's holes";
  EXPECT_GE(t.Due, kToneFrames) << "the tone did not come back whole";
  // The plain client played beside it (its mark in 9 frames of 10).
  EXPECT_LT(t.WithoutMark, t.Due / 10);
  // The RMS of a sine of amplitude A is A / sqrt 2 (over the tone's 1536
  // whole periods of 48 frames, and the even numbers it is made of).
  if (t.Missing == 0) {
    EXPECT_NEAR(t.Dbfs, 20.0 * std::log10(kAmplitude / std::sqrt(2.0) / 32768.0), 0.01);
  }
  std::printf("tone back after %zu frames (%.1f ms) at %.2f dBFS; %zu frames in the server's holes, %zu missing\n",
              t.Latency, t.Latency * 1000.0 / kWaveRate, t.Dbfs, t.ServerSilent, t.Missing);
}

TEST_F(WaveServer, SinksAndSourcesAreListedByDescriptionBeforeAlsa) {
  const int sink = OutputNamed(u"Korvelt loop");
  const int monitor = InputNamed(u"Monitor of Korvelt loop");
  const int alsaOut = OutputNamed(u"ALSA default");
  const int alsaIn = InputNamed(u"ALSA default");
  EXPECT_GE(sink, 0);
  EXPECT_GE(monitor, 0);
  EXPECT_GT(alsaOut, sink);
  EXPECT_GT(alsaIn, monitor);
  // The same enumeration serves count, capabilities and open.
  const auto fmt = MakeFormat(kWaveRate, 16, 2);
  HWAVEOUT h = nullptr;
  ASSERT_EQ(waveOutOpen(&h, static_cast<UINT>(sink), &fmt, nullptr, 0, CALLBACK_FUNCTION | WAVE_ALLOWSYNC | WAVE_MAPPED),
            MMSYSERR_NOERROR);
  EXPECT_EQ(waveOutClose(h), MMSYSERR_NOERROR);
  WAVEOUTCAPSW c{};
  EXPECT_EQ(waveOutGetDevCapsW(waveOutGetNumDevs(), &c, sizeof(c)), MMSYSERR_BADDEVICEID);
}

TEST_F(WaveServer, ToneComesBackThroughTheWaveMapper) {
  ExpectTone(PlayAndCaptureTone(WAVE_MAPPER, WAVE_MAPPER));
}

TEST_F(WaveServer, ToneComesBackThroughAlsaDefault) {
  const int out = OutputNamed(u"ALSA default");
  const int in = InputNamed(u"ALSA default");
  ASSERT_GE(out, 0);
  ASSERT_GE(in, 0);
  ExpectTone(PlayAndCaptureTone(static_cast<UINT>(out), static_cast<UINT>(in)));
}

// The output's thread held up for 100 ms right after it handed over its
// first header (on a loaded machine it may be held longer than a header
// lasts): the device starts only once the headers behind it fill its
// buffer (150 ms), so it never runs dry while they wait, and the tone comes
// back whole, through ALSA's "default" and through the server's own sink.
TEST_F(WaveServer, ToneComesBackWholeWhenTheOutputsThreadIsHeldAfterItsFirstHeader) {
  const std::pair<std::u16string, std::u16string> routes[] = {{u"ALSA default", u"ALSA default"},
                                                              {u"Korvelt loop", u"Monitor of Korvelt loop"}};
  for (const auto& [outName, inName] : routes) {
    SCOPED_TRACE(std::string(outName.begin(), outName.end()));
    const int out = OutputNamed(outName);
    const int in = InputNamed(inName);
    ASSERT_GE(out, 0);
    ASSERT_GE(in, 0);
    ExpectTone(PlayAndCaptureTone(static_cast<UINT>(out), static_cast<UINT>(in), 100));
  }
}

// On one busy processor (the test's threads, the streams' I/O threads, the
// threads ALSA's sound-server plugin makes, and a thread that never stops
// computing, all on one): the real-time I/O threads leave the others the
// processor while they wait (the plugin's descriptors are ready before its
// frames are), and the tone comes back whole, through ALSA's "default" and
// through the server's own sink.
TEST_F(WaveServer, ToneComesBackWholeOnOneBusyProcessor) {
  const std::pair<std::u16string, std::u16string> routes[] = {{u"ALSA default", u"ALSA default"},
                                                              {u"Korvelt loop", u"Monitor of Korvelt loop"}};
  cpu_set_t all, one;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  const int cpu = sched_getcpu();
  ASSERT_GE(cpu, 0);
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  for (const auto& [outName, inName] : routes) {
    SCOPED_TRACE(std::string(outName.begin(), outName.end()));
    const int out = OutputNamed(outName);
    const int in = InputNamed(inName);
    ASSERT_GE(out, 0);
    ASSERT_GE(in, 0);
    // Threads made from here on (the opens' included) inherit the test
    // thread's processor; the busy thread starts once the devices are open.
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    std::atomic<bool> busy{true};
    std::thread load;
    const std::vector<int16_t> capture =
        PlayAndCaptureTone(static_cast<UINT>(out), static_cast<UINT>(in), 0, [&] {
          load = std::thread([&] {
            while (busy.load(std::memory_order_relaxed)) {
            }
          });
        });
    busy = false;
    if (load.joinable()) load.join();
    ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
    ExpectTone(capture);
  }
}

TEST_F(WaveServer, ToneComesBackThroughTheSinkChosenByDescription) {
  const int out = OutputNamed(u"Korvelt loop");
  const int in = InputNamed(u"Monitor of Korvelt loop");
  ASSERT_GE(out, 0);
  ASSERT_GE(in, 0);
  ExpectTone(PlayAndCaptureTone(static_cast<UINT>(out), static_cast<UINT>(in)));
}

TEST_F(WaveServer, UnsupportedFormatsAnswerBadFormat) {
  const int sink = OutputNamed(u"Korvelt loop");
  ASSERT_GE(sink, 0);
  HWAVEOUT h = nullptr;
  auto f = MakeFormat(kWaveRate, 16, 2);
  f.Format.nSamplesPerSec = 400000;  // beyond what the layer and the server take
  EXPECT_EQ(waveOutOpen(&h, static_cast<UINT>(sink), &f, nullptr, 0, CALLBACK_FUNCTION | WAVE_MAPPED), WAVERR_BADFORMAT);
  f = MakeFormat(kWaveRate, 16, 2);
  f.Format.wBitsPerSample = 20;
  EXPECT_EQ(waveOutOpen(&h, WAVE_MAPPER, &f, nullptr, 0, CALLBACK_FUNCTION), WAVERR_BADFORMAT);
  // 24-bit packed and 32-bit streams open on the server.
  for (uint16_t bits : {uint16_t{8}, uint16_t{24}, uint16_t{32}}) {
    f = MakeFormat(192000, bits, 2);
    ASSERT_EQ(waveOutOpen(&h, WAVE_MAPPER, &f, nullptr, 0, CALLBACK_FUNCTION), MMSYSERR_NOERROR) << bits;
    EXPECT_EQ(waveOutClose(h), MMSYSERR_NOERROR);
  }
}

// A callback that holds the I/O thread longer than the device buffers (the
// device under- or overruns meanwhile) stops neither stream.
TEST_F(WaveServer, StreamsGoOnAfterTheirThreadsStall) {
  const std::pair<std::u16string, std::u16string> routes[] = {{u"Korvelt loop", u"Monitor of Korvelt loop"},
                                                              {u"ALSA default", u"ALSA default"}};
  for (const auto& [outName, inName] : routes) {
    SCOPED_TRACE(std::string(outName.begin(), outName.end()));
    const int outId = OutputNamed(outName), inId = InputNamed(inName);
    ASSERT_GE(outId, 0);
    ASSERT_GE(inId, 0);
    const auto fmt = MakeFormat(kWaveRate, 16, 2);
    WaveMailbox outBox, inBox;
    HWAVEIN hi = nullptr;
    HWAVEOUT ho = nullptr;
    ASSERT_EQ(waveInOpen(&hi, static_cast<UINT>(inId), &fmt, &WaveMailbox::CALLBACK_In, reinterpret_cast<DWORD_PTR>(&inBox),
                         FlagsFor(static_cast<UINT>(inId))),
              MMSYSERR_NOERROR);
    ASSERT_EQ(waveOutOpen(&ho, static_cast<UINT>(outId), &fmt, &WaveMailbox::CALLBACK_Out,
                          reinterpret_cast<DWORD_PTR>(&outBox), FlagsFor(static_cast<UINT>(outId))),
              MMSYSERR_NOERROR);
    std::vector<std::unique_ptr<Buffer>> ins, outs;
    ASSERT_EQ(waveInStart(hi), MMSYSERR_NOERROR);
    for (int i = 0; i < 8; ++i) {
      ins.push_back(std::make_unique<Buffer>(kWaveBlock * 4));
      ASSERT_EQ(waveInPrepareHeader(hi, &ins.back()->Hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
      ASSERT_EQ(waveInAddBuffer(hi, &ins.back()->Hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    }
    for (int i = 0; i < 60; ++i) {  // about 1.3 s
      outs.push_back(std::make_unique<Buffer>(kWaveBlock * 4));
      ASSERT_EQ(waveOutPrepareHeader(ho, &outs.back()->Hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
      ASSERT_EQ(waveOutWrite(ho, &outs.back()->Hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    }
    size_t done = 0, data = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while ((done < outs.size() || data < 60) && std::chrono::steady_clock::now() < deadline) {
      std::pair<UINT, WAVEHDR*> m;
      if (outBox.Pop(m, std::chrono::milliseconds(1))) {
        if (m.first == WOM_DONE && ++done == 5) outBox.StallMs = 600;
      }
      if (inBox.Pop(m, std::chrono::milliseconds(1)) && m.first == WIM_DATA) {
        if (++data == 5) inBox.StallMs = 600;
        ASSERT_EQ(waveInAddBuffer(hi, m.second, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
      }
    }
    EXPECT_EQ(done, outs.size());
    EXPECT_GE(data, 60u);
    EXPECT_EQ(waveOutReset(ho), MMSYSERR_NOERROR);
    EXPECT_EQ(waveInReset(hi), MMSYSERR_NOERROR);
    EXPECT_EQ(waveOutClose(ho), MMSYSERR_NOERROR);
    EXPECT_EQ(waveInClose(hi), MMSYSERR_NOERROR);
  }
}

TEST_F(WaveServer, HeadersStillCompleteWhenTheServerGoesAwayAndStreamsComeBackWithIt) {
  // A daemon of this test's own, stopped halfway, then started again.
  const TTempDir temp("kv-wave-gone");
  const std::string dir = temp.File("server");
  const std::string script = KV_WAVE_SERVER_SCRIPT;
  struct TStopAtExit {  // a failed assertion leaves no daemon behind
    const std::string& Command;
    ~TStopAtExit() { [[maybe_unused]] const int r = std::system(Command.c_str()); }
  };
  const std::string stopCommand = "sh '" + script + "' stop " + dir + " >/dev/null";
  const TStopAtExit stopAtExit{stopCommand};
  ASSERT_EQ(std::system(("sh '" + script + "' start " + dir + " >/dev/null").c_str()), 0) << "second daemon did not start";
  const std::string saved = std::getenv("PULSE_SERVER");
  setenv("PULSE_SERVER", ("unix:" + dir + "/native").c_str(), 1);
  const auto fmt = MakeFormat(kWaveRate, 16, 2);
  WaveMailbox box;
  HWAVEIN hi = nullptr;
  HWAVEOUT ho = nullptr;
  ASSERT_EQ(waveInOpen(&hi, WAVE_MAPPER, &fmt, &WaveMailbox::CALLBACK_In, reinterpret_cast<DWORD_PTR>(&box), FlagsFor(WAVE_MAPPER)),
            MMSYSERR_NOERROR);
  ASSERT_EQ(waveOutOpen(&ho, WAVE_MAPPER, &fmt, &WaveMailbox::CALLBACK_Out, reinterpret_cast<DWORD_PTR>(&box), FlagsFor(WAVE_MAPPER)),
            MMSYSERR_NOERROR);
  std::vector<std::unique_ptr<Buffer>> ins, outs;
  ASSERT_EQ(waveInStart(hi), MMSYSERR_NOERROR);
  for (int i = 0; i < 8; ++i) {
    ins.push_back(std::make_unique<Buffer>(kWaveBlock * 4));
    ASSERT_EQ(waveInPrepareHeader(hi, &ins.back()->Hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    ASSERT_EQ(waveInAddBuffer(hi, &ins.back()->Hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
  }
  for (int i = 0; i < 100; ++i) {  // about 2 s
    outs.push_back(std::make_unique<Buffer>(kWaveBlock * 4));
    ASSERT_EQ(waveOutPrepareHeader(ho, &outs.back()->Hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    ASSERT_EQ(waveOutWrite(ho, &outs.back()->Hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
  }
  size_t done = 0, data = 0, dataAfter = 0;
  bool stopped = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while ((done < outs.size() || dataAfter < 20) && std::chrono::steady_clock::now() < deadline) {
    std::pair<UINT, WAVEHDR*> m;
    if (!box.Pop(m, std::chrono::milliseconds(500))) continue;
    if (m.first == WOM_DONE) ++done;
    if (m.first == WIM_DATA) {
      ++data;
      if (stopped) ++dataAfter;
      ASSERT_EQ(waveInAddBuffer(hi, m.second, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    }
    if (!stopped && data >= 5) {
      ASSERT_EQ(std::system(("sh '" + script + "' stop " + dir).c_str()), 0);
      stopped = true;
    }
  }
  EXPECT_TRUE(stopped);
  EXPECT_EQ(done, outs.size()) << "output headers left pending after the server went away";
  EXPECT_GE(dataAfter, 20u) << "the input stopped returning headers after the server went away";
  // The server comes back: both handles find it again and sound flows.
  ASSERT_EQ(std::system(("sh '" + script + "' start " + dir + " >/dev/null").c_str()), 0) << "daemon did not restart";
  for (auto& b : outs) {
    auto* s16 = reinterpret_cast<int16_t*>(b->Data.data());
    for (size_t f = 0; f < kWaveBlock; ++f) s16[2 * f] = s16[2 * f + 1] = WaveToneSample(f, 0);
    ASSERT_EQ(waveOutWrite(ho, &b->Hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
  }
  bool heard = false;
  size_t rewritten = 0;
  const auto again = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!heard && std::chrono::steady_clock::now() < again) {
    std::pair<UINT, WAVEHDR*> m;
    if (!box.Pop(m, std::chrono::milliseconds(500))) continue;
    if (m.first == WOM_DONE) {
      // Keep the tone going until the input hears it.
      ++rewritten;
      ASSERT_EQ(waveOutWrite(ho, m.second, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    }
    if (m.first == WIM_DATA) {
      const auto* s16 = reinterpret_cast<const int16_t*>(m.second->lpData);
      for (size_t i = 0; i < m.second->dwBytesRecorded / 2 && !heard; ++i) heard = s16[i] != 0;
      ASSERT_EQ(waveInAddBuffer(hi, m.second, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    }
  }
  EXPECT_TRUE(heard) << "no sound came back after the server returned (" << rewritten << " headers played)";
  EXPECT_EQ(waveOutReset(ho), MMSYSERR_NOERROR);
  EXPECT_EQ(waveInReset(hi), MMSYSERR_NOERROR);
  for (auto& b : ins) EXPECT_EQ(b->Hdr.dwFlags & WHDR_INQUEUE, 0u);
  EXPECT_EQ(waveOutClose(ho), MMSYSERR_NOERROR);
  EXPECT_EQ(waveInClose(hi), MMSYSERR_NOERROR);
  ASSERT_EQ(std::system(("sh '" + script + "' stop " + dir).c_str()), 0);
  // With no server at all the wave mapper is ALSA's "default" (no sound card
  // here): the open answers at once, whatever it answers.
  HWAVEOUT none = nullptr;
  const MMRESULT r = waveOutOpen(&none, WAVE_MAPPER, &fmt, nullptr, 0, CALLBACK_FUNCTION);
  if (r == MMSYSERR_NOERROR) {
    EXPECT_EQ(waveOutClose(none), MMSYSERR_NOERROR);
  }
  setenv("PULSE_SERVER", saved.c_str(), 1);
}

}  // namespace
