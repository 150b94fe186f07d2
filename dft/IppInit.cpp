// ippInit: the start-up binding of every IPP name.
#include "dft/SLDispatcherBind.h"
#include "kernels/ipps.h"

IppStatus ippInit() {
  // Every pointer already points to the own kernel; binding to an installed
  // vendor library comes with the loader.
  return ippStsNoErr;
}
