// What the pin framework needs of a pin's owner lock: the write section under
// which upstream operations run, and the release / retake of every section the
// calling thread holds while a source pin sends.
#pragma once

#include <cstdint>

namespace kv {

// Depth of the sections one thread held when they were released by UnlockAll.
struct TLockHold {
  int32_t Write = 0;
  int32_t Read = 0;
  int32_t Stop = 0;
  bool Empty() const noexcept { return Write == 0 && Read == 0 && Stop == 0; }
};

class IBasicLock {
public:
  virtual ~IBasicLock() = default;
  // Enters the write section; false (nothing held) when refused, e.g. while
  // another thread's stop is pending.
  virtual bool WriteLock() = 0;
  virtual void WriteUnlock() = 0;
  // Releases every section the calling thread holds and returns their depth.
  virtual TLockHold UnlockAll() = 0;
  // Takes back what UnlockAll released.  Never blocks on another thread's
  // pending stop: sections that cannot be restored stay void.
  virtual void Restore(const TLockHold& AHold) = 0;
};

}  // namespace kv
