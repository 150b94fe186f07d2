// ippInit: the start-up binding of every IPP name.
#include <mutex>

#include "dft/SLDispatcherBind.h"
#include "kernels/IppBinding.h"
#include "kernels/ipps.h"

IppStatus ippInit() {
  static std::once_flag once;
  // std::call_once runs the binding once, even when several threads make the first call together;
  // every call, first or later, returns ippStsNoErr whatever the binder did.
  std::call_once(once, [] {
    std::vector<const kv::ipp::TIppBindUnit*> units;
    for (std::size_t i = 0; i < kv::ipp::KernelBindUnitCount; ++i) units.push_back(&kv::ipp::KernelBindUnits[i]);
    // The DFT unit's table goes after every kernel unit, so it is the last unit handed to the
    // binder.
    units.push_back(&kv::ipp::SLDispatcherBindUnit);
    kv::ipp::BindIppLibraries(kv::ipp::ProductionIppLibraryFiles(), units);
  });
  return ippStsNoErr;
}
