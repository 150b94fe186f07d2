// Filter bases: a real filter's stream lifecycle, pass-through, single
// values, upstream queries, the worker queue and stops racing deliveries.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "data/ALStreamTypes.h"
#include "data/SLCommonFilter.h"
#include "data/StreamRegistration.h"
#include "platform/MainThread.h"

using namespace kv;

namespace {

// Empty owner passed to the test's own pins as their owner argument.
struct FilterOwner : IOWPinOwner {};

// Thread-safe recorder of what reaches a pin.
struct FilterRecorder {
  std::mutex M;
  std::condition_variable C;
  // Every operation delivered to the pin, in arrival order; guarded by M, and also read directly
  // under M by the block-mode test.
  std::vector<TOWOperationRef> Ops;
  // The callback appends each operation under the lock, wakes every waiter and always answers 0;
  // it captures this, so the recorder must outlive any pin holding it.
  TOWBasicPinNotificationEvent Handler() {
    return [this](TOWPin&, const TGUID&, TOWNotifyState, const TOWOperationRef& AOp) -> TOWNotifyResult {
      { std::lock_guard<std::mutex> g(M); Ops.push_back(AOp); }
      C.notify_all();
      return 0;
    };
  }
  template <class T>
  size_t Count() {
    std::lock_guard<std::mutex> g(M);
    size_t n = 0;
    // Null entries add nothing; IsType<T> decides which operations count.
    for (auto& o : Ops) n += o && o->IsType<T>();
    return n;
  }
  template <class T>
  bool WaitCount(size_t AN) {
    std::unique_lock<std::mutex> l(M);
    // The predicate recounts the whole list on each wake-up; the 20 s bound turns a missing
    // delivery into a failure instead of a hang.
    return C.wait_for(l, std::chrono::seconds(20), [&] {
      size_t n = 0;
      for (auto& o : Ops) n += o && o->IsType<T>();
      return n >= AN;
    });
  }
  template <class T>
  T* Last() {
    std::lock_guard<std::mutex> g(M);
    for (auto it = Ops.rbegin(); it != Ops.rend(); ++it) {
      if (auto* p = dynamic_cast<T*>(it->get())) return p;
    }
    return nullptr;
  }
  // Samples of the latest supplied buffer, or an empty vector when none arrived or its value does
  // not convert to a real buffer (the b check in the loop).
  std::vector<double> LastSamples() {
    auto* op = Last<TOWSuppliedBufferOperation>();
    std::vector<double> v;
    if (!op) return v;
    auto b = op->Value.As<ISLRealBuffer>();
    for (uint32_t i = 0; b && i < b->GetSize(); ++i) v.push_back(b->GetItem(int32_t(i)));
    return v;
  }
};

// Doubles every sample; can be held inside processing.
class Doubler : public TSLCommonRealFilter {
public:
  using TSLCommonRealFilter::TSLCommonRealFilter;
  // Counts completed ProcessRealData runs; a test compares it before and after to see whether
  // processing ran.
  std::atomic<int> Calls{0};
  // While set, processing spins at its start, so one buffer can be parked in the filter.
  std::atomic<bool> Hold{false};
  // Raised before the Hold spin, so a test can wait until a buffer has really entered processing.
  std::atomic<bool> Inside{false};

protected:
  // Takes the count from AIn and writes 2 * input into AOut, so the producer's buffer keeps its
  // own samples; AOut must hold at least AIn's count.
  void ProcessRealData(const TRef<ISLRealBuffer>& AIn, TRef<ISLRealBuffer>& AOut, bool&) override {
    Inside = true;
    while (Hold) std::this_thread::yield();
    const uint32_t n = AIn->GetSize();
    double* out = AOut->Write();
    const double* in = AIn->Read();
    for (uint32_t i = 0; i < n; ++i) out[i] = 2 * in[i];
    ++Calls;
    Inside = false;
  }
};

// Wraps v's samples in a new real buffer, its size cast to 32 bits.
TRef<ISLData> RealInput(std::vector<double> v) {
  return TRef<ISLData>(TSLRealBuffer::CreateData(v.data(), uint32_t(v.size())));
}

class Filter : public ::testing::Test {
protected:
  // Registers streaming and marks this thread as the main thread before the filter is made, then
  // wires Src to the filter input and the filter output to Sink.
  void SetUp() override {
    KvRegisterStreaming();
    SetMainThread();
    F = NewComponent<Doubler>();
    ASSERT_TRUE(Src.Connect(F->InputPin()));
    ASSERT_TRUE(F->OutputPin().Connect(Sink));
  }
  // Test pins are disconnected before the filter goes, and pending main-thread calls run last,
  // after the filter is released.
  void TearDown() override {
    Src.DisconnectAll();
    Sink.DisconnectAll();
    F.reset();
    DrainMainThreadCalls();
  }
  // Members are built in declaration order and destroyed in reverse: O and the recorders exist
  // before the pins that take &O and their handlers, and outlive them.
  FilterOwner O;
  FilterRecorder Up, Down;
  TSLOWComboRealSourcePin Src{&O, nullptr, nullptr, Up.Handler()};
  TSLOWRealSinkPin Sink{&O, nullptr, Down.Handler()};
  TComponentPtr<Doubler> F;
};

}  // namespace

