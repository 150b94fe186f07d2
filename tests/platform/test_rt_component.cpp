// Component base, property objects and locked setters.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "platform/LockComponent.h"
#include "platform/Sync.h"

using namespace kv;

namespace {

// Shared by every probe; SetUp clears it, and StartHookAndOwnershipOrder compares it with an exact
// sequence.
std::vector<std::string> gLog;

class TProbeComponent : public TLockComponent {
public:
  TProbeComponent(TLockComponent* AOwner, std::string AName) : TLockComponent(AOwner) {
    SetName(std::move(AName));
    // These copy the fields inside the constructor body, so they show whether the default member
    // initialisers have already run.
    EnabledInBody = FEnabled;
    RateInBody = FRate;
  }
  ~TProbeComponent() override { gLog.push_back("destroy " + Name()); }
  std::string ClassName() const override { return "TProbeComponent"; }

  bool SetLevel(int32_t AValue) {
    // Clamps into 1..32 and runs the update action with the stored value. Example: from 16,
    // SetLevel(0) stores 1 and returns true, and SetLevel(-5) then clamps to 1 again and returns
    // false.
    return SetPropertyClamped(FLevel, AValue, 1, 32, [this] { Updates.push_back(FLevel); });
  }
  // Reads the value under the component's lock through LockedGet.
  int32_t Level() const { return LockedGet(*FLock, FLevel); }
  bool SetGain(double AValue) { return SetProperty(FGain, AValue); }

  bool EnabledInBody = false;
  double RateInBody = 0;
  std::vector<int32_t> Updates;
  int Changes = 0;
  bool WriteRefusedAfterStop = false;
  std::thread::id Thread;

protected:
  void ComponentReady(bool ACreatedInCode) override {
    gLog.push_back(std::string("ready ") + Name() + (ACreatedInCode ? " code" : " loaded"));
  }
  void ComponentChanged() override { ++Changes; }
  void BeforeDestruction() override {
    gLog.push_back("before " + Name());
    TLockComponent::BeforeDestruction();
    // The stop section is held from here on: other threads are refused.
    std::thread([this] {
      const bool ok = FLock->WriteLock();
      // A granted lock is released at once, so destruction does not go on with it held.
      if (ok) FLock->WriteUnlock();
      WriteRefusedAfterStop = !ok;
    }).join();
    if (!WriteRefusedAfterStop) gLog.push_back("write not refused in " + Name());
  }

private:
  // Field defaults, applied before the constructor body.
  bool FEnabled = true;
  double FRate = 100000.0;
  int32_t FLevel = 16;
  double FGain = 0;
};

class Component : public ::testing::Test {
protected:
  void SetUp() override {
    gLog.clear();
    // SetMainThread is called on the test thread before each test.
    SetMainThread();
  }
};

}  // namespace

TEST_F(Component, FieldDefaultsPrecedeTheConstructorBody) {
  auto c = NewComponent<TProbeComponent>("Gen1");
  EXPECT_TRUE(c->EnabledInBody);
  EXPECT_EQ(c->RateInBody, 100000.0);
  EXPECT_EQ(c->Level(), 16);
  EXPECT_EQ(c->DisplayName(), "Gen1");
  // The thread name is the display name and the suffix joined by a dot; once the name is empty,
  // the display name falls back to ClassName.
  EXPECT_EQ(ComponentThreadName(*c, "TSLClockGen"), "Gen1.TSLClockGen");
  c->SetName("");
  EXPECT_EQ(c->DisplayName(), "TProbeComponent");
  EXPECT_EQ(ComponentThreadName(*c, "TSLClockGen"), "TProbeComponent.TSLClockGen");
}

