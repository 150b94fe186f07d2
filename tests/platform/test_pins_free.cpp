// Pins freed while they are in use: by another thread during a send through
// them (with the owner lock the send has to take back), from inside their own
// send, and while a walk over a pin list holds them.
#include <atomic>
#include <ostream>
#include <string>

#include "platform/ComponentLock.h"
#include "test_pins_support.h"

namespace kvtest {
namespace {

class TFreeBlockOperation : public TOWNotifyOperation {};

// What a probed pin saw of its own life; outlives the pin.
struct TFreeProbe {
  std::atomic<int> Sending{0};
  std::atomic<int> Tails{0};
  std::atomic<int> Destroyed{0};
  std::atomic<bool> FreedInSend{false};
};

// A source pin that, like the audio source pin, works on state of its own
// after the send itself; its destructor notes a send still unfinished.
class TProbeSource : public TOWSourcePin {
public:
  TProbeSource(TFreeProbe& AProbe, IBasicLock* AOwnerLock, IBasicLock* AInputOwnerLock = nullptr)
      : TOWSourcePin(nullptr, {}, -1, AInputOwnerLock, AOwnerLock), FProbe(AProbe) {
    AddDataType(GA, DirectSubmit);
    AddStream(GA);
  }
  ~TProbeSource() override {
    ShutDown();
    if (FProbe.Sending.load() > 0) FProbe.FreedInSend = true;
    ++FProbe.Destroyed;
  }

protected:
  TOWNotifyResult IntNotify(const TOWOperationRef& AOperation, TOWNotifyState AState) override {
    ++FProbe.Sending;
    const TOWNotifyResult result = TOWSourcePin::IntNotify(AOperation, AState);
    FSent.push_back(AOperation);
    ++FProbe.Tails;
    --FProbe.Sending;
    return result;
  }

private:
  TFreeProbe& FProbe;
  std::vector<TOWOperationRef> FSent;
};

// A sink that reports the start of an unlinking from its source.
class THookedSink : public TOWSinkPin {
public:
  THookedSink(TOWBasicPinNotificationEvent AEvent, std::function<void()> AOnUnlinking)
      : TOWSinkPin(nullptr, std::move(AEvent)), FOnUnlinking(std::move(AOnUnlinking)) {
    AddDataType(GA, DirectSubmit);
    AddStream(GA);
    SetIgnoreUpstream(true);
  }

protected:
  void IntUnlinking(TOWPin& AOther) override {
    TOWSinkPin::IntUnlinking(AOther);
    FOnUnlinking();
  }

private:
  std::function<void()> FOnUnlinking;
};

// The locks of the component that owns the freed pin: the lock its threads
// take, and the pin's owner lock and input owner lock within it.
enum class TOwnerLocksKind { Simple, Component, PairedHalves };

const char* KindName(TOwnerLocksKind AKind) {
  switch (AKind) {
    case TOwnerLocksKind::Simple: return "SimpleLock";
    case TOwnerLocksKind::Component: return "ComponentLock";
    case TOwnerLocksKind::PairedHalves: return "PairedLockHalves";
  }
  return "Unknown";
}

void PrintTo(TOwnerLocksKind AKind, std::ostream* AOut) { *AOut << KindName(AKind); }

struct TOwnerLocks {
  explicit TOwnerLocks(TOwnerLocksKind AKind) {
    switch (AKind) {
      case TOwnerLocksKind::Simple:
        Held = Owner = &FSimple;
        break;
      case TOwnerLocksKind::Component:
        FComponent = NewChangeNotifyLock();
        Held = Owner = FComponent.get();
        break;
      case TOwnerLocksKind::PairedHalves: {
        // A filter's: its output pins work on the output lock, with the input
        // lock as input owner lock; its threads take both.
        FInput = NewChangeNotifyLock();
        FOutput = NewChangeNotifyLock();
        FComponent = NewPairedLock(FInput, {}, FOutput);
        Owner = FOutput.get();
        Input = FInput.get();
        Held = FComponent.get();
        break;
      }
    }
  }
  IBasicLock* Held = nullptr;
  IBasicLock* Owner = nullptr;
  IBasicLock* Input = nullptr;

private:
  TOWSimpleLock FSimple;
  TRef<IChangeNotifyLock> FInput, FOutput, FComponent;
};

class PinsFreeUnderOwnerLocks : public PinsTest, public ::testing::WithParamInterface<TOwnerLocksKind> {};

// The owner frees its pin under its own lock while a capture thread is inside
// a send through that pin: the unlinking waits for the delivery, then the
// freeing waits for the rest of the send, which first has to take the owner
// lock back (the freeing thread lets it go meanwhile).  The pin goes after
// its send is over, and neither thread waits for the other for ever.  With
// component locks, only the pin's own locks are held by the freeing thread:
// no broken contract for the debug check.
TEST_P(PinsFreeUnderOwnerLocks, FreeingWaitsForTheSendOfAnotherThreadWithoutHoldingItsOwnerLock) {
  TFreeProbe probe;
  TOwnerLocks locks(GetParam());
  IBasicLock& owner = *locks.Held;
  auto* src = new TProbeSource(probe, locks.Owner, locks.Input);
  TRecorder rec;
  TGate entered, release, unlinking;
  THookedSink sink(
      [&](TOWPin&, const TGUID& AID, TOWNotifyState AState, const TOWOperationRef& AOp) {
        rec.Add("sink", AOp, AState, AID);
        if (AOp->IsType<TFreeBlockOperation>()) {
          entered.Open();
          release.Wait();
        }
        return TOWNotifyResult(0);
      },
      [&] { unlinking.Open(); });
  ASSERT_TRUE(src->Connect(sink));

  std::thread capture([&] {
    owner.WriteLock();
    src->Notify(TOWOperationRef(new TFreeBlockOperation()));
    owner.WriteUnlock();
  });
  entered.Wait();
  std::thread editor([&] {
    owner.WriteLock();  // taken while the capture thread sends
    TOWPin::Free(src);
    owner.WriteUnlock();
  });
  // The editor holds the owner lock and unlinks: the delivery may leave now,
  // and the capture thread then waits for the owner lock.
  unlinking.Wait();
  release.Open();
  capture.join();
  editor.join();

  EXPECT_FALSE(probe.FreedInSend.load());
  EXPECT_EQ(probe.Tails.load(), 1);
  EXPECT_EQ(probe.Destroyed.load(), 1);
  const auto ev = rec.Events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_TRUE(ev[0].Op->IsType<TFreeBlockOperation>());
  EXPECT_TRUE(ev[1].Op->IsType<TOWStopOperation>());
  EXPECT_FALSE(sink.IsConnected());
}

INSTANTIATE_TEST_SUITE_P(Locks, PinsFreeUnderOwnerLocks,
                         ::testing::Values(TOwnerLocksKind::Simple, TOwnerLocksKind::Component,
                                           TOwnerLocksKind::PairedHalves),
                         [](const ::testing::TestParamInfo<TOwnerLocksKind>& AInfo) {
                           return std::string(KindName(AInfo.param));
                         });

// A sink's handler frees the source pin it is served by: the pin is unlinked
// at once (every sink gets its stop, the sinks not yet served get nothing
// else) and deleted when the send through it has ended, not under it.
TEST_F(PinsTest, APinFreedInsideItsOwnSendGoesWhenTheSendEnds) {
  TFreeProbe probe;
  auto* src = new TProbeSource(probe, nullptr);
  TRecorder rec;
  int destroyedInHandler = -1;
  auto a = MakeSink(rec, "a", {GA}, [&](const TOWOperationRef& AOp, TOWNotifyState) {
    if (AOp->IsType<TFreeBlockOperation>()) {
      TOWPin::Free(src);
      destroyedInHandler = probe.Destroyed.load();
    }
    return TOWNotifyResult(0);
  });
  auto b = MakeSink(rec, "b", {GA});
  ASSERT_TRUE(src->Connect(*a));
  ASSERT_TRUE(src->Connect(*b));

  src->Notify(TOWOperationRef(new TFreeBlockOperation()));

  EXPECT_EQ(destroyedInHandler, 0);
  EXPECT_EQ(probe.Destroyed.load(), 1);
  EXPECT_FALSE(probe.FreedInSend.load());
  EXPECT_EQ(probe.Tails.load(), 1);
  const auto ev = rec.Events();
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[0].Pin, "a");
  EXPECT_TRUE(ev[0].Op->IsType<TFreeBlockOperation>());
  EXPECT_EQ(ev[1].Pin, "a");
  EXPECT_TRUE(ev[1].Op->IsType<TOWStopOperation>());
  EXPECT_EQ(ev[2].Pin, "b");
  EXPECT_TRUE(ev[2].Op->IsType<TOWStopOperation>());
  EXPECT_FALSE(a->IsConnected());
  EXPECT_FALSE(b->IsConnected());
}

// A sink pin that notes whether it went before a walk over it had ended.
class TWatchedSink : public TOWSinkPin {
public:
  TWatchedSink(const std::string& AName, const std::atomic<bool>& AWalkDone, std::atomic<bool>& AEarly)
      : TOWSinkPin(nullptr, {}), FWalkDone(AWalkDone), FEarly(AEarly) {
    SetName(AName);
  }
  ~TWatchedSink() override {
    ShutDown();
    if (!FWalkDone.load()) FEarly = true;
  }

private:
  const std::atomic<bool>& FWalkDone;
  std::atomic<bool>& FEarly;
};

// A thread walks over the pins of an owning list (a copy taken with uses, its
// locks let go meanwhile) while another removes one of them: the removal
// frees the pin only once the walk has let go of it.
TEST_F(PinsTest, RemovingAPinFromAListWaitsForAWalkHoldingIt) {
  std::atomic<bool> walkDone{false}, early{false};
  TOWPinList list(true);
  list.Add(new TWatchedSink("first", walkDone, early));
  auto* second = new TWatchedSink("second", walkDone, early);
  list.Add(second);

  TGate taken, release;
  std::vector<std::string> names;
  std::thread walk([&] {
    const TOWPinsInUse<TOWPin> pins = list.UsePins();
    taken.Open();
    release.Wait();
    for (TOWPin* p : pins) names.push_back(p->Name());
    walkDone = true;
  });
  taken.Wait();
  std::atomic<bool> removed{false};
  std::thread editor([&] {
    list.Remove(second);
    removed = true;
  });
  while (!removed.load() && TOWPin::FreesWaiting() == 0) std::this_thread::yield();
  const bool removedBeforeTheWalkEnded = removed.load();
  release.Open();
  walk.join();
  editor.join();

  EXPECT_FALSE(removedBeforeTheWalkEnded);
  EXPECT_FALSE(early.load());
  EXPECT_EQ(names, (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(list.Count(), 1u);
  EXPECT_EQ(TOWPin::FreesWaiting(), 0u);
}

}  // namespace
}  // namespace kvtest
