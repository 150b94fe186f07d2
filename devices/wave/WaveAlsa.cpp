// The ALSA side of the system backend, on libasound.
//
// A stream is a non-blocking PCM: the handle's I/O thread writes or reads
// what the device takes and otherwise polls the PCM together with an event
// descriptor that Interrupt signals.  Xruns are recovered in place (the
// device plays or drops silence and goes on; an input's transfer reports
// the frames it lost).
//
// An output starts once its buffer is full (its start threshold is the
// buffer), or when the layer has nothing more to hand over (Idle): the
// headers queued behind the first one go into the buffer before it plays,
// so that an I/O thread held up for less than the buffer's length never
// lets the device run dry while headers wait.  Once nothing is queued, Tend
// reads the position while the device plays out what it holds (waiting on
// the event descriptor, not on the PCM, which is ready all the while).
//
// A PCM that keeps no time (ALSA's null device takes and gives any number
// of frames at once) is found by what it moves: more than twice its buffer
// and twice the format's rate beyond real time within a second.  From then
// on the stream keeps the pace itself, on the steady clock (TRealTimePace,
// WaveRealTimePace.h), as a stream without a device does: the I/O thread and
// everything the device's completions drive run at the format's rate
// rather than as fast as the processor goes.  A capture reads into silence,
// so that frames a PCM answers without writing them (the null device's)
// are silent.
//
// A PCM may stand for a sound server (ALSA's plugin routes "default" to it)
// whose stop would hold calls that wait on it: pausing, dropping and closing
// run on a helper thread that the I/O thread waits for at most
// kOperationTimeout (the stream then counts as lost and the helper closes
// the PCM whenever its call returns), and a running stream that moves no
// frame for kAlsaStallBound fails its transfer or its tending (longer than
// the layer's bound: a PCM gives no other sign of life, and a server behind
// it may take its sound in chunks of a second or more).  The calls the
// stream makes of its own accord while it plays (the recovery from an
// xrun, the start of a tail) run on a helper too, but are given that same
// kAlsaStallBound, as a transfer is: on a loaded machine the plugin's own
// thread, which they wait on, may get no processor for longer than the
// operation bound, and a plain client would wait it out and play on with
// what it had written, where giving up would drop that sound and reopen
// the device.  Such a call that has not returned is left running when a
// pause, reset or close interrupts the I/O thread (the PCM stays the
// helper's until it returns; every later call waits for it first, within
// its own bound).
//
// ALSA may connect to the sound server on its own: the hook of Debian's
// /etc/alsa/conf.d/99-pulse.conf connects to see whether a server runs
// (and then routes "default" to it) when a configuration ALSA loaded is
// first searched (the first open after a load), and a PCM of type pulse
// (the plug-in, directly or as another PCM's slave) connects when it is
// opened.  Neither waits on a stopped server the way our own connections
// do, and their connections stay in its queue.  So both are made in the
// server's turn (ServerGate, pulse::InTurn): the first search through each
// configuration ALSA loads, and every open of a PCM that leads to the
// server.  The other PCMs (the hardware devices) open without the server
// once their configuration has been searched.  A configuration changed on
// disk while the program runs is loaded again by ALSA on the next open,
// and searched again in turn before that open.
#include <alsa/asoundlib.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "devices/wave/WaveRealTimePace.h"
#include "devices/wave/WaveSystemBackends.h"