// Components created while their owner loads start when the loading ends, in
// creation order; a component created in code starts at once.  The owner
// destroys its components from the last created to the first.
TEST_F(Component, StartHookAndOwnershipOrder) {
  {
    auto window = NewComponent<TProbeComponent>("fmMain");
    window->BeginLoading();
    auto* a = NewOwnedComponent<TProbeComponent>(*window, "A");
    NewOwnedComponent<TProbeComponent>(*window, "B");
    EXPECT_TRUE(a->Loading());
    gLog.push_back("loading ends");
    window->EndLoading();
    EXPECT_FALSE(a->Loading());
    NewOwnedComponent<TProbeComponent>(*window, "C");
    EXPECT_EQ(window->ComponentCount(), 3u);
    EXPECT_EQ(a->Owner(), window.get());
  }
  // Order: fmMain, made in code, is ready at once, while A and B become ready only after
  // EndLoading, in creation order. C is ready at once. At scope exit fmMain's BeforeDestruction
  // runs first, then C, B and A are each stopped and destroyed, and fmMain is destroyed last.
  EXPECT_EQ(gLog, (std::vector<std::string>{"ready fmMain code", "loading ends", "ready A loaded", "ready B loaded",
                                            "ready C code", "before fmMain", "before C", "destroy C", "before B",
                                            "destroy B", "before A", "destroy A", "destroy fmMain"}));
}

TEST_F(Component, DestructionDropsPendingMainThreadCalls) {
  int ran = 0;
  auto c = NewComponent<TProbeComponent>("Meter");
  // Both calls are queued from a thread other than the main thread, one through the component's
  // notifier and one through ExecuteInMainThread.
  std::thread([&] {
    c->MainThreadNotify().Execute([&ran] { ++ran; });
    ExecuteInMainThread(c.get(), [&ran] { ++ran; });
  }).join();
  EXPECT_EQ(PendingMainThreadCalls(), 2u);
  c.reset();
  // The component is released before the drain, so neither queued call runs and ran stays 0.
  DrainMainThreadCalls();
  EXPECT_EQ(ran, 0);
}

// Clamp, notify only on a change, run the update action before the
// notification.
TEST_F(Component, LockedSetterClampsAndNotifiesOnlyOnChange) {
  struct Step {
    int32_t Value;
    bool Changed;
    int32_t Stored;
  };
  auto c = NewComponent<TProbeComponent>("Fmt");
  // Each step gives the input, whether it counts as a change, and the value stored after clamping
  // to 1..32. For example, 33 stores 32 and counts, while 40 stores 32 again and does not.
  const Step steps[] = {{16, false, 16}, {0, true, 1}, {-5, false, 1}, {33, true, 32}, {40, false, 32}, {20, true, 20}};
  int changes = 0;
  for (const Step& s : steps) {
    EXPECT_EQ(c->SetLevel(s.Value), s.Changed) << s.Value;
    EXPECT_EQ(c->Level(), s.Stored) << s.Value;
    changes += s.Changed;
    EXPECT_EQ(c->Changes, changes) << s.Value;
  }
  // The update action runs only on a change, so it sees exactly the three stored values.
  EXPECT_EQ(c->Updates, (std::vector<int32_t>{1, 32, 20}));
  // NaN written twice is one change.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_TRUE(c->SetGain(nan));
  // NaN never equals itself, yet the second write reports no change, so the setter treats NaN as
  // equal to NaN.
  EXPECT_FALSE(c->SetGain(nan));
}

TEST_F(Component, RefusedWriteChangesNothing) {
  auto c = NewComponent<TProbeComponent>("Gen");
  TEvent stopHeld(true, false), mayLeave(true, false);
  // The stopper holds the stop section on the component's lock until mayLeave is signalled, which
  // lets the test write during the stop.
  std::thread stopper([&] { ExecuteStop(c->Lock(), [&] { stopHeld.Signal(); mayLeave.WaitFor(); }); });
  stopHeld.WaitFor();
  // The refused write stores nothing, runs no update action and sends no change notification.
  EXPECT_FALSE(c->SetLevel(3));
  EXPECT_EQ(c->Level(), 16);
  EXPECT_TRUE(c->Updates.empty());
  EXPECT_EQ(c->Changes, 0);
  mayLeave.Signal();
  stopper.join();
  EXPECT_TRUE(c->SetLevel(3));
  EXPECT_EQ(c->Level(), 3);
}

