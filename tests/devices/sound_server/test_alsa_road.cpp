// ALSA's "default" routed to the sound server by ALSA's pulse plug-in (the
// fixture's private PulseAudio daemon, with its null sink "Korvelt loop"),
// beside a plain ALSA client with the same buffer (150 ms) and period
// (10 ms) through the same plug-in, playing at the same time into a null
// sink of its own that the test adds.  A loaded machine is made on purpose,
// the same for both: each writing thread is held up for 400 ms, so that the
// device runs dry, and from 350 ms into that the plug-in's own threads get
// no processor for 700 ms (held on one core under a real-time thread), so
// that the recovery from the underrun waits on them.  A plain client waits
// it out and plays on; the wave stream must do no worse: sound again no
// later than the plain client's (give or take a tenth of a second of
// scheduling), and no frame lost that the plain client kept.
//
// What comes back is read from the sinks' monitors with the wave input: a
// counting signal (frame n carries n & 0xFFFF on the left, n >> 16 on the
// right), so a frame skipped or a stretch of silence is seen exactly.
#include <gtest/gtest.h>

#include <alsa/asoundlib.h>
#include <dirent.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "devices/wave/WaveApi.h"
#include "test_wave_support.h"

using namespace kvtest;

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint32_t kRoadRate = 48000;
constexpr size_t kRoadBlock = 1024;
constexpr auto kRun = std::chrono::milliseconds(3500);
constexpr auto kStallAt = std::chrono::milliseconds(1000);
constexpr auto kStall = std::chrono::milliseconds(400);
constexpr auto kStarveAfter = std::chrono::milliseconds(350);
constexpr auto kStarve = std::chrono::milliseconds(700);

int16_t CountSample(uint64_t AFrame, int AChannel) {
  return static_cast<int16_t>(AChannel == 0 ? (AFrame & 0xFFFF) : (AFrame >> 16));
}

// The threads of this process that the plug-in runs ("threaded-ml").
std::set<pid_t> PluginThreads() {
  std::set<pid_t> found;
  if (DIR* d = opendir("/proc/self/task")) {
    while (const dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      char name[32] = {};
      const std::string path = std::string("/proc/self/task/") + e->d_name + "/comm";
      if (FILE* f = std::fopen(path.c_str(), "r")) {
        if (!std::fgets(name, sizeof name, f)) name[0] = 0;
        std::fclose(f);
      }
      if (std::strncmp(name, "threaded-ml", 11) == 0) found.insert(static_cast<pid_t>(std::atoi(e->d_name)));
    }
    closedir(d);
  }
  return found;
}

// Keeps AThreads off the processor for AFor, starting after AAfter: they
// are held on one core where a real-time thread spins meanwhile.  False
// when this process may not run a real-time thread.
bool Starve(const std::set<pid_t>& AThreads, std::chrono::milliseconds AAfter, std::chrono::milliseconds AFor) {
  cpu_set_t mine;
  CPU_ZERO(&mine);
  if (sched_getaffinity(0, sizeof mine, &mine) != 0) return false;
  int core = 0;
  while (core < CPU_SETSIZE && !CPU_ISSET(core, &mine)) ++core;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(core, &one);
  for (pid_t t : AThreads) sched_setaffinity(t, sizeof one, &one);
  std::atomic<int> allowed{-1};
  std::thread([&allowed, one, AAfter, AFor] {
    pthread_setaffinity_np(pthread_self(), sizeof one, &one);
    sched_param p{};
    p.sched_priority = 1;
    allowed = pthread_setschedparam(pthread_self(), SCHED_FIFO, &p) == 0 ? 1 : 0;
    if (!allowed) return;
    std::this_thread::sleep_for(AAfter);
    const Clock::time_point end = Clock::now() + AFor;
    while (Clock::now() < end) {
    }
  }).detach();
  while (allowed < 0) std::this_thread::yield();
  return allowed == 1;
}

