// The audio buffer: one shared block holding a 40-byte wave-format header
// followed by interleaved integer PCM of 8 (unsigned, zero at 127), 16, 24
// (packed) or 32 bits.  The header travels with every copy and clone.
#pragma once

#include <cstdint>

#include "data/ALAudioFormat.h"
#include "data/MLSimpleMediaBuffer.h"

namespace kv {

// The base header's 18 bytes plus the 22 extension bytes its cbSize announces. The factories and
// serialization add it to the sample bytes.
inline constexpr uint32_t kAudioHeaderSize = 40;

class IALAudioBuffer : public virtual IMLMediaBuffer {
public:
  virtual uint32_t GetChannels() = 0;
  virtual uint32_t GetBitsPerSample() = 0;
  virtual uint32_t GetSampleRate() = 0;
  virtual uint32_t GetDataStep() = 0;
  virtual TALSpeakers GetChannelMask() = 0;
  virtual uint32_t GetSampleBitWidth() = 0;
  virtual void GetWaveFormat(TALWaveFormatExtensible& AFormat) = 0;
  virtual uint32_t GetWaveFormatSize() = 0;
  virtual bool IsEqualToValue(int32_t AValue) = 0;
  virtual bool IsChannelEqualToValue(uint32_t AChannel, int32_t AValue) = 0;
  // These pointers address the first frame after the header, not the block start.
  virtual uint8_t* Read() = 0;
  virtual uint8_t* Write() = 0;
  virtual uint8_t* Modify() = 0;
  // AIndex is the frame and AChannel the column; both are range-checked, and a failure raises.
  virtual int32_t GetSample(uint32_t AIndex, uint32_t AChannel) = 0;
  virtual void SetSample(uint32_t AIndex, uint32_t AChannel, int32_t AValue) = 0;
  virtual void Add(const TRef<IALAudioBuffer>& AOther) = 0;
  virtual void Subtract(const TRef<IALAudioBuffer>& AOther) = 0;
  virtual void Multiply(const TRef<IALAudioBuffer>& AOther) = 0;
  virtual void Divide(const TRef<IALAudioBuffer>& AOther) = 0;
  virtual void SetValue(int32_t AValue) = 0;
  virtual void AddValue(int32_t AValue) = 0;
  virtual void SubtractValue(int32_t AValue) = 0;
  virtual void MultiplyValue(int32_t AValue) = 0;
  virtual void DivideValue(int32_t AValue) = 0;
  virtual void SetChannelValue(uint32_t AChannel, int32_t AValue) = 0;
  virtual void AddChannelValue(uint32_t AChannel, int32_t AValue) = 0;
  virtual void SubtractChannelValue(uint32_t AChannel, int32_t AValue) = 0;
  virtual void MultiplyChannelValue(uint32_t AChannel, int32_t AValue) = 0;
  virtual void DivideChannelValue(uint32_t AChannel, int32_t AValue) = 0;
  virtual void Clear() = 0;
  virtual void MultiplyByFloat(double AFactor) = 0;
  // Size in frames.
  virtual void Resize(uint32_t Size, bool PreserveData) = 0;
  virtual TRef<ISLIntegerBuffer> ExtractIntegerChannel(uint32_t AChannel) = 0;
  virtual TRef<ISLRealBuffer> ExtractRealChannel(uint32_t AChannel) = 0;
};

// The getters return members copied from the header by RefreshDataPointer, not the header itself,
// so they reflect the header as of the last refresh.
class TALAudioBuffer : public TMLMediaBuffer, public virtual IALAudioBuffer {
public:
  TALAudioBuffer();  // Create: 40-byte block, mono 8 bits at 11025 Hz
  static TRef<TALAudioBuffer> Create() { return TRef<TALAudioBuffer>(new TALAudioBuffer()); }
  // ASize is in frames; negative values or an oversized total throw EOutOfMemory.
  static TRef<TALAudioBuffer> CreateSize(int32_t ARate, int32_t ABitsPerSample, int32_t AChannels, int32_t ASize);
  static TRef<TALAudioBuffer> CreateSizeEx(int32_t ARate, int32_t ABitsPerSample, int32_t AChannels, int32_t ASize,
                                           TALSpeakers ASpeakerMask);
  // The same with the argument order the components use.
  static TRef<TALAudioBuffer> CreateSizeEx(int32_t ARate, TALSpeakers ASpeakerMask, int32_t ASize, int32_t AChannels,
                                           int32_t ABitsPerSample) {
    return CreateSizeEx(ARate, ABitsPerSample, AChannels, ASize, ASpeakerMask);
  }
  static TRef<TALAudioBuffer> CreateData(const void* AData, int32_t ARate, int32_t ABitsPerSample, int32_t AChannels, int32_t ASize);
  static TRef<TALAudioBuffer> CreateDataEx(const void* AData, int32_t ARate, int32_t ABitsPerSample, int32_t AChannels,
                                           int32_t ASize, TALSpeakers ASpeakerMask);
  // The format must be non-null. Its rate, valid bits, channels and mask are used, and the
  // remaining header fields are computed again.
  static TRef<TALAudioBuffer> CreateWaveFormat(const TALWaveFormatExtensible* AWaveFormat, int32_t ASize);
  static TRef<TALAudioBuffer> CreateEx(TALAudioBuffer& Other);
  static TRef<TALAudioBuffer> CreateCopy(const TRef<IALAudioBuffer>& Other);
  // Copies any ISLData whose instance is a TALAudioBuffer; other types raise EIntfCastError.
  static TRef<TALAudioBuffer> CreateUniversal(const TRef<ISLData>& Other);