namespace {
class TProbeFormat final : public TDisabledPersistent {
public:
  using TDisabledPersistent::TDisabledPersistent;
  bool SetBits(int32_t AValue) { return SetPropertyClamped(FBits, AValue, 1, 32); }
  int32_t Bits() const { return LockedGet(*FLock, FBits); }
  int EnabledChanges = 0;

protected:
  void EnabledChanged() override { ++EnabledChanges; }

private:
  int32_t FBits = 16;
};
}  // namespace

// A property object shares its owner's lock and reports through its change
// procedure; the enable switch starts off.
TEST_F(Component, PersistentSharesTheOwnersLock) {
  auto c = NewComponent<TProbeComponent>("Owner");
  int reported = 0;
  // The property object is given the owner, a reference to the owner's lock and a change procedure
  // that counts reports.
  TProbeFormat fmt(c.get(), c->LockRef(), [&] { ++reported; });
  EXPECT_FALSE(fmt.Enabled());
  EXPECT_TRUE(fmt.SetEnabled(true));
  EXPECT_FALSE(fmt.SetEnabled(true));
  EXPECT_EQ(fmt.EnabledChanges, 1);
  EXPECT_TRUE(fmt.SetBits(0));
  EXPECT_EQ(fmt.Bits(), 1);
  // Two reports: one from the first SetEnabled(true), one from SetBits(0) storing 1. The repeated
  // SetEnabled(true) changes nothing and is not reported.
  EXPECT_EQ(reported, 2);

  TEvent stopHeld(true, false), mayLeave(true, false);
  std::thread stopper([&] { ExecuteStop(c->Lock(), [&] { stopHeld.Signal(); mayLeave.WaitFor(); }); });
  stopHeld.WaitFor();
  // Refused because the property object works under the owner's lock, which is stopped.
  EXPECT_FALSE(fmt.SetBits(24));
  EXPECT_EQ(fmt.Bits(), 1);
  EXPECT_EQ(reported, 2);
  mayLeave.Signal();
  stopper.join();
}

// A derived component may replace its lock by a pair (input, output): setters
// then exclude both sides.
namespace {
class TPairedProbe final : public TLockComponent {
public:
  explicit TPairedProbe(TLockComponent* AOwner) : TLockComponent(AOwner) {
    // FInputLock keeps the component's original lock, the output side gets a new change-notify
    // lock, and FLock becomes the pair of the two, so setters take both sides.
    FInputLock = FLock;
    FOutputLock = NewChangeNotifyLock([this] { ComponentChanged(); });
    FLock = NewPairedLock(FInputLock, [this] { ComponentChanged(); }, FOutputLock);
  }
  bool SetValue(int AValue) { return SetProperty(FValue, AValue); }
  // This reads the value without taking the lock.
  int Value() const { return FValue; }
  TRef<IChangeNotifyLock> FInputLock, FOutputLock;

private:
  int FValue = 0;
};
}  // namespace

TEST_F(Component, PairedComponentLockRefusedWhenOutputSideStops) {
  auto c = NewComponent<TPairedProbe>();
  TEvent stopHeld(true, false), mayLeave(true, false);
  // Only the output side is stopped.
  std::thread stopper([&] { ExecuteStop(*c->FOutputLock, [&] { stopHeld.Signal(); mayLeave.WaitFor(); }); });
  stopHeld.WaitFor();
  EXPECT_FALSE(c->SetValue(5));
  // After the refused write, the calling thread holds nothing on the input side.
  EXPECT_TRUE(c->FInputLock->ThreadHold().Empty());
  mayLeave.Signal();
  stopper.join();
  EXPECT_TRUE(c->SetValue(5));
  EXPECT_EQ(c->Value(), 5);
}
