// Cost of the main window's capture road at 192 kHz, stereo, 24-bit (and the
// whole road at 48 kHz, 16-bit, 1024-point statistics frames): the
// first peak meter and the channel splitter on the captured stream; per
// channel two high-pass biquads (six sections each) into the Fourier
// component (7-term cosine sum) and the real-to-PCM merger with the second
// peak meter; from the unfiltered channel the snippet trigger and the noise
// statistics (7-term cosine sum, 7 harmonics, fractional refinement,
// 4096-point frames as at 192 kHz).  Settings, handlers and link order as the
// window has them; the scopes are stood in for by sinks that keep the newest
// buffer, the labels by handlers that format their texts.
//
// The stream is pushed as the sound input pushes it: a start with the wave
// format, then a fresh 1024-frame block per capture (the device's samples
// copied in), on an audio source pin, in the calling thread.  One iteration
// is one second of audio (187.5 blocks: 188 are pushed and the time is
// scaled to 192000 frames).
//
//   BM_CaptureRoad192k24, BM_CaptureRoad48k16: counters core_percent
//     (process CPU time, every thread, in percent of one core while the
//     audio lasts: 100 × CPU seconds per second of audio) and
//     cpu_ms_per_audio_s.
//   BM_CaptureRoadPart192k24/<part>: the same stream into one part of the
//     road alone, same counters; a part's own cost is its difference to the
//     part it builds on (label): meter1 alone; the splitter into one sink per
//     channel; + the four filters; + the two Fourier components; the
//     splitter + statistics; the splitter + triggers; the splitter, filters,
//     merger and second meter.
#include <benchmark/benchmark.h>

#include <time.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <numbers>
#include <string>
#include <vector>

#include "app/HighPassSections.h"
#include "components/ALChannelSplitter.h"
#include "components/ALPPMMeter.h"
#include "components/ALRealToAudio.h"
#include "components/SLBiQuadIir.h"
#include "components/SLFourier.h"
#include "components/SLNoiseStats.h"
#include "components/SLSnippetTrigger.h"
#include "data/StreamRegistration.h"
#include "platform/LockComponent.h"
#include "platform/MainThread.h"

using namespace kv;

namespace {

// The six sections every high-pass filter of the main window stores.
const std::vector<double>& kWindowSections = kv::app::kHighPassSections;

constexpr int32_t kBlock = 1024;

// The capture format, and what the window sets for it: the statistics'
// frame (4096 points at 192 kHz, 1024 at 48 kHz) and their full scale.
struct TRoadFormat {
  uint32_t Rate;
  int Bits;
  int32_t StatsOrder;
  size_t BlocksPerSecond() const { return (Rate + kBlock - 1) / kBlock; }  // 188 at 192 kHz, 47 at 48 kHz
  double Top() const { return Bits == 24 ? 8388607.0 : 32767.0; }
  int BytesPerSample() const { return Bits / 8; }
};
constexpr TRoadFormat k192k24{192000, 24, 12};
constexpr TRoadFormat k48k16{48000, 16, 10};

const std::vector<std::string> kWindowDesign = {"Type=1",           "Window=0",          "Order=12",
                                                "SampleRate=48000", "SampleRateScale=0", "PassLow=1600",
                                                "PassLowScale=0",   "PassHigh=-1",       "PassHighScale=0"};

double ProcessCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec * 1e-9;
}

TALWaveFormatExtensible Format(const TRoadFormat& AFormat) {
  TALWaveFormatExtensible f{};
  f.Format.nChannels = 2;
  f.Format.nSamplesPerSec = AFormat.Rate;
  f.wValidBitsPerSample = AFormat.Bits;
  f.dwChannelMask = 3;
  ALRecomputeWaveFormat(f);
  return f;
}