  TRef<ISLData> MakeCopy() override;
  // Bytes of sample data after the header, not the block size.
  uint32_t GetByteSize() override;
  // Frames, that is, sample bytes divided by the data step.
  uint32_t GetSize() override;
  // PCM bytes from the header's own length; equals GetByteSize.
  uint32_t GetDataByteSize();
  // Speaker-mapped copy of ACount frames (see CopyMappedChannels); other
  // destinations get the byte copy.
  void CopyRange(int32_t ASourceIndex, const TRef<ISLDataBuffer>& ADest, int32_t ADestIndex, int32_t ACount) override;
  void CopyMappedChannels(int32_t ASourceIndex, const TRef<ISLDataBuffer>& ADest, int32_t ADestIndex, int32_t ACount) {
    CopyRange(ASourceIndex, ADest, ADestIndex, ACount);
  }
  // Null when the block is not a TALSmartAudioBuffer; Resize then skips the data copy.
  TALSmartAudioBuffer* pBuffer() const { return InterfaceCast<TALSmartAudioBuffer>(FDataContainer); }

  // IALAudioBuffer
  uint32_t GetChannels() override { return FChannels; }
  uint32_t GetBitsPerSample() override { return FBitsPerSample; }
  // Read from the header rather than a cached field; 0 when the block has no header.
  uint32_t GetSampleRate() override { return FWaveFormat ? FWaveFormat->Format.nSamplesPerSec : 0; }
  uint32_t GetDataStep() override { return FDataStep; }
  TALSpeakers GetChannelMask() override { return FChannelMask; }
  uint32_t GetSampleBitWidth() override { return FSampleBitWidth; }
  void GetWaveFormat(TALWaveFormatExtensible& AFormat) override;
  // The offset of the samples in the block: cbSize + 18 clamped to the block size, or 0 without a
  // header.
  uint32_t GetWaveFormatSize() override { return FDataOffset; }
  bool IsEqualToValue(int32_t AValue) override;
  bool IsChannelEqualToValue(uint32_t AChannel, int32_t AValue) override;
  // Read returns the cached pointer as is. Write calls Unique(false) and Modify calls Unique(true)
  // before returning FDataPtr, so callers take the pointer after those calls rather than keeping
  // one from earlier.
  uint8_t* Read() override { return FDataPtr; }
  uint8_t* Write() override { Unique(false); return FDataPtr; }
  uint8_t* Modify() override { Unique(true); return FDataPtr; }
  int32_t GetSample(uint32_t AIndex, uint32_t AChannel) override;
  void SetSample(uint32_t AIndex, uint32_t AChannel, int32_t AValue) override;
  void Add(const TRef<IALAudioBuffer>& AOther) override;
  void Subtract(const TRef<IALAudioBuffer>& AOther) override;
  void Multiply(const TRef<IALAudioBuffer>& AOther) override;
  void Divide(const TRef<IALAudioBuffer>& AOther) override;
  void SetValue(int32_t AValue) override;
  void AddValue(int32_t AValue) override;
  void SubtractValue(int32_t AValue) override;
  void MultiplyValue(int32_t AValue) override;
  void DivideValue(int32_t AValue) override;
  void SetChannelValue(uint32_t AChannel, int32_t AValue) override;
  void AddChannelValue(uint32_t AChannel, int32_t AValue) override;
  void SubtractChannelValue(uint32_t AChannel, int32_t AValue) override;
  void MultiplyChannelValue(uint32_t AChannel, int32_t AValue) override;
  void DivideChannelValue(uint32_t AChannel, int32_t AValue) override;
  void Clear() override;
  void MultiplyByFloat(double AFactor) override;
  void Resize(uint32_t Size, bool PreserveData) override;
  TRef<ISLIntegerBuffer> ExtractIntegerChannel(uint32_t AChannel) override;
  TRef<ISLRealBuffer> ExtractRealChannel(uint32_t AChannel) override;

