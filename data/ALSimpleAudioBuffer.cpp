/*
 * Implements an audio buffer whose single shared block starts with a wave-format header and
 * continues with interleaved integer PCM frames. The sized factories compute the block size with
 * AudioBlockSize, build the buffer on a fresh block, write the header through WriteHeader and then
 * call Changed. RefreshDataPointer reads the header back into cached fields (channels, widths,
 * step, mask, data offset), and GetSize, the sample accessors and the channel extractors rely on
 * those fields. Resize and the serialization read hook swap in a new block through
 * SwapDataContainer when the current one cannot hold the requested frames or format. Two
 * channel-mask helpers decide the speaker mask written for a given channel count.
 */
#include "data/ALSimpleAudioBuffer.h"

#include <cstring>
#include <mutex>

#include "data/SLBufferKernels.h"
#include "platform/ClassRegistry.h"

namespace kv {

// Sets the lowest AChannels bits: 1 channel gives 1, 2 give 3, 6 give 63.
uint32_t ALDefaultMask(uint32_t AChannels) { return (1u << (AChannels % 32)) - 1u; }

// Keeps the lowest AChannels set bits of AMask, scanning bits 0 to 16. Example: with AMask 0xB and
// AChannels 2, bits 0 and 1 are set and counted, and at bit 2 the count is spent, so 0xB & 0x3 =
// 0x3 is returned. AChannels 0 yields 0. If AMask has fewer set bits in that range than AChannels,
// AMask comes back unchanged.
uint32_t ALTrimMask(uint32_t AMask, uint32_t AChannels) {
  uint32_t kept = 0;
  int64_t remaining = AChannels;
  for (unsigned b = 0; b <= 16; ++b) {
    if (remaining <= 0) return AMask & kept;
    if ((AMask >> b) & 1u) --remaining;
    kept |= 1u << b;
  }
  return AMask;
}

namespace {

// Block bytes of AFrames frames: frames x container bytes x channels + 40.
uint32_t AudioBlockSize(int64_t ABits, int64_t AChannels, int64_t AFrames) {
  // Negative arguments are reported as an allocation failure, the same as an oversized block.
  if (ABits < 0 || AChannels < 0 || AFrames < 0) throw EOutOfMemory();
  // Bits and channels are masked to 16 bits, matching the header fields they end up in.
  const uint64_t container = ContainerBits(static_cast<uint32_t>(ABits & 0xFFFF)) / 8;
  const uint64_t frame = container * static_cast<uint64_t>(AChannels & 0xFFFF);
  // Rejects frame counts whose total would pass UINT32_MAX once the header is added. For example,
  // a 4-byte frame with 100 frames gives 400 + 40 = 440 bytes. A zero-byte frame skips the check
  // and yields just the header.
  if (frame != 0 && static_cast<uint64_t>(AFrames) > (UINT32_MAX - kAudioHeaderSize) / frame) throw EOutOfMemory();
  return static_cast<uint32_t>(frame * static_cast<uint64_t>(AFrames) + kAudioHeaderSize);
}

}  // namespace

// Runs RefreshDataPointer on the given block right away, before any caller has written a header
// into it.
TALAudioBuffer::TALAudioBuffer(ISLData* AOther, TSLSmartBuffer* ABlock, uint32_t AByteSize)
    : TMLMediaBuffer(AOther, ABlock, AByteSize) {
  RefreshDataPointer();
}

// Builds on Other's state through the base copy constructor, then re-derives the cached header
// fields from the resulting block.
TALAudioBuffer::TALAudioBuffer(TALAudioBuffer* Other) : TMLMediaBuffer(Other) { RefreshDataPointer(); }

TALAudioBuffer::TALAudioBuffer() : TALAudioBuffer(nullptr, new TALSmartAudioBuffer(kAudioHeaderSize), kAudioHeaderSize) {
  auto* h = static_cast<TALWaveFormatExtensible*>(FDataContainer->GetData());
  // cbSize 22 below places the data offset at 22 + 18 = 40, equal to the block size, so the new
  // buffer holds zero frames.
  std::memset(h, 0, sizeof *h);
  h->Format.wFormatTag = kWaveFormatExtensible;
  h->Format.nChannels = 1;
  h->Format.nSamplesPerSec = 11025;
  h->Format.nAvgBytesPerSec = 11025;
  h->Format.nBlockAlign = 1;
  h->Format.wBitsPerSample = 8;
  h->Format.cbSize = 22;
  h->wValidBitsPerSample = 8;
  h->dwChannelMask = 1;
  h->SubFormat = kPcmSubFormat;
  // Changed runs after the header is filled, since the delegated constructor cached fields from
  // the block before these writes.
  Changed();
}

// Sets only rate, valid bits, channels and mask; every other header field starts at zero and is
// left to ALRecomputeWaveFormat. The cached fields are not re-read here, so callers follow with
// Changed.
void TALAudioBuffer::WriteHeader(uint32_t ARate, uint32_t ABits, uint32_t AChannels, uint32_t AMask) {
  auto* h = static_cast<TALWaveFormatExtensible*>(FDataContainer->GetData());
  std::memset(h, 0, sizeof *h);
  h->Format.nChannels = static_cast<uint16_t>(AChannels);
  h->Format.nSamplesPerSec = ARate;
  h->wValidBitsPerSample = static_cast<uint16_t>(ABits);
  h->dwChannelMask = AMask;
  ALRecomputeWaveFormat(*h);
}

// Sizes above 32 bits cannot be stored and are reported as an allocation failure. The method is
// virtual, so derived classes may supply another container.
TALSmartAudioBuffer* TALAudioBuffer::CreateDataContainer(uint64_t AByteSize) {
  if (AByteSize > UINT32_MAX) throw EOutOfMemory();
  return new TALSmartAudioBuffer(static_cast<uint32_t>(AByteSize));
}

// ASize is in frames. The mask is always the default for the channel count, so 2 channels give
// 0x3.
TRef<TALAudioBuffer> TALAudioBuffer::CreateSize(int32_t ARate, int32_t ABitsPerSample, int32_t AChannels, int32_t ASize) {
  const uint32_t bytes = AudioBlockSize(ABitsPerSample, AChannels, ASize);
  TRef<TALAudioBuffer> b(new TALAudioBuffer(nullptr, new TALSmartAudioBuffer(bytes), bytes));
  b->WriteHeader(static_cast<uint32_t>(ARate), static_cast<uint32_t>(ABitsPerSample), static_cast<uint32_t>(AChannels),
                 ALDefaultMask(static_cast<uint32_t>(AChannels)));
  b->Changed();
  return b;
}

TRef<TALAudioBuffer> TALAudioBuffer::CreateSizeEx(int32_t ARate, int32_t ABitsPerSample, int32_t AChannels, int32_t ASize,
                                                  TALSpeakers ASpeakerMask) {
  const uint32_t bytes = AudioBlockSize(ABitsPerSample, AChannels, ASize);
  TRef<TALAudioBuffer> b(new TALAudioBuffer(nullptr, new TALSmartAudioBuffer(bytes), bytes));
  const uint32_t n = static_cast<uint32_t>(AChannels);
  // A zero mask means none was given and falls back to the default. A non-zero mask keeps only as
  // many speakers as there are channels.
  const uint32_t mask = ASpeakerMask.Mask == 0 ? ALDefaultMask(n) : ALTrimMask(ASpeakerMask.Mask, n);
  b->WriteHeader(static_cast<uint32_t>(ARate), static_cast<uint32_t>(ABitsPerSample), n, mask);
  b->Changed();
  return b;
}

TRef<TALAudioBuffer> TALAudioBuffer::CreateData(const void* AData, int32_t ARate, int32_t ABitsPerSample, int32_t AChannels,
                                                int32_t ASize) {
  KvAssert(AData != nullptr, "ALSimpleAudioBuffer");
  // AData must hold at least GetByteSize() bytes, that is ASize frames of the format's frame size.
  // The target comes from Write, which calls Unique(false) first.
  auto b = CreateSize(ARate, ABitsPerSample, AChannels, ASize);
  if (b->GetByteSize()) KvCopyBytes(AData, b->Write(), b->GetByteSize());
  return b;
}

TRef<TALAudioBuffer> TALAudioBuffer::CreateDataEx(const void* AData, int32_t ARate, int32_t ABitsPerSample, int32_t AChannels,
                                                  int32_t ASize, TALSpeakers ASpeakerMask) {
  KvAssert(AData != nullptr, "ALSimpleAudioBuffer");
  const uint32_t bytes = AudioBlockSize(ABitsPerSample, AChannels, ASize);
  TRef<TALAudioBuffer> b(new TALAudioBuffer(nullptr, new TALSmartAudioBuffer(bytes), bytes));
  // The mask is written as passed, without the default or the trimming that CreateSizeEx applies.
  b->WriteHeader(static_cast<uint32_t>(ARate), static_cast<uint32_t>(ABitsPerSample), static_cast<uint32_t>(AChannels),
                 ASpeakerMask.Mask);
  b->Changed();
  if (b->GetByteSize()) KvCopyBytes(AData, b->Write(), b->GetByteSize());
  return b;
}

TRef<TALAudioBuffer> TALAudioBuffer::CreateWaveFormat(const TALWaveFormatExtensible* AWaveFormat, int32_t ASize) {
  KvAssert(AWaveFormat != nullptr, "ALSimpleAudioBuffer");
  // The header's valid bits, not its container bits, become the bits per sample. The mask goes
  // through CreateSizeEx's zero and trim rules.
  return CreateSizeEx(static_cast<int32_t>(AWaveFormat->Format.nSamplesPerSec), AWaveFormat->wValidBitsPerSample,
                      AWaveFormat->Format.nChannels, ASize, TALSpeakers(AWaveFormat->dwChannelMask));
}

TRef<TALAudioBuffer> TALAudioBuffer::CreateEx(TALAudioBuffer& Other) { return TRef<TALAudioBuffer>(new TALAudioBuffer(&Other)); }

// Accepts only buffers whose instance is a TALAudioBuffer; CreateUniversal throws otherwise.
TRef<TALAudioBuffer> TALAudioBuffer::CreateCopy(const TRef<IALAudioBuffer>& Other) {
  KvAssert(Other != nullptr, "ALSimpleAudioBuffer");
  return CreateUniversal(TRef<ISLData>(static_cast<ISLData*>(Other.get())));
}

TRef<TALAudioBuffer> TALAudioBuffer::CreateUniversal(const TRef<ISLData>& Other) {
  KvAssert(Other != nullptr, "ALSimpleAudioBuffer");
  // Resolves the implementing object behind the interface. Any ISLData that is not a
  // TALAudioBuffer raises EIntfCastError.
  auto* a = InterfaceCast<TALAudioBuffer>(Other->GetInstance());
  if (!a) throw EIntfCastError();
  return CreateEx(*a);
}

// Converting to IALAudioBuffer* first picks one path to ISLData among the class's bases before
// wrapping.
TRef<ISLData> TALAudioBuffer::MakeCopy() { return TRef<ISLData>(static_cast<IALAudioBuffer*>(new TALAudioBuffer(this))); }

// Derives every cached field from the header at the block start. A missing block, or one shorter
// than the 40-byte header, clears them all and leaves FDataPtr at the block start or null.
void TALAudioBuffer::RefreshDataPointer() {
  auto* base = FDataContainer ? static_cast<uint8_t*>(FDataContainer->GetData()) : nullptr;
  if (!base || FDataContainer->GetSize() < kAudioHeaderSize) {
    FWaveFormat = nullptr;
    FChannels = FSampleBitWidth = FDataStep = FBitsPerSample = 0;
    FChannelMask = TALSpeakers();
    FDataOffset = 0;
    FDataPtr = base;
    return;
  }
  FWaveFormat = reinterpret_cast<TALWaveFormatExtensible*>(base);
  FChannels = FWaveFormat->Format.nChannels;
  FSampleBitWidth = FWaveFormat->Format.wBitsPerSample;
  FDataStep = FWaveFormat->Format.nBlockAlign;
  FChannelMask = TALSpeakers(FWaveFormat->dwChannelMask);
  FBitsPerSample = FWaveFormat->wValidBitsPerSample;
  // Data starts after the 18-byte base header plus cbSize extra bytes, so cbSize 22 gives offset
  // 40. An offset past the block end is clamped so FDataPtr stays inside the block.
  uint32_t offset = FWaveFormat->Format.cbSize + 18u;
  if (offset > FDataContainer->GetSize()) offset = FDataContainer->GetSize();
  FDataOffset = offset;
  FDataPtr = base + offset;
}

// FByteSize counts the header too (see ByteSizeIncludesOffset), so the offset is subtracted: 440 -
// 40 = 400 bytes of samples.
uint32_t TALAudioBuffer::GetByteSize() { return FByteSize > FDataOffset ? FByteSize - FDataOffset : 0; }

uint32_t TALAudioBuffer::GetDataByteSize() {
  // Uses the unclamped cbSize + 18 straight from the header rather than FDataOffset.
  const uint32_t h = FWaveFormat ? FWaveFormat->Format.cbSize + 18u : 0;
  return FByteSize > h ? FByteSize - h : 0;
}

// Frames are whole data steps, so 400 bytes at step 4 give 100. A zero step, as after an empty
// header, gives 0 instead of dividing by zero.
uint32_t TALAudioBuffer::GetSize() {
  const uint32_t bytes = GetByteSize();
  if (bytes == 0 || FDataStep == 0) return 0;
  return bytes / FDataStep;
}

// Without a header the output is zeroed, never left with its previous contents.
void TALAudioBuffer::GetWaveFormat(TALWaveFormatExtensible& AFormat) {
  if (FWaveFormat) std::memcpy(&AFormat, FWaveFormat, sizeof AFormat);
  else std::memset(&AFormat, 0, sizeof AFormat);
}

// Size is in frames, and zero is ignored. The header is saved first because a new block starts
// empty and needs it copied in.
void TALAudioBuffer::Resize(uint32_t Size, bool PreserveData) {
  if (Size == 0) return;
  TALWaveFormatExtensible header;
  GetWaveFormat(header);
  // The new byte size uses the current step: 50 frames at step 4 give 200 + 40 = 240.
  const uint64_t bytes = static_cast<uint64_t>(Size) * FDataStep + kAudioHeaderSize;
  if (bytes > UINT32_MAX) throw EOutOfMemory();
  // Shrinking or keeping the size only moves FByteSize; the block and its data stay.
  if (Size <= GetSize()) {
    FByteSize = static_cast<uint32_t>(bytes);
    Changed();
    return;
  }
  // Growing within the current block's capacity also avoids a new block, when the base reports
  // in-place writes.
  if (WritesInPlace() && FDataContainer->GetSize() >= bytes) {
    FByteSize = static_cast<uint32_t>(bytes);
    Changed();
    return;
  }
  // Otherwise a new block gets the saved header. With PreserveData, the old block's contents are
  // copied over through CopyFrom.
  TALSmartAudioBuffer* fresh = CreateDataContainer(bytes);
  std::memcpy(fresh->GetData(), &header, sizeof header);
  if (PreserveData)
    if (auto* old = pBuffer()) fresh->CopyFrom(*old);
  SwapDataContainer(fresh);
  Changed();
  FByteSize = static_cast<uint32_t>(bytes);
}

// ---------------------------------------------------------------- serialization
void TALAudioBuffer::SerializationWriteHook(IWriter& AWriter) {
  // Writes the format as five integers; the size is in frames, not bytes.
  AWriter.WriteInt64("Size", GetSize());
  AWriter.WriteInt64("Channels", FChannels);
  AWriter.WriteInt64("BitsPerSample", FBitsPerSample);
  AWriter.WriteInt64("SampleRate", GetSampleRate());
  AWriter.WriteInt64("ChannelMask", FChannelMask.Mask);
}

void TALAudioBuffer::SerializationReadHook(IReader& AReader) {
  int64_t size, channels, bits, rate, mask;
  // Any missing field ends the read with the buffer unchanged.
  if (!AReader.ReadInt64("Size", size)) return;
  if (!AReader.ReadInt64("Channels", channels)) return;
  if (!AReader.ReadInt64("BitsPerSample", bits)) return;
  if (!AReader.ReadInt64("SampleRate", rate)) return;
  if (!AReader.ReadInt64("ChannelMask", mask)) return;
  // Each value must fit the header field it will be stored in before it is cast: 16 bits for
  // channels and bits, 32 bits for the rest.
  if (size < 0 || size > UINT32_MAX || channels < 0 || channels > 0xFFFF || bits < 0 || bits > 0xFFFF || rate < 0 ||
      rate > UINT32_MAX || mask < 0 || mask > UINT32_MAX)
    throw ESerializationError("Serialized audio format out of range");
  // Also rejects frame counts whose byte size overflows 32 bits.
  const uint32_t bytes = AudioBlockSize(bits, channels, size);
  // The stored samples must fill exactly the frames the header announces.
  uint64_t stored = UINT64_MAX;
  // The callback records only the byte count. UINT64_MAX remains when no Data entry is delivered,
  // and the check below is then skipped.
  AReader.ReadBytes("Data", [&](const uint8_t*, size_t n) { stored = n; });
  // For example, 100 frames of 4 bytes need exactly 400 stored bytes.
  if (stored != UINT64_MAX && stored != bytes - kAudioHeaderSize)
    throw ESerializationError("Serialized audio data does not match its format");
  // An identical format keeps the current block and its data untouched.
  if (static_cast<uint32_t>(channels) == FChannels && static_cast<uint32_t>(bits) == FBitsPerSample &&
      static_cast<uint32_t>(rate) == GetSampleRate() && static_cast<uint32_t>(mask) == FChannelMask.Mask &&
      static_cast<uint32_t>(size) == GetSize())
    return;
  // WriteHeader writes into the current block, so the new block must be swapped in before the
  // header is written.
  TALSmartAudioBuffer* fresh = CreateDataContainer(bytes);
  SwapDataContainer(fresh);
  FByteSize = bytes;
  const uint32_t n = static_cast<uint32_t>(channels);
  const uint32_t m = static_cast<uint32_t>(mask);
  WriteHeader(static_cast<uint32_t>(rate), static_cast<uint32_t>(bits), n, m == 0 ? ALDefaultMask(n) : ALTrimMask(m, n));
  Changed();
}

// ---------------------------------------------------------------- samples
void TALAudioBuffer::CheckSample(uint32_t AIndex, uint32_t AChannel) {
  // The channel is checked before the index, so a call wrong in both reports the channel.
  if (AChannel >= FChannels) RaiseChannelError(AChannel);
  if (AIndex >= GetSize()) RaiseIndexError(AIndex);
}

// Reads by valid bits: up to 8 bits returns the raw byte 0..255, up to 16 a signed value. Wider
// samples follow the container width: 24 assembles three little-endian bytes into 0..16777215, and
// any other width reads four bytes as signed.
int32_t TALAudioBuffer::GetSample(uint32_t AIndex, uint32_t AChannel) {
  CheckSample(AIndex, AChannel);
  const uint8_t* p = SampleAddress(FDataPtr, AIndex, AChannel);
  if (FBitsPerSample <= 8) return p[0];
  if (FBitsPerSample <= 16) { int16_t v; std::memcpy(&v, p, 2); return v; }
  if (FSampleBitWidth == 24) return static_cast<int32_t>(p[0] | (p[1] << 8) | (p[2] << 16));
  int32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

void TALAudioBuffer::SetSample(uint32_t AIndex, uint32_t AChannel, int32_t AValue) {
  // Modify comes first so the write lands in a block this buffer may change. Its returned pointer
  // is used, not FDataPtr read earlier.
  uint8_t* base = Modify();
  CheckSample(AIndex, AChannel);
  uint8_t* p = SampleAddress(base, AIndex, AChannel);
  // Stores the low bytes of AValue little-endian and drops higher bits, so 300 at 8 bits stores
  // 44.
  const uint32_t u = static_cast<uint32_t>(AValue);
  if (FBitsPerSample <= 8) { p[0] = static_cast<uint8_t>(u); return; }
  if (FBitsPerSample <= 16) { const uint16_t v = static_cast<uint16_t>(u); std::memcpy(p, &v, 2); return; }
  // Widths above 16 bits write 3 bytes for a 24-bit container and 4 otherwise.
  const uint32_t bytes = FSampleBitWidth == 24 ? 3 : 4;
  for (uint32_t i = 0; i < bytes; ++i) p[i] = static_cast<uint8_t>(u >> (8 * i));
}

// An empty buffer counts as equal to any value. Each sample goes through GetSample, so bounds are
// rechecked every time.
bool TALAudioBuffer::IsEqualToValue(int32_t AValue) {
  const uint32_t frames = GetSize();
  for (uint32_t i = 0; i < frames; ++i)
    for (uint32_t c = 0; c < FChannels; ++c)
      if (GetSample(i, c) != AValue) return false;
  return true;
}

bool TALAudioBuffer::IsChannelEqualToValue(uint32_t AChannel, int32_t AValue) {
  // An out-of-range AChannel raises the channel error only when there is at least one frame; with
  // no frames the result is true.
  const uint32_t frames = GetSize();
  for (uint32_t i = 0; i < frames; ++i)
    if (GetSample(i, AChannel) != AValue) return false;
  return true;
}

namespace {
// Reads AFrames samples of one channel spaced AStep bytes apart and widens them to int32. 8-bit
// values are shifted by 127, so 127 gives 0 and 255 gives 128. 24-bit values are sign-extended, so
// bytes FF FF FF give -1. An unknown width returns false with nothing written.
template <class T>
bool ExtractColumn(const uint8_t* ABase, uint32_t AStep, uint32_t AWidth, uint32_t AFrames, T* ADest) {
  for (uint32_t i = 0; i < AFrames; ++i) {
    const uint8_t* p = ABase + static_cast<uint64_t>(i) * AStep;
    int32_t v;
    switch (AWidth) {
      case 8: v = static_cast<int32_t>(p[0]) - 127; break;
      case 16: { int16_t s; std::memcpy(&s, p, 2); v = s; break; }
      case 24: v = static_cast<int32_t>(static_cast<uint32_t>(p[0] | (p[1] << 8) | (p[2] << 16)) << 8) >> 8; break;
      case 32: std::memcpy(&v, p, 4); break;
      default: return false;
    }
    ADest[i] = static_cast<T>(v);
  }
  return true;
}
}  // namespace

// Selects by container width, not valid bits; any other width returns a null reference before the
// channel is checked. The channel's sample sits AChannel x width/8 bytes into each frame.
TRef<ISLIntegerBuffer> TALAudioBuffer::ExtractIntegerChannel(uint32_t AChannel) {
  const uint32_t width = FWaveFormat ? FWaveFormat->Format.wBitsPerSample : 0;
  if (width != 8 && width != 16 && width != 24 && width != 32) return nullptr;
  if (AChannel >= FChannels) RaiseChannelError(AChannel);
  const uint32_t frames = GetSize();
  auto r = TSLIntegerBuffer::CreateSize(frames);
  ExtractColumn(FDataPtr + static_cast<uint64_t>(AChannel) * (width / 8), FDataStep, width, frames, r->Write());
  return TRef<ISLIntegerBuffer>(r);
}

// Works like ExtractIntegerChannel, with the values stored as reals at integer scale, not
// normalised.
TRef<ISLRealBuffer> TALAudioBuffer::ExtractRealChannel(uint32_t AChannel) {
  const uint32_t width = FWaveFormat ? FWaveFormat->Format.wBitsPerSample : 0;
  if (width != 8 && width != 16 && width != 24 && width != 32) return nullptr;
  if (AChannel >= FChannels) RaiseChannelError(AChannel);
  const uint32_t frames = GetSize();
  auto r = TSLRealBuffer::CreateSize(frames);
  ExtractColumn(FDataPtr + static_cast<uint64_t>(AChannel) * (width / 8), FDataStep, width, frames, r->Write());
  return TRef<ISLRealBuffer>(r);
}

// call_once keeps the class registered once, even if several threads call this at start.
void ALSimpleAudioBufferInit() {
  static std::once_flag once;
  std::call_once(once, [] { TClassManagement::RegisterClass<TALAudioBuffer>("TALAudioBuffer"); });
}

}  // namespace kv
