#include "data/StreamRegistration.h"

#include "data/SLStreamTypes.h"

namespace kv {

void KvRegisterStreaming() {
  SLRegisterStreamTypes();
}

}  // namespace kv