TEST_F(Filter, StreamStartsFlowsIsDisabledStopsAndRestarts) {
  // The same lifecycle runs inline first, then on a worker thread.
  for (bool threaded : {false, true}) {
    SCOPED_TRACE(threaded ? "worker" : "inline");
    F->Threading().SetEnabled(threaded);
    // Running count of buffers Sink has seen; each wait below raises it by one.
    size_t buffers = Down.Count<TOWSuppliedBufferOperation>();
    Src.Notify(TOWOperationRef(new TOWStartSampleRateOperation(48000)));
    EXPECT_EQ(F->SampleRate(), 48000.0);
    EXPECT_TRUE(F->Running());
    // A filter thread exists only when threading was enabled before the start.
    EXPECT_EQ(bool(F->FilterThread()), threaded);
    ASSERT_NE(Down.Last<TOWStartSampleRateOperation>(), nullptr);

    auto in = RealInput({1, -2, 3.5});
    Src.SubmitBuffer(in);
    ASSERT_TRUE(Down.WaitCount<TOWSuppliedBufferOperation>(++buffers));
    EXPECT_EQ(Down.LastSamples(), (std::vector<double>{2, -4, 7}));
    EXPECT_EQ(in.As<ISLRealBuffer>()->GetItem(1), -2.0);  // the producer's samples stay

    // Disabled: the buffer passes unchanged and Calls stays put, so ProcessRealData was skipped.
    F->SetEnabled(false);  // passes through unchanged
    const int calls = F->Calls;
    Src.SubmitBuffer(RealInput({5, 6}));
    ASSERT_TRUE(Down.WaitCount<TOWSuppliedBufferOperation>(++buffers));
    EXPECT_EQ(Down.LastSamples(), (std::vector<double>{5, 6}));
    EXPECT_EQ(F->Calls, calls);
    F->SetEnabled(true);

    const size_t stops = Down.Count<TOWStopOperation>();
    // Kept so the test can see that the stop terminated the worker; released once checked.
    auto worker = F->FilterThread();
    Src.Stop();
    EXPECT_EQ(F->SampleRate(), 0.0);
    EXPECT_FALSE(F->Running());
    EXPECT_FALSE(F->FilterThread());
    if (worker) {
      EXPECT_TRUE(worker->Terminated());
    }
    worker.reset();
    EXPECT_EQ(Down.Count<TOWStopOperation>(), stops + 1);

    // A plain start runs the stream and leaves the rate; an end-stop stops it.
    Src.Notify(TOWOperationRef(new TOWStartOperation()));
    EXPECT_TRUE(F->Running());
    // A plain start carries no rate, so the zero left by the stop remains.
    EXPECT_EQ(F->SampleRate(), 0.0);
    Src.Notify(TOWOperationRef(new TOWEndStopOperation()));
    EXPECT_FALSE(F->Running());
  }
}

TEST_F(Filter, UnlinkedOutputSkipsProcessing) {
  // With no downstream link, a submitted buffer is not processed at all.
  F->OutputPin().Disconnect(Sink);
  Src.Notify(TOWOperationRef(new TOWStartSampleRateOperation(1000)));
  Src.SubmitBuffer(RealInput({1, 2}));
  EXPECT_EQ(F->Calls, 0);
}

