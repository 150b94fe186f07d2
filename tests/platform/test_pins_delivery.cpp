// Delivery: order and flags, re-ordering of sinks that change data, exception
// isolation, the wiring-loop limit, locks around sends and upstream arrivals,
// multi-sink, clock and ranged pins.
#include <algorithm>

#include "test_pins_support.h"

namespace kvtest {
namespace {

// Each test gets its own recorder, into which the MakeSource and MakeSink pins log their
// deliveries.
class PinsDelivery : public PinsTest {
protected:
  TRecorder Rec;
};

TEST_F(PinsDelivery, EverySinkGetsTheSameOperationInLinkOrderLastFlagged) {
  auto src = MakeSource(Rec, "src", {GA});
  std::vector<std::unique_ptr<TOWSinkPin>> sinks;
  for (const char* n : {"a", "b", "c"}) {
    sinks.push_back(MakeSink(Rec, n, {GA}));
    ASSERT_TRUE(src->Connect(*sinks.back()));
  }
  TOWOperationRef op = Op();
  // Zero because no default sink reports changed data.
  EXPECT_EQ(src->Notify(op), 0u);
  auto ev = Rec.Events();
  ASSERT_EQ(ev.size(), 3u);
  const char* names[] = {"a", "b", "c"};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(ev[i].Pin, names[i]);
    EXPECT_EQ(ev[i].Op, op);
    EXPECT_EQ(ev[i].Type, GA);
    // Only the final sink is flagged last; the ones before it get state 0.
    EXPECT_EQ(ev[i].State, i == 2 ? nsLastIteration : 0u);
  }
  // Extra state flags pass through; NotifyPin serves one sink, flagged last.
  Rec.Clear();
  // An extra flag is added to each sink's state rather than replacing the last-flag.
  src->Notify(op, nsNewLink);
  for (auto& e : Rec.Events()) EXPECT_NE(e.State & nsNewLink, 0u);
  Rec.Clear();
  src->NotifyPin(*sinks[1], op);
  ASSERT_EQ(Rec.Events().size(), 1u);
  EXPECT_EQ(Rec.Events()[0].Pin, "b");
  // A single-pin send flags its one sink as last.
  EXPECT_EQ(Rec.Events()[0].State, nsLastIteration);
}

TEST_F(PinsDelivery, NoSinksDeliversNothing) {
  auto src = MakeSource(Rec, "src", {GA});
  EXPECT_EQ(src->Notify(Op()), 0u);
  auto sink = MakeSink(Rec, "a", {GA});
  // A sink's Notify sends upstream; with nothing linked it delivers nothing and returns 0.
  EXPECT_EQ(sink->Notify(Op()), 0u);
  EXPECT_TRUE(Rec.Events().empty());
}

// Reference order of the re-ordering rule, computed the plain way: before a
// send every positive level drops by one, sinks are served by ascending level
// (ties in link order); each report raises the level by 4, at most 10000.
std::vector<std::vector<int>> ReferenceOrders(size_t ASinks, const std::vector<std::vector<bool>>& AReports) {
  // Case "one report": sink 0 rises to 4 and then decays to 3, 2, 1, giving order 1,2,0 for three
  // sends, and at 0 the order is 0,1,2 again.
  std::vector<int> level(ASinks, 0);
  std::vector<std::vector<int>> orders;
  for (auto& reports : AReports) {
    // Decay happens before ordering, so a level of 4 orders the next send at 3.
    for (auto& l : level) l = l > 0 ? l - 1 : 0;
    std::vector<int> order(ASinks);
    for (size_t i = 0; i < ASinks; ++i) order[i] = static_cast<int>(i);
    // Stable sort keeps link order among equal levels.
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return level[a] < level[b]; });
    for (int s : order) {
      // Raised after the order is fixed, so a report affects only later sends.
      if (reports[s]) level[s] = std::min(level[s] + 4, 10000);
    }
    orders.push_back(order);
  }
  return orders;
}

