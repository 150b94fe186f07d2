// Links made and removed while another thread delivers.
#include <atomic>

#include "test_pins_support.h"

namespace kvtest {
namespace {

class TUnlinkBlockOperation : public TOWNotifyOperation {};

// A component with state that its input handler touches; it unlinks its pin
// before that state goes.
struct TComponent {
  explicit TComponent(TGate& AEntered, TGate& ARelease) {
    Input = std::make_unique<TOWSinkPin>(
        nullptr, [this, &AEntered, &ARelease](TOWPin&, const TGUID&, TOWNotifyState, const TOWOperationRef& AOp) {
          if (AOp->IsType<TUnlinkBlockOperation>()) {
            AEntered.Open();
            ARelease.Wait();
          }
          State.push_back(AOp->OperationID());  // use after free if freed meanwhile
          return TOWNotifyResult(0);
        });
    Input->AddStream(GA);
    Input->SetIgnoreUpstream(true);
  }
  ~TComponent() { Input->DisconnectAll(); }
  std::unique_ptr<TOWSinkPin> Input;
  std::vector<uint32_t> State;
};

TEST_F(PinsTest, UnlinkWaitsForADeliveryOfAnotherThread) {
  TRecorder rec;
  auto src = MakeSource(rec, "src", {GA});
  TGate entered, release;
  auto* comp = new TComponent(entered, release);
  TOWPin* input = comp->Input.get();
  ASSERT_TRUE(src->Connect(*input));

  std::thread capture([&] { src->Notify(TOWOperationRef(new TUnlinkBlockOperation())); });
  entered.Wait();
  std::atomic<bool> destroyed{false};
  std::thread main([&] {
    delete comp;  // stop, unlink, wait for the capture thread, free
    destroyed = true;
  });
  // Once the unlink began, the destroying thread waits for the delivery
  // still running in the capture thread.
  while (!src->IsUnlinking(*input)) std::this_thread::yield();
  EXPECT_FALSE(destroyed.load());
  release.Open();
  capture.join();
  main.join();
  EXPECT_TRUE(destroyed.load());
  EXPECT_FALSE(src->IsConnected());
}

TEST_F(PinsTest, UnlinkInsideADeliveryOnTheSameThreadDoesNotWait) {
  TRecorder rec;
  auto src = MakeSource(rec, "src", {GA});
  std::unique_ptr<TOWSinkPin> a, b, c;
  a = MakeSink(rec, "a", {GA}, [&](const TOWOperationRef& AOp, TOWNotifyState) {
    if (!AOp->IsType<TOWStopOperation>()) {
      src->Disconnect(*b);
      a->Disconnect(*src);
    }
    return TOWNotifyResult(0);
  });
  b = MakeSink(rec, "b", {GA});
  c = MakeSink(rec, "c", {GA});
  for (auto* s : {a.get(), b.get(), c.get()}) ASSERT_TRUE(src->Connect(*s));
  TOWOperationRef op = Op();
  src->Notify(op);
  auto ev = rec.Events();
  ASSERT_EQ(ev.size(), 4u);
  EXPECT_EQ(ev[0].Pin, "a");
  EXPECT_EQ(ev[0].Op, op);
  EXPECT_EQ(ev[1].Pin, "b");  // b was unlinked before its turn: only its stop
  EXPECT_TRUE(ev[1].Op->IsType<TOWStopOperation>());
  EXPECT_EQ(ev[2].Pin, "a");
  EXPECT_TRUE(ev[2].Op->IsType<TOWStopOperation>());
  EXPECT_EQ(ev[3].Pin, "c");
  EXPECT_EQ(ev[3].Op, op);
  EXPECT_EQ(ev[3].State, nsLastIteration);
  EXPECT_EQ(src->LinkedPins(), std::vector<TOWPin*>{c.get()});
}

// Converter A -> B for the mixed links of the stress test.
class TPassConverter : public TOWFormatConverter {
public:
  TPassConverter()
      : FOutput(this, OutputHandler(), -1, nullptr, Lock()),
        FInput(this, [this](TOWPin&, const TGUID&, TOWNotifyState, const TOWOperationRef& AOp) {
          return FOutput.Notify(AOp);
        }, Lock()) {
    FInput.AddDataType(GA, DirectSubmit);
    FInput.AddStream(GA);
    FInput.SetIgnoreUpstream(true);
    FOutput.AddDataType(GB, DirectSubmit);
  }
  TOWPin& InputPin() override { return FInput; }
  TOWPin& OutputPin() override { return FOutput; }

private:
  TOWSourcePin FOutput;
  TOWSinkPin FInput;
};

// Every sink linked to a running stream sees: the start first, then data, then
// a stop, and nothing but stops after its first stop.
TEST_F(PinsTest, LinksMadeAndRemovedWhileAnotherThreadDelivers) {
  OWRegisterTypeConverter<TPassConverter>("threads.AtoB", GA, GB);
  TRecorder rec;
  TTestLock ownerLock("owner");
  auto src = MakeSource(rec, "src", {GA}, &ownerLock);
  TOWOperationRef start(new TOWStartRateOperation(48000.0));
  src->Notify(start);

  std::atomic<bool> done{false};
  std::thread capture([&] {
    while (!done.load()) {
      ASSERT_TRUE(ownerLock.WriteLock());
      src->Notify(TOWOperationRef(new TOWSuppliedOperation(64)));
      ownerLock.WriteUnlock();
    }
    src->Notify(TOWOperationRef(new TOWStopOperation()));
  });

  std::vector<std::unique_ptr<TOWSinkPin>> live;
  std::vector<std::string> names;
  for (int i = 0; i < 150; ++i) {
    std::string n = std::string("s").append(std::to_string(i));
    names.push_back(n);
    live.push_back(MakeSink(rec, n, {i % 3 == 0 ? GB : GA}));
    ASSERT_TRUE(src->Connect(*live.back()));
    if (i % 4 == 1) {
      live.front()->Disconnect(*src);
    } else if (i % 4 == 2 && live.size() > 1) {
      live.erase(live.begin());  // destroyed while linked
    }
    std::this_thread::yield();
  }
  done = true;
  capture.join();
  live.clear();
  OWUnregisterTypeConverter("threads.AtoB");

  for (auto& n : names) {
    auto ev = rec.EventsOf(n);
    ASSERT_FALSE(ev.empty()) << n;
    EXPECT_EQ(ev.front().Op, start) << n;
    bool stopped = false;
    for (size_t k = 1; k < ev.size(); ++k) {
      bool isStop = ev[k].Op->IsType<TOWStopOperation>();
      if (stopped) {
        EXPECT_TRUE(isStop) << n << " got data after its stop";
      } else if (!isStop) {
        EXPECT_TRUE(ev[k].Op->IsType<TOWSuppliedOperation>()) << n;
      }
      stopped = stopped || isStop;
    }
    // Sinks destroyed while linked get no stop (their handler is no longer
    // called); every other sink ends with one.
    if (ev.back().Op->IsType<TOWSuppliedOperation>()) {
      EXPECT_FALSE(stopped);
    }
  }
}

}  // namespace
}  // namespace kvtest