namespace kv::wave::alsa {

namespace {

constexpr unsigned kOutputBufferUs = 150000;
constexpr unsigned kInputBufferUs = 400000;
constexpr unsigned kPeriodUs = 10000;
constexpr std::chrono::milliseconds kOperationTimeout{500};
constexpr std::chrono::milliseconds kAlsaStallBound{3000};
constexpr int kTendRoundMs = 20;  // longest single wait of Tend: how often the position is read

using SteadyClock = std::chrono::steady_clock;

// The PCM and the helper calls on it: a call that does not return in time is
// left to its thread, and the last one to let go of the PCM closes it.
struct PcmBox {
  std::mutex M;  // held by a helper call for its whole duration
  snd_pcm_t* Pcm = nullptr;
  ~PcmBox() {
    if (Pcm) {
      snd_pcm_drop(Pcm);
      snd_pcm_close(Pcm);
    }
  }
};

void Silent(const char*, int, const char*, int, const char*, ...) {}

// libasound reports its errors on stderr by default; the layer answers codes.
void Quiet() {
  static std::once_flag once;
  std::call_once(once, [] { snd_lib_error_set_handler(&Silent); });
}

bool FormatOf(uint16_t ABits, snd_pcm_format_t& AFormat) {
  switch (ABits) {
    case 8: AFormat = SND_PCM_FORMAT_U8; return true;
    case 16: AFormat = SND_PCM_FORMAT_S16_LE; return true;
    case 24: AFormat = SND_PCM_FORMAT_S24_3LE; return true;
    case 32: AFormat = SND_PCM_FORMAT_S32_LE; return true;
    default: return false;
  }
}

// ------------------------------------------------ ALSA's configuration and the server

// The configuration whose first search ran in the server's turn (a
// reference kept, so that a configuration loaded later is never taken for
// it), and what is known of the PCMs it defines.  Never destroyed: a
// helper of the layer may still open a PCM while the process exits.
struct TSearchedConfig {
  std::mutex M;
  snd_config_t* Top = nullptr;
  std::map<std::string, bool> Reaches;  // PCM name: whether it leads to the server
};
TSearchedConfig& Searched() {
  static auto* const s = new TSearchedConfig;
  return *s;
}

constexpr int kMostSlaves = 16;  // how deep a definition is followed

bool NamedLeadsToServer(snd_config_t* ATop, const char* ABase, const char* AName, int ADepth);

// Whether ANode, a PCM's definition or a part of it, leads to the server:
// a type pulse, or a PCM (or slave) it names that does.
bool LeadsToServer(snd_config_t* ATop, snd_config_t* ANode, int ADepth) {
  if (ADepth > kMostSlaves || snd_config_get_type(ANode) != SND_CONFIG_TYPE_COMPOUND) return false;
  snd_config_iterator_t i, next;
  snd_config_for_each(i, next, ANode) {
    snd_config_t* n = snd_config_iterator_entry(i);
    const char* id = nullptr;
    if (snd_config_get_id(n, &id) < 0 || !id) continue;
    if (snd_config_get_type(n) == SND_CONFIG_TYPE_COMPOUND) {
      if (std::strcmp(id, "hint") != 0 && LeadsToServer(ATop, n, ADepth + 1)) return true;
      continue;
    }
    const char* value = nullptr;
    if (snd_config_get_string(n, &value) < 0 || !value) continue;
    if (std::strcmp(id, "type") == 0 && std::strcmp(value, "pulse") == 0) return true;
    if (std::strcmp(id, "pcm") == 0 && NamedLeadsToServer(ATop, "pcm", value, ADepth + 1)) return true;
    if (std::strcmp(id, "slave") == 0 && NamedLeadsToServer(ATop, "pcm_slave", value, ADepth + 1)) return true;
  }
  return false;
}

bool NamedLeadsToServer(snd_config_t* ATop, const char* ABase, const char* AName, int ADepth) {
  snd_config_t* def = nullptr;
  if (ADepth > kMostSlaves || snd_config_search_definition(ATop, ABase, AName, &def) < 0) return false;
  const bool leads = LeadsToServer(ATop, def, ADepth);
  snd_config_delete(def);
  return leads;
}

// ALSA's configuration as it stands, its first search made in the server's
// turn (a reference: let go of with snd_config_unref); nullptr when the
// gate refused or the configuration does not load.
snd_config_t* SearchedConfig(const ServerGate& AGate) {
  snd_config_t* top = nullptr;
  if (snd_config_update_ref(&top) < 0) return nullptr;
  TSearchedConfig& s = Searched();
  {
    std::lock_guard<std::mutex> lk(s.M);
    if (s.Top == top) return top;
  }
  // The first search runs the configuration's hooks, which may connect.
  bool reaches = false;
  if (!AGate([&] { reaches = NamedLeadsToServer(top, "pcm", "default", 0); })) {
    snd_config_unref(top);
    return nullptr;
  }
  std::lock_guard<std::mutex> lk(s.M);
  if (s.Top != top) {
    if (s.Top) snd_config_unref(s.Top);
    snd_config_ref(top);
    s.Top = top;
    s.Reaches.clear();
  }
  s.Reaches["default"] = reaches;
  return top;
}

// Whether APcm leads to the server in ATop, a searched configuration.
bool Reaches(snd_config_t* ATop, const std::string& APcm) {
  TSearchedConfig& s = Searched();
  {
    std::lock_guard<std::mutex> lk(s.M);
    if (s.Top == ATop) {
      const auto it = s.Reaches.find(APcm);
      if (it != s.Reaches.end()) return it->second;
    }
  }
  const bool reaches = NamedLeadsToServer(ATop, "pcm", APcm.c_str(), 0);
  std::lock_guard<std::mutex> lk(s.M);
  if (s.Top == ATop) s.Reaches[APcm] = reaches;
  return reaches;
}

class AlsaStream final : public IWaveStream {
public:
  AlsaStream(WaveDirection ADir, const TALWaveFormatExtensible& AFormat)
      : FDir(ADir), FLayout(detail::LayoutOf(AFormat)) {}

