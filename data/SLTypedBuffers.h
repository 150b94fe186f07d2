// Typed buffers over the shared storage (included by SLSimpleDataBuffer.h).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace kv {

// Picks the comparison that Threshold and ThresholdFrom use in the real and complex buffers: one
// value for greater-than and one for less-than.
enum class TSLThresholdType { ttGreaterThan, ttLessThan };
// Mode argument of AutoCorr in both the real and the complex buffer; the same three values serve
// both item types.
enum class TSLAutoCorrType { actNormal, actBiased, actUnbiased };
// Mode argument of ISLRealBuffer::Norm, which returns a single double for the source buffer it is
// given.
enum class TSLNormType { ntL1Norm, ntL2Norm, ntCNorm };

// ---------------------------------------------------------------- interfaces
class ISLBlockBuffer : public virtual ISLLinearDataBuffer {
public:
  // Byte buffer interface. Data returns an access object for the given mode, and Read, Write and
  // Modify return the raw byte pointer. In TSLBlockBuffer below, only Write and Modify call Unique
  // before returning the pointer, so any write into the storage should go through one of those two
  // and not through the pointer from Read.
  virtual TRef<ISLBlockBufferAccess> Data(TBufferAccessModes AMode) = 0;
  virtual uint8_t* Read() = 0;
  virtual uint8_t* Write() = 0;
  virtual uint8_t* Modify() = 0;
  virtual void Add(const TRef<ISLBlockBuffer>& Right) = 0;
  virtual void Subtract(const TRef<ISLBlockBuffer>& Right) = 0;
  virtual void Multiply(const TRef<ISLBlockBuffer>& Right) = 0;
  virtual void Divide(const TRef<ISLBlockBuffer>& Right) = 0;
  virtual void SetValue(uint8_t AValue) = 0;
  virtual void Zero() = 0;
  // Append accepts any ISLDataBuffer, not only a byte buffer. Remove takes a start index and a
  // length, and both count bytes, because TSLBlockBuffer's item size is 1.
  virtual void Append(const TRef<ISLDataBuffer>& AValue) = 0;
  virtual void Remove(int32_t AIndex, int32_t ALength) = 0;
  virtual bool IsEqualToValue(uint8_t AValue) = 0;
  virtual uint8_t GetItem(int32_t Index) = 0;
  virtual void SetItem(int32_t Index, uint8_t Value) = 0;
};

class ISLRealBufferArray;

// Interface for a buffer of doubles. Most operations come in pairs: the plain form works on this
// buffer in place, and the From form reads a source buffer given as an argument (Sqr and SqrFrom,
// Abs and AbsFrom, and so on).
class ISLRealBuffer : public virtual ISLLinearDataBuffer {
public:
  virtual TRef<ISLRealBufferAccess> Data(TBufferAccessModes AMode) = 0;
  // Same contract as the byte buffer: TSLRealBuffer calls Unique before Write and Modify return,
  // and Read returns the pointer as it stands.
  virtual double* Read() = 0;
  virtual double* Write() = 0;
  virtual double* Modify() = 0;
  virtual double GetItem(int32_t Index) = 0;
  virtual void SetItem(int32_t Index, double Value) = 0;
  virtual void VectorJaehne(double AMagnitude) = 0;
  virtual void Add(const TRef<ISLRealBuffer>& Right) = 0;
  virtual void Subtract(const TRef<ISLRealBuffer>& Right) = 0;
  virtual void Multiply(const TRef<ISLRealBuffer>& Right) = 0;
  virtual void Divide(const TRef<ISLRealBuffer>& Right) = 0;
  virtual void SetValue(double AValue) = 0;
  virtual void AddValue(double AValue) = 0;
  virtual void SubtractValue(double AValue) = 0;
  virtual void MultiplyValue(double AValue) = 0;
  virtual void DivideValue(double AValue) = 0;
  virtual void Zero() = 0;
  // The To methods write into an array the caller supplies, and the From methods read from one. No
  // length is passed, so that array must hold at least GetSize items of the given width.
  virtual void ToInt(int32_t* OutBuffer, bool ARound) = 0;
  virtual void ToShort(int16_t* OutBuffer, bool ARound) = 0;
  virtual void ToSingle(float* OutBuffer) = 0;
  virtual void FromInt(const int32_t* InBuffer) = 0;
  virtual void FromShort(const int16_t* InBuffer) = 0;
  virtual void FromSingle(const float* InBuffer) = 0;
  // NormalizeFrom takes its values from Src, and Normalize works in place; both take the same
  // Offset and Factor pair.
  virtual void NormalizeFrom(const TRef<ISLRealBuffer>& Src, double Offset, double Factor) = 0;
  virtual void Normalize(double Offset, double Factor) = 0;
  virtual double Dot(const TRef<ISLRealBuffer>& Right) = 0;
  virtual void Threshold(double AThreshold, TSLThresholdType AType) = 0;
  virtual void ThresholdFrom(const TRef<ISLRealBuffer>& Src, double AThreshold, TSLThresholdType AType) = 0;
  virtual void Sqr() = 0;
  virtual void SqrFrom(const TRef<ISLRealBuffer>& Src) = 0;
  virtual void Sqrt() = 0;
  virtual void SqrtFrom(const TRef<ISLRealBuffer>& Src) = 0;
  // AutoCorr fills this buffer from one source using the chosen mode. CrossCorr fills it from two
  // sources, starting at the lag given by LoLag.
  virtual void AutoCorr(const TRef<ISLRealBuffer>& Src, TSLAutoCorrType AType) = 0;
  virtual void CrossCorr(const TRef<ISLRealBuffer>& Src1, const TRef<ISLRealBuffer>& Src2, int32_t LoLag) = 0;
  virtual void Abs() = 0;
  virtual void AbsFrom(const TRef<ISLRealBuffer>& Src) = 0;
  virtual void Exp() = 0;
  virtual void ExpFrom(const TRef<ISLRealBuffer>& Src) = 0;
  virtual void Ln() = 0;
  virtual void LnFrom(const TRef<ISLRealBuffer>& Src) = 0;
  virtual double Mean() = 0;
  virtual double StdDev() = 0;
  virtual void Convolve(const TRef<ISLRealBuffer>& Src, const TRef<ISLRealBuffer>& H) = 0;
  // Unlike Mean and StdDev, Norm is not computed over this buffer: its input is the Src argument.
  virtual double Norm(const TRef<ISLRealBuffer>& Src, TSLNormType AType) = 0;
  virtual double GetMinValue() = 0;
  virtual double GetMaxValue() = 0;
  // GetMinIndex and GetMaxIndex return the extreme value and store its position in AIndex, so one
  // call gives both the value and its index.
  virtual double GetMinIndex(int32_t& AIndex) = 0;
  virtual double GetMaxIndex(int32_t& AIndex) = 0;
  // These four take a begin index and an end index. The Restricted forms take the same pair as the
  // plain ones.
  virtual double GetMin(int32_t IndexBegin, int32_t IndexEnd) = 0;
  virtual double GetMax(int32_t IndexBegin, int32_t IndexEnd) = 0;
  virtual double GetMinRestricted(int32_t IndexBegin, int32_t IndexEnd) = 0;
  virtual double GetMaxRestricted(int32_t IndexBegin, int32_t IndexEnd) = 0;
  virtual bool IsEqualToValue(double AValue) = 0;
};

