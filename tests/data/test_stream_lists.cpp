// List converters placed by link typing between a list source pin and a
// signal sink: list values become buffers (a start of rate 1.0 ahead of the
// first one on a new link), other operations pass, pump requests go upstream.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <utility>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "data/SLStreamTypes.h"
#include "data/StreamRegistration.h"

using namespace kv;

namespace {

struct ListsOwner : IOWPinOwner {};

struct ListsRecorder {
  std::vector<TOWOperationRef> Ops;
  std::vector<TGUID> Types;
  TOWBasicPinNotificationEvent Handler() {
    return [this](TOWPin&, const TGUID& AID, TOWNotifyState, const TOWOperationRef& AOp) -> TOWNotifyResult {
      Ops.push_back(AOp);
      Types.push_back(AID);
      return 0;
    };
  }
  template <class T>
  T* At(size_t i) const { return i < Ops.size() ? dynamic_cast<T*>(Ops[i].get()) : nullptr; }
};

// Items of a delivered buffer, read through the buffer interface of T.
std::vector<double> Items(const TOWOperationRef& AOp, double) {
  auto b = SLOperationData(AOp).As<ISLRealBuffer>();
  if (!b) throw std::runtime_error("not a real buffer");
  std::vector<double> r;
  for (uint32_t i = 0; i < b->GetSize(); ++i) r.push_back(b->GetItem(int32_t(i)));
  return r;
}
std::vector<int32_t> Items(const TOWOperationRef& AOp, int32_t) {
  auto b = SLOperationData(AOp).As<ISLIntegerBuffer>();
  if (!b) throw std::runtime_error("not an integer buffer");
  const int32_t* p = b->GetSize() ? b->Read() : nullptr;
  return std::vector<int32_t>(p, p + b->GetSize());
}

// One list type with the signal source and sink pins of its converter.
template <class T>
struct Lists;
template <>
struct Lists<double> {
  using Sink = TSLOWRealSinkPin;
  using Converter = TOWRealListToRealBufferFormatConverter;
  static constexpr TGUID Stream = IID_IOWSLRealStream;
  static std::vector<double> First() { return {1.5, 2.5}; }
  static std::vector<double> Second() { return {-4.0, 0.125, 1e-300}; }
};
template <>
struct Lists<int32_t> {
  using Sink = TSLOWIntegerSinkPin;
  using Converter = TOWIntegerListToIntegerBufferFormatConverter;
  static constexpr TGUID Stream = IID_IOWSLIntegerStream;
  static std::vector<int32_t> First() { return {3, -9}; }
  static std::vector<int32_t> Second() { return {INT32_MIN, 0, INT32_MAX}; }
};

template <class T>
class StreamLists : public ::testing::Test {
protected:
  void SetUp() override { KvRegisterStreaming(); }
  ListsOwner FOwner;
};

using ListTypes = ::testing::Types<double, int32_t>;
TYPED_TEST_SUITE(StreamLists, ListTypes);

}  // namespace

TYPED_TEST(StreamLists, NewLinkSendsStartOfRateOneThenBufferAndChangesSendOnlyBuffers) {
  using T = TypeParam;
  using L = Lists<T>;
  ListsRecorder r;
  TOWListSourcePin<T> src(&this->FOwner, {});
  typename L::Sink sink(&this->FOwner, nullptr, r.Handler());
  src.SetValue(L::First());
  ASSERT_TRUE(src.Connect(sink));
  auto* conv = src.LinkConverter(sink);
  ASSERT_NE(conv, nullptr);
  EXPECT_NE(dynamic_cast<typename L::Converter*>(conv), nullptr);
  EXPECT_EQ(src.LinkDataType(sink), TOWListStreamOf<T>::ID);
  EXPECT_EQ(sink.LinkDataType(src), L::Stream);

  ASSERT_EQ(r.Ops.size(), 2u);
  auto* start = r.At<TOWStartSampleRateOperation>(0);
  ASSERT_NE(start, nullptr);
  EXPECT_EQ(start->SampleRate, 1.0);
  EXPECT_EQ(start->Rate, 1.0);
  ASSERT_NE(r.At<TOWSuppliedBufferOperation>(1), nullptr);
  EXPECT_EQ(r.At<TOWSuppliedBufferOperation>(1)->Samples, int32_t(L::First().size()));
  EXPECT_EQ(Items(r.Ops[1], T{}), L::First());

  struct Step {
    std::vector<T> Value;  // empty: Clear()
    bool Clear;
  } steps[] = {{L::Second(), false}, {{}, true}, {L::First(), false}, {{}, false}};
  for (const Step& s : steps) {
    r.Ops.clear();
    if (s.Clear) src.Clear();
    else src.SetValue(s.Value);
    ASSERT_EQ(r.Ops.size(), 1u);  // only the buffer
    ASSERT_NE(r.At<TOWSuppliedBufferOperation>(0), nullptr);
    EXPECT_EQ(Items(r.Ops[0], T{}), s.Value);
  }
}