  ~AlsaStream() override {
    // Dropped and closed on a helper thread (waited for within the bound).
    FPcm = nullptr;
    Bounded([](snd_pcm_t*) { return 0; }, true);
    if (FEvent >= 0) close(FEvent);
  }

  // Opens the PCM AName of the configuration ATop.
  MMRESULT Open(const std::string& AName, snd_config_t* ATop) {
    const int e = snd_pcm_open_lconf(&FBox->Pcm, AName.c_str(),
                                     FDir == WaveDirection::Output ? SND_PCM_STREAM_PLAYBACK : SND_PCM_STREAM_CAPTURE,
                                     SND_PCM_NONBLOCK, ATop);
    if (e < 0) {
      FBox->Pcm = nullptr;
      return e == -EBUSY || e == -EAGAIN ? MMSYSERR_ALLOCATED : MMSYSERR_NODRIVER;
    }
    FPcm = FBox->Pcm;
    snd_pcm_format_t format;
    if (!FormatOf(FLayout.Bits, format)) return WAVERR_BADFORMAT;
    snd_pcm_hw_params_t* hw = nullptr;
    snd_pcm_hw_params_malloc(&hw);
    MMRESULT r = MMSYSERR_NOERROR;
    unsigned bufferUs = FDir == WaveDirection::Output ? kOutputBufferUs : kInputBufferUs;
    unsigned periodUs = kPeriodUs;
    if (snd_pcm_hw_params_any(FPcm, hw) < 0) {
      r = MMSYSERR_NODRIVER;
    } else if (snd_pcm_hw_params_set_access(FPcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED) < 0 ||
               snd_pcm_hw_params_set_format(FPcm, hw, format) < 0 ||
               snd_pcm_hw_params_set_channels(FPcm, hw, FLayout.Channels) < 0 ||
               snd_pcm_hw_params_set_rate(FPcm, hw, FLayout.Rate, 0) < 0) {
      r = WAVERR_BADFORMAT;
    } else {
      snd_pcm_hw_params_set_buffer_time_near(FPcm, hw, &bufferUs, nullptr);
      snd_pcm_hw_params_set_period_time_near(FPcm, hw, &periodUs, nullptr);
      if (snd_pcm_hw_params(FPcm, hw) < 0) r = WAVERR_BADFORMAT;
      FCanPause = snd_pcm_hw_params_can_pause(hw) == 1;
    }
    snd_pcm_uframes_t period = 0;
    if (r == MMSYSERR_NOERROR) snd_pcm_hw_params_get_period_size(hw, &period, nullptr);
    FIdleWaitMs = std::max(1, static_cast<int>(period * 250 / std::max<uint32_t>(FLayout.Rate, 1)));
    if (r == MMSYSERR_NOERROR) snd_pcm_hw_params_get_buffer_size(hw, &FBufferFrames);
    snd_pcm_hw_params_free(hw);
    if (r != MMSYSERR_NOERROR) return r;
    snd_pcm_sw_params_t* sw = nullptr;
    snd_pcm_sw_params_malloc(&sw);
    snd_pcm_sw_params_current(FPcm, sw);
    snd_pcm_sw_params_set_avail_min(FPcm, sw, period);
    snd_pcm_sw_params_set_start_threshold(FPcm, sw, FDir == WaveDirection::Output ? FBufferFrames : 1);
    const int se = snd_pcm_sw_params(FPcm, sw);
    snd_pcm_sw_params_free(sw);
    if (se < 0 || snd_pcm_prepare(FPcm) < 0) return MMSYSERR_NODRIVER;
    FEvent = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (FEvent < 0) return MMSYSERR_NOMEM;
    return MMSYSERR_NOERROR;
  }