TEST_F(PinsDelivery, SinksReportingDataChangedMoveBehindAndComeBack) {
  struct TCase {
    const char* Name;
    size_t Sinks;
    std::vector<std::vector<bool>> Reports;  // per send, per sink
    std::vector<std::vector<int>> HandOrders;  // checked by hand where given
  } cases[] = {
      {"one report",
       3,
       {{true, false, false}, {false, false, false}, {false, false, false}, {false, false, false},
        {false, false, false}},
       {{0, 1, 2}, {1, 2, 0}, {1, 2, 0}, {1, 2, 0}, {0, 1, 2}}},
      {"two report, ties keep link order",
       3,
       {{true, true, false}, {false, false, false}, {false, false, false}, {false, false, false},
        {false, false, false}},
       {{0, 1, 2}, {2, 0, 1}, {2, 0, 1}, {2, 0, 1}, {0, 1, 2}}},
      {"last sink reports",
       3,
       {{false, false, true}, {false, false, false}},
       {{0, 1, 2}, {0, 1, 2}}},
      {"repeated reports stack",
       4,
       {{false, true, false, false}, {false, false, false, false}, {false, false, false, true},
        {false, true, false, false}, {false, false, false, false}, {false, false, false, false},
        {false, false, false, false}, {false, false, false, false}, {false, false, false, false}},
       {}},
  };
  for (auto& c : cases) {
    TRecorder rec;
    auto src = MakeSource(rec, "src", {GA});
    std::vector<std::unique_ptr<TOWSinkPin>> sinks;
    size_t send = 0;
    for (size_t i = 0; i < c.Sinks; ++i) {
      // send is captured by reference, so each handler reads the row of the send in progress.
      sinks.push_back(MakeSink(rec, std::to_string(i), {GA}, [&c, &send, i](const TOWOperationRef&, TOWNotifyState) {
        return c.Reports[send][i] ? nrDataChanged : TOWNotifyResult(0);
      }));
      ASSERT_TRUE(src->Connect(*sinks.back()));
    }
    // Computed once; the hand-checked orders first confirm the reference itself.
    auto expected = ReferenceOrders(c.Sinks, c.Reports);
    if (!c.HandOrders.empty()) {
      EXPECT_EQ(expected, c.HandOrders) << c.Name;
    }
    for (send = 0; send < c.Reports.size(); ++send) {
      rec.Clear();
      TOWNotifyResult r = src->Notify(Op());
      bool any = std::find(c.Reports[send].begin(), c.Reports[send].end(), true) != c.Reports[send].end();
      // The combined result is nrDataChanged exactly when some sink reported in this send.
      EXPECT_EQ(r, any ? nrDataChanged : 0u);
      auto ev = rec.Events();
      ASSERT_EQ(ev.size(), c.Sinks);
      std::vector<int> order;
      // Sinks are named by their index, so the names read back as the delivery order.
      for (auto& e : ev) order.push_back(std::stoi(e.Pin));
      EXPECT_EQ(order, expected[send]) << c.Name << " send " << send;
      // Every case has at least three sinks, so first and last are different sinks.
      EXPECT_EQ(ev.back().State, nsLastIteration);
      EXPECT_EQ(ev.front().State, 0u);
    }
  }
}

TEST_F(PinsDelivery, LevelsRiseByFourCapAtTenThousandAndDecay) {
  bool report = true;
  auto src = MakeSource(Rec, "src", {GA});
  auto sink = MakeSink(Rec, "a", {GA}, [&](const TOWOperationRef&, TOWNotifyState) {
    return report ? nrDataChanged : TOWNotifyResult(0);
  });
  ASSERT_TRUE(src->Connect(*sink));
  TOWOperationRef op = Op();
  EXPECT_EQ(src->NotifyPin(*sink, op), nrDataChanged);
  // Reported, yet the level stays 0.
  EXPECT_EQ(src->LinkLevel(*sink), 0);  // a single-pin send does not reorder
  src->Notify(op);
  // 0 stays 0 on decay, then the report adds 4.
  EXPECT_EQ(src->LinkLevel(*sink), 4);
  src->Notify(op);
  EXPECT_EQ(src->LinkLevel(*sink), 7);  // -1 then +4
  // Each reporting send nets +3, so the level reaches the cap and stays there, since min(9999 + 4,
  // 10000) is 10000.
  for (int i = 0; i < 4000; ++i) src->Notify(op);
  EXPECT_EQ(src->LinkLevel(*sink), 10000);
  report = false;
  src->Notify(op);
  // Without a report only the decay applies.
  EXPECT_EQ(src->LinkLevel(*sink), 9999);
  // -1 for a pin that is not linked to src.
  EXPECT_EQ(src->LinkLevel(*src), -1);
}

