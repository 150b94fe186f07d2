// Ordered lists of pins: the pins of a component that has a variable number
// of them (InputPins, OutputPins), owned by the list or not.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/pins/OWPin.h"

namespace kv {

// Ordered list of pins, owning them or not, with its own lock.
class TOWPinList {
public:
  explicit TOWPinList(bool AOwnsPins = true) : FOwnsPins(AOwnsPins) {}
  ~TOWPinList();
  TOWPinList(const TOWPinList&) = delete;
  TOWPinList& operator=(const TOWPinList&) = delete;

  bool OwnsPins() const noexcept { return FOwnsPins; }
  size_t Count() const;
  TOWPin* operator[](size_t AIndex) const;  // null when out of range
  std::vector<TOWPin*> Pins() const;
  // The listed pins, each held by a use taken under the list's lock: a walk
  // over them that lets go of its locks meanwhile never meets a freed pin.
  TOWPinsInUse<TOWPin> UsePins() const;
  int32_t IndexOf(const TOWPin* APin) const;

  // An owning list takes APin over.
  void Add(TOWPin* APin);
  void Insert(size_t AIndex, TOWPin* APin);
  // Removes (and, when owning, frees with TOWPin::Free) the pin; false when
  // not listed.
  bool Remove(TOWPin* APin);
  void Delete(size_t AIndex);
  // Moves the pin at AFrom to position ATo; swaps two entries.
  void Move(size_t AFrom, size_t ATo);
  void Exchange(size_t AIndex1, size_t AIndex2);
  // Unlinks every listed pin.
  void Disconnect();
  // Removes (and frees when owning) every pin.
  void Clear();

private:
  void Release(TOWPin* APin);
  mutable std::mutex FMutex;
  std::vector<TOWPin*> FPins;
  bool FOwnsPins;
};

}  // namespace kv