  TransferStatus Transfer(uint8_t* AData, size_t ABytes, size_t& ADone) override {
    const snd_pcm_uframes_t frames = ABytes / FLayout.BlockAlign;
    snd_pcm_uframes_t done = 0;
    TransferStatus st = TransferStatus::Complete;
    // A wait that Interrupt cut short goes on counting towards the stall.
    if (!FWaiting) FLastProgress = SteadyClock::now();
    FWaiting = true;
    while (done < frames) {
      if (FLost) {
        st = TransferStatus::Failed;
        break;
      }
      if (FPending) {
        // A recovery or a start of before still runs: the PCM is its.
        const OpWait w = AwaitPending(SteadyClock::time_point::max());
        if (w == OpWait::Interrupted) {
          st = TransferStatus::Interrupted;
          break;
        }
        if (w != OpWait::Done) {
          st = TransferStatus::Failed;
          break;
        }
        continue;
      }
      if (FInterrupted.exchange(false)) {
        st = TransferStatus::Interrupted;
        break;
      }
      uint8_t* p = AData + done * FLayout.BlockAlign;
      if (FDir == WaveDirection::Input) std::memset(p, FLayout.Silence, (frames - done) * FLayout.BlockAlign);
      const snd_pcm_sframes_t r = FDir == WaveDirection::Output ? snd_pcm_writei(FPcm, p, frames - done)
                                                                : snd_pcm_readi(FPcm, p, frames - done);
      if (r > 0) {
        done += static_cast<snd_pcm_uframes_t>(r);
        FLastProgress = SteadyClock::now();
        if (FDir == WaveDirection::Output) FWritten.fetch_add(static_cast<uint64_t>(r));
        UpdatePlayed();
        if (!FUnpaced) WatchPace(static_cast<uint64_t>(r));
        if (FUnpaced && !WaitDue(static_cast<uint64_t>(r))) {
          st = TransferStatus::Interrupted;
          break;
        }
        continue;
      }
      if (r == 0 || r == -EAGAIN) {
        UpdatePlayed();
        if (SteadyClock::now() - FLastProgress >= kAlsaStallBound || !WaitReady()) {
          FLost = true;  // the device takes nothing any more
          st = TransferStatus::Failed;
          break;
        }
        continue;
      }
      const OpWait w = Recover(static_cast<int>(r));
      if (w == OpWait::Interrupted) {
        st = TransferStatus::Interrupted;
        break;
      }
      if (w != OpWait::Done) {
        FLost = true;
        st = TransferStatus::Failed;
        break;
      }
      // An input's overrun: what the device captured meanwhile is lost.
      if (FDir == WaveDirection::Input) {
        st = TransferStatus::Gap;
        break;
      }
    }
    if (st != TransferStatus::Interrupted) FWaiting = false;
    ADone = done * FLayout.BlockAlign;
    return st;
  }

  void SetRunning(bool ARunning) override {
    FWaiting = false;
    if (FDir == WaveDirection::Input) {
      Bounded([ARunning](snd_pcm_t* APcm) {
        snd_pcm_drop(APcm);
        snd_pcm_prepare(APcm);
        if (ARunning) snd_pcm_start(APcm);
        return 0;
      });
      FRunning = ARunning;
      return;
    }
    if (!ARunning) {
      if (!SettlePending() || snd_pcm_state(FPcm) != SND_PCM_STATE_RUNNING) return;
      const std::optional<int> paused = Bounded([canPause = FCanPause](snd_pcm_t* APcm) {
        if (canPause && snd_pcm_pause(APcm, 1) == 0) return 1;
        snd_pcm_drop(APcm);  // cannot hold: what the device has is dropped
        snd_pcm_prepare(APcm);
        return 0;
      });
      FPaused = paused.value_or(0) == 1;
      if (!FPaused) FPlayed.store(FWritten.load());
    } else if (FPaused) {
      FPaused = false;
      const std::optional<int> dropped = Bounded([](snd_pcm_t* APcm) {
        if (snd_pcm_pause(APcm, 0) >= 0) return 0;
        snd_pcm_drop(APcm);
        snd_pcm_prepare(APcm);
        return 1;
      });
      if (dropped.value_or(1) == 1) FPlayed.store(FWritten.load());
    }
  }