TYPED_TEST(StreamLists, OtherOperationsPassAndPumpRequestsGoUpstream) {
  using T = TypeParam;
  using L = Lists<T>;
  ListsRecorder down, up;
  TOWListSourcePin<T> src(&this->FOwner, up.Handler());
  typename L::Sink sink(&this->FOwner, nullptr, down.Handler());
  ASSERT_TRUE(src.Connect(sink));
  ASSERT_EQ(down.Ops.size(), 2u);  // start and the empty list's buffer
  EXPECT_EQ(Items(down.Ops[1], T{}), std::vector<T>{});
  down.Ops.clear();

  TOWOperationRef start(new TOWStartSampleRateOperation(48000.0));
  TOWOperationRef pause(new TOWSLPauseOperation());
  TOWOperationRef stop(new TOWStopOperation());
  for (const TOWOperationRef& op : {start, pause, stop}) src.Notify(op);
  ASSERT_EQ(down.Ops.size(), 3u);
  EXPECT_EQ(down.Ops[0].get(), start.get());  // the same objects, rates untouched
  EXPECT_EQ(down.Ops[1].get(), pause.get());
  EXPECT_EQ(down.Ops[2].get(), stop.get());

  EXPECT_TRUE(up.Ops.empty());
  sink.MasterPump(&down);
  ASSERT_EQ(up.Ops.size(), 1u);
  auto* pump = up.At<TOWMasterPumpOperation>(0);
  ASSERT_NE(pump, nullptr);
  EXPECT_EQ(pump->Pump, static_cast<TOWPumpObject>(&down));
  EXPECT_EQ(up.Types[0], TOWListStreamOf<T>::ID);

  // Unlinking: the signal sink sees a stop last.
  down.Ops.clear();
  src.Disconnect(sink);
  ASSERT_EQ(down.Ops.size(), 1u);
  EXPECT_NE(down.At<TOWStopOperation>(0), nullptr);
  EXPECT_FALSE(sink.IsConnected());
}

// A second signal sink linked later gets its own start and buffer; the first
// sink gets nothing from that link.
TEST(StreamListsLinks, LateSinkGetsItsOwnStartAndBuffer) {
  KvRegisterStreaming();
  ListsOwner owner;
  ListsRecorder a, b;
  TOWRealListSourcePin src(&owner, {});
  TSLOWRealSinkPin sa(&owner, nullptr, a.Handler());
  TSLOWRealSinkPin sb(&owner, nullptr, b.Handler());
  src.SetValue({1.5, 2.5});
  ASSERT_TRUE(src.Connect(sa));
  ASSERT_TRUE(sb.Connect(src));
  ASSERT_EQ(a.Ops.size(), 2u);
  ASSERT_EQ(b.Ops.size(), 2u);
  ASSERT_NE(b.At<TOWStartSampleRateOperation>(0), nullptr);
  EXPECT_EQ(Items(b.Ops[1], 0.0), (std::vector<double>{1.5, 2.5}));
  src.SetValue({-1.0});
  ASSERT_EQ(a.Ops.size(), 3u);
  ASSERT_EQ(b.Ops.size(), 3u);
  EXPECT_EQ(Items(a.Ops[2], 0.0), (std::vector<double>{-1.0}));
  EXPECT_EQ(Items(b.Ops[2], 0.0), (std::vector<double>{-1.0}));
}

