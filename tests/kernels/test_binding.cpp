// The start-up binding against small stand-in libraries built with the tests.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cfenv>
#include <cstdlib>
#include <string>
#include <vector>

#include "kernels/IppBinding.h"
#include "kernels/ipps.h"

namespace {

using kv::ipp::TIppBindEntry;
using kv::ipp::TIppBindUnit;
using kv::ipp::TIppLibraryFiles;

template <int N>
int Own() {
  return -N;
}

// Where an entry should end up after binding.
enum TFrom { fOwn, fNull, fIpps, fIppi, fIppcv };

struct TCase {
  const char* Name;
  void* OwnKernel;
  TFrom WithAll;      // every stand-in library loaded
  TFrom WithSignal;   // only the signal library loaded
};

#define OWN(n) reinterpret_cast<void*>(&Own<n>)
const TCase kCases[] = {
    // A family the library exports whole goes to the library.
    {"ippsFFTInitAlloc_R_64f", OWN(1), fIpps, fIpps},
    {"ippsFFTFwd_RToCCS_64f", OWN(2), fIpps, fIpps},
    {"ippsFFTFree_R_64f", OWN(3), fIpps, fIpps},
    // A family with its free missing from the library stays ours, whole.
    {"ippsIIRInitAlloc_32f", OWN(4), fOwn, fOwn},
    {"ippsIIRInit_BiQuad_32f", OWN(5), fOwn, fOwn},
    {"ippsIIRGetStateSize_BiQuad_32f", OWN(6), fOwn, fOwn},
    {"ippsIIR_32f", OWN(7), fOwn, fOwn},
    {"ippsIIR_32f_I", OWN(8), fOwn, fOwn},
    {"ippsIIRFree_32f", OWN(9), fOwn, fOwn},
    // A family member the library does not have at all.
    {"ippsFIROne_64f", OWN(10), fOwn, fOwn},
    // Plain names: present, absent.
    {"ippsTone_Direct_16s", OWN(11), fIpps, fIpps},
    {"ippsVectorRamp_16s", OWN(12), fIpps, fIpps},
    {"ippsTriangle_Direct_16s", OWN(13), fOwn, fOwn},
    // Looked up in the image libraries although named ipps.
    {"ippsDivC_8u_Sfs", OWN(14), fIppi, fOwn},
    {"ippsDivC_8u_ISfs", OWN(15), fOwn, fOwn},
    {"ippsSVD_64f_D2L", nullptr, fIppcv, fNull},
    // Looked up in the signal library although named ippi.
    {"ippiScale_16u8u_C1R", OWN(16), fIpps, fIpps},
    // Image names: the image library wins over the vision library, which is
    // searched after the colour-conversion one misses.
    {"ippiCopy_8u_C1R", OWN(17), fIppi, fOwn},
    {"ippiCopy_16s_C1R", OWN(18), fIppcv, fOwn},
    {"ippiSet_32s_C1R", OWN(19), fOwn, fOwn},
};
#undef OWN
constexpr std::size_t kCount = sizeof(kCases) / sizeof(kCases[0]);

const char* const kMissing = "/nonexistent/libkvmissing.so";

TIppLibraryFiles AllFakes() {
  TIppLibraryFiles f;
  f.Files[kv::ipp::ilIpps] = {kMissing, KV_FAKE_IPPS};
  f.Files[kv::ipp::ilIppcore] = {KV_FAKE_IPPCORE};
  f.Files[kv::ipp::ilIppi] = {KV_FAKE_IPPI};
  f.Files[kv::ipp::ilIppcc] = {KV_FAKE_IPPCC};
  f.Files[kv::ipp::ilIppcv] = {KV_FAKE_IPPCV};
  return f;
}

TIppLibraryFiles SignalOnly() {
  TIppLibraryFiles f;
  f.Files[kv::ipp::ilIpps] = {KV_FAKE_IPPS};
  f.Files[kv::ipp::ilIppi] = {kMissing};
  return f;
}

TIppLibraryFiles NoneFound() {
  TIppLibraryFiles f;
  for (auto& v : f.Files) v = {kMissing};
  return f;
}

// The address a stand-in library exports for a name, read independently of
// the loader.
void* Exported(const char* path, const char* name) {
  void* h = dlopen(path, RTLD_NOW | RTLD_NOLOAD);
  if (!h) return nullptr;
  void* p = dlsym(h, name);
  dlclose(h);
  return p;
}

class BindingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (std::size_t i = 0; i < kCount; ++i) {
      Slots[i] = reinterpret_cast<void*>(0x1);  // neither own nor library
      Entries[i] = {kCases[i].Name, &Slots[i], kCases[i].OwnKernel};
    }
    Unit = {"TestUnit", Entries, kCount};
    UnitPtr = &Unit;
  }
  void TearDown() override {
    kv::ipp::ippRelease();
    std::fesetround(FE_TONEAREST);
  }
  void Bind(const TIppLibraryFiles& files) { kv::ipp::BindIppLibraries(files, {&UnitPtr, 1}); }

  void* Expected(TFrom from, std::size_t i) const {
    switch (from) {
      case fOwn: return kCases[i].OwnKernel;
      case fNull: return nullptr;
      case fIpps: return Exported(KV_FAKE_IPPS, kCases[i].Name);
      case fIppi: return Exported(KV_FAKE_IPPI, kCases[i].Name);
      case fIppcv: return Exported(KV_FAKE_IPPCV, kCases[i].Name);
    }
    return nullptr;
  }

  void* Slots[kCount];
  TIppBindEntry Entries[kCount];
  TIppBindUnit Unit;
  const TIppBindUnit* UnitPtr;
};

