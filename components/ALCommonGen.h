// The audio generator: a TSLBasicCommonGen with an audio output.
//
// Per block it creates an interleaved PCM buffer of the output format
// (AudioFormat), lets the concrete generator write one block of 16-bit mono
// samples into the work buffer, copies that channel into every channel of the
// buffer (converted to the output width: 16 to 24 bits as s * 8388607 div
// 32767, 16 to 32 bits as s * 2147483647 div 32767, both truncating, and
// -32768 to the wider width's minimum) and submits the buffer on OutputPin.
//
// A change of AudioFormat only resizes the work buffer: a running generator
// keeps its clock interval and the format it announced; the blocks made after
// the change carry the new format in their own header.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "components/SLCommonGen.h"
#include "data/ALAudioFormat.h"
#include "data/ALSimpleAudioBuffer.h"
#include "data/ALStreamTypes.h"
#include "data/SLTypedBuffers.h"

namespace kv {

class TALCommonGen : public TSLBasicCommonGen {
public:
  explicit TALCommonGen(TLockComponent* AOwner);
  ~TALCommonGen() override;
  std::string ClassName() const override { return "TALCommonGen"; }

  TALOWAudioSourcePin& OutputPin() noexcept { return *FOutputPin; }
  TALAudioFormat& AudioFormat() noexcept { return *FAudioFormat; }
  // Copies the values of AValue into the generator's format.
  void SetAudioFormat(const TALAudioFormatBasic& AValue) { FAudioFormat->Assign(AValue); }

  // Copies the 16-bit mono work buffer into every channel of ABuffer: the
  // generator's format's channels, never more than the buffer holds.
  void CopyToChannels(const TRef<ISLBlockBuffer>& AWork, const TRef<IALAudioBuffer>& ABuffer);

protected:
  TOWNotifyResult SendOutputOperation(const TOWOperationRef& AOperation) override;
  void StreamStart() override;
  void StartPump() override;
  int32_t GetBufferSize() override { return int32_t(FAudioFormat->GetBufferSize()); }
  double GetSampleRate() override { return double(FAudioFormat->GetSampleRate()); }
  void ProduceBuffer() override;
  void BeforeDestruction() override;

  // Called at every stream start with the format's BufferSize.
  virtual void ResetGenerator(int32_t ABlockSize) { (void)ABlockSize; }
  // Fills ABuffer with one block: writes the work buffer (see EnsureWorkBuffer)
  // and calls CopyToChannels.  May clear ASend to drop the block or set AStop
  // to end the stream after it.
  virtual void Generate(TRef<IALAudioBuffer>& ABuffer, bool& ASend, bool& AStop) = 0;

  // The work buffer, replaced by one of 2 * AFrames bytes unless it holds
  // exactly that many.
  TRef<ISLBlockBuffer> EnsureWorkBuffer(uint32_t AFrames);
  virtual void AudioFormatChanged();

  TRef<ISLBlockBuffer> FIntVarBuffer;
  std::unique_ptr<TALAudioFormat> FAudioFormat;
  std::unique_ptr<TALOWAudioSourcePin> FOutputPin;  // declared last: goes first
};

}  // namespace kv
