// The containers are templates and inline classes; this unit keeps the
// header compiled on its own.
#include "platform/Containers.h"
