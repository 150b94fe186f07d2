// Test support: the in-process loopback backend: its device tables, its
// clock, faults and call log (the streams: WaveLoopbackStream.cpp).
#include "devices/wave/WaveLoopback.h"

#include <algorithm>

#include "WaveLoopbackState.h"

namespace kv::wave {

// Every other field keeps TLoopbackDevice's defaults; both default indexes stay 0, so the mapper
// opens these two devices.
TLoopbackConfig DefaultLoopbackConfig() {
  TLoopbackConfig c;
  c.Outputs.emplace_back().Name = "Loopback Out";
  c.Inputs.emplace_back().Name = "Loopback In";
  return c;
}

TWaveLoopback::TWaveLoopback(TLoopbackConfig AConfig)
    : FState(std::make_shared<State>()), FRecoveryInterval(AConfig.RecoveryInterval) {
  FState->Stepped = AConfig.SteppedClock;
  // Outputs fill slot 0 and inputs slot 1, the same slots ClearFaults walks; the configuration's
  // devices are moved in.
  for (auto& d : AConfig.Outputs) FState->Devices[0].push_back(DeviceState(std::move(d)));
  for (auto& d : AConfig.Inputs) FState->Devices[1].push_back(DeviceState(std::move(d)));
  FState->Default[0] = AConfig.DefaultOutput;
  FState->Default[1] = AConfig.DefaultInput;
}

TWaveLoopback::~TWaveLoopback() = default;

void TWaveLoopback::SetDevices(WaveDirection ADirection, std::vector<TLoopbackDevice> ADevices, int ADefault) {
  std::lock_guard<std::mutex> lk(FState->M);
  auto& devs = FState->Devices[static_cast<int>(ADirection)];
  std::vector<DeviceState> next;
  for (auto& d : ADevices) {
    DeviceState s(std::move(d));
    // A device that stays (same name, same place) keeps its state.
    const size_t i = next.size();
    // Matching is by place: the i-th new device keeps the i-th old device's state only when the
    // names agree. With old [A, B] and new [A, C, B], A keeps its state while C and B start fresh,
    // since B moved from place 1 to 2.
    if (i < devs.size() && devs[i].Config.Name == s.Config.Name) {
      DeviceState kept = std::move(devs[i]);
      // The kept state takes the new configuration, so rates, widths and other settings change
      // while what the device holds stays.
      kept.Config = std::move(s.Config);
      next.push_back(std::move(kept));
    } else {
      next.push_back(std::move(s));
    }
  }
  devs = std::move(next);
  FState->Default[static_cast<int>(ADirection)] = ADefault;
  FState->WakeAll();
}

int64_t TWaveLoopback::Now() const {
  std::lock_guard<std::mutex> lk(FState->M);
  return FState->Now();
}

void TWaveLoopback::Advance(int64_t ATicks) {
  std::lock_guard<std::mutex> lk(FState->M);
  // Only a stepped clock moves here, and a negative step counts as 0; a real-time clock is still
  // brought up to date and its waiters woken.
  if (FState->Stepped) FState->Stepped_Now += std::max<int64_t>(0, ATicks);
  FState->UpdateAll(FState->Now());
  FState->WakeAll();
}

bool TWaveLoopback::Settle(std::chrono::milliseconds ATimeout) { return detail::WaitIoSettled(ATimeout); }

bool TWaveLoopback::SettleCallbacks(std::chrono::milliseconds ATimeout) {
  // A handler that writes to the layer wakes an I/O thread before its record
  // counts as done, and a header completed queues its record before the I/O
  // thread blocks again: both counts at 0 at once means all is quiet.
  return detail::WaitIoSettled(ATimeout, true);
}

bool TWaveLoopback::Run(std::chrono::nanoseconds ADuration, std::chrono::nanoseconds AStep) {
  // Settling first lets the step start from threads at rest.
  if (!Settle()) return false;
  const int64_t total = DurationTicks(ADuration);
  // A step below one tick counts as one tick. For 2.5 ms in 1 ms steps, total is 70560 ticks and
  // the loop advances 28224, 28224, then the 14112 left; the first Settle that times out returns
  // false.
  const int64_t step = std::max<int64_t>(1, DurationTicks(AStep));
  for (int64_t done = 0; done < total; done += step) {
    Advance(std::min(step, total - done));
    if (!Settle()) return false;
  }
  return true;
}

void TWaveLoopback::Pair(int AOutput, int AInput, int64_t ADelayTicks) {
  std::lock_guard<std::mutex> lk(FState->M);
  DeviceState* in = FState->Find(WaveDirection::Input, AInput);
  // An unknown input index is ignored.
  if (!in) return;
  in->PairOutput = AOutput;
  // A negative delay counts as 0.
  in->PairDelay = std::max<int64_t>(0, ADelayTicks);
  FState->RaiseTrackLimits();
}

void TWaveLoopback::SetInputSignal(int AInput, TInputSignal ASignal) {
  std::lock_guard<std::mutex> lk(FState->M);
  if (DeviceState* in = FState->Find(WaveDirection::Input, AInput)) in->Signal = std::move(ASignal);
}

void TWaveLoopback::DropInputFrames(int AInput, uint64_t AFrames, uint64_t AAtFrame) {
  std::lock_guard<std::mutex> lk(FState->M);
  if (DeviceState* in = FState->Find(WaveDirection::Input, AInput)) {
    in->DropFrames = AFrames;
    in->DropAt = AAtFrame;
  }
  // Waking happens even when the input index is unknown.
  FState->WakeAll();
}

void TWaveLoopback::FailCall(WaveCall ACall, MMRESULT AResult, TFaultMode AMode) {
  std::lock_guard<std::mutex> lk(FState->M);
  // A second FailCall of the same call replaces the first entry.
  FState->Faults[ACall] = FaultEntry{AResult, AMode};
}

void TWaveLoopback::FailDevice(WaveDirection ADirection, int ADevice, bool AFailed) {
  std::lock_guard<std::mutex> lk(FState->M);
  if (DeviceState* d = FState->Find(ADirection, ADevice)) d->Failed = AFailed;
  FState->WakeAll();
}

void TWaveLoopback::UnplugDevice(WaveDirection ADirection, int ADevice, bool AUnplugged) {
  std::lock_guard<std::mutex> lk(FState->M);
  DeviceState* d = FState->Find(ADirection, ADevice);
  // An unknown device, or no change, returns before the clock is touched or anyone is woken.
  if (!d || d->Unplugged == AUnplugged) return;
  FState->UpdateAll(FState->Now());  // what was due before is played
  d->Unplugged = AUnplugged;
  FState->WakeAll();
}

void TWaveLoopback::MoveStreams(WaveDirection ADirection, int AFrom, int ATo) {
  std::lock_guard<std::mutex> lk(FState->M);
  FState->MoveStreams(ADirection, AFrom, ATo);
}

void TWaveLoopback::StallDevice(WaveDirection ADirection, int ADevice, bool AStalled,
                               std::chrono::milliseconds AOpenGiveUp) {
  std::lock_guard<std::mutex> lk(FState->M);
  // Letting go clears the give-up time to 0, and stalling with 0 ms leaves 0 too, which Open reads
  // as waiting with no end.
  if (DeviceState* d = FState->Find(ADirection, ADevice)) d->OpenGiveUp = AStalled ? DurationTicks(AOpenGiveUp) : 0;
  FState->Stall(ADirection, ADevice, AStalled);
}

void TWaveLoopback::GoneServer(WaveDirection ADirection, int ADevice, bool AGone) {
  std::lock_guard<std::mutex> lk(FState->M);
  DeviceState* d = FState->Find(ADirection, ADevice);
  if (!d || d->ServerGone == AGone) return;
  FState->UpdateAll(FState->Now());  // what was due before is played
  d->ServerGone = AGone;
  FState->WakeAll();
}

bool TWaveLoopback::State::OpenWaitOver(const WaitingOpen& AOpen) const {
  const DeviceState* d = Find(AOpen.Dir, AOpen.Dev);
  // An open stops waiting once its device has left the table, is no longer stalled, or the clock
  // has reached its give-up time.
  return !d || !d->Stalled || Now() >= AOpen.GiveUpAt;
}

void TWaveLoopback::State::WakeOpens() {
  for (WaitingOpen* w : WaitingOpens)
    if (w->Idle && OpenWaitOver(*w)) {
      w->Idle = false;
      detail::IoBusy();
    }
}

// Clears the per-call faults, each device's Failed flag and each stall; unplugged devices and gone
// servers stay as they are.
void TWaveLoopback::ClearFaults() {
  std::lock_guard<std::mutex> lk(FState->M);
  FState->Faults.clear();
  for (int dir = 0; dir < 2; ++dir)
    for (size_t i = 0; i < FState->Devices[dir].size(); ++i) {
      FState->Devices[dir][i].Failed = false;
      FState->Stall(static_cast<WaveDirection>(dir), static_cast<int>(i), false);
    }
  FState->WakeAll();
}

std::vector<WaveCallRecord> TWaveLoopback::Calls() const {
  std::lock_guard<std::mutex> lk(FState->M);
  return FState->Log;
}

std::vector<WaveCall> TWaveLoopback::CallSequence() const {
  std::lock_guard<std::mutex> lk(FState->M);
  std::vector<WaveCall> v;
  for (const auto& r : FState->Log) v.push_back(r.Call);
  return v;
}

void TWaveLoopback::ClearCalls() {
  std::lock_guard<std::mutex> lk(FState->M);
  FState->Log.clear();
}

std::vector<uint8_t> TWaveLoopback::Played(int AOutput) const {
  std::lock_guard<std::mutex> lk(FState->M);
  const DeviceState* out = FState->Find(WaveDirection::Output, AOutput);
  return out ? out->Played : std::vector<uint8_t>();
}

void TWaveLoopback::ClearPlayed(int AOutput) {
  std::lock_guard<std::mutex> lk(FState->M);
  if (DeviceState* out = FState->Find(WaveDirection::Output, AOutput)) {
    out->Played.clear();
    out->Underrun = 0;
  }
}

// The swap empties the device's record and returns its content under one lock; unlike ClearPlayed
// it leaves Underrun as it is.
std::vector<uint8_t> TWaveLoopback::TakePlayed(int AOutput) {
  std::lock_guard<std::mutex> lk(FState->M);
  std::vector<uint8_t> taken;
  if (DeviceState* out = FState->Find(WaveDirection::Output, AOutput)) taken.swap(out->Played);
  return taken;
}

uint64_t TWaveLoopback::UnderrunFrames(int AOutput) const {
  std::lock_guard<std::mutex> lk(FState->M);
  const DeviceState* out = FState->Find(WaveDirection::Output, AOutput);
  return out ? out->Underrun : 0;
}

int TWaveLoopback::OpenStreams(WaveDirection ADirection, int ADevice) const {
  std::lock_guard<std::mutex> lk(FState->M);
  const DeviceState* d = FState->Find(ADirection, ADevice);
  return d ? d->Open : 0;
}

int TWaveLoopback::OpenAttempts() const {
  std::lock_guard<std::mutex> lk(FState->M);
  return FState->OpenAttempts;
}

std::vector<WaveDeviceEntry> TWaveLoopback::Enumerate(WaveDirection ADirection) {
  std::lock_guard<std::mutex> lk(FState->M);
  std::vector<WaveDeviceEntry> v;
  const auto& devs = FState->Devices[static_cast<int>(ADirection)];
  // Hidden devices are left out, but listed ones keep their table index as Backend and in their
  // address, so indexes may have gaps. With three outputs and output 1 unplugged, the list holds 0
  // and 2, named loopback:0 and loopback:2.
  for (size_t i = 0; i < devs.size(); ++i)
    if (!devs[i].Unplugged && !devs[i].ServerGone)
      v.push_back(WaveDeviceEntry{devs[i].Config.Name, "loopback:" + std::to_string(i), static_cast<int>(i),
                                  devs[i].Config.MaxChannels,
                                  static_cast<int>(i) == FState->Default[static_cast<int>(ADirection)]});
  return v;
}

MMRESULT TWaveLoopback::Open(WaveDirection ADirection, const WaveDeviceEntry* ADevice,
                             const TALWaveFormatExtensible& AFormat, std::unique_ptr<IWaveStream>& AStream) {
  int index;
  {
    std::unique_lock<std::mutex> lk(FState->M);
    ++FState->OpenAttempts;
    // A null ADevice means the wave mapper: the direction's default, which may be -1 and then
    // finds no device.
    index = ADevice ? ADevice->Backend : FState->Default[static_cast<int>(ADirection)];
    // A stalled device holds its opens until it answers again, or gives
    // them up after its time (counted as idle meanwhile, like a stream
    // waiting on the clock): as a backend's own time-out, nobody answered.
    if (const DeviceState* d = FState->Find(ADirection, index); d && d->Stalled) {
      // The waiting record lives on this stack and is registered by address; both paths below
      // erase it before leaving. No give-up time means INT64_MAX, a wait with no end.
      State::WaitingOpen w{ADirection, index, d->OpenGiveUp > 0 ? FState->Now() + d->OpenGiveUp : INT64_MAX};
      FState->WaitingOpens.insert(&w);
      // The open counts as idle while it waits, so Settle can return during a stall.
      detail::IoIdle();
      while (!FState->OpenWaitOver(w)) {
        // A stepped clock moves only through Advance, so a timed wait would not help and the wait
        // ends on a notify; in real time it also wakes at the give-up time.
        if (FState->Stepped || w.GiveUpAt == INT64_MAX)
          FState->Cv.wait(lk);
        else
          FState->Cv.wait_until(lk, FState->TimeOf(w.GiveUpAt));
      }
      FState->WaitingOpens.erase(&w);
      // If WakeOpens has not already counted it busy, this balances the IoIdle above.
      if (w.Idle) detail::IoBusy();
      // Still stalled after the wait means the give-up time passed.
      if (const DeviceState* e = FState->Find(ADirection, index); e && e->Stalled) {
        detail::NoteOpenUnanswered("the sound server does not answer");
        return MMSYSERR_NODRIVER;
      }
    }
    const DeviceState* found = FState->Find(ADirection, index);
    // No server to ask.
    if (found && found->ServerGone) {
      detail::NoteOpenFailure("no sound server answered");
      return MMSYSERR_NODRIVER;
    }
    // Not there: what a sound server answers of a device it does not have.
    if (!found || found->Unplugged || (ADevice && found->Config.Name != ADevice->Name)) {
      detail::NoteDeviceMissing();
      return MMSYSERR_NODRIVER;
    }
    const DeviceState& d = *found;
    if (d.Failed) return MMSYSERR_NODRIVER;
    const detail::FrameLayout l = detail::LayoutOf(AFormat);
    const auto& rates = d.Config.Rates;
    // Checks run in order: rate (any rate when the list is empty), container width, channel count,
    // then exclusivity, so a format error wins over MMSYSERR_ALLOCATED.
    if (!rates.empty() && std::find(rates.begin(), rates.end(), l.Rate) == rates.end()) return WAVERR_BADFORMAT;
    const auto& bits = d.Config.Bits;
    if (std::find(bits.begin(), bits.end(), l.Bits) == bits.end()) return WAVERR_BADFORMAT;
    if (l.Channels > d.Config.MaxChannels) return WAVERR_BADFORMAT;
    if (d.Config.Exclusive && d.Open > 0) return MMSYSERR_ALLOCATED;
  }
  // The stream is made after the lock is released, from the shared state.
  AStream = NewLoopStream(FState, ADirection, index, AFormat);
  return MMSYSERR_NOERROR;
}

WaveConnection TWaveLoopback::ConnectionOf(WaveDirection ADirection, const WaveDeviceEntry* ADevice) {
  // A named device goes to the base class's answer unchanged.
  if (ADevice) return IWaveBackend::ConnectionOf(ADirection, ADevice);
  int def;
  {
    std::lock_guard<std::mutex> lk(FState->M);
    def = FState->Default[static_cast<int>(ADirection)];
  }
  WaveDeviceEntry mapped;
  // For the mapper, an entry holding only the default device's address is built, so the mapper's
  // connection is that of its default device.
  mapped.Address = "loopback:" + std::to_string(def);
  return IWaveBackend::ConnectionOf(ADirection, &mapped);
}

std::unique_ptr<IWaveStream> TWaveLoopback::OpenNull(WaveDirection ADirection, const TALWaveFormatExtensible& AFormat) {
  // The device index -1 ties the stream to no device in the tables.
  return NewLoopStream(FState, ADirection, -1, AFormat);
}

bool TWaveLoopback::InjectFault(WaveCall ACall, MMRESULT& AResult) {
  std::lock_guard<std::mutex> lk(FState->M);
  auto it = FState->Faults.find(ACall);
  if (it == FState->Faults.end()) return false;
  AResult = it->second.Result;
  // A Once fault is erased as it is answered, so only the first matching call sees it; an Always
  // fault stays until ClearFaults.
  if (it->second.Mode == TFaultMode::Once) FState->Faults.erase(it);
  return true;
}

void TWaveLoopback::LogCall(const WaveCallRecord& ARecord) {
  std::lock_guard<std::mutex> lk(FState->M);
  FState->Log.push_back(ARecord);
}

std::shared_ptr<TWaveLoopback> InstallLoopback(TLoopbackConfig AConfig) {
  auto lb = std::make_shared<TWaveLoopback>(std::move(AConfig));
  SetBackendForTesting(lb);
  // Each procedure holds a shared pointer to the loopback, so the tap keeps it alive even if the
  // caller drops the returned pointer.
  InstallCallTap([lb](WaveCall ACall, MMRESULT& AResult) { return lb->InjectFault(ACall, AResult); },
                 [lb](const WaveCallRecord& ARecord) { lb->LogCall(ARecord); });
  return lb;
}

void RemoveLoopback() {
  // Removal runs in the reverse order of InstallLoopback.
  RemoveCallTap();
  SetBackendForTesting(nullptr);
}

}  // namespace kv::wave