  void Discard() override {
    FWaiting = false;
    Bounded([restart = FDir == WaveDirection::Input && FRunning](snd_pcm_t* APcm) {
      snd_pcm_drop(APcm);
      snd_pcm_prepare(APcm);
      if (restart) snd_pcm_start(APcm);
      return 0;
    });
    FPaused = false;
    // What was dropped counts as gone: the position moves past it.
    FPlayed.store(FWritten.load());
  }

  uint64_t Played(uint64_t AHanded) override { return std::min(FPlayed.load(), AHanded); }

  // A tail below the start threshold would wait for more data: start it.
  // The start is waited for within the operation bound; one that takes
  // longer goes on (the tending waits for it, as long as a transfer would).
  void Idle() override {
    if (FDir != WaveDirection::Output || FLost || FPaused || FPending) return;
    if (snd_pcm_state(FPcm) != SND_PCM_STATE_PREPARED) return;
    snd_pcm_sframes_t avail = snd_pcm_avail(FPcm);
    snd_pcm_sframes_t size = 0;
    snd_pcm_uframes_t buffer = 0, period = 0;
    if (snd_pcm_get_params(FPcm, &buffer, &period) == 0) size = static_cast<snd_pcm_sframes_t>(buffer);
    if (avail < 0 || avail >= size) return;
    Launch([](snd_pcm_t* APcm) {
      snd_pcm_start(APcm);
      return 0;
    });
    AwaitPending(SteadyClock::now() + kOperationTimeout);
  }

  // The device plays out what it holds: the position moves, and a device
  // that plays nothing for kAlsaStallBound is lost.
  TransferStatus Tend(std::chrono::milliseconds AMaxWait) override {
    if (FDir != WaveDirection::Output) return TransferStatus::Complete;
    if (FLost) return TransferStatus::Failed;
    if (!FWaiting) FLastProgress = SteadyClock::now();
    FWaiting = true;
    const auto end = SteadyClock::now() + AMaxWait;
    for (;;) {
      if (FPending) {
        const OpWait w = AwaitPending(end);
        if (w == OpWait::Interrupted) return TransferStatus::Interrupted;
        if (w == OpWait::Lost) {
          FWaiting = false;
          return TransferStatus::Failed;
        }
        if (w == OpWait::Running) return TransferStatus::StillHolding;
      }
      if (FInterrupted.exchange(false)) return TransferStatus::Interrupted;
      const uint64_t before = FPlayed.load();
      const snd_pcm_state_t state = snd_pcm_state(FPcm);
      if (state == SND_PCM_STATE_RUNNING || state == SND_PCM_STATE_DRAINING) {
        UpdatePlayed();
      } else if (state == SND_PCM_STATE_XRUN || state == SND_PCM_STATE_SETUP) {
        FPlayed.store(FWritten.load());  // ran dry: everything handed over has played
      } else if (state == SND_PCM_STATE_DISCONNECTED) {
        FLost = true;
        FWaiting = false;
        return TransferStatus::Failed;
      }
      if (FPlayed.load() >= FWritten.load()) {
        FWaiting = false;
        return TransferStatus::Complete;
      }
      const auto now = SteadyClock::now();
      if (FPlayed.load() > before) FLastProgress = now;
      if (now - FLastProgress >= kAlsaStallBound) {
        FLost = true;  // the device plays nothing any more
        FWaiting = false;
        return TransferStatus::Failed;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - now).count();
      if (left <= 0) return TransferStatus::StillHolding;
      WaitEvent(static_cast<int>(std::min<int64_t>(left, kTendRoundMs)));
    }
  }

  void Interrupt() override {
    FInterrupted = true;
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = write(FEvent, &one, sizeof(one));
  }

private:
  // One call on the PCM, run on a helper thread that holds the PCM (its
  // box) for the call's whole duration.
  struct Op {
    std::mutex M;
    std::condition_variable Cv;
    bool Finished = false;
    int Result = 0;
  };