// Interface for a buffer of 32-bit integers. Beyond the arithmetic, it adds modulo, bitwise and
// shift operations, each in two forms: one takes a Right buffer and one takes a scalar (the Value
// methods).
class ISLIntegerBuffer : public virtual ISLLinearDataBuffer {
public:
  virtual TRef<ISLIntegerBufferAccess> Data(TBufferAccessModes AMode) = 0;
  virtual int32_t* Read() = 0;
  virtual int32_t* Write() = 0;
  virtual int32_t* Modify() = 0;
  virtual int32_t GetItem(int32_t Index) = 0;
  virtual void SetItem(int32_t Index, int32_t Value) = 0;
  virtual void Add(const TRef<ISLIntegerBuffer>& Right) = 0;
  virtual void Subtract(const TRef<ISLIntegerBuffer>& Right) = 0;
  virtual void Multiply(const TRef<ISLIntegerBuffer>& Right) = 0;
  virtual void Divide(const TRef<ISLIntegerBuffer>& Right) = 0;
  virtual void ModBuffer(const TRef<ISLIntegerBuffer>& Right) = 0;
  virtual void AndBuffer(const TRef<ISLIntegerBuffer>& Right) = 0;
  virtual void OrBuffer(const TRef<ISLIntegerBuffer>& Right) = 0;
  virtual void XorBuffer(const TRef<ISLIntegerBuffer>& Right) = 0;
  virtual void LShift(const TRef<ISLIntegerBuffer>& Right) = 0;
  virtual void RShift(const TRef<ISLIntegerBuffer>& Right) = 0;
  virtual void SetValue(int32_t AValue) = 0;
  virtual void AddValue(int32_t AValue) = 0;
  virtual void SubtractValue(int32_t AValue) = 0;
  virtual void MultiplyValue(int32_t AValue) = 0;
  virtual void DivideValue(int32_t AValue) = 0;
  virtual void ModValue(int32_t AValue) = 0;
  virtual void AndValue(int32_t AValue) = 0;
  virtual void OrValue(int32_t AValue) = 0;
  virtual void XorValue(int32_t AValue) = 0;
  virtual void LShiftValue(int32_t AValue) = 0;
  virtual void RShiftValue(int32_t AValue) = 0;
  virtual void Zero() = 0;
  // Dot returns int32_t, the same width as the items themselves.
  virtual int32_t Dot(const TRef<ISLIntegerBuffer>& Right) = 0;
  virtual bool IsEqualToValue(int32_t AValue) = 0;
  virtual int32_t GetMinValue() = 0;
  virtual int32_t GetMaxValue() = 0;
};

