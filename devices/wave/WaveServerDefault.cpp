/*
 * Records the server's answers about its default and the last change between them. A move counts
 * as that change's only if its from, its to and its age match, and taking it spends the change.
 */
#include "devices/wave/WaveServerDefault.h"

namespace kv::wave::detail {

bool TServerDefault::Answered(const std::string& ADefault, Clock::time_point ANow) {
  // The first answer only records the default, so it is never reported as a change.
  if (!FKnown) {
    FKnown = true;
    FCurrent = ADefault;
    return false;
  }
  if (ADefault == FCurrent) return false;
  FChanged = true;
  FFrom = FCurrent;
  FTo = ADefault;
  FAt = ANow;
  FTaken = false;
  FCurrent = ADefault;
  return true;
}

bool TServerDefault::JustLeft(const std::string& AFrom, Clock::time_point ANow) const {
  return FChanged && !FTaken && !AFrom.empty() && FFrom == AFrom && ANow - FAt <= kDefaultMoveWindow;
}

bool TServerDefault::TakeDefaultMove(const std::string& AFrom, const std::string& ATo, Clock::time_point ANow) {
  if (!JustLeft(AFrom, ANow) || FTo != ATo) return false;
  FTaken = true;
  return true;
}

}  // namespace kv::wave::detail
