// Korvelt start-up: binds the kernels, registers the data model with the pin
// framework, and releases the vendor libraries after everything else is gone.
#include <cstdio>

#include "data/ALSimpleAudioBuffer.h"
#include "data/SLSimpleDataBuffer.h"
#include "data/StreamRegistration.h"
#include "kernels/IppBinding.h"
#include "kernels/ipps.h"
#include "platform/MainThread.h"
#include "platform/pins/OWStreams.h"

int main() {
  // Before any other thread exists.
  ippInit();
  kv::SetMainThread();

  kv::OWInitPinFramework();
  kv::SLSimpleDataBufferInit();
  kv::ALSimpleAudioBufferInit();
  kv::KvRegisterStreaming();

  std::printf("Korvelt: kernels bound (%s), data model and streams registered.\n",
              kv::ipp::IppLibraryLoaded(kv::ipp::ilIpps) ? "vendor signal library" : "own kernels");
  std::printf("Korvelt: the measurement window is not part of this build yet.\n");

  kv::ipp::ippRelease();
  return 0;
}
