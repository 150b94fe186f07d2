// The sound server (libpulse) and ALSA (libasound) sides of the system
// backend.
#pragma once

#include <functional>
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
// Tests: AStep runs inside every open of a device named, once the server
// has said that it has the device and before the stream is asked for
// (nullptr: none).
void SetOpenStepForTesting(std::function<void(WaveDirection, const std::string&)> AStep);
// Tests: AStep runs on a stream's own thread each time a stream the
// server's default took along is opened again on its own device, before
// the new stream is asked for (nullptr: none).
void SetReopenStepForTesting(std::function<void(WaveDirection, const std::string&)> AStep);
// Runs ACall, a call that may connect to the server (ALSA's), in the
// server's turn once a connection of ours has had the server's answer, or
// found that no server runs: true.  Waits for the server as long as it
// takes.  False, ACall not run, when the server took the connection and
// said nothing, with nothing left to watch.  Once the server answered, the
// turn is let go only after the server has answered again after ACall, so
// that what ACall left in its queue has been read.
bool InTurn(const std::function<void()>& ACall);
}  // namespace pulse

namespace alsa {
// How ALSA's calls that may connect to the sound server are made: in the
// server's turn (pulse::InTurn): true, or false when the call was not made.
using ServerGate = std::function<bool(const std::function<void()>&)>;
// ALSA's "default" PCM first, then every hardware PCM device of the
// direction, card by card and device by device (opened as plughw:C,D).
// Only "default" when the configuration could not be searched (AGate
// refused).
void Enumerate(WaveDirection ADirection, std::vector<WaveDeviceEntry>& ADevices, int ATag, const ServerGate& AGate);
// Opens the PCM named APcm ("default", "plughw:0,0", ...).  AUnanswered:
// the open was not made, AGate refused (the server said nothing).
MMRESULT Open(WaveDirection ADirection, const std::string& APcm, const TALWaveFormatExtensible& AFormat,
              std::unique_ptr<IWaveStream>& AStream, const ServerGate& AGate, bool& AUnanswered);
// Whether an open of APcm goes to the sound server (a PCM of type pulse,
// directly or through its slaves), by ALSA's configuration as it was last
// searched; false before any search, or for a PCM not looked at yet (the
// listing looks at those it lists).  Never waits.
bool ReachesServer(const std::string& APcm);
}  // namespace alsa

}  // namespace kv::wave
