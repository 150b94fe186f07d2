// A stream without a device, paced by the steady clock: output drops its
// frames at the format's rate, input records silence at that rate.  The
// system backends run a handle on it after a device error.  Its pace is a
// TRealTimePace (WaveRealTimePace.h): a transfer returns once its frames
// are due; an interrupted one moves nothing and takes its frames back; a
// stream stopped and started again starts a new anchor.
#pragma once

#include <memory>

#include "devices/wave/WaveBackend.h"

namespace kv::wave {

std::unique_ptr<IWaveStream> MakeRealTimeNullStream(WaveDirection ADirection, const TALWaveFormatExtensible& AFormat);

}  // namespace kv::wave
