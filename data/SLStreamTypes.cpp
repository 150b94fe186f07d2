/*
 * Builds the pin layer for sample buffers. Source pins wrap buffers or single values in operations
 * and route each one to linked handlers by the streams those handlers implement, and sink pins
 * declare which buffer streams they accept. Converters sit between pins of different stream types
 * and rebuild each delivered buffer in the output type. A mutex-guarded registry maps stream ids
 * to sample sizes and buffer factories. SLRegisterStreamTypes, run once, registers the streams
 * with their parents, send routines, buffer factories and converters.
 */
#include "data/SLStreamTypes.h"

#include <atomic>
#include <climits>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <type_traits>

namespace kv {

// ---------------------------------------------------------------------------
// Operations.

namespace {
// Gives the size in items of a delivered buffer, used as the operation's sample count. Null data,
// or data without a buffer interface, counts as 1.
int32_t SampleCountOf(const TRef<ISLData>& ABuffer) {
  if (ISLDataBuffer* b = ABuffer ? ABuffer->DataBufferIntf() : nullptr) return int32_t(b->GetSize());
  return 1;
}
// Counts the pair by the size of its first buffer; an empty pair, or a null first buffer, counts
// as 1.
int32_t PairCountOf(const TRef<ILPBufferPair>& APair) {
  if (APair && APair->GetCount() > 0) {
    if (auto b = APair->GetBuffer(0)) return int32_t(b->GetSize());
  }
  return 1;
}
}  // namespace

TOWSuppliedBufferOperation::TOWSuppliedBufferOperation(const TRef<ISLData>& ABuffer)
    : TOWSLDataOperation(ABuffer, SampleCountOf(ABuffer)) {}

TOWSuppliedBufferPairOperation::TOWSuppliedBufferPairOperation(const TRef<ILPBufferPair>& APair)
    : TOWSLPairOperation(APair, PairCountOf(APair)) {}

// Null for operations that carry no data object.
TRef<ISLData> SLOperationData(const TOWOperationRef& AOperation) {
  if (auto* op = OWOperationAs<TOWSLDataOperation>(AOperation)) return op->Value;
  return nullptr;
}

// ---------------------------------------------------------------------------
// Default send routine.

TOWNotifyResult SLStreamSendFunction(TOWPin& AHandler, const TGUID& ADataTypeID,
                                     const TOWOperationRef& AOperation, TOWNotifyState AState) {
  // New-link notifications are not forwarded. A start operation sent to a handler that implements
  // the real stream is re-sent as a new operation with its rate divided by 8, so 48000 becomes
  // 6000. A handler that implements the integer stream but not the real one gets the rate divided
  // by 4. In any other case only handlers of the generic stream get the operation, unchanged; the
  // rest get nothing and 0 is returned.
  if (AState & nsNewLink) return 0;
  if (auto* start = OWOperationAs<TOWStartSampleRateOperation>(AOperation)) {
    if (AHandler.Implements(IID_IOWSLRealStream)) {
      return AHandler.Dispatch(ADataTypeID, TOWOperationRef(new TOWStartSampleRateOperation(start->SampleRate / 8)),
                               AState);
    }
    if (AHandler.Implements(IID_IOWSLIntegerStream)) {
      return AHandler.Dispatch(ADataTypeID, TOWOperationRef(new TOWStartSampleRateOperation(start->SampleRate / 4)),
                               AState);
    }
  }
  if (AHandler.Implements(IID_IOWSLGenericStream)) return AHandler.Dispatch(ADataTypeID, AOperation, AState);
  return 0;
}

// ---------------------------------------------------------------------------
// Source pins.

TSLOWSourcePin::TSLOWSourcePin(IOWPinOwner* AOwner, IBasicLock* AOwnerLock, IBasicLock* AInputOwnerLock,
                               bool ACanClock, TOWBasicPinNotificationEvent AOperationEvent,
                               int32_t AMaxConnections, TOWPinEvent AOnConnect)
    : TOWSourcePin(AOwner, std::move(AOperationEvent), AMaxConnections, AInputOwnerLock, AOwnerLock),
      FOnConnect(std::move(AOnConnect)) {
  // Every SL source pin offers the generic stream. Clock deliveries get their own routine only
  // when ACanClock is set, and universal-stream deliveries go through NotificationGeneric.
  AddStream(IID_IOWSLGenericStream);
  if (ACanClock) {
    AddDataType(IID_IOWClockStream, &TSLOWSourcePin::NotificationClock);
  }
  AddDataType(IID_IOWSLUniversalStream, GenericRoutine());
}

TSLOWSourcePin::~TSLOWSourcePin() {
  // Unlink while the submit routines (bound to this pin) are still whole.
  ShutDown();
}

// The lambda binds this pin, and NotificationGeneric calls the virtual NotificationOther, so a
// subclass's override is reached even through routines registered by a base constructor.
TOWSubmit TSLOWSourcePin::GenericRoutine() {
  return [this](TOWPin& AHandler, const TGUID& ADataTypeID, const TOWOperationRef& AOperation,
                TOWNotifyState AState) { return NotificationGeneric(AHandler, ADataTypeID, AOperation, AState); };
}

// Any exception from the delivery is swallowed and reported as 0, the same result a handler may
// return. Callers therefore cannot tell a failed delivery from one nobody took.
TOWNotifyResult TSLOWSourcePin::SubmitBuffer(const TRef<ISLData>& ABuffer) {
  try {
    return Notify(TOWOperationRef(new TOWSuppliedBufferOperation(ABuffer)));
  } catch (...) {
    return 0;
  }
}

TOWNotifyResult TSLOWSourcePin::Stop() { return Notify(TOWOperationRef(new TOWStopOperation())); }
TOWNotifyResult TSLOWSourcePin::EndStop() { return Notify(TOWOperationRef(new TOWEndStopOperation())); }
TOWNotifyResult TSLOWSourcePin::FileEndNoStop() {
  return Notify(TOWOperationRef(new TOWFileEndNoStopOperation()));
}

// The connect event is copied under FSection and called after the lock is released, so the handler
// runs without FSection held and after the base class has made the link.
void TSLOWSourcePin::IntConnect(TOWPin& AOther) {
  TOWSourcePin::IntConnect(AOther);
  TOWPinEvent ev;
  {
    std::lock_guard<std::mutex> g(FSection);
    ev = FOnConnect;
  }
  if (ev) ev(*this);
}

// With a name attribute the default names are replaced: given the attribute Signal, OutputPin
// becomes Signal and RawOutputPin becomes RawSignal. Other names, or an empty attribute, are left
// alone.
void TSLOWSourcePin::AdjustShortName(std::string& AName) const {
  const std::string n = NameAttribute();
  if (n.empty()) return;
  if (AName == "OutputPin") AName = n;
  else if (AName == "RawOutputPin") AName = "Raw" + n;
}

// Handlers of the generic or data stream take the operation unchanged. For the rest
// NotificationOther decides, and at this level it returns 0.
TOWNotifyResult TSLOWSourcePin::NotificationGeneric(TOWPin& AHandler, const TGUID& ADataTypeID,
                                                    const TOWOperationRef& AOperation, TOWNotifyState AState) {
  if (AState & nsNewLink) return 0;
  if (AHandler.Implements(IID_IOWSLGenericStream) || AHandler.Implements(IID_IOWDataStream)) {
    return AHandler.Dispatch(ADataTypeID, AOperation, AState);
  }
  return NotificationOther(AHandler, ADataTypeID, AOperation, AState);
}

// Forwards the operation only to clock handlers, discards the handler's result and always returns
// 0.
TOWNotifyResult TSLOWSourcePin::NotificationClock(TOWPin& AHandler, const TGUID& ADataTypeID,
                                                  const TOWOperationRef& AOperation, TOWNotifyState AState) {
  if (AHandler.Implements(IID_IOWClockStream)) AHandler.Dispatch(ADataTypeID, AOperation, AState);
  return 0;
}

TOWNotifyResult TSLOWSourcePin::NotificationOther(TOWPin&, const TGUID&, const TOWOperationRef&, TOWNotifyState) {
  return 0;
}

// Clockable pins always register the clock routine and pass -1 as AMaxConnections.
TSLOWClockableSourcePin::TSLOWClockableSourcePin(IOWPinOwner* AOwner, IBasicLock* AOwnerLock,
                                                 IBasicLock* AInputOwnerLock,
                                                 TOWBasicPinNotificationEvent AOperationEvent,
                                                 TOWPinEvent AOnConnect)
    : TSLOWSourcePin(AOwner, AOwnerLock, AInputOwnerLock, true, std::move(AOperationEvent), -1,
                     std::move(AOnConnect)) {}

// Routes AID through NotificationGeneric; AImplements decides only whether the pin also lists AID
// among its streams.
void TSLOWClockableSourcePin::DeclareType(const TGUID& AID, bool AImplements) {
  AddDataType(AID, GenericRoutine());
  if (AImplements) AddStream(AID);
}

// The typed sources differ only in the buffer stream each declares on top of the clockable pin's
// types.
#define KV_TYPED_SOURCE(NAME, GUID)                                                                       \
  NAME::NAME(IOWPinOwner* AOwner, IBasicLock* AOwnerLock, IBasicLock* AInputOwnerLock,                    \
             TOWBasicPinNotificationEvent AOperationEvent, TOWPinEvent AOnConnect)                        \
      : TSLOWClockableSourcePin(AOwner, AOwnerLock, AInputOwnerLock, std::move(AOperationEvent),          \
                                std::move(AOnConnect)) {                                                  \
    DeclareType(GUID);                                                                                    \
  }
KV_TYPED_SOURCE(TSLOWBinarySourcePin, IID_IOWSLBinaryStream)
KV_TYPED_SOURCE(TSLOWIntegerSourcePin, IID_IOWSLIntegerStream)
KV_TYPED_SOURCE(TSLOWComplexSourcePin, IID_IOWSLComplexStream)
KV_TYPED_SOURCE(TSLOWRealMatrixSourcePin, IID_IOWSLRealMatrixStream)
#undef KV_TYPED_SOURCE

namespace {
// Last sample of a delivered real buffer; false when there is none.
bool LastSample(const TOWOperationRef& AOperation, double& AValue) {
  TRef<ISLData> data = SLOperationData(AOperation);
  auto buf = data.As<ISLRealBuffer>();
  if (!buf) return false;
  const uint32_t n = buf->GetSize();
  if (n == 0) return false;
  // The index n - 1 is reached only when n is at least 1, so it is never negative.
  AValue = buf->GetItem(int32_t(n - 1));
  return true;
}
}  // namespace

TSLOWRealSourcePin::TSLOWRealSourcePin(IOWPinOwner* AOwner, IBasicLock* AOwnerLock, IBasicLock* AInputOwnerLock,
                                       TOWBasicPinNotificationEvent AOperationEvent, TOWPinEvent AOnConnect)
    : TSLOWClockableSourcePin(AOwner, AOwnerLock, AInputOwnerLock, std::move(AOperationEvent),
                              std::move(AOnConnect)) {
  // In this form, float and real deliveries become single values through NotificationSingle, and
  // the SL real stream is declared as a routed stream.
  AddDataType(IID_IOWFloatStream, &TSLOWRealSourcePin::NotificationSingle);
  AddDataType(IID_IOWRealStream, &TSLOWRealSourcePin::NotificationSingle);
  DeclareType(IID_IOWSLRealStream);
}

TSLOWRealSourcePin::TSLOWRealSourcePin(IOWPinOwner* AOwner, IBasicLock* AOwnerLock, IBasicLock* AInputOwnerLock,
                                       TOWBasicPinNotificationEvent AOperationEvent, bool AUseFloat,
                                       TOWPinEvent AOnConnect)
    : TSLOWClockableSourcePin(AOwner, AOwnerLock, AInputOwnerLock, std::move(AOperationEvent),
                              std::move(AOnConnect)) {
  // In this form, float and real are routed through NotificationGeneric without being listed as
  // streams. With AUseFloat, their data types are added a second time with NotificationSingle.
  DeclareType(IID_IOWFloatStream, false);
  DeclareType(IID_IOWRealStream, false);
  if (AUseFloat) {
    AddDataType(IID_IOWRealStream, &TSLOWRealSourcePin::NotificationSingle);
    AddDataType(IID_IOWFloatStream, &TSLOWRealSourcePin::NotificationSingle);
  }
  DeclareType(IID_IOWSLRealStream);
}

// Only supplied operations that carry a non-empty real buffer produce output: the last sample,
// sent as a double to real handlers, otherwise as a float to float handlers. For example, the
// buffer {0.5, 1.25} sends 1.25. Handler results are discarded and 0 is returned.
TOWNotifyResult TSLOWRealSourcePin::NotificationSingle(TOWPin& AHandler, const TGUID& ADataTypeID,
                                                       const TOWOperationRef& AOperation, TOWNotifyState AState) {
  if (AState & nsNewLink) return 0;
  if (!AOperation || !AOperation->IsType<TOWSuppliedOperation>()) return 0;
  double v = 0.0;
  if (!LastSample(AOperation, v)) return 0;  // an empty buffer has no last sample: nothing is sent
  if (AHandler.Implements(IID_IOWRealStream)) {
    AHandler.Dispatch(ADataTypeID, TOWOperationRef(new TOWRealSuppliedOperation(v)), AState);
  } else if (AHandler.Implements(IID_IOWFloatStream)) {
    AHandler.Dispatch(ADataTypeID, TOWOperationRef(new TOWSingleSuppliedOperation(float(v))), AState);
  }
  return 0;
}

TSLOWComboRealSourcePin::TSLOWComboRealSourcePin(IOWPinOwner* AOwner, IBasicLock* AOwnerLock,
                                                 IBasicLock* AInputOwnerLock,
                                                 TOWBasicPinNotificationEvent AOperationEvent,
                                                 TOWPinEvent AOnConnect)
    : TSLOWRealSourcePin(AOwner, AOwnerLock, AInputOwnerLock, std::move(AOperationEvent), std::move(AOnConnect)) {
  // Drops every data type the real source pin constructor registered, so this pin routes only the
  // set below. All value types go through NotificationGeneric, whose fallback is the
  // NotificationOther override; the clock has its own routine.
  ClearDataTypes();
  AddDataType(IID_IOWClockStream, &TSLOWSourcePin::NotificationClock);
  AddDataType(IID_IOWSLUniversalStream, GenericRoutine());
  AddDataType(IID_IOWFloatStream, GenericRoutine());
  AddDataType(IID_IOWRealStream, GenericRoutine());
  AddDataType(IID_IOWSLRealStream, GenericRoutine());
  // Real and float are also listed as streams.
  AddStream(IID_IOWRealStream);
  AddStream(IID_IOWFloatStream);
}

TOWNotifyResult TSLOWComboRealSourcePin::SubmitFloat(float AValue) {
  return Notify(TOWOperationRef(new TOWSingleSuppliedOperation(AValue)));
}

TOWNotifyResult TSLOWComboRealSourcePin::SubmitReal(double AValue) {
  return Notify(TOWOperationRef(new TOWRealSuppliedOperation(AValue)));
}

// Reached for handlers that are not of the generic or data stream. Supplied single values pass
// through unchanged. Supplied buffers become their last sample, a double for real handlers and a
// float for float handlers, and an empty buffer sends nothing. Operations that are not supplied
// operations pass unchanged to real or float handlers.
TOWNotifyResult TSLOWComboRealSourcePin::NotificationOther(TOWPin& AHandler, const TGUID& ADataTypeID,
                                                           const TOWOperationRef& AOperation,
                                                           TOWNotifyState AState) {
  if (AOperation && AOperation->IsType<TOWSuppliedOperation>()) {
    double v = 0.0;
    if (OWOperationAs<TOWRealSuppliedOperation>(AOperation) ||
        OWOperationAs<TOWSingleSuppliedOperation>(AOperation)) {
      // Already a single value: passed on as it is.
    } else {
      if (!LastSample(AOperation, v)) return 0;
      if (AHandler.Implements(IID_IOWRealStream)) {
        return AHandler.Dispatch(ADataTypeID, TOWOperationRef(new TOWRealSuppliedOperation(v)), AState);
      }
      if (AHandler.Implements(IID_IOWFloatStream)) {
        return AHandler.Dispatch(ADataTypeID, TOWOperationRef(new TOWSingleSuppliedOperation(float(v))), AState);
      }
      return 0;
    }
  }
  if (AHandler.Implements(IID_IOWRealStream) || AHandler.Implements(IID_IOWFloatStream)) {
    return AHandler.Dispatch(ADataTypeID, AOperation, AState);
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Sink pins.

TSLOWSinkPin::TSLOWSinkPin(IOWPinOwner* AOwner, IBasicLock* AOwnerLock, TOWBasicPinNotificationEvent AOperationEvent,
                           TOWPinEvent AOnConnect, TOWPinEvent AOnDisconnect)
    : TOWSinkPin(AOwner, std::move(AOperationEvent), AOwnerLock, 1),
      FOnConnect(std::move(AOnConnect)),
      FOnDisconnect(std::move(AOnDisconnect)) {
  SetIgnoreUpstream(true);
  // Every SL sink accepts the generic stream and routes universal-stream deliveries through
  // NotificationGeneric.
  AddStream(IID_IOWSLGenericStream);
  AddDataType(IID_IOWSLUniversalStream, &TSLOWSinkPin::NotificationGeneric);
}

// ShutDown runs while this sink's routines are still whole.
TSLOWSinkPin::~TSLOWSinkPin() { ShutDown(); }

void TSLOWSinkPin::DeclareType(const TGUID& AID, bool AImplements) {
  AddDataType(AID, &TSLOWSinkPin::NotificationGeneric);
  if (AImplements) AddStream(AID);
}

// Sends a pump operation carrying ASender through this sink's links.
TOWNotifyResult TSLOWSinkPin::MasterPump(TOWPumpObject ASender) {
  return Notify(TOWOperationRef(new TOWMasterPumpOperation(ASender)));
}

// The base class makes the link first; the connect event runs after it.
void TSLOWSinkPin::IntConnect(TOWPin& AOther) {
  TOWSinkPin::IntConnect(AOther);
  if (FOnConnect) FOnConnect(*this);
}

// The disconnect event runs after the base class has removed the link.
void TSLOWSinkPin::IntDisconnected(TOWPin& AOther) {
  TOWSinkPin::IntDisconnected(AOther);
  if (FOnDisconnect) FOnDisconnect(*this);
}

// With a name attribute Signal, InputPin becomes Signal and RawInputPin becomes RawSignal. Other
// names, or an empty attribute, are left alone.
void TSLOWSinkPin::AdjustShortName(std::string& AName) const {
  const std::string n = NameAttribute();
  if (n.empty()) return;
  if (AName == "InputPin") AName = n;
  else if (AName == "RawInputPin") AName = "Raw" + n;
}

// Only handlers of the generic stream receive the operation; new-link notifications and all other
// handlers yield 0.
TOWNotifyResult TSLOWSinkPin::NotificationGeneric(TOWPin& AHandler, const TGUID& ADataTypeID,
                                                  const TOWOperationRef& AOperation, TOWNotifyState AState) {
  if (AState & nsNewLink) return 0;
  if (AHandler.Implements(IID_IOWSLGenericStream)) return AHandler.Dispatch(ADataTypeID, AOperation, AState);
  return 0;
}

// Sink constructors chain, each adding its types on top of its parent's.
#define KV_SL_SINK_CTOR(NAME, PARENT)                                                                   \
  NAME::NAME(IOWPinOwner* AOwner, IBasicLock* AOwnerLock, TOWBasicPinNotificationEvent AOperationEvent, \
             TOWPinEvent AOnConnect, TOWPinEvent AOnDisconnect)                                         \
      : PARENT(AOwner, AOwnerLock, std::move(AOperationEvent), std::move(AOnConnect), std::move(AOnDisconnect))

KV_SL_SINK_CTOR(TSLOWIntegerSinkPin, TSLOWSinkPin) { DeclareType(IID_IOWSLIntegerStream); }
KV_SL_SINK_CTOR(TSLOWRealSinkPin, TSLOWSinkPin) { DeclareType(IID_IOWSLRealStream); }
KV_SL_SINK_CTOR(TSLOWComboRealSinkPin, TSLOWRealSinkPin) {
  DeclareType(IID_IOWFloatStream);
  DeclareType(IID_IOWRealStream);
}
KV_SL_SINK_CTOR(TSLOWComboRealIntSinkPin, TSLOWComboRealSinkPin) {
  DeclareType(IID_IOWSLIntegerStream);
  DeclareType(IID_IOWIntegerStream);
}
// With its parents, this sink declares the SL real, float, real, SL integer, integer, paired and
// complex streams. The real complex stream is only listed as a stream, with no routine of its own.
KV_SL_SINK_CTOR(TSLOWComboRealIntComplexPairedSinkPin, TSLOWComboRealIntSinkPin) {
  DeclareType(IID_IOWSLPairedStream);
  DeclareType(IID_IOWSLComplexStream);
  AddStream(IID_IOWRealComplexStream);
}
KV_SL_SINK_CTOR(TSLOWComplexSinkPin, TSLOWSinkPin) { DeclareType(IID_IOWSLComplexStream); }
KV_SL_SINK_CTOR(TSLOWRealComplexSinkPin, TSLOWSinkPin) {
  DeclareType(IID_IOWSLRealStream);
  DeclareType(IID_IOWSLComplexStream);
}
KV_SL_SINK_CTOR(TSLOWBinarySinkPin, TSLOWSinkPin) { DeclareType(IID_IOWSLBinaryStream); }
KV_SL_SINK_CTOR(TSLOWRealMatrixSinkPin, TSLOWSinkPin) { DeclareType(IID_IOWSLRealMatrixStream); }
#undef KV_SL_SINK_CTOR

// ---------------------------------------------------------------------------
// Stream-type registry.

namespace {
// Guards every read and write of the registry vector.
std::mutex GRegistryMutex;
std::vector<TSLOWStreamTypeEntry>& Registry() {
  // Allocated once and never deleted, so the registry stays usable by code that runs during static
  // destruction.
  static auto* r = new std::vector<TSLOWStreamTypeEntry>();
  return *r;
}
}  // namespace

// An id already present keeps its first sample size and gets the new create and update functions.
// A new id is appended, so entries keep registration order.
void SLRegisterStreamType(const TGUID& AID, int32_t ASampleSize, TSLOWCreateBufferFunction ACreateFunction,
                          TSLOWUpdateBufferFunction AUpdateFunction) {
  std::lock_guard<std::mutex> g(GRegistryMutex);
  for (auto& e : Registry()) {
    if (e.ID == AID) {
      e.CreateFunction = std::move(ACreateFunction);
      e.UpdateFunction = std::move(AUpdateFunction);
      return;
    }
  }
  Registry().push_back({AID, ASampleSize, std::move(ACreateFunction), std::move(AUpdateFunction)});
}

// Returns a copy taken under the lock, so callers can iterate without holding it.
std::vector<TSLOWStreamTypeEntry> SLStreamTypeEntries() {
  std::lock_guard<std::mutex> g(GRegistryMutex);
  return Registry();
}

// Returns the entry for AID, or null when the id was never registered.
const TSLOWStreamTypeEntry* SLFindStreamType(const TGUID& AID) {
  std::lock_guard<std::mutex> g(GRegistryMutex);
  for (auto& e : Registry()) {
    if (e.ID == AID) return &e;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// Converters.

TSLOWBufferConverter::~TSLOWBufferConverter() {
  // Both pins are unlinked first and then released; either pin may be missing.
  if (FInput) FInput->DisconnectAll();
  if (FOutput) FOutput->DisconnectAll();
  FInput.reset();
  FOutput.reset();
}

// Every input delivery, whatever its pin, type or state, goes to InputOperation.
TOWBasicPinNotificationEvent TSLOWBufferConverter::InputHandler() {
  return [this](TOWPin&, const TGUID&, TOWNotifyState, const TOWOperationRef& AOperation) {
    return InputOperation(AOperation);
  };
}

// Buffer deliveries are rebuilt by Convert and sent as new buffer operations; any other operation
// goes to the output as it is. An exception from Convert leaves this method, so nothing is sent
// for that buffer.
TOWNotifyResult TSLOWBufferConverter::InputOperation(const TOWOperationRef& AOperation) {
  if (AOperation && AOperation->IsType<TOWSuppliedBufferOperation>()) {
    TRef<ISLData> out = Convert(SLOperationData(AOperation));
    return FOutput->Notify(TOWOperationRef(new TOWSuppliedBufferOperation(out)));
  }
  return FOutput->Notify(AOperation);
}

namespace {
// Interface cast that raises when the data lacks the interface: a delivery of
// another kind raises, and the framework drops it at this sink.
template <class I>
TRef<I> CastData(const TRef<ISLData>& AData) {
  TRef<I> r = AData.As<I>();
  if (!r) throw std::runtime_error("Interface not supported");
  return r;
}
}  // namespace

// Each converter pairs a sink of its input type with a source of its output type, both under the
// converter's lock; the source gets no input-owner lock.
TSLOWIntToBinaryFormatConverter::TSLOWIntToBinaryFormatConverter() {
  FOutput.reset(new TSLOWBinarySourcePin(this, Lock(), nullptr, OutputHandler()));
  FInput.reset(new TSLOWIntegerSinkPin(this, Lock(), InputHandler()));
}
TRef<ISLData> TSLOWIntToBinaryFormatConverter::Convert(const TRef<ISLData>& AData) {
  // After the interface check, the integer buffer is rebuilt as a byte block by CreateUniversal.
  return TSLBlockBuffer::CreateUniversal(TRef<ISLData>(CastData<ISLIntegerBuffer>(AData)));
}

TSLOWRealToBinaryFormatConverter::TSLOWRealToBinaryFormatConverter() {
  FOutput.reset(new TSLOWBinarySourcePin(this, Lock(), nullptr, OutputHandler()));
  FInput.reset(new TSLOWRealSinkPin(this, Lock(), InputHandler()));
}
TRef<ISLData> TSLOWRealToBinaryFormatConverter::Convert(const TRef<ISLData>& AData) {
  return TSLBlockBuffer::CreateUniversal(TRef<ISLData>(CastData<ISLRealBuffer>(AData)));
}

TSLOWComplexToBinaryFormatConverter::TSLOWComplexToBinaryFormatConverter() {
  FOutput.reset(new TSLOWBinarySourcePin(this, Lock(), nullptr, OutputHandler()));
  FInput.reset(new TSLOWComplexSinkPin(this, Lock(), InputHandler()));
}
TRef<ISLData> TSLOWComplexToBinaryFormatConverter::Convert(const TRef<ISLData>& AData) {
  return TSLBlockBuffer::CreateUniversal(TRef<ISLData>(CastData<ISLComplexBuffer>(AData)));
}

TSLOWIntToRealFormatConverter::TSLOWIntToRealFormatConverter() {
  FOutput.reset(new TSLOWRealSourcePin(this, Lock(), nullptr, OutputHandler()));
  FInput.reset(new TSLOWIntegerSinkPin(this, Lock(), InputHandler()));
}
TRef<ISLData> TSLOWIntToRealFormatConverter::Convert(const TRef<ISLData>& AData) {
  auto in = CastData<ISLIntegerBuffer>(AData);
  const uint32_t n = in->GetSize();
  // An empty integer buffer passes null instead of reading its items.
  return TSLRealBuffer::CreateIntegerData(n ? in->Read() : nullptr, n, 1.0);
}

TSLOWRealToRealMatrixFormatConverter::TSLOWRealToRealMatrixFormatConverter() {
  FOutput.reset(new TSLOWRealMatrixSourcePin(this, Lock(), nullptr, OutputHandler()));
  FInput.reset(new TSLOWRealSinkPin(this, Lock(), InputHandler()));
}
TRef<ISLData> TSLOWRealToRealMatrixFormatConverter::Convert(const TRef<ISLData>& AData) {
  return TSLRealMatrixBuffer::CreateUniversal(TRef<ISLData>(CastData<ISLRealBuffer>(AData)));
}

namespace {

// The pins' shared handlers of a list converter with output pin AOutput.
// A converter serves one link.  A list change sent by another thread while the
// link is being made can reach it before the list flagged as new link; such a
// change is dropped (the flagged list that follows is the source's latest, or
// is followed by it), so the output never carries a buffer ahead of its start.
template <class T>
TOWListChangeEvent<T> ListToBuffer(TOWPin* AOutput) {
  // Shared so that every copy of the returned handler sees one flag. It starts false and turns
  // true once the first new-link list has sent its start operation.
  auto started = std::make_shared<std::atomic<bool>>(false);
  return [AOutput, started](TOWPin&, const std::vector<T>& AValue, TOWNotifyState AState) -> TOWNotifyResult {
    if (!(AState & nsNewLink) && !started->load()) return 0;
    // A buffer holds at most 2^31 - 1 items; a longer list is refused here.
    if (AValue.size() > size_t(INT32_MAX)) throw std::length_error("List too long for a buffer");
    const uint32_t n = uint32_t(AValue.size());
    TRef<ISLData> buffer;
    if constexpr (std::is_same_v<T, double>) {
      // An empty list passes null rather than the data of an empty vector, which gives an empty
      // buffer.
      buffer = TSLRealBuffer::CreateData(n ? AValue.data() : nullptr, n);
    } else {
      buffer = TSLIntegerBuffer::CreateData(n ? AValue.data() : nullptr, n);
    }
    // AOutput must be a TSLOWSourcePin; the converters pass their own source pin.
    auto& out = static_cast<TSLOWSourcePin&>(*AOutput);
    // The start operation, at rate 1.0, goes out before the first buffer of the link, and the flag
    // is set only after it has been sent.
    if (AState & nsNewLink) {
      out.Notify(TOWOperationRef(new TOWStartSampleRateOperation(1.0)));
      started->store(true);
    }
    return out.SubmitBuffer(buffer);
  };
}

// Serves as the list sink's plain operation handler, forwarding every operation unchanged to
// AOutput.
TOWBasicPinNotificationEvent PassTo(TOWPin* AOutput) {
  return [AOutput](TOWPin&, const TGUID&, TOWNotifyState, const TOWOperationRef& AOperation) {
    return AOutput->Notify(AOperation);
  };
}

}  // namespace

TOWRealListToRealBufferFormatConverter::TOWRealListToRealBufferFormatConverter() {
  // The output is made first because both input handlers capture FOutput.get().
  FOutput.reset(new TSLOWRealSourcePin(this, Lock(), nullptr, OutputHandler()));
  FInput.reset(new TOWRealListSinkPin(this, PassTo(FOutput.get()), ListToBuffer<double>(FOutput.get()), Lock()));
}

TOWIntegerListToIntegerBufferFormatConverter::TOWIntegerListToIntegerBufferFormatConverter() {
  FOutput.reset(new TSLOWIntegerSourcePin(this, Lock(), nullptr, OutputHandler()));
  FInput.reset(
      new TOWIntegerListSinkPin(this, PassTo(FOutput.get()), ListToBuffer<int32_t>(FOutput.get()), Lock()));
}

// ---------------------------------------------------------------------------
// Registration.

void SLRegisterStreamTypes() {
  // Runs once per process; the pin framework is initialised before any stream is registered.
  static std::once_flag once;
  std::call_once(once, [] {
    OWInitPinFramework();
    // Each stream is registered with its name and parent stream. The buffer streams sit under the
    // channel stream, which sits with the universal stream under the generic stream. The generic,
    // user-control and image streams sit under the data stream.
    OWRegisterStream(IID_IOWSLGenericStream, "IOWSLGenericStream", IID_IOWDataStream);
    OWRegisterStream(IID_IOWSLBinaryStream, "IOWSLBinaryStream", IID_IOWSLChannelStream);
    OWRegisterStream(IID_IOWSLRealStream, "IOWSLRealStream", IID_IOWSLChannelStream);
    OWRegisterStream(IID_IOWSLRealRangedStream, "IOWSLRealRangedStream", IID_IOWSLChannelStream);
    OWRegisterStream(IID_IOWSLIntegerStream, "IOWSLIntegerStream", IID_IOWSLChannelStream);
    OWRegisterStream(IID_IOWSLComplexStream, "IOWSLComplexStream", IID_IOWSLChannelStream);
    OWRegisterStream(IID_IOWSLUniversalStream, "IOWSLUniversalStream", IID_IOWSLGenericStream);
    OWRegisterStream(IID_IOWSLChannelStream, "IOWSLChannelStream", IID_IOWSLGenericStream);
    OWRegisterStream(IID_IOWSLPairedStream, "IOWSLPairedStream", IID_IOWSLChannelStream);
    OWRegisterStream(IID_IOWSLRealMatrixStream, "IOWSLRealMatrixStream", IID_IOWSLChannelStream);
    OWRegisterStream(IID_IOWSLUserControlStream, "IOWSLUserControlStream", IID_IOWDataStream);
    OWRegisterStream(IID_IOWGDIPlusImageStream, "IOWGDIPlusImageStream", IID_IOWDataStream);

    // The SL send routine serves the channel stream and the streams registered under it; the
    // generic, universal, user-control and image streams are not given it here.
    for (const TGUID& id : {IID_IOWSLBinaryStream, IID_IOWSLRealStream, IID_IOWSLRealRangedStream,
                            IID_IOWSLIntegerStream, IID_IOWSLComplexStream, IID_IOWSLChannelStream,
                            IID_IOWSLPairedStream, IID_IOWSLRealMatrixStream}) {
      OWSetStreamSendFunction(id, &SLStreamSendFunction);
    }

    // Update functions do nothing for every registered type. Sample sizes are the item bytes of
    // each buffer: 1 for bytes, 8 for doubles, 4 for int32 and 16 for complex items.
    auto none = [](const TRef<ISLDataBuffer>&) {};
    SLRegisterStreamType(IID_IOWSLChannelStream, 1,
                         [](uint32_t n) { return TRef<ISLDataBuffer>(TSLBlockBuffer::CreateSize(n)); }, none);
    SLRegisterStreamType(IID_IOWSLBinaryStream, 1,
                         [](uint32_t n) { return TRef<ISLDataBuffer>(TSLBlockBuffer::CreateSize(n)); }, none);
    SLRegisterStreamType(IID_IOWSLRealStream, 8,
                         [](uint32_t n) { return TRef<ISLDataBuffer>(TSLRealBuffer::CreateSize(n)); }, none);
    SLRegisterStreamType(IID_IOWSLIntegerStream, 4,
                         [](uint32_t n) { return TRef<ISLDataBuffer>(TSLIntegerBuffer::CreateSize(n)); }, none);
    SLRegisterStreamType(IID_IOWSLComplexStream, 16,
                         [](uint32_t n) { return TRef<ISLDataBuffer>(TSLComplexBuffer::CreateSize(n)); }, none);

    // Each converter is registered with its class name and the source and target stream ids it
    // bridges.
    OWRegisterTypeConverter<TSLOWIntToBinaryFormatConverter>("TSLOWIntToBinaryFormatConverter",
                                                             IID_IOWSLIntegerStream, IID_IOWSLBinaryStream);
    OWRegisterTypeConverter<TSLOWRealToBinaryFormatConverter>("TSLOWRealToBinaryFormatConverter",
                                                              IID_IOWSLRealStream, IID_IOWSLBinaryStream);
    OWRegisterTypeConverter<TSLOWComplexToBinaryFormatConverter>("TSLOWComplexToBinaryFormatConverter",
                                                                 IID_IOWSLComplexStream, IID_IOWSLBinaryStream);
    OWRegisterTypeConverter<TSLOWIntToRealFormatConverter>("TSLOWIntToRealFormatConverter",
                                                           IID_IOWSLIntegerStream, IID_IOWSLRealStream);
    OWRegisterTypeConverter<TSLOWRealToRealMatrixFormatConverter>(
        "TSLOWRealToRealMatrixFormatConverter", IID_IOWSLRealStream, IID_IOWSLRealMatrixStream);
    OWRegisterTypeConverter<TOWRealListToRealBufferFormatConverter>(
        "TOWRealListToRealBufferFormatConverter", IID_IOWRealListStream, IID_IOWSLRealStream);
    OWRegisterTypeConverter<TOWIntegerListToIntegerBufferFormatConverter>(
        "TOWIntegerListToIntegerBufferFormatConverter", IID_IOWIntegerListStream, IID_IOWSLIntegerStream);
  });
}

}  // namespace kv