// Interface for a buffer of TOWRealComplex items. The scalar operations take the real and
// imaginary parts as two separate doubles, while SetValue also has an overload that takes a whole
// TOWRealComplex.
class ISLComplexBuffer : public virtual ISLLinearDataBuffer {
public:
  virtual TRef<ISLComplexBufferAccess> Data(TBufferAccessModes AMode) = 0;
  virtual TOWRealComplex* Read() = 0;
  virtual TOWRealComplex* Write() = 0;
  virtual TOWRealComplex* Modify() = 0;
  virtual TOWRealComplex GetItem(int32_t Index) = 0;
  virtual void SetItem(int32_t Index, const TOWRealComplex& Value) = 0;
  // Gives the same item as GetItem but through an out parameter; TSLComplexBuffer implements it as
  // AResult = GetItem(Index).
  virtual void GetItemProc(int32_t Index, TOWRealComplex& AResult) = 0;
  // GetReal and GetImaginary split the buffer into two real buffers; SetBuffer goes the other way
  // and fills this buffer from two real buffers.
  virtual TRef<ISLRealBuffer> GetReal() = 0;
  virtual TRef<ISLRealBuffer> GetImaginary() = 0;
  virtual void Add(const TRef<ISLComplexBuffer>& Right) = 0;
  virtual void Subtract(const TRef<ISLComplexBuffer>& Right) = 0;
  virtual void Multiply(const TRef<ISLComplexBuffer>& Right) = 0;
  virtual void Divide(const TRef<ISLComplexBuffer>& Right) = 0;
  virtual void AddValue(double AReal, double AImag) = 0;
  virtual void SubtractValue(double AReal, double AImag) = 0;
  virtual void MultiplyValue(double AReal, double AImag) = 0;
  virtual void DivideValue(double AReal, double AImag) = 0;
  virtual void SetBuffer(const TRef<ISLRealBuffer>& AReal, const TRef<ISLRealBuffer>& AImag) = 0;
  virtual void SetValue(double AReal, double AImag) = 0;
  virtual void SetValue(const TOWRealComplex& AValue) = 0;
  virtual void Zero() = 0;
  // The offset is a complex value and the factor is a real one.
  virtual void NormalizeFrom(const TRef<ISLComplexBuffer>& Src, const TOWRealComplex& Offset, double Factor) = 0;
  virtual void Normalize(const TOWRealComplex& Offset, double Factor) = 0;
  virtual TOWRealComplex Dot(const TRef<ISLComplexBuffer>& Src) = 0;
  // The threshold is a single double even though the items are complex.
  virtual void Threshold(double AThreshold, TSLThresholdType AType) = 0;
  virtual void ThresholdFrom(const TRef<ISLComplexBuffer>& Src, double AThreshold, TSLThresholdType AType) = 0;
  virtual void Sqr() = 0;
  virtual void SqrFrom(const TRef<ISLComplexBuffer>& Src) = 0;
  virtual void Sqrt() = 0;
  virtual TOWRealComplex Mean() = 0;
  virtual void SqrtFrom(const TRef<ISLComplexBuffer>& Src) = 0;
  virtual void AutoCorr(const TRef<ISLComplexBuffer>& Src, TSLAutoCorrType AType) = 0;
  virtual void CrossCorr(const TRef<ISLComplexBuffer>& Src1, const TRef<ISLComplexBuffer>& Src2, int32_t LoLag) = 0;
  // These three return a new real buffer each instead of changing this one.
  virtual TRef<ISLRealBuffer> Phase() = 0;
  virtual TRef<ISLRealBuffer> Magnitude() = 0;
  virtual TRef<ISLRealBuffer> PowerSpectrum() = 0;
  virtual bool IsEqualToValue(const TOWRealComplex& AValue) = 0;
};

// Indexed collection of real buffers. Items are addressed by a buffer index plus an item index
// within that buffer. TSLRealMatrixBuffer implements it with rows of equal length, and
// TSLRealBufferList implements it with buffers whose lengths may differ.
class ISLRealBufferArray : public virtual ISLData {
public:
  virtual void AssignArray(const TRef<ISLRealBufferArray>& AOther) = 0;
  virtual bool IsEqualArray(const TRef<ISLRealBufferArray>& AOther) = 0;
  // GetMaxSize is a single figure for the whole array, while GetBufferSize answers for one buffer
  // at a time.
  virtual int32_t GetMaxSize() = 0;
  virtual int32_t GetCount() = 0;
  virtual int32_t GetBufferSize(int32_t AIndex) = 0;
  virtual TRef<ISLRealBuffer> GetBuffer(int32_t AIndex) = 0;
  virtual void ReplaceBuffer(int32_t AIndex, const TRef<ISLRealBuffer>& AValue) = 0;
  virtual double GetBufferItem(int32_t AIndex, int32_t AItemIndex) = 0;
  virtual void SetBufferItem(int32_t AIndex, int32_t AItemIndex, double AValue) = 0;
  virtual void Add(const TRef<ISLRealBufferArray>& AOther) = 0;
  virtual void Subtract(const TRef<ISLRealBufferArray>& AOther) = 0;
  virtual void Multiply(const TRef<ISLRealBufferArray>& AOther) = 0;
  virtual void Divide(const TRef<ISLRealBufferArray>& AOther) = 0;
  virtual void SetValue(double AValue) = 0;
  virtual void AddValue(double AValue) = 0;
  virtual void SubtractValue(double AValue) = 0;
  virtual void MultiplyValue(double AValue) = 0;
  virtual void DivideValue(double AValue) = 0;
  virtual void Zero() = 0;
  // ACount and ASize are in the units of GetCount and GetBufferSize; in the matrix these are rows
  // and columns. The result is a bool.
  virtual bool Resize(int32_t ACount, int32_t ASize, bool PreserveData) = 0;
};

// A matrix is a buffer array whose buffers are its rows. Read, Write and Modify add flat access to
// every element at once.
class ISLRealMatrixBuffer : public virtual ISLRealBufferArray {
public:
  virtual TRef<ISLRealMatrixBufferAccess> Data(TBufferAccessModes AMode) = 0;
  virtual double* Read() = 0;
  virtual double* Write() = 0;
  virtual double* Modify() = 0;
  virtual int32_t GetCols() = 0;
  virtual int32_t GetRows() = 0;
  virtual double GetElement(int32_t ARow, int32_t ACol) = 0;
  virtual void SetElement(int32_t ARow, int32_t ACol, double AValue) = 0;
  // GetRow and SetRow exchange a whole row as an ISLRealBuffer; the matrix's GetBuffer and
  // ReplaceBuffer forward to them.
  virtual TRef<ISLRealBuffer> GetRow(int32_t ARow) = 0;
  virtual void SetRow(int32_t ARow, const TRef<ISLRealBuffer>& AValue) = 0;
};

// The only growable array shown here; TSLRealBufferList implements Append for it.
class ISLRealBufferDynamicArray : public virtual ISLRealBufferArray {
public:
  virtual void Append(const TRef<ISLRealBuffer>& AValue) = 0;
};