TEST_F(Filter, SingleValuesLeaveAsSingles) {
  // Enabled doubles 2.5 to 5, disabled passes 2.5; real and float input both leave as a single,
  // never as a real supplied operation.
  struct Case { bool Enabled; bool AsReal; float Out; } cases[] = {
      {true, true, 5.0f}, {true, false, 5.0f}, {false, true, 2.5f}, {false, false, 2.5f}};
  for (const Case& c : cases) {
    F->SetEnabled(c.Enabled);
    if (c.AsReal) Src.SubmitReal(2.5); else Src.SubmitFloat(2.5f);
    auto* got = Down.Last<TOWSingleSuppliedOperation>();
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->Value, c.Out);
    EXPECT_EQ(Down.Count<TOWRealSuppliedOperation>(), 0u);
  }
}

TEST_F(Filter, QueryStreamFromDownstream) {
  // Linked input: the query travels upstream unchanged.
  Sink.Notify(TOWOperationRef(new TOWQueryStreamOperation()));
  EXPECT_EQ(Up.Count<TOWQueryStreamOperation>(), 1u);
  EXPECT_EQ(Down.Count<TOWIgnoreStreamOperation>(), 0u);
  // No input: answered by an ignore-stream operation sent down.
  Src.Disconnect(F->InputPin());
  Sink.Notify(TOWOperationRef(new TOWQueryStreamOperation()));
  // The second query is not sent upward; the count stays at the first one.
  EXPECT_EQ(Up.Count<TOWQueryStreamOperation>(), 1u);
  EXPECT_EQ(Down.Count<TOWIgnoreStreamOperation>(), 1u);
}

TEST_F(Filter, QueueSettings) {
  // A size of 0 is raised to 1; the defaults are block mode with threading off.
  F->Threading().Queue().SetSize(0);
  EXPECT_EQ(F->Threading().Queue().Size(), 1u);
  EXPECT_EQ(F->Threading().Queue().FullMode(), fmBlock);
  EXPECT_FALSE(F->Threading().Enabled());
}

// A buffer that meets a stop pending in another thread is not processed
// (processing never runs unlocked during a stop).
TEST_F(Filter, PendingStopDropsBuffer) {
  Src.Notify(TOWOperationRef(new TOWStartSampleRateOperation(1000)));
  std::atomic<bool> holding{false}, done{false};
  std::thread stopper([&] {
    // The stop stays pending while the lambda spins, so the submission below meets a stop in
    // progress.
    ExecuteStop(F->Lock(), [&] {
      holding = true;
      while (!done) std::this_thread::yield();
    });
  });
  while (!holding) std::this_thread::yield();
  const size_t before = Down.Count<TOWSuppliedBufferOperation>();
  Src.SubmitBuffer(RealInput({1}));
  EXPECT_EQ(F->Calls, 0);
  EXPECT_EQ(Down.Count<TOWSuppliedBufferOperation>(), before);
  done = true;
  stopper.join();
  // Once the stop has finished, the next buffer is processed again.
  Src.SubmitBuffer(RealInput({1}));
  EXPECT_EQ(F->Calls, 1);
}

TEST_F(Filter, WorkerQueueDropModeLosesTheOverflowAndReports) {
  int reports = 0;
  F->Threading().SetEnabled(true);
  F->Threading().Queue().SetFullMode(fmDropData);
  F->Threading().SetOnQueueFull([&](void*) { ++reports; });
  Src.Notify(TOWOperationRef(new TOWStartSampleRateOperation(1000)));
  F->Hold = true;
  // The first buffer is taken by the worker and held in processing; the 16 that follow meet the
  // queue.
  Src.SubmitBuffer(RealInput({1}));
  while (!F->Inside) std::this_thread::yield();  // the worker holds the first one
  for (int i = 0; i < 16; ++i) Src.SubmitBuffer(RealInput({double(i)}));
  // Pending main-thread calls run before the report count is checked, so a report posted to the
  // main thread is included.
  DrainMainThreadCalls();
  EXPECT_EQ(reports, 1);
  F->Hold = false;
  ASSERT_TRUE(Down.WaitCount<TOWSuppliedBufferOperation>(16));
  Src.Stop();
  // 17 buffers were submitted and 16 processed: one was lost, matching the single report.
  EXPECT_EQ(F->Calls, 16);
}

