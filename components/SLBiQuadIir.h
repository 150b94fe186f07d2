// Biquad IIR filter: a cascade of second-order sections given by their
// coefficients (fixed data: nothing here designs them).
//
// TSLBiQuads holds six values per section, B0 B1 B2 A0 A1 A2 (numerator,
// then denominator), and shares the filter's output lock.  Add, Clear,
// Assign and a closing EndUpdate rebuild the filter's state at once; Count,
// SetBItem and SetAItem change the values without a rebuild.
//
// TSLBiQuadIir keeps the last (sections div 2) input samples as a short ring
// and replays them into every newly built state, so a rebuilt filter starts
// warmed by the recent input instead of from rest; a stream of another rate
// or width starts from a clean (zero) history, that is from rest.  A section
// with A0 or B0 zero, or no section at all, leaves the filter without a
// state: blocks then pass unfiltered.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "components/SLCommonIirFilter.h"

namespace kv {

class TSLBiQuads : public TLockPersistent {
public:
  TSLBiQuads(TLockComponent* AOwner, TRef<IChangeNotifyLock> ALock, TChangeProc AOnChange);

  int32_t Count() const;
  // Resizes to AValue sections (new values 0); no rebuild.
  void SetCount(int32_t AValue);
  double GetBItem(int32_t AQuadIndex, int32_t ATapIndex) const;
  double GetAItem(int32_t AQuadIndex, int32_t ATapIndex) const;
  void SetBItem(int32_t AQuadIndex, int32_t ATapIndex, double AValue);
  void SetAItem(int32_t AQuadIndex, int32_t ATapIndex, double AValue);
  void Add(double AB0, double AB1, double AB2, double AA0, double AA1, double AA2);
  void Clear();
  void Assign(const TSLBiQuads& ASource);
  void BeginUpdate();
  void EndUpdate();

  // Six values per section, B0 B1 B2 A0 A1 A2.
  std::vector<double> Values() const;
  // The stored form: the values are replaced by whole sections of six
  // (a trailing part of a section is dropped), then one change is signalled.
  void SetValues(const std::vector<double>& AValues);

  // The values as they are, for the owner's kernel set-up (under the lock).
  const std::vector<double>& ValuesLocked() const noexcept { return FValues; }

private:
  void SignalChange();

  std::vector<double> FValues;
  bool FChanged = false;
  int32_t FUpdateCounter = 0;
};

class TSLBiQuadIir : public TSLCommonIirFilter {
public:
  explicit TSLBiQuadIir(TLockComponent* AOwner);
  ~TSLBiQuadIir() override;
  std::string ClassName() const override { return "TSLBiQuadIir"; }

  TSLBiQuads& BiQuads() noexcept { return *FBiQuads; }
  void SetBiQuads(const TSLBiQuads& AValue) { FBiQuads->Assign(AValue); }

protected:
  void ProcessRealData(const TRef<ISLRealBuffer>& AIn, TRef<ISLRealBuffer>& AOut, bool& ASubmit) override;
  void RecreateState() override;
  void ClearHistory() override;

private:
  void UpdateHistory(const TRef<ISLRealBuffer>& AIn);

  std::unique_ptr<TSLBiQuads> FBiQuads;
  TRef<ISLRealBuffer> FDelayBuffer;     // input history (a ring)
  TRef<ISLRealBuffer> FDelayOutBuffer;  // scratch output of the replay
  int32_t FDelayBufferFilledSize = 0;   // write position of the ring
};

}  // namespace kv