  // Starts AOp on a helper thread.  AClose: the stream lets go of the PCM
  // after the call (whoever holds it last closes it).
  std::shared_ptr<Op> Start(std::function<int(snd_pcm_t*)> AOp, bool AClose) {
    auto op = std::make_shared<Op>();
    std::shared_ptr<PcmBox> box = FBox;
    if (AClose) FBox.reset();
    std::thread([box, op, call = std::move(AOp)]() mutable {
      int result = 0;
      {
        std::lock_guard<std::mutex> lk(box->M);
        if (box->Pcm) result = call(box->Pcm);
      }
      box.reset();  // the last holder closes the PCM
      std::lock_guard<std::mutex> lk(op->M);
      op->Result = result;
      op->Finished = true;
      op->Cv.notify_all();
    }).detach();
    return op;
  }

  // Whether AOp has returned by AUntil.
  static bool Returned(Op& AOp, SteadyClock::time_point AUntil) {
    std::unique_lock<std::mutex> lk(AOp.M);
    return AOp.Cv.wait_until(lk, AUntil, [&] { return AOp.Finished; });
  }

  // Runs AOp on the PCM on a helper thread, waiting for it (and for a call
  // of the stream's own still running before it) at most the operation
  // bound, and answers its result; a call that does not return marks the
  // stream lost (the helper keeps the PCM until it returns).  AClose: the
  // stream lets go of the PCM after the call.
  std::optional<int> Bounded(std::function<int(snd_pcm_t*)> AOp, bool AClose = false) {
    if (!FBox) return std::nullopt;
    const SteadyClock::time_point until = SteadyClock::now() + kOperationTimeout;
    if (FPending && !Returned(*FPending, until)) FLost = true;
    FPending.reset();
    if (FLost) {
      if (AClose) FBox.reset();
      return std::nullopt;
    }
    const std::shared_ptr<Op> op = Start(std::move(AOp), AClose);
    if (!Returned(*op, until)) {
      FLost = true;
      return std::nullopt;
    }
    return op->Result;
  }

  // A call of the stream's own while it plays (a recovery, a start): it
  // becomes the pending call, and a negative result means the device is
  // gone.
  void Launch(std::function<int(snd_pcm_t*)> AOp) {
    FPending = Start(std::move(AOp), false);
    FPendingSince = SteadyClock::now();
  }

  // Waits for the pending call until AUntil: Done (it returned; Lost when
  // its result says the device is gone), Interrupted (Interrupt was
  // called: it goes on), Running (AUntil came first) or Lost (it has run
  // for kAlsaStallBound, as long as a transfer may go without progress).
  enum class OpWait { Done, Interrupted, Running, Lost };
  OpWait AwaitPending(SteadyClock::time_point AUntil) {
    for (;;) {
      const SteadyClock::time_point now = SteadyClock::now();
      const SteadyClock::time_point lost = FPendingSince + kAlsaStallBound;
      const SteadyClock::time_point slice = std::min({now + std::chrono::milliseconds(kTendRoundMs), lost, AUntil});
      if (Returned(*FPending, slice)) {
        const int result = FPending->Result;
        FPending.reset();
        if (result >= 0) return OpWait::Done;
        FLost = true;
        return OpWait::Lost;
      }
      if (FInterrupted.exchange(false)) return OpWait::Interrupted;
      if (SteadyClock::now() >= lost) {
        FLost = true;
        return OpWait::Lost;
      }
      if (SteadyClock::now() >= AUntil) return OpWait::Running;
    }
  }

  // Before the I/O thread calls the PCM itself: a pending call has
  // returned, within the operation bound (else the stream is lost).  False
  // when the stream is lost.
  bool SettlePending() {
    if (FPending && !Returned(*FPending, SteadyClock::now() + kOperationTimeout)) FLost = true;
    if (FPending && FPending->Result < 0) FLost = true;
    FPending.reset();
    return !FLost;
  }

  // A PCM that moved more than twice its buffer and twice the format's
  // rate beyond real time within the second keeps no time: the stream
  // keeps the pace from now on.
  void WatchPace(uint64_t AFrames) {
    const SteadyClock::time_point now = SteadyClock::now();
    if (FWatchFrames == 0) FWatchStart = now;
    FWatchFrames += AFrames;
    const double seconds = std::chrono::duration<double>(now - FWatchStart).count();
    const double bound = 2.0 * static_cast<double>(FBufferFrames) + 2.0 * FLayout.Rate * seconds + FLayout.Rate / 10.0;
    if (static_cast<double>(FWatchFrames) > bound) {
      FUnpaced = true;
      FPace.Restart();
      return;
    }
    if (seconds >= 1.0) FWatchFrames = 0;
  }

