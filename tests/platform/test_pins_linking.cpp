// Link typing, converters, start replay, stop on unlink, hooks, names, pin lists.
#include <atomic>

#include "test_pins_support.h"

namespace kvtest {
namespace {

// Converter A -> B: forwards every operation, wrapping a supplied int as its
// value times ten so a test can see the conversion.
std::atomic<int> GLiveConverters{0};

// The input sink takes A and the output source offers B, and the input handler forwards everything
// it receives to the output. Only int-typed supplied operations are rewritten, as a new operation
// with the value times ten: 7 sent arrives as 70. GLiveConverters goes up in the constructor and
// down in the destructor, so a test can see how long a converter instance lives.
class TTimesTenConverter : public TOWFormatConverter {
public:
  // FOutput is declared before FInput, so it is built first and already exists when FInput's
  // handler can reach it; both pins share the converter's Lock().
  TTimesTenConverter()
      : FOutput(this, OutputHandler(), -1, nullptr, Lock()),
        FInput(
            this,
            [this](TOWPin&, const TGUID&, TOWNotifyState, const TOWOperationRef& AOp) {
              // The cast fails for any other operation, which then takes the plain path below.
              if (auto* v = dynamic_cast<TOWTypedSuppliedOperation<int>*>(AOp.get())) {
                return FOutput.Notify(TOWOperationRef(new TOWTypedSuppliedOperation<int>(v->Value * 10)));
              }
              // Starts, stops and other operations go on as the same object;
              // ReplayPassesThroughAConverter depends on this identity.
              return FOutput.Notify(AOp);
            },
            Lock()) {
    ++GLiveConverters;
    FInput.AddDataType(GA, DirectSubmit);
    FInput.AddStream(GA);
    // The input lists A both as data type and as stream, so it links from an A source through the
    // direct path.
    FInput.SetIgnoreUpstream(true);
    // The output adds no stream, only the B data type that the sink on the far side must
    // implement.
    FOutput.AddDataType(GB, DirectSubmit);
  }
  ~TTimesTenConverter() override { --GLiveConverters; }
  TOWPin& InputPin() override { return FInput; }
  TOWPin& OutputPin() override { return FOutput; }

private:
  TOWSourcePin FOutput;
  TOWSinkPin FInput;
};

// It differs only in type, so that typeid in ConverterBridgesAndLivesWithTheLink can show that the
// second A-to-B registration was not the one used.
class TOtherConverter : public TTimesTenConverter {};

class PinsLinking : public PinsTest {
protected:
  void SetUp() override {
    PinsTest::SetUp();
    // A converter that does not reach B is skipped, the first that does is used.
    OWRegisterTypeConverter("link.AtoC", GA, GC, [] { return TRef<TOWFormatConverter>(new TTimesTenConverter()); });
    OWRegisterTypeConverter<TTimesTenConverter>("link.AtoB", GA, GB);
    OWRegisterTypeConverter<TOtherConverter>("link.AtoB.second", GA, GB);
  }
  // The three names must match SetUp's, so that no registration carries into later tests that use
  // the same GUIDs.
  void TearDown() override {
    OWUnregisterTypeConverter("link.AtoC");
    OWUnregisterTypeConverter("link.AtoB");
    OWUnregisterTypeConverter("link.AtoB.second");
  }
  // One recorder is shared by the whole test; tests that loop make their own so that each
  // iteration starts empty.
  TRecorder Rec;
};

// The Listed order decides and the Implemented order does not matter. Traced: {A,B,C} against
// {A,C} gives C; {C,A} against {A,C} gives A, because A is listed last.
TEST_F(PinsLinking, DirectTypeIsTheLastListedTypeTheSinkImplements) {
  struct TCase {
    std::vector<TGUID> Listed;
    std::vector<TGUID> Implemented;
    TGUID Expected;
  } cases[] = {
      {{GA, GB, GC}, {GA, GC}, GC},
      {{GA, GB, GC}, {GA}, GA},
      {{GC, GA}, {GA, GC}, GA},
      {{GA, GB, GC}, {GC, GB, GA}, GC},
  };
  for (auto& c : cases) {
    auto src = MakeSource(Rec, "src", c.Listed);
    auto sink = MakeSink(Rec, "sink", c.Implemented);
    ASSERT_TRUE(src->Connect(*sink));
    EXPECT_EQ(src->LinkDataType(*sink), c.Expected);
    EXPECT_EQ(sink->LinkDataType(*src), c.Expected);
    // A direct link needs no converter, so both ends report the same type and LinkConverter is
    // null.
    EXPECT_EQ(src->LinkConverter(*sink), nullptr);
  }
}

TEST_F(PinsLinking, ConverterBridgesAndLivesWithTheLink) {
  auto src = MakeSource(Rec, "src", {GA});
  auto sink = MakeSink(Rec, "sink", {GB});
  {
    // Linking from the sink's end still leaves src as the source and sink as its sink, as the
    // checks below show.
    ASSERT_TRUE(sink->Connect(*src));  // from the sink's end
    TOWFormatConverter* conv = src->LinkConverter(*sink);
    ASSERT_NE(conv, nullptr);
    // The A-to-C converter cannot reach B and is skipped; of the two A-to-B converters, the one
    // registered first is used.
    EXPECT_EQ(typeid(*conv), typeid(TTimesTenConverter));
    EXPECT_EQ(GLiveConverters.load(), 1);
    EXPECT_EQ(src->LinkDataType(*sink), GA);
    EXPECT_EQ(sink->LinkDataType(*src), GB);
    EXPECT_TRUE(src->IsLinkedTo(*sink));
    EXPECT_TRUE(sink->IsLinkedTo(*src));
    EXPECT_EQ(src->LinkedPins(), std::vector<TOWPin*>{sink.get()});
    EXPECT_EQ(sink->SourcePin(), src.get());

    // The converter turns 7 into 70 and delivers it under type B.
    src->Notify(TOWOperationRef(new TOWTypedSuppliedOperation<int>(7)));
    auto events = Rec.EventsOf("sink");
    ASSERT_EQ(events.size(), 1u);
    auto* v = dynamic_cast<TOWTypedSuppliedOperation<int>*>(events[0].Op.get());
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->Value, 70);
    EXPECT_EQ(events[0].Type, GB);

    // Upstream through the converter reaches the source's owner.
    TOWOperationRef up = Op();
    sink->Notify(up);
    auto upEvents = Rec.EventsOf("src");
    ASSERT_EQ(upEvents.size(), 1u);
    // The upstream operation arrives at src as the very object the sink sent; the converter does
    // not rewrite it.
    EXPECT_EQ(upEvents[0].Op, up);
  }
  ASSERT_TRUE(src->Disconnect(*sink));
  // Unlinking destroys the converter, so the live count drops back from 1 to 0.
  EXPECT_EQ(GLiveConverters.load(), 0);
  EXPECT_FALSE(src->IsConnected());
  EXPECT_FALSE(sink->IsConnected());
  // The sink got the stop through the converter before the link went.
  auto events = Rec.EventsOf("sink");
  ASSERT_FALSE(events.empty());
  EXPECT_TRUE(events.back().Op->IsType<TOWStopOperation>());
}

TEST_F(PinsLinking, RefusesWhatCannotBeLinked) {
  auto src = MakeSource(Rec, "src", {GC});
  auto sinkB = MakeSink(Rec, "b", {GB});  // no C, no converter from C
  auto src2 = MakeSource(Rec, "src2", {GC});
  auto sinkC = MakeSink(Rec, "c", {GC});
  EXPECT_FALSE(src->Connect(*sinkB));
  EXPECT_FALSE(src->Connect(*src2));      // two sources
  EXPECT_FALSE(sinkB->Connect(*sinkC));   // two sinks
  EXPECT_TRUE(src->Connect(*sinkC));
  EXPECT_FALSE(src->Connect(*sinkC));     // already linked
  EXPECT_EQ(src->LinkCount(), 1u);

  // With a third argument of 1, this source takes one link: the second Connect below fails.
  TOWSourcePin limited(nullptr, {}, 1);
  limited.AddDataType(GC, DirectSubmit);
  auto sinkC2 = MakeSink(Rec, "c2", {GC});
  auto sinkC3 = MakeSink(Rec, "c3", {GC});
  EXPECT_TRUE(limited.Connect(*sinkC2));
  EXPECT_FALSE(limited.Connect(*sinkC3));
  sinkC2->DisconnectAll();
}

// Without SetIgnoreUpstream, the source must implement one of the sink's listed data types before
// the link forms.
TEST_F(PinsLinking, SinkThatDoesNotIgnoreUpstreamNeedsTheReverseType) {
  auto src = MakeSource(Rec, "src", {GA});  // implements A
  TOWSinkPin sink(nullptr, {});
  sink.AddStream(GA);
  // Added with no handler; listing B is still not enough, because the source implements only A.
  sink.AddDataType(GB);  // lists only B, which the source does not implement
  EXPECT_FALSE(src->Connect(sink));
  sink.AddDataType(GA);
  EXPECT_TRUE(src->Connect(sink));
}

// A sink holds a single source. Linking the second source unlinks the first, which sends the sink
// exactly one stop.
TEST_F(PinsLinking, OneSourceSinkMovesToItsNewSourceAfterAStop) {
  auto first = MakeSource(Rec, "first", {GA});
  auto second = MakeSource(Rec, "second", {GA});
  auto sink = MakeSink(Rec, "sink", {GA});
  ASSERT_TRUE(first->Connect(*sink));
  ASSERT_TRUE(second->Connect(*sink));
  EXPECT_FALSE(first->IsConnected());
  EXPECT_EQ(sink->SourcePin(), second.get());
  auto events = Rec.EventsOf("sink");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].Op->IsType<TOWStopOperation>());
}

