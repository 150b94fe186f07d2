/* A stand-in for the vendor vision library: one name it shares with the
   image library (which must win) and names only it has. */
#include "fakeunload.h"
KV_FAKE_UNLOAD_LOG("ippcv")
int ippiCopy_8u_C1R(void) { return 31; }
int ippiCopy_16s_C1R(void) { return 32; }
int ippsSVD_64f_D2L(void) { return 33; }
