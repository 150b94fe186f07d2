// Korvelt start-up.
#include <cstdio>

#include "kernels/ipps.h"

int main() {
  ippInit();
  std::printf("Korvelt: the measurement window is not part of this build yet.\n");
  return 0;
}
