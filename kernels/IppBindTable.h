// The binding tables: one entry per bound name, grouped by binding unit.
#pragma once

#include <cstddef>

namespace kv::ipp {

struct TIppBindEntry {
  const char* Name;  // IPP entry-point name
  void** Slot;       // the bound pointer
  void* Own;         // this system's own kernel, or null
};

struct TIppBindUnit {
  const char* Name;
  const TIppBindEntry* Entries;
  std::size_t Count;
};

// The kernel layer's units, in binding order (SLBasicDispatcher,
// SLNormDispatcher, ALBasicDispatcher, ALDispatcher, ALRampDispatcher).
extern const TIppBindUnit* const KernelBindUnits;
extern const std::size_t KernelBindUnitCount;

}  // namespace kv::ipp
