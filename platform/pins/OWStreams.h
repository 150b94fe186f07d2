// Stream interfaces known to the pin framework, the registry of stream types
// (name, parent and global send routine per stream GUID) and the registry of
// format converters.  Both registries are filled by explicit calls: the
// framework's own streams by OWInitPinFramework, the data model's by its own
// initialisation; nothing registers from a static constructor.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/pins/OWGuid.h"
#include "platform/pins/OWOperations.h"

namespace kv {

class TOWPin;
class TOWFormatConverter;

// Submit routine of a data type: carries AOperation over a link typed
// ADataTypeID to AHandler, the pin at the far end of the link (its stream
// interfaces: AHandler.Implements / AHandler.Dispatch).
using TOWSubmit = std::function<TOWNotifyResult(TOWPin& AHandler, const TGUID& ADataTypeID,
                                                const TOWOperationRef& AOperation,
                                                TOWNotifyState AState)>;

// Stream interfaces of the framework itself.  The framework's basic stream has
// no identifier here: its children are registered without a parent.
inline constexpr TGUID IID_IOWDataStream = TGUID::Parse("{CFDF94D7-5134-49D9-AC65-902BBC1CD140}");
inline constexpr TGUID IID_IOWClockStream = TGUID::Parse("{48CDAF9F-00C7-4B45-999D-4EE25353A952}");
inline constexpr TGUID IID_IOWRealStream = TGUID::Parse("{208F9564-3C20-4C97-BB77-2FC5AE6E4194}");
inline constexpr TGUID IID_IOWFloatStream = TGUID::Parse("{67F6997B-7EB4-4E2F-8320-4A512B5F2BC7}");
inline constexpr TGUID IID_IOWIntegerStream = TGUID::Parse("{92F6B47E-B46E-49BB-9A8E-676D3C2F2E66}");
inline constexpr TGUID IID_IOWRealComplexStream =
    TGUID::Parse("{4CC4ADE6-E5AE-4E27-A9E7-42C14E062F41}");
inline constexpr TGUID IID_IOWRealListStream = TGUID::Parse("{727FDD83-ADDB-4755-9A6D-1C4CFC72604C}");
inline constexpr TGUID IID_IOWIntegerListStream =
    TGUID::Parse("{FB1752DB-AA81-4237-8FC1-26721AE56974}");
inline constexpr TGUID IID_IOWGDIPlusImageStream =
    TGUID::Parse("{8B0246A8-E0BA-432A-A00A-ACCB86C69C09}");
// Values with their range (ranged source pins).
inline constexpr TGUID IID_IOWRealRangedStream =
    TGUID::Parse("{702F08A5-B6FF-4F66-8723-7E087F232203}");

struct TOWStreamInfo {
  TGUID ID;
  std::string Name;
  TGUID Parent;           // null GUID: no parent
  TOWSubmit SendFunction;  // global send routine, may be empty
};

// Makes a stream interface known (or renames / re-parents a known one; its
// send routine stays).
void OWRegisterStream(const TGUID& AID, const std::string& AName, const TGUID& AParent = TGUID{});
// Sets the global send routine of a registered stream; false when AID is unknown.
bool OWSetStreamSendFunction(const TGUID& AID, TOWSubmit ASendFunction);
std::optional<TOWStreamInfo> OWFindStream(const TGUID& AID);
// The global send routine of AID, empty when none (or AID unknown).
TOWSubmit OWStreamSendFunction(const TGUID& AID);
// True when AID is AAncestor or derives from it through registered parents.
bool OWStreamInheritsFrom(const TGUID& AID, const TGUID& AAncestor);

// Format converter registration: a converter class converts streams of AFrom
// into streams of ATo; ACreate makes a fresh instance.  Registering a name again
// replaces that entry in place.
using TOWConverterFactory = std::function<TRef<TOWFormatConverter>()>;
struct TOWConverterInfo {
  std::string Name;
  TGUID From;
  TGUID To;
  TOWConverterFactory Create;
};
void OWRegisterTypeConverter(const std::string& AName, const TGUID& AFrom, const TGUID& ATo,
                             TOWConverterFactory ACreate);
template <class TConverter>
void OWRegisterTypeConverter(const std::string& AName, const TGUID& AFrom, const TGUID& ATo) {
  OWRegisterTypeConverter(AName, AFrom, ATo, [] { return TRef<TOWFormatConverter>(new TConverter()); });
}
bool OWUnregisterTypeConverter(const std::string& AName);
// Registered converters, in registration order.
std::vector<TOWConverterInfo> OWTypeConverters();

// Registers the framework's own stream interfaces.  Called once from main and
// from test fixtures before any pin is linked; calling it again is harmless.
void OWInitPinFramework();

}  // namespace kv
