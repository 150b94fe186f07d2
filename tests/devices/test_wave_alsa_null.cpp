// ALSA's null device as the system's default (no sound server, and a
// .asoundrc of the test's own saying `pcm.!default { type null }`, as on
// headless machines and in containers).  That PCM takes and gives any number
// of frames at once; the streams keep the format's pace all the same:
// what an output plays and what an input records in two seconds of wall
// time stays within a second of what real time holds, and from the first
// half second on it moves at real time, the input records silence, and the
// window's road on it (tone, mixer, output, input) keeps what it makes for
// the device bounded.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "components/ALAudioMixer.h"
#include "components/ALSignalGen.h"
#include "devices/ALAudioIn.h"
#include "devices/ALAudioOut.h"
#include "devices/wave/WaveApi.h"
#include "test_private_home_support.h"
#include "test_audio_support.h"

using namespace kv;
using namespace kvtest;

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint32_t kRate = 48000;
constexpr uint32_t kBlock = 1024;

// The environment of every case: HOME (ALSA reads $HOME/.asoundrc) and the
// runtime directory in a temporary directory of the test's own, and a
// sound server address where none listens.
class AlsaNullEnvironment : public ::testing::Environment {
public:
  void SetUp() override {
    FHome = std::make_unique<TPrivateSoundHome>("kvtest-alsa-null", "pcm.!default { type null }\n");
    FHome->NoServer();
  }
  void TearDown() override { FHome.reset(); }

private:
  std::unique_ptr<TPrivateSoundHome> FHome;
};
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new AlsaNullEnvironment);

// Completions, handed from the wave callback to the test's thread.
struct Mailbox {
  std::mutex M;
  std::condition_variable Cv;
  std::deque<wave::WAVEHDR*> Done;
  static void Callback(uintptr_t AMsg, wave::DWORD_PTR AInstance, wave::DWORD_PTR AParam) {
    if (AMsg != wave::WOM_DONE && AMsg != wave::WIM_DATA) return;
    auto* box = reinterpret_cast<Mailbox*>(AInstance);
    std::lock_guard<std::mutex> lk(box->M);
    box->Done.push_back(reinterpret_cast<wave::WAVEHDR*>(AParam));
    box->Cv.notify_all();
  }
  static void Out(wave::HWAVEOUT, wave::UINT m, wave::DWORD_PTR inst, wave::DWORD_PTR p1, wave::DWORD_PTR) {
    Callback(m, inst, p1);
  }
  static void In(wave::HWAVEIN, wave::UINT m, wave::DWORD_PTR inst, wave::DWORD_PTR p1, wave::DWORD_PTR) {
    Callback(m, inst, p1);
  }
  wave::WAVEHDR* Pop(std::chrono::milliseconds ATimeout) {
    std::unique_lock<std::mutex> lk(M);
    if (!Cv.wait_for(lk, ATimeout, [&] { return !Done.empty(); })) return nullptr;
    wave::WAVEHDR* h = Done.front();
    Done.pop_front();
    return h;
  }
};

// What a stream of the wave mapper moved in a run of wall time.
struct RunResult {
  double Seconds = 0;
  uint64_t Frames = 0;
  uint64_t LoudBytes = 0;  // input: recorded bytes that are not silence
  // From the first header back after the first half second to the last:
  // the frames of the headers back in between, and the time between.
  double SteadySeconds = 0;
  uint64_t SteadyFrames = 0;
};