// ---------------------------------------------------------------- classes
class TSLBlockBuffer : public TSLLinearMemoryBuffer, public virtual ISLBlockBuffer {
public:
  // Delegates to the protected constructor with no other data object and a size of 0.
  TSLBlockBuffer() : TSLBlockBuffer(nullptr, 0) {}  // Create, for the class registry
  // Same as CreateSize(0), that is, an empty buffer.
  static TRef<TSLBlockBuffer> Create() { return CreateSize(0); }
  static TRef<TSLBlockBuffer> CreateSize(uint32_t Size);
  static TRef<TSLBlockBuffer> CreateData(const void* Data, uint32_t Size);
  // Argument order here is size, then value; the real and integer CreateValue take the value
  // first.
  static TRef<TSLBlockBuffer> CreateValue(uint32_t Size, uint8_t AValue);
  // CreateEx takes a concrete TSLBlockBuffer by reference, CreateCopy takes the interface, and
  // CreateUniversal takes any ISLData.
  static TRef<TSLBlockBuffer> CreateEx(TSLBlockBuffer& Other);
  static TRef<TSLBlockBuffer> CreateCopy(const TRef<ISLBlockBuffer>& Other);
  static TRef<TSLBlockBuffer> CreateUniversal(const TRef<ISLData>& Other);

  TRef<ISLData> MakeCopy() override;
  bool IsEqual(const TRef<ISLDataBuffer>& Other) override;
  // The item size is 1, so GetSize equals FByteSize: a block of 100 bytes reports 100 items.
  uint32_t GetSize() override { return FByteSize; }
  uint32_t GetItemSize() const override { return 1; }
  TSLSmartMemoryBuffer* pBuffer() const { return MemoryBuffer(); }

  TRef<ISLBlockBufferAccess> Data(TBufferAccessModes AMode) override;
  // Read hands out FDataPtr without calling Unique. Write passes false and Modify passes true to
  // Unique, and FDataPtr is read only after Unique returns.
  uint8_t* Read() override { return FDataPtr; }
  uint8_t* Write() override { Unique(false); return FDataPtr; }
  uint8_t* Modify() override { Unique(true); return FDataPtr; }
  void Add(const TRef<ISLBlockBuffer>& Right) override;
  void Subtract(const TRef<ISLBlockBuffer>& Right) override;
  void Multiply(const TRef<ISLBlockBuffer>& Right) override;
  void Divide(const TRef<ISLBlockBuffer>& Right) override;
  void SetValue(uint8_t AValue) override;
  void Zero() override;
  void Append(const TRef<ISLDataBuffer>& AValue) override;
  void Remove(int32_t AIndex, int32_t ALength) override;
  bool IsEqualToValue(uint8_t AValue) override;
  uint8_t GetItem(int32_t Index) override;
  void SetItem(int32_t Index, uint8_t Value) override;

protected:
  // Base constructor behind the default constructor; it takes a source data object (which may be
  // null) and a size.
  TSLBlockBuffer(ISLData* AOther, uint32_t ASize);
  // Places the buffer on an existing smart block. ASize and AOffset are passed unchanged to
  // TSLLinearMemoryBuffer, so they must be in the units the base expects.
  TSLBlockBuffer(ISLData* AOther, TSLSmartBuffer* ABlock, uint32_t ASize, uint32_t AOffset)
      : TSLLinearMemoryBuffer(AOther, ABlock, ASize, AOffset) {}
  explicit TSLBlockBuffer(TSLBlockBuffer* Other) : TSLLinearMemoryBuffer(Other) {}
};

// Buffer of doubles with an item size of 8. The raw pointer is FDataPtr reinterpreted as double*.
class TSLRealBuffer : public TSLLinearMemoryBuffer, public virtual ISLRealBuffer {
public:
  TSLRealBuffer() : TSLRealBuffer(nullptr, 0u) {}
  static TRef<TSLRealBuffer> Create() { return CreateSize(0); }
  static TRef<TSLRealBuffer> CreateSize(uint32_t ASize);
  static TRef<TSLRealBuffer> CreateData(const double* AData, uint32_t ASize);
  // Value comes before size here, the reverse of TSLBlockBuffer::CreateValue.
  static TRef<TSLRealBuffer> CreateValue(double AValue, uint32_t ASize);
  // The typed factories take arrays of other integer widths plus ADivider, which defaults to 1.0;
  // CreateData and CreateSingleData have no divider.
  static TRef<TSLRealBuffer> CreateByteData(const uint8_t* AData, uint32_t ASize, double ADivider = 1.0);
  static TRef<TSLRealBuffer> CreateWordData(const uint16_t* AData, uint32_t ASize, double ADivider = 1.0);
  static TRef<TSLRealBuffer> CreateSmallIntData(const int16_t* AData, uint32_t ASize, double ADivider = 1.0);
  static TRef<TSLRealBuffer> CreateCardinalData(const uint32_t* AData, uint32_t ASize, double ADivider = 1.0);
  static TRef<TSLRealBuffer> CreateIntegerData(const int32_t* AData, uint32_t ASize, double ADivider = 1.0);
  static TRef<TSLRealBuffer> CreateInt64Data(const int64_t* AData, uint32_t ASize, double ADivider = 1.0);
  static TRef<TSLRealBuffer> CreateUInt64Data(const uint64_t* AData, uint32_t ASize, double ADivider = 1.0);
  static TRef<TSLRealBuffer> CreateSingleData(const float* AData, uint32_t ASize);
  static TRef<TSLRealBuffer> CreateEx(TSLRealBuffer& Other);
  static TRef<TSLRealBuffer> CreateUniversal(const TRef<ISLData>& Other);
  static TRef<TSLRealBuffer> CreateCopy(const TRef<ISLRealBuffer>& Other);
  // Builds a single real buffer from a whole ISLRealBufferArray.
  static TRef<TSLRealBuffer> CreateBufferArray(const TRef<ISLRealBufferArray>& Other);

