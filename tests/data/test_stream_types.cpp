// Signal stream operations, typed signal pins, their links and the signal
// format converters.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "data/StreamRegistration.h"
#include "data/SLStreamTypes.h"

using namespace kv;

namespace {

// The owner handed to every pin in these tests; it only gives a fixed name.
struct TypesOwner : IOWPinOwner {
  std::string PinOwnerName() const override { return "Owner"; }
};

// Records what reaches a sink.
struct TypesRecorder {
  // Ops and States grow together, so index i of each comes from the same notification.
  std::vector<TOWOperationRef> Ops;
  std::vector<TOWNotifyState> States;
  // When set, the handler throws after recording, so a failing sink still shows what it was sent.
  bool Throw = false;
  // The returned handler captures this, so the recorder must outlive every pin that was given it.
  TOWBasicPinNotificationEvent Handler() {
    return [this](TOWPin&, const TGUID&, TOWNotifyState AState, const TOWOperationRef& AOp) -> TOWNotifyResult {
      Ops.push_back(AOp);
      States.push_back(AState);
      if (Throw) throw std::runtime_error("sink failure");
      return 0;
    };
  }
  // Gives nullptr both when i is past the end and when the operation is not a T, so a test can
  // ASSERT_NE on it without a separate size check.
  template <class T>
  T* At(size_t i) const { return i < Ops.size() ? dynamic_cast<T*>(Ops[i].get()) : nullptr; }
};

class StreamTypes : public ::testing::Test {
protected:
  // The streaming registration runs before every test body, not once for the suite.
  void SetUp() override { KvRegisterStreaming(); }
  TypesOwner FOwner;
};

// Takes the vector by value and copies from its data; an empty vector yields a buffer of size 0,
// which the single-value test submits on purpose.
TRef<TSLRealBuffer> RealBufferOf(std::vector<double> v) { return TSLRealBuffer::CreateData(v.data(), uint32_t(v.size())); }

}  // namespace

TEST_F(StreamTypes, OperationsCarryTheirCountsAndRates) {
  // A real buffer's operation counts its samples: CreateSize(1024) gives Samples 1024.
  TOWSuppliedBufferOperation buf{TRef<ISLData>(TSLRealBuffer::CreateSize(1024))};
  EXPECT_EQ(buf.Samples, 1024);
  // A buffer list counts as a single sample, whatever it holds.
  TOWSuppliedBufferOperation list{TRef<ISLData>(TSLRealBufferList::Create())};
  EXPECT_EQ(list.Samples, 1);

  TOWStartSampleRateOperation start(48000);
  EXPECT_EQ(start.Rate, 48000.0);
  EXPECT_EQ(start.SampleRate, 48000.0);

  // IsType follows the class chain: a spectrum start is also a start-sample-rate and a start
  // operation, but not a stop.
  TOWOperationRef spectrum(new TOWStartSpectrumOperation(1000));
  EXPECT_TRUE(spectrum->IsType<TOWStartSampleRateOperation>());
  EXPECT_TRUE(spectrum->IsType<TOWStartOperation>());
  EXPECT_FALSE(spectrum->IsType<TOWStopOperation>());
  TOWOperationRef end(new TOWEndStopOperation());
  EXPECT_TRUE(end->IsType<TOWStopOperation>());
}

