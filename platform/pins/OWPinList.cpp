/*
 * Keeps an ordered vector of pin pointers behind one mutex, which every accessor and editor takes.
 * Pins and UsePins hand out copies so callers can walk them unlocked. Remove, Delete, Clear and
 * the destructor first take a pin out under the lock, then Release it outside the lock; Release
 * frees the pin with TOWPin::Free only when the list owns its pins.
 */
#include "platform/pins/OWPinList.h"

#include <algorithm>

namespace kv {

// Clear frees owned pins, so an owning list deletes its pins when it is destroyed.
TOWPinList::~TOWPinList() { Clear(); }

size_t TOWPinList::Count() const {
  std::lock_guard lock(FMutex);
  return FPins.size();
}

TOWPin* TOWPinList::operator[](size_t AIndex) const {
  std::lock_guard lock(FMutex);
  return AIndex < FPins.size() ? FPins[AIndex] : nullptr;
}

std::vector<TOWPin*> TOWPinList::Pins() const {
  std::lock_guard lock(FMutex);
  return FPins;
}

TOWPinsInUse<TOWPin> TOWPinList::UsePins() const {
  TOWPinsInUse<TOWPin>::TUses uses;
  std::lock_guard lock(FMutex);
  // Each use is taken while the lock is held, so no pin can be removed and freed between being
  // read from the vector and being held.
  for (TOWPin* p : FPins) uses.push_back(TOWPinUse(p));
  return TOWPinsInUse<TOWPin>(std::move(uses));
}

int32_t TOWPinList::IndexOf(const TOWPin* APin) const {
  std::lock_guard lock(FMutex);
  for (size_t i = 0; i < FPins.size(); ++i) {
    if (FPins[i] == APin) return static_cast<int32_t>(i);
  }
  return -1;
}

void TOWPinList::Add(TOWPin* APin) {
  if (!APin) return;
  std::lock_guard lock(FMutex);
  FPins.push_back(APin);
}

void TOWPinList::Insert(size_t AIndex, TOWPin* APin) {
  if (!APin) return;
  std::lock_guard lock(FMutex);
  // An index past the end becomes an append: Insert(10, p) on three pins puts p at position 3.
  FPins.insert(FPins.begin() + static_cast<std::ptrdiff_t>(std::min(AIndex, FPins.size())), APin);
}

void TOWPinList::Release(TOWPin* APin) {
  if (FOwnsPins) TOWPin::Free(APin);  // outside the list's lock: unlinking may wait
}

bool TOWPinList::Remove(TOWPin* APin) {
  {
    std::lock_guard lock(FMutex);
    auto it = std::find(FPins.begin(), FPins.end(), APin);
    if (it == FPins.end()) return false;
    FPins.erase(it);
  }
  Release(APin);
  return true;
}

void TOWPinList::Delete(size_t AIndex) {
  TOWPin* pin = nullptr;
  {
    std::lock_guard lock(FMutex);
    if (AIndex >= FPins.size()) return;
    pin = FPins[AIndex];
    FPins.erase(FPins.begin() + static_cast<std::ptrdiff_t>(AIndex));
  }
  Release(pin);
}

void TOWPinList::Move(size_t AFrom, size_t ATo) {
  std::lock_guard lock(FMutex);
  if (AFrom >= FPins.size() || ATo >= FPins.size() || AFrom == ATo) return;
  TOWPin* pin = FPins[AFrom];
  FPins.erase(FPins.begin() + static_cast<std::ptrdiff_t>(AFrom));
  // ATo counts positions after the removal: moving 0 to 2 in [a, b, c] gives [b, c, a].
  FPins.insert(FPins.begin() + static_cast<std::ptrdiff_t>(ATo), pin);
}

void TOWPinList::Exchange(size_t AIndex1, size_t AIndex2) {
  std::lock_guard lock(FMutex);
  if (AIndex1 >= FPins.size() || AIndex2 >= FPins.size()) return;
  std::swap(FPins[AIndex1], FPins[AIndex2]);
}

void TOWPinList::Disconnect() {
  for (TOWPin* p : Pins()) p->DisconnectAll();
}

void TOWPinList::Clear() {
  std::vector<TOWPin*> pins;
  {
    std::lock_guard lock(FMutex);
    // Swapping empties the list in one locked step; the pins are then released outside the lock,
    // last added first.
    pins.swap(FPins);
  }
  for (auto it = pins.rbegin(); it != pins.rend(); ++it) Release(*it);
}

}  // namespace kv