TEST_F(PinsDelivery, ExceptionInOneSinkDoesNotStopTheOthers) {
  auto src = MakeSource(Rec, "src", {GA});
  auto a = MakeSink(Rec, "a", {GA});
  auto b = MakeSink(Rec, "b", {GA}, [](const TOWOperationRef&, TOWNotifyState) -> TOWNotifyResult {
    throw std::runtime_error("sink failed");
  });
  // A non-std exception type is absorbed too.
  auto c = MakeSink(Rec, "c", {GA}, [](const TOWOperationRef&, TOWNotifyState) -> TOWNotifyResult { throw 42; });
  auto d = MakeSink(Rec, "d", {GA}, [](const TOWOperationRef&, TOWNotifyState) { return nrDataChanged; });
  for (auto* s : {a.get(), b.get(), c.get(), d.get()}) ASSERT_TRUE(src->Connect(*s));
  TOWNotifyResult r = 0;
  EXPECT_NO_THROW(r = src->Notify(Op()));
  // Sinks after a throwing one are still served, in link order.
  EXPECT_EQ(Rec.Pins(), (std::vector<std::string>{"a", "b", "c", "d"}));
  // d's report still counts in the combined result.
  EXPECT_EQ(r, nrDataChanged);
}

TEST_F(PinsDelivery, TheTwoHundredAndSecondNestedSendIsAWiringLoop) {
  auto src = MakeSource(Rec, "src", {GA});
  int depth = 0;
  int maxDepth = 0;
  int errorDepth = -1;
  std::string message;
  auto sink = std::make_unique<TOWSinkPin>(
      nullptr, [&](TOWPin&, const TGUID&, TOWNotifyState, const TOWOperationRef& AOp) {
        ++depth;
        maxDepth = std::max(maxDepth, depth);
        try {
          // Sends again from inside a delivery, nesting one level deeper each time.
          src->Notify(AOp);  // the loop
        } catch (const EOWPinError& e) {
          errorDepth = depth;
          message = e.what();
        }
        --depth;
        return TOWNotifyResult(0);
      });
  sink->AddStream(GA);
  sink->SetIgnoreUpstream(true);
  ASSERT_TRUE(src->Connect(*sink));
  EXPECT_NO_THROW(src->Notify(Op()));
  EXPECT_EQ(maxDepth, 201);   // 201 sends were in progress...
  EXPECT_EQ(errorDepth, 201);  // ...when the next one was refused
  EXPECT_EQ(message, "The pin depends on itself. Please protect with functional dependency.");
  // The count is per pin: a fresh send works again.
  maxDepth = 0;
  src->Disconnect(*sink);
  EXPECT_NO_THROW(src->Notify(Op()));
}

TEST_F(PinsDelivery, OwnerLocksAreReleasedDuringTheSendAndRestoredAfter) {
  std::vector<std::string> log;
  // Each lock writes its UnlockAll and Restore calls, with counts, into log.
  TTestLock owner("owner"), input("input");
  owner.Log = &log;
  input.Log = &log;
  auto src = MakeSource(Rec, "src", {GA}, &owner, &input);
  int32_t ownerInside = -1, inputInside = -1;
  auto sink = MakeSink(Rec, "a", {GA}, [&](const TOWOperationRef&, TOWNotifyState) {
    ownerInside = owner.HeldByMe();
    inputInside = input.HeldByMe();
    // Really free: another thread takes both locks while the sink runs.
    std::thread other([&] {
      ASSERT_TRUE(owner.WriteLock());
      owner.WriteUnlock();
      ASSERT_TRUE(input.WriteLock());
      input.WriteUnlock();
    });
    other.join();
    log.push_back("deliver");
    return TOWNotifyResult(0);
  });
  ASSERT_TRUE(src->Connect(*sink));
  log.clear();
  // input is held once and owner twice, so the restore has to bring back the exact counts.
  ASSERT_TRUE(input.WriteLock());
  ASSERT_TRUE(owner.WriteLock());
  ASSERT_TRUE(owner.WriteLock());
  src->Notify(Op());
  EXPECT_EQ(ownerInside, 0);
  EXPECT_EQ(inputInside, 0);
  EXPECT_EQ(owner.HeldByMe(), 2);
  EXPECT_EQ(input.HeldByMe(), 1);
  // Released owner first, then input, and restored in the reverse order.
  EXPECT_EQ(log, (std::vector<std::string>{"owner.UnlockAll(2)", "input.UnlockAll(1)", "deliver",
                                           "input.Restore(1)", "owner.Restore(2)"}));
  // Restored also when the sink raises.
  bool raise = true;
  auto thrower = MakeSink(Rec, "t", {GA}, [&](const TOWOperationRef&, TOWNotifyState) -> TOWNotifyResult {
    if (raise) throw std::runtime_error("x");
    return 0;
  });
  ASSERT_TRUE(src->Connect(*thrower));
  // The locks come back even though a sink threw during the send.
  src->Notify(Op());
  EXPECT_EQ(owner.HeldByMe(), 2);
  EXPECT_EQ(input.HeldByMe(), 1);
  // Releases this test's own holds on the locks.
  owner.WriteUnlock();
  owner.WriteUnlock();
  input.WriteUnlock();
}