// A 64000 start sent as a real stream arrives as 8000 (divided by 8), as an integer stream as
// 16000 (divided by 4), and as a generic stream unchanged.
TEST_F(StreamTypes, SendFunctionDividesStartRatesByHandlerType) {
  TypesRecorder r;
  struct Case { TGUID Implements; double Delivered; } cases[] = {
      {IID_IOWSLRealStream, 8000.0}, {IID_IOWSLIntegerStream, 16000.0}, {IID_IOWSLGenericStream, 64000.0}};
  for (const Case& c : cases) {
    // A fresh handler for each case, implementing the case's stream type plus the generic one.
    TOWSinkPin handler(&FOwner, r.Handler());
    handler.AddStream(c.Implements);
    handler.AddStream(IID_IOWSLGenericStream);
    r.Ops.clear();
    TOWOperationRef start(new TOWStartSpectrumOperation(64000));
    // The last argument is the notify state; 0 delivers, while nsNewLink (below) drops the
    // operation.
    SLStreamSendFunction(handler, c.Implements, start, 0);
    ASSERT_EQ(r.Ops.size(), 1u);
    auto* got = r.At<TOWStartSampleRateOperation>(0);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->SampleRate, c.Delivered);
    // A rate-divided start is a plain start-sample-rate operation.
    EXPECT_EQ(c.Delivered == 64000.0, r.Ops[0].get() == start.get());
    // New-link notifications are dropped.
    r.Ops.clear();
    SLStreamSendFunction(handler, c.Implements, start, nsNewLink);
    EXPECT_TRUE(r.Ops.empty());
  }
}

// DataTypes lists the types in a fixed order, which the expected vectors check.
TEST_F(StreamTypes, DataTypeListsFollowTheClassChain) {
  TypesRecorder r;
  TSLOWRealSourcePin real(&FOwner, nullptr, nullptr, {});
  EXPECT_EQ(real.DataTypes(), (std::vector<TGUID>{IID_IOWClockStream, IID_IOWSLUniversalStream, IID_IOWFloatStream,
                                                   IID_IOWRealStream, IID_IOWSLRealStream}));
  TSLOWIntegerSourcePin integer(&FOwner, nullptr, nullptr, {});
  EXPECT_EQ(integer.DataTypes(),
            (std::vector<TGUID>{IID_IOWClockStream, IID_IOWSLUniversalStream, IID_IOWSLIntegerStream}));
  TSLOWComboRealSourcePin combo(&FOwner, nullptr, nullptr, {});
  EXPECT_EQ(combo.DataTypes(), real.DataTypes());
  for (bool useFloat : {false, true}) {
    // Built with the extra arguments, with or without float, the real source still lists the same
    // types.
    TSLOWRealSourcePin ex(&FOwner, nullptr, nullptr, {}, useFloat, {});
    EXPECT_EQ(ex.DataTypes(), real.DataTypes());
  }
  TSLOWComboRealIntComplexPairedSinkPin sink(&FOwner, nullptr, r.Handler());
  EXPECT_EQ(sink.DataTypes(),
            (std::vector<TGUID>{IID_IOWSLUniversalStream, IID_IOWSLRealStream, IID_IOWFloatStream, IID_IOWRealStream,
                                IID_IOWSLIntegerStream, IID_IOWIntegerStream, IID_IOWSLPairedStream,
                                IID_IOWSLComplexStream}));
  // Implements also accepts generic and real-complex, which DataTypes does not list.
  for (const TGUID& g : {IID_IOWSLGenericStream, IID_IOWSLRealStream, IID_IOWRealComplexStream,
                         IID_IOWSLPairedStream, IID_IOWSLComplexStream, IID_IOWIntegerStream}) {
    EXPECT_TRUE(sink.Implements(g)) << g.ToString();
  }
}

