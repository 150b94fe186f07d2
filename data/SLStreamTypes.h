// Signal streams: the stream interfaces (GUIDs) that type the links between
// signal pins, the stream operations (supplied buffer, start with a sample
// rate, pause, resume), the typed signal source and sink pins, the default
// send routine of the signal stream types, the registry of signal stream
// types and the signal format converters.
//
// Everything is registered with the pin framework by SLRegisterStreamTypes()
// (or KvRegisterStreaming(), which also registers the audio streams), called
// once from main and from test fixtures before any pin is linked.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "data/SLSimpleDataBuffer.h"
#include "data/SLTypedBuffers.h"
#include "platform/pins/OWPins.h"

namespace kv {

// ---------------------------------------------------------------------------
// Stream interfaces of the signal streams.
inline constexpr TGUID IID_IOWSLGenericStream = TGUID::Parse("{20ACBC6D-DA0D-4359-8C78-CE0067D009A0}");
inline constexpr TGUID IID_IOWSLUniversalStream = TGUID::Parse("{949B7FD0-421F-4F1B-B8D2-87969D3E66E0}");
inline constexpr TGUID IID_IOWSLChannelStream = TGUID::Parse("{DB6DD866-611D-4DC4-B46F-459CF8F02ECD}");
inline constexpr TGUID IID_IOWSLBinaryStream = TGUID::Parse("{BD807B57-05AE-44E0-A99F-3D9BAD83395E}");
inline constexpr TGUID IID_IOWSLRealStream = TGUID::Parse("{58041272-EF20-4696-87E6-9EE46ABFBD89}");
inline constexpr TGUID IID_IOWSLRealRangedStream = TGUID::Parse("{028C4122-5C0A-466D-AB78-3CCC06118B16}");
inline constexpr TGUID IID_IOWSLRealMatrixStream = TGUID::Parse("{3A3BA3E1-0184-41DA-AA08-5412DD5F2B83}");
inline constexpr TGUID IID_IOWSLIntegerStream = TGUID::Parse("{473B965F-AB43-4493-B9E3-BEE9CF0803D4}");
inline constexpr TGUID IID_IOWSLComplexStream = TGUID::Parse("{BD797143-D7C6-4033-B686-9ABA658346CF}");
inline constexpr TGUID IID_IOWSLPairedStream = TGUID::Parse("{F4D70F89-B478-4D08-990F-AD03759D0E31}");
inline constexpr TGUID IID_IOWSLUserControlStream = TGUID::Parse("{9E7972F6-919B-491D-A094-18722B974429}");
inline constexpr TGUID IID_ILPBufferPair = TGUID::Parse("{2C4AEFEE-8B52-45F9-BBBB-0EA6E2F11FDE}");

// ---------------------------------------------------------------------------
// Operations.

// A pair of buffers.
class ILPBufferPair : public virtual IInterface {
public:
  virtual int32_t GetCount() = 0;
  virtual TRef<ISLDataBuffer> GetBuffer(int32_t AIndex) = 0;
};

using TOWSLDataOperation = TOWTypedSuppliedOperation<TRef<ISLData>>;
using TOWSLPairOperation = TOWTypedSuppliedOperation<TRef<ILPBufferPair>>;
using TOWSingleSuppliedOperation = TOWTypedSuppliedOperation<float>;
using TOWRealSuppliedOperation = TOWTypedSuppliedOperation<double>;

// A delivered buffer: Samples is the buffer's size when the data is a buffer,
// else 1.  The operation shares the buffer; nothing is copied.
class TOWSuppliedBufferOperation : public TOWSLDataOperation {
public:
  explicit TOWSuppliedBufferOperation(const TRef<ISLData>& ABuffer);
};

// A delivered pair of buffers: Samples is the size of its first buffer.
class TOWSuppliedBufferPairOperation : public TOWSLPairOperation {
public:
  explicit TOWSuppliedBufferPairOperation(const TRef<ILPBufferPair>& APair);
};

// A signal stream starts; its buffers carry SampleRate samples per second.
class TOWStartSampleRateOperation : public TOWStartRateOperation {
public:
  explicit TOWStartSampleRateOperation(double ASampleRate) noexcept
      : TOWStartRateOperation(ASampleRate), SampleRate(ASampleRate) {}
  double SampleRate;
};

class TOWStartSpectrumOperation : public TOWStartSampleRateOperation {
public:
  using TOWStartSampleRateOperation::TOWStartSampleRateOperation;
};

class TOWStartIntensityOperation : public TOWStartSampleRateOperation {
public:
  using TOWStartSampleRateOperation::TOWStartSampleRateOperation;
};

class TOWSLPauseOperation : public TOWNotifyOperation {};
class TOWSLResumeOperation : public TOWNotifyOperation {};

// The data object of a supplied-data operation, or null.
TRef<ISLData> SLOperationData(const TOWOperationRef& AOperation);

// ---------------------------------------------------------------------------
// Default send routine of the signal stream types (for pins that list a type
// without a routine of their own): drops new-link notifications, hands a start
// with a sample rate to a real handler at a rate divided by 8 and to an
// integer handler divided by 4 (as a plain start-sample-rate operation), and
// dispatches everything else unchanged to a generic signal handler.
TOWNotifyResult SLStreamSendFunction(TOWPin& AHandler, const TGUID& ADataTypeID,
                                     const TOWOperationRef& AOperation, TOWNotifyState AState);

// ---------------------------------------------------------------------------
// Pins.

// Source pin of the signal streams.
class TSLOWSourcePin : public TOWSourcePin {
public:
  TSLOWSourcePin(IOWPinOwner* AOwner, IBasicLock* AOwnerLock, IBasicLock* AInputOwnerLock, bool ACanClock,
                 TOWBasicPinNotificationEvent AOperationEvent, int32_t AMaxConnections,
                 TOWPinEvent AOnConnect);
  ~TSLOWSourcePin() override;

