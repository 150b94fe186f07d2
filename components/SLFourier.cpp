#include "components/SLFourier.h"

namespace kv {

TSLFourierComponent::TSLFourierComponent(TLockComponent* AOwner) : TSLBasicThreadedFilter(AOwner) {}

TSLFourierBaseComponent::TSLFourierBaseComponent(TLockComponent* AOwner) : TSLFourierComponent(AOwner) {}
TSLFourierBaseComponent::~TSLFourierBaseComponent() = default;
bool TSLFourierBaseComponent::SetAlpha(double AValue) { return SetProperty(FAlpha, AValue); }
TSLFrequencyEvent TSLFourierBaseComponent::OnFrequencyResult() const { return {}; }
void TSLFourierBaseComponent::SetOnFrequencyResult(TSLFrequencyEvent) {}
void TSLFourierBaseComponent::BeforeDestruction() { TSLFourierComponent::BeforeDestruction(); }
bool TSLFourierBaseComponent::ProcessSuppliedOperation(const TOWOperationRef&) { return false; }
bool TSLFourierBaseComponent::ProcessBuffer(const TRef<ISLDataBuffer>&) { return false; }
void TSLFourierBaseComponent::StreamStop() { TSLFourierComponent::StreamStop(); }
TOWNotifyResult TSLFourierBaseComponent::OutputPinOperation(TOWPin&, const TGUID&, const TOWOperationRef&,
                                                            TOWNotifyState) { return 0; }
void TSLFourierBaseComponent::ResetTransform() {}
void TSLFourierBaseComponent::ClearGathering() noexcept {}
void TSLFourierBaseComponent::FailSetUp() noexcept {}

TSLFourierBase::TSLFourierBase(TLockComponent* AOwner) : TSLFourierBaseComponent(AOwner) {}
TSLFourierBase::~TSLFourierBase() = default;
bool TSLFourierBase::SetWindowType(TSLExtendedWindowType AValue) { return SetProperty(FWindowType, AValue); }
bool TSLFourierBase::SetNumberTerms(uint32_t AValue) { return SetProperty(FNumberTerms, AValue); }
bool TSLFourierBase::SetOrder(int32_t AValue) { return SetProperty(FOrder, AValue); }
bool TSLFourierBase::SetNormalization(TSLFourierNormalization AValue) { return SetProperty(FNormalize, AValue); }
TOWNotifyResult TSLFourierBase::ProcessOperation(TOWPin&, const TGUID&, const TOWOperationRef&, TOWNotifyState) {
  return 0;
}
void TSLFourierBase::CreateFFTSpec() {}
void TSLFourierBase::CheckOrderChange() {}
void TSLFourierBase::ProcessFFT() {}
void TSLFourierBase::ResetTransform() {}
void TSLFourierBase::FreeFFTSpec() {}
void TSLFourierBase::TransformFrame(void*, POWRealComplex, int32_t) {}
void TSLFourierBase::ProcessSpectrum(const TRef<ISLComplexBuffer>&) {}
void TSLFourierBase::ApplyWindow(void*, int32_t) {}
void TSLFourierBase::InitStream(bool) {}
void TSLFourierBase::SetUpFrame(int32_t) {}

TSLFourier::TSLFourier(TLockComponent* AOwner) : TSLFourierBase(AOwner) {}

}  // namespace kv