TEST_F(StreamTypes, RealLinkDeliversEverythingUnchangedInLinkOrder) {
  TypesRecorder a, b;
  TSLOWRealSourcePin src(&FOwner, nullptr, nullptr, {});
  // With no sinks linked, SubmitBuffer returns 0 and delivers nothing.
  EXPECT_EQ(src.SubmitBuffer(TRef<ISLData>(RealBufferOf({1}))), 0u);  // no sinks: nothing, no error
  TSLOWRealSinkPin sa(&FOwner, nullptr, a.Handler());
  TSLOWRealSinkPin sb(&FOwner, nullptr, b.Handler());
  ASSERT_TRUE(src.Connect(sa));
  ASSERT_TRUE(src.Connect(sb));
  EXPECT_EQ(src.LinkDataType(sa), IID_IOWSLRealStream);

  // sa was linked first, so it is called first; its throw must not stop sb from receiving the same
  // operation.
  a.Throw = true;  // a failing sink does not keep the buffer from the next
  auto buf = RealBufferOf({1, 2, 3});
  src.SubmitBuffer(TRef<ISLData>(buf));
  ASSERT_EQ(a.Ops.size(), 1u);
  ASSERT_EQ(b.Ops.size(), 1u);
  EXPECT_EQ(a.Ops[0].get(), b.Ops[0].get());
  // Only the last sink in link order is flagged nsLastIteration; a is flagged 0.
  EXPECT_EQ(b.States[0] & nsLastIteration, nsLastIteration);
  EXPECT_EQ(a.States[0] & nsLastIteration, 0u);
  auto* op = b.At<TOWSuppliedBufferOperation>(0);
  ASSERT_NE(op, nullptr);
  // The operation carries the submitted buffer itself, and Samples equals its size, 3.
  EXPECT_EQ(op->Value.get(), static_cast<ISLData*>(buf.get()));
  EXPECT_EQ(op->Samples, 3);

  a.Throw = false;
  src.Notify(TOWOperationRef(new TOWSLResumeOperation()));
  src.Stop();
  // b holds buffer, resume and stop in that order: notifications keep the order they were sent in.
  ASSERT_EQ(b.Ops.size(), 3u);
  EXPECT_NE(b.At<TOWSLResumeOperation>(1), nullptr);
  EXPECT_NE(b.At<TOWStopOperation>(2), nullptr);
}

TEST_F(StreamTypes, LateSinkGetsRunningStartThenConnectEventAndStopOnUnlink) {
  TypesRecorder r;
  std::vector<std::string> events;
  // The connect callback records how many operations the sink holds at that moment, so "connect:1"
  // proves the replayed start came first.
  TSLOWRealSourcePin src(&FOwner, nullptr, nullptr, {}, [&](TOWPin&) {
    events.push_back("connect:" + std::to_string(r.Ops.size()));
  });
  // The start is sent before any sink exists; connecting later replays it.
  src.Notify(TOWOperationRef(new TOWStartSampleRateOperation(44100)));
  TSLOWRealSinkPin sink(&FOwner, nullptr, r.Handler());
  ASSERT_TRUE(src.Connect(sink));
  ASSERT_EQ(r.Ops.size(), 1u);
  ASSERT_NE(r.At<TOWStartSampleRateOperation>(0), nullptr);
  EXPECT_EQ(r.At<TOWStartSampleRateOperation>(0)->SampleRate, 44100.0);
  EXPECT_EQ(events, std::vector<std::string>{"connect:1"});  // after the replay

  // Unlinking from the sink side still sends that sink a stop.
  ASSERT_TRUE(sink.Disconnect(src));
  ASSERT_EQ(r.Ops.size(), 2u);
  EXPECT_NE(r.At<TOWStopOperation>(1), nullptr);

  // EndStop closes the stream for later links; FileEndNoStop does not.
  struct Case { bool EndStop; size_t Replayed; } cases[] = {{true, 0}, {false, 1}};
  // Each case sends a new 8000 start, then ends the stream; a sink linked afterwards gets 0
  // operations after EndStop and 1 (the start replayed) after FileEndNoStop.
  for (const Case& c : cases) {
    TypesRecorder late;
    src.Notify(TOWOperationRef(new TOWStartSampleRateOperation(8000)));
    if (c.EndStop) src.EndStop(); else src.FileEndNoStop();
    TSLOWRealSinkPin s2(&FOwner, nullptr, late.Handler());
    ASSERT_TRUE(src.Connect(s2));
    EXPECT_EQ(late.Ops.size(), c.Replayed);
    // Unlinking here lets the next case start from a source with no sinks.
    src.Disconnect(s2);
  }
}