TEST_F(PinsLinking, ConnectAfterPlacesTheSinkInTheSourceOrder) {
  auto src = MakeSource(Rec, "src", {GA});
  auto a = MakeSink(Rec, "a", {GA});
  auto b = MakeSink(Rec, "b", {GA});
  auto c = MakeSink(Rec, "c", {GA});
  auto d = MakeSink(Rec, "d", {GA});
  ASSERT_TRUE(src->Connect(*a));
  ASSERT_TRUE(src->Connect(*b));
  // ConnectAfter with a pin inserts right after that pin. Started from the sink's end with null,
  // it puts d first, giving d, a, c, b; sends follow that order.
  ASSERT_TRUE(src->ConnectAfter(*c, a.get()));
  ASSERT_TRUE(d->ConnectAfter(*src, nullptr));
  EXPECT_EQ(src->LinkedPins(), (std::vector<TOWPin*>{d.get(), a.get(), c.get(), b.get()}));
  src->Notify(Op());
  EXPECT_EQ(Rec.Pins(), (std::vector<std::string>{"d", "a", "c", "b"}));
}

// Start replay to a late sink: which sequences leave a stream open.
TEST_F(PinsLinking, LateSinkReceivesTheRememberedStartAlone) {
  enum TKind { kStart, kRate, kStop, kEndStop, kFileEnd, kData };
  auto make = [](TKind k) -> TOWOperationRef {
    switch (k) {
      case kStart: return TOWOperationRef(new TOWStartOperation());
      case kRate: return TOWOperationRef(new TOWStartRateOperation(48000.0));
      case kStop: return TOWOperationRef(new TOWStopOperation());
      case kEndStop: return TOWOperationRef(new TOWEndStopOperation());
      case kFileEnd: return TOWOperationRef(new TOWFileEndNoStopOperation());
      case kData: return TOWOperationRef(new TOWSuppliedOperation(4));
    }
    return nullptr;
  };
  struct TCase {
    std::vector<TKind> Sent;
    int Replayed;  // index into Sent of the operation replayed, -1: none
  } cases[] = {
      {{}, -1},
      {{kStart, kData}, 0},
      {{kRate, kData, kData}, 0},
      {{kStart, kRate}, 1},
      {{kStart, kStop}, -1},
      {{kRate, kEndStop}, -1},
      {{kRate, kFileEnd}, 0},
      {{kRate, kStop, kStart}, 2},
  };
  // Traced: {Start, Rate} replays the later Rate (index 1); a Stop or EndStop clears what is
  // remembered; FileEndNoStop keeps the Rate open (index 0); a Start after a Stop is remembered
  // again (index 2).
  for (auto& c : cases) {
    TRecorder rec;
    auto src = MakeSource(rec, "src", {GA});
    auto early = MakeSink(rec, "early", {GA});
    ASSERT_TRUE(src->Connect(*early));
    std::vector<TOWOperationRef> sent;
    for (TKind k : c.Sent) {
      sent.push_back(make(k));
      src->Notify(sent.back());
    }
    auto late = MakeSink(rec, "late", {GA});
    ASSERT_TRUE(src->Connect(*late));
    auto events = rec.EventsOf("late");
    if (c.Replayed < 0) {
      EXPECT_TRUE(events.empty());
      EXPECT_EQ(src->StartOperation(), nullptr);
    } else {
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].Op, sent[c.Replayed]);  // the same object
      // The replay comes as a last iteration and not flagged as a new link.
      EXPECT_EQ(events[0].State & nsNewLink, 0u);
      EXPECT_NE(events[0].State & nsLastIteration, 0u);
    }
    // The early sink saw only what was sent.
    EXPECT_EQ(rec.EventsOf("early").size(), c.Sent.size());
  }
}

