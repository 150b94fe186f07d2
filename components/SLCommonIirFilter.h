// IIR filter component base: a real filter that runs each block through a
// biquad-cascade kernel state (ippsIIR_64f) and passes it on.  Without a
// state, or when the kernel refuses a block, the block passes unfiltered.
//
// Every stream start rebuilds the state (RecreateState, supplied by the
// derived class), so each stream begins from a fresh state.  A start whose
// sample rate or sample width (the width a wave start carries) differs from
// the previous stream's first drops the input history (ClearHistory): samples
// of another scale or rate must not warm the new state.  The state is
// replaced under the component lock and used under the output lock, so no
// block is filtered while it changes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "data/SLCommonFilter.h"
#include "kernels/ipps.h"

namespace kv {

class TSLCommonIirFilter : public TSLCommonRealFilter {
public:
  explicit TSLCommonIirFilter(TLockComponent* AOwner);
  ~TSLCommonIirFilter() override;
  std::string ClassName() const override { return "TSLCommonIirFilter"; }

  // True while a kernel state exists.
  bool HasState() const;
  // The stored design notes: kept only while the filter is being designed,
  // otherwise read and dropped.
  void SetFilterDesignInfo(const std::vector<std::string>& AValue);

protected:
  void BeforeDestruction() override;
  void SetSampleRate(double AValue) override;
  void ProcessRealData(const TRef<ISLRealBuffer>& AIn, TRef<ISLRealBuffer>& AOut, bool& ASubmit) override;
  TOWNotifyResult ProcessOperation(TOWPin& APin, const TGUID& ADataTypeID, const TOWOperationRef& AOperation,
                                   TOWNotifyState AFlags) override;
  virtual void RecreateState() = 0;
  // Forgets the input history kept for warming a rebuilt state (none here).
  virtual void ClearHistory() {}
  // Frees FState (if any) and clears it.
  void FreeState() noexcept;

  IppsIIRState_64f* FState = nullptr;
  // Format of the last stream started: its rate (0 before the first start)
  // and its sample width (0 while no start has carried one).
  double FStreamRate = 0.0;
  uint32_t FStreamBits = 0;
  std::unique_ptr<std::vector<std::string>> FDesignInfo;  // design time only
};

}  // namespace kv