// Eight headers of a block each kept at the wave mapper's device for
// ASeconds; an input's headers are filled with 0x55 before each hand-over.
RunResult RunMapper(wave::WaveDirection ADirection, double ASeconds) {
  const bool out = ADirection == wave::WaveDirection::Output;
  const TALWaveFormatExtensible format = MakeAudioFormat(kRate);
  Mailbox box;
  wave::HWAVEOUT ho = nullptr;
  wave::HWAVEIN hi = nullptr;
  const auto instance = reinterpret_cast<wave::DWORD_PTR>(&box);
  const wave::MMRESULT opened =
      out ? wave::waveOutOpen(&ho, wave::WAVE_MAPPER, &format, &Mailbox::Out, instance, wave::CALLBACK_FUNCTION)
          : wave::waveInOpen(&hi, wave::WAVE_MAPPER, &format, &Mailbox::In, instance, wave::CALLBACK_FUNCTION);
  EXPECT_EQ(opened, wave::MMSYSERR_NOERROR) << "the wave mapper on ALSA's null device";
  RunResult result;
  if (opened != wave::MMSYSERR_NOERROR) return result;
  constexpr size_t kHeaders = 8;
  std::vector<std::vector<char>> data(kHeaders, std::vector<char>(kBlock * 4, 0x55));
  std::vector<wave::WAVEHDR> headers(kHeaders);
  auto handOver = [&](wave::WAVEHDR& h) {
    if (out) return wave::waveOutWrite(ho, &h, sizeof h);
    std::memset(h.lpData, 0x55, h.dwBufferLength);
    return wave::waveInAddBuffer(hi, &h, sizeof h);
  };
  for (size_t i = 0; i < kHeaders; ++i) {
    headers[i].lpData = data[i].data();
    headers[i].dwBufferLength = static_cast<wave::DWORD>(data[i].size());
    if (out)
      wave::waveOutPrepareHeader(ho, &headers[i], sizeof(wave::WAVEHDR));
    else
      wave::waveInPrepareHeader(hi, &headers[i], sizeof(wave::WAVEHDR));
    EXPECT_EQ(handOver(headers[i]), wave::MMSYSERR_NOERROR);
  }
  const Clock::time_point start = Clock::now();
  if (!out) {
    EXPECT_EQ(wave::waveInStart(hi), wave::MMSYSERR_NOERROR);
  }
  const Clock::time_point end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(ASeconds));
  std::optional<Clock::time_point> steadyFrom;
  while (Clock::now() < end) {
    wave::WAVEHDR* h = box.Pop(std::chrono::milliseconds(50));
    if (!h) continue;
    const uint32_t bytes = out ? h->dwBufferLength : h->dwBytesRecorded;
    result.Frames += bytes / 4;
    const Clock::time_point back = Clock::now();
    if (steadyFrom) {
      result.SteadyFrames += bytes / 4;
      result.SteadySeconds = std::chrono::duration<double>(back - *steadyFrom).count();
    } else if (back - start >= std::chrono::milliseconds(500)) {
      steadyFrom = back;
    }
    if (!out) {
      for (uint32_t i = 0; i < bytes; ++i) result.LoudBytes += h->lpData[i] != 0;
    }
    EXPECT_EQ(handOver(*h), wave::MMSYSERR_NOERROR);
  }
  result.Seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (out) {
    EXPECT_EQ(wave::waveOutReset(ho), wave::MMSYSERR_NOERROR);
    EXPECT_EQ(wave::waveOutClose(ho), wave::MMSYSERR_NOERROR);
  } else {
    EXPECT_EQ(wave::waveInReset(hi), wave::MMSYSERR_NOERROR);
    EXPECT_EQ(wave::waveInClose(hi), wave::MMSYSERR_NOERROR);
  }
  return result;
}

struct DirectionCase {
  const char* Name;
  wave::WaveDirection Direction;
};
std::ostream& operator<<(std::ostream& o, const DirectionCase& c) { return o << c.Name; }

class AlsaNullMapper : public ::testing::TestWithParam<DirectionCase> {};

// Two seconds of wall time move that much sound, give or take a second
// (the device's buffer taken at once before the stream finds that the PCM
// keeps no time, the headers queued, a loaded machine); from the first half
// second on, the headers come back at real time, within a fifth (a loaded
// machine holds the thread, which then catches up); an input records
// silence.
TEST_P(AlsaNullMapper, MovesSoundAtItsRate) {
  const RunResult r = RunMapper(GetParam().Direction, 2.0);
  const double realTime = r.Seconds * kRate;
  GTEST_LOG_(INFO) << r.Frames << " frames in " << r.Seconds << " s (" << realTime << " in real time); "
                   << r.SteadyFrames << " frames in " << r.SteadySeconds << " s after the first half second";
  EXPECT_LE(double(r.Frames), realTime + kRate) << "faster than real time";
  EXPECT_GE(double(r.Frames), realTime / 4) << "the device hardly moved";
  ASSERT_GE(r.SteadySeconds, 1.0) << "headers came back for less than a second after the first half second";
  const double steady = double(r.SteadyFrames) / (r.SteadySeconds * kRate);
  EXPECT_LE(steady, 1.2) << "after the first half second: faster than real time";
  EXPECT_GE(steady, 0.8) << "after the first half second: slower than real time";
  EXPECT_EQ(r.LoudBytes, 0u) << "an input of the null device records silence";
}

