/*
 * Registers the six typed buffer classes under their class names through std::call_once, so
 * repeated or concurrent calls register them only once.
 */
#include <mutex>

#include "data/SLSimpleDataBuffer.h"
#include "platform/ClassRegistry.h"

namespace kv {

void SLSimpleDataBufferInit() {
  static std::once_flag once;
  std::call_once(once, [] {
    TClassManagement::RegisterClasses<TSLBlockBuffer, TSLRealBuffer, TSLComplexBuffer, TSLIntegerBuffer, TSLRealMatrixBuffer,
                                      TSLRealBufferList>("TSLBlockBuffer", "TSLRealBuffer", "TSLComplexBuffer",
                                                         "TSLIntegerBuffer", "TSLRealMatrixBuffer", "TSLRealBufferList");
  });
}

}  // namespace kv