// A start or stop sent while the replay runs (here: by the new sink's own
// reaction, in the same thread) is caught up with before the link opens.
TEST_F(PinsLinking, ReplayCatchesUpWithWhatWasSentMeanwhile) {
  // Each pass uses new pins and a new recorder, so one pass's remembered start cannot leak into
  // the next.
  for (bool reactWithStop : {true, false}) {
    TRecorder rec;
    auto src = MakeSource(rec, "src", {GA});
    TOWOperationRef first(new TOWStartRateOperation(44100.0));
    TOWOperationRef second(new TOWStartRateOperation(96000.0));
    src->Notify(first);
    bool reacted = false;
    auto late = MakeSink(rec, "late", {GA}, [&](const TOWOperationRef& AOp, TOWNotifyState) {
      // The reacted flag limits the reaction to the first replay; without it, the second Rate
      // would not be told apart from a fresh reaction.
      if (AOp == first && !reacted) {
        reacted = true;
        src->Notify(reactWithStop ? TOWOperationRef(new TOWStopOperation()) : second);
      }
      return TOWNotifyResult(0);
    });
    ASSERT_TRUE(src->Connect(*late));
    auto ev = rec.EventsOf("late");
    // Connect returns only after the sink has also seen the operation sent during the replay.
    ASSERT_EQ(ev.size(), 2u) << reactWithStop;
    EXPECT_EQ(ev[0].Op, first);
    if (reactWithStop) {
      EXPECT_TRUE(ev[1].Op->IsType<TOWStopOperation>());
      // The stop sent during the replay clears the remembered start.
      EXPECT_EQ(src->StartOperation(), nullptr);
    } else {
      EXPECT_EQ(ev[1].Op, second);
    }
    // Open now: ordinary sends arrive.
    src->Notify(Op());
    // The third event shows that ordinary sends reach the sink after the catch-up.
    EXPECT_EQ(rec.EventsOf("late").size(), 3u);
  }
}

