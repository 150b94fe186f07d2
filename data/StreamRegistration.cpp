/*
 * Runs the signal stream registrations first, then the audio ones.
 */
#include "data/StreamRegistration.h"

#include "data/ALStreamTypes.h"
#include "data/SLStreamTypes.h"

namespace kv {

void KvRegisterStreaming() {
  SLRegisterStreamTypes();
  ALRegisterStreamTypes();
}

}  // namespace kv
