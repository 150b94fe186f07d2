// The IPP-named kernels of the system.  A caller writes ippsAdd_64f(a, b, d, n)
// as against IPP 7.0; each name is a pointer bound to this system's own kernel
// from the start and rebound once, by ippInit(), to the vendor library's entry
// where one is installed.
#pragma once

#include "kernels/ippdefs.h"

#define KV_UNIT_BEGIN(unit)
#define KV_UNIT_END(unit)
#define KV_IPP_ALSO(unit, name, params)                  \
  namespace kv::own::unit { IppStatus name params; }     \
  namespace kv::ipp::unit { extern IppStatus(*name) params; }
#define KV_IPP(unit, name, params) \
  KV_IPP_ALSO(unit, name, params)  \
  using kv::ipp::unit::name;
#define KV_IPP_NOOWN(unit, name, params)                       \
  namespace kv::ipp::unit { extern IppStatus(*name) params; } \
  using kv::ipp::unit::name;

#include "kernels/bind/KernelUnits.def"
KV_UNIT_BEGIN(SLDispatcher)
#include "kernels/bind/SLDispatcher.def"
KV_UNIT_END(SLDispatcher)

#undef KV_UNIT_BEGIN
#undef KV_UNIT_END
#undef KV_IPP
#undef KV_IPP_ALSO
#undef KV_IPP_NOOWN

// Binds every IPP name once (vendor library entry when installed, else the own
// kernel).  Called first in main, before any other thread exists; later calls
// do nothing.  Returns ippStsNoErr.
IppStatus ippInit();
