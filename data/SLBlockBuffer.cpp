#include "data/SLBufferKernels.h"
#include "data/SLSimpleDataBuffer.h"

namespace kv {

TSLBlockBuffer::TSLBlockBuffer(ISLData* AOther, uint32_t ASize)
    : TSLLinearMemoryBuffer(AOther, new TSLSmartMemoryBuffer(ASize), ASize) {}

TRef<TSLBlockBuffer> TSLBlockBuffer::CreateSize(uint32_t Size) { return TRef<TSLBlockBuffer>(new TSLBlockBuffer(nullptr, Size)); }

TRef<TSLBlockBuffer> TSLBlockBuffer::CreateData(const void* Data, uint32_t Size) {
  auto b = CreateSize(Size);
  if (Data && Size) KvCopyBytes(Data, b->Read(), Size);
  return b;
}

TRef<TSLBlockBuffer> TSLBlockBuffer::CreateValue(uint32_t Size, uint8_t AValue) {
  auto b = CreateSize(Size);
  b->SetValue(AValue);
  return b;
}

TRef<TSLBlockBuffer> TSLBlockBuffer::CreateEx(TSLBlockBuffer& Other) { return TRef<TSLBlockBuffer>(new TSLBlockBuffer(&Other)); }

TRef<TSLBlockBuffer> TSLBlockBuffer::CreateCopy(const TRef<ISLBlockBuffer>& Other) {
  auto* b = InterfaceCast<TSLBlockBuffer>(Arg(Other).GetInstance());
  if (!b) throw EIntfCastError();
  return CreateEx(*b);
}

TRef<TSLBlockBuffer> TSLBlockBuffer::CreateUniversal(const TRef<ISLData>& Other) {
  TSLData* inst = Arg(Other).GetInstance();
  if (auto* b = InterfaceCast<TSLBlockBuffer>(inst)) return CreateEx(*b);
  auto buf = Other.As<ISLDataBuffer>();
  if (!buf) throw EIntfCastError();
  const uint32_t n = buf->GetByteSize();
  auto r = TRef<TSLBlockBuffer>(new TSLBlockBuffer(Other.get(), n));
  if (n) KvCopyBytes(buf->ByteRead(), r->Read(), n);
  return r;
}

TRef<ISLData> TSLBlockBuffer::MakeCopy() { return TRef<ISLData>(static_cast<ISLBlockBuffer*>(new TSLBlockBuffer(this))); }

bool TSLBlockBuffer::IsEqual(const TRef<ISLDataBuffer>& Other) {
  if (!InterfaceCast<TSLBlockBuffer>(Arg(Other).GetInstance())) return false;
  return TSLGenericBuffer::IsEqual(Other);
}

TRef<ISLBlockBufferAccess> TSLBlockBuffer::Data(TBufferAccessModes AMode) {
  return MakeTypedAccess<uint8_t, ISLBlockBufferAccess>(this, AMode);
}

void TSLBlockBuffer::Add(const TRef<ISLBlockBuffer>& Right) {
  const uint32_t n = MinU(GetSize(), Arg(Right).GetSize());
  const uint8_t* s = Right->Read();
  uint8_t* d = Modify();
  KvChunks(n, [&](uint64_t at, int len) { ippsAdd_8u_ISfs(s + at, d + at, len, 0); });
}

void TSLBlockBuffer::Subtract(const TRef<ISLBlockBuffer>& Right) {
  const uint32_t n = MinU(GetSize(), Arg(Right).GetSize());
  const uint8_t* s = Right->Read();
  uint8_t* d = Modify();
  KvChunks(n, [&](uint64_t at, int len) { ippsSub_8u_ISfs(s + at, d + at, len, 0); });
}

void TSLBlockBuffer::Multiply(const TRef<ISLBlockBuffer>& Right) {
  const uint32_t n = MinU(GetSize(), Arg(Right).GetSize());
  const uint8_t* s = Right->Read();
  uint8_t* d = Modify();
  KvChunks(n, [&](uint64_t at, int len) { ippsMul_8u_ISfs(s + at, d + at, len, 0); });
}

void TSLBlockBuffer::Divide(const TRef<ISLBlockBuffer>& Right) {
  const uint32_t n = MinU(GetSize(), Arg(Right).GetSize());
  uint8_t* d = Modify();
  const uint8_t* s = Right->Read();
  for (uint32_t i = 0; i < n; ++i) {
    // A zero divisor saturates as the byte kernels do: 255, and 0 for 0 / 0.
    if (s[i] == 0) d[i] = d[i] == 0 ? 0 : 255;
    else d[i] = static_cast<uint8_t>(d[i] / s[i]);
  }
}

void TSLBlockBuffer::SetValue(uint8_t AValue) {
  uint8_t* p = Write();
  KvChunks(GetSize(), [&](uint64_t at, int len) { ippsSet_8u(AValue, p + at, len); });
}

void TSLBlockBuffer::Zero() {
  uint8_t* p = Write();
  KvChunks(GetSize(), [&](uint64_t at, int len) { ippsZero_8u(p + at, len); });
}

void TSLBlockBuffer::Append(const TRef<ISLDataBuffer>& AValue) {
  ISLDataBuffer& v = Arg(AValue);
  // Keep the source alive and its bytes in place even when it is this buffer.
  TRef<ISLDataBuffer> hold = AValue;
  const uint32_t n = v.GetByteSize();
  const uint32_t old = GetSize();
  if (n == 0) return;
  if (static_cast<uint64_t>(old) + n > UINT32_MAX) throw EOutOfMemory();
  TRef<TSLBlockBuffer> keep;
  if (v.GetInstance() == this) keep = CreateEx(*this);
  const uint8_t* src = keep ? keep->Read() : v.ByteRead();
  Resize(old + n, true);
  KvCopyBytes(src, Modify() + old, n);
}

void TSLBlockBuffer::Remove(int32_t AIndex, int32_t ALength) {
  const int64_t s = GetSize();
  KvAssert(AIndex >= 0, "SLSimpleDataBuffer");
  KvAssert(ALength >= 0, "SLSimpleDataBuffer");
  KvAssert(static_cast<int64_t>(AIndex) + ALength <= s, "SLSimpleDataBuffer");
  if (ALength == 0) return;
  TRef<TSLBlockBuffer> copy = CreateEx(*this);
  Resize(static_cast<uint32_t>(s - ALength), false);
  uint8_t* d = Write();
  const uint8_t* src = copy->Read();
  if (AIndex > 0) KvCopyBytes(src, d, AIndex);
  if (AIndex + ALength < s) KvCopyBytes(src + AIndex + ALength, d + AIndex, s - AIndex - ALength);
}

bool TSLBlockBuffer::IsEqualToValue(uint8_t AValue) {
  const uint8_t* p = Read();
  for (uint32_t i = 0, n = GetSize(); i < n; ++i)
    if (p[i] != AValue) return false;
  return true;
}

uint8_t TSLBlockBuffer::GetItem(int32_t Index) {
  if (Index < 0 || static_cast<uint32_t>(Index) >= GetSize()) RaiseIndexError(Index);
  return Read()[Index];
}

void TSLBlockBuffer::SetItem(int32_t Index, uint8_t Value) {
  uint8_t* p = Modify();
  if (Index < 0 || static_cast<uint32_t>(Index) >= GetSize()) RaiseIndexError(Index);
  p[Index] = Value;
}

}  // namespace kv
