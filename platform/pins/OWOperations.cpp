/*
 * Gives each new operation its identifier from a process-wide counter.
 */
#include "platform/pins/OWOperations.h"

#include <atomic>

namespace kv {

namespace {
std::atomic<uint32_t> GNextOperationID{0};
}

TOWNotifyOperation::TOWNotifyOperation() noexcept {
  uint32_t id;
  do {
    // Retries when the counter wraps to 0, so 0 is never handed out.
    id = GNextOperationID.fetch_add(1, std::memory_order_relaxed) + 1;
  } while (id == 0);
  FOperationID = id;
}

}  // namespace kv