TEST_F(StreamTypes, SingleValueSinksGetTheLastSample) {
  TypesRecorder r;
  // A plain value sink, not a signal sink; the link then carries IID_IOWRealStream rather than the
  // signal real type.
  TOWSinkPin plain(&FOwner, r.Handler());
  plain.AddStream(IID_IOWRealStream);
  plain.AddDataType(IID_IOWRealStream);
  plain.SetIgnoreUpstream(true);
  TSLOWRealSourcePin src(&FOwner, nullptr, nullptr, {});
  ASSERT_TRUE(src.Connect(plain));
  EXPECT_EQ(src.LinkDataType(plain), IID_IOWRealStream);
  // Start and stop are not passed to this sink, and the empty buffer has no last sample, so only
  // one operation arrives: 3.0, the last of {1, 2, 3}.
  src.Notify(TOWOperationRef(new TOWStartSampleRateOperation(10)));
  src.SubmitBuffer(TRef<ISLData>(RealBufferOf({1, 2, 3})));
  src.SubmitBuffer(TRef<ISLData>(RealBufferOf({})));  // no last sample: nothing
  src.Stop();
  ASSERT_EQ(r.Ops.size(), 1u);
  ASSERT_NE(r.At<TOWRealSuppliedOperation>(0), nullptr);
  EXPECT_EQ(r.At<TOWRealSuppliedOperation>(0)->Value, 3.0);
  src.Disconnect(plain);

  // Without the single-value routine a plain value sink gets nothing.
  TypesRecorder g;
  plain.DisconnectAll();
  TOWSinkPin plain2(&FOwner, g.Handler());
  plain2.AddStream(IID_IOWRealStream);
  plain2.AddDataType(IID_IOWRealStream);
  plain2.SetIgnoreUpstream(true);
  // The source built with false and an empty last argument delivers nothing to the same kind of
  // sink.
  TSLOWRealSourcePin generic(&FOwner, nullptr, nullptr, {}, false, {});
  ASSERT_TRUE(generic.Connect(plain2));
  generic.SubmitBuffer(TRef<ISLData>(RealBufferOf({1, 2, 3})));
  EXPECT_TRUE(g.Ops.empty());
  generic.DisconnectAll();

  // The combo pin passes every other operation to a plain value sink.
  TypesRecorder f;
  // The combo pin gives a float sink the last sample as a single, 5.5f from {4, 5.5}, and forwards
  // the pause unchanged.
  TOWSinkPin floats(&FOwner, f.Handler());
  floats.AddStream(IID_IOWFloatStream);
  floats.AddDataType(IID_IOWFloatStream);
  floats.SetIgnoreUpstream(true);
  TSLOWComboRealSourcePin combo(&FOwner, nullptr, nullptr, {});
  ASSERT_TRUE(combo.Connect(floats));
  combo.SubmitBuffer(TRef<ISLData>(RealBufferOf({4, 5.5})));
  combo.Notify(TOWOperationRef(new TOWSLPauseOperation()));
  ASSERT_EQ(f.Ops.size(), 2u);
  ASSERT_NE(f.At<TOWSingleSuppliedOperation>(0), nullptr);
  EXPECT_EQ(f.At<TOWSingleSuppliedOperation>(0)->Value, 5.5f);
  EXPECT_NE(f.At<TOWSLPauseOperation>(1), nullptr);
  combo.Disconnect(floats);
}

// Single values submitted by the combo pin reach a signal sink in submission order, each keeping
// its own type.
TEST_F(StreamTypes, ComboSourceSubmitsValuesToSignalSinks) {
  TypesRecorder r;
  TSLOWComboRealSourcePin combo(&FOwner, nullptr, nullptr, {});
  TSLOWRealSinkPin sink(&FOwner, nullptr, r.Handler());
  ASSERT_TRUE(combo.Connect(sink));
  combo.SubmitReal(2.5);
  combo.SubmitFloat(1.25f);
  ASSERT_EQ(r.Ops.size(), 2u);
  ASSERT_NE(r.At<TOWRealSuppliedOperation>(0), nullptr);
  EXPECT_EQ(r.At<TOWRealSuppliedOperation>(0)->Value, 2.5);
  ASSERT_NE(r.At<TOWSingleSuppliedOperation>(1), nullptr);
  EXPECT_EQ(r.At<TOWSingleSuppliedOperation>(1)->Value, 1.25f);
}

