// The system's backends, chosen at run time: the sound server's sinks and
// sources when a server answers, then ALSA's "default" and the hardware PCM
// devices.  The wave mapper is the server's default device, or ALSA's
// "default" when no server answers.
#include "devices/wave/WaveNullStream.h"
#include "devices/wave/WaveSystemBackends.h"

namespace kv::wave {

namespace {

constexpr int kServer = 1;
constexpr int kAlsa = 2;

class SystemBackend final : public IWaveBackend {
public:
  std::vector<WaveDeviceEntry> Enumerate(WaveDirection ADirection) override {
    std::vector<WaveDeviceEntry> v;
    pulse::Enumerate(ADirection, v, kServer);
    alsa::Enumerate(ADirection, v, kAlsa);
    return v;
  }

  MMRESULT Open(WaveDirection ADirection, const WaveDeviceEntry* ADevice, const TALWaveFormatExtensible& AFormat,
                std::unique_ptr<IWaveStream>& AStream) override {
    bool answered = false;
    if (!ADevice) {
      const MMRESULT r = pulse::Open(ADirection, std::string(), AFormat, AStream, answered);
      if (answered) return r;
      return alsa::Open(ADirection, "default", AFormat, AStream);
    }
    if (ADevice->Backend == kServer) {
      const MMRESULT r = pulse::Open(ADirection, ADevice->Address, AFormat, AStream, answered);
      return answered ? r : MMSYSERR_NODRIVER;
    }
    return alsa::Open(ADirection, ADevice->Address, AFormat, AStream);
  }

  std::unique_ptr<IWaveStream> OpenNull(WaveDirection ADirection, const TALWaveFormatExtensible& AFormat) override {
    return MakeRealTimeNullStream(ADirection, AFormat);
  }
};

}  // namespace

std::shared_ptr<IWaveBackend> MakeSystemBackend() { return std::make_shared<SystemBackend>(); }

}  // namespace kv::wave
