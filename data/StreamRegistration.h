// Start-up registration of the streaming half of the data model with the pin
// framework: the signal and audio stream types, their send routines, the
// stream-type registry and every format converter.  Called once from main and
// from test fixtures before any pin is linked; calling it again is harmless.
#pragma once

namespace kv {

void KvRegisterStreaming();

}  // namespace kv