TEST_F(PinsLinking, ReplayPassesThroughAConverter) {
  auto src = MakeSource(Rec, "src", {GA});
  TOWOperationRef start(new TOWStartRateOperation(48000.0));
  src->Notify(start);
  auto sink = MakeSink(Rec, "sink", {GB});
  ASSERT_TRUE(src->Connect(*sink));
  ASSERT_NE(src->LinkConverter(*sink), nullptr);
  auto ev = Rec.EventsOf("sink");
  ASSERT_EQ(ev.size(), 1u);
  // The start is not int-typed, so it passes the converter as the same object, but the sink
  // receives it under type B.
  EXPECT_EQ(ev[0].Op, start);
  EXPECT_EQ(ev[0].Type, GB);
}

// Stop on unlink from either end; only the unlinked sink sees it.
TEST_F(PinsLinking, UnlinkSendsAStopToThatSinkFromEitherEnd) {
  for (bool fromSink : {false, true}) {
    TRecorder rec;
    auto src = MakeSource(rec, "src", {GA});
    auto a = MakeSink(rec, "a", {GA});
    auto b = MakeSink(rec, "b", {GA});
    ASSERT_TRUE(src->Connect(*a));
    ASSERT_TRUE(src->Connect(*b));
    // Clearing drops the events from linking, so only what the unlink sends is counted.
    rec.Clear();
    ASSERT_TRUE(fromSink ? a->Disconnect(*src) : src->Disconnect(*a));
    auto events = rec.Events();
    ASSERT_EQ(events.size(), 1u) << fromSink;
    EXPECT_EQ(events[0].Pin, "a");
    EXPECT_TRUE(events[0].Op->IsType<TOWStopOperation>());
    EXPECT_FALSE(a->IsConnected());
    EXPECT_EQ(src->LinkedPins(), std::vector<TOWPin*>{b.get()});
    // Disconnecting a second time finds no link and returns false.
    EXPECT_FALSE(a->Disconnect(*src));
  }
}