TEST_F(BindingTest, EveryLibraryLoadedBindsByNameFamilyAndLookupRule) {
  Bind(AllFakes());
  for (int lib = 0; lib < kv::ipp::ilCount; ++lib)
    EXPECT_TRUE(kv::ipp::IppLibraryLoaded(static_cast<kv::ipp::TIppLibrary>(lib))) << lib;
  for (std::size_t i = 0; i < kCount; ++i) {
    void* want = Expected(kCases[i].WithAll, i);
    if (kCases[i].WithAll != fOwn && kCases[i].WithAll != fNull) {
      ASSERT_NE(want, nullptr) << kCases[i].Name;
    }
    EXPECT_EQ(Slots[i], want) << kCases[i].Name;
  }
  // The core library is loaded but never searched.
  EXPECT_EQ(kv::ipp::GetIPPSProcAddress("kvFakeOther"), nullptr);
  EXPECT_EQ(kv::ipp::GetIPPIProcAddress("kvFakeOther"), Exported(KV_FAKE_IPPCC, "kvFakeOther"));
}

TEST_F(BindingTest, SignalLibraryAloneLeavesImageNamesToOwnKernels) {
  Bind(SignalOnly());
  EXPECT_TRUE(kv::ipp::IppLibraryLoaded(kv::ipp::ilIpps));
  EXPECT_FALSE(kv::ipp::IppLibraryLoaded(kv::ipp::ilIppi));
  for (std::size_t i = 0; i < kCount; ++i) EXPECT_EQ(Slots[i], Expected(kCases[i].WithSignal, i)) << kCases[i].Name;
}

TEST_F(BindingTest, NoLibraryBindsEveryNameToItsOwnKernel) {
  Bind(NoneFound());
  for (int lib = 0; lib < kv::ipp::ilCount; ++lib)
    EXPECT_FALSE(kv::ipp::IppLibraryLoaded(static_cast<kv::ipp::TIppLibrary>(lib)));
  for (std::size_t i = 0; i < kCount; ++i) EXPECT_EQ(Slots[i], kCases[i].OwnKernel) << kCases[i].Name;
  EXPECT_EQ(kv::ipp::GetIPPSProcAddress("ippsTone_Direct_16s"), nullptr);
  EXPECT_EQ(kv::ipp::GetIPPIProcAddress("ippiCopy_8u_C1R"), nullptr);
}

TEST_F(BindingTest, KmpAffinityIsDisabledWhetherOrNotALibraryLoaded) {
  for (const TIppLibraryFiles& files : {NoneFound(), AllFakes()}) {
    unsetenv("KMP_AFFINITY");
    Bind(files);
    const char* v = std::getenv("KMP_AFFINITY");
    ASSERT_NE(v, nullptr);
    EXPECT_STREQ(v, "disabled");
  }
}

TEST_F(BindingTest, LoadingKeepsTheCallersRoundingMode) {
  // The stand-in's initialisation switches to rounding upward; a caller in
  // another mode than the default keeps exactly its own.
  kv::ipp::ippRelease();
  ASSERT_EQ(std::fesetround(FE_TOWARDZERO), 0);
  Bind(AllFakes());
  EXPECT_EQ(std::fegetround(), FE_TOWARDZERO);
  auto changed = reinterpret_cast<int (*)()>(kv::ipp::GetIPPSProcAddress("kvFakeRoundingChanged"));
  ASSERT_NE(changed, nullptr);
  EXPECT_EQ(changed(), 1);  // the library did change it during its load
  std::fesetround(FE_TONEAREST);
  volatile double one = 1.0;
  const double third = one / 3.0;
  EXPECT_EQ(third, 1.0 / 3.0);
}

