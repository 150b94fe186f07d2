/* A stand-in for the vendor signal library: a handful of exported names
   whose addresses the binding tests look for.  Its initialisation changes the
   rounding mode, as some vendor libraries do, so a test can see that the
   loader keeps the caller's floating-point environment. */
#include <fenv.h>

#include "fakeunload.h"

KV_FAKE_UNLOAD_LOG("ipps")

static int gRoundingChanged;

__attribute__((constructor)) static void fakeippsInit(void) {
  fesetround(FE_UPWARD);
  gRoundingChanged = fegetround() == FE_UPWARD;
}

int kvFakeRoundingChanged(void) { return gRoundingChanged; }

/* A whole family: the real FFT plan with its transforms and free. */
int ippsFFTInitAlloc_R_64f(void) { return 1; }
int ippsFFTFree_R_64f(void) { return 2; }
int ippsFFTFwd_RToCCS_64f(void) { return 3; }
int ippsFFTInv_CCSToR_64f(void) { return 4; }

/* A family with a member missing: the float IIR without its free. */
int ippsIIRInitAlloc_32f(void) { return 5; }
int ippsIIRInit_BiQuad_32f(void) { return 6; }
int ippsIIRGetStateSize_BiQuad_32f(void) { return 7; }
int ippsIIR_32f(void) { return 8; }
int ippsIIR_32f_I(void) { return 9; }

/* Plain names. */
int ippsTone_Direct_16s(void) { return 10; }
int ippsVectorRamp_16s(void) { return 11; }

/* Names the binding looks up elsewhere: these two go to the image
   libraries, so this copy must not be taken; the image scaling name is
   looked up here. */
int ippsDivC_8u_Sfs(void) { return 12; }
int ippsSVD_64f_D2L(void) { return 13; }
int ippiScale_16u8u_C1R(void) { return 14; }
