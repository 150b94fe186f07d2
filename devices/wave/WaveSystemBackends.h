// The sound server (libpulse) and ALSA (libasound) sides of the system
// backend.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "devices/wave/WaveBackend.h"

namespace kv::wave {

// The system's backend: the sound server's devices, then ALSA's.
std::shared_ptr<IWaveBackend> MakeSystemBackend();

namespace pulse {
// When a server answers: true, and its sinks (output) or sources (input,
// monitors included) appended, by description, tagged ATag, the server's
// default one marked.
bool Enumerate(WaveDirection ADirection, std::vector<WaveDeviceEntry>& ADevices, int ATag);
// Whether a server was reached: Answered; None (no server runs: no socket,
// connection refused); Silent (a server took the connection but did not
// answer: stopped or hung).
enum class ServerAnswer { Answered, None, Silent };
// A server was reached in this process (the one the environment names): it
// answered, or took a connection and said nothing.
bool Reached();
// Opens a stream on the sink / source named AName (empty: the server's
// default).
MMRESULT Open(WaveDirection ADirection, const std::string& AName, const TALWaveFormatExtensible& AFormat,
              std::unique_ptr<IWaveStream>& AStream, ServerAnswer& AAnswer);
}  // namespace pulse

namespace alsa {
// ALSA's "default" PCM first, then every hardware PCM device of the
// direction, card by card and device by device (opened as plughw:C,D).
void Enumerate(WaveDirection ADirection, std::vector<WaveDeviceEntry>& ADevices, int ATag);
// Opens the PCM named APcm ("default", "plughw:0,0", ...).
MMRESULT Open(WaveDirection ADirection, const std::string& APcm, const TALWaveFormatExtensible& AFormat,
              std::unique_ptr<IWaveStream>& AStream);
}  // namespace alsa

}  // namespace kv::wave
