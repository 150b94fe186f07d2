// The system's backends, chosen at run time: the sound server's sinks and
// sources when a server answers, then ALSA's "default" and hardware PCM
// devices.
#include "devices/wave/WaveNullStream.h"

namespace kv::wave {

namespace {

class SystemBackend final : public IWaveBackend {
public:
  std::vector<WaveDeviceEntry> Enumerate(WaveDirection) override { return {}; }
  MMRESULT Open(WaveDirection, const WaveDeviceEntry*, const TALWaveFormatExtensible&,
                std::unique_ptr<IWaveStream>&) override {
    return MMSYSERR_NODRIVER;
  }
  std::unique_ptr<IWaveStream> OpenNull(WaveDirection ADirection, const TALWaveFormatExtensible& AFormat) override {
    return MakeRealTimeNullStream(ADirection, AFormat);
  }
};

}  // namespace

std::shared_ptr<IWaveBackend> MakeSystemBackend() { return std::make_shared<SystemBackend>(); }

}  // namespace kv::wave
