// How a component delivers a result event: in the processing thread, handed
// to the main thread keeping only the newest pending call, or handed over
// with every call queued.
#pragma once

#include <cstdint>

namespace kv {

enum TSLSynchronizeType : uint8_t { stNone, stSingleBuffer, stQueue };

}  // namespace kv
