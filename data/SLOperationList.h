// Thread-safe queue of pin operations between a producer thread and a
// consumer thread.  No call waits for items: a consumer that sleeps until work
// arrives pairs the list with an event of its own.  Operations never run under
// the list's lock.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>

#include "platform/RefCount.h"
#include "platform/pins/OWOperations.h"

namespace kv {

class ISLOperationList : public virtual IInterface {
public:
  // Puts AValue at the head (the next Pop returns it); answers the count.
  virtual int32_t PushBack(const TOWOperationRef& AValue) = 0;
  // Appends AValue, first dropping every queued operation when ASingleItem;
  // answers the count.
  virtual int32_t Push(const TOWOperationRef& AValue, bool ASingleItem = false) = 0;
  // Appends AValue only when fewer than ACount are queued; answers the count.
  virtual int32_t PushLimit(const TOWOperationRef& AValue, int32_t ACount) = 0;
  // Removes the head into AOperation; false (AOperation empty) when none.
  virtual bool Pop(TOWOperationRef& AOperation) = 0;
  // The head without removing it; false (AOperation empty) when none.
  virtual bool Peek(TOWOperationRef& AOperation) = 0;
  virtual int32_t ItemsCount() = 0;
  virtual void Clear() = 0;
};

class TSLOperationList final : public ISLOperationList {
public:
  int32_t PushBack(const TOWOperationRef& AValue) override;
  int32_t Push(const TOWOperationRef& AValue, bool ASingleItem = false) override;
  int32_t PushLimit(const TOWOperationRef& AValue, int32_t ACount) override;
  bool Pop(TOWOperationRef& AOperation) override;
  bool Peek(TOWOperationRef& AOperation) override;
  int32_t ItemsCount() override;
  void Clear() override;

private:
  std::mutex FSection;
  std::deque<TOWOperationRef> FList;
};

inline TRef<ISLOperationList> NewOperationList() { return TRef<ISLOperationList>(new TSLOperationList()); }

}  // namespace kv
