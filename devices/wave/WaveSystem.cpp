// The system's backends, chosen at run time: the sound server's sinks and
// sources when a server answers, then ALSA's "default" and the hardware PCM
// devices.  The wave mapper is the server's default device, or ALSA's
// "default" when no server has been reached in the process.  A server that
// was reached and is gone is waited for: the mapper opens nothing meanwhile
// rather than ALSA's default (on a desktop without ALSA's plug-in to the
// server, that is the card itself, which the server needs when it comes
// back), so a stream lost with the server comes back to it.
//
// ALSA's calls that may connect to the server (see WaveAlsa.cpp) are made
// in the server's turn (pulse::InTurn), and an ALSA PCM that leads to the
// server waits on the server's connection, as the server's own devices do.
#include <string>

#include "devices/wave/WaveNullStream.h"
#include "devices/wave/WaveSystemBackends.h"

namespace kv::wave {

namespace {

constexpr int kServer = 1;
constexpr int kAlsa = 2;

// An open's failure in words; AWho refused a format (when given).
std::string Words(MMRESULT AResult, const char* AWho) {
  switch (AResult) {
    case WAVERR_BADFORMAT: return AWho ? std::string("format refused by ") + AWho : "format refused";
    case MMSYSERR_ALLOCATED: return "device busy";
    case MMSYSERR_NODRIVER: return "no such device";
    default: return "error " + std::to_string(AResult);
  }
}

class SystemBackend final : public IWaveBackend {
public:
  std::vector<WaveDeviceEntry> Enumerate(WaveDirection ADirection) override {
    std::vector<WaveDeviceEntry> v;
    const bool server = pulse::Enumerate(ADirection, v, kServer);
    const size_t alsaFirst = v.size();
    alsa::Enumerate(ADirection, v, kAlsa, &pulse::InTurn);
    // Without a server the wave mapper is ALSA's "default" (listed first),
    // unless the server it waits for was reached before.
    if (!server && v.size() > alsaFirst && !pulse::Reached()) v[alsaFirst].IsDefault = true;
    if (!server) detail::NoteOpenFailure("no sound server answered");
    return v;
  }

  // The wave mapper: the server's default device; ALSA's "default" only
  // when no server runs and none was reached before (a server that is there
  // but silent would be reached through ALSA's plugin as well, and that
  // open would wait on it; one that is gone is waited for).
  MMRESULT Open(WaveDirection ADirection, const WaveDeviceEntry* ADevice, const TALWaveFormatExtensible& AFormat,
                std::unique_ptr<IWaveStream>& AStream) override {
    pulse::ServerAnswer answer = pulse::ServerAnswer::None;
    if (!ADevice) {
      const MMRESULT r = pulse::Open(ADirection, std::string(), AFormat, AStream, answer);
      if (answer == pulse::ServerAnswer::Answered) {
        if (r != MMSYSERR_NOERROR) detail::NoteOpenFailure(Words(r, "the sound server"));
        return r;
      }
      if (answer == pulse::ServerAnswer::Silent) {
        detail::NoteOpenUnanswered("the sound server does not answer");
        return MMSYSERR_NODRIVER;
      }
      if (pulse::Reached()) {
        detail::NoteOpenFailure("no sound server answered");
        return MMSYSERR_NODRIVER;
      }
      bool unanswered = false;
      const MMRESULT a = alsa::Open(ADirection, "default", AFormat, AStream, &pulse::InTurn, unanswered);
      if (unanswered)
        detail::NoteOpenUnanswered("the sound server does not answer");
      else if (a != MMSYSERR_NOERROR)
        detail::NoteOpenFailure("no sound server answered, and ALSA's default device: " + Words(a, nullptr));
      return a;
    }
    if (ADevice->Backend == kServer) {
      const MMRESULT r = pulse::Open(ADirection, ADevice->Address, AFormat, AStream, answer);
      // The server answered that it has no such device (pulse::Open noted it).
      const bool missing = detail::TakeDeviceMissing();
      if (answer == pulse::ServerAnswer::None) {
        detail::NoteOpenFailure("no sound server answered");
        return MMSYSERR_NODRIVER;
      }
      if (answer == pulse::ServerAnswer::Silent) {
        detail::NoteOpenUnanswered("the sound server does not answer");
        return MMSYSERR_NODRIVER;
      }
      if (r != MMSYSERR_NOERROR) detail::NoteOpenFailure(Words(r, "the sound server"));
      if (r != MMSYSERR_NOERROR && missing) detail::NoteDeviceMissing();
      return r;
    }
    bool unanswered = false;
    const MMRESULT a = alsa::Open(ADirection, ADevice->Address, AFormat, AStream, &pulse::InTurn, unanswered);
    if (unanswered)
      detail::NoteOpenUnanswered("the sound server does not answer");
    else if (a != MMSYSERR_NOERROR)
      detail::NoteOpenFailure("ALSA: " + Words(a, nullptr));
    return a;
  }

  std::unique_ptr<IWaveStream> OpenNull(WaveDirection ADirection, const TALWaveFormatExtensible& AFormat) override {
    return MakeRealTimeNullStream(ADirection, AFormat);
  }

  // The server's devices, the wave mapper, the listing and an ALSA PCM
  // that leads to the server (ALSA's default, routed to it) wait on the
  // sound server; another ALSA device waits on itself.
  WaveConnection ConnectionOf(WaveDirection ADirection, const WaveDeviceEntry* ADevice) override {
    if (!ADevice || ADevice->Backend == kServer || alsa::ReachesServer(ADevice->Address)) return ListingConnection();
    if (ADevice->Address == "default") return WaveConnection{"alsa:default", "ALSA's default device"};
    const std::string side = ADirection == WaveDirection::Output ? "alsa:out:" : "alsa:in:";
    return WaveConnection{side + ADevice->Address, "the device"};
  }
  WaveConnection ListingConnection() override { return WaveConnection{"server", "the sound server"}; }
};

}  // namespace

std::shared_ptr<IWaveBackend> MakeSystemBackend() { return std::make_shared<SystemBackend>(); }

}  // namespace kv::wave
