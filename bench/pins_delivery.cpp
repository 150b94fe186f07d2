// Cost of delivering one operation from a source pin to one and to ten sinks
// (synchronous push, handler that does nothing), with and without an owner lock
// released around the send.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "platform/pins/OWPins.h"

namespace {

using namespace kv;

// One stream identifier is shared by the source's data type and every sink's stream, so each
// sink's stream matches what the source sends.
constexpr TGUID GStream = TGUID::Parse("{B3A1C0DE-0000-0000-0000-000000000001}");

// Dispatch function handed to the source for that data type; it forwards each send to the target
// pin's Dispatch, so delivery stays a direct synchronous call.
TOWNotifyResult Direct(TOWPin& AHandler, const TGUID& AID, const TOWOperationRef& AOp, TOWNotifyState AState) {
  return AHandler.Dispatch(AID, AOp, AState);
}

void BM_Deliver(benchmark::State& state) {
  OWInitPinFramework();
  const int sinks = static_cast<int>(state.range(0));
  const bool locked = state.range(1) != 0;
  TOWSimpleLock lock;
  // The owner lock is passed only in the ownerLock=1 cases; otherwise the source gets null and no
  // lock is involved.
  TOWSourcePin src(nullptr, {}, -1, nullptr, locked ? &lock : nullptr);
  src.AddDataType(GStream, Direct);
  uint64_t received = 0;
  std::vector<std::unique_ptr<TOWSinkPin>> pins;
  for (int i = 0; i < sinks; ++i) {
    pins.push_back(std::make_unique<TOWSinkPin>(
        nullptr, [&received](TOWPin&, const TGUID&, TOWNotifyState, const TOWOperationRef&) {
          ++received;
          return TOWNotifyResult(0);
        }));
    pins.back()->AddStream(GStream);
    // Each sink is set to ignore upstream, so the timed path is only the push down to the handler.
    pins.back()->SetIgnoreUpstream(true);
    src.Connect(*pins.back());
  }
  // One operation is built before the loop and sent every iteration, so allocation stays out of
  // the timing.
  TOWOperationRef op(new TOWSuppliedOperation(1024));
  // The lock is held as writer for the whole loop and released after it, so every Notify runs with
  // it taken.
  if (locked) lock.WriteLock();
  for (auto _ : state) {
    benchmark::DoNotOptimize(src.Notify(op));
  }
  if (locked) lock.WriteUnlock();
  // kIsRate divides the handler call count by the elapsed time, giving deliveries per second; with
  // 10 sinks this is about ten per iteration.
  state.counters["deliveries"] = benchmark::Counter(static_cast<double>(received), benchmark::Counter::kIsRate);
}

// Operation created per send, as SubmitBuffer does.
void BM_DeliverNewOperation(benchmark::State& state) {
  OWInitPinFramework();
  const int sinks = static_cast<int>(state.range(0));
  TOWSourcePin src(nullptr, {});
  src.AddDataType(GStream, Direct);
  std::vector<std::unique_ptr<TOWSinkPin>> pins;
  for (int i = 0; i < sinks; ++i) {
    pins.push_back(std::make_unique<TOWSinkPin>(
        nullptr, [](TOWPin&, const TGUID&, TOWNotifyState, const TOWOperationRef&) { return TOWNotifyResult(0); }));
    pins.back()->AddStream(GStream);
    pins.back()->SetIgnoreUpstream(true);
    src.Connect(*pins.back());
  }
  for (auto _ : state) {
    // Here the allocation and release of a fresh operation on each send are part of the measured
    // cost.
    benchmark::DoNotOptimize(src.Notify(TOWOperationRef(new TOWSuppliedOperation(1024))));
  }
}

}  // namespace

BENCHMARK(BM_Deliver)->ArgNames({"sinks", "ownerLock"})->Args({1, 0})->Args({10, 0})->Args({1, 1})->Args({10, 1});
BENCHMARK(BM_DeliverNewOperation)->ArgName("sinks")->Arg(1)->Arg(10);
BENCHMARK_MAIN();
