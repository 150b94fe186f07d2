// List pins: a list source sends its list on change and to a newly linked
// sink (flagged nsNewLink); a list sink reports each list through its
// data-change event and hands every other operation to its owner.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/pins/OWPins.h"
#include "test_pins_support.h"

using namespace kv;
using namespace kvtest;

namespace {

// What a list sink reported.
template <class T>
struct TListLog {
  std::mutex M;
  std::vector<std::vector<T>> Values;
  std::vector<TOWNotifyState> States;
  TOWListChangeEvent<T> Event(TOWNotifyResult AResult = 0) {
    return [this, AResult](TOWPin&, const std::vector<T>& AValue, TOWNotifyState AState) {
      std::lock_guard g(M);
      Values.push_back(AValue);
      States.push_back(AState);
      return AResult;
    };
  }
};

template <class T>
struct Samples;
template <>
struct Samples<double> {
  static std::vector<double> First() { return {1.5, 2.5}; }
  static std::vector<double> Second() { return {-0.25, 1e300, 3.0}; }
};
template <>
struct Samples<int32_t> {
  static std::vector<int32_t> First() { return {7, -8}; }
  static std::vector<int32_t> Second() { return {INT32_MIN, 0, INT32_MAX}; }
};

template <class T>
class ListPins : public PinsTest {};

using ListTypes = ::testing::Types<double, int32_t>;
TYPED_TEST_SUITE(ListPins, ListTypes);

}  // namespace

TYPED_TEST(ListPins, NewLinkGetsCurrentListFlaggedThenOnlyChangesFollow) {
  using T = TypeParam;
  TRecorder rec;
  TListLog<T> log;
  TOWListSourcePin<T> src(nullptr, {});
  TOWListSinkPin<T> sink(nullptr, [&](TOWPin&, const TGUID& id, TOWNotifyState st, const TOWOperationRef& op) {
    rec.Add("sink", op, st, id);
    return TOWNotifyResult(0);
  }, log.Event());

  EXPECT_EQ(src.SetValue(Samples<T>::First()), 0u);  // nothing linked yet
  ASSERT_TRUE(src.Connect(sink));
  EXPECT_EQ(src.LinkDataType(sink), TOWListStreamOf<T>::ID);
  EXPECT_EQ(src.LinkConverter(sink), nullptr);

  src.SetValue(Samples<T>::First());  // unchanged: not sent
  src.SetValue(Samples<T>::Second());
  src.Clear();
  src.Clear();  // already empty: not sent
  src.SetValue(Samples<T>::First());

  const std::vector<std::vector<T>> values = {Samples<T>::First(), Samples<T>::Second(), {},
                                              Samples<T>::First()};
  ASSERT_EQ(log.Values, values);
  ASSERT_EQ(log.States.size(), 4u);
  EXPECT_TRUE(log.States[0] & nsNewLink);
  for (size_t i = 1; i < 4; ++i) EXPECT_FALSE(log.States[i] & nsNewLink) << i;
  EXPECT_EQ(sink.Value(), Samples<T>::First());
  EXPECT_EQ(src.Value(), Samples<T>::First());
  EXPECT_TRUE(rec.Events().empty());  // list values go to the data-change event only

  // Resend sends even an unchanged list.
  src.Resend();
  ASSERT_EQ(log.Values.size(), 5u);
  EXPECT_EQ(log.Values[4], Samples<T>::First());
}

TYPED_TEST(ListPins, EmptySourceSendsEmptyListOnLinkAndEverySinkGetsItsOwnReplay) {
  using T = TypeParam;
  TListLog<T> a, b;
  TOWListSourcePin<T> src(nullptr, {});
  TOWListSinkPin<T> sa(nullptr, {}, a.Event());
  TOWListSinkPin<T> sb(nullptr, {}, b.Event());
  ASSERT_TRUE(src.Connect(sa));
  ASSERT_EQ(a.Values.size(), 1u);
  EXPECT_TRUE(a.Values[0].empty());
  EXPECT_TRUE(a.States[0] & nsNewLink);

  src.SetValue(Samples<T>::Second());
  ASSERT_TRUE(sb.Connect(src));  // linked from the sink end
  // The late sink gets the current list alone; the first sink nothing more.
  ASSERT_EQ(b.Values.size(), 1u);
  EXPECT_EQ(b.Values[0], Samples<T>::Second());
  EXPECT_TRUE(b.States[0] & nsNewLink);
  ASSERT_EQ(a.Values.size(), 2u);
  EXPECT_FALSE(a.States[1] & nsNewLink);
}

