/*
 * Includes KernelUnits.def twice, each time with a different set of macros. The first pass defines
 * one function pointer per name in kv::ipp::<unit>, set to the own kernel, or to null for
 * KV_IPP_NOOWN names. The second pass builds one entry table per unit holding the name, the
 * address of that pointer and the own kernel, ended by a null sentinel. kUnits then lists the five
 * tables, and the binder in IppBinding.cpp writes the chosen entry through each Slot.
 */
#include "kernels/IppBindTable.h"

#include "kernels/ipps.h"

// Pointer definitions: each starts bound to the own kernel.
#define KV_UNIT_BEGIN(unit)
// Units add nothing in the first pass; only the pointer variables are emitted.
#define KV_UNIT_END(unit)
#define KV_IPP(unit, name, params) \
  namespace kv::ipp::unit { IppStatus(*name) params = &kv::own::unit::name; }
#define KV_IPP_ALSO KV_IPP
#define KV_IPP_NOOWN(unit, name, params) \
  namespace kv::ipp::unit { IppStatus(*name) params = nullptr; }
#include "kernels/bind/KernelUnits.def"
#undef KV_UNIT_BEGIN
#undef KV_UNIT_END
#undef KV_IPP
#undef KV_IPP_ALSO
#undef KV_IPP_NOOWN

namespace kv::ipp {
namespace {

#define KV_UNIT_BEGIN(unit) const TIppBindEntry k##unit[] = {
// The sentinel closes each array, and KV_UNIT_ENTRY subtracts it from the count.
#define KV_UNIT_END(unit) {nullptr, nullptr, nullptr}};
#define KV_IPP(unit, name, params) \
  {#name, reinterpret_cast<void**>(&kv::ipp::unit::name), reinterpret_cast<void*>(&kv::own::unit::name)},
#define KV_IPP_ALSO KV_IPP
#define KV_IPP_NOOWN(unit, name, params) {#name, reinterpret_cast<void**>(&kv::ipp::unit::name), nullptr},
#include "kernels/bind/KernelUnits.def"
#undef KV_UNIT_BEGIN
#undef KV_UNIT_END
#undef KV_IPP
#undef KV_IPP_ALSO
#undef KV_IPP_NOOWN

// Each table ends with a null sentinel, not counted.
#define KV_UNIT_ENTRY(unit) {#unit, k##unit, sizeof(k##unit) / sizeof(k##unit[0]) - 1}
// Binding runs in this order, so if two units bound the same slot, the later unit's choice would
// stand.
const TIppBindUnit kUnits[] = {
    KV_UNIT_ENTRY(SLBasicDispatcher), KV_UNIT_ENTRY(SLNormDispatcher), KV_UNIT_ENTRY(ALBasicDispatcher),
    KV_UNIT_ENTRY(ALDispatcher), KV_UNIT_ENTRY(ALRampDispatcher)};
#undef KV_UNIT_ENTRY

}  // namespace

const TIppBindUnit* const KernelBindUnits = kUnits;
const std::size_t KernelBindUnitCount = sizeof(kUnits) / sizeof(kUnits[0]);

}  // namespace kv::ipp
