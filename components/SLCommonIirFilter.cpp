/*
 * Filters each real block through an ippsIIR_64f state and manages that state's life cycle. The
 * state is freed on destruction and rebuilt by RecreateState after a sample-rate change. Each
 * stream start is compared with the previous one to decide whether ClearHistory drops the warming
 * history. With no state, or when the kernel reports an error, the input block goes on unfiltered.
 */
#include "components/SLCommonIirFilter.h"

#include "data/ALStreamTypes.h"

namespace kv {

TSLCommonIirFilter::TSLCommonIirFilter(TLockComponent* AOwner) : TSLCommonRealFilter(AOwner) {}

TSLCommonIirFilter::~TSLCommonIirFilter() { FreeState(); }

void TSLCommonIirFilter::BeforeDestruction() {
  // Unlinked, worker joined and stop section held first: no block can reach
  // the state once it is freed.
  TSLCommonRealFilter::BeforeDestruction();
  FreeState();
}

// Returns early on null, so calling it from both BeforeDestruction and the destructor frees the
// state only once.
void TSLCommonIirFilter::FreeState() noexcept {
  if (!FState) return;
  // Any exception from the free is swallowed so this noexcept function cannot throw; FState is
  // cleared either way.
  try {
    ippsIIRFree_64f(FState);
  } catch (...) {
  }
  FState = nullptr;
}

bool TSLCommonIirFilter::HasState() const {
  TLockSection section = TLockSection::Read(*FLock);
  return FState != nullptr;
}

void TSLCommonIirFilter::SetFilterDesignInfo(const std::vector<std::string>& AValue) {
  TLockSection section = TLockSection::Write(*FLock);
  if (!FDesignInfo) return;
  FDesignInfo->clear();
  for (const std::string& line : AValue) FDesignInfo->push_back(line);
}

void TSLCommonIirFilter::SetSampleRate(double AValue) {
  TSLCommonRealFilter::SetSampleRate(AValue);
  RecreateState();
}

TOWNotifyResult TSLCommonIirFilter::ProcessOperation(TOWPin& APin, const TGUID& ADataTypeID,
                                                     const TOWOperationRef& AOperation, TOWNotifyState AFlags) {
  if (auto* start = OWOperationAs<TOWStartSampleRateOperation>(AOperation)) {
    TLockSection section = TLockSection::Write(*FLock);
    if (section) {
      const auto* wave = dynamic_cast<TOWStartWaveOperation*>(start);
      // A start without a width keeps the width last seen.
      const uint32_t bits = wave ? wave->WaveFormat.Format.wBitsPerSample : FStreamBits;
      // The first start (FStreamRate 0) never clears. For example, 44100 Hz at 16 bits followed by
      // 48000 Hz at 16 bits clears, while a repeated 44100 Hz at 16 bits keeps the history.
      if (FStreamRate != 0.0 && (start->SampleRate != FStreamRate || bits != FStreamBits)) ClearHistory();
      FStreamRate = start->SampleRate;
      FStreamBits = bits;
    }
  }
  return TSLCommonRealFilter::ProcessOperation(APin, ADataTypeID, AOperation, AFlags);
}

void TSLCommonIirFilter::ProcessRealData(const TRef<ISLRealBuffer>& AIn, TRef<ISLRealBuffer>& AOut, bool& ASubmit) {
  (void)ASubmit;
  if (!FState || !AIn || !AOut) {
    AOut = AIn;
    return;
  }
  const IppStatus status = ippsIIR_64f(AIn->Read(), AOut->Write(), int(AOut->GetSize()), FState);
  // On a kernel error AOut is replaced by AIn, so the unfiltered block is passed on and ASubmit
  // stays untouched.
  if (status != ippStsNoErr) AOut = AIn;
}

}  // namespace kv
