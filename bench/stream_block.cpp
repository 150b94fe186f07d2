// One 1024-frame stereo 16-bit audio block from an audio source pin through
// the audio-to-real converter into a real filter base and on to a queued real
// sink that takes one 1024-sample block per delivery: ns per block.
#include <benchmark/benchmark.h>

#include "data/ALStreamTypes.h"
#include "data/SLCommonFilter.h"
#include "data/SLMultiInput.h"
#include "data/StreamRegistration.h"

using namespace kv;

namespace {

// Measures the time to push one 1024-frame stereo 16-bit audio block from a source pin, through a
// filter that halves every sample, into a queued real sink that loads each ready block into a
// fixed 1024-sample buffer. The chain is connected source to filter to sink, then announced with a
// start-wave operation that carries the buffer's format. The same cleared buffer is then submitted
// once per iteration, and teardown stops the source and disconnects both ends.
struct Owner : IOWPinOwner {};

class Gain : public TSLCommonRealFilter {
public:
  using TSLCommonRealFilter::TSLCommonRealFilter;

protected:
  void ProcessRealData(const TRef<ISLRealBuffer>& AIn, TRef<ISLRealBuffer>& AOut, bool&) override {
    const uint32_t n = AIn->GetSize();
    const double* in = AIn->Read();
    double* out = AOut->Write();
    for (uint32_t i = 0; i < n; ++i) out[i] = 0.5 * in[i];
  }
};

void BM_AudioBlockThroughConverterFilterAndQueue(benchmark::State& state) {
  KvRegisterStreaming();
  Owner owner;
  TALOWAudioSourcePin source(&owner, nullptr, nullptr, {});
  auto filter = NewComponent<Gain>();
  TRef<ISLRealBuffer> block = TSLRealBuffer::CreateValue(0.0, 1024);
  TSLOWQueuedRealSinkPin* sinkPtr = nullptr;
  // The callback reaches the sink only through sinkPtr, which is assigned after construction, so
  // no operation may arrive before then. A start-rate operation sizes the queue for 1024-sample
  // blocks at that rate. Each supplied buffer is queued and, once the queue is ready, loaded into
  // block.
  TSLOWQueuedRealSinkPin sink(&owner, [&](TOWPin&, const TGUID&, TOWNotifyState, const TOWOperationRef& AOp) -> TOWNotifyResult {
    if (auto* start = dynamic_cast<TOWStartSampleRateOperation*>(AOp.get())) {
      sinkPtr->Queue().StartRate(start->SampleRate);
      sinkPtr->Queue().CalculateSampleCount(1024, float(start->SampleRate));
    } else if (AOp->IsType<TOWSuppliedBufferOperation>()) {
      sinkPtr->Queue().AddBuffer(TRef<ISLDataBuffer>(TSLRealBuffer::CreateUniversal(SLOperationData(AOp))));
      if (sinkPtr->Queue().IsReady()) sinkPtr->StretchLoadBuffer(block);
    }
    return 0;
  }, nullptr);
  sinkPtr = &sink;
  source.Connect(filter->InputPin());
  filter->OutputPin().Connect(sink);
  auto audio = TALAudioBuffer::CreateSizeEx(48000, TALSpeakers(3), 1024, 2, 16);
  audio->Clear();
  TALWaveFormatExtensible f{};
  audio->GetWaveFormat(f);
  source.Notify(TOWOperationRef(new TOWStartWaveOperation(&f, false)));
  const TRef<ISLData> data(audio);
  for (auto _ : state) {
    source.SubmitBuffer(data);
    // Reading block keeps the chain's output live, so its work cannot be optimized away.
    benchmark::DoNotOptimize(block->Read());
  }
  source.Stop();
  source.DisconnectAll();
  sink.DisconnectAll();
  // One item is one block submitted per iteration.
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AudioBlockThroughConverterFilterAndQueue);

}  // namespace

BENCHMARK_MAIN();
