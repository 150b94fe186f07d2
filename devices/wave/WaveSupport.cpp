// Format checks, device names and the I/O activity count of the wave layer.
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "devices/wave/WaveBackend.h"

namespace kv::wave {

namespace detail {

namespace {
// Never destroyed: a helper thread left waiting on a device that does not
// answer may still count itself idle while the process exits.
struct TActivity {
  std::mutex Mutex;
  std::condition_variable Cv;
  // Busy counts threads doing I/O and Callbacks those queued; WaitIoSettled waits on Cv until they
  // reach zero.
  long Busy = 0;
  long Callbacks = 0;
};
TActivity& Activity() noexcept {
  static TActivity* const a = new TActivity;
  return *a;
}
}  // namespace

void IoBusy() noexcept {
  TActivity& a = Activity();
  std::lock_guard<std::mutex> lk(a.Mutex);
  ++a.Busy;
}

void IoIdle() noexcept {
  TActivity& a = Activity();
  std::lock_guard<std::mutex> lk(a.Mutex);
  // Only the step down to zero wakes the waiters of WaitIoSettled.
  if (--a.Busy == 0) a.Cv.notify_all();
}

void CallbackQueued() noexcept {
  TActivity& a = Activity();
  std::lock_guard<std::mutex> lk(a.Mutex);
  ++a.Callbacks;
}

void CallbackDone() noexcept {
  TActivity& a = Activity();
  std::lock_guard<std::mutex> lk(a.Mutex);
  if (--a.Callbacks == 0) a.Cv.notify_all();
}

// True once Busy, and Callbacks too when ACallbacks is set, is zero within ATimeout; false when
// the time runs out first.
bool WaitIoSettled(std::chrono::milliseconds ATimeout, bool ACallbacks) {
  TActivity& a = Activity();
  std::unique_lock<std::mutex> lk(a.Mutex);
  return a.Cv.wait_for(lk, ATimeout, [&] { return a.Busy == 0 && (!ACallbacks || a.Callbacks == 0); });
}

MMRESULT CheckFormat(const TALWaveFormatExtensible& AFormat, FrameLayout& ALayout) {
  const tWAVEFORMATEX& f = AFormat.Format;
  // An extensible format needs cbSize of at least 22, the PCM subformat, and valid bits no more
  // than the container's; any other tag but 1 fails.
  if (f.wFormatTag == kWaveFormatExtensible) {
    if (f.cbSize < 22) return WAVERR_BADFORMAT;
    if (std::memcmp(&AFormat.SubFormat, &kPcmSubFormat, sizeof(TALGuid)) != 0) return WAVERR_BADFORMAT;
    if (AFormat.wValidBitsPerSample > f.wBitsPerSample) return WAVERR_BADFORMAT;
  } else if (f.wFormatTag != 1) {
    return WAVERR_BADFORMAT;
  }
  if (f.nChannels < 1 || f.nChannels > 32) return WAVERR_BADFORMAT;
  if (f.wBitsPerSample != 8 && f.wBitsPerSample != 16 && f.wBitsPerSample != 24 && f.wBitsPerSample != 32)
    return WAVERR_BADFORMAT;
  // Block align must be channels times bytes per sample: 2 channels of 16 bits give 4.
  if (f.nBlockAlign != static_cast<uint32_t>(f.nChannels) * f.wBitsPerSample / 8) return WAVERR_BADFORMAT;
  if (f.nSamplesPerSec < 1000 || f.nSamplesPerSec > 384000) return WAVERR_BADFORMAT;
  ALayout = LayoutOf(AFormat);
  return MMSYSERR_NOERROR;
}

FrameLayout LayoutOf(const TALWaveFormatExtensible& AFormat) {
  FrameLayout l;
  l.Rate = AFormat.Format.nSamplesPerSec;
  l.Channels = AFormat.Format.nChannels;
  l.Bits = AFormat.Format.wBitsPerSample;
  l.BlockAlign = AFormat.Format.nBlockAlign;
  // 8-bit PCM samples are unsigned, so silence is their midpoint 0x80; wider samples are signed,
  // with silence at 0.
  l.Silence = l.Bits == 8 ? 0x80 : 0x00;
  return l;
}

// Decodes UTF-8 by its lead byte into at most AMaxUnits UTF-16 units; a character that would not
// fit whole ends the text, so no surrogate pair is split.
std::u16string ToUtf16(const std::string& AText, size_t AMaxUnits) {
  std::u16string out;
  const auto* s = reinterpret_cast<const unsigned char*>(AText.data());
  const size_t n = AText.size();
  size_t i = 0;
  while (i < n) {
    uint32_t cp = s[i];
    size_t len = 1;
    if (cp >= 0xF0 && cp < 0xF8 && i + 3 < n) {
      cp = ((cp & 0x07) << 18) | ((s[i + 1] & 0x3Fu) << 12) | ((s[i + 2] & 0x3Fu) << 6) | (s[i + 3] & 0x3Fu);
      len = 4;
    } else if (cp >= 0xE0 && cp < 0xF0 && i + 2 < n) {
      cp = ((cp & 0x0F) << 12) | ((s[i + 1] & 0x3Fu) << 6) | (s[i + 2] & 0x3Fu);
      len = 3;
    } else if (cp >= 0xC0 && cp < 0xE0 && i + 1 < n) {
      cp = ((cp & 0x1F) << 6) | (s[i + 1] & 0x3Fu);
      len = 2;
    } else if (cp >= 0x80) {
      cp = 0xFFFD;  // stray or truncated byte
    }
    i += len;
    // Characters beyond 16 bits become a surrogate pair: U+1F600 less 0x10000 is 0xF600, giving
    // 0xD83D and 0xDE00.
    if (cp >= 0x10000) {
      if (out.size() + 2 > AMaxUnits) break;
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      if (out.size() + 1 > AMaxUnits) break;
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

// Gives each device a name of at most MAXPNAMELEN-1 units that differs from all the names before
// it, in the order of ADevices.
std::vector<std::u16string> CapabilityNames(const std::vector<WaveDeviceEntry>& ADevices) {
  constexpr size_t kMax = MAXPNAMELEN - 1;
  std::vector<std::u16string> names;
  names.reserve(ADevices.size());
  auto taken = [&](const std::u16string& n) {
    for (const auto& m : names)
      if (m == n) return true;
    return false;
  };
  for (const auto& d : ADevices) {
    std::u16string name = ToUtf16(d.Name, kMax);
    // k rises until the suffixed name is free: a third "Speakers" tries "Speakers #2", which is
    // taken, then "Speakers #3".
    for (int k = 2; taken(name); ++k) {
      const std::string suffix = " #" + std::to_string(k);
      // The base is cut from the source each time so that the suffix always fits within kMax, and
      // trailing spaces are dropped so the suffix follows the name closely.
      std::u16string base = ToUtf16(d.Name, kMax - suffix.size());
      while (!base.empty() && base.back() == u' ') base.pop_back();
      name = base + std::u16string(suffix.begin(), suffix.end());
    }
    names.push_back(std::move(name));
  }
  return names;
}

}  // namespace detail
}  // namespace kv::wave
