// Serialization of objects by registered class name.
//
// Objects implement ISerializable and write named values to an IWriter
// (scalars, byte arrays, nested objects, arrays); reading hands the values
// back by name through callbacks.  The storage is a compact binary stream of
// our own: every length is checked against what remains of the input, and a
// short or inconsistent stream is rejected with ESerializationError.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/RefCount.h"

namespace kv {

class ESerializationError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

class IReader;
class IWriter;
class IArrayReader;
class IArrayWriter;

class ISerializable : public virtual IInterface {
public:
  virtual void SerializationRead(IReader& AReader) = 0;
  virtual void SerializationWrite(IWriter& AWriter) = 0;
};

using TWriteObjectProc = std::function<void(IWriter&)>;
using TWriteArrayProc = std::function<void(IArrayWriter&)>;
using TReadObjectProc = std::function<void(IReader&)>;
using TReadArrayProc = std::function<void(IArrayReader&)>;
using TReadBytesProc = std::function<void(const uint8_t* AData, size_t ASize)>;

class IWriter {
public:
  virtual ~IWriter() = default;
  virtual void WriteBool(const std::string& AName, bool AValue) = 0;
  virtual void WriteInt64(const std::string& AName, int64_t AValue) = 0;
  virtual void WriteUInt64(const std::string& AName, uint64_t AValue) = 0;
  virtual void WriteDouble(const std::string& AName, double AValue) = 0;
  virtual void WriteString(const std::string& AName, const std::string& AValue) = 0;
  virtual void WriteBytes(const std::string& AName, const void* AData, size_t ASize) = 0;
  virtual void WriteObject(const std::string& AName, const TWriteObjectProc& AProc) = 0;
  virtual void WriteArray(const std::string& AName, const TWriteArrayProc& AProc) = 0;
};

class IArrayWriter {
public:
  virtual ~IArrayWriter() = default;
  virtual void WriteNull() = 0;
  virtual void WriteBool(bool AValue) = 0;
  virtual void WriteInt64(int64_t AValue) = 0;
  virtual void WriteDouble(double AValue) = 0;
  virtual void WriteString(const std::string& AValue) = 0;
  virtual void WriteObject(const TWriteObjectProc& AProc) = 0;
  // An object stored with its class name, re-created by that name on reading.
  virtual void WriteClassObject(const std::string& AClassName, const TWriteObjectProc& AProc) = 0;
};

// Each Read... calls its callback (or stores) only when the name is present
// and answers whether it was; a present name of another kind raises.
class IReader {
public:
  virtual ~IReader() = default;
  virtual bool HasValue(const std::string& AName) const = 0;
  virtual bool ReadBool(const std::string& AName, bool& AValue) = 0;
  virtual bool ReadInt64(const std::string& AName, int64_t& AValue) = 0;
  virtual bool ReadUInt64(const std::string& AName, uint64_t& AValue) = 0;
  virtual bool ReadDouble(const std::string& AName, double& AValue) = 0;
  virtual bool ReadString(const std::string& AName, std::string& AValue) = 0;
  virtual bool ReadBytes(const std::string& AName, const TReadBytesProc& AProc) = 0;
  virtual bool ReadObject(const std::string& AName, const TReadObjectProc& AProc) = 0;
  virtual bool ReadArray(const std::string& AName, const TReadArrayProc& AProc) = 0;
};

enum class TSerialKind : uint8_t {
  Null = 0, Bool = 1, Int64 = 2, UInt64 = 3, Double = 4, String = 5, Bytes = 6, Object = 7, Array = 8, ClassObject = 9
};

class IArrayReader {
public:
  virtual ~IArrayReader() = default;
  // Moves to the next element; false when there is none.
  virtual bool Next() = 0;
  virtual int32_t Count() const = 0;
  virtual TSerialKind Kind() const = 0;
  virtual bool AsBool() const = 0;
  virtual int64_t AsInt64() const = 0;
  virtual double AsDouble() const = 0;
  virtual std::string AsString() const = 0;
  // The class name of a class object element.
  virtual std::string ClassName() const = 0;
  // Reads the values of an object or class object element.
  virtual void ReadObject(const TReadObjectProc& AProc) = 0;
};

enum class TSerializeOption : uint32_t { Events = 1u << 0, Properties = 1u << 1, Defaults = 1u << 2 };
struct TSerializeOptions {
  uint32_t Bits = 0;
  constexpr TSerializeOptions() = default;
  constexpr TSerializeOptions(TSerializeOption o) : Bits(static_cast<uint32_t>(o)) {}
  constexpr bool Contains(TSerializeOption o) const { return (Bits & static_cast<uint32_t>(o)) != 0; }
};

class TSerialize {
public:
  // Writes AObject as a class object element (null when AObject is nil).
  // Raises ESerializationError when the object's class is not registered or
  // it is not serializable.
  static void Serialize(IArrayWriter& AWriter, IInterface* AObject, TSerializeOptions AOptions = {});
  // Re-creates the current element by its class name and reads its values;
  // nil for a null element.  Unknown classes and other element kinds raise.
  static TRef<IInterface> Deserialize(IArrayReader& AReader);

  // A whole stream holding one object.
  static std::vector<uint8_t> SerializeToBytes(IInterface* AObject, TSerializeOptions AOptions = {});
  static TRef<IInterface> DeserializeFromBytes(const uint8_t* AData, size_t ASize);
  static TRef<IInterface> DeserializeFromBytes(const std::vector<uint8_t>& AData) {
    return DeserializeFromBytes(AData.data(), AData.size());
  }
  // Reads the values of a stream into an existing object (its class name is
  // not checked).
  static void ReadInto(ISerializable& AObject, const std::vector<uint8_t>& AData);
  // The values of an object written without class, for ReadInto.
  static std::vector<uint8_t> WriteValues(ISerializable& AObject);
};

}  // namespace kv
