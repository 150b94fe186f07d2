// The audio channel splitter: each channel of the input stream leaves as a
// mono PCM stream of the same sample width, samples copied unchanged.
#pragma once

#include "components/ALCommonSplitter.h"

namespace kv {

class TALChannelSplitter : public TALCommonSplitter {
public:
  explicit TALChannelSplitter(TLockComponent* AOwner);
  std::string ClassName() const override { return "TALChannelSplitter"; }

  // The mono version of a stream format: one channel, mask 1, block
  // alignment and byte rate of one sample; the other fields as given.
  static TALWaveFormatExtensible MonoFormat(const TALWaveFormatExtensible& AFormat);

protected:
  void AudioStreamStart(const TALWaveFormatExtensible* AFormat) override;
  void ProcessChannel8(int32_t AIndex, const TRef<IALAudioBuffer>& ABuffer, const TALWaveFormatExtensible& AFormat) override;
  void ProcessChannel16(int32_t AIndex, const TRef<IALAudioBuffer>& ABuffer, const TALWaveFormatExtensible& AFormat) override;
  void ProcessChannel24(int32_t AIndex, const TRef<IALAudioBuffer>& ABuffer, const TALWaveFormatExtensible& AFormat) override;
  void ProcessChannel32(int32_t AIndex, const TRef<IALAudioBuffer>& ABuffer, const TALWaveFormatExtensible& AFormat) override;
  TOWPin* CreateSourcePin() override;

private:
  void ExtractChannel(int32_t AIndex, const TRef<IALAudioBuffer>& ABuffer, const TALWaveFormatExtensible& AFormat);
};

}  // namespace kv
