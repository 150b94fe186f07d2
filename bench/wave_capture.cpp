// Cost of the wave layer's capture path on the in-process loopback:
// 192 kHz, stereo, 24-bit, 40 headers of 1024 frames re-added from the data
// callback (as the sound input does).
//   BM_LoopbackCapture192k24_RealTime: the loopback's clock runs in real
//     time; counter cpu_ms_per_audio_s is the process CPU time (every
//     thread) per second of captured audio.
//   BM_LoopbackCapture192k24_Stepped: the clock is stepped one header at a
//     time as fast as the layer goes; the same counter, stepping included.
#include <benchmark/benchmark.h>

#include <time.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "devices/wave/WaveLoopback.h"

using namespace kv::wave;

namespace {

constexpr uint32_t kRate = 192000;
constexpr size_t kBlock = 1024;
constexpr size_t kHeaders = 40;

double ProcessCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec * 1e-9;
}

kv::TALWaveFormatExtensible Format() {
  kv::TALWaveFormatExtensible f{};
  f.Format.nChannels = 2;
  f.Format.nSamplesPerSec = kRate;
  f.wValidBitsPerSample = 24;
  f.dwChannelMask = 3;
  kv::ALRecomputeWaveFormat(f);
  return f;
}

struct Capture {
  HWAVEIN H = nullptr;
  std::vector<std::vector<char>> Data;
  std::vector<WAVEHDR> Headers;
  std::atomic<uint64_t> Frames{0};
  std::atomic<bool> Requeue{true};

  static void Proc(HWAVEIN h, UINT msg, DWORD_PTR inst, DWORD_PTR p1, DWORD_PTR) {
    if (msg != WIM_DATA) return;
    auto* self = reinterpret_cast<Capture*>(inst);
    auto* hdr = reinterpret_cast<WAVEHDR*>(p1);
    self->Frames += hdr->dwBytesRecorded / 6;
    if (self->Requeue) waveInAddBuffer(h, hdr, sizeof(WAVEHDR));
  }

  bool Open() {
    const auto f = Format();
    if (waveInOpen(&H, WAVE_MAPPER, &f, &Proc, reinterpret_cast<DWORD_PTR>(this), CALLBACK_FUNCTION | WAVE_ALLOWSYNC) !=
        MMSYSERR_NOERROR)
      return false;
    Data.assign(kHeaders, std::vector<char>(kBlock * 6));
    Headers.assign(kHeaders, WAVEHDR{});
    waveInStart(H);
    for (size_t i = 0; i < kHeaders; ++i) {
      Headers[i].lpData = Data[i].data();
      Headers[i].dwBufferLength = static_cast<DWORD>(Data[i].size());
      waveInPrepareHeader(H, &Headers[i], sizeof(WAVEHDR));
      waveInAddBuffer(H, &Headers[i], sizeof(WAVEHDR));
    }
    return true;
  }

  void Close() {
    Requeue = false;
    waveInReset(H);
    for (auto& h : Headers) waveInUnprepareHeader(H, &h, sizeof(WAVEHDR));
    waveInClose(H);
  }
};

// Process CPU time per second of captured audio, and the audio captured.
void Report(benchmark::State& state, double ACpuSeconds, uint64_t AFrames) {
  const double audio = static_cast<double>(AFrames) / kRate;
  state.counters["cpu_ms_per_audio_s"] = audio > 0 ? ACpuSeconds * 1000.0 / audio : 0;
  state.counters["audio_s"] = audio;
}

// A signal that touches every sample, as a device's data would.
void Signal(const kv::TALWaveFormatExtensible&, uint64_t first, uint8_t* out, size_t frames) {
  for (size_t i = 0; i < frames * 6; ++i) out[i] = static_cast<uint8_t>(first + i);
}

void BM_LoopbackCapture192k24_RealTime(benchmark::State& state) {
  TLoopbackConfig c = DefaultLoopbackConfig();
  c.SteppedClock = false;
  auto lb = InstallLoopback(c);
  lb->SetInputSignal(0, Signal);
  Capture cap;
  if (!cap.Open()) {
    state.SkipWithError("open failed");
    return;
  }
  double cpu = 0;
  uint64_t frames = 0;
  for (auto _ : state) {
    const uint64_t f0 = cap.Frames;
    const double c0 = ProcessCpuSeconds();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    cpu += ProcessCpuSeconds() - c0;
    frames += cap.Frames - f0;
  }
  cap.Close();
  RemoveLoopback();
  Report(state, cpu, frames);
}
BENCHMARK(BM_LoopbackCapture192k24_RealTime)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LoopbackCapture192k24_Stepped(benchmark::State& state) {
  auto lb = InstallLoopback(DefaultLoopbackConfig());
  lb->SetInputSignal(0, Signal);
  Capture cap;
  if (!cap.Open()) {
    state.SkipWithError("open failed");
    return;
  }
  lb->Settle();
  double cpu = 0;
  uint64_t frames = 0;
  for (auto _ : state) {
    const uint64_t f0 = cap.Frames;
    const double c0 = ProcessCpuSeconds();
    for (uint32_t i = 0; i < kRate / kBlock; ++i) {  // about a second of audio
      lb->AdvanceFrames(kBlock, kRate);
      lb->Settle();
    }
    cpu += ProcessCpuSeconds() - c0;
    frames += cap.Frames - f0;
  }
  cap.Close();
  RemoveLoopback();
  Report(state, cpu, frames);
}
BENCHMARK(BM_LoopbackCapture192k24_Stepped)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