  TRef<ISLData> MakeCopy() override;
  bool IsEqual(const TRef<ISLDataBuffer>& Other) override;
  // Item count is FByteSize / 8. For example, 80 bytes give 10 items, and integer division drops
  // any tail: 84 bytes also give 10.
  uint32_t GetSize() override { return FByteSize / 8; }
  uint32_t GetItemSize() const override { return 8; }
  // Overridden here and in TSLIntegerBuffer, but not in the block or complex buffer. The
  // destination may be any ISLDataBuffer.
  void CopyRange(int32_t ASourceIndex, const TRef<ISLDataBuffer>& ADest, int32_t ADestIndex, int32_t ACount) override;

  TRef<ISLRealBufferAccess> Data(TBufferAccessModes AMode) override;
  // Reinterprets the byte pointer FDataPtr as double*; like TSLBlockBuffer::Read, it does not call
  // Unique.
  double* Read() override { return reinterpret_cast<double*>(FDataPtr); }
  double* Write() override { Unique(false); return Read(); }
  double* Modify() override { Unique(true); return Read(); }
  double GetItem(int32_t Index) override;
  void SetItem(int32_t Index, double Value) override;
  void VectorJaehne(double AMagnitude) override;
  void Add(const TRef<ISLRealBuffer>& Right) override;
  void Subtract(const TRef<ISLRealBuffer>& Right) override;
  void Multiply(const TRef<ISLRealBuffer>& Right) override;
  void Divide(const TRef<ISLRealBuffer>& Right) override;
  void SetValue(double AValue) override;
  void AddValue(double AValue) override;
  void SubtractValue(double AValue) override;
  void MultiplyValue(double AValue) override;
  void DivideValue(double AValue) override;
  void Zero() override;
  void ToInt(int32_t* OutBuffer, bool ARound) override;
  void ToShort(int16_t* OutBuffer, bool ARound) override;
  void ToSingle(float* OutBuffer) override;
  void FromInt(const int32_t* InBuffer) override;
  void FromShort(const int16_t* InBuffer) override;
  void FromSingle(const float* InBuffer) override;
  void NormalizeFrom(const TRef<ISLRealBuffer>& Src, double Offset, double Factor) override;
  void Normalize(double Offset, double Factor) override;
  double Dot(const TRef<ISLRealBuffer>& Right) override;
  void Threshold(double AThreshold, TSLThresholdType AType) override;
  void ThresholdFrom(const TRef<ISLRealBuffer>& Src, double AThreshold, TSLThresholdType AType) override;
  void Sqr() override;
  void SqrFrom(const TRef<ISLRealBuffer>& Src) override;
  void Sqrt() override;
  void SqrtFrom(const TRef<ISLRealBuffer>& Src) override;
  void AutoCorr(const TRef<ISLRealBuffer>& Src, TSLAutoCorrType AType) override;
  void CrossCorr(const TRef<ISLRealBuffer>& Src1, const TRef<ISLRealBuffer>& Src2, int32_t LoLag) override;
  void Abs() override;
  void AbsFrom(const TRef<ISLRealBuffer>& Src) override;
  void Exp() override;
  void ExpFrom(const TRef<ISLRealBuffer>& Src) override;
  void Ln() override;
  void LnFrom(const TRef<ISLRealBuffer>& Src) override;
  double Mean() override;
  double StdDev() override;
  void Convolve(const TRef<ISLRealBuffer>& Src, const TRef<ISLRealBuffer>& H) override;
  double Norm(const TRef<ISLRealBuffer>& Src, TSLNormType AType) override;
  double GetMinValue() override;
  double GetMaxValue() override;
  double GetMinIndex(int32_t& AIndex) override;
  double GetMaxIndex(int32_t& AIndex) override;
  double GetMin(int32_t IndexBegin, int32_t IndexEnd) override;
  double GetMax(int32_t IndexBegin, int32_t IndexEnd) override;
  double GetMinRestricted(int32_t IndexBegin, int32_t IndexEnd) override;
  double GetMaxRestricted(int32_t IndexBegin, int32_t IndexEnd) override;
  bool IsEqualToValue(double AValue) override;

protected:
  TSLRealBuffer(ISLData* AOther, uint32_t ASize);
  // The size parameter is a byte count passed straight to TSLLinearMemoryBuffer, unlike
  // CreateSize, whose argument is an item count.
  TSLRealBuffer(ISLData* AOther, TSLSmartBuffer* ABlock, uint32_t AByteSize, uint32_t AOffset)
      : TSLLinearMemoryBuffer(AOther, ABlock, AByteSize, AOffset) {}
  explicit TSLRealBuffer(TSLRealBuffer* Other) : TSLLinearMemoryBuffer(Other) {}
  // Gives TSLRealMatrixBuffer access to these protected constructors, including the one that sits
  // on an existing block at an offset.
  friend class TSLRealMatrixBuffer;
};

// Buffer of 32-bit integers with an item size of 4; Read reinterprets FDataPtr as int32_t*.
class TSLIntegerBuffer : public TSLLinearMemoryBuffer, public virtual ISLIntegerBuffer {
public:
  TSLIntegerBuffer() : TSLIntegerBuffer(nullptr, 0u) {}
  static TRef<TSLIntegerBuffer> Create() { return CreateSize(0); }
  static TRef<TSLIntegerBuffer> CreateSize(uint32_t ASize);
  static TRef<TSLIntegerBuffer> CreateData(const int32_t* Data, uint32_t ASize);
  // Value first, then size, as in TSLRealBuffer.
  static TRef<TSLIntegerBuffer> CreateValue(int32_t AValue, uint32_t ASize);
  static TRef<TSLIntegerBuffer> CreateEx(TSLIntegerBuffer& Other);
  static TRef<TSLIntegerBuffer> CreateUniversal(const TRef<ISLData>& Other);
  static TRef<TSLIntegerBuffer> CreateCopy(const TRef<ISLIntegerBuffer>& Other);