// Interleaved PCM of a 1 kHz tone at -18.1 dBFS (the right channel with
// 1 % second harmonic), three blocks long: 3072 frames are 16 whole periods
// at 192 kHz and 64 at 48 kHz, so the blocks repeat seamlessly.
std::vector<std::vector<uint8_t>> ToneBlocks(const TRoadFormat& AFormat) {
  const int bytes = AFormat.BytesPerSample();
  const size_t period = AFormat.Rate / 1000;
  std::vector<std::vector<uint8_t>> blocks(3, std::vector<uint8_t>(size_t(kBlock) * 2 * bytes));
  const double a = 4095.0 * (AFormat.Top() + 1.0) / 32768.0;
  for (size_t n = 0; n < 3 * size_t(kBlock); ++n) {
    const double ph = 2 * std::numbers::pi * double(n % period) / double(period);
    const int32_t v[2] = {int32_t(std::nearbyint(a * std::sin(ph))),
                          int32_t(std::nearbyint(a * (std::sin(ph) + 0.01 * std::sin(2 * ph))))};
    uint8_t* p = blocks[n / kBlock].data() + (n % kBlock) * 2 * bytes;
    for (int c = 0; c < 2; ++c)
      for (int b = 0; b < bytes; ++b) p[bytes * c + b] = uint8_t(uint32_t(v[c]) >> (8 * b));
  }
  return blocks;
}

struct PinOwner : IOWPinOwner {};

// A sink that keeps the newest buffer, as a scope channel does.
struct NewestKeeper {
  std::mutex M;
  TRef<ISLData> Newest;
  TOWBasicPinNotificationEvent Handler() {
    return [this](TOWPin&, const TGUID&, TOWNotifyState, const TOWOperationRef& AOp) -> TOWNotifyResult {
      if (auto* op = dynamic_cast<TOWSuppliedBufferOperation*>(AOp.get())) {
        std::lock_guard<std::mutex> g(M);
        Newest = op->Value;
      }
      return 0;
    };
  }
};

// Which parts are built; the whole road by default.
enum TPart { pWhole, pMeter, pSplitterOnly, pFilters, pFourier, pStats, pTriggers, pMerger };

struct Road {
  PinOwner Owner;
  TComponentPtr<TLockComponent> Window = NewComponent<TLockComponent>();
  TALOWAudioSourcePin Input{&Owner, nullptr, nullptr, {}};
  TSLFourier* Fourier[2] = {};
  TALChannelSplitter* Splitter = nullptr;
  TALPPMMeter* Meter1 = nullptr;
  TSLNoiseStats* Stats[2] = {};
  TSLBiQuadIir* Filters[2][2] = {};
  TALRealToAudio* Merger = nullptr;
  TSLSnippetTrigger* Triggers[2] = {};
  TALPPMMeter* Meter2 = nullptr;
  NewestKeeper SpectrumScope[2], WaveScope[2];
  std::unique_ptr<TSLOWRealSinkPin> ScopePins[4];
  // Ends of a part that would otherwise leave an output unlinked (a filter
  // computes only for a linked output).
  NewestKeeper PartEnd[2];
  std::unique_ptr<TSLOWRealSinkPin> PartEndPins[2];
  std::string Labels[2][4];
  std::string FrequencyLabel;
  bool Clip = false;