// The handler given as the source's fourth constructor argument receives what sinks send upstream;
// here it is the pump operation, carrying the same pointer.
TEST_F(StreamTypes, MasterPumpGoesUpstream) {
  TypesRecorder up, down;
  TSLOWRealSourcePin src(&FOwner, nullptr, nullptr, up.Handler());
  TSLOWRealSinkPin sink(&FOwner, nullptr, down.Handler());
  ASSERT_TRUE(src.Connect(sink));
  int pacer = 0;
  sink.MasterPump(&pacer);
  ASSERT_EQ(up.Ops.size(), 1u);
  ASSERT_NE(up.At<TOWMasterPumpOperation>(0), nullptr);
  EXPECT_EQ(up.At<TOWMasterPumpOperation>(0)->Pump, &pacer);
}

// The link gets a converter; the start passes with its rate unchanged, and each integer becomes
// the equal real value: -3, 0, 7 to -3.0, 0.0, 7.0.
TEST_F(StreamTypes, IntegerToRealConverter) {
  TypesRecorder r;
  TSLOWIntegerSourcePin src(&FOwner, nullptr, nullptr, {});
  TSLOWRealSinkPin sink(&FOwner, nullptr, r.Handler());
  ASSERT_TRUE(src.Connect(sink));
  ASSERT_NE(src.LinkConverter(sink), nullptr);
  src.Notify(TOWOperationRef(new TOWStartSampleRateOperation(1000)));
  const int32_t v[] = {-3, 0, 7};
  src.SubmitBuffer(TRef<ISLData>(TSLIntegerBuffer::CreateData(v, 3)));
  ASSERT_EQ(r.Ops.size(), 2u);
  ASSERT_NE(r.At<TOWStartSampleRateOperation>(0), nullptr);
  EXPECT_EQ(r.At<TOWStartSampleRateOperation>(0)->SampleRate, 1000.0);  // unchanged rate
  auto out = SLOperationData(r.Ops[1]).As<ISLRealBuffer>();
  ASSERT_TRUE(out);
  ASSERT_EQ(out->GetSize(), 3u);
  EXPECT_EQ(out->GetItem(0), -3.0);
  EXPECT_EQ(out->GetItem(1), 0.0);
  EXPECT_EQ(out->GetItem(2), 7.0);
}

// Registering the same id twice leaves one entry: its SampleSize stays 3 from the first call,
// while the create function comes from the second, so it builds a real buffer.
TEST_F(StreamTypes, RegistryKeepsFirstSampleSizeAndLastFunctions) {
  const TGUID id = TGUID::Parse("{11111111-2222-3333-4444-555555555555}");
  SLRegisterStreamType(id, 3, [](uint32_t n) { return TRef<ISLDataBuffer>(TSLBlockBuffer::CreateSize(n)); }, {});
  SLRegisterStreamType(id, 9, [](uint32_t n) { return TRef<ISLDataBuffer>(TSLRealBuffer::CreateSize(n)); }, {});
  int found = 0;
  for (const auto& e : SLStreamTypeEntries()) {
    if (e.ID != id) continue;
    ++found;
    EXPECT_EQ(e.SampleSize, 3);
    EXPECT_TRUE(e.CreateFunction(4).As<ISLRealBuffer>());
  }
  EXPECT_EQ(found, 1);
  const auto* real = SLFindStreamType(IID_IOWSLRealStream);
  ASSERT_NE(real, nullptr);
  EXPECT_EQ(real->SampleSize, 8);
}