INSTANTIATE_TEST_SUITE_P(Directions, AlsaNullMapper,
                         ::testing::Values(DirectionCase{"Output", wave::WaveDirection::Output},
                                           DirectionCase{"Input", wave::WaveDirection::Input}),
                         [](const ::testing::TestParamInfo<DirectionCase>& i) { return std::string(i.param.Name); });

// The process's resident size, in kB.
long ResidentKb() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Counts the blocks an input delivers and their samples that are not silence.
class SilenceSink {
public:
  std::atomic<uint64_t> Frames{0};
  std::atomic<uint64_t> Loud{0};
  TALOWAudioSinkPin Pin{&FOwner, nullptr, [this](TOWPin&, const TGUID&, TOWNotifyState, const TOWOperationRef& AOp) {
                          if (!AOp->IsType<TOWSuppliedBufferOperation>()) return TOWNotifyResult(0);
                          const auto b = TALAudioBuffer::CreateUniversal(SLOperationData(AOp));
                          const auto* p = reinterpret_cast<const int16_t*>(b->Read());
                          uint64_t loud = 0;
                          for (uint32_t i = 0; i < b->GetSize() * 2u; ++i) loud += p[i] != 0;
                          Loud += loud;
                          Frames += uint64_t(b->GetSize());
                          return TOWNotifyResult(0);
                        }};

private:
  TestOwner FOwner;
};

}  // namespace

// The window's road on the null device: the tone generator and the mixer
// paced by the output (300 ms prefill), an input beside it.  For three
// seconds the output holds no more than its level's headers and queue, the
// process does not grow, and the input delivers silence at its rate.
TEST(AlsaNullRoad, WhatIsMadeForTheDeviceStaysBounded) {
  KvRegisterStreaming();
  SetMainThread();
  auto gen = NewComponent<TALSignalGen>();
  gen->AudioFormat().SetSampleRate(kRate);
  gen->SetAmplitude(4095);
  auto mixer = NewComponent<TALAudioMixer>();
  mixer->AudioFormat().SetSampleRate(kRate);
  mixer->Channels().Add();
  mixer->Channels().Add();
  auto out = NewComponent<TALAudioOut>();
  out->SetEnabled(false);
  out->MasterPumping().SetEnabled(true);
  ASSERT_TRUE(gen->OutputPin().Connect(*mixer->InputPins()[0]));
  ASSERT_TRUE(mixer->OutputPin().Connect(out->InputPin()));
  auto in = NewComponent<TALAudioIn>();
  in->AudioFormat().SetSampleRate(kRate);
  SilenceSink sink;
  ASSERT_TRUE(in->OutputPin().Connect(sink.Pin));
  gen->SetEnabled(true);
  out->SetEnabled(true);
  ASSERT_TRUE(out->IsOpen());
  in->SetEnabled(true);
  ASSERT_TRUE(in->IsCapturing());

  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long rssBefore = ResidentKb();
  const uint64_t framesBefore = sink.Frames.load();
  const Clock::time_point start = Clock::now();
  size_t mostHeaders = 0;
  int32_t mostQueued = 0;
  while (Clock::now() - start < std::chrono::seconds(3)) {
    mostHeaders = std::max(mostHeaders, out->HeadersAtDevice());
    mostQueued = std::max(mostQueued, out->QueuedOperations());
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const long grown = ResidentKb() - rssBefore;
  const uint64_t captured = sink.Frames.load() - framesBefore;
  GTEST_LOG_(INFO) << "headers at most " << mostHeaders << ", queued at most " << mostQueued << ", grown " << grown
                   << " kB, captured " << captured << " frames in " << seconds << " s";
  // The level: 15 blocks of 1024 frames (300 ms at 48000 Hz, 21 ms a block).
  EXPECT_LE(mostHeaders, 15u + 4u);
  EXPECT_LE(mostQueued, 4);
  EXPECT_LT(grown, 16 * 1024) << "the process grew";
  EXPECT_LE(double(captured), seconds * kRate + kRate) << "captured faster than real time";
  EXPECT_GE(double(captured), seconds * kRate / 4) << "the input hardly captured";
  EXPECT_EQ(sink.Loud.load(), 0u) << "an input of the null device records silence";

  in->SetEnabled(false);
  in.reset();
  gen.reset();
  mixer.reset();
  out.reset();
  DrainMainThreadCalls();
}
