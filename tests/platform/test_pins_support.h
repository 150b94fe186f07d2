// Small fixtures shared by the pin-framework tests: an instrumented owner
// lock, recording pins and test stream types.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/Sync.h"
#include "platform/pins/OWPins.h"

namespace kvtest {

using namespace kv;

// A gate that stays open once opened: threads held at Wait go on at Open.
class TGate {
public:
  // Once opened, the event stays set, so Wait returns at once for any later caller as well.
  void Open() { FEvent.Signal(); }
  void Wait() { FEvent.WaitFor(); }

private:
  TEvent FEvent{true, false};
};

// Three fixed, distinct type IDs that the tests use as stream and data types; Parse runs at
// compile time because the variables are constexpr.
inline constexpr TGUID GA = TGUID::Parse("{A0000000-0000-0000-0000-00000000000A}");
inline constexpr TGUID GB = TGUID::Parse("{B0000000-0000-0000-0000-00000000000B}");
inline constexpr TGUID GC = TGUID::Parse("{C0000000-0000-0000-0000-00000000000C}");

// Passed to AddDataType as the handler for a type; it forwards its arguments unchanged to the
// pin's own Dispatch and returns that result.
inline TOWNotifyResult DirectSubmit(TOWPin& AHandler, const TGUID& AID, const TOWOperationRef& AOp,
                                    TOWNotifyState AState) {
  return AHandler.Dispatch(AID, AOp, AState);
}

// Recursive lock that logs release / restore and can refuse its write lock.
class TTestLock final : public IBasicLock {
public:
  explicit TTestLock(std::string AName = "lock") : FName(std::move(AName)) {}
  bool WriteLock() override {
    // A refused write returns before the inner lock is touched, so the depth stays unchanged.
    if (RefuseWrite) return false;
    FLock.WriteLock();
    std::lock_guard g(FLogMutex);
    ++FDepth[std::this_thread::get_id()];
    return true;
  }
  void WriteUnlock() override {
    {
      std::lock_guard g(FLogMutex);
      --FDepth[std::this_thread::get_id()];
    }
    FLock.WriteUnlock();
  }
  TLockHold UnlockAll() override {
    TLockHold h;
    {
      std::lock_guard g(FLogMutex);
      // operator[] adds a zero entry for a thread not seen yet, so a thread that holds nothing
      // reports Write 0.
      h.Write = FDepth[std::this_thread::get_id()];
      FDepth[std::this_thread::get_id()] = 0;
      if (Log) Log->push_back(FName + ".UnlockAll(" + std::to_string(h.Write) + ")");
    }
    // The depth is cleared before the inner lock is released.
    FLock.UnlockAll();
    return h;
  }
  void Restore(const TLockHold& AHold) override {
    // The inner lock is taken again before the depth is added back.
    FLock.Restore(AHold);
    std::lock_guard g(FLogMutex);
    FDepth[std::this_thread::get_id()] += AHold.Write;
    if (Log) Log->push_back(FName + ".Restore(" + std::to_string(AHold.Write) + ")");
  }
  // This can be called from any thread and reads only the calling thread's depth; FLogMutex guards
  // the map against concurrent changes.
  int32_t HeldByMe() {
    std::lock_guard g(FLogMutex);
    return FDepth[std::this_thread::get_id()];
  }

  bool RefuseWrite = false;
  std::vector<std::string>* Log = nullptr;  // written by the locking thread only

private:
  std::string FName;
  TOWSimpleLock FLock;
  std::mutex FLogMutex;
  std::map<std::thread::id, int32_t> FDepth;
};

struct TPinEvent {
  std::string Pin;
  TOWOperationRef Op;
  TOWNotifyState State;
  TGUID Type;
};

// Pins may be called from several threads at once, so every access to the event list goes through
// FMutex.
class TRecorder {
public:
  void Add(const std::string& APin, const TOWOperationRef& AOp, TOWNotifyState AState, const TGUID& AType) {
    std::lock_guard g(FMutex);
    FEvents.push_back(TPinEvent{APin, AOp, AState, AType});
  }
  // This returns a copy, so callers can inspect it while deliveries go on.
  std::vector<TPinEvent> Events() {
    std::lock_guard g(FMutex);
    return FEvents;
  }
  // Only the given pin's events are kept, in arrival order.
  std::vector<TPinEvent> EventsOf(const std::string& APin) {
    std::lock_guard g(FMutex);
    std::vector<TPinEvent> r;
    for (auto& e : FEvents) {
      if (e.Pin == APin) r.push_back(e);
    }
    return r;
  }
  std::vector<std::string> Pins() {
    std::lock_guard g(FMutex);
    std::vector<std::string> r;
    for (auto& e : FEvents) r.push_back(e.Pin);
    return r;
  }
  void Clear() {
    std::lock_guard g(FMutex);
    FEvents.clear();
  }

private:
  std::mutex FMutex;
  std::vector<TPinEvent> FEvents;
};

using TReply = std::function<TOWNotifyResult(const TOWOperationRef&, TOWNotifyState)>;

// Sink recording what arrives; lists and implements the given types.
inline std::unique_ptr<TOWSinkPin> MakeSink(TRecorder& ARec, const std::string& AName,
                                            std::vector<TGUID> AImplements, TReply AReply = {},
                                            IBasicLock* ALock = nullptr) {
  // The handler captures the recorder by reference, so the recorder must outlive the sink. It logs
  // the event, then returns the reply's result, or 0 when no reply was given.
  auto sink = std::make_unique<TOWSinkPin>(
      nullptr,
      [&ARec, AName, AReply](TOWPin&, const TGUID& AID, TOWNotifyState AState, const TOWOperationRef& AOp) {
        ARec.Add(AName, AOp, AState, AID);
        return AReply ? AReply(AOp, AState) : TOWNotifyResult(0);
      },
      ALock);
  sink->SetName(AName);
  sink->SetIgnoreUpstream(true);
  // Each type is registered both as a data type with DirectSubmit and as a stream.
  for (auto& g : AImplements) {
    sink->AddDataType(g, DirectSubmit);
    sink->AddStream(g);
  }
  return sink;
}

inline std::unique_ptr<TOWSourcePin> MakeSource(TRecorder& ARec, const std::string& AName,
                                                std::vector<TGUID> AListed, IBasicLock* AOwnerLock = nullptr,
                                                IBasicLock* AInputOwnerLock = nullptr, TReply AReply = {}) {
  // The constructor takes the input owner lock before the owner lock, the reverse of this
  // function's parameter order. Unlike MakeSink, the source does not set IgnoreUpstream.
  auto src = std::make_unique<TOWSourcePin>(
      nullptr,
      [&ARec, AName, AReply](TOWPin&, const TGUID& AID, TOWNotifyState AState, const TOWOperationRef& AOp) {
        ARec.Add(AName, AOp, AState, AID);
        return AReply ? AReply(AOp, AState) : TOWNotifyResult(0);
      },
      -1, AInputOwnerLock, AOwnerLock);
  src->SetName(AName);
  for (auto& g : AListed) {
    src->AddDataType(g, DirectSubmit);
    src->AddStream(g);
  }
  return src;
}

// Each call makes a new operation object, so tests can pick out one delivery by comparing
// references.
inline TOWOperationRef Op() { return TOWOperationRef(new TOWNotifyOperation()); }

class PinsTest : public ::testing::Test {
protected:
  // The pin framework is initialised before every test.
  void SetUp() override { OWInitPinFramework(); }
};

}  // namespace kvtest