TEST_F(PinsDelivery, UpstreamArrivalRunsUnderTheOwnerWriteLockUnlessRefused) {
  TTestLock owner("owner");
  TTestLock sinkLock("sink");
  int32_t heldInHandler = -1;
  // Handler of src for operations arriving from its sinks.
  auto src = MakeSource(Rec, "src", {GA}, &owner, nullptr, [&](const TOWOperationRef&, TOWNotifyState) {
    heldInHandler = owner.HeldByMe();
    return nrDataChanged;
  });
  int32_t sinkHeld = -1;
  auto sink = MakeSink(Rec, "a", {GA}, [&](const TOWOperationRef&, TOWNotifyState) {
    sinkHeld = sinkLock.HeldByMe();
    return TOWNotifyResult(0);
  }, &sinkLock);
  ASSERT_TRUE(src->Connect(*sink));
  EXPECT_EQ(sinkHeld, -1);  // no start to replay
  TOWOperationRef up = Op();
  // The sink sends upstream to src, and src's handler result comes back.
  EXPECT_EQ(sink->Notify(up), nrDataChanged);
  EXPECT_EQ(heldInHandler, 1);
  // The owner write lock is held for the handler only.
  EXPECT_EQ(owner.HeldByMe(), 0);
  auto ev = Rec.EventsOf("src");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].Op, up);
  EXPECT_EQ(ev[0].State, nsLastIteration);

  owner.RefuseWrite = true;  // e.g. a stop pending in another thread
  heldInHandler = -1;
  // With the write lock refused, the arrival is dropped and 0 is returned.
  EXPECT_EQ(sink->Notify(Op()), 0u);
  EXPECT_EQ(heldInHandler, -1);  // the handler was skipped
  EXPECT_EQ(Rec.EventsOf("src").size(), 1u);
  owner.RefuseWrite = false;

  // A sink's handler runs without its owner lock being taken by the pin.
  src->Notify(Op());
  // The sink's handler ran while its owner lock was not held.
  EXPECT_EQ(sinkHeld, 0);
}

TEST_F(PinsDelivery, SendRoutinesFallBackToTheStreamsGlobalRoutine) {
  constexpr TGUID streamed = TGUID::Parse("{22222222-0000-0000-0000-000000000001}");
  OWRegisterStream(streamed, "IStreamed");
  int globalCalls = 0;
  int ownCalls = 0;  // before the pins: the routine that counts it runs until they are gone
  // Registered for the stream type; it counts the call and passes the delivery on through
  // Dispatch.
  OWSetStreamSendFunction(streamed, [&](TOWPin& h, const TGUID& id, const TOWOperationRef& op, TOWNotifyState st) {
    ++globalCalls;
    return h.Dispatch(id, op, st);
  });
  TOWSourcePin src(nullptr, {});
  src.AddDataType(streamed);  // no routine of its own
  auto sink = MakeSink(Rec, "a", {streamed});
  ASSERT_TRUE(src.Connect(*sink));
  src.Notify(Op());
  // The global routine handled the send and the sink still received it.
  EXPECT_EQ(globalCalls, 1);
  EXPECT_EQ(Rec.Events().size(), 1u);
  // A routine of the pin's own wins.
  src.AddDataType(streamed, [&](TOWPin&, const TGUID&, const TOWOperationRef&, TOWNotifyState) {
    ++ownCalls;
    return TOWNotifyResult(0);
  });
  src.Notify(Op());
  EXPECT_EQ(ownCalls, 1);
  // With the pin's own routine, the global one is not called again.
  EXPECT_EQ(globalCalls, 1);
}

