// 128-bit identifiers of stream interfaces and pin-framework types, written and
// parsed in the registry form "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}".
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kv {

struct TGUID {
  uint32_t D1 = 0;
  uint16_t D2 = 0;
  uint16_t D3 = 0;
  std::array<uint8_t, 8> D4{};

  // Strict parse of "{8-4-4-4-12}" hex digits (either case).  False, with AResult
  // untouched, on any other text.
  static constexpr bool TryParse(std::string_view AText, TGUID& AResult) noexcept {
    if (AText.size() != 38 || AText.front() != '{' || AText.back() != '}') return false;
    constexpr size_t Dashes[] = {9, 14, 19, 24};
    for (size_t d : Dashes) {
      if (AText[d] != '-') return false;
    }
    uint8_t bytes[16] = {};
    size_t n = 0;
    for (size_t i = 1; i < 37; ++i) {
      if (i == 9 || i == 14 || i == 19 || i == 24) continue;
      int hi = HexValue(AText[i]);
      int lo = HexValue(AText[i + 1]);
      if (hi < 0 || lo < 0) return false;
      bytes[n++] = static_cast<uint8_t>(hi * 16 + lo);
      ++i;
    }
    TGUID g;
    g.D1 = (uint32_t(bytes[0]) << 24) | (uint32_t(bytes[1]) << 16) | (uint32_t(bytes[2]) << 8) |
           uint32_t(bytes[3]);
    g.D2 = static_cast<uint16_t>((bytes[4] << 8) | bytes[5]);
    g.D3 = static_cast<uint16_t>((bytes[6] << 8) | bytes[7]);
    for (size_t i = 0; i < 8; ++i) g.D4[i] = bytes[8 + i];
    AResult = g;
    return true;
  }

  // Parse that raises std::invalid_argument on malformed text.  In a constant
  // expression a malformed literal fails to compile.
  static constexpr TGUID Parse(std::string_view AText) {
    TGUID g;
    if (!TryParse(AText, g)) throw std::invalid_argument("Invalid GUID text");
    return g;
  }

  constexpr bool IsNull() const noexcept { return *this == TGUID{}; }

  // Upper-case registry form with braces.
  std::string ToString() const;

  friend constexpr bool operator==(const TGUID&, const TGUID&) noexcept = default;
  friend constexpr std::strong_ordering operator<=>(const TGUID&, const TGUID&) noexcept = default;

private:
  static constexpr int HexValue(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
};

struct TGUIDHash {
  size_t operator()(const TGUID& g) const noexcept {
    uint64_t h = (uint64_t(g.D1) << 32) ^ (uint64_t(g.D2) << 16) ^ g.D3;
    for (uint8_t b : g.D4) h = h * 1099511628211ull ^ b;
    return static_cast<size_t>(h);
  }
};

}  // namespace kv