  // Sends ABuffer to every linked sink as one supplied-buffer operation; never
  // raises (the result is then empty).
  TOWNotifyResult SubmitBuffer(const TRef<ISLData>& ABuffer);
  virtual TOWNotifyResult Stop();
  TOWNotifyResult EndStop();
  TOWNotifyResult FileEndNoStop();

  // Name shown for "OutputPin" / "RawOutputPin" pins; empty: the default name.
  virtual std::string NameAttribute() const { return {}; }

protected:
  void IntConnect(TOWPin& AOther) override;
  void AdjustShortName(std::string& AName) const override;

  // Submit routines.
  TOWNotifyResult NotificationGeneric(TOWPin& AHandler, const TGUID& ADataTypeID,
                                      const TOWOperationRef& AOperation, TOWNotifyState AState);
  static TOWNotifyResult NotificationClock(TOWPin& AHandler, const TGUID& ADataTypeID,
                                           const TOWOperationRef& AOperation, TOWNotifyState AState);
  virtual TOWNotifyResult NotificationOther(TOWPin& AHandler, const TGUID& ADataTypeID,
                                            const TOWOperationRef& AOperation, TOWNotifyState AState);
  TOWSubmit GenericRoutine();

private:
  TOWPinEvent FOnConnect;
};

// Source pin that can feed clock sinks; base of the typed source pins.
class TSLOWClockableSourcePin : public TSLOWSourcePin {
public:
  TSLOWClockableSourcePin(IOWPinOwner* AOwner, IBasicLock* AOwnerLock, IBasicLock* AInputOwnerLock,
                          TOWBasicPinNotificationEvent AOperationEvent, TOWPinEvent AOnConnect = {});

protected:
  // Appends a declared data type (generic routine) and implements its stream.
  void DeclareType(const TGUID& AID, bool AImplements = true);
};

class TSLOWBinarySourcePin : public TSLOWClockableSourcePin {
public:
  TSLOWBinarySourcePin(IOWPinOwner* AOwner, IBasicLock* AOwnerLock, IBasicLock* AInputOwnerLock,
                       TOWBasicPinNotificationEvent AOperationEvent, TOWPinEvent AOnConnect = {});
};

class TSLOWIntegerSourcePin : public TSLOWClockableSourcePin {
public:
  TSLOWIntegerSourcePin(IOWPinOwner* AOwner, IBasicLock* AOwnerLock, IBasicLock* AInputOwnerLock,
                        TOWBasicPinNotificationEvent AOperationEvent, TOWPinEvent AOnConnect = {});
};

class TSLOWComplexSourcePin : public TSLOWClockableSourcePin {
public:
  TSLOWComplexSourcePin(IOWPinOwner* AOwner, IBasicLock* AOwnerLock, IBasicLock* AInputOwnerLock,
                        TOWBasicPinNotificationEvent AOperationEvent, TOWPinEvent AOnConnect = {});
};

class TSLOWRealMatrixSourcePin : public TSLOWClockableSourcePin {
public:
  TSLOWRealMatrixSourcePin(IOWPinOwner* AOwner, IBasicLock* AOwnerLock, IBasicLock* AInputOwnerLock,
                           TOWBasicPinNotificationEvent AOperationEvent, TOWPinEvent AOnConnect = {});
};

// Real source: plain single-value sinks (IOWRealStream, IOWFloatStream) get the
// last sample of each buffer and nothing else.
class TSLOWRealSourcePin : public TSLOWClockableSourcePin {
public:
  TSLOWRealSourcePin(IOWPinOwner* AOwner, IBasicLock* AOwnerLock, IBasicLock* AInputOwnerLock,
                     TOWBasicPinNotificationEvent AOperationEvent, TOWPinEvent AOnConnect = {});
  // The single-value sinks get the last sample only when AUseFloat; otherwise
  // the single-value types keep the generic routine.
  TSLOWRealSourcePin(IOWPinOwner* AOwner, IBasicLock* AOwnerLock, IBasicLock* AInputOwnerLock,
                     TOWBasicPinNotificationEvent AOperationEvent, bool AUseFloat, TOWPinEvent AOnConnect);

protected:
  static TOWNotifyResult NotificationSingle(TOWPin& AHandler, const TGUID& ADataTypeID,
                                            const TOWOperationRef& AOperation, TOWNotifyState AState);
};

// Real source whose every non-clock type uses the generic routine; plain
// single-value sinks get buffers as their last sample and every other
// operation unchanged.
class TSLOWComboRealSourcePin : public TSLOWRealSourcePin {
public:
  TSLOWComboRealSourcePin(IOWPinOwner* AOwner, IBasicLock* AOwnerLock, IBasicLock* AInputOwnerLock,
                          TOWBasicPinNotificationEvent AOperationEvent, TOWPinEvent AOnConnect = {});