// Links only where a converter of the matching element type exists.
TEST(StreamListsLinks, ListsReachOnlySinksOfTheirBufferType) {
  KvRegisterStreaming();
  ListsOwner owner;
  ListsRecorder r;
  TOWRealListSourcePin real(&owner, {});
  TOWIntegerListSourcePin integer(&owner, {});
  TSLOWIntegerSinkPin intSink(&owner, nullptr, r.Handler());
  TSLOWRealSinkPin realSink(&owner, nullptr, r.Handler());
  TSLOWComplexSinkPin complexSink(&owner, nullptr, r.Handler());
  EXPECT_FALSE(real.Connect(intSink));
  EXPECT_FALSE(integer.Connect(realSink));
  EXPECT_FALSE(real.Connect(complexSink));
  EXPECT_TRUE(r.Ops.empty());
}

// A list changed by one thread while another links a signal sink: the sink
// sees the start first, then buffers only, the last one the latest list.
TEST(StreamListsLinks, LinkDuringChangesStartsBeforeAnyBufferAndEndsWithLatestList) {
  KvRegisterStreaming();
  ListsOwner owner;
  for (int round = 0; round < 20; ++round) {
    std::mutex m;
    std::vector<TOWOperationRef> ops;
    TOWIntegerListSourcePin src(&owner, {});
    TSLOWIntegerSinkPin sink(&owner, nullptr, [&](TOWPin&, const TGUID&, TOWNotifyState, const TOWOperationRef& op) {
      std::lock_guard g(m);
      ops.push_back(op);
      return TOWNotifyResult(0);
    });
    std::thread writer([&] {
      for (int32_t i = 1; i <= 200; ++i) src.SetValue({i, -i});
    });
    ASSERT_TRUE(sink.Connect(src));
    writer.join();
    std::lock_guard g(m);
    ASSERT_GE(ops.size(), 2u);
    EXPECT_NE(dynamic_cast<TOWStartSampleRateOperation*>(ops[0].get()), nullptr) << round;
    for (size_t i = 1; i < ops.size(); ++i) {
      ASSERT_NE(dynamic_cast<TOWSuppliedBufferOperation*>(ops[i].get()), nullptr) << round << " " << i;
    }
    EXPECT_EQ(Items(ops.back(), int32_t{}), (std::vector<int32_t>{200, -200})) << round;
  }
}

namespace {
// Owner lock of a list source that runs a hook the first time a send releases
// it (deterministically placing another thread's work inside a send).
struct THookLock final : IBasicLock {
  std::function<void()> Hook;
  bool WriteLock() override { return true; }
  void WriteUnlock() override {}
  TLockHold UnlockAll() override {
    if (auto h = std::exchange(Hook, nullptr)) h();
    return {};
  }
  void Restore(const TLockHold&) override {}
};
}  // namespace

// The list changes in another thread after the link is open but before the
// new-link list went out: the change must not reach the signal sink ahead of
// the start, and the sink still ends with the latest list.
TEST(StreamListsLinks, ChangeRacingTheNewLinkListNeverPrecedesTheStart) {
  KvRegisterStreaming();
  ListsOwner owner;
  THookLock lock;
  std::vector<TOWOperationRef> ops;  // written by one thread at a time (joined)
  TOWRealListSourcePin src(&owner, {}, &lock);
  TSLOWRealSinkPin sink(&owner, nullptr, [&](TOWPin&, const TGUID&, TOWNotifyState, const TOWOperationRef& op) {
    ops.push_back(op);
    return TOWNotifyResult(0);
  });
  src.SetValue({1.5, 2.5});
  lock.Hook = [&] { std::thread([&] { src.SetValue({-7.0}); }).join(); };
  ASSERT_TRUE(src.Connect(sink));
  ASSERT_EQ(ops.size(), 3u);
  EXPECT_NE(dynamic_cast<TOWStartSampleRateOperation*>(ops[0].get()), nullptr);
  EXPECT_EQ(Items(ops[1], 0.0), (std::vector<double>{1.5, 2.5}));
  EXPECT_EQ(Items(ops[2], 0.0), (std::vector<double>{-7.0}));
}