TEST_F(Filter, WorkerQueueBlockModeLosesNothingAndKeepsOrder) {
  F->Threading().SetEnabled(true);
  Src.Notify(TOWOperationRef(new TOWStartSampleRateOperation(1000)));
  F->Hold = true;
  // In block mode a full queue blocks the submitter, so the producer runs on its own thread while
  // the test releases Hold.
  std::thread producer([&] {
    for (int i = 0; i < 40; ++i) Src.SubmitBuffer(RealInput({double(i)}));
  });
  while (!F->Inside) std::this_thread::yield();
  F->Hold = false;
  producer.join();
  ASSERT_TRUE(Down.WaitCount<TOWSuppliedBufferOperation>(40));
  std::vector<double> firsts;
  {
    // Reads Ops directly under the recorder's mutex, since Last and Count give only one match or a
    // total.
    std::lock_guard<std::mutex> g(Down.M);
    for (auto& o : Down.Ops) {
      if (auto* b = dynamic_cast<TOWSuppliedBufferOperation*>(o.get())) firsts.push_back(b->Value.As<ISLRealBuffer>()->GetItem(0));
    }
  }
  ASSERT_EQ(firsts.size(), 40u);
  // First sample of buffer i doubled is 2 * i, so order is checked buffer by buffer.
  for (int i = 0; i < 40; ++i) EXPECT_EQ(firsts[i], 2.0 * i);
  Src.Stop();
}

// A stop from the main thread while a capture thread delivers: no deadlock,
// the stop reaches downstream once, the filter ends stopped.
TEST_F(Filter, StopFromMainThreadWhileCaptureThreadDelivers) {
  for (bool threaded : {false, true}) {
    F->Threading().SetEnabled(threaded);
    Src.Notify(TOWOperationRef(new TOWStartSampleRateOperation(48000)));
    const size_t stops = Down.Count<TOWStopOperation>();
    std::atomic<bool> started{false};
    std::thread capture([&] {
      for (int i = 0; i < 300; ++i) {
        Src.SubmitBuffer(RealInput({double(i), 1, 2, 3}));
        // Set after the first submission, so the stop below races the remaining deliveries.
        started = true;
      }
    });
    while (!started) std::this_thread::yield();
    // Toggling enabled takes the component lock while deliveries are under way.
    F->SetEnabled(false);
    F->SetEnabled(true);
    Src.Stop();
    capture.join();
    // Exactly one stop reaches downstream even with deliveries racing it.
    EXPECT_EQ(Down.Count<TOWStopOperation>(), stops + 1);
    EXPECT_EQ(F->SampleRate(), 0.0);
    EXPECT_FALSE(F->FilterThread());
    DrainMainThreadCalls();
  }
}

TEST_F(Filter, PropertyWriteWaitsForTheOutputSide) {
  std::atomic<bool> holding{false}, releasing{false}, sawRelease{false};
  std::thread processing([&] {
    // Holds the output lock for 20 ms and sets releasing just before giving it up.
    ExecuteWrite(F->OutputLock(), [&] {
      holding = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      releasing = true;
    });
  });
  while (!holding) std::this_thread::yield();
  F->SetEnabled(false);  // the component lock takes the output lock too
  // Read right after SetEnabled returns: true only if the property write waited for the output
  // lock to be released.
  sawRelease = releasing.load();
  processing.join();
  EXPECT_TRUE(sawRelease);
  EXPECT_FALSE(F->Enabled());
}

TEST(MasterPumping, DefaultsAndChangeReports) {
  auto owner = NewComponent<TLPInputOutputLockComponent>();
  int changes = 0;
  TLPMasterPumping pumping(owner.get(), owner->LockRef(), [&] { ++changes; });
  EXPECT_FALSE(pumping.Enabled());
  EXPECT_EQ(pumping.Priority(), 0u);
  // SetEnabled answers whether the value changed; an unchanged value reports nothing.
  EXPECT_FALSE(pumping.SetEnabled(false));
  EXPECT_EQ(changes, 0);
  EXPECT_TRUE(pumping.SetEnabled(true));
  EXPECT_TRUE(pumping.SetPriority(7));
  // Two real changes, two reports.
  EXPECT_EQ(changes, 2);
  EXPECT_EQ(pumping.Priority(), 7u);
}

