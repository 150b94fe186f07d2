// The noise generator: uniformly distributed white noise between Low and High
// (16-bit units), from Seed, copied into every channel of the output format.
//
// The sequence restarts from Seed at every start and whenever Seed is
// written, and continues from block to block through the running seed.
// Bounds outside the 16-bit range are held at its ends when they reach the
// kernel.
#pragma once

#include <cstdint>
#include <string>

#include "components/ALCommonGen.h"

namespace kv {

class TALRandomGen : public TALCommonGen {
public:
  using TALCommonGen::TALCommonGen;
  std::string ClassName() const override { return "TALRandomGen"; }

  int32_t Low() const;
  // A Low above High raises High to it.
  void SetLow(int32_t AValue);
  int32_t High() const;
  // A High below Low lowers Low to it.
  void SetHigh(int32_t AValue);
  uint32_t Seed() const;
  // Every write, of the current value too, restarts the running seed.
  void SetSeed(uint32_t AValue);
  uint32_t StateSeed() const;

protected:
  void ResetGenerator(int32_t ABlockSize) override;
  void Generate(TRef<IALAudioBuffer>& ABuffer, bool& ASend, bool& AStop) override;

private:
  int32_t FLow = -20000;
  int32_t FHigh = 20000;
  uint32_t FSeed = 31192;
  uint32_t FStateSeed = 0;
};

}  // namespace kv