TEST_F(BindingTest, ReleaseUnloadsImageLibrariesFirstThenCoreThenSignal) {
  Bind(AllFakes());
  unsetenv("KV_FAKE_UNLOADS");
  kv::ipp::ippRelease();
  const char* log = std::getenv("KV_FAKE_UNLOADS");
  ASSERT_NE(log, nullptr);
  EXPECT_STREQ(log, "ippcv,ippcc,ippi,ippcore,ipps,");
  EXPECT_EQ(kv::ipp::GetIPPSProcAddress("ippsTone_Direct_16s"), nullptr);
  kv::ipp::ippRelease();  // a second release does nothing
}

// The system's own tables against the stand-in libraries: a plain name and a
// whole family move to the library, in every unit that binds them; a family
// with a member missing stays ours; binding again without libraries restores
// every own kernel.
TEST(BindingProduction, KernelTablesFollowTheLibraryAndComeBack) {
  std::vector<const TIppBindUnit*> units;
  for (std::size_t i = 0; i < kv::ipp::KernelBindUnitCount; ++i) units.push_back(&kv::ipp::KernelBindUnits[i]);
  kv::ipp::BindIppLibraries(AllFakes(), units);
  auto fake = [](const char* name) { return Exported(KV_FAKE_IPPS, name); };
  auto addr = [](auto fn) { return reinterpret_cast<void*>(fn); };
  namespace ad = kv::ipp::ALDispatcher;
  namespace own = kv::own::ALDispatcher;
  EXPECT_EQ(addr(ad::ippsTone_Direct_16s), fake("ippsTone_Direct_16s"));
  EXPECT_EQ(addr(kv::ipp::ALRampDispatcher::ippsVectorRamp_16s), fake("ippsVectorRamp_16s"));
  EXPECT_EQ(addr(ad::ippsFFTInitAlloc_R_64f), fake("ippsFFTInitAlloc_R_64f"));
  EXPECT_EQ(addr(ad::ippsFFTFwd_RToCCS_64f), fake("ippsFFTFwd_RToCCS_64f"));
  EXPECT_EQ(addr(ad::ippsFFTFree_R_64f), fake("ippsFFTFree_R_64f"));
  EXPECT_EQ(addr(kv::ipp::SLBasicDispatcher::ippsFFTInitAlloc_R_64f), fake("ippsFFTInitAlloc_R_64f"));
  EXPECT_EQ(addr(kv::ipp::SLBasicDispatcher::ippsFFTInv_CCSToR_64f), fake("ippsFFTInv_CCSToR_64f"));
  EXPECT_EQ(addr(ad::ippsTriangle_Direct_16s), addr(&own::ippsTriangle_Direct_16s));
  EXPECT_EQ(addr(ad::ippsIIRInitAlloc_32f), addr(&own::ippsIIRInitAlloc_32f));
  EXPECT_EQ(addr(ad::ippsIIR_32f_I), addr(&own::ippsIIR_32f_I));
  EXPECT_EQ(addr(ad::ippsIIRFree_32f), addr(&own::ippsIIRFree_32f));
  EXPECT_EQ(addr(ad::ippsFIROne_64f), addr(&own::ippsFIROne_64f));

  kv::ipp::BindIppLibraries(NoneFound(), units);
  for (const TIppBindUnit* u : units)
    for (std::size_t i = 0; i < u->Count; ++i) EXPECT_EQ(*u->Entries[i].Slot, u->Entries[i].Own) << u->Entries[i].Name;
  EXPECT_EQ(addr(ad::ippsTone_Direct_16s), addr(&own::ippsTone_Direct_16s));
  kv::ipp::ippRelease();
}

TEST(BindingFiles, ProductionNamesAreTheVendorsVersionedThenPlainNames) {
  const TIppLibraryFiles& f = kv::ipp::ProductionIppLibraryFiles();
  const char* const names[] = {"ipps", "ippcore", "ippi", "ippcc", "ippcv"};
  for (int i = 0; i < kv::ipp::ilCount; ++i) {
    const std::string base = std::string("lib") + names[i] + ".so";
    EXPECT_EQ(f.Files[i], (std::vector<std::string>{base + ".7.0", base}));
  }
}

}  // namespace