// The capture road: an audio source feeds a real filter through the
// audio-to-real converter, so the filter sees channel 0 at integer scale and
// the wave start as a start with the wave's rate.
TEST_F(Filter, AudioSourceReachesTheFilterThroughTheRealConverter) {
  TALOWAudioSourcePin audio(&O, nullptr, nullptr, {});
  Src.DisconnectAll();
  // Connecting an audio pin to the real input inserts an audio-to-real converter, checked next.
  ASSERT_TRUE(audio.Connect(F->InputPin()));
  EXPECT_NE(dynamic_cast<TOWAudioToRealFormatConverter*>(audio.LinkConverter(F->InputPin())), nullptr);
  // Four samples on channels 0 and 1 are filled in below.
  auto block = TALAudioBuffer::CreateSizeEx(96000, TALSpeakers(3), 4, 2, 16);
  const int16_t left[] = {100, -200, 32767, -32768}, right[] = {1, 2, 3, 4};
  for (uint32_t i = 0; i < 4; ++i) {
    block->SetSample(i, 0, left[i]);
    block->SetSample(i, 1, right[i]);
  }
  TALWaveFormatExtensible f{};
  block->GetWaveFormat(f);
  // The wave start reaches the filter as a start carrying the wave's rate.
  audio.Notify(TOWOperationRef(new TOWStartWaveOperation(&f, false)));
  EXPECT_EQ(F->SampleRate(), 96000.0);
  audio.SubmitBuffer(TRef<ISLData>(block));
  // Only channel 0 arrives, at integer scale, then doubled: 100 -> 200, 32767 -> 65534, -32768 ->
  // -65536.
  EXPECT_EQ(Down.LastSamples(), (std::vector<double>{200, -400, 65534, -65536}));
  audio.Stop();
  EXPECT_EQ(F->SampleRate(), 0.0);
  audio.DisconnectAll();
}

namespace {
// A non-real filter on the basic base: counts the buffers it processes.
class Spectrum : public TSLBasicThreadedFilter {
public:
  // Both pins use the base's locks; the sink delivers through the base's InputHandler.
  explicit Spectrum(TLockComponent* AOwner) : TSLBasicThreadedFilter(AOwner) {
    Out = std::make_unique<TSLOWRealSourcePin>(this, FOutputLock.get(), FInputLock.get(), TOWBasicPinNotificationEvent());
    In = std::make_unique<TSLOWRealSinkPin>(this, FInputLock.get(), InputHandler());
  }
  // Pins are disconnected here, before the members and the base are destroyed.
  ~Spectrum() override {
    In->DisconnectAll();
    Out->DisconnectAll();
  }
  std::atomic<bool> On{true};
  std::atomic<int> Buffers{0};
  std::unique_ptr<TSLOWRealSourcePin> Out;
  std::unique_ptr<TSLOWRealSinkPin> In;

protected:
  // The base asks this each time to choose between processing and dropping a buffer.
  bool IsFilterEnabled() override { return On; }
  // Counts the buffer; the false result goes with the test's check that no buffer is forwarded
  // downstream.
  bool ProcessBuffer(const TRef<ISLDataBuffer>&) override {
    ++Buffers;
    return false;
  }
  TOWPin* GetOutputPin() override { return Out.get(); }
};
}  // namespace

TEST(BasicFilter, DisabledDropsBuffersButForwardsStartsAndStops) {
  KvRegisterStreaming();
  FilterOwner o;
  FilterRecorder down;
  TSLOWRealSourcePin src(&o, nullptr, nullptr, {});
  TSLOWRealSinkPin sink(&o, nullptr, down.Handler());
  auto f = NewComponent<Spectrum>();
  ASSERT_TRUE(src.Connect(*f->In));
  ASSERT_TRUE(f->Out->Connect(sink));
  for (bool on : {true, false}) {
    f->On = on;
    src.Notify(TOWOperationRef(new TOWStartSampleRateOperation(8000)));
    src.SubmitBuffer(RealInput({1, 2}));
    src.Stop();
    EXPECT_EQ(f->Buffers, 1);  // only the enabled pass processed its buffer
  }
  // Starts and stops are forwarded in both passes, enabled or not.
  EXPECT_EQ(down.Count<TOWStartSampleRateOperation>(), 2u);
  EXPECT_EQ(down.Count<TOWStopOperation>(), 2u);
  EXPECT_EQ(down.Count<TOWSuppliedBufferOperation>(), 0u);  // buffers are not forwarded
  src.DisconnectAll();
  sink.DisconnectAll();
}
