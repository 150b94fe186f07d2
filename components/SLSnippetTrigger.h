// Snippet trigger: cuts a continuous real stream into short snippets aligned
// on a trigger point, for a waveform display.
//
// The received blocks are kept as a history (never passed on).  Without a
// linked trigger input, each block scans the history for crossings of
// Trigger.Level in the direction of Trigger.Edge (strictly above counts as
// above), going on where the previous block's scan stopped, which takes the
// triggers a scan of the whole history from its oldest sample would take; a
// crossing is taken when it is the first of the stream or lies more than
// MinimalDistance + SamplesBefore samples after the last one, and only where
// the whole snippet lies in the history.  With a linked trigger input, the
// trigger points come from there instead.  Each accepted trigger sends a
// snippet of Snippet.Size samples whose index SamplesBefore is the trigger
// sample, announces the trigger on TriggerOutputPin and calls OnTriggered.
// Positions count samples from the stream start (64-bit).
//
// The history is trimmed by at most one block per block received: the oldest
// block goes only when more than Size * SynchronizeTollerance samples and at
// least SynchronizeTollerance blocks stay.
//
// Blocks and external triggers are handled under the output lock; snippets,
// triggers and OnTriggered leave after the history has been scanned, with
// the trigger's locks released.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "data/SLCommonFilter.h"
#include "data/SLData.h"

namespace kv {

inline constexpr TGUID IID_IOWSLTriggerDataStream = TGUID::Parse("{449D861E-3D0C-4816-B8DA-3C05865F88B4}");
inline constexpr TGUID IID_ISLSnippetTriggerData = TGUID::Parse("{6A14D745-D64B-4525-93BB-17EBEAF9C2E8}");

// Registers the trigger stream with the pin framework (once; later calls do
// nothing).  The trigger pins call it as well.
void SLSnippetTriggerInit();

enum TSLTriggerEdge : uint8_t { teRising, teFalling };

class TSLSnippetTriggerData;

class ISLSnippetTriggerData : public virtual ISLData {
public:
  virtual TSLSnippetTriggerData* GetObject() = 0;
  virtual bool GetWasTriggeredExternally() = 0;
  virtual int64_t GetTriggerPosition() = 0;
  virtual int32_t GetSamplesBefore() = 0;
  virtual int32_t GetSampleInBuffer() = 0;
  virtual double GetLevel() = 0;
  virtual TSLTriggerEdge GetEdge() = 0;
};

// Description of one trigger and its snippet.
class TSLSnippetTriggerData : public TSLData, public virtual ISLSnippetTriggerData {
public:
  static TRef<TSLSnippetTriggerData> Create(bool AWasTriggeredExternally, int64_t ATriggerPosition,
                                            int32_t ASamplesBefore, int32_t ASampleInBuffer, double ALevel,
                                            TSLTriggerEdge AEdge);
  static TRef<TSLSnippetTriggerData> CreateCopy(ISLSnippetTriggerData& AOther);
  TRef<ISLData> MakeCopy() override;

  TSLSnippetTriggerData* GetObject() override { return this; }
  bool GetWasTriggeredExternally() override { return FWasTriggeredExternally; }
  int64_t GetTriggerPosition() override { return FTriggerPosition; }
  int32_t GetSamplesBefore() override { return FSamplesBefore; }
  int32_t GetSampleInBuffer() override { return FSampleInBuffer; }
  double GetLevel() override { return FLevel; }
  TSLTriggerEdge GetEdge() override { return FEdge; }

