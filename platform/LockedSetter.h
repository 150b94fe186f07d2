// Locked property setters: take the write section, compare, assign, run the
// update action, notify the change.  A refused write section (another
// thread's stop pending or held) changes nothing and notifies nobody.
#pragma once

#include <cmath>
#include <type_traits>
#include <utility>

#include "platform/ComponentLock.h"

namespace kv {

struct TNoAction {
  void operator()() const noexcept {}
};

// Equality used by the setters: NaN equals NaN (writing NaN twice is no change).
template <class T>
bool SetterEqual(const T& a, const T& b) {
  if constexpr (std::is_floating_point_v<T>) return a == b || (std::isnan(a) && std::isnan(b));
  else return a == b;
}

// Answers true when the field changed.
template <class T, class V, class U = TNoAction, class N = TNoAction>
bool LockedSet(IChangeNotifyLock& ALock, T& AField, V&& AValue, U&& AUpdate = {}, N&& ANotify = {}) {
  TLockSection section = TLockSection::Write(ALock);
  if (!section) return false;
  T value(std::forward<V>(AValue));
  if (SetterEqual(AField, value)) return false;
  AField = std::move(value);
  std::forward<U>(AUpdate)();
  std::forward<N>(ANotify)();
  return true;
}

// As LockedSet, with the value first brought into [ALow, AHigh] (NaN stays NaN).
template <class T, class U = TNoAction, class N = TNoAction>
bool LockedSetClamped(IChangeNotifyLock& ALock, T& AField, T AValue, T ALow, T AHigh, U&& AUpdate = {},
                      N&& ANotify = {}) {
  if (AValue < ALow) AValue = ALow;
  else if (AHigh < AValue) AValue = AHigh;
  return LockedSet(ALock, AField, std::move(AValue), std::forward<U>(AUpdate), std::forward<N>(ANotify));
}

// Reads AField inside the read section (read anyway when the section is refused).
template <class T>
T LockedGet(IChangeNotifyLock& ALock, const T& AField) {
  TLockSection section = TLockSection::Read(ALock);
  return AField;
}

}  // namespace kv
