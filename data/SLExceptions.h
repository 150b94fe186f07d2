// Exceptions raised by the data layer.
#pragma once

#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>

namespace kv {

class ERangeError : public std::out_of_range {
public:
  using std::out_of_range::out_of_range;
};
// A broken contract (nil argument, index outside a removal, ...).
class EAssertionFailed : public std::logic_error {
public:
  using std::logic_error::logic_error;
};
// An object does not offer the interface a cast asked for.
class EIntfCastError : public std::runtime_error {
public:
  EIntfCastError() : std::runtime_error("Interface not supported") {}
};
class EAbstractError : public std::logic_error {
public:
  EAbstractError() : std::logic_error("Abstract Error") {}
};
class EDivByZero : public std::runtime_error {
public:
  EDivByZero() : std::runtime_error("Division by zero") {}
};
class EIntOverflow : public std::runtime_error {
public:
  EIntOverflow() : std::runtime_error("Integer overflow") {}
};
class EOutOfMemory : public std::runtime_error {
public:
  EOutOfMemory() : std::runtime_error("Out of memory") {}
};

// "<text> = %u" with the value as an unsigned 32-bit number.
inline std::string FormatRangeMessage(const char* AText, int64_t AValue) {
  char b[96];
  std::snprintf(b, sizeof b, "%s = %u", AText, static_cast<unsigned>(static_cast<uint32_t>(AValue)));
  return b;
}
[[noreturn]] inline void RaiseIndexError(int64_t AIndex) { throw ERangeError(FormatRangeMessage("Index out of range", AIndex)); }
[[noreturn]] inline void RaiseChannelError(int64_t AChannel) { throw ERangeError(FormatRangeMessage("Channel out of range", AChannel)); }
[[noreturn]] inline void RaiseRowError(int64_t ARow) { throw ERangeError(FormatRangeMessage("Row out of range", ARow)); }
[[noreturn]] inline void RaiseColumnError(int64_t ACol) { throw ERangeError(FormatRangeMessage("Column out of range", ACol)); }

inline void KvAssert(bool ACondition, const char* AUnit) {
  if (!ACondition) throw EAssertionFailed(std::string("Echec de l'assertion (") + AUnit + ")");
}

}  // namespace kv