  // Converts ACount samples of one channel column between container widths
  // (8, 16, 24, 32); equal or unknown widths do nothing.
  static void ConvertSampleBits(const uint8_t* ASource, uint32_t ASourceWidth, uint32_t ASourceStep, uint8_t* ADest,
                                uint32_t ADestWidth, uint32_t ADestStep, uint32_t ACount);

protected:
  TALAudioBuffer(ISLData* AOther, TSLSmartBuffer* ABlock, uint32_t AByteSize);
  explicit TALAudioBuffer(TALAudioBuffer* Other);
  void RefreshDataPointer() override;
  // Tells the base that FByteSize counts the header, which GetByteSize, GetDataByteSize and Resize
  // assume.
  bool ByteSizeIncludesOffset() const override { return true; }
  void SerializationReadHook(IReader& AReader) override;
  void SerializationWriteHook(IWriter& AWriter) override;
  // Every new block made by Resize and by serialization comes through here; sizes above 32 bits
  // throw EOutOfMemory.
  virtual TALSmartAudioBuffer* CreateDataContainer(uint64_t AByteSize);

private:
  void CheckSample(uint32_t AIndex, uint32_t AChannel);
  // Frame index times data step plus channel times container bytes. Frame 10, channel 1, step 4
  // and 16-bit containers give 42 bytes past ABase.
  uint8_t* SampleAddress(uint8_t* ABase, uint32_t AIndex, uint32_t AChannel) const {
    return ABase + static_cast<uint64_t>(AIndex) * FDataStep + static_cast<uint64_t>(AChannel) * (FSampleBitWidth / 8);
  }
  // Writes the header of the sized constructors into the current block.
  void WriteHeader(uint32_t ARate, uint32_t ABits, uint32_t AChannels, uint32_t AMask);

  // Channel count from the header's nChannels.
  uint32_t FChannels = 0;
  // Valid bits (wValidBitsPerSample); it selects the 8-bit and 16-bit paths of GetSample and
  // SetSample.
  uint32_t FBitsPerSample = 0;
  TALSpeakers FChannelMask;
  // Container bits (wBitsPerSample); it sets the channel stride within a frame and the 24-bit
  // paths.
  uint32_t FSampleBitWidth = 0;
  // Bytes per frame (nBlockAlign); zero makes GetSize report no frames.
  uint32_t FDataStep = 0;
  // Points into the current block and is re-derived by RefreshDataPointer. It is null when the
  // block is missing or shorter than the header.
  TALWaveFormatExtensible* FWaveFormat = nullptr;
};

// Channel mask rules of the sized constructors.
uint32_t ALDefaultMask(uint32_t AChannels);
uint32_t ALTrimMask(uint32_t AMask, uint32_t AChannels);

// Registers the audio buffer class (called once at start).
void ALSimpleAudioBufferInit();

}  // namespace kv
