// The image-form IPP names are bound with the signal names.
#pragma once
#include "kernels/ipps.h"