  // The stream keeps the pace: waits until AFrames more frames are due;
  // false after Interrupt.
  bool WaitDue(uint64_t AFrames) {
    const SteadyClock::time_point due = FPace.Add(AFrames);
    for (;;) {
      if (FInterrupted.exchange(false)) return false;
      const SteadyClock::time_point now = SteadyClock::now();
      if (now >= due) return true;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due - now).count() + 1;
      WaitEvent(static_cast<int>(std::min<int64_t>(left, 1000)));
    }
  }

  // Output: written frames less those the device still holds.
  void UpdatePlayed() {
    if (FDir != WaveDirection::Output || FBufferFrames == 0) return;
    const snd_pcm_sframes_t avail = snd_pcm_avail(FPcm);
    if (avail < 0) return;
    const uint64_t held = static_cast<uint64_t>(avail) >= FBufferFrames ? 0 : FBufferFrames - static_cast<uint64_t>(avail);
    const uint64_t written = FWritten.load();
    const uint64_t played = written > held ? written - held : 0;
    if (played > FPlayed.load()) FPlayed.store(played);
  }

  // Waits until the PCM can take or give frames, or Interrupt.  A plugin
  // PCM (the sound server's, behind "default") may keep its descriptor
  // ready while its own thread has not yet moved the frames: the PCM's
  // events then say it is not ready, and this thread, of a real-time
  // priority, waits a quarter period rather than poll again at once, which
  // would keep that thread from the processor on a loaded machine.
  bool WaitReady() {
    const int n = snd_pcm_poll_descriptors_count(FPcm);
    if (n <= 0) return false;
    std::vector<pollfd> fds(static_cast<size_t>(n) + 1);
    snd_pcm_poll_descriptors(FPcm, fds.data(), static_cast<unsigned>(n));
    fds[static_cast<size_t>(n)] = pollfd{FEvent, POLLIN, 0};
    const int r = poll(fds.data(), fds.size(), 500);
    if (r < 0) return errno == EINTR;
    if (r == 0) return true;
    if (fds[static_cast<size_t>(n)].revents & POLLIN) {
      uint64_t v;
      [[maybe_unused]] const ssize_t m = read(FEvent, &v, sizeof(v));
      return true;  // Interrupt
    }
    unsigned short revents = 0;
    if (snd_pcm_poll_descriptors_revents(FPcm, fds.data(), static_cast<unsigned>(n), &revents) < 0) return true;
    const unsigned short ready = FDir == WaveDirection::Output ? POLLOUT : POLLIN;
    if ((revents & (ready | POLLERR | POLLHUP | POLLNVAL)) == 0) WaitEvent(FIdleWaitMs);
    return true;
  }

  // Waits at most ATimeoutMs for Interrupt.
  void WaitEvent(int ATimeoutMs) {
    pollfd fd{FEvent, POLLIN, 0};
    if (poll(&fd, 1, ATimeoutMs) > 0 && (fd.revents & POLLIN)) {
      uint64_t v;
      [[maybe_unused]] const ssize_t m = read(FEvent, &v, sizeof(v));
    }
  }

  // Xruns and suspends: prepared again (input restarted), as patiently as
  // a transfer waits (see the top); Lost when the device is gone.
  OpWait Recover(int AError) {
    if (AError == -ENODEV || AError == -ENOTTY || AError == -EIO) return OpWait::Lost;
    Launch([AError, restart = FDir == WaveDirection::Input && FRunning](snd_pcm_t* APcm) {
      if (snd_pcm_recover(APcm, AError, 1) < 0 && snd_pcm_prepare(APcm) < 0) return -1;
      if (restart) snd_pcm_start(APcm);
      return 0;
    });
    return AwaitPending(SteadyClock::time_point::max());
  }