TEST_F(PinsDelivery, ClockMultiSinkTakesSeveralSourcesAndNotifiesThemAll) {
  TRecorder rec;
  auto mkClock = [&](const std::string& n) {
    auto p = std::make_unique<TOWClockSourcePin>(
        nullptr, [&rec, n](TOWPin&, const TGUID& id, TOWNotifyState st, const TOWOperationRef& op) {
          rec.Add(n, op, st, id);
          return TOWNotifyResult(0);
        });
    return p;
  };
  auto clockA = mkClock("clockA");
  auto clockB = mkClock("clockB");
  TOWClockMultiSinkPin clockIn(nullptr, [&rec](TOWPin&, const TGUID& id, TOWNotifyState st, const TOWOperationRef& op) {
    rec.Add("in", op, st, id);
    return TOWNotifyResult(0);
  });
  // Links can be made from either side, and the multi-sink holds both sources.
  ASSERT_TRUE(clockIn.Connect(*clockA));
  ASSERT_TRUE(clockB->Connect(clockIn));
  EXPECT_EQ(clockIn.LinkCount(), 2u);
  EXPECT_EQ(clockA->LinkDataType(clockIn), IID_IOWClockStream);
  clockA->Notify(TOWOperationRef(new TOWClockOperation(256)));
  auto ev = rec.EventsOf("in");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(static_cast<TOWClockOperation*>(ev[0].Op.get())->Samples, 256);
  // Sent upstream to both sources in link order, B flagged last.
  clockIn.Notify(TOWOperationRef(new TOWClockNeededOperation(true)));
  ASSERT_EQ(rec.EventsOf("clockA").size(), 1u);
  ASSERT_EQ(rec.EventsOf("clockB").size(), 1u);
  EXPECT_EQ(rec.EventsOf("clockA")[0].State, 0u);
  EXPECT_EQ(rec.EventsOf("clockB")[0].State, nsLastIteration);
  EXPECT_TRUE(static_cast<TOWClockNeededOperation*>(rec.EventsOf("clockB")[0].Op.get())->Enabled);
  // NotifyPin upstream reaches one source only.
  clockIn.NotifyPin(*clockA, Op());
  EXPECT_EQ(rec.EventsOf("clockA").size(), 2u);
  EXPECT_EQ(rec.EventsOf("clockB").size(), 1u);
}

TEST_F(PinsDelivery, RangedSourceSendsValueRangeOrValueAndReplaysTheCurrentValue) {
  TOWRealRangedSourcePin out(nullptr, {});
  auto ranged = MakeSink(Rec, "ranged", {IID_IOWRealRangedStream});
  auto plain = MakeSink(Rec, "plain", {IID_IOWRealStream});
  ASSERT_TRUE(out.Connect(*ranged));
  ASSERT_TRUE(out.Connect(*plain));
  EXPECT_TRUE(Rec.Events().empty());  // nothing submitted yet
  // Arguments are value, min and max, as the accessors below confirm.
  out.SubmitValueRange(-12.5, -90.3, 6.02);
  EXPECT_EQ(out.Value(), -12.5);
  EXPECT_EQ(out.Min(), -90.3);
  EXPECT_EQ(out.Max(), 6.02);
  auto r = Rec.EventsOf("ranged");
  ASSERT_EQ(r.size(), 1u);
  // A ranged sink receives the value together with its range.
  auto* rv = dynamic_cast<TOWRealRangedOperation*>(r[0].Op.get());
  ASSERT_NE(rv, nullptr);
  EXPECT_EQ(rv->Value, -12.5);
  EXPECT_EQ(rv->Min, -90.3);
  EXPECT_EQ(rv->Max, 6.02);
  auto p = Rec.EventsOf("plain");
  ASSERT_EQ(p.size(), 1u);
  // A plain real sink receives the value alone, as a typed double operation.
  auto* pv = dynamic_cast<TOWTypedSuppliedOperation<double>*>(p[0].Op.get());
  ASSERT_NE(pv, nullptr);
  EXPECT_EQ(pv->Value, -12.5);

  auto late = MakeSink(Rec, "late", {IID_IOWRealRangedStream});
  // Linking after a submit replays the current value, flagged nsNewLink.
  ASSERT_TRUE(out.Connect(*late));
  auto l = Rec.EventsOf("late");
  ASSERT_EQ(l.size(), 1u);
  EXPECT_NE(l[0].State & nsNewLink, 0u);
  EXPECT_EQ(dynamic_cast<TOWRealRangedOperation*>(l[0].Op.get())->Value, -12.5);
}

}  // namespace
}  // namespace kvtest
