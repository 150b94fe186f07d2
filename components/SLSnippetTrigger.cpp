/*
 * Cuts a continuous real stream into snippets around trigger points, found either by a level scan
 * of the stored history or from triggers arriving on the trigger input. ProcessRealBuffer appends
 * each block to FBuffers and trims the oldest. It then runs LevelScan or ServeWaitingTriggers;
 * both call AssembleSnippet, which copies one snippet out of the history into a pass-local
 * emission list. Emit sends that list only after the scan, and TriggerReceived follows the same
 * assemble-then-emit path, queueing triggers that are too early in FTriggers. StreamStart must
 * reset all of this state, including the scan resume point, before a new stream's positions start
 * again at 0.
 */
#include "components/SLSnippetTrigger.h"

#include <algorithm>
#include <cstring>
#include <mutex>

namespace kv {

// std::call_once keeps the registration to a single call even when pins in several threads
// construct at the same time.
void SLSnippetTriggerInit() {
  static std::once_flag once;
  std::call_once(once, [] {
    OWRegisterStream(IID_IOWSLTriggerDataStream, "IOWSLTriggerDataStream", IID_IOWSLChannelStream);
  });
}

// ---------------------------------------------------------------------------
// Trigger data

TRef<TSLSnippetTriggerData> TSLSnippetTriggerData::Create(bool AWasTriggeredExternally, int64_t ATriggerPosition,
                                                          int32_t ASamplesBefore, int32_t ASampleInBuffer,
                                                          double ALevel, TSLTriggerEdge AEdge) {
  // The constructor is protected and takes no arguments, so each field is filled after
  // construction.
  TRef<TSLSnippetTriggerData> d(new TSLSnippetTriggerData());
  d->FWasTriggeredExternally = AWasTriggeredExternally;
  d->FTriggerPosition = ATriggerPosition;
  d->FSamplesBefore = ASamplesBefore;
  d->FSampleInBuffer = ASampleInBuffer;
  d->FLevel = ALevel;
  d->FEdge = AEdge;
  return d;
}

// Reads through the interface getters, so any ISLSnippetTriggerData implementation can be copied,
// not only this class.
TRef<TSLSnippetTriggerData> TSLSnippetTriggerData::CreateCopy(ISLSnippetTriggerData& AOther) {
  return Create(AOther.GetWasTriggeredExternally(), AOther.GetTriggerPosition(), AOther.GetSamplesBefore(),
                AOther.GetSampleInBuffer(), AOther.GetLevel(), AOther.GetEdge());
}

TRef<ISLData> TSLSnippetTriggerData::MakeCopy() {
  TRef<TSLSnippetTriggerData> copy = CreateCopy(*this);
  copy->AssignData(static_cast<ISLData*>(this));
  return TRef<ISLData>(static_cast<ISLData*>(copy.get()));
}

// ---------------------------------------------------------------------------
// Trigger pins

TOWSLTriggerSourcePin::TOWSLTriggerSourcePin(IOWPinOwner* AOwner, IBasicLock* AOwnerLock,
                                             TOWBasicPinNotificationEvent AOperationEvent)
    : TOWSourcePin(AOwner, std::move(AOperationEvent), -1, nullptr, AOwnerLock) {
  // Called before AddDataType and AddStream so the trigger stream IID is registered whichever pin
  // or component is constructed first.
  SLSnippetTriggerInit();
  AddDataType(IID_IOWSLTriggerDataStream);
  AddStream(IID_IOWSLTriggerDataStream);
}

TOWNotifyResult TOWSLTriggerSourcePin::SendTrigger(bool AWasTriggeredExternally, int64_t APosition,
                                                   int32_t ASamplesBefore, int32_t ASampleInBuffer, double ALevel,
                                                   TSLTriggerEdge AEdge) {
  return Notify(TOWOperationRef(new TOWSLSuppliedTriggerDataOperation(
      Owner(), AWasTriggeredExternally, APosition, ASamplesBefore, ASampleInBuffer, ALevel, AEdge)));
}

TOWSLTriggerSinkPin::TOWSLTriggerSinkPin(IOWPinOwner* AOwner, IBasicLock* AOwnerLock, TOWSLTriggerEvent ATriggerEvent)
    : TOWSinkPin(AOwner,
                 [event = std::move(ATriggerEvent)](TOWPin&, const TGUID&, TOWNotifyState,
                                                    const TOWOperationRef& AOperation) -> TOWNotifyResult {
                   // OWOperationAs yields null for any other operation type, so such operations
                   // and a missing handler both fall through to result 0.
                   auto* op = OWOperationAs<TOWSLSuppliedTriggerDataOperation>(AOperation);
                   if (op && event) {
                     event(op->Sender, op->WasTriggeredExternally, op->TriggerSample, op->SamplesBefore,
                           op->SampleInBuffer, op->Level, op->Edge);
                   }
                   return 0;
                 },
                 AOwnerLock) {
  SLSnippetTriggerInit();
  AddDataType(IID_IOWSLTriggerDataStream);
  AddStream(IID_IOWSLTriggerDataStream);
}

// ---------------------------------------------------------------------------
// Settings

void TSLDataSnippet::Assign(const TSLDataSnippet& AOther) {
  if (&AOther == this) return;
  // Goes through the setters, so a negative SamplesBefore from the source is still clamped to 0
  // here.
  SetSize(AOther.Size());
  SetSamplesBefore(AOther.SamplesBefore());
}

void TSLTrigger::Assign(const TSLTrigger& AOther) {
  if (&AOther == this) return;
  SetLevel(AOther.Level());
  SetEdge(AOther.Edge());
  SetMinimalDistance(AOther.MinimalDistance());
  SetSynchronizeTollerance(AOther.SynchronizeTollerance());
}

// ---------------------------------------------------------------------------
// TSLSnippetTrigger
//
// The settings objects share the component lock, which a writer takes whole
// (input and output side): processing, which holds the output side, reads
// their fields directly.

TSLSnippetTrigger::TSLSnippetTrigger(TLockComponent* AOwner) : TSLCommonRealFilter(AOwner) {
  // The trigger sink uses the input lock while the trigger source uses the component lock;
  // arriving triggers go to TriggerReceived.
  FTriggerInputPin = std::make_unique<TOWSLTriggerSinkPin>(
      this, FInputLock.get(),
      [this](IOWPinOwner* ASender, bool AExternal, int64_t ASample, int32_t ABefore, int32_t AInBuffer, double ALevel,
             TSLTriggerEdge AEdge) { TriggerReceived(ASender, AExternal, ASample, ABefore, AInBuffer, ALevel, AEdge); });
  FTriggerOutputPin = std::make_unique<TOWSLTriggerSourcePin>(
      this, FLock.get(),
      [this](TOWPin& APin, const TGUID& ADataTypeID, TOWNotifyState AState, const TOWOperationRef& AOperation) {
        return OutputPinOperation(APin, ADataTypeID, AOperation, AState);
      });
  FTriggerOutputPin->AddFunctionSource(*FTriggerInputPin);
  FSnippet = std::make_unique<TSLDataSnippet>(this, FLock);
  FTrigger = std::make_unique<TSLTrigger>(this, FLock);
}

TSLSnippetTrigger::~TSLSnippetTrigger() {
  if (FTriggerInputPin) FTriggerInputPin->DisconnectAll();
  if (FTriggerOutputPin) FTriggerOutputPin->DisconnectAll();
}

void TSLSnippetTrigger::BeforeDestruction() {
  // Both trigger pins are disconnected before the base class tears down, so no linked pin delivers
  // a trigger into a component that is half destroyed.
  FTriggerInputPin->DisconnectAll();
  FTriggerOutputPin->DisconnectAll();
  TSLCommonRealFilter::BeforeDestruction();
}

TSLTriggerEvent TSLSnippetTrigger::OnTriggered() const {
  // Returns a copy taken under FEventMutex, so Emit can call the handler with no mutex held while
  // SetOnTriggered replaces it.
  std::lock_guard<std::mutex> g(FEventMutex);
  return FOnTriggered;
}

void TSLSnippetTrigger::SetOnTriggered(TSLTriggerEvent AValue) {
  // The write section is taken before the mutex; if it cannot be entered the handler stays
  // unchanged.
  TLockSection section = TLockSection::Write(*FLock);
  if (!section) return;
  std::lock_guard<std::mutex> g(FEventMutex);
  FOnTriggered = std::move(AValue);
}

int64_t TSLSnippetTrigger::StartSample() const {
  TLockSection section = TLockSection::Read(*FLock);
  return FStartSample;
}

int64_t TSLSnippetTrigger::LastTriggerPosition() const {
  TLockSection section = TLockSection::Read(*FLock);
  return FLastTriggerTotalPosition;
}

TRef<TSLSnippetTriggerData> TSLSnippetTrigger::TriggerMetadata() const {
  TLockSection section = TLockSection::Read(*FLock);
  return FTriggerMetadata;
}

void TSLSnippetTrigger::StreamStart() {
  TSLCommonRealFilter::StreamStart();
  // If the output write section cannot be entered, the previous stream's history, queue and scan
  // resume point are kept.
  TLockSection section = TLockSection::Write(*FOutputLock);
  if (!section) return;
  FStartSample = 0;
  FSnippetStartSample = 0;
  FLastTriggerTotalPosition = 0;
  FWasExternallyTriggered = false;
  FExternalLevel = 0.0;
  FExternalEdge = teRising;
  FTriggerMetadata = nullptr;
  FWasDetected = false;
  FBuffers.clear();
  FCollectedSamples = 0;
  FTriggers.clear();
  // A default TScanResume is not Valid, so the first scan of the new stream starts from the oldest
  // sample.
  FScanResume = TScanResume{};
}

void TSLSnippetTrigger::ProcessRealBuffer(const TRef<ISLRealBuffer>& AIn, TRef<ISLRealBuffer>& AOut,
                                          bool AOutputConnected, bool& ASubmit) {
  (void)AOut;
  (void)AOutputConnected;
  const int64_t n = AIn ? int64_t(AIn->GetSize()) : 0;
  // While disabled, only the position counter advances, so positions still match the stream once
  // it is enabled again; ASubmit is left as the caller set it.
  if (!FEnabled.load()) {
    FStartSample += n;
    return;
  }
  ASubmit = false;  // the block itself never leaves
  // Even an empty block is stored with its start position before the early return.
  FBuffers.push_back(TTriggerBufferWrapper{AIn, FStartSample});
  FStartSample += n;
  if (n == 0) return;
  FCollectedSamples += n;

  const int64_t size = FSnippet->FSize;
  const int64_t tolerance = FTrigger->FSynchronizeTollerance;
  if (FCollectedSamples > size) {
    const int64_t oldest = int64_t(FBuffers.front().Buffer->GetSize());
    // Example with Size 1024 and tolerance 50, blocks of 1024: at 52 blocks (53248 samples), 52224
    // remain without the oldest, which exceeds 51200, and 52 > 50, so it goes; at 51 blocks it
    // stays.
    if (size * tolerance < FCollectedSamples - oldest && int64_t(FBuffers.size()) > tolerance) {
      FBuffers.pop_front();
      FCollectedSamples -= oldest;
    }
  }

  TEmissions emissions = TakeEmissions();
  // With a linked trigger input only queued triggers produce snippets; the level scan runs only
  // once the history holds more than Size samples.
  if (FTriggerInputPin->IsConnected()) ServeWaitingTriggers(emissions);
  else if (FCollectedSamples > size) LevelScan(emissions);
  Emit(emissions);
  ReturnEmissions(emissions);
}

TSLSnippetTrigger::TEmissions TSLSnippetTrigger::TakeEmissions() {
  TEmissions r;
  // The swap hands the spare list's capacity to this pass; a nested pass finds the spare already
  // taken and starts with a fresh list.
  r.swap(FSpareEmissions);  // empty when a pass further up the stack holds it
  r.clear();
  return r;
}

void TSLSnippetTrigger::ReturnEmissions(TEmissions& AEmissions) {
  AEmissions.clear();  // lets the snippets go
  // Keeps whichever list has the larger capacity for the next pass.
  if (AEmissions.capacity() > FSpareEmissions.capacity()) FSpareEmissions.swap(AEmissions);
}

// The scan answers as a pass over the whole history from its oldest sample
// would, but goes on where the previous block's pass stopped.  That is the
// same: with MinimalDistance + SamplesBefore >= 0 every accepted trigger lies
// after the last one, so the last trigger position only grows; a sample
// examined before was then either no crossing (a property of it and its
// predecessor alone) or not beyond the last trigger + distance, which stays
// so.  Its history index only falls as old blocks go, so a sample too close
// to the start to be tested stays untested.  Whenever those premises may not
// hold (other settings, a trigger position set from the trigger input, a
// negative distance) the pass starts from the oldest sample again.
void TSLSnippetTrigger::LevelScan(TEmissions& AOut) {
  const int64_t size = FSnippet->FSize;
  const int64_t before = FSnippet->FSamplesBefore;
  const double level = FTrigger->FLevel;
  const bool rising = FTrigger->FEdge == teRising;
  const int64_t distance = FTrigger->FMinimalDistance;
  // The last sample whose snippet lies wholly in the history.
  const int64_t last = FCollectedSamples - (size - before);

  TScanResume& r = FScanResume;
  const bool resume = r.Valid && r.Size == size && r.Before == before && r.Distance == distance &&
                      std::memcmp(&r.Level, &level, sizeof level) == 0 && r.Rising == rising &&
                      r.LastTrigger == FLastTriggerTotalPosition && r.Detected == FWasDetected &&
                      distance + before >= 0;
  r.Valid = false;  // until this pass is over

  // History index and block of the first sample to examine.
  int64_t i = 0;
  size_t b = 0;
  int64_t k0 = 0;
  bool prev = false;
  if (resume) {
    // Example: blocks of 100 starting at 0, 100 and 200 with Next 150 skip block 0, leaving b 1,
    // k0 50 and i 150.
    for (; b < FBuffers.size(); ++b) {
      const int64_t n = int64_t(FBuffers[b].Buffer->GetSize());
      const int64_t s0 = FBuffers[b].StartSample;
      if (s0 + n <= r.Next) {
        i += n;
        continue;
      }
      k0 = std::max<int64_t>(0, r.Next - s0);
      break;
    }
    i += k0;
    // A sample with a predecessor in the history follows the last one examined.
    if (i > 0) prev = r.Prev;
  }

  int64_t next = r.Next;
  bool done = false;
  for (; b < FBuffers.size() && !done; ++b, k0 = 0) {
    const TRef<ISLRealBuffer> block = FBuffers[b].Buffer;  // AssembleSnippet walks the list too
    const double* x = block->Read();
    const int64_t n = int64_t(block->GetSize());
    int64_t p = FBuffers[b].StartSample + k0;
    for (int64_t k = k0; k < n; ++k, ++p) {
      const bool above = x[k] > level;
      // A sample needs more than SamplesBefore samples ahead of it in the history; the first
      // sample of a full pass is never tested because it has no predecessor.
      if (i > before) {
        const bool crossing = rising ? (above && !prev) : (!above && prev);
        // Example: last trigger 1000, distance 100, SamplesBefore 512: the next crossing is
        // accepted from position 1613 on.
        if (crossing && (!FWasDetected || p > FLastTriggerTotalPosition + distance + before)) {
          FLastTriggerTotalPosition = p;
          FWasDetected = true;
          // The index checks guarantee the whole snippet lies in the history, so this assembly
          // always yields an emission.
          AssembleSnippet(AOut);
        }
      }
      prev = above;
      next = p + 1;
      // Samples beyond last are left unexamined; next points at them, and a resumed pass picks
      // them up once later blocks complete their snippets.
      if (i >= last) {
        done = true;
        break;
      }
      ++i;
    }
  }

  // Recording the settings and trigger state lets the next pass detect any change and rescan from
  // the oldest sample.
  r.Valid = true;
  r.Next = next;
  r.Prev = prev;
  r.Size = size;
  r.Before = before;
  r.Distance = distance;
  r.Level = level;
  r.Rising = rising;
  r.LastTrigger = FLastTriggerTotalPosition;
  r.Detected = FWasDetected;
}

void TSLSnippetTrigger::ServeWaitingTriggers(TEmissions& AOut) {
  const int64_t before = FSnippet->FSamplesBefore;
  int64_t served = -1;
  for (size_t k = 0; k < FTriggers.size(); ++k) {
    const TRef<TSLSnippetTriggerData> entry = FTriggers[k];
    // FStartSample is one past the newest received sample, so this compares the trigger with the
    // newest position minus SamplesBefore.
    if (entry->TriggerPosition() < FStartSample - before) {
      FLastTriggerTotalPosition = entry->TriggerPosition();
      FWasExternallyTriggered = true;
      FExternalLevel = entry->Level();
      FExternalEdge = entry->Edge();
      AssembleSnippet(AOut);
      served = int64_t(k);
    }
  }
  // Removes queue entries from the front through the last served index.
  for (int64_t k = 0; k <= served; ++k) FTriggers.pop_front();
}

void TSLSnippetTrigger::AssembleSnippet(TEmissions& AOut) {
  const int64_t size = FSnippet->FSize;
  const int32_t before = FSnippet->FSamplesBefore;
  // A Size below 1 produces no snippet and leaves the trigger state as it is.
  if (size < 1) return;
  const int64_t start = FLastTriggerTotalPosition - before;
  TRef<TSLRealBuffer> snippet = TSLRealBuffer::CreateSize(uint32_t(size));
  double* dst = snippet->Write();
  int64_t copied = 0;
  for (const TTriggerBufferWrapper& w : FBuffers) {
    const int64_t n = int64_t(w.Buffer->GetSize());
    int64_t from = 0;
    if (copied == 0) {
      // Until the first sample is copied, blocks are skipped until the one containing start is
      // found; after that, following blocks are copied from their beginning.
      if (start < w.StartSample || start >= w.StartSample + n) continue;
      from = start - w.StartSample;
    }
    // Example: blocks of 400 at 0, 400 and 800, start 700, Size 300: 100 samples come from block 1
    // at offset 300, then 200 from block 2.
    const int64_t take = std::min(n - from, size - copied);
    if (take > 0) std::memcpy(dst + copied, w.Buffer->Read() + from, size_t(take) * sizeof(double));
    copied += take;
    if (copied == size) break;
  }
  // On a short copy nothing is emitted, and FSnippetStartSample and FTriggerMetadata keep their
  // previous values.
  if (copied < size) return;  // the history does not hold the whole snippet

  FSnippetStartSample = start;
  const bool external = FWasExternallyTriggered;
  // The trigger sample sits at index SamplesBefore within the snippet, so that value is given both
  // as SamplesBefore and as SampleInBuffer.
  FTriggerMetadata = TSLSnippetTriggerData::Create(external, FLastTriggerTotalPosition, before, before,
                                                   external ? FExternalLevel : FTrigger->FLevel,
                                                   external ? FExternalEdge : FTrigger->FEdge);
  AOut.push_back(TEmission{TRef<ISLRealBuffer>(snippet.get()), FTriggerMetadata, external, FLastTriggerTotalPosition,
                           before, FTrigger->FLevel, FTrigger->FEdge});
}

void TSLSnippetTrigger::Emit(TEmissions& AEmissions) {
  if (AEmissions.empty()) return;
  // The handler is fetched once for the whole list, so a handler replaced during these calls takes
  // effect on the next pass.
  const TSLTriggerEvent event = OnTriggered();
  for (TEmission& e : AEmissions) {
    // For each emission the snippet leaves first, then the trigger announcement, then the handler
    // call.
    FOutputPin->SubmitBuffer(TRef<ISLData>(e.Snippet));
    FTriggerOutputPin->SendTrigger(e.External, e.Position, e.SamplesBefore, e.SamplesBefore, e.Level, e.Edge);
    if (event) {
      ExecuteUnlockAll(*FOutputLock, [&] { ExecuteUnlockAll(*FInputLock, [&] { event(this, e.Metadata); }); });
    }
  }
}

void TSLSnippetTrigger::TriggerReceived(IOWPinOwner* ASender, bool AWasTriggeredExternally, int64_t ATriggerSample,
                                        int32_t ASamplesBefore, int32_t ASampleInBuffer, double ALevel,
                                        TSLTriggerEdge AEdge) {
  (void)ASender;
  // Taken whole under the output write lock, so this cannot interleave with ProcessRealBuffer's
  // work on the history.
  TLockSection section = TLockSection::Write(*FOutputLock);
  if (!section) return;
  const int64_t size = FSnippet->FSize;
  const int64_t before = FSnippet->FSamplesBefore;
  TRef<TSLSnippetTriggerData> entry = TSLSnippetTriggerData::Create(AWasTriggeredExternally, ATriggerSample,
                                                                    ASamplesBefore, ASampleInBuffer, ALevel, AEdge);
  TEmissions emissions = TakeEmissions();
  // A trigger is served at once only when the history already holds more than Size samples and the
  // trigger is no later than the newest position minus SamplesBefore; otherwise it waits in
  // FTriggers for later blocks.
  if (FCollectedSamples > size && ATriggerSample <= FStartSample - before) {
    FLastTriggerTotalPosition = ATriggerSample;
    FWasExternallyTriggered = true;
    FExternalLevel = ALevel;
    FExternalEdge = AEdge;
    AssembleSnippet(emissions);
    if (!FTriggers.empty()) FTriggers.pop_front();
  } else {
    FTriggers.push_back(entry);
  }
  Emit(emissions);
  ReturnEmissions(emissions);
}

}  // namespace kv
