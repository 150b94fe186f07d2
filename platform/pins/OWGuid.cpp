/*
 * Writes a GUID in the upper-case registry form that TryParse reads back.
 */
#include "platform/pins/OWGuid.h"

namespace kv {

std::string TGUID::ToString() const {
  static constexpr char Digits[] = "0123456789ABCDEF";
  std::string s = "{";
  auto put = [&](uint64_t v, int nibbles) {
    // Digits go most significant first, so D2 = 0x1A2B with 4 nibbles gives "1A2B".
    for (int i = nibbles - 1; i >= 0; --i) s += Digits[(v >> (4 * i)) & 0xF];
  };
  put(D1, 8);
  s += '-';
  put(D2, 4);
  s += '-';
  put(D3, 4);
  s += '-';
  put(D4[0], 2);
  put(D4[1], 2);
  s += '-';
  // The last six bytes form the 12-digit group, with no dash inside it.
  for (size_t i = 2; i < 8; ++i) put(D4[i], 2);
  s += '}';
  return s;
}

}  // namespace kv