  bool WasTriggeredExternally() const { return FWasTriggeredExternally; }
  int64_t TriggerPosition() const { return FTriggerPosition; }
  int32_t SamplesBefore() const { return FSamplesBefore; }
  int32_t SampleInBuffer() const { return FSampleInBuffer; }
  double Level() const { return FLevel; }
  TSLTriggerEdge Edge() const { return FEdge; }

protected:
  TSLSnippetTriggerData() = default;

private:
  bool FWasTriggeredExternally = false;
  int64_t FTriggerPosition = 0;
  int32_t FSamplesBefore = 0;
  int32_t FSampleInBuffer = 0;
  double FLevel = 0.0;
  TSLTriggerEdge FEdge = teRising;
};

// The trigger operation of the trigger stream.
class TOWSLSuppliedTriggerDataOperation : public TOWSuppliedOperation {
public:
  TOWSLSuppliedTriggerDataOperation(IOWPinOwner* ASender, bool AWasTriggeredExternally, int64_t ATriggerSample,
                                    int32_t ASamplesBefore, int32_t ASampleInBuffer, double ALevel,
                                    TSLTriggerEdge AEdge)
      : Sender(ASender),
        TriggerSample(ATriggerSample),
        SamplesBefore(ASamplesBefore),
        SampleInBuffer(ASampleInBuffer),
        Level(ALevel),
        Edge(AEdge),
        WasTriggeredExternally(AWasTriggeredExternally) {}
  IOWPinOwner* Sender;  // the sending component
  int64_t TriggerSample;
  int32_t SamplesBefore;
  int32_t SampleInBuffer;
  double Level;
  TSLTriggerEdge Edge;
  bool WasTriggeredExternally;
};

using TOWSLTriggerEvent =
    std::function<void(IOWPinOwner* ASender, bool AWasTriggeredExternally, int64_t ATriggerSample,
                       int32_t ASamplesBefore, int32_t ASampleInBuffer, double ALevel, TSLTriggerEdge AEdge)>;

class TOWSLTriggerSourcePin : public TOWSourcePin {
public:
  TOWSLTriggerSourcePin(IOWPinOwner* AOwner, IBasicLock* AOwnerLock, TOWBasicPinNotificationEvent AOperationEvent);
  // Delivers one trigger operation (Sender: the owning component) to every
  // linked trigger sink, in the caller's thread.
  TOWNotifyResult SendTrigger(bool AWasTriggeredExternally, int64_t APosition, int32_t ASamplesBefore,
                              int32_t ASampleInBuffer, double ALevel, TSLTriggerEdge AEdge);
};

class TOWSLTriggerSinkPin : public TOWSinkPin {
public:
  // ATriggerEvent is called for each arriving trigger operation; other
  // operations are ignored.
  TOWSLTriggerSinkPin(IOWPinOwner* AOwner, IBasicLock* AOwnerLock, TOWSLTriggerEvent ATriggerEvent);
};

class TSLDataSnippet : public TLockPersistent {
public:
  using TLockPersistent::TLockPersistent;
  int32_t Size() const { return LockedGet(*FLock, FSize); }
  void SetSize(int32_t AValue) { SetProperty(FSize, AValue); }
  int32_t SamplesBefore() const { return LockedGet(*FLock, FSamplesBefore); }
  // Values below 0 become 0.
  void SetSamplesBefore(int32_t AValue) { SetProperty(FSamplesBefore, AValue < 0 ? 0 : AValue); }
  void Assign(const TSLDataSnippet& AOther);

private:
  friend class TSLSnippetTrigger;
  int32_t FSize = 1024;
  int32_t FSamplesBefore = 512;
};

class TSLTrigger : public TLockPersistent {
public:
  using TLockPersistent::TLockPersistent;
  double Level() const { return LockedGet(*FLock, FLevel); }
  void SetLevel(double AValue) { SetProperty(FLevel, AValue); }
  TSLTriggerEdge Edge() const { return LockedGet(*FLock, FEdge); }
  void SetEdge(TSLTriggerEdge AValue) { SetProperty(FEdge, AValue); }
  int32_t MinimalDistance() const { return LockedGet(*FLock, FMinimalDistance); }
  void SetMinimalDistance(int32_t AValue) { SetProperty(FMinimalDistance, AValue); }
  int32_t SynchronizeTollerance() const { return LockedGet(*FLock, FSynchronizeTollerance); }
  void SetSynchronizeTollerance(int32_t AValue) { SetProperty(FSynchronizeTollerance, AValue); }
  void Assign(const TSLTrigger& AOther);

private:
  friend class TSLSnippetTrigger;
  double FLevel = 0.0;
  TSLTriggerEdge FEdge = teRising;
  int32_t FMinimalDistance = 100;
  int32_t FSynchronizeTollerance = 50;
};

class TSLSnippetTrigger;
using TSLTriggerEvent =
    std::function<void(TSLSnippetTrigger* ASender, const TRef<TSLSnippetTriggerData>& ATriggerData)>;

class TSLSnippetTrigger : public TSLCommonRealFilter {
public:
  explicit TSLSnippetTrigger(TLockComponent* AOwner);
  ~TSLSnippetTrigger() override;
  std::string ClassName() const override { return "TSLSnippetTrigger"; }

