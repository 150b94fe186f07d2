// The ALSA side of the system backend, on libasound.
//
// A stream is a non-blocking PCM: the handle's I/O thread writes or reads
// what the device takes and otherwise polls the PCM together with an event
// descriptor that Interrupt signals.  Xruns are recovered in place (the
// device plays or drops silence and goes on).
#include <alsa/asoundlib.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>

#include "devices/wave/WaveSystemBackends.h"

namespace kv::wave::alsa {

namespace {

constexpr unsigned kOutputBufferUs = 150000;
constexpr unsigned kInputBufferUs = 400000;
constexpr unsigned kPeriodUs = 10000;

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

class AlsaStream final : public IWaveStream {
public:
  AlsaStream(WaveDirection ADir, const TALWaveFormatExtensible& AFormat)
      : FDir(ADir), FLayout(detail::LayoutOf(AFormat)) {}

  ~AlsaStream() override {
    if (FPcm) {
      snd_pcm_drop(FPcm);
      snd_pcm_close(FPcm);
    }
    if (FEvent >= 0) close(FEvent);
  }

  MMRESULT Open(const std::string& AName) {
    const int e = snd_pcm_open(&FPcm, AName.c_str(),
                               FDir == WaveDirection::Output ? SND_PCM_STREAM_PLAYBACK : SND_PCM_STREAM_CAPTURE,
                               SND_PCM_NONBLOCK);
    if (e < 0) {
      FPcm = nullptr;
      return e == -EBUSY || e == -EAGAIN ? MMSYSERR_ALLOCATED : MMSYSERR_NODRIVER;
    }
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
    snd_pcm_hw_params_free(hw);
    if (r != MMSYSERR_NOERROR) return r;
    snd_pcm_sw_params_t* sw = nullptr;
    snd_pcm_sw_params_malloc(&sw);
    snd_pcm_sw_params_current(FPcm, sw);
    snd_pcm_sw_params_set_avail_min(FPcm, sw, period);
    snd_pcm_sw_params_set_start_threshold(FPcm, sw, FDir == WaveDirection::Output ? period : 1);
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
    while (done < frames) {
      if (FInterrupted.exchange(false)) {
        st = TransferStatus::Interrupted;
        break;
      }
      uint8_t* p = AData + done * FLayout.BlockAlign;
      const snd_pcm_sframes_t r = FDir == WaveDirection::Output ? snd_pcm_writei(FPcm, p, frames - done)
                                                                : snd_pcm_readi(FPcm, p, frames - done);
      if (r > 0) {
        done += static_cast<snd_pcm_uframes_t>(r);
        continue;
      }
      if (r == 0 || r == -EAGAIN) {
        if (!WaitReady()) {
          st = TransferStatus::Failed;
          break;
        }
        continue;
      }
      if (!Recover(static_cast<int>(r))) {
        st = TransferStatus::Failed;
        break;
      }
    }
    ADone = done * FLayout.BlockAlign;
    return st;
  }

  void SetRunning(bool ARunning) override {
    if (FDir == WaveDirection::Input) {
      snd_pcm_drop(FPcm);
      snd_pcm_prepare(FPcm);
      if (ARunning) snd_pcm_start(FPcm);
      FRunning = ARunning;
      return;
    }
    if (!ARunning) {
      if (snd_pcm_state(FPcm) != SND_PCM_STATE_RUNNING) return;
      if (FCanPause && snd_pcm_pause(FPcm, 1) == 0) {
        FPaused = true;
      } else {
        snd_pcm_drop(FPcm);  // cannot hold: what the device has is dropped
        snd_pcm_prepare(FPcm);
      }
    } else if (FPaused) {
      FPaused = false;
      if (snd_pcm_pause(FPcm, 0) < 0) {
        snd_pcm_drop(FPcm);
        snd_pcm_prepare(FPcm);
      }
    }
  }

  void Discard() override {
    snd_pcm_drop(FPcm);
    snd_pcm_prepare(FPcm);
    FPaused = false;
    if (FDir == WaveDirection::Input && FRunning) snd_pcm_start(FPcm);
  }

