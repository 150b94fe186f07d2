/*
 * Expands the SLDispatcher name list twice. The first expansion defines, for each name, a function
 * pointer in kv::ipp::SLDispatcher that starts out pointing at the kv::own implementation. The
 * second builds a table pairing each name with that pointer's address and the implementation's
 * address, closed by a null row.
 */
#include "dft/SLDispatcherBind.h"

#include "kernels/ipps.h"

#define KV_IPP(unit, name, params) \
  namespace kv::ipp::unit { IppStatus(*name) params = &kv::own::unit::name; }
#define KV_IPP_ALSO KV_IPP
#include "kernels/bind/SLDispatcher.def"
#undef KV_IPP
#undef KV_IPP_ALSO

namespace kv::ipp {
namespace {
const TIppBindEntry kSLDispatcher[] = {
#define KV_IPP(unit, name, params) \
  {#name, reinterpret_cast<void**>(&kv::ipp::unit::name), reinterpret_cast<void*>(&kv::own::unit::name)},
#define KV_IPP_ALSO KV_IPP
#include "kernels/bind/SLDispatcher.def"
#undef KV_IPP
#undef KV_IPP_ALSO
    {nullptr, nullptr, nullptr}};
}  // namespace

// The count leaves out the null terminator: for example, three names give four rows and a count of
// 3.
const TIppBindUnit SLDispatcherBindUnit = {"SLDispatcher", kSLDispatcher,
                                           sizeof(kSLDispatcher) / sizeof(kSLDispatcher[0]) - 1};
}  // namespace kv::ipp