  TOWNotifyResult SubmitFloat(float AValue);
  TOWNotifyResult SubmitReal(double AValue);

protected:
  TOWNotifyResult NotificationOther(TOWPin& AHandler, const TGUID& ADataTypeID,
                                    const TOWOperationRef& AOperation, TOWNotifyState AState) override;
};

// Sink pin of the signal streams.
class TSLOWSinkPin : public TOWSinkPin {
public:
  TSLOWSinkPin(IOWPinOwner* AOwner, IBasicLock* AOwnerLock, TOWBasicPinNotificationEvent AOperationEvent,
               TOWPinEvent AOnConnect = {}, TOWPinEvent AOnDisconnect = {});
  ~TSLOWSinkPin() override;

  // Asks the source upstream for one more block on behalf of ASender.
  TOWNotifyResult MasterPump(TOWPumpObject ASender);

  virtual std::string NameAttribute() const { return {}; }

protected:
  void IntConnect(TOWPin& AOther) override;
  void IntDisconnected(TOWPin& AOther) override;
  void AdjustShortName(std::string& AName) const override;

  static TOWNotifyResult NotificationGeneric(TOWPin& AHandler, const TGUID& ADataTypeID,
                                             const TOWOperationRef& AOperation, TOWNotifyState AState);
  // Appends a declared data type and, when AImplements, its stream.
  void DeclareType(const TGUID& AID, bool AImplements = true);

private:
  TOWPinEvent FOnConnect;
  TOWPinEvent FOnDisconnect;
};

#define KV_SL_SINK_PIN(NAME, PARENT)                                                                  \
  class NAME : public PARENT {                                                                        \
  public:                                                                                             \
    NAME(IOWPinOwner* AOwner, IBasicLock* AOwnerLock, TOWBasicPinNotificationEvent AOperationEvent, \
         TOWPinEvent AOnConnect = {}, TOWPinEvent AOnDisconnect = {});                                \
  };

KV_SL_SINK_PIN(TSLOWIntegerSinkPin, TSLOWSinkPin)
KV_SL_SINK_PIN(TSLOWRealSinkPin, TSLOWSinkPin)
KV_SL_SINK_PIN(TSLOWComboRealSinkPin, TSLOWRealSinkPin)
KV_SL_SINK_PIN(TSLOWComboRealIntSinkPin, TSLOWComboRealSinkPin)
KV_SL_SINK_PIN(TSLOWComboRealIntComplexPairedSinkPin, TSLOWComboRealIntSinkPin)
KV_SL_SINK_PIN(TSLOWComplexSinkPin, TSLOWSinkPin)
KV_SL_SINK_PIN(TSLOWRealComplexSinkPin, TSLOWSinkPin)
KV_SL_SINK_PIN(TSLOWBinarySinkPin, TSLOWSinkPin)
KV_SL_SINK_PIN(TSLOWRealMatrixSinkPin, TSLOWSinkPin)
#undef KV_SL_SINK_PIN

// ---------------------------------------------------------------------------
// Registry of signal stream types.
using TSLOWCreateBufferFunction = std::function<TRef<ISLDataBuffer>(uint32_t ASize)>;
using TSLOWUpdateBufferFunction = std::function<void(const TRef<ISLDataBuffer>&)>;

struct TSLOWStreamTypeEntry {
  TGUID ID;
  int32_t SampleSize = 0;
  TSLOWCreateBufferFunction CreateFunction;
  TSLOWUpdateBufferFunction UpdateFunction;
};

// Replaces the functions of a registered ID (its sample size stays) or
// appends a new entry.
void SLRegisterStreamType(const TGUID& AID, int32_t ASampleSize, TSLOWCreateBufferFunction ACreateFunction,
                          TSLOWUpdateBufferFunction AUpdateFunction);
std::vector<TSLOWStreamTypeEntry> SLStreamTypeEntries();
const TSLOWStreamTypeEntry* SLFindStreamType(const TGUID& AID);  // pointer valid until the next registration

// ---------------------------------------------------------------------------
// Signal format converters: the input pin's buffer deliveries are rebuilt as
// the output's stream type; every other operation passes unchanged; operations
// from downstream go upstream through the input.
class TSLOWBufferConverter : public TOWFormatConverter {
public:
  TOWPin& InputPin() override { return *FInput; }
  TOWPin& OutputPin() override { return *FOutput; }
  ~TSLOWBufferConverter() override;

protected:
  TSLOWBufferConverter() = default;
  // The output buffer made from a delivered data object.
  virtual TRef<ISLData> Convert(const TRef<ISLData>& AData) = 0;
  TOWNotifyResult InputOperation(const TOWOperationRef& AOperation);
  TOWBasicPinNotificationEvent InputHandler();