  Road(TPart APart, const TRoadFormat& AFormat) {
    TLockComponent& owner = *Window;
    owner.BeginLoading();
    const auto make = [&owner]<class T>(T*& AField) { AField = NewOwnedComponent<T>(owner); };
    const bool whole = APart == pWhole;
    const bool filters = whole || APart == pFilters || APart == pFourier || APart == pMerger;
    const bool fourier = whole || APart == pFourier;
    const bool merger = whole || APart == pMerger;
    const bool meter1 = whole || APart == pMeter;
    const bool stats = whole || APart == pStats;
    const bool triggers = whole || APart == pTriggers;
    const bool splitter = APart != pMeter;

    if (fourier) {
      make(Fourier[0]);
      Fourier[0]->SetWindowType(xwtCosSum);
      Fourier[0]->SetNumberTerms(7);
    }
    if (splitter) make(Splitter);
    if (fourier) {
      make(Fourier[1]);
      Fourier[1]->SetWindowType(xwtCosSum);
      Fourier[1]->SetNumberTerms(7);
    }
    if (meter1) {
      make(Meter1);
      Meter1->SetMode(vmDecibel);
      Meter1->SetOnValueChange([this](TALCommonMeter*, int32_t, double AValue, double, double AMax) {
        if (std::nearbyint(AValue) == std::nearbyint(AMax)) Clip = true;
      });
    }
    if (stats) {
      make(Stats[0]);
      Stats[0]->SetNumHarmonics(7);
      Stats[0]->SetWindowType(xwtCosSum);
      Stats[0]->SetNumberTerms(7);
      Stats[0]->SetOnFrequencyResult([this](TLockComponent*, double AFrequency, double) {
        char text[64];
        std::snprintf(text, sizeof text, "Max \xC3\xA0 %.0f Hz", AFrequency);
        FrequencyLabel = text;
      });
      Stats[0]->SetOnBinMaskOpportunity([](TLockComponent*, const TSLHarmonicBinResults&, bool&) {});
    }
    if (filters)
      for (auto& channel : Filters)
        for (auto*& f : channel) {
          make(f);
          f->BiQuads().SetValues(kWindowSections);
          f->SetFilterDesignInfo(kWindowDesign);
        }
    if (merger) {
      make(Merger);
      Merger->AudioFormat().SetSampleRate(AFormat.Rate);
      Merger->AudioFormat().SetBits(AFormat.Bits);
    }
    if (stats) make(Stats[1]);
    if (stats) {
      Stats[1]->SetNumHarmonics(7);
      Stats[1]->SetWindowType(xwtCosSum);
      Stats[1]->SetNumberTerms(7);
      for (int c = 0; c < 2; ++c) {
        Stats[c]->SetMaxDataVal(AFormat.Top());
        Stats[c]->SetMinDataVal(-AFormat.Top());
        Stats[c]->SetOrder(AFormat.StatsOrder);
        Stats[c]->SetOnStatsAvailable([this, c](TLockComponent*, const TSLNoiseStatResults& r) {
          const double v[4] = {r.Fundamental(), r.SNR(), r.THD(), r.SINAD()};
          for (int i = 0; i < 4; ++i) {
            char text[32];
            std::snprintf(text, sizeof text, "%.0f dB", v[i]);
            Labels[c][i] = text;
          }
        });
      }
    }
    if (triggers)
      for (auto*& t : Triggers) {
        make(t);
        t->Snippet().SetSize(128);
        t->Snippet().SetSamplesBefore(64);
        t->Trigger().SetMinimalDistance(50);
        t->Trigger().SetSynchronizeTollerance(50);
      }
    if (merger) make(Meter2);

    for (int i = 0; i < 2; ++i) {
      ScopePins[i] = std::make_unique<TSLOWRealSinkPin>(&Owner, nullptr, SpectrumScope[i].Handler());
      ScopePins[2 + i] = std::make_unique<TSLOWRealSinkPin>(&Owner, nullptr, WaveScope[i].Handler());
      PartEndPins[i] = std::make_unique<TSLOWRealSinkPin>(&Owner, nullptr, PartEnd[i].Handler());
    }
    if (meter1) Input.Connect(Meter1->InputPin());
    if (splitter) Input.Connect(Splitter->InputPin());
    for (int c = 0; c < 2 && splitter; ++c) {
      TOWPin& channel = *Splitter->OutputPins()[size_t(c)];
      if (filters) channel.Connect(Filters[c][0]->InputPin());
      if (triggers) channel.Connect(Triggers[c]->InputPin());
      if (stats) channel.Connect(Stats[c]->InputPin());
    }
    for (int c = 0; c < 2 && filters; ++c) {
      Filters[c][0]->OutputPin().Connect(Filters[c][1]->InputPin());
      if (fourier) Filters[c][1]->OutputPin().Connect(Fourier[c]->InputPin());
      if (merger) Filters[c][1]->OutputPin().Connect(*Merger->InputPins()[size_t(c)]);
    }
    for (int c = 0; c < 2 && fourier; ++c) Fourier[c]->SpectrumOutputPin().Connect(*ScopePins[c]);
    for (int c = 0; c < 2 && triggers; ++c) Triggers[c]->OutputPin().Connect(*ScopePins[2 + c]);
    if (merger) Merger->OutputPin().Connect(Meter2->InputPin());
    for (int c = 0; c < 2; ++c) {
      if (APart == pSplitterOnly) Splitter->OutputPins()[size_t(c)]->Connect(*PartEndPins[c]);
      if (APart == pFilters) Filters[c][1]->OutputPin().Connect(*PartEndPins[c]);
    }
    owner.EndLoading();
  }