  TRef<ISLData> MakeCopy() override;
  bool IsEqual(const TRef<ISLDataBuffer>& Other) override;
  // Item count is FByteSize / 4: 80 bytes give 20 items.
  uint32_t GetSize() override { return FByteSize / 4; }
  uint32_t GetItemSize() const override { return 4; }
  void CopyRange(int32_t ASourceIndex, const TRef<ISLDataBuffer>& ADest, int32_t ADestIndex, int32_t ACount) override;

  TRef<ISLIntegerBufferAccess> Data(TBufferAccessModes AMode) override;
  int32_t* Read() override { return reinterpret_cast<int32_t*>(FDataPtr); }
  int32_t* Write() override { Unique(false); return Read(); }
  int32_t* Modify() override { Unique(true); return Read(); }
  int32_t GetItem(int32_t Index) override;
  void SetItem(int32_t Index, int32_t Value) override;
  void Add(const TRef<ISLIntegerBuffer>& Right) override;
  void Subtract(const TRef<ISLIntegerBuffer>& Right) override;
  void Multiply(const TRef<ISLIntegerBuffer>& Right) override;
  void Divide(const TRef<ISLIntegerBuffer>& Right) override;
  void ModBuffer(const TRef<ISLIntegerBuffer>& Right) override;
  void AndBuffer(const TRef<ISLIntegerBuffer>& Right) override;
  void OrBuffer(const TRef<ISLIntegerBuffer>& Right) override;
  void XorBuffer(const TRef<ISLIntegerBuffer>& Right) override;
  void LShift(const TRef<ISLIntegerBuffer>& Right) override;
  void RShift(const TRef<ISLIntegerBuffer>& Right) override;
  void SetValue(int32_t AValue) override;
  void AddValue(int32_t AValue) override;
  void SubtractValue(int32_t AValue) override;
  void MultiplyValue(int32_t AValue) override;
  void DivideValue(int32_t AValue) override;
  void ModValue(int32_t AValue) override;
  void AndValue(int32_t AValue) override;
  void OrValue(int32_t AValue) override;
  void XorValue(int32_t AValue) override;
  void LShiftValue(int32_t AValue) override;
  void RShiftValue(int32_t AValue) override;
  void Zero() override;
  int32_t Dot(const TRef<ISLIntegerBuffer>& Right) override;
  bool IsEqualToValue(int32_t AValue) override;
  int32_t GetMinValue() override;
  int32_t GetMaxValue() override;

protected:
  TSLIntegerBuffer(ISLData* AOther, uint32_t ASize);
  TSLIntegerBuffer(ISLData* AOther, TSLSmartBuffer* ABlock, uint32_t AByteSize, uint32_t AOffset)
      : TSLLinearMemoryBuffer(AOther, ABlock, AByteSize, AOffset) {}
  explicit TSLIntegerBuffer(TSLIntegerBuffer* Other) : TSLLinearMemoryBuffer(Other) {}
};

// Buffer of TOWRealComplex items, each taking 16 bytes.
class TSLComplexBuffer : public TSLLinearMemoryBuffer, public virtual ISLComplexBuffer {
public:
  TSLComplexBuffer() : TSLComplexBuffer(nullptr, 0u) {}
  static TRef<TSLComplexBuffer> Create() { return CreateSize(0); }
  static TRef<TSLComplexBuffer> CreateSize(uint32_t Size);
  static TRef<TSLComplexBuffer> CreateData(const TOWRealComplex* Data, uint32_t Size);
  static TRef<TSLComplexBuffer> CreateValue(const TOWRealComplex& AValue, uint32_t ASize);
  // The second overload builds the value from separate real and imaginary parts; in both, the size
  // comes last.
  static TRef<TSLComplexBuffer> CreateValue(double AReal, double AImag, uint32_t ASize);
  static TRef<TSLComplexBuffer> CreateEx(TSLComplexBuffer& Other);
  static TRef<TSLComplexBuffer> CreateUniversal(const TRef<ISLData>& Other);
  static TRef<TSLComplexBuffer> CreateCopy(const TRef<ISLComplexBuffer>& Other);

  TRef<ISLData> MakeCopy() override;
  bool IsEqual(const TRef<ISLDataBuffer>& Other) override;
  // Item count is FByteSize / 16: 160 bytes give 10 complex items.
  uint32_t GetSize() override { return FByteSize / 16; }
  uint32_t GetItemSize() const override { return 16; }