  TOWSLTriggerSinkPin& TriggerInputPin() noexcept { return *FTriggerInputPin; }
  TOWSLTriggerSourcePin& TriggerOutputPin() noexcept { return *FTriggerOutputPin; }
  TSLDataSnippet& Snippet() noexcept { return *FSnippet; }
  void SetSnippet(const TSLDataSnippet& AValue) { FSnippet->Assign(AValue); }
  TSLTrigger& Trigger() noexcept { return *FTrigger; }
  void SetTrigger(const TSLTrigger& AValue) { FTrigger->Assign(AValue); }
  TSLTriggerEvent OnTriggered() const;
  void SetOnTriggered(TSLTriggerEvent AValue);

  // Samples received since the stream start.
  int64_t StartSample() const;
  // Position of the last accepted trigger.
  int64_t LastTriggerPosition() const;
  // Description of the last snippet sent (empty before the first).
  TRef<TSLSnippetTriggerData> TriggerMetadata() const;

protected:
  void BeforeDestruction() override;
  void StreamStart() override;
  void ProcessRealBuffer(const TRef<ISLRealBuffer>& AIn, TRef<ISLRealBuffer>& AOut, bool AOutputConnected,
                         bool& ASubmit) override;
  void TriggerReceived(IOWPinOwner* ASender, bool AWasTriggeredExternally, int64_t ATriggerSample,
                       int32_t ASamplesBefore, int32_t ASampleInBuffer, double ALevel, TSLTriggerEdge AEdge);

private:
  struct TTriggerBufferWrapper {
    TRef<ISLRealBuffer> Buffer;
    int64_t StartSample = 0;
  };
  // What one accepted trigger sends, once the scan is over.
  struct TEmission {
    TRef<ISLRealBuffer> Snippet;
    TRef<TSLSnippetTriggerData> Metadata;
    bool External = false;
    int64_t Position = 0;
    int32_t SamplesBefore = 0;
    double Level = 0.0;
    TSLTriggerEdge Edge = teRising;
  };
  using TEmissions = std::vector<TEmission>;

  void LevelScan(TEmissions& AOut);
  void ServeWaitingTriggers(TEmissions& AOut);
  void AssembleSnippet(TEmissions& AOut);
  void Emit(TEmissions& AEmissions);
  // A list for one pass's emissions (the spare one when it is free) and its
  // return, emptied, after the pass.
  TEmissions TakeEmissions();
  void ReturnEmissions(TEmissions& AEmissions);

  std::unique_ptr<TOWSLTriggerSinkPin> FTriggerInputPin;
  std::unique_ptr<TOWSLTriggerSourcePin> FTriggerOutputPin;
  std::unique_ptr<TSLDataSnippet> FSnippet;
  std::unique_ptr<TSLTrigger> FTrigger;
  mutable std::mutex FEventMutex;
  TSLTriggerEvent FOnTriggered;
  int64_t FStartSample = 0;
  int64_t FSnippetStartSample = 0;
  int64_t FLastTriggerTotalPosition = 0;
  bool FWasExternallyTriggered = false;
  double FExternalLevel = 0.0;
  TSLTriggerEdge FExternalEdge = teRising;
  TRef<TSLSnippetTriggerData> FTriggerMetadata;
  bool FWasDetected = false;
  int64_t FCollectedSamples = 0;
  std::deque<TRef<TSLSnippetTriggerData>> FTriggers;
  std::deque<TTriggerBufferWrapper> FBuffers;
  // Where the level scan goes on: the samples before Next were examined
  // under these settings and this trigger state; Prev is whether the last
  // of them was above the level.
  struct TScanResume {
    bool Valid = false;
    int64_t Next = 0;
    bool Prev = false;
    int64_t Size = 0, Before = 0, Distance = 0;
    double Level = 0.0;
    bool Rising = true;
    int64_t LastTrigger = 0;
    bool Detected = false;
  };
  TScanResume FScanResume;
  // Under the output lock: the emission list kept between passes.
  TEmissions FSpareEmissions;
};

}  // namespace kv
