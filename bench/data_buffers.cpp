// Copies of buffers share their block; only a write of a shared block pays
// for a clone.  These measure the sharing, the clone on write and a typical
// audio path (wrap, gain, channel extraction).
#include <benchmark/benchmark.h>

#include "data/ALSimpleAudioBuffer.h"
#include "data/SLSimpleDataBuffer.h"

using namespace kv;

static void BM_ShareCopy(benchmark::State& state) {
  auto b = TSLRealBuffer::CreateValue(1.0, static_cast<uint32_t>(state.range(0)));
  for (auto _ : state) {
    auto c = TSLRealBuffer::CreateEx(*b);
    benchmark::DoNotOptimize(c->Read());
  }
}
BENCHMARK(BM_ShareCopy)->Arg(1024)->Arg(1 << 16);

static void BM_WriteOfSharedBlock(benchmark::State& state) {
  auto b = TSLRealBuffer::CreateValue(1.0, static_cast<uint32_t>(state.range(0)));
  for (auto _ : state) {
    auto c = TSLRealBuffer::CreateEx(*b);
    c->AddValue(1.0);  // clone preserving, then add
    benchmark::DoNotOptimize(c->Read());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0) * 8);
}
BENCHMARK(BM_WriteOfSharedBlock)->Arg(1024)->Arg(1 << 16);

static void BM_AudioGainAndExtract(benchmark::State& state) {
  auto a = TALAudioBuffer::CreateSize(48000, 16, 2, static_cast<int32_t>(state.range(0)));
  a->Clear();
  for (auto _ : state) {
    auto view = TALAudioBuffer::CreateUniversal(TRef<ISLData>(a));
    view->MultiplyByFloat(0.5);
    auto left = view->ExtractRealChannel(0);
    benchmark::DoNotOptimize(left->Read());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_AudioGainAndExtract)->Arg(1024)->Arg(8192);
BENCHMARK_MAIN();