  std::unique_ptr<TOWPin> FOutput;  // created first
  std::unique_ptr<TOWPin> FInput;
  TSLOWSourcePin& Output() { return static_cast<TSLOWSourcePin&>(*FOutput); }
};

class TSLOWIntToBinaryFormatConverter : public TSLOWBufferConverter {
public:
  TSLOWIntToBinaryFormatConverter();
protected:
  TRef<ISLData> Convert(const TRef<ISLData>& AData) override;
};
class TSLOWRealToBinaryFormatConverter : public TSLOWBufferConverter {
public:
  TSLOWRealToBinaryFormatConverter();
protected:
  TRef<ISLData> Convert(const TRef<ISLData>& AData) override;
};
class TSLOWComplexToBinaryFormatConverter : public TSLOWBufferConverter {
public:
  TSLOWComplexToBinaryFormatConverter();
protected:
  TRef<ISLData> Convert(const TRef<ISLData>& AData) override;
};
class TSLOWIntToRealFormatConverter : public TSLOWBufferConverter {
public:
  TSLOWIntToRealFormatConverter();
protected:
  TRef<ISLData> Convert(const TRef<ISLData>& AData) override;
};
class TSLOWRealToRealMatrixFormatConverter : public TSLOWBufferConverter {
public:
  TSLOWRealToRealMatrixFormatConverter();
protected:
  TRef<ISLData> Convert(const TRef<ISLData>& AData) override;
};

// List converters: each list value arriving at the list sink input becomes one
// buffer of the list's items in order (an empty list, or a clearing, an empty
// buffer), preceded by a start of rate 1.0 when the value came with a new
// link.  Every other operation arriving at the input passes unchanged to the
// output; operations from downstream go upstream through the input.
class TOWRealListToRealBufferFormatConverter : public TOWBasicFormatConverter {
public:
  TOWRealListToRealBufferFormatConverter();
};

class TOWIntegerListToIntegerBufferFormatConverter : public TOWBasicFormatConverter {
public:
  TOWIntegerListToIntegerBufferFormatConverter();
};

// Registers the signal streams, their send routine, the stream-type registry
// and the signal converters.  Idempotent.
void SLRegisterStreamTypes();

}  // namespace kv