// Leaving the scope destroys src, which sends each of its two sinks a stop and unlinks them.
TEST_F(PinsLinking, DestroyingASourceStopsItsSinks) {
  TRecorder rec;
  auto a = MakeSink(rec, "a", {GA});
  auto b = MakeSink(rec, "b", {GA});
  {
    auto src = MakeSource(rec, "src", {GA});
    src->Connect(*a);
    src->Connect(*b);
  }
  EXPECT_FALSE(a->IsConnected());
  EXPECT_FALSE(b->IsConnected());
  ASSERT_EQ(rec.Events().size(), 2u);
  for (auto& e : rec.Events()) EXPECT_TRUE(e.Op->IsType<TOWStopOperation>());
}

TEST_F(PinsLinking, DestroyedSinkNoLongerCallsItsOwner) {
  TRecorder rec;
  auto src = MakeSource(rec, "src", {GA});
  {
    auto a = MakeSink(rec, "a", {GA});
    src->Connect(*a);
  }
  EXPECT_FALSE(src->IsConnected());
  // Nothing is recorded: a sink that goes sends no stop through its own handler.
  EXPECT_TRUE(rec.Events().empty());
}

// Hooks: order of calls on both ends.
class THookSource : public TOWSourcePin {
public:
  explicit THookSource(std::vector<std::string>& ALog) : TOWSourcePin(nullptr, {}), FLog(ALog) {
    AddDataType(GA, DirectSubmit);
  }
  ~THookSource() override { ShutDown(); }

protected:
  void IntConnect(TOWPin& AOther) override { FLog.push_back("src.IntConnect " + AOther.Name()); }
  // ConnectAfter reports this false answer, yet the link still forms, as HooksRunInOrderOnBothEnds
  // checks.
  bool IntConnectAfter(TOWPin& AOther, TOWPin*) override {
    FLog.push_back("src.IntConnectAfter " + AOther.Name());
    return false;
  }
  void IntDisconnect(TOWPin& AOther) override {
    // The entry is logged before the base call, and the expected log shows the sink's stop right
    // after it.
    FLog.push_back("src.IntDisconnect " + AOther.Name());
    TOWSourcePin::IntDisconnect(AOther);
  }
  void IntDisconnected(TOWPin& AOther) override { FLog.push_back("src.IntDisconnected " + AOther.Name()); }
  // Only the default name is rewritten; a name set by SetName passes through unchanged.
  void AdjustShortName(std::string& AName) const override {
    if (AName == "OutputPin") AName = "Audio";
  }

private:
  std::vector<std::string>& FLog;
};