// Messages of the wave handles, handed from the callbacks to the test's
// thread; the first completion after StallNext is armed holds the output's
// I/O thread (its callback runs there).
struct RoadMailbox {
  std::mutex M;
  std::condition_variable Cv;
  std::deque<std::pair<UINT, WAVEHDR*>> Items;
  std::atomic<bool> StallNext{false};
  std::function<void()> OnStall;
  static void Out(HWAVEOUT, UINT m, DWORD_PTR inst, DWORD_PTR p1, DWORD_PTR) {
    auto* box = reinterpret_cast<RoadMailbox*>(inst);
    if (m == WOM_DONE && box->StallNext.exchange(false)) {
      box->OnStall();
      std::this_thread::sleep_for(kStall);
    }
    box->Push(m, reinterpret_cast<WAVEHDR*>(p1));
  }
  static void In(HWAVEIN, UINT m, DWORD_PTR inst, DWORD_PTR p1, DWORD_PTR) {
    reinterpret_cast<RoadMailbox*>(inst)->Push(m, reinterpret_cast<WAVEHDR*>(p1));
  }
  void Push(UINT m, WAVEHDR* h) {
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

template <class Caps, class F>
int FindRoadDevice(UINT ACount, F AGetCaps, const std::u16string& AName) {
  for (UINT i = 0; i < ACount; ++i) {
    Caps c{};
    if (AGetCaps(i, &c, sizeof(c)) != MMSYSERR_NOERROR) continue;
    if (std::u16string(c.szPname) == AName) return static_cast<int>(i);
  }
  return -1;
}

// What the monitor brought back of one stream of the counting signal.
struct Heard {
  bool Sounded = false;
  uint64_t Lost = 0;          // frames of the count skipped
  uint64_t Backwards = 0;     // frames that came again or out of order
  double LongestHoleMs = 0;   // the longest silence between two counts
};

Heard Analyse(const std::vector<int16_t>& ACapture) {
  Heard h;
  uint64_t last = 0, silent = 0;
  for (size_t f = 0; f < ACapture.size() / 2; ++f) {
    const uint64_t n = uint64_t(uint16_t(ACapture[2 * f])) | (uint64_t(uint16_t(ACapture[2 * f + 1])) << 16);
    if (n == 0) {
      if (last) ++silent;
      continue;
    }
    if (last) {
      h.LongestHoleMs = std::max(h.LongestHoleMs, silent * 1000.0 / kRoadRate);
      if (n > last + 1) h.Lost += n - last - 1;
      if (n <= last) ++h.Backwards;
    }
    silent = 0;
    last = n;
    h.Sounded = true;
  }
  return h;
}

// The test's own null sink, for the plain client: added to the fixture's
// server for the test, removed after it.
constexpr const char* kPlainSink = "kvtest_plain_road";

class AlsaRoad : public ::testing::Test {
protected:
  void SetUp() override {
    const char* server = std::getenv("PULSE_SERVER");
    ASSERT_TRUE(server && *server)
        << "PULSE_SERVER is not set: these tests run through CTest, whose fixture wave.sound_server.start "
           "starts a private PulseAudio daemon (tests/devices/wave_sound_server.sh)";
    const std::string load = std::string("pactl load-module module-null-sink sink_name=") + kPlainSink +
                             " rate=48000 norewinds=1 sink_properties=device.description=Korvelt_plain";
    if (FILE* p = popen(load.c_str(), "r")) {
      char line[32] = {};
      if (std::fgets(line, sizeof line, p)) FModule = std::atoi(line);
      pclose(p);
    }
    ASSERT_GT(FModule, 0) << "the plain client's sink could not be added";
    Out = FindRoadDevice<WAVEOUTCAPSW>(waveOutGetNumDevs(), waveOutGetDevCapsW, u"ALSA default");
    const UINT inputs = waveInGetNumDevs();
    WaveIn = FindRoadDevice<WAVEINCAPSW>(inputs, waveInGetDevCapsW, u"Monitor of Korvelt loop");
    PlainIn = FindRoadDevice<WAVEINCAPSW>(inputs, waveInGetDevCapsW, u"Monitor of Korvelt_plain");
    ASSERT_GE(Out, 0);
    ASSERT_GE(WaveIn, 0);
    ASSERT_GE(PlainIn, 0);
  }
  void TearDown() override {
    if (FModule > 0) std::system(("pactl unload-module " + std::to_string(FModule)).c_str());
  }

  // Captures the monitor AIn on a thread of its own until AStop is set, and
  // half a second more (what the server still holds).
  class Capture {
  public:
    explicit Capture(int AIn) {
      const auto fmt = MakeFormat(kRoadRate, 16, 2);
      EXPECT_EQ(waveInOpen(&FHandle, UINT(AIn), &fmt, &RoadMailbox::In, reinterpret_cast<DWORD_PTR>(&FBox),
                           CALLBACK_FUNCTION | WAVE_MAPPED),
                MMSYSERR_NOERROR);
      if (!FHandle) return;
      EXPECT_EQ(waveInStart(FHandle), MMSYSERR_NOERROR);
      for (int i = 0; i < 40; ++i) {
        FBuffers.push_back(std::make_unique<Buffer>(kRoadBlock * 4));
        EXPECT_EQ(waveInPrepareHeader(FHandle, &FBuffers.back()->Hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
        EXPECT_EQ(waveInAddBuffer(FHandle, &FBuffers.back()->Hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
      }
      FReader = std::thread([this] {
        Clock::time_point end = Clock::time_point::max();
        while (Clock::now() < end) {
          if (FStop && end == Clock::time_point::max()) end = Clock::now() + std::chrono::milliseconds(500);
          std::pair<UINT, WAVEHDR*> m;
          if (!FBox.Pop(m, std::chrono::milliseconds(100)) || m.first != WIM_DATA) continue;
          const auto* s = reinterpret_cast<const int16_t*>(m.second->lpData);
          FSamples.insert(FSamples.end(), s, s + m.second->dwBytesRecorded / 2);
          waveInAddBuffer(FHandle, m.second, sizeof(WAVEHDR));
        }
      });
    }
    // What was captured, once the capture has ended.
    std::vector<int16_t> End() {
      FStop = true;
      if (FReader.joinable()) FReader.join();
      if (FHandle) {
        EXPECT_EQ(waveInReset(FHandle), MMSYSERR_NOERROR);
        for (auto& b : FBuffers) waveInUnprepareHeader(FHandle, &b->Hdr, sizeof(WAVEHDR));
        EXPECT_EQ(waveInClose(FHandle), MMSYSERR_NOERROR);
        FHandle = nullptr;
      }
      return FSamples;
    }
    ~Capture() { End(); }

  private:
    RoadMailbox FBox;
    HWAVEIN FHandle = nullptr;
    std::vector<std::unique_ptr<Buffer>> FBuffers;
    std::vector<int16_t> FSamples;
    std::atomic<bool> FStop{false};
    std::thread FReader;
  };

  bool Round(Heard& AWave, Heard& APlain);

  int Out = -1;
  int WaveIn = -1;
  int PlainIn = -1;

private:
  int FModule = 0;
};

// The plain client: "pulse:DEVICE=<its sink>", the same plug-in as ALSA's
// "default"; blocking writes of a block at a time, the same buffer and
// period, its start at a full buffer (as aplay sets it).
class PlainClient {
public:
  PlainClient() {
    const std::set<pid_t> before = PluginThreads();
    const std::string name = std::string("pulse:DEVICE=") + kPlainSink;
    EXPECT_EQ(snd_pcm_open(&FPcm, name.c_str(), SND_PCM_STREAM_PLAYBACK, 0), 0);
    if (!FPcm) return;
    snd_pcm_hw_params_t* hw = nullptr;
    snd_pcm_hw_params_malloc(&hw);
    snd_pcm_hw_params_any(FPcm, hw);
    snd_pcm_hw_params_set_access(FPcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED);
    snd_pcm_hw_params_set_format(FPcm, hw, SND_PCM_FORMAT_S16_LE);
    snd_pcm_hw_params_set_channels(FPcm, hw, 2);
    snd_pcm_hw_params_set_rate(FPcm, hw, kRoadRate, 0);
    unsigned buffer = 150000, period = 10000;
    snd_pcm_hw_params_set_buffer_time_near(FPcm, hw, &buffer, nullptr);
    snd_pcm_hw_params_set_period_time_near(FPcm, hw, &period, nullptr);
    EXPECT_EQ(snd_pcm_hw_params(FPcm, hw), 0);
    snd_pcm_hw_params_free(hw);
    snd_pcm_uframes_t bufferFrames = 0, periodFrames = 0;
    snd_pcm_get_params(FPcm, &bufferFrames, &periodFrames);
    snd_pcm_sw_params_t* sw = nullptr;
    snd_pcm_sw_params_malloc(&sw);
    snd_pcm_sw_params_current(FPcm, sw);
    snd_pcm_sw_params_set_start_threshold(FPcm, sw, bufferFrames);
    EXPECT_EQ(snd_pcm_sw_params(FPcm, sw), 0);
    snd_pcm_sw_params_free(sw);
    for (pid_t t : PluginThreads())
      if (!before.count(t)) Plugin.insert(t);
  }
  ~PlainClient() {
    if (FPcm) snd_pcm_close(FPcm);
  }
  // Plays from AStart for kRun, held up for kStall at kStallAt.
  void Play(Clock::time_point AStart) {
    if (!FPcm) return;
    std::vector<int16_t> block(kRoadBlock * 2);
    uint64_t frame = 0;
    bool stalled = false;
    while (Clock::now() - AStart < kRun) {
      if (!stalled && Clock::now() - AStart >= kStallAt) {
        stalled = true;
        std::this_thread::sleep_for(kStall);
      }
      for (size_t f = 0; f < kRoadBlock; ++f) {
        ++frame;
        block[2 * f] = CountSample(frame, 0);
        block[2 * f + 1] = CountSample(frame, 1);
      }
      for (size_t done = 0; done < kRoadBlock;) {
        const snd_pcm_sframes_t r = snd_pcm_writei(FPcm, block.data() + 2 * done, kRoadBlock - done);
        if (r < 0) {
          if (snd_pcm_recover(FPcm, static_cast<int>(r), 1) < 0) return;
          continue;
        }
        done += static_cast<size_t>(r);
      }
    }
    snd_pcm_drop(FPcm);
  }
  std::set<pid_t> Plugin;  // the plug-in's threads of this client

private:
  snd_pcm_t* FPcm = nullptr;
};

}  // namespace

// One round: both play from the same moment; both are held up at the same
// moment, and one real-time thread starves both plug-ins' threads.  False
// when this process may not run a real-time thread.
bool AlsaRoad::Round(Heard& AWave, Heard& APlain) {
  const auto fmt = MakeFormat(kRoadRate, 16, 2);
  Capture wavePlayed(WaveIn), plainPlayed(PlainIn);
  PlainClient plain;
  EXPECT_FALSE(plain.Plugin.empty());
  const std::set<pid_t> before = PluginThreads();
  RoadMailbox box;
  HWAVEOUT ho = nullptr;
  EXPECT_EQ(waveOutOpen(&ho, UINT(Out), &fmt, &RoadMailbox::Out, reinterpret_cast<DWORD_PTR>(&box),
                        CALLBACK_FUNCTION | WAVE_MAPPED),
            MMSYSERR_NOERROR);
  if (!ho) return true;
  std::set<pid_t> plugins = plain.Plugin;
  for (pid_t t : PluginThreads())
    if (!before.count(t)) plugins.insert(t);
  std::atomic<int> starved{-1};
  box.OnStall = [&] { starved = Starve(plugins, kStarveAfter, kStarve) ? 1 : 0; };
  // The wave stream as the sound output plays: opened paused, 15 blocks
  // (320 ms) written, restarted, and a block written for each one done.
  EXPECT_EQ(waveOutPause(ho), MMSYSERR_NOERROR);
  std::vector<std::unique_ptr<Buffer>> outs(15);
  uint64_t frame = 0;
  auto write = [&](Buffer& b) {
    auto* s = reinterpret_cast<int16_t*>(b.Data.data());
    for (size_t f = 0; f < kRoadBlock; ++f) {
      ++frame;
      s[2 * f] = CountSample(frame, 0);
      s[2 * f + 1] = CountSample(frame, 1);
    }
    EXPECT_EQ(waveOutWrite(ho, &b.Hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
  };
  for (auto& b : outs) {
    b = std::make_unique<Buffer>(kRoadBlock * 4);
    EXPECT_EQ(waveOutPrepareHeader(ho, &b->Hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    write(*b);
  }
  const Clock::time_point start = Clock::now();
  std::thread plainThread([&] { plain.Play(start); });
  EXPECT_EQ(waveOutRestart(ho), MMSYSERR_NOERROR);
  bool stalled = false;
  while (Clock::now() - start < kRun) {
    if (!stalled && Clock::now() - start >= kStallAt) {
      stalled = true;
      box.StallNext = true;
    }
    std::pair<UINT, WAVEHDR*> m;
    if (box.Pop(m, std::chrono::milliseconds(100)) && m.first == WOM_DONE)
      for (auto& b : outs)
        if (&b->Hdr == m.second) write(*b);
  }
  plainThread.join();
  EXPECT_EQ(waveOutReset(ho), MMSYSERR_NOERROR);
  for (auto& b : outs) waveOutUnprepareHeader(ho, &b->Hdr, sizeof(WAVEHDR));
  EXPECT_EQ(waveOutClose(ho), MMSYSERR_NOERROR);
  AWave = Analyse(wavePlayed.End());
  APlain = Analyse(plainPlayed.End());
  return starved == 1;
}

// A round counts when the plain client shows what the test made of the
// machine and no more (a hole of more than 250 ms, nothing lost): a loaded
// machine may add a server stall or an underrun of its own, which a
// comparison of that round would not tell apart.  Up to three rounds; the
// first that counts decides.
TEST_F(AlsaRoad, AfterAnUnderrunTheStreamPlaysOnNoLaterThanAPlainClientAndLosesNothing) {
  for (int round = 1; round <= 3; ++round) {
    Heard wave, plain;
    if (!Round(wave, plain)) GTEST_SKIP() << "no real-time thread allowed here: the load cannot be made";
    if (HasFailure()) return;
    GTEST_LOG_(INFO) << "round " << round << ": plain client: longest hole " << plain.LongestHoleMs << " ms, "
                     << plain.Lost << " frames lost; wave stream: longest hole " << wave.LongestHoleMs << " ms, "
                     << wave.Lost << " frames lost";
    if (!plain.Sounded || plain.LongestHoleMs <= 250.0 || plain.Lost > 0) continue;
    ASSERT_TRUE(wave.Sounded);
    EXPECT_LE(wave.LongestHoleMs, plain.LongestHoleMs + 100.0) << "the wave stream played again later";
    EXPECT_EQ(wave.Lost, 0u) << "frames handed to the stream never played";
    EXPECT_EQ(wave.Backwards, 0u);
    return;
  }
  FAIL() << "in none of three rounds did the plain client show only the load the test made";
}
