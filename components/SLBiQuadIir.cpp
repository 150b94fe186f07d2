#include "components/SLBiQuadIir.h"

namespace kv {

// ---------------------------------------------------------------------------
// TSLBiQuads
//
// A change is signalled after the list's lock is left: the rebuild takes the
// filter's whole lock, input side first.

TSLBiQuads::TSLBiQuads(TLockComponent* AOwner, TRef<IChangeNotifyLock> ALock, TChangeProc AOnChange)
    : TLockPersistent(AOwner, std::move(ALock), std::move(AOnChange)) {}

int32_t TSLBiQuads::Count() const {
  TLockSection section = TLockSection::Read(*FLock);
  return int32_t(FValues.size() / 6);
}

void TSLBiQuads::SetCount(int32_t AValue) {
  if (AValue < 0) AValue = 0;
  TLockSection section = TLockSection::Write(*FLock);
  if (!section) return;
  FValues.resize(size_t(AValue) * 6, 0.0);
}

double TSLBiQuads::GetBItem(int32_t AQuadIndex, int32_t ATapIndex) const {
  TLockSection section = TLockSection::Read(*FLock);
  return FValues[size_t(6 * AQuadIndex + ATapIndex)];
}

double TSLBiQuads::GetAItem(int32_t AQuadIndex, int32_t ATapIndex) const {
  TLockSection section = TLockSection::Read(*FLock);
  return FValues[size_t(6 * AQuadIndex + 3 + ATapIndex)];
}

void TSLBiQuads::SetBItem(int32_t AQuadIndex, int32_t ATapIndex, double AValue) {
  TLockSection section = TLockSection::Write(*FLock);
  if (!section) return;
  FValues[size_t(6 * AQuadIndex + ATapIndex)] = AValue;
}

void TSLBiQuads::SetAItem(int32_t AQuadIndex, int32_t ATapIndex, double AValue) {
  TLockSection section = TLockSection::Write(*FLock);
  if (!section) return;
  FValues[size_t(6 * AQuadIndex + 3 + ATapIndex)] = AValue;
}

void TSLBiQuads::SignalChange() {
  bool deliver;
  {
    TLockSection section = TLockSection::Write(*FLock);
    deliver = FUpdateCounter <= 0;
    if (!deliver) FChanged = true;
  }
  if (deliver) Changed();
}

void TSLBiQuads::Add(double AB0, double AB1, double AB2, double AA0, double AA1, double AA2) {
  {
    TLockSection section = TLockSection::Write(*FLock);
    if (!section) return;
    FValues.insert(FValues.end(), {AB0, AB1, AB2, AA0, AA1, AA2});
  }
  SignalChange();
}

void TSLBiQuads::Clear() {
  {
    TLockSection section = TLockSection::Write(*FLock);
    if (!section) return;
    FValues.clear();
  }
  SignalChange();
}

void TSLBiQuads::Assign(const TSLBiQuads& ASource) {
  const std::vector<double> values = ASource.Values();
  Clear();
  {
    TLockSection section = TLockSection::Write(*FLock);
    if (!section) return;
    FValues = values;
  }
  SignalChange();
}

void TSLBiQuads::BeginUpdate() {
  TLockSection section = TLockSection::Write(*FLock);
  if (!section) return;
  ++FUpdateCounter;
}

void TSLBiQuads::EndUpdate() {
  bool deliver = false;
  {
    TLockSection section = TLockSection::Write(*FLock);
    if (!section) return;
    if (FUpdateCounter > 0) --FUpdateCounter;
    if (FUpdateCounter == 0 && FChanged) {
      FChanged = false;
      deliver = true;
    }
  }
  if (deliver) Changed();
}

std::vector<double> TSLBiQuads::Values() const {
  TLockSection section = TLockSection::Read(*FLock);
  return FValues;
}

void TSLBiQuads::SetValues(const std::vector<double>& AValues) {
  {
    TLockSection section = TLockSection::Write(*FLock);
    if (!section) return;
    FValues.assign(AValues.begin(), AValues.begin() + ptrdiff_t(AValues.size() / 6 * 6));
  }
  SignalChange();
}

// ---------------------------------------------------------------------------
// TSLBiQuadIir

TSLBiQuadIir::TSLBiQuadIir(TLockComponent* AOwner) : TSLCommonIirFilter(AOwner) {
  FBiQuads = std::make_unique<TSLBiQuads>(this, FOutputLock, [this] { RecreateState(); });
  RecreateState();
}

TSLBiQuadIir::~TSLBiQuadIir() = default;

void TSLBiQuadIir::RecreateState() {
  TLockSection section = TLockSection::Write(*FLock);
  if (!section) return;
  FreeState();
  const std::vector<double>& values = FBiQuads->ValuesLocked();
  const int32_t count = int32_t(values.size() / 6);
  if (count > 0) {
    IppsIIRState_64f* state = nullptr;
    IppStatus status;
    try {
      status = ippsIIRInitAlloc_BiQuad_64f(&state, values.data(), count, nullptr);
    } catch (...) {
      status = IppStatus(-2);  // counts as a failed set-up
    }
    if (status == ippStsNoErr) {
      FState = state;
    } else if (state && status != ippStsDivByZeroErr) {
      // A set-up that failed and still handed out a block (a refused
      // section's block is released by the kernel itself).
      try {
        ippsIIRFree_64f(state);
      } catch (...) {
      }
    }
  }
  if (FState && FDelayBuffer) {
    // Warm the new state with the history (of its old length); the replay's
    // output is dropped.  The history is read from a copy: the ring update
    // of the replay writes into it.
    TRef<ISLRealBuffer> history(TSLRealBuffer::CreateCopy(FDelayBuffer));
    TRef<ISLRealBuffer> out = FDelayOutBuffer;
    bool submit = true;
    ProcessRealData(history, out, submit);
  }
  if (!FState) return;
  const uint32_t length = uint32_t(count / 2);
  if (FDelayBuffer && FDelayBuffer->GetSize() == length) return;
  FDelayBuffer = TRef<ISLRealBuffer>(TSLRealBuffer::CreateValue(0.0, length));
  FDelayOutBuffer = TRef<ISLRealBuffer>(TSLRealBuffer::CreateValue(0.0, length));
  FDelayBufferFilledSize = 0;
}

void TSLBiQuadIir::ClearHistory() {
  TLockSection section = TLockSection::Write(*FLock);
  if (!section || !FDelayBuffer) return;
  const uint32_t length = FDelayBuffer->GetSize();
  FDelayBuffer = TRef<ISLRealBuffer>(TSLRealBuffer::CreateValue(0.0, length));
  FDelayBufferFilledSize = 0;
}

void TSLBiQuadIir::UpdateHistory(const TRef<ISLRealBuffer>& AIn) {
  if (!FDelayBuffer || !AIn) return;
  const int32_t b = int32_t(AIn->GetSize());
  const int32_t c = int32_t(FDelayBuffer->GetSize());
  if (c == 0 || b == 0) return;
  const TRef<ISLDataBuffer> history(FDelayBuffer);
  if (b > c) {
    AIn->CopySamplesTo(b - c, history, 0, c);
    FDelayBufferFilledSize = c;
    return;
  }
  const int32_t f = FDelayBufferFilledSize;
  if (f + b > c) {
    AIn->CopySamplesTo(0, history, f, c - f);
    AIn->CopySamplesTo(c - f, history, 0, b - (c - f));
    FDelayBufferFilledSize = f + b - c;
  } else {
    AIn->CopySamplesTo(0, history, f, b);
    FDelayBufferFilledSize = f + b;
  }
}

void TSLBiQuadIir::ProcessRealData(const TRef<ISLRealBuffer>& AIn, TRef<ISLRealBuffer>& AOut, bool& ASubmit) {
  UpdateHistory(AIn);
  TSLCommonIirFilter::ProcessRealData(AIn, AOut, ASubmit);
}

}  // namespace kv