class THookSink : public TOWSinkPin {
public:
  explicit THookSink(std::vector<std::string>& ALog)
      : TOWSinkPin(nullptr,
                   [this](TOWPin&, const TGUID&, TOWNotifyState, const TOWOperationRef& AOp) {
                     FLog.push_back(AOp->IsType<TOWStopOperation>() ? "sink.stop" : "sink.op");
                     return TOWNotifyResult(0);
                   }),
        FLog(ALog) {
    AddStream(GA);
    SetIgnoreUpstream(true);
    SetName("sink");
  }
  ~THookSink() override { ShutDown(); }

protected:
  void IntConnect(TOWPin&) override { FLog.push_back("sink.IntConnect"); }
  void IntDisconnected(TOWPin&) override { FLog.push_back("sink.IntDisconnected"); }

private:
  std::vector<std::string>& FLog;
};

// Connecting runs the sink's IntConnect, then the replay of the remembered start, then the
// source's IntConnect. The ConnectAfter path calls IntConnectAfter in place of IntConnect.
TEST_F(PinsLinking, HooksRunInOrderOnBothEnds) {
  std::vector<std::string> log;
  THookSource src(log);
  THookSink sink(log);
  src.Notify(TOWOperationRef(new TOWStartOperation()));
  ASSERT_TRUE(src.Connect(sink));
  ASSERT_TRUE(src.Disconnect(sink));
  EXPECT_FALSE(src.ConnectAfter(sink, nullptr));  // the hook's answer
  EXPECT_TRUE(src.IsLinkedTo(sink));
  EXPECT_EQ(log, (std::vector<std::string>{
                     "sink.IntConnect", "sink.op", "src.IntConnect sink",  // replay before the source's hook
                     "src.IntDisconnect sink", "sink.stop", "sink.IntDisconnected",
                     "src.IntDisconnected sink", "sink.IntConnect", "sink.op", "src.IntConnectAfter sink"}));
  EXPECT_EQ(src.ShortName(), "Audio");
}

// It supplies the owner name that FullName puts before the short name.
class TMeterOwner : public IOWPinOwner {
public:
  std::string PinOwnerName() const override { return "Meter1"; }
};

TEST_F(PinsLinking, DefaultShortNames) {
  TMeterOwner owner;
  TOWSourcePin src(&owner, {});
  TOWSinkPin sink(nullptr, {});
  EXPECT_EQ(src.ShortName(), "OutputPin");
  EXPECT_EQ(sink.ShortName(), "InputPin");
  EXPECT_EQ(src.FullName(), "Meter1.OutputPin");
  // A pin with no owner has a full name equal to its short name.
  EXPECT_EQ(sink.FullName(), "InputPin");
  src.SetName("SpectrumOutputPin");
  EXPECT_EQ(src.FullName(), "Meter1.SpectrumOutputPin");
}