TYPED_TEST(ListPins, OtherOperationsReachTheOwnersBothWays) {
  using T = TypeParam;
  TRecorder rec;
  TTestLock srcLock("src");
  TOWListSourcePin<T> src(nullptr, [&](TOWPin&, const TGUID& id, TOWNotifyState st, const TOWOperationRef& op) {
    EXPECT_EQ(srcLock.HeldByMe(), 1);  // from downstream: under the owner's write lock
    rec.Add("src", op, st, id);
    return TOWNotifyResult(nrDataChanged);
  }, &srcLock);
  TListLog<T> log;
  TOWListSinkPin<T> sink(nullptr, [&](TOWPin&, const TGUID& id, TOWNotifyState st, const TOWOperationRef& op) {
    rec.Add("sink", op, st, id);
    return TOWNotifyResult(0);
  }, log.Event(nrDataChanged));
  ASSERT_TRUE(src.Connect(sink));
  rec.Clear();

  TOWOperationRef start(new TOWStartRateOperation(44100.0));
  src.Notify(start);
  EXPECT_EQ(src.SetValue(Samples<T>::First()), nrDataChanged);  // the event's result comes back
  TOWOperationRef up(new TOWMasterPumpOperation(&rec));
  EXPECT_EQ(sink.Notify(up), nrDataChanged);
  src.Disconnect(sink);

  auto events = rec.Events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].Pin, "sink");
  EXPECT_EQ(events[0].Op.get(), start.get());
  EXPECT_EQ(events[0].Type, TOWListStreamOf<T>::ID);
  EXPECT_EQ(events[1].Pin, "src");
  EXPECT_EQ(events[1].Op.get(), up.get());
  EXPECT_EQ(events[2].Pin, "sink");
  EXPECT_TRUE(events[2].Op->template IsType<TOWStopOperation>());
}

TEST_F(PinsTest, RealAndIntegerListPinsDoNotLinkToEachOther) {
  TOWRealListSourcePin real(nullptr, {});
  TOWIntegerListSourcePin integer(nullptr, {});
  TOWRealListSinkPin realSink(nullptr, {}, {});
  TOWIntegerListSinkPin intSink(nullptr, {}, {});
  EXPECT_FALSE(real.Connect(intSink));
  EXPECT_FALSE(integer.Connect(realSink));
  EXPECT_TRUE(real.Connect(realSink));
  EXPECT_TRUE(integer.Connect(intSink));
}

// Real lists compare by bit pattern: the same NaN is no change, a sign of zero is.
TEST_F(PinsTest, RealListChangeIsBitwise) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  TListLog<double> log;
  TOWRealListSourcePin src(nullptr, {});
  TOWRealListSinkPin sink(nullptr, {}, log.Event());
  ASSERT_TRUE(src.Connect(sink));
  struct Step {
    std::vector<double> Value;
    bool Sent;
  } steps[] = {{{nan, 0.0}, true}, {{nan, 0.0}, false}, {{nan, -0.0}, true}, {{nan, -0.0, 1.0}, true}};
  size_t expected = 1;  // the new-link list
  for (auto& s : steps) {
    src.SetValue(s.Value);
    expected += s.Sent;
    ASSERT_EQ(log.Values.size(), expected);
  }
  EXPECT_TRUE(std::isnan(log.Values.back()[0]));
  EXPECT_TRUE(std::signbit(log.Values.back()[1]));
}

// A list changed by one thread while another links a sink: the sink ends with
// the source's latest list.
TEST_F(PinsTest, ListSinkLinkedDuringChangesEndsWithLatestList) {
  for (int round = 0; round < 20; ++round) {
    TListLog<int32_t> log;
    TOWIntegerListSourcePin src(nullptr, {});
    TOWIntegerListSinkPin sink(nullptr, {}, log.Event());
    std::thread writer([&] {
      for (int32_t i = 1; i <= 200; ++i) src.SetValue({i, -i});
    });
    ASSERT_TRUE(sink.Connect(src));
    writer.join();
    EXPECT_EQ(sink.Value(), (std::vector<int32_t>{200, -200})) << round;
    std::lock_guard g(log.M);
    ASSERT_FALSE(log.States.empty());
    EXPECT_EQ(std::count_if(log.States.begin(), log.States.end(), [](TOWNotifyState s) { return s & nsNewLink; }),
              1);
  }
}
