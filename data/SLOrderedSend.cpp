#include "data/SLOrderedSend.h"

#include <utility>

namespace kv {

void TSLOrderedSend::Put(TOWOperationRef AOperation) {
  if (!AOperation) return;
  std::lock_guard<std::mutex> g(FMutex);
  FLine.push_back(std::move(AOperation));
}

void TSLOrderedSend::Send(const TSend& ASend) {
  const std::thread::id me = std::this_thread::get_id();
  bool outer = false;
  {
    std::lock_guard<std::mutex> g(FMutex);
    if (FLine.empty()) return;
    if (FSending && FSender != me) return;  // that thread sends it
    if (!FSending) {
      FSending = true;
      FSender = me;
      outer = true;
    }
  }
  for (;;) {
    TOWOperationRef op;
    {
      // The line is found empty and left under the same mutex as a put: an
      // operation put meanwhile is either sent here or finds nobody sending.
      std::lock_guard<std::mutex> g(FMutex);
      if (FLine.empty()) {
        if (outer) {
          FSending = false;
          FSender = std::thread::id();
        }
        return;
      }
      op = std::move(FLine.front());
      FLine.pop_front();
    }
    try {
      ASend(op);
    } catch (...) {
      // Dropped with its operation, as a submitted buffer's failure is.
    }
  }
}

size_t TSLOrderedSend::Drop() {
  std::deque<TOWOperationRef> dropped;
  {
    std::lock_guard<std::mutex> g(FMutex);
    dropped.swap(FLine);
  }
  return dropped.size();  // released outside the mutex
}

bool TSLOrderedSend::Idle() const {
  std::lock_guard<std::mutex> g(FMutex);
  return !FSending && FLine.empty();
}

}  // namespace kv