  ~Road() {
    Input.DisconnectAll();
    for (auto& p : ScopePins) p->DisconnectAll();
    for (auto& p : PartEndPins) p->DisconnectAll();
    Window.reset();
  }
};

void RunRoad(benchmark::State& state, TPart APart, const TRoadFormat& AFormat = k192k24) {
  KvRegisterStreaming();
  const auto tone = ToneBlocks(AFormat);
  Road road(APart, AFormat);
  const TALWaveFormatExtensible format = Format(AFormat);
  const size_t blocksPerSecond = AFormat.BlocksPerSecond();
  road.Input.Notify(TOWOperationRef(new TOWStartWaveOperation(&format, false)));
  size_t next = 0;
  double cpu = 0;
  uint64_t frames = 0;
  for (auto _ : state) {
    const double c0 = ProcessCpuSeconds();
    for (size_t b = 0; b < blocksPerSecond; ++b) {
      // As the sound input: a new buffer per capture, the device's samples in it.
      auto buffer =
          TALAudioBuffer::CreateSizeEx(int32_t(AFormat.Rate), AFormat.Bits, 2, kBlock, TALSpeakers(3));
      std::memcpy(buffer->Write(), tone[next].data(), tone[next].size());
      next = (next + 1) % tone.size();
      road.Input.SubmitBuffer(TRef<ISLData>(buffer.get()));
    }
    DrainMainThreadCalls();
    cpu += ProcessCpuSeconds() - c0;
    frames += blocksPerSecond * kBlock;
  }
  road.Input.EndStop();
  DrainMainThreadCalls();
  const double audio = double(frames) / AFormat.Rate;
  state.counters["core_percent"] = audio > 0 ? 100.0 * cpu / audio : 0;
  state.counters["cpu_ms_per_audio_s"] = audio > 0 ? 1000.0 * cpu / audio : 0;
}

void BM_CaptureRoad192k24(benchmark::State& state) { RunRoad(state, pWhole); }
BENCHMARK(BM_CaptureRoad192k24)->Unit(benchmark::kMillisecond)->MinTime(2.0)->Repetitions(3);

void BM_CaptureRoad48k16(benchmark::State& state) { RunRoad(state, pWhole, k48k16); }
BENCHMARK(BM_CaptureRoad48k16)->Unit(benchmark::kMillisecond)->MinTime(2.0)->Repetitions(3);

void BM_CaptureRoadPart192k24(benchmark::State& state) {
  static const char* const names[] = {"whole",
                                      "meter1",
                                      "splitter",
                                      "splitter+filters",
                                      "splitter+filters+fourier",
                                      "splitter+stats",
                                      "splitter+triggers",
                                      "splitter+filters+merger+meter2"};
  state.SetLabel(names[state.range(0)]);
  RunRoad(state, TPart(state.range(0)));
}
BENCHMARK(BM_CaptureRoadPart192k24)
    ->DenseRange(pMeter, pMerger)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.0)
    ->Repetitions(3);

}  // namespace

BENCHMARK_MAIN();
