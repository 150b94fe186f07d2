/*
 * Implements the operation list as a mutex-guarded deque; each call holds the mutex only for the
 * container change itself, and operations being dropped are destroyed after the lock is gone.
 */
#include "data/SLOperationList.h"

#include "platform/Containers.h"

namespace kv {

int32_t TSLOperationList::PushBack(const TOWOperationRef& AValue) {
  std::lock_guard<std::mutex> g(FSection);
  FList.push_front(AValue);
  return int32_t(FList.size());
}

int32_t TSLOperationList::Push(const TOWOperationRef& AValue, bool ASingleItem) {
  TSmallList<TOWOperationRef, 4> dropped;  // released outside the section
  std::lock_guard<std::mutex> g(FSection);
  if (ASingleItem) {
    for (auto& op : FList) dropped.push_back(std::move(op));
    FList.clear();
  }
  FList.push_back(AValue);
  return int32_t(FList.size());
}

int32_t TSLOperationList::PushLimit(const TOWOperationRef& AValue, int32_t ACount) {
  std::lock_guard<std::mutex> g(FSection);
  // Compared in 64 bits; an ACount of 0 or below never appends.
  if (int64_t(FList.size()) < int64_t(ACount)) FList.push_back(AValue);
  return int32_t(FList.size());
}

bool TSLOperationList::Pop(TOWOperationRef& AOperation) {
  TOWOperationRef found;
  bool had = false;
  {
    std::lock_guard<std::mutex> g(FSection);
    if (!FList.empty()) {
      found = std::move(FList.front());
      FList.pop_front();
      had = true;
    }
  }
  AOperation = std::move(found);
  return had;  // a queued empty operation (a wake-up) counts as popped
}

bool TSLOperationList::Peek(TOWOperationRef& AOperation) {
  TOWOperationRef found;
  {
    std::lock_guard<std::mutex> g(FSection);
    // Only a copy of the head is taken; unlike Pop, an empty operation at the head makes the
    // answer false.
    if (!FList.empty()) found = FList.front();
  }
  AOperation = std::move(found);
  return bool(AOperation);
}

int32_t TSLOperationList::ItemsCount() {
  std::lock_guard<std::mutex> g(FSection);
  return int32_t(FList.size());
}

void TSLOperationList::Clear() {
  // Declared ahead of the guard, the swapped-out operations are destroyed only after the mutex
  // unlocks.
  std::deque<TOWOperationRef> dropped;
  std::lock_guard<std::mutex> g(FSection);
  dropped.swap(FList);
}

}  // namespace kv
