/*
 * Implements a row-major matrix of doubles and a list of real buffers. Both serve the real buffer
 * array interface. The matrix keeps rows*cols doubles in one block held through its memory-buffer
 * base. MatrixBytes sizes every construction and resize, and rejects byte counts that do not fit
 * 32 bits. Element, row and arithmetic methods locate a value at row*cols+col, after Read, Write
 * or Modify supplies the pointer. The list holds references to separate buffers and forwards
 * pairwise and scalar operations to each of them. Serialization stores the matrix dimensions, or
 * each buffer of the list in turn.
 */
#include "data/SLBufferKernels.h"
#include "data/SLSimpleDataBuffer.h"

namespace kv {

// Divide calls this on a destination row and its divisor row only after the division kernel
// reports a zero divisor.
void RepairZeroDivisors(double* ADst, const double* ADivisor, int64_t n);

namespace {
// Typed access object that also reports the matrix shape. It reads rows and columns from the
// owning matrix on every call, so a later Resize is seen.
class TSLRealMatrixBufferAccess final : public TSLTypedBufferAccess<double, ISLRealMatrixBufferAccess> {
public:
  using TSLTypedBufferAccess<double, ISLRealMatrixBufferAccess>::TSLTypedBufferAccess;
  int32_t GetCols() override { return Matrix()->GetCols(); }
  int32_t GetRows() override { return Matrix()->GetRows(); }

private:
  // Casts the owner's instance back to the matrix type, giving the access object the matrix's
  // current dimensions.
  TSLRealMatrixBuffer* Matrix() { return InterfaceCast<TSLRealMatrixBuffer>(FOwner->GetInstance()); }
};

// Returns rows*cols*8. The result must fit a uint32 byte count, and each dimension must fit the
// int32 fields.
uint32_t MatrixBytes(int64_t ARows, int64_t ACols) {
  if (ARows < 0 || ACols < 0) throw ERangeError("Matrix dimensions out of range");
  // Tests the product by division before multiplying, so it cannot overflow. With 1000 columns the
  // limit is 536870911/1000 = 536870 rows, so 536871 rows throws.
  if (ACols != 0 && ARows > static_cast<int64_t>(UINT32_MAX / 8) / ACols) throw EOutOfMemory();
  // With zero columns the check above is skipped, so only this line bounds the row count by
  // INT32_MAX.
  if (ARows > INT32_MAX || ACols > INT32_MAX) throw EOutOfMemory();
  return static_cast<uint32_t>(ARows * ACols * 8);
}
}  // namespace

// ---------------------------------------------------------------- matrix
TSLRealMatrixBuffer::TSLRealMatrixBuffer(ISLData* AOther, uint32_t ARows, uint32_t ACols)
    : TSLMemoryBuffer(AOther, new TSLSmartMemoryBuffer(MatrixBytes(ARows, ACols)), MatrixBytes(ARows, ACols)),
      FCols(static_cast<int32_t>(ACols)), FRows(static_cast<int32_t>(ARows)) {}

// Base of the other factories: a matrix with no source object, sized through MatrixBytes.
TRef<TSLRealMatrixBuffer> TSLRealMatrixBuffer::CreateSize(uint32_t ARows, uint32_t ACols) {
  return TRef<TSLRealMatrixBuffer>(new TSLRealMatrixBuffer(nullptr, ARows, ACols));
}

// Copies rows*cols doubles from AData, so the caller must supply at least that many. A null AData
// or a zero-size matrix skips the copy.
TRef<TSLRealMatrixBuffer> TSLRealMatrixBuffer::CreateData(const double* AData, uint32_t ARows, uint32_t ACols) {
  auto m = CreateSize(ARows, ACols);
  if (AData && m->GetByteSize()) KvCopyBytes(AData, m->Read(), m->GetByteSize());
  return m;
}

TRef<TSLRealMatrixBuffer> TSLRealMatrixBuffer::CreateValue(double AValue, uint32_t ARows, uint32_t ACols) {
  auto m = CreateSize(ARows, ACols);
  m->SetValue(AValue);
  return m;
}

// Built on Other through the single-argument constructor, which MakeCopy also uses.
TRef<TSLRealMatrixBuffer> TSLRealMatrixBuffer::CreateEx(TSLRealMatrixBuffer& Other) {
  return TRef<TSLRealMatrixBuffer>(new TSLRealMatrixBuffer(&Other));
}

// Builds the new matrix on Other's data container, byte size and offset, with Other's shape. No
// elements are copied in this function.
TRef<TSLRealMatrixBuffer> TSLRealMatrixBuffer::CreateCopy(const TRef<ISLRealMatrixBuffer>& Other) {
  ISLRealMatrixBuffer& o = Arg(Other);
  TSLGenericBuffer& g = GenericBufferOf(Other.get());
  return TRef<TSLRealMatrixBuffer>(new TSLRealMatrixBuffer(static_cast<ISLData*>(Other.get()), g.DataContainer(), g.GetByteSize(),
                                                           g.DataOffset(), o.GetRows(), o.GetCols()));
}

// A matrix input goes to CreateCopy. A buffer array becomes count rows by longest-buffer columns.
// Any other data buffer becomes one row. Anything else throws EIntfCastError.
TRef<TSLRealMatrixBuffer> TSLRealMatrixBuffer::CreateUniversal(const TRef<ISLData>& Other) {
  Arg(Other);
  if (auto m = Other.As<ISLRealMatrixBuffer>()) return CreateCopy(m);
  if (auto a = Other.As<ISLRealBufferArray>()) {
    const int32_t rows = a->GetCount(), cols = a->GetMaxSize();
    // Negative counts clamp to zero. For example, buffers of sizes 3 and 1 give a 2x3 matrix.
    auto r = CreateSize(static_cast<uint32_t>(rows < 0 ? 0 : rows), static_cast<uint32_t>(cols < 0 ? 0 : cols));
    double* d = r->Write();
    for (int32_t i = 0; i < rows; ++i) {
      TRef<ISLRealBuffer> b = a->GetBuffer(i);
      // A null buffer gives n = 0, so its whole row is zero-filled.
      const uint32_t n = b ? MinU(b->GetSize(), static_cast<uint32_t>(cols)) : 0;
      double* row = d + static_cast<int64_t>(i) * cols;
      if (n) ippsCopy_64f(b->Read(), row, static_cast<int>(n));
      // Pads short rows with zeros. In the 2x3 example, row 1 becomes [b0, 0, 0].
      if (n < static_cast<uint32_t>(cols)) ippsZero_64f(row + n, static_cast<int>(cols - n));
    }
    return r;
  }
  auto buf = Other.As<ISLDataBuffer>();
  if (!buf) throw EIntfCastError();
  TSLGenericBuffer& g = GenericBufferOf(Other.get());
  const uint32_t bytes = g.GetByteSize();
  // Rounds the byte count down to whole doubles: 20 bytes gives a 1x2 matrix over 16 bytes.
  return TRef<TSLRealMatrixBuffer>(new TSLRealMatrixBuffer(Other.get(), g.DataContainer(), bytes / 8 * 8, g.DataOffset(), 1,
                                                           static_cast<int32_t>(bytes / 8)));
}

// Copies through the single-argument constructor on this matrix.
TRef<ISLData> TSLRealMatrixBuffer::MakeCopy() { return TRef<ISLData>(static_cast<ISLRealMatrixBuffer*>(new TSLRealMatrixBuffer(this))); }

// Only another matrix instance can compare equal. A list or plain buffer holding the same bytes
// returns false.
bool TSLRealMatrixBuffer::IsEqual(const TRef<ISLDataBuffer>& Other) {
  if (!InterfaceCast<TSLRealMatrixBuffer>(Arg(Other).GetInstance())) return false;
  return TSLGenericBuffer::IsEqual(Other);
}

TRef<ISLRealMatrixBufferAccess> TSLRealMatrixBuffer::Data(TBufferAccessModes AMode) {
  return MakeTypedAccess<double, ISLRealMatrixBufferAccess, TSLRealMatrixBufferAccess>(this, AMode);
}

// Checks the column here and the row through CheckRow. The index is built in int64, so large
// row*cols products do not overflow: row 2, col 1 of a 3-column matrix is element 7.
double TSLRealMatrixBuffer::GetElement(int32_t ARow, int32_t ACol) {
  if (ACol < 0 || ACol >= FCols) RaiseColumnError(ACol);
  CheckRow(ARow);
  return Read()[static_cast<int64_t>(ARow) * FCols + ACol];
}

// Modify gives a writable pointer that keeps the existing contents, since only one element
// changes.
void TSLRealMatrixBuffer::SetElement(int32_t ARow, int32_t ACol, double AValue) {
  double* p = Modify();
  if (ACol < 0 || ACol >= FCols) RaiseColumnError(ACol);
  CheckRow(ARow);
  p[static_cast<int64_t>(ARow) * FCols + ACol] = AValue;
}

// The row is returned as a separate buffer made by TSLRealBuffer::CreateData from the row's FCols
// values.
TRef<ISLRealBuffer> TSLRealMatrixBuffer::GetRow(int32_t ARow) {
  CheckRow(ARow);
  return TRef<ISLRealBuffer>(TSLRealBuffer::CreateData(Read() + static_cast<int64_t>(ARow) * FCols, static_cast<uint32_t>(FCols)));
}

// Copies min(source size, FCols) values. A shorter source leaves the rest of the row unchanged,
// and a longer one is cut off.
void TSLRealMatrixBuffer::SetRow(int32_t ARow, const TRef<ISLRealBuffer>& AValue) {
  TRef<ISLRealBuffer> v = AValue;
  Arg(v);
  CheckRow(ARow);
  double* p = Modify();
  const uint32_t n = MinU(v->GetSize(), static_cast<uint32_t>(FCols));
  if (n) ippsCopy_64f(v->Read(), p + static_cast<int64_t>(ARow) * FCols, static_cast<int>(n));
}

// Returns at once for itself. Otherwise it takes the base data, resizes to count x longest buffer
// without preserving, and copies row by row. If the shape already matched, Resize keeps the block,
// so columns beyond a short row keep their old values.
void TSLRealMatrixBuffer::AssignArray(const TRef<ISLRealBufferArray>& AOther) {
  TRef<ISLRealBufferArray> o = AOther;
  Arg(o);
  if (o->GetInstance() == static_cast<TSLData*>(this)) return;  // itself: nothing to take
  AssignData(static_cast<ISLData*>(o.get()));
  Resize(o->GetCount(), o->GetMaxSize(), false);
  for (int32_t i = 0, n = o->GetCount(); i < n; ++i) SetRow(i, o->GetBuffer(i));
}

// Counts must match. Each row is compared through a GetRow copy, and a null buffer in the argument
// makes the arrays unequal.
bool TSLRealMatrixBuffer::IsEqualArray(const TRef<ISLRealBufferArray>& AOther) {
  ISLRealBufferArray& o = Arg(AOther);
  if (o.GetCount() != FRows) return false;
  for (int32_t i = 0; i < FRows; ++i) {
    TRef<ISLRealBuffer> other = o.GetBuffer(i);
    if (!other || !GetRow(i)->IsEqual(TRef<ISLDataBuffer>(other))) return false;
  }
  return true;
}

// Applies AKernel(source, destination, length) over min(rows, buffer count) rows. Each row covers
// min(cols, buffer size) values, and null buffers are skipped. For a 3x4 matrix with buffers of
// sizes 2 and 6: row 0 covers columns 0-1, row 1 covers columns 0-3, and row 2 is untouched.
template <class F>
static void MatrixRows(TSLRealMatrixBuffer& M, ISLRealBufferArray& O, F AKernel) {
  double* d = M.Modify();
  const int32_t rows = M.GetRows() < O.GetCount() ? M.GetRows() : O.GetCount();
  for (int32_t i = 0; i < rows; ++i) {
    TRef<ISLRealBuffer> b = O.GetBuffer(i);
    if (!b) continue;
    const uint32_t k = MinU(static_cast<uint32_t>(M.GetCols()), b->GetSize());
    AKernel(b->Read(), d + static_cast<int64_t>(i) * M.GetCols(), static_cast<int>(k));
  }
}

// Each of these passes the in-place kernel, whose argument order matches what MatrixRows calls.
void TSLRealMatrixBuffer::Add(const TRef<ISLRealBufferArray>& AOther) { MatrixRows(*this, Arg(AOther), ippsAdd_64f_I); }
void TSLRealMatrixBuffer::Subtract(const TRef<ISLRealBufferArray>& AOther) { MatrixRows(*this, Arg(AOther), ippsSub_64f_I); }
void TSLRealMatrixBuffer::Multiply(const TRef<ISLRealBufferArray>& AOther) { MatrixRows(*this, Arg(AOther), ippsMul_64f_I); }
// Lets RepairZeroDivisors handle the zero-divisor status. The status returned is not used by
// MatrixRows.
void TSLRealMatrixBuffer::Divide(const TRef<ISLRealBufferArray>& AOther) {
  MatrixRows(*this, Arg(AOther), [](const double* s, double* d, int k) {
    if (ippsDiv_64f_I(s, d, k) == ippStsDivByZero) RepairZeroDivisors(d, s, k);
    return ippStsNoErr;
  });
}

// Uses Write, because every element is overwritten. The arithmetic forms below use Modify.
void TSLRealMatrixBuffer::SetValue(double AValue) { ippsSet_64f(AValue, Write(), KvLen(GetSize())); }
// Adding or subtracting zero, or multiplying by one, returns without asking for write access.
void TSLRealMatrixBuffer::AddValue(double AValue) { if (AValue != 0) ippsAddC_64f_I(AValue, Modify(), KvLen(GetSize())); }
void TSLRealMatrixBuffer::SubtractValue(double AValue) { if (AValue != 0) ippsSubC_64f_I(AValue, Modify(), KvLen(GetSize())); }
void TSLRealMatrixBuffer::MultiplyValue(double AValue) { if (AValue != 1) ippsMulC_64f_I(AValue, Modify(), KvLen(GetSize())); }
// A divisor of zero or one leaves the matrix unchanged.
void TSLRealMatrixBuffer::DivideValue(double AValue) {
  if (AValue == 0 || AValue == 1) return;
  ippsDivC_64f_I(AValue, Modify(), KvLen(GetSize()));
}
void TSLRealMatrixBuffer::Zero() { ippsZero_64f(Write(), KvLen(GetSize())); }

// ACount is rows and ASize is columns. It returns false only when the shape is unchanged and
// neither dimension is zero.
bool TSLRealMatrixBuffer::Resize(int32_t ACount, int32_t ASize, bool PreserveData) {
  if (ACount < 0 || ASize < 0) throw ERangeError("Matrix dimensions out of range");
  // A zero dimension keeps the current block and only sets the byte size to zero.
  if (ACount == 0 || ASize == 0) {
    FByteSize = 0;
    FCols = ASize;
    FRows = ACount;
    Changed();
    return true;
  }
  if (ASize == FCols && ACount == FRows) return false;
  // Sizes the request before the fields change, so an oversized request throws with the old shape
  // intact.
  const uint32_t bytes = MatrixBytes(ACount, ASize);
  FCols = ASize;
  FRows = ACount;
  const uint64_t n = bytes / 8;
  // Preserved values keep their flat order and are never re-laid out by row. Going from 2x3 to 3x2
  // regroups the same six values into rows of two.
  if (PreserveData && GetSize() > n) {
    FByteSize = bytes;
    Changed();
    return true;
  }
  // Grows within the current block when it is writable in place and already large enough.
  if (PreserveData && WritesInPlace() && BlockCapacity() >= bytes) {
    FByteSize = bytes;
    Changed();
    return true;
  }
  // Otherwise a new container is made. With PreserveData, it receives min(old capacity, new bytes)
  // bytes from the old data offset.
  TSLSmartMemoryBuffer* fresh = CreateDataContainer(n);
  if (PreserveData && FDataContainer) {
    const uint64_t have = BlockCapacity();
    const uint64_t copy = have < bytes ? have : bytes;
    if (copy) KvCopyBytes(static_cast<uint8_t*>(FDataContainer->GetData()) + FDataOffset, fresh->GetData(), static_cast<int64_t>(copy));
  }
  // The offset is reset because the fresh block's data starts at its beginning.
  FDataOffset = 0;
  SwapDataContainer(fresh);
  FByteSize = bytes;
  Changed();
  return true;
}

// Dimensions are written as 64-bit integers.
void TSLRealMatrixBuffer::SerializationWriteHook(IWriter& AWriter) {
  AWriter.WriteInt64("Rows", FRows);
  AWriter.WriteInt64("Cols", FCols);
}

// If Rows or Cols is missing, the current shape is kept. The byte length under "Data" must equal
// rows*cols*8; a 2x3 matrix needs 48 bytes.
void TSLRealMatrixBuffer::SerializationReadHook(IReader& AReader) {
  int64_t rows = 0, cols = 0;
  if (!AReader.ReadInt64("Rows", rows) || !AReader.ReadInt64("Cols", cols)) return;
  if (rows < 0 || cols < 0 || rows > INT32_MAX || cols > INT32_MAX) throw ESerializationError("Serialized matrix dimensions out of range");
  uint64_t stored = 0;
  // The callback only records the length of the stored bytes.
  AReader.ReadBytes("Data", [&](const uint8_t*, size_t n) { stored = n; });
  if (static_cast<uint64_t>(rows) * static_cast<uint64_t>(cols) * 8 != stored)
    throw ESerializationError("Serialized matrix data does not match its dimensions");
  Resize(static_cast<int32_t>(rows), static_cast<int32_t>(cols), false);
}

// ---------------------------------------------------------------- list
TRef<TSLRealBufferList> TSLRealBufferList::CreateCopy(const TRef<ISLRealBufferArray>& AOther) {
  // An empty list filled through AssignData. The buffers are not copied in this function.
  auto l = Create();
  l->AssignData(static_cast<ISLData*>(AOther.get()));
  return l;
}

TRef<TSLRealBufferList> TSLRealBufferList::CreateData(std::initializer_list<TRef<ISLRealBuffer>> AData) {
  return CreateData(std::vector<TRef<ISLRealBuffer>>(AData));
}

// Appends the result of TSLRealBuffer::CreateCopy for each entry, not the given references.
TRef<TSLRealBufferList> TSLRealBufferList::CreateData(const std::vector<TRef<ISLRealBuffer>>& AData) {
  auto l = Create();
  for (auto& b : AData) l->Append(TRef<ISLRealBuffer>(TSLRealBuffer::CreateCopy(b)));
  return l;
}

TRef<ISLData> TSLRealBufferList::MakeCopy() { return TRef<ISLData>(static_cast<ISLRealBufferDynamicArray*>(CreateCopy(TRef<ISLRealBufferArray>(this)).get())); }

// Adds the references returned by GetBuffer without copying them, null entries included.
void TSLRealBufferList::AssignArray(const TRef<ISLRealBufferArray>& AOther) {
  TRef<ISLRealBufferArray> o = AOther;
  Arg(o);
  if (o->GetInstance() == static_cast<TSLData*>(this)) return;
  AssignData(static_cast<ISLData*>(o.get()));
  FList.Clear();
  for (int32_t i = 0, n = o->GetCount(); i < n; ++i) FList.Add(o->GetBuffer(i));
}

bool TSLRealBufferList::IsEqualArray(const TRef<ISLRealBufferArray>& AOther) {
  ISLRealBufferArray& o = Arg(AOther);
  if (o.GetCount() != FList.Count()) return false;
  for (int32_t i = 0; i < FList.Count(); ++i) {
    TRef<ISLRealBuffer> other = o.GetBuffer(i);
    if (!other || !FList.Get(i)->IsEqual(TRef<ISLDataBuffer>(other))) return false;
  }
  return true;
}

// Returns the largest size among non-null buffers, or 0 for an empty list. The matrix uses this as
// its column count when built from a list.
int32_t TSLRealBufferList::GetMaxSize() {
  uint32_t m = 0;
  for (auto& b : FList)
    if (b && b->GetSize() > m) m = b->GetSize();
  return static_cast<int32_t>(m);
}

// Walks this list's count; an argument with fewer buffers ends the walk.
#define KV_LIST_PAIR(Name)                                                  \
  void TSLRealBufferList::Name(const TRef<ISLRealBufferArray>& AOther) {    \
    ISLRealBufferArray& o = Arg(AOther);                                    \
    for (int32_t i = 0; i < FList.Count() && i < o.GetCount(); ++i)        \
      FList.Get(i)->Name(o.GetBuffer(i));                                   \
  }
// Each generated method calls the buffer method of the same name, pairing entries by index.
KV_LIST_PAIR(Add)
KV_LIST_PAIR(Subtract)
KV_LIST_PAIR(Multiply)
KV_LIST_PAIR(Divide)

#define KV_LIST_VALUE(Name) \
  void TSLRealBufferList::Name(double AValue) { for (auto& b : FList) b->Name(AValue); }
KV_LIST_VALUE(SetValue)
KV_LIST_VALUE(AddValue)
KV_LIST_VALUE(SubtractValue)
KV_LIST_VALUE(MultiplyValue)
KV_LIST_VALUE(DivideValue)
void TSLRealBufferList::Zero() { for (auto& b : FList) b->Zero(); }

// Removes buffers from the end, resizes each remaining buffer to ASize, and then appends new
// buffers of ASize until there are ACount. For example, 3 buffers with Resize(1, 5) deletes two
// and resizes one.
bool TSLRealBufferList::Resize(int32_t ACount, int32_t ASize, bool PreserveData) {
  if (ACount < 0 || ASize < 0) throw ERangeError("List dimensions out of range");
  bool changed = false;
  while (FList.Count() > ACount) {
    FList.Delete(FList.Count() - 1);
    changed = true;
  }
  for (auto& b : FList)
    if (b->Resize(static_cast<uint32_t>(ASize), PreserveData)) changed = true;
  // When nothing is appended, the result reports only deletions or buffer resizes. Appending
  // always returns true.
  if (FList.Count() >= ACount) return changed;
  while (FList.Count() < ACount) FList.Add(TRef<ISLRealBuffer>(TSLRealBuffer::CreateSize(static_cast<uint32_t>(ASize))));
  return true;
}

// Stores the reference as given, without a copy.
void TSLRealBufferList::Append(const TRef<ISLRealBuffer>& AValue) { FList.Add(AValue); }

void TSLRealBufferList::SerializationWrite(IWriter& AWriter) {
  TSLData::SerializationWrite(AWriter);
  AWriter.WriteArray("Buffers", [this](IArrayWriter& w) {
    // Each buffer is written as its own object with the Events option, after the base data.
    for (auto& b : FList) TSerialize::Serialize(w, b.get(), TSerializeOption::Events);
  });
}

void TSLRealBufferList::SerializationRead(IReader& AReader) {
  TSLData::SerializationRead(AReader);
  AReader.ReadArray("Buffers", [this](IArrayReader& r) {
    // Clears the list first. A non-buffer element throws, and the list keeps only the elements
    // read before it.
    FList.Clear();
    while (r.Next()) {
      TRef<IInterface> obj = TSerialize::Deserialize(r);
      auto b = obj.As<ISLRealBuffer>();
      if (!b) throw ESerializationError("List element is not a real buffer");
      FList.Add(b);
    }
  });
}

}  // namespace kv
