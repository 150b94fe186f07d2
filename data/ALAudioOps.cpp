// Audio buffer operations over the PCM kernels.
#include "data/ALSimpleAudioBuffer.h"
#include "data/SLBufferKernels.h"

namespace kv {

namespace {
[[noreturn]] void Pending() { throw EAbstractError(); }
}  // namespace

void TALAudioBuffer::CopyRange(int32_t, const TRef<ISLDataBuffer>&, int32_t, int32_t) { Pending(); }
void TALAudioBuffer::ConvertSampleBits(const uint8_t*, uint32_t, uint32_t, uint8_t*, uint32_t, uint32_t, uint32_t) { Pending(); }
void TALAudioBuffer::Add(const TRef<IALAudioBuffer>&) { Pending(); }
void TALAudioBuffer::Subtract(const TRef<IALAudioBuffer>&) { Pending(); }
void TALAudioBuffer::Multiply(const TRef<IALAudioBuffer>&) { Pending(); }
void TALAudioBuffer::Divide(const TRef<IALAudioBuffer>&) { Pending(); }
void TALAudioBuffer::SetValue(int32_t) { Pending(); }
void TALAudioBuffer::AddValue(int32_t) { Pending(); }
void TALAudioBuffer::SubtractValue(int32_t) { Pending(); }
void TALAudioBuffer::MultiplyValue(int32_t) { Pending(); }
void TALAudioBuffer::DivideValue(int32_t) { Pending(); }
void TALAudioBuffer::SetChannelValue(uint32_t, int32_t) { Pending(); }
void TALAudioBuffer::AddChannelValue(uint32_t, int32_t) { Pending(); }
void TALAudioBuffer::SubtractChannelValue(uint32_t, int32_t) { Pending(); }
void TALAudioBuffer::MultiplyChannelValue(uint32_t, int32_t) { Pending(); }
void TALAudioBuffer::DivideChannelValue(uint32_t, int32_t) { Pending(); }
void TALAudioBuffer::Clear() { Pending(); }
void TALAudioBuffer::MultiplyByFloat(double) { Pending(); }

}  // namespace kv
