// GUID text form, operation identity and class tests, stream and converter registries.
#include <atomic>
#include <set>

#include "test_pins_support.h"

namespace kvtest {
namespace {

// Each case gives the fields TryParse must produce from braced text; only the first and last bytes
// of D4 are checked, e.g. "{1D5BD085-492E-4979-8F76-9C97D5C3C5B6}" gives D1 0x1D5BD085, D4[0] 0x8F
// and D4[7] 0xB6, whichever case the hex digits are in.
TEST(PinsGuid, ParsesRegistryFormInEitherCase) {
  struct TCase {
    const char* Text;
    uint32_t D1;
    uint16_t D2, D3;
    uint8_t D4_0, D4_7;
  } cases[] = {
      {"{1D5BD085-492E-4979-8F76-9C97D5C3C5B6}", 0x1D5BD085u, 0x492E, 0x4979, 0x8F, 0xB6},
      {"{1d5bd085-492e-4979-8f76-9c97d5c3c5b6}", 0x1D5BD085u, 0x492E, 0x4979, 0x8F, 0xB6},
      {"{00000001-0000-0010-8000-00AA00389B71}", 1u, 0x0000, 0x0010, 0x80, 0x71},
      {"{FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF}", 0xFFFFFFFFu, 0xFFFF, 0xFFFF, 0xFF, 0xFF},
  };
  for (auto& c : cases) {
    TGUID g;
    ASSERT_TRUE(TGUID::TryParse(c.Text, g)) << c.Text;
    EXPECT_EQ(g.D1, c.D1);
    EXPECT_EQ(g.D2, c.D2);
    EXPECT_EQ(g.D3, c.D3);
    EXPECT_EQ(g.D4[0], c.D4_0);
    EXPECT_EQ(g.D4[7], c.D4_7);
    // The text form round-trips (upper case).
    std::string upper = c.Text;
    // The cast to unsigned char keeps std::toupper defined for any byte, since a negative char
    // argument is undefined behaviour.
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // ToString always writes upper case, so the lower-case input only matches after it is
    // upper-cased here.
    EXPECT_EQ(g.ToString(), upper);
  }
}

TEST(PinsGuid, RejectsMalformedText) {
  const char* bad[] = {
      "",
      "1D5BD085-492E-4979-8F76-9C97D5C3C5B6",     // no braces
      "{1D5BD085-492E-4979-8F76-9C97D5C3C5B}",    // short
      "{1D5BD085-492E-4979-8F76-9C97D5C3C5B66}",  // long
      "{1D5BD085+492E-4979-8F76-9C97D5C3C5B6}",   // wrong separator
      "{1D5BD08G-492E-4979-8F76-9C97D5C3C5B6}",   // not hex
      "(1D5BD085-492E-4979-8F76-9C97D5C3C5B6)",
  };
  for (const char* t : bad) {
    // Starting from GA shows that a failed TryParse leaves its output as it was, while Parse
    // reports the same text by throwing std::invalid_argument.
    TGUID g = GA;
    EXPECT_FALSE(TGUID::TryParse(t, g)) << t;
    EXPECT_EQ(g, GA) << "untouched on failure";
    EXPECT_THROW(TGUID::Parse(t), std::invalid_argument) << t;
  }
}

TEST(PinsGuid, OrdersByFieldsAndCompares) {
  // Parse is usable in constant expressions, so the ordering below is proved by static_assert at
  // compile time.
  constexpr TGUID a = TGUID::Parse("{00000001-0000-0000-0000-000000000000}");
  constexpr TGUID b = TGUID::Parse("{00000001-0000-0000-0000-000000000001}");
  constexpr TGUID c = TGUID::Parse("{00000002-0000-0000-0000-000000000000}");
  // b is less than c although b's last byte is larger, so D1 is compared before D4; the duplicate
  // a in the set below collapses, leaving three.
  static_assert(a < b && b < c && a == a && a != b);
  EXPECT_TRUE(TGUID{}.IsNull());
  EXPECT_FALSE(a.IsNull());
  std::set<TGUID> s{c, a, b, a};
  EXPECT_EQ(s.size(), 3u);
  EXPECT_EQ(*s.begin(), a);
}

TEST(PinsOperations, IdsAreUniqueAndTypeTestsAcceptDescendants) {
  std::set<uint32_t> ids;
  // A thousand operations, each with a nonzero ID and no two alike, so the set ends with exactly
  // 1000 entries.
  for (int i = 0; i < 1000; ++i) {
    TOWOperationRef op(new TOWNotifyOperation());
    EXPECT_NE(op->OperationID(), 0u);
    ids.insert(op->OperationID());
  }
  EXPECT_EQ(ids.size(), 1000u);

  TOWOperationRef endStop(new TOWEndStopOperation());
  // IsType holds for the operation's own class and every ancestor, but not for a sibling branch
  // such as start.
  EXPECT_TRUE(endStop->IsType<TOWEndStopOperation>());
  EXPECT_TRUE(endStop->IsType<TOWStopOperation>());
  EXPECT_TRUE(endStop->IsType<TOWNotifyOperation>());
  EXPECT_FALSE(endStop->IsType<TOWStartOperation>());

  TOWOperationRef rate(new TOWStartRateOperation(48000.0));
  EXPECT_TRUE(rate->IsType<TOWStartOperation>());
  EXPECT_FALSE(rate->IsType<TOWStopOperation>());

  TOWOperationRef value(new TOWTypedSuppliedOperation<double>(2.5));
  EXPECT_TRUE(value->IsType<TOWSuppliedOperation>());
  EXPECT_TRUE(value->IsType<TOWClockOperation>());
  // The typed supplied operation is a clock operation with one sample unless the second
  // constructor argument gives a count, as 1024 does below.
  EXPECT_EQ(static_cast<TOWClockOperation*>(value.get())->Samples, 1);
  TOWTypedSuppliedOperation<double> counted(1.0, 1024);
  EXPECT_EQ(counted.Samples, 1024);

  TOWOperationRef fileEnd(new TOWFileEndNoStopOperation());
  // The file-end operation is not a stop, so code that reacts to stops does not see it.
  EXPECT_FALSE(fileEnd->IsType<TOWStopOperation>());

  TOWPumpRequestOperation def;
  EXPECT_EQ(def.Pump, nullptr);
  EXPECT_EQ(def.PumpType, ptNone);
  EXPECT_EQ(def.PumpPriority, 0u);
  EXPECT_EQ(def.DesiredRate, 0.0);
  // Pump types are ordered from none up to hardware, and the two notify-state flags are separate
  // bits that can be tested apart.
  static_assert(ptNone < ptSlave && ptSlave < ptMaster && ptMaster < ptHardware);
  static_assert(nsNewLink != nsLastIteration && (nsNewLink & nsLastIteration) == 0);
}

// Class tests asked again and again, of more classes than a question keeps
// answers for, in turns and from several threads at once: every answer is
// the one the class hierarchy gives, and the cast form yields the object
// itself.
TEST(PinsOperations, TypeTestsAskedAgainAnswerByClassFromEveryThread) {
  // kAsks counts the questions and sizes each row's answers; kAny is the ancestor every operation
  // has, taken by the default branch of ask.
  enum TAsk { kStart, kStop, kSupplied, kClock, kAny, kAsks };
  struct TRow {
    TOWOperationRef Op;
    bool Is[kAsks];  // by construction of the classes
  };
  const std::vector<TRow> rows = {
      {TOWOperationRef(new TOWNotifyOperation()), {false, false, false, false, true}},
      {TOWOperationRef(new TOWStartOperation()), {true, false, false, false, true}},
      {TOWOperationRef(new TOWStartRateOperation(44100.0)), {true, false, false, false, true}},
      {TOWOperationRef(new TOWStopOperation()), {false, true, false, false, true}},
      {TOWOperationRef(new TOWEndStopOperation()), {false, true, false, false, true}},
      {TOWOperationRef(new TOWFileEndNoStopOperation()), {false, false, false, false, true}},
      {TOWOperationRef(new TOWClockOperation(64)), {false, false, false, true, true}},
      {TOWOperationRef(new TOWSuppliedOperation(64)), {false, false, true, true, true}},
      {TOWOperationRef(new TOWTypedSuppliedOperation<double>(0.5)), {false, false, true, true, true}},
      {TOWOperationRef(new TOWRealRangedOperation(0.5, 0.0, 1.0)), {false, false, true, true, true}},
      {TOWOperationRef(new TOWMasterPumpOperation()), {false, false, false, false, true}},
      {TOWOperationRef(new TOWQueryStreamOperation()), {false, false, false, false, true}},
      {TOWOperationRef(new TOWPumpRequestOperation()), {false, false, false, false, true}},
  };
  auto ask = [](const TOWOperationRef& AOp, int AAsk) {
    switch (AAsk) {
      case kStart: return AOp->IsType<TOWStartOperation>();
      case kStop: return AOp->IsType<TOWStopOperation>();
      case kSupplied: return AOp->IsType<TOWSuppliedOperation>();
      case kClock: return AOp->IsType<TOWClockOperation>();
      default: return AOp->IsType<TOWNotifyOperation>();
    }
  };
  // Each thread walks the rows in its own order (a stride prime to their count).
  auto walk = [&](size_t AStride, int ARounds) {
    int wrong = 0;
    for (int round = 0; round < ARounds; ++round) {
      for (size_t k = 0; k < rows.size(); ++k) {
        const TRow& row = rows[(k * AStride + size_t(round)) % rows.size()];
        // The question order rotates with the round so each class test is asked first in turn;
        // each mismatch adds one to wrong.
        for (int a = 0; a < kAsks; ++a) wrong += ask(row.Op, (a + round) % kAsks) != row.Is[(a + round) % kAsks];
      }
    }
    return wrong;
  };
  // One thread first, so a wrong answer is seen apart from any race.
  EXPECT_EQ(walk(1, 3), 0);
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  // Stride is captured by value so each thread keeps its own; wrong is atomic because all four
  // threads add to it.
  for (size_t stride : {1u, 2u, 5u, 7u}) threads.emplace_back([&, stride] { wrong += walk(stride, 2000); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);

  // The cast form: the object itself where the class test holds, else null.
  auto* endStop = new TOWEndStopOperation();
  TOWOperationRef held(endStop);
  for (int i = 0; i < 3; ++i) {
    // The cast form returns the object itself converted to the asked base, repeated so a second
    // ask gives the same pointer.
    EXPECT_EQ(OWOperationAs<TOWStopOperation>(held), static_cast<TOWStopOperation*>(endStop));
    EXPECT_EQ(OWOperationAs<TOWEndStopOperation>(held), endStop);
    EXPECT_EQ(OWOperationAs<TOWStartOperation>(held), nullptr);
    // rows[2] holds a start-rate operation, which is not a stop, so the cast is null.
    EXPECT_EQ(OWOperationAs<TOWStopOperation>(rows[2].Op), nullptr);
  }
  auto* ranged = new TOWRealRangedOperation(0.25, -1.0, 1.0);
  TOWOperationRef rangedRef(ranged);
  ASSERT_EQ(OWOperationAs<TOWRealRangedOperation>(rangedRef), ranged);
  EXPECT_EQ(OWOperationAs<TOWRealRangedOperation>(rangedRef)->Value, 0.25);
  // A ranged operation is also a clock operation, so casting to either base reaches the same
  // object.
  EXPECT_EQ(OWOperationAs<TOWClockOperation>(rangedRef), static_cast<TOWClockOperation*>(ranged));
  // An empty reference gives null rather than failing.
  EXPECT_EQ(OWOperationAs<TOWStopOperation>(TOWOperationRef()), nullptr);
}

TEST_F(PinsTest, StreamRegistryKeepsNamesParentsAndSendRoutines) {
  constexpr TGUID base = TGUID::Parse("{11111111-0000-0000-0000-000000000001}");
  constexpr TGUID mid = TGUID::Parse("{11111111-0000-0000-0000-000000000002}");
  constexpr TGUID leaf = TGUID::Parse("{11111111-0000-0000-0000-000000000003}");
  OWRegisterStream(base, "IBase");
  OWRegisterStream(mid, "IMid", base);
  OWRegisterStream(leaf, "ILeaf", mid);
  // Inheritance follows the parent chain upward (leaf, mid, base) and counts a stream as its own
  // descendant, but never goes downward.
  EXPECT_TRUE(OWStreamInheritsFrom(leaf, base));
  EXPECT_TRUE(OWStreamInheritsFrom(leaf, leaf));
  EXPECT_FALSE(OWStreamInheritsFrom(base, leaf));
  EXPECT_TRUE(OWStreamInheritsFrom(IID_IOWRealStream, IID_IOWDataStream));

  int calls = 0;
  EXPECT_TRUE(OWSetStreamSendFunction(leaf, [&](TOWPin&, const TGUID&, const TOWOperationRef&, TOWNotifyState) {
    ++calls;
    return TOWNotifyResult(0);
  }));
  // A send routine can only be set on a registered stream; for an unknown GUID the call returns
  // false.
  EXPECT_FALSE(OWSetStreamSendFunction(TGUID::Parse("{11111111-0000-0000-0000-0000000000FF}"), {}));
  // Registering again renames but keeps the routine.
  OWRegisterStream(leaf, "ILeaf2", mid);
  auto info = OWFindStream(leaf);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Name, "ILeaf2");
  EXPECT_EQ(info->Parent, mid);
  ASSERT_TRUE(info->SendFunction);
  TRecorder rec;
  auto sink = MakeSink(rec, "s", {leaf});
  // Calling the stored routine reaches the lambda above, so calls goes from 0 to 1.
  info->SendFunction(*sink, leaf, Op(), 0);
  EXPECT_EQ(calls, 1);
  // An unregistered GUID finds nothing.
  EXPECT_FALSE(OWFindStream(TGUID::Parse("{11111111-0000-0000-0000-0000000000FE}")));
}

TEST_F(PinsTest, ConverterRegistrationReplacesByNameInPlace) {
  OWRegisterTypeConverter("reg.first", GA, GB, [] { return TRef<TOWFormatConverter>(); });
  OWRegisterTypeConverter("reg.second", GA, GC, [] { return TRef<TOWFormatConverter>(); });
  // A converter registered under an existing name replaces that entry in its place: the list order
  // stays first then second, and reg.first now maps GB to GC.
  OWRegisterTypeConverter("reg.first", GB, GC, [] { return TRef<TOWFormatConverter>(); });
  std::vector<std::string> names;
  for (auto& c : OWTypeConverters()) {
    // rfind at position 0 is a prefix test, keeping only this test's entries among whatever else
    // the registry holds.
    if (c.Name.rfind("reg.", 0) == 0) names.push_back(c.Name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"reg.first", "reg.second"}));
  for (auto& c : OWTypeConverters()) {
    if (c.Name == "reg.first") {
      EXPECT_EQ(c.From, GB);
      EXPECT_EQ(c.To, GC);
    }
  }
  EXPECT_TRUE(OWUnregisterTypeConverter("reg.first"));
  EXPECT_TRUE(OWUnregisterTypeConverter("reg.second"));
  // Once removed, a name is gone, so unregistering it again returns false.
  EXPECT_FALSE(OWUnregisterTypeConverter("reg.second"));
}

}  // namespace
}  // namespace kvtest
