// The production binding tables against the names each binding unit binds.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "dft/SLDispatcherBind.h"
#include "kernels/IppBindTable.h"
#include "kernels/ipps.h"

namespace {

using kv::ipp::TIppBindUnit;

// Bound names per unit, in binding order.
const char* const kSLBasicDispatcher[] = {
    "ippsCartToPolar_32f", "ippsPolarToCart_32f", "ippsSub_32f_I", "ippsMulC_32f_I", "ippsMul_32f_I",
    "ippsConjCcs_64fc_I", "ippsFFTFree_C_64fc", "ippsFFTFree_R_64f", "ippsFFTFwd_RToCCS_64f",
    "ippsFFTInitAlloc_C_64fc", "ippsFFTInitAlloc_R_64f", "ippsFFTInv_CCSToR_64f", "ippsFFTInv_CToC_64fc",
    "ippsFFTFwd_CToC_64fc", "ippsWinBartlett_64fc_I", "ippsWinBlackman_64fc_I", "ippsWinHamming_64fc_I",
    "ippsWinHann_64fc_I", "ippsWinKaiser_64fc_I", "ippsConv_64f", "ippsNormDiff_L1_64f",
    "ippsNormDiff_L2_64f", "ippsNormDiff_Inf_64f", "ippsMean_64f", "ippsMean_32f", "ippsStdDev_64f",
    "ippsMinIndx_64f", "ippsMaxIndx_64f", "ippsAutoCorr_NormA_64f", "ippsAutoCorr_NormB_64f",
    "ippsCrossCorr_64f", "ippsNormalize_32f", "ippsNormalize_64f", "ippsDotProd_64f", "ippsThreshold_32f_I",
    "ippsThreshold_64f_I", "ippsThreshold_64f", "ippsAbs_64f_I", "ippsAbs_64f", "ippsSqr_64f_I",
    "ippsSqr_64f", "ippsSqrt_64f_I", "ippsSqrt_64f", "ippsExp_64f_I", "ippsExp_64f", "ippsLn_64f_I",
    "ippsLn_64f", "ippsConvert_16s64f_Sfs", "ippsAndC_32u_I", "ippsOrC_32u_I", "ippsOr_32u_I",
    "ippsXorC_32u_I", "ippsXor_32u_I", "ippsAnd_32u_I", "ippsDotProd_32s_Sfs", "ippsPowerSpectr_64fc",
    "ippsPhase_64fc", "ippsMagnitude_64fc", "ippsSqr_64fc", "ippsSqrt_64fc_I", "ippsSqrt_64fc",
    "ippsSqr_64fc_I", "ippsAutoCorr_64fc", "ippsAutoCorr_NormA_64fc", "ippsAutoCorr_NormB_64fc",
    "ippsCrossCorr_64fc", "ippsThreshold_64fc", "ippsThreshold_64fc_I", "ippsDotProd_64fc",
    "ippsNormalize_64fc", "ippsDivC_64fc_I", "ippsMulC_64fc_I", "ippsSubC_64fc_I", "ippsAddC_64fc_I",
    "ippsRealToCplx_64f", "ippsRealToCplx_32f", "ippsSubC_32s_ISfs", "ippsAddC_32s_ISfs", "ippsAddC_32s_Sfs",
    "ippsAddC_64f", "ippsSubC_64f", "ippsSubC_64f_I", "ippsMulC_64f", "ippsDivC_64f", "ippsAddC_64f_I",
    "ippsAddC_64fc", "ippsAndC_32u", "ippsAdd_32s_ISfs", "ippsMulC_32s_ISfs", "ippsAdd_64f", "ippsAdd_64f_I",
    "ippsAdd_64fc", "ippsAdd_64fc_I", "ippsAdd_8u_ISfs", "ippsConvert_32f64f", "ippsCopy_32f", "ippsCopy_64f",
    "ippsMove_64f", "ippsCopy_8u", "ippsDiv_32s_ISfs", "ippsDiv_64f_I", "ippsDiv_64fc_I", "ippsDivC_64f_I",
    "ippsMax_64f", "ippsMin_64f", "ippsMinMax_64f", "ippsMul_32s_ISfs", "ippsMul_64f_I", "ippsMul_64f",
    "ippsMul_32f", "ippsMul_64fc_I", "ippsMul_8u_ISfs", "ippsMulC_64f_I", "ippsSet_32s", "ippsSet_64f",
    "ippsSet_32f", "ippsSet_64fc", "ippsSet_8u", "ippsSub_32s_ISfs", "ippsSub_64f_I", "ippsSub_64fc_I",
    "ippsSub_8u_ISfs", "ippsSum_64f", "ippsVectorJaehne_64f", "ippsWinBartlett_64f_I", "ippsWinBartlett_64f",
    "ippsWinBlackman_64f_I", "ippsWinBlackman_64f", "ippsWinHamming_64f_I", "ippsWinHamming_64f",
    "ippsWinHann_64f_I", "ippsWinHann_64f", "ippsWinKaiser_64f_I", "ippsWinKaiser_64f", "ippsZero_16s",
    "ippsZero_32s", "ippsZero_64f", "ippsZero_32f", "ippsZero_64fc", "ippsZero_8u", "ippsSubC_32s_Sfs",
    "ippsSubC_64fc", "ippsSubCRev_32s_Sfs", "ippsSubCRev_64f", "ippsSubCRev_64fc", "ippsDivC_64fc",
    "ippsMulC_64fc", "ippsMulC_32s_Sfs", "ippsOrC_32u", "ippsXorC_32u", "ippsLShiftC_32s", "ippsRShiftC_32s",
    "ippsLShiftC_32s_I", "ippsRShiftC_32s_I", "ippsConvert_64f32f", "ippsConvert_64f32s_Sfs",
    "ippsConvert_32s64f", "ippiMirror_8u_C3IR", "ippsReal_64fc", "ippsImag_64fc", "ippsConvert_32f32s_Sfs",
    "ippsConvert_32s32f", "ippsSwapBytes_16u", "ippsSwapBytes_24u", "ippsSwapBytes_32u",
    "ippsSwapBytes_32u_I", "ippsAutoCorr_64f", "ippiCopy_32s_C1R", "ippsFIR_64f", "ippsFIRFree_64f",
    "ippsFIRInitAlloc_64f", "ippsIIR_64f", "ippsIIRFree_64f", "ippsIIRInitAlloc_64f",
    "ippsIIRInitAlloc_BiQuad_64f", "ippiAlphaComp_8u_AC4R", "ippiCopy_8u_C4R", "ippiSet_8u_C4R",
    "ippiLUT_Linear_8u_C4R", "ippiNormDiff_L1_8u_C1R", "ippsRandUniform_Direct_16s",
    "ippsRandUniform_Direct_64f", "ippsSVD_64f_D2L", "ippiMirror_8u_C4R", "ippiMirror_8u_C3R",
    "ippsPolarToCart_64f", "ippsCartToPolar_64f", nullptr};
// Each list ends in a nullptr, and both NamesOf and the loop in EveryListedNameIsBound stop at
// that sentinel, so leaving it off makes them read past the array.
const char* const kSLNormDispatcher[] = {
    "ippsNorm_L2_64fc64f", nullptr};
// This list mixes ipps and ippi names, so the unit a name belongs to is decided by this list and
// not by its prefix.
const char* const kALBasicDispatcher[] = {
    "ippiAdd_8u_C1IRSfs", "ippiAdd_16s_C1IRSfs", "ippiSub_8u_C1IRSfs", "ippiSub_16s_C1IRSfs",
    "ippiMul_8u_C1IRSfs", "ippiMul_16s_C1IRSfs", "ippiDiv_8u_C1IRSfs", "ippiDiv_16s_C1IRSfs",
    "ippsDivC_16s_ISfs", "ippsDivC_16s_Sfs", "ippsSet_16s", "ippsConvert_8s16s", "ippiScale_16u8u_C1R",
    "ippiSet_8u_C1R", "ippiSet_16s_C1R", "ippiSet_32s_C1R", "ippsAddC_8u_ISfs", "ippsAddC_8u_Sfs",
    "ippsAddC_16s_ISfs", "ippsAddC_16s_Sfs", "ippiAddC_8u_C1IRSfs", "ippiAddC_8u_C1RSfs",
    "ippiAddC_16s_C1IRSfs", "ippiAddC_16s_C1RSfs", "ippsSubC_8u_ISfs", "ippsSubC_8u_Sfs", "ippsSubC_16s_ISfs",
    "ippsSubC_16s_Sfs", "ippiSubC_8u_C1IRSfs", "ippiSubC_8u_C1RSfs", "ippiSubC_16s_C1IRSfs",
    "ippiSubC_16s_C1RSfs", "ippsMulC_8u_ISfs", "ippsMulC_8u_Sfs", "ippsMulC_16s_ISfs", "ippsMulC_16s_Sfs",
    "ippiMulC_8u_C1IRSfs", "ippiMulC_8u_C1RSfs", "ippiMulC_16s_C1IRSfs", "ippiMulC_16s_C1RSfs",
    "ippsDivC_8u_ISfs", "ippsDivC_8u_Sfs", "ippiDivC_8u_C1IRSfs", "ippiDivC_8u_C1RSfs",
    "ippiDivC_16s_C1IRSfs", "ippiDivC_16s_C1RSfs", "ippiCopy_8u_C1R", "ippiCopy_16s_C1R",
    "ippiConvert_8u32f_C1R", "ippiConvert_32f8u_C1R", "ippiScale_8u16s_C1R", "ippiScale_8u32s_C1R",
    "ippiScale_16s8u_C1R", "ippiScale_32s8u_C1R", nullptr};
// Several names here, such as ippsConjCcs_64fc_I and the R_64f FFT trio, also appear in
// kSLBasicDispatcher. Duplicates are checked only within one unit's table, so one name may be
// bound by more than one unit.
const char* const kALDispatcher[] = {
    "ippsAdd_16s_I", "ippsConjCcs_64fc_I", "ippsFIROne_64f", "ippsIIROne_64f", "ippsFFTFwd_RToCCS_64f",
    "ippsFFTInitAlloc_R_64f", "ippsFFTFree_R_64f", "ippsRandUniform_Direct_16s", "ippsRandGauss_Direct_16s",
    "ippsThreshold_LTValGTVal_16s_I", "ippsTone_Direct_16s", "ippsTriangle_Direct_16s", "ippsSum_32f",
    "ippsSqr_32f_I", "ippiConvert_16s32f_C1R", "ippiConvert_8s32f_C1R", "ippiConvert_32f16s_C1R",
    "ippiConvert_32f8s_C1R", "ippsIIRFree_32f", "ippsIIRInitAlloc_32f", "ippsIIR_32f", "ippsIIR_32f_I",
    "ippsMulC_32f", "ippsDivC_32f_I", "ippsIIRInit_BiQuad_32f", "ippsIIRGetStateSize_BiQuad_32f",
    "ippsSampleDown_32f", "ippsPeriodicityLSPE_32f", "ippsCompensateOffset_32f_I", nullptr};
const char* const kALRampDispatcher[] = {
    "ippsVectorRamp_16s", nullptr};
// ippsImag_64fc, ippsAbs_64f and ippsConvert_64f32s_Sfs appear in kSLBasicDispatcher as well. This
// unit's table comes from SLDispatcherBindUnit rather than from KernelBindUnits.
const char* const kSLDispatcher[] = {
    "ippsCartToPolar_64fc", "ippsRandGauss_Direct_64f", "ippsCplxToReal_64fc", "ippsConvert_64f32s_Sfs",
    "ippsTone_Direct_64f", "ippsTriangle_Direct_64f", "ippsThreshold_LTValGTVal_64f_I",
    "ippsPolarToCart_64fc", "ippsConj_64fc", "ippsConjFlip_64fc", "ippsWTHaarFwd_64f", "ippsWTHaarInv_64f",
    "ippsFilterMedian_64f", "ippsCopy_64fc", "ippsMove_64fc", "ippsDFTFwd_CToC_64fc", "ippsDFTFwd_RToCCS_64f",
    "ippsDFTInitAlloc_C_64fc", "ippsDFTInitAlloc_R_64f", "ippsDFTFree_C_64fc", "ippsDFTFree_R_64f",
    "ippsDFTInv_CCSToR_64f", "ippsDFTInv_CToC_64fc", "ippsDCTFwdFree_64f", "ippsDCTFwdInitAlloc_64f",
    "ippsDCTFwd_64f", "ippsDCTInvFree_64f", "ippsDCTInvInitAlloc_64f", "ippsDCTInv_64f", "ippsGoertz_64fc",
    "ippsImag_64fc", "ippsAbs_64f", "ippsVectorRamp_64f", nullptr};

// Unit must equal the Name field of a production TIppBindUnit exactly, because TableOf compares
// the two with strcmp.
struct TUnitNames {
  const char* Unit;
  const char* const* Names;
};
// There are six rows, and the first test requires ProductionUnits to hold the same count. A unit
// added to the production tables without a row here therefore fails that assertion.
const TUnitNames kUnits[] = {{"SLBasicDispatcher", kSLBasicDispatcher}, {"SLNormDispatcher", kSLNormDispatcher},
                             {"ALBasicDispatcher", kALBasicDispatcher}, {"ALDispatcher", kALDispatcher},
                             {"ALRampDispatcher", kALRampDispatcher},   {"SLDispatcher", kSLDispatcher}};

// A fresh vector is built on each call, holding every KernelBindUnits entry followed by
// SLDispatcherBindUnit. That unit is declared on its own and would otherwise go unchecked.
std::vector<const TIppBindUnit*> ProductionUnits() {
  std::vector<const TIppBindUnit*> v;
  for (std::size_t i = 0; i < kv::ipp::KernelBindUnitCount; ++i) v.push_back(&kv::ipp::KernelBindUnits[i]);
  v.push_back(&kv::ipp::SLDispatcherBindUnit);
  return v;
}

// This is a linear search by name that returns the first match in ProductionUnits order. A nullptr
// result means no unit has that name, and the callers treat it as a fatal assertion.
const TIppBindUnit* TableOf(const char* unit) {
  for (const TIppBindUnit* u : ProductionUnits())
    if (std::strcmp(u->Name, unit) == 0) return u;
  return nullptr;
}

// Names are collected up to the nullptr sentinel. A name repeated in a list collapses into one set
// entry, so repeats within a list are not detected.
std::set<std::string> NamesOf(const char* const* names) {
  std::set<std::string> s;
  for (; *names; ++names) s.insert(*names);
  return s;
}

// This checks one direction only: every table entry must appear in its unit's list and occur once
// in the table. EveryListedNameIsBound checks that listed names really have entries.
TEST(BindingUnits, EveryTableEntryBelongsToItsUnitOnce) {
  // Equal counts, together with each kUnits row finding its own table below, mean that no
  // production unit escapes the checks.
  ASSERT_EQ(ProductionUnits().size(), std::size(kUnits));
  for (const TUnitNames& u : kUnits) {
    const TIppBindUnit* t = TableOf(u.Unit);
    ASSERT_NE(t, nullptr) << u.Unit;
    const std::set<std::string> listed = NamesOf(u.Names);
    std::set<std::string> seen;
    for (std::size_t i = 0; i < t->Count; ++i) {
      const char* name = t->Entries[i].Name;
      EXPECT_TRUE(listed.count(name)) << name << " is not bound by " << u.Unit;
      // insert returns false in .second when the name is already in seen, which flags a duplicate
      // entry within this one table.
      EXPECT_TRUE(seen.insert(name).second) << name << " twice in " << u.Unit;
      // Only the decomposition has no kernel of ours.
      if (std::strcmp(name, "ippsSVD_64f_D2L") == 0)
        EXPECT_EQ(t->Entries[i].Own, nullptr);
      else
        EXPECT_NE(t->Entries[i].Own, nullptr) << name;
    }
  }
}

// ippInit must succeed and, with no vendor library loaded, leave each slot of every production
// unit holding its Own kernel. For ippsSVD_64f_D2L that kernel is nullptr, as the first test
// requires.
TEST(BindingUnits, WithoutVendorLibrariesEveryNameKeepsItsOwnKernel) {
  ASSERT_EQ(ippInit(), ippStsNoErr);
  ASSERT_EQ(ippInit(), ippStsNoErr);  // a second call does nothing
  // Slot points at the dispatch variable itself, so dereferencing it reads what callers of that
  // name would actually call.
  for (const TIppBindUnit* t : ProductionUnits())
    for (std::size_t i = 0; i < t->Count; ++i) EXPECT_EQ(*t->Entries[i].Slot, t->Entries[i].Own) << t->Entries[i].Name;
}

// The display components' image names have no kernel here (no display reads
// them); every other listed name is bound.
const std::set<std::string> kDisplayOnly = {
    "ippiMirror_8u_C3IR", "ippiAlphaComp_8u_AC4R", "ippiCopy_8u_C4R", "ippiSet_8u_C4R",
    "ippiLUT_Linear_8u_C4R", "ippiNormDiff_L1_8u_C1R", "ippiMirror_8u_C4R", "ippiMirror_8u_C3R"};

// This is the reverse of the first test: each listed name must have a table entry in its own unit,
// and display-only names must have none.
TEST(BindingUnits, EveryListedNameIsBound) {
  for (const TUnitNames& u : kUnits) {
    const TIppBindUnit* t = TableOf(u.Unit);
    ASSERT_NE(t, nullptr) << u.Unit;
    std::set<std::string> have;
    // have is rebuilt per unit, so an entry bound by another unit under the same name does not
    // satisfy this unit's list.
    for (std::size_t i = 0; i < t->Count; ++i) have.insert(t->Entries[i].Name);
    for (const char* const* n = u.Names; *n; ++n) {
      // All eight display-only names sit in kSLBasicDispatcher, but the set is consulted for every
      // unit.
      if (kDisplayOnly.count(*n)) {
        EXPECT_FALSE(have.count(*n)) << *n;
      } else {
        EXPECT_TRUE(have.count(*n)) << u.Unit << "::" << *n << " is not bound";
      }
    }
  }
}

}  // namespace