  TRef<ISLComplexBufferAccess> Data(TBufferAccessModes AMode) override;
  TOWRealComplex* Read() override { return reinterpret_cast<TOWRealComplex*>(FDataPtr); }
  TOWRealComplex* Write() override { Unique(false); return Read(); }
  TOWRealComplex* Modify() override { Unique(true); return Read(); }
  TOWRealComplex GetItem(int32_t Index) override;
  void SetItem(int32_t Index, const TOWRealComplex& Value) override;
  void GetItemProc(int32_t Index, TOWRealComplex& AResult) override { AResult = GetItem(Index); }
  TRef<ISLRealBuffer> GetReal() override;
  TRef<ISLRealBuffer> GetImaginary() override;
  void Add(const TRef<ISLComplexBuffer>& Right) override;
  void Subtract(const TRef<ISLComplexBuffer>& Right) override;
  void Multiply(const TRef<ISLComplexBuffer>& Right) override;
  void Divide(const TRef<ISLComplexBuffer>& Right) override;
  void AddValue(double AReal, double AImag) override;
  void SubtractValue(double AReal, double AImag) override;
  void MultiplyValue(double AReal, double AImag) override;
  void DivideValue(double AReal, double AImag) override;
  void SetBuffer(const TRef<ISLRealBuffer>& AReal, const TRef<ISLRealBuffer>& AImag) override;
  void SetValue(double AReal, double AImag) override;
  void SetValue(const TOWRealComplex& AValue) override;
  void Zero() override;
  void NormalizeFrom(const TRef<ISLComplexBuffer>& Src, const TOWRealComplex& Offset, double Factor) override;
  void Normalize(const TOWRealComplex& Offset, double Factor) override;
  TOWRealComplex Dot(const TRef<ISLComplexBuffer>& Src) override;
  void Threshold(double AThreshold, TSLThresholdType AType) override;
  void ThresholdFrom(const TRef<ISLComplexBuffer>& Src, double AThreshold, TSLThresholdType AType) override;
  void Sqr() override;
  void SqrFrom(const TRef<ISLComplexBuffer>& Src) override;
  void Sqrt() override;
  TOWRealComplex Mean() override;
  void SqrtFrom(const TRef<ISLComplexBuffer>& Src) override;
  void AutoCorr(const TRef<ISLComplexBuffer>& Src, TSLAutoCorrType AType) override;
  void CrossCorr(const TRef<ISLComplexBuffer>& Src1, const TRef<ISLComplexBuffer>& Src2, int32_t LoLag) override;
  TRef<ISLRealBuffer> Phase() override;
  TRef<ISLRealBuffer> Magnitude() override;
  TRef<ISLRealBuffer> PowerSpectrum() override;
  bool IsEqualToValue(const TOWRealComplex& AValue) override;

protected:
  TSLComplexBuffer(ISLData* AOther, uint32_t ASize);
  TSLComplexBuffer(ISLData* AOther, TSLSmartBuffer* ABlock, uint32_t AByteSize, uint32_t AOffset)
      : TSLLinearMemoryBuffer(AOther, ABlock, AByteSize, AOffset) {}
  explicit TSLComplexBuffer(TSLComplexBuffer* Other) : TSLLinearMemoryBuffer(Other) {}
};

// Built on TSLMemoryBuffer rather than TSLLinearMemoryBuffer. It keeps its shape in FRows and
// FCols and serves the ISLRealBufferArray view from them, one buffer per row.
class TSLRealMatrixBuffer : public TSLMemoryBuffer, public virtual ISLRealMatrixBuffer {
public:
  TSLRealMatrixBuffer() : TSLRealMatrixBuffer(nullptr, 0u, 0u) {}
  static TRef<TSLRealMatrixBuffer> Create() { return CreateSize(0, 0); }
  // Rows come first, then columns; Create asks for a 0×0 matrix.
  static TRef<TSLRealMatrixBuffer> CreateSize(uint32_t ARows, uint32_t ACols);
  static TRef<TSLRealMatrixBuffer> CreateData(const double* AData, uint32_t ARows, uint32_t ACols);
  static TRef<TSLRealMatrixBuffer> CreateValue(double AValue, uint32_t ARows, uint32_t ACols);
  static TRef<TSLRealMatrixBuffer> CreateEx(TSLRealMatrixBuffer& Other);
  static TRef<TSLRealMatrixBuffer> CreateCopy(const TRef<ISLRealMatrixBuffer>& Other);
  static TRef<TSLRealMatrixBuffer> CreateUniversal(const TRef<ISLData>& Other);

  TRef<ISLData> MakeCopy() override;
  bool IsEqual(const TRef<ISLDataBuffer>& Other) override;
  // Counts every element, not rows: FByteSize / 8. For example, a block of 96 bytes, such as 3
  // rows of 4 doubles, gives 12.
  uint32_t GetSize() override { return FByteSize / 8; }
  uint32_t GetItemSize() const override { return 8; }
  // Returns this same object seen through ISLRealBufferArray.
  TRef<ISLRealBufferArray> GetMatArrayIntf() { return TRef<ISLRealBufferArray>(static_cast<ISLRealBufferArray*>(this)); }

  // ISLRealBufferArray
  void AssignArray(const TRef<ISLRealBufferArray>& AOther) override;
  bool IsEqualArray(const TRef<ISLRealBufferArray>& AOther) override;
  // Array view over the shape. GetCount is the row count, and GetMaxSize and GetBufferSize both
  // return the column count, the latter ignoring its index because every row has the same length.
  // A 3×4 matrix reports a count of 3 and a size of 4 for any row.
  int32_t GetMaxSize() override { return FCols; }
  int32_t GetCount() override { return FRows; }
  int32_t GetBufferSize(int32_t) override { return FCols; }
  // These four forward to the row and element methods, with AIndex as the row and AItemIndex as
  // the column, so any range checking is done by those methods.
  TRef<ISLRealBuffer> GetBuffer(int32_t AIndex) override { return GetRow(AIndex); }
  void ReplaceBuffer(int32_t AIndex, const TRef<ISLRealBuffer>& AValue) override { SetRow(AIndex, AValue); }
  double GetBufferItem(int32_t AIndex, int32_t AItemIndex) override { return GetElement(AIndex, AItemIndex); }
  void SetBufferItem(int32_t AIndex, int32_t AItemIndex, double AValue) override { SetElement(AIndex, AItemIndex, AValue); }
  void Add(const TRef<ISLRealBufferArray>& AOther) override;
  void Subtract(const TRef<ISLRealBufferArray>& AOther) override;
  void Multiply(const TRef<ISLRealBufferArray>& AOther) override;
  void Divide(const TRef<ISLRealBufferArray>& AOther) override;
  void SetValue(double AValue) override;
  void AddValue(double AValue) override;
  void SubtractValue(double AValue) override;
  void MultiplyValue(double AValue) override;
  void DivideValue(double AValue) override;
  void Zero() override;
  // ACount and ASize map to rows and columns, matching GetCount and GetBufferSize above.
  bool Resize(int32_t ACount, int32_t ASize, bool PreserveData) override;