// Each signal converter placed in a link and carrying a buffer end to end.
TEST_F(StreamTypes, SignalConvertersEndToEnd) {
  const int32_t ints[] = {5, -6, 70000};
  const double reals[] = {1.5, -2.25};
  const TOWRealComplex cplx[] = {{1.0, -1.0}, {0.5, 2.0}};
  struct Case {
    std::function<TSLOWSourcePin*()> Source;
    std::function<TOWPin*(TypesRecorder&)> Sink;
    TRef<ISLData> Data;
    const void* Bytes;
    uint32_t ByteCount;
  };
  // keep owns every pin the lambdas create, so the raw pointers they return stay valid until the
  // test ends.
  std::vector<std::unique_ptr<TOWPin>> keep;
  auto intSrc = [&] { keep.emplace_back(new TSLOWIntegerSourcePin(&FOwner, nullptr, nullptr, {})); return static_cast<TSLOWSourcePin*>(keep.back().get()); };
  auto realSrc = [&] { keep.emplace_back(new TSLOWRealSourcePin(&FOwner, nullptr, nullptr, {})); return static_cast<TSLOWSourcePin*>(keep.back().get()); };
  auto cplxSrc = [&] { keep.emplace_back(new TSLOWComplexSourcePin(&FOwner, nullptr, nullptr, {})); return static_cast<TSLOWSourcePin*>(keep.back().get()); };
  auto binSink = [&](TypesRecorder& r) { keep.emplace_back(new TSLOWBinarySinkPin(&FOwner, nullptr, r.Handler())); return keep.back().get(); };
  // Bytes and ByteCount are the input's raw memory: 3 int32 values make 12 bytes, 2 doubles make
  // 16.
  Case cases[] = {
      {intSrc, binSink, TRef<ISLData>(TSLIntegerBuffer::CreateData(ints, 3)), ints, sizeof ints},
      {realSrc, binSink, TRef<ISLData>(TSLRealBuffer::CreateData(reals, 2)), reals, sizeof reals},
      {cplxSrc, binSink, TRef<ISLData>(TSLComplexBuffer::CreateData(cplx, 2)), cplx, sizeof cplx},
  };
  for (Case& c : cases) {
    TypesRecorder r;
    TSLOWSourcePin* src = c.Source();
    TOWPin* sink = c.Sink(r);
    ASSERT_TRUE(src->Connect(*sink));
    // Each case needs a converter on its link, since the source and sink types differ.
    ASSERT_NE(src->LinkConverter(*sink), nullptr);
    src->SubmitBuffer(c.Data);
    ASSERT_EQ(r.Ops.size(), 1u);
    auto block = SLOperationData(r.Ops[0]).As<ISLBlockBuffer>();
    ASSERT_TRUE(block);
    ASSERT_EQ(block->GetSize(), c.ByteCount);
    // The binary sink receives the input's bytes copied unchanged and in order.
    EXPECT_EQ(std::memcmp(block->Read(), c.Bytes, c.ByteCount), 0);
    // Every link is dropped before the next case, whose recorder is new.
    src->DisconnectAll();
  }
  // Real to real matrix.
  TypesRecorder r;
  TSLOWRealSourcePin src(&FOwner, nullptr, nullptr, {});
  TSLOWRealMatrixSinkPin sink(&FOwner, nullptr, r.Handler());
  ASSERT_TRUE(src.Connect(sink));
  src.SubmitBuffer(TRef<ISLData>(TSLRealBuffer::CreateData(reals, 2)));
  ASSERT_EQ(r.Ops.size(), 1u);
  auto m = SLOperationData(r.Ops[0]).As<ISLRealMatrixBuffer>();
  ASSERT_TRUE(m);
  // The matrix may take any shape whose rows times columns equals the 2 samples; its data must
  // match the input's bytes.
  EXPECT_EQ(m->GetRows() * m->GetCols(), 2);
  EXPECT_EQ(std::memcmp(m->Read(), reals, sizeof reals), 0);
}