  // A tail below the start threshold would wait for more data: start it.
  void Idle() override {
    if (FDir == WaveDirection::Output && !FPaused && snd_pcm_state(FPcm) == SND_PCM_STATE_PREPARED) {
      snd_pcm_sframes_t avail = snd_pcm_avail(FPcm);
      snd_pcm_sframes_t size = 0;
      snd_pcm_uframes_t buffer = 0, period = 0;
      if (snd_pcm_get_params(FPcm, &buffer, &period) == 0) size = static_cast<snd_pcm_sframes_t>(buffer);
      if (avail >= 0 && avail < size) snd_pcm_start(FPcm);
    }
  }

  void Interrupt() override {
    FInterrupted = true;
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = write(FEvent, &one, sizeof(one));
  }

private:
  // Waits until the PCM can take or give frames, or Interrupt.
  bool WaitReady() {
    const int n = snd_pcm_poll_descriptors_count(FPcm);
    if (n <= 0) return false;
    std::vector<pollfd> fds(static_cast<size_t>(n) + 1);
    snd_pcm_poll_descriptors(FPcm, fds.data(), static_cast<unsigned>(n));
    fds[static_cast<size_t>(n)] = pollfd{FEvent, POLLIN, 0};
    const int r = poll(fds.data(), fds.size(), 500);
    if (r < 0) return errno == EINTR;
    if (fds[static_cast<size_t>(n)].revents & POLLIN) {
      uint64_t v;
      [[maybe_unused]] const ssize_t m = read(FEvent, &v, sizeof(v));
    }
    unsigned short revents = 0;
    snd_pcm_poll_descriptors_revents(FPcm, fds.data(), static_cast<unsigned>(n), &revents);
    return true;
  }

  // Xruns and suspends: prepared again (input restarted); false when the
  // device is gone.
  bool Recover(int AError) {
    if (AError == -ENODEV || AError == -ENOTTY || AError == -EIO) return false;
    if (snd_pcm_recover(FPcm, AError, 1) < 0) {
      if (snd_pcm_prepare(FPcm) < 0) return false;
    }
    if (FDir == WaveDirection::Input && FRunning) snd_pcm_start(FPcm);
    return true;
  }

  const WaveDirection FDir;
  const detail::FrameLayout FLayout;
  snd_pcm_t* FPcm = nullptr;
  int FEvent = -1;
  std::atomic<bool> FInterrupted{false};
  bool FCanPause = false;
  bool FPaused = false;
  bool FRunning = false;
};

}  // namespace

void Enumerate(WaveDirection ADirection, std::vector<WaveDeviceEntry>& ADevices, int ATag) {
  Quiet();
  ADevices.push_back(WaveDeviceEntry{"ALSA default", "default", ATag, 2});
  const snd_pcm_stream_t stream = ADirection == WaveDirection::Output ? SND_PCM_STREAM_PLAYBACK : SND_PCM_STREAM_CAPTURE;
  snd_pcm_info_t* info = nullptr;
  if (snd_pcm_info_malloc(&info) < 0) return;
  int card = -1;
  while (snd_card_next(&card) >= 0 && card >= 0) {
    char ctlName[32];
    std::snprintf(ctlName, sizeof(ctlName), "hw:%d", card);
    snd_ctl_t* ctl = nullptr;
    if (snd_ctl_open(&ctl, ctlName, 0) < 0) continue;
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
      ADevices.push_back(WaveDeviceEntry{name, addr, ATag, 2});
    }
    snd_ctl_close(ctl);
  }
  snd_pcm_info_free(info);
}

MMRESULT Open(WaveDirection ADirection, const std::string& APcm, const TALWaveFormatExtensible& AFormat,
              std::unique_ptr<IWaveStream>& AStream) {
  Quiet();
  auto s = std::make_unique<AlsaStream>(ADirection, AFormat);
  const MMRESULT r = s->Open(APcm);
  if (r == MMSYSERR_NOERROR) AStream = std::move(s);
  return r;
}

}  // namespace kv::wave::alsa