  // ISLRealMatrixBuffer
  TRef<ISLRealMatrixBufferAccess> Data(TBufferAccessModes AMode) override;
  // Flat access to all elements; Write and Modify call Unique first, the same way the linear
  // buffers do.
  double* Read() override { return reinterpret_cast<double*>(FDataPtr); }
  double* Write() override { Unique(false); return Read(); }
  double* Modify() override { Unique(true); return Read(); }
  int32_t GetCols() override { return FCols; }
  int32_t GetRows() override { return FRows; }
  double GetElement(int32_t ARow, int32_t ACol) override;
  void SetElement(int32_t ARow, int32_t ACol, double AValue) override;
  TRef<ISLRealBuffer> GetRow(int32_t ARow) override;
  void SetRow(int32_t ARow, const TRef<ISLRealBuffer>& AValue) override;

protected:
  // Main constructor, taking rows and then columns; the default constructor passes 0 and 0.
  TSLRealMatrixBuffer(ISLData* AOther, uint32_t ARows, uint32_t ACols);
  // Constructor over an existing block. The byte size and offset go to TSLMemoryBuffer, and ARows
  // and ACols are stored as given.
  TSLRealMatrixBuffer(ISLData* AOther, TSLSmartBuffer* ABlock, uint32_t AByteSize, uint32_t AOffset, int32_t ARows, int32_t ACols)
      : TSLMemoryBuffer(AOther, ABlock, AByteSize, AOffset), FCols(ACols), FRows(ARows) {}
  // Copies the shape from Other together with the base state.
  explicit TSLRealMatrixBuffer(TSLRealMatrixBuffer* Other)
      : TSLMemoryBuffer(Other), FCols(Other->FCols), FRows(Other->FRows) {}
  // Extends the base serialization through these two hooks, whereas TSLRealBufferList replaces
  // SerializationRead and SerializationWrite entirely.
  void SerializationReadHook(IReader& AReader) override;
  void SerializationWriteHook(IWriter& AWriter) override;

private:
  // Valid rows run from 0 to FRows - 1. With FRows = 3, rows 0 to 2 pass, while -1 and 3 go to
  // RaiseRowError; with FRows = 0, every row fails.
  void CheckRow(int32_t ARow) const { if (ARow < 0 || ARow >= FRows) RaiseRowError(ARow); }
  // FCols is declared before FRows, so it is initialized first whatever order the constructor
  // lists use.
  int32_t FCols = 0;
  int32_t FRows = 0;
};

// Buffer array kept as a list of buffer references in FList. Each entry has its own length, unlike
// the rows of TSLRealMatrixBuffer.
class TSLRealBufferList : public TSLData, public virtual ISLRealBufferDynamicArray {
public:
  TSLRealBufferList() = default;
  // Allocates with the default constructor, which leaves FList empty.
  static TRef<TSLRealBufferList> Create() { return TRef<TSLRealBufferList>(new TSLRealBufferList()); }
  static TRef<TSLRealBufferList> CreateCopy(const TRef<ISLRealBufferArray>& AOther);
  // Two ways to fill the list: a braced list or a vector of buffer references.
  static TRef<TSLRealBufferList> CreateData(std::initializer_list<TRef<ISLRealBuffer>> AData);
  static TRef<TSLRealBufferList> CreateData(const std::vector<TRef<ISLRealBuffer>>& AData);

  TRef<ISLData> MakeCopy() override;
  void AssignArray(const TRef<ISLRealBufferArray>& AOther) override;
  bool IsEqualArray(const TRef<ISLRealBufferArray>& AOther) override;
  int32_t GetMaxSize() override;
  int32_t GetCount() override { return FList.Count(); }
  // Reads the GetSize of the buffer at AIndex and narrows it from uint32_t to int32_t; each index
  // may give a different length.
  int32_t GetBufferSize(int32_t AIndex) override { return static_cast<int32_t>(FList.Get(AIndex)->GetSize()); }
  // GetBuffer returns the stored reference through FList.Get, and ReplaceBuffer puts AValue into
  // that slot through FList.Put.
  TRef<ISLRealBuffer> GetBuffer(int32_t AIndex) override { return FList.Get(AIndex); }
  void ReplaceBuffer(int32_t AIndex, const TRef<ISLRealBuffer>& AValue) override { FList.Put(AIndex, AValue); }
  // Both go through the buffer stored at AIndex and use its own GetItem or SetItem, so the rules
  // on AItemIndex are those of that buffer.
  double GetBufferItem(int32_t AIndex, int32_t AItemIndex) override { return FList.Get(AIndex)->GetItem(AItemIndex); }
  void SetBufferItem(int32_t AIndex, int32_t AItemIndex, double AValue) override { FList.Get(AIndex)->SetItem(AItemIndex, AValue); }
  void Add(const TRef<ISLRealBufferArray>& AOther) override;
  void Subtract(const TRef<ISLRealBufferArray>& AOther) override;
  void Multiply(const TRef<ISLRealBufferArray>& AOther) override;
  void Divide(const TRef<ISLRealBufferArray>& AOther) override;
  void SetValue(double AValue) override;
  void AddValue(double AValue) override;
  void SubtractValue(double AValue) override;
  void MultiplyValue(double AValue) override;
  void DivideValue(double AValue) override;
  void Zero() override;
  bool Resize(int32_t ACount, int32_t ASize, bool PreserveData) override;
  // Append fulfils ISLRealBufferDynamicArray. Delete belongs to this class only and is not part of
  // any interface shown here.
  void Append(const TRef<ISLRealBuffer>& AValue) override;
  void Delete(int32_t AIndex) { FList.Delete(AIndex); }

  // Overrides the whole of serialization, since the base here is TSLData rather than a memory
  // buffer with hooks.
  void SerializationRead(IReader& AReader) override;
  void SerializationWrite(IWriter& AWriter) override;

private:
  // Holds every buffer of the array in index order; GetCount and all index-based access read from
  // it.
  TArrayList<TRef<ISLRealBuffer>> FList;
};

}  // namespace kv
