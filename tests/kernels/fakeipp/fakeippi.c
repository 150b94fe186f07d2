/* A stand-in for the vendor image library. */
#include "fakeunload.h"
KV_FAKE_UNLOAD_LOG("ippi")
int ippiCopy_8u_C1R(void) { return 21; }
int ippsDivC_8u_Sfs(void) { return 22; }