  const WaveDirection FDir;
  const detail::FrameLayout FLayout;
  std::shared_ptr<PcmBox> FBox = std::make_shared<PcmBox>();
  snd_pcm_t* FPcm = nullptr;  // FBox's PCM, for the I/O thread's own calls
  std::shared_ptr<Op> FPending;  // a call of the stream's own that has not returned yet
  SteadyClock::time_point FPendingSince{};
  int FEvent = -1;
  std::atomic<bool> FInterrupted{false};
  bool FLost = false;
  bool FCanPause = false;
  bool FPaused = false;
  bool FRunning = false;
  bool FWaiting = false;
  SteadyClock::time_point FLastProgress{};
  snd_pcm_uframes_t FBufferFrames = 0;
  int FIdleWaitMs = 1;  // a quarter period: how long a PCM ready only in name is left alone
  std::atomic<uint64_t> FWritten{0};
  std::atomic<uint64_t> FPlayed{0};
  // The PCM's own pace, watched until it is found to keep none.
  SteadyClock::time_point FWatchStart{};
  uint64_t FWatchFrames = 0;
  bool FUnpaced = false;  // the stream keeps the pace on the steady clock
  TRealTimePace FPace{FLayout.Rate};
};

}  // namespace

void Enumerate(WaveDirection ADirection, std::vector<WaveDeviceEntry>& ADevices, int ATag, const ServerGate& AGate) {
  Quiet();
  ADevices.push_back(WaveDeviceEntry{"ALSA default", "default", ATag, 2});
  snd_config_t* const top = SearchedConfig(AGate);
  if (!top) return;
  const snd_pcm_stream_t stream = ADirection == WaveDirection::Output ? SND_PCM_STREAM_PLAYBACK : SND_PCM_STREAM_CAPTURE;
  snd_pcm_info_t* info = nullptr;
  if (snd_pcm_info_malloc(&info) < 0) {
    snd_config_unref(top);
    return;
  }
  int card = -1;
  while (snd_card_next(&card) >= 0 && card >= 0) {
    char ctlName[32];
    std::snprintf(ctlName, sizeof(ctlName), "hw:%d", card);
    snd_ctl_t* ctl = nullptr;
    if (snd_ctl_open_lconf(&ctl, ctlName, 0, top) < 0) continue;
    int dev = -1;
    while (snd_ctl_pcm_next_device(ctl, &dev) >= 0 && dev >= 0) {
      snd_pcm_info_set_device(info, static_cast<unsigned>(dev));
      snd_pcm_info_set_subdevice(info, 0);
      snd_pcm_info_set_stream(info, stream);
      if (snd_ctl_pcm_info(ctl, info) < 0) continue;  // no PCM of this direction
      const char* pcmName = snd_pcm_info_get_name(info);
      char addr[48];
      std::snprintf(addr, sizeof(addr), "plughw:%d,%d", card, dev);
      std::string name = "ALSA hw:" + std::to_string(card) + "," + std::to_string(dev);
      if (pcmName && *pcmName) name += std::string(" ") + pcmName;
      Reaches(top, addr);  // known to ReachesServer from now on
      ADevices.push_back(WaveDeviceEntry{name, addr, ATag, 2});
    }
    snd_ctl_close(ctl);
  }
  snd_pcm_info_free(info);
  snd_config_unref(top);
}

MMRESULT Open(WaveDirection ADirection, const std::string& APcm, const TALWaveFormatExtensible& AFormat,
              std::unique_ptr<IWaveStream>& AStream, const ServerGate& AGate, bool& AUnanswered) {
  Quiet();
  AUnanswered = false;
  snd_config_t* const top = SearchedConfig(AGate);
  if (!top) {
    AUnanswered = true;
    return MMSYSERR_NODRIVER;
  }
  auto s = std::make_unique<AlsaStream>(ADirection, AFormat);
  MMRESULT r = MMSYSERR_NODRIVER;
  if (!Reaches(top, APcm))
    r = s->Open(APcm, top);
  else if (!AGate([&] { r = s->Open(APcm, top); }))
    AUnanswered = true;
  snd_config_unref(top);
  if (r == MMSYSERR_NOERROR) AStream = std::move(s);
  return r;
}

bool ReachesServer(const std::string& APcm) {
  TSearchedConfig& s = Searched();
  std::lock_guard<std::mutex> lk(s.M);
  const auto it = s.Reaches.find(APcm);
  return s.Top && it != s.Reaches.end() && it->second;
}

}  // namespace kv::wave::alsa