TEST_F(PinsLinking, DataTypeListReplacesInPlaceAndPopulatesRootFirst) {
  class TBasePin : public TOWSinkPin {
  public:
    // C++ resolves the virtual call in the base constructor to TBasePin::DeclareDataTypes, which
    // gives {B}. The derived constructor then fills the list again with {B, C, A}; B is not
    // doubled.
    TBasePin() : TOWSinkPin(nullptr, {}) { PopulateDataTypes(DirectSubmit); }
  protected:
    void DeclareDataTypes(std::vector<TGUID>& ATypes) const override { ATypes.push_back(GB); }
  };
  class TDerivedPin : public TBasePin {
  public:
    TDerivedPin() { PopulateDataTypes(DirectSubmit); }
  protected:
    void DeclareDataTypes(std::vector<TGUID>& ATypes) const override {
      TBasePin::DeclareDataTypes(ATypes);
      ATypes.push_back(GC);
      ATypes.push_back(GA);
    }
  };
  TDerivedPin pin;
  EXPECT_EQ(pin.DataTypes(), (std::vector<TGUID>{GB, GC, GA}));
  int hits = 0;
  // A type already listed has its handler replaced in its place, so the order stays B, C, A.
  pin.AddDataType(GC, [&](TOWPin&, const TGUID&, const TOWOperationRef&, TOWNotifyState) {
    ++hits;
    return TOWNotifyResult(0);
  });
  EXPECT_EQ(pin.DataTypes(), (std::vector<TGUID>{GB, GC, GA}));
  EXPECT_TRUE(pin.RemoveDataType(GB));
  EXPECT_EQ(pin.DataTypes(), (std::vector<TGUID>{GC, GA}));
  pin.ClearDataTypes();
  EXPECT_TRUE(pin.DataTypes().empty());
  // ClearDataTypes empties the data types only; GA was never added as a stream, so Implements is
  // false.
  EXPECT_FALSE(pin.Implements(GA));  // data types and implemented streams are apart
}

TEST_F(PinsLinking, PinListOwnsOrderAndDisconnects) {
  TRecorder rec;
  auto sink0 = MakeSink(rec, "s0", {GA});
  auto sink1 = MakeSink(rec, "s1", {GA});
  {
    // The list is built with true, so it owns its pins and frees them on Delete and when it goes
    // out of scope.
    TOWPinList outputs(true);
    for (int i = 0; i < 3; ++i) {
      auto* p = new TOWSourcePin(nullptr, {});
      p->AddDataType(GA, DirectSubmit);
      p->SetName("OutputPins" + std::to_string(i));
      outputs.Add(p);
    }
    ASSERT_EQ(outputs.Count(), 3u);
    TOWPin* p0 = outputs[0];
    TOWPin* p2 = outputs[2];
    // An index past the end returns null.
    EXPECT_EQ(outputs[3], nullptr);
    // Exchange turns {p0, p1, p2} into {p2, p1, p0}.
    outputs.Exchange(0, 2);
    EXPECT_EQ(outputs.IndexOf(p0), 2);
    outputs.Move(2, 0);
    EXPECT_EQ(outputs.IndexOf(p0), 0);
    EXPECT_EQ(outputs.IndexOf(p2), 1);  // {p2, p1, p0} moved to {p0, p2, p1}
    ASSERT_TRUE(p0->Connect(*sink0));
    ASSERT_TRUE(p2->Connect(*sink1));
    // Index 1 holds p2 at this point, so sink1 loses its link.
    outputs.Delete(1);  // frees the pin: its sink is stopped and unlinked
    EXPECT_FALSE(sink1->IsConnected());
    EXPECT_EQ(outputs.Count(), 2u);
    outputs.Disconnect();
    EXPECT_FALSE(sink0->IsConnected());
    // Disconnect unlinks every pin but keeps all of them in the list.
    EXPECT_EQ(outputs.Count(), 2u);
    ASSERT_TRUE(p0->Connect(*sink0));
  }
  EXPECT_FALSE(sink0->IsConnected());  // freed with the list
  // s0's two events are both stops: one from Disconnect and one from the list freeing p0.
  EXPECT_EQ(rec.EventsOf("s0").size(), 2u);

  // Built with false, the list only refers to its pins, so Remove does not free sink0.
  TOWPinList refs(false);
  refs.Add(sink0.get());
  refs.Remove(sink0.get());
  EXPECT_EQ(refs.Count(), 0u);
  // Linking a pin to itself is refused, which also shows that sink0 is still usable.
  EXPECT_TRUE(sink0->Connect(*sink0) == false);  // still alive, not freed
}

}  // namespace
}  // namespace kvtest
