// What is asked of the sound server without a stream: whether it was
// reached, calls made in its turn, and its listings of sinks and sources.
#include <pulse/pulseaudio.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "devices/wave/WavePulseLoop.h"
#include "devices/wave/WaveSystemBackends.h"

namespace kv::wave::pulse {

namespace {

struct ListState {
  std::vector<WaveDeviceEntry>* Devices;
  int Tag;
  WaveDirection Dir;
  std::string Default = {};  // the server's default sink or source
  bool Done = false;
};

template <class Info>
void Collect(ListState& AState, const Info* AInfo, int AEol) {
  if (AEol) {
    AState.Done = true;
    return;
  }
  if (!AInfo) return;
  WaveDeviceEntry e;
  e.Name = AInfo->description && *AInfo->description ? AInfo->description : AInfo->name;
  e.Address = AInfo->name;
  e.Backend = AState.Tag;
  e.Channels = AInfo->sample_spec.channels;
  e.IsDefault = !AState.Default.empty() && e.Address == AState.Default;
  AState.Devices->push_back(std::move(e));
}

}  // namespace

bool Reached() { return Turn().Reached(); }

bool InTurn(const std::function<void()>& ACall) {
  detail::TTurn turn(Turn());
  Loop loop;
  const Loop::Outcome outcome = loop.Connect(turn);
  if (outcome == Loop::Outcome::Silent) return false;
  ACall();
  // What the call left in the server's queue is read before the next caller
  // connects, even if the server stopped meanwhile.
  if (outcome == Loop::Outcome::Answered) loop.Confirm();
  return true;
}

bool Enumerate(WaveDirection ADirection, std::vector<WaveDeviceEntry>& ADevices, int ATag) {
  Loop loop;
  if (loop.Connect() != Loop::Outcome::Answered) return false;
  std::vector<WaveDeviceEntry> found;  // appended only when the whole list came
  ListState st{&found, ATag, ADirection};
  if (!loop.Wait(pa_context_get_server_info(
          loop.C,
          [](pa_context*, const pa_server_info* i, void* u) {
            auto& s = *static_cast<ListState*>(u);
            if (!i) return;
            const char* d = s.Dir == WaveDirection::Output ? i->default_sink_name : i->default_source_name;
            s.Default = d ? d : "";
          },
          &st)))
    return false;
  pa_operation* op;
  if (ADirection == WaveDirection::Output)
    op = pa_context_get_sink_info_list(
        loop.C, [](pa_context*, const pa_sink_info* i, int eol, void* u) { Collect(*static_cast<ListState*>(u), i, eol); },
        &st);
  else
    op = pa_context_get_source_info_list(
        loop.C,
        [](pa_context*, const pa_source_info* i, int eol, void* u) { Collect(*static_cast<ListState*>(u), i, eol); }, &st);
  if (!loop.Wait(op) || !st.Done) return false;
  ADevices.insert(ADevices.end(), found.begin(), found.end());
  return true;
}

}  // namespace kv::wave::pulse
