#include "kernels/IppBinding.h"

#include <dlfcn.h>

#include <cfenv>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace kv::ipp {
namespace {

void* gHandles[ilCount] = {};

// Names that hand a plan or a state to one another.  A plan made by one
// implementation and passed to the other corrupts memory, so every member of a
// family comes from the same side: the library when it exports the whole
// family, else our own kernels.  The decision looks at the whole family even
// where a unit binds only some of its members, so every unit decides alike.
const char* const kFamFFTR[] = {"ippsFFTInitAlloc_R_64f", "ippsFFTFree_R_64f", "ippsFFTFwd_RToCCS_64f",
                                "ippsFFTInv_CCSToR_64f", nullptr};
const char* const kFamFFTC[] = {"ippsFFTInitAlloc_C_64fc", "ippsFFTFree_C_64fc", "ippsFFTFwd_CToC_64fc",
                                "ippsFFTInv_CToC_64fc", nullptr};
const char* const kFamDFTR[] = {"ippsDFTInitAlloc_R_64f", "ippsDFTFree_R_64f", "ippsDFTFwd_RToCCS_64f",
                                "ippsDFTInv_CCSToR_64f", nullptr};
const char* const kFamDFTC[] = {"ippsDFTInitAlloc_C_64fc", "ippsDFTFree_C_64fc", "ippsDFTFwd_CToC_64fc",
                                "ippsDFTInv_CToC_64fc", nullptr};
const char* const kFamDCTFwd[] = {"ippsDCTFwdInitAlloc_64f", "ippsDCTFwd_64f", "ippsDCTFwdFree_64f", nullptr};
const char* const kFamDCTInv[] = {"ippsDCTInvInitAlloc_64f", "ippsDCTInv_64f", "ippsDCTInvFree_64f", nullptr};
const char* const kFamFIR64f[] = {"ippsFIRInitAlloc_64f", "ippsFIR_64f", "ippsFIRFree_64f", "ippsFIROne_64f",
                                  nullptr};
const char* const kFamIIR64f[] = {"ippsIIRInitAlloc_64f", "ippsIIRInitAlloc_BiQuad_64f", "ippsIIR_64f",
                                  "ippsIIRFree_64f", "ippsIIROne_64f", nullptr};
const char* const kFamIIR32f[] = {"ippsIIRInitAlloc_32f", "ippsIIRInit_BiQuad_32f", "ippsIIRGetStateSize_BiQuad_32f",
                                  "ippsIIR_32f", "ippsIIR_32f_I", "ippsIIRFree_32f", nullptr};
const char* const* const kFamilies[] = {kFamFFTR, kFamFFTC, kFamDFTR, kFamDFTC, kFamDCTFwd,
                                        kFamDCTInv, kFamFIR64f, kFamIIR64f, kFamIIR32f};

const char* const* FamilyOf(std::string_view name) {
  for (const char* const* fam : kFamilies)
    for (const char* const* n = fam; *n; ++n)
      if (name == *n) return fam;
  return nullptr;
}

// The lookup a name goes through: signal names in the signal library, image
// names in the image libraries, with four names the other way round.
void* Lookup(std::string_view name) {
  if (name == "ippsSVD_64f_D2L" || name == "ippsDivC_8u_ISfs" || name == "ippsDivC_8u_Sfs")
    return GetIPPIProcAddress(std::string(name).c_str());
  if (name == "ippiScale_16u8u_C1R") return GetIPPSProcAddress(std::string(name).c_str());
  if (name.starts_with("ipps")) return GetIPPSProcAddress(std::string(name).c_str());
  if (name.starts_with("ippi")) return GetIPPIProcAddress(std::string(name).c_str());
  return nullptr;
}

bool FamilyInLibrary(const char* const* fam) {
  for (const char* const* n = fam; *n; ++n)
    if (!Lookup(*n)) return false;
  return true;
}

void* LoadOne(const std::vector<std::string>& files) {
  for (const std::string& f : files) {
    // A library's initialisation may change the rounding mode or the
    // exception masks; the kernels rely on ours.
    std::fenv_t env;
    std::fegetenv(&env);
    void* h = dlopen(f.c_str(), RTLD_NOW | RTLD_LOCAL);
    std::fesetenv(&env);
    if (h) return h;
  }
  return nullptr;
}

void Bind(const TIppBindUnit& unit) {
  for (std::size_t i = 0; i < unit.Count; ++i) {
    const TIppBindEntry& e = unit.Entries[i];
    void* target = nullptr;
    if (const char* const* fam = FamilyOf(e.Name)) {
      target = FamilyInLibrary(fam) ? Lookup(e.Name) : nullptr;
    } else {
      target = Lookup(e.Name);
    }
    *e.Slot = target ? target : e.Own;
  }
}

}  // namespace

const TIppLibraryFiles& ProductionIppLibraryFiles() {
  static const TIppLibraryFiles files = [] {
    TIppLibraryFiles f;
    const char* const names[ilCount] = {"ipps", "ippcore", "ippi", "ippcc", "ippcv"};
    for (int i = 0; i < ilCount; ++i) {
      std::string base = std::string("lib") + names[i] + ".so";
      f.Files[i] = {base + ".7.0", base};
    }
    return f;
  }();
  return files;
}

void BindIppLibraries(const TIppLibraryFiles& files, std::span<const TIppBindUnit* const> units) {
  ippRelease();
  for (int i = 0; i < ilCount; ++i) gHandles[i] = LoadOne(files.Files[i]);
  setenv("KMP_AFFINITY", "disabled", 1);
  for (const TIppBindUnit* u : units)
    if (u) Bind(*u);
}

void* GetIPPSProcAddress(const char* name) {
  if (!name || !gHandles[ilIpps]) return nullptr;
  return dlsym(gHandles[ilIpps], name);
}

void* GetIPPIProcAddress(const char* name) {
  if (!name) return nullptr;
  for (int lib : {ilIppi, ilIppcc, ilIppcv}) {
    if (!gHandles[lib]) continue;
    if (void* p = dlsym(gHandles[lib], name)) return p;
  }
  return nullptr;
}

bool IppLibraryLoaded(TIppLibrary lib) { return lib >= 0 && lib < ilCount && gHandles[lib] != nullptr; }

void ippRelease() {
  for (int lib : {ilIppcv, ilIppcc, ilIppi, ilIppcore, ilIpps}) {
    if (gHandles[lib]) dlclose(gHandles[lib]);
    gHandles[lib] = nullptr;
  }
}

}  // namespace kv::ipp
