/* A stand-in for a vendor library whose names the binding never looks up
   (the core library) or that holds nothing the tests need. */
#include "fakeunload.h"
KV_FAKE_UNLOAD_LOG(KV_FAKE_TAG)

int kvFakeOther(void) { return 0; }
