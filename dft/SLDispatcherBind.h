// Binding table of the DFT unit's IPP names.
#pragma once
#include "kernels/IppBindTable.h"

namespace kv::ipp {
extern const TIppBindUnit SLDispatcherBindUnit;
}
