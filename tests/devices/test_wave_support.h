// Helpers of the wave-layer tests: formats, headers and a callback recorder.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "devices/wave/WaveApi.h"

namespace kvtest {

using namespace kv::wave;

inline kv::TALWaveFormatExtensible MakeFormat(uint32_t ARate, uint16_t ABits, uint16_t AChannels) {
  kv::TALWaveFormatExtensible f{};
  f.Format.wFormatTag = 0xFFFE;
  f.Format.nChannels = AChannels;
  f.Format.nSamplesPerSec = ARate;
  f.Format.wBitsPerSample = ABits;
  f.Format.nBlockAlign = static_cast<uint16_t>(AChannels * ABits / 8);
  f.Format.nAvgBytesPerSec = ARate * f.Format.nBlockAlign;
  f.Format.cbSize = 22;
  f.wValidBitsPerSample = ABits;
  f.dwChannelMask = AChannels == 1 ? 0x4u : 0x3u;
  f.SubFormat = kv::kPcmSubFormat;
  return f;
}

// A header with its own storage.
struct Buffer {
  std::vector<char> Data;
  WAVEHDR Hdr{};
  explicit Buffer(size_t ABytes, DWORD_PTR AUser = 0) : Data(ABytes) {
    Hdr.lpData = Data.data();
    Hdr.dwBufferLength = static_cast<DWORD>(ABytes);
    Hdr.dwUser = AUser;
  }
};

struct Event {
  uintptr_t Handle;
  UINT Msg;
  DWORD_PTR Instance;
  WAVEHDR* Hdr;
  DWORD Recorded;  // input: dwBytesRecorded at the callback
  DWORD Flags;     // dwFlags at the callback
};

// Records every callback; an optional hook runs inside the callback.
class Recorder {
public:
  std::function<void(const Event&)> Hook;

  static void CALLBACK_Out(HWAVEOUT h, UINT m, DWORD_PTR inst, DWORD_PTR p1, DWORD_PTR) {
    Self(inst)->Add(Event{reinterpret_cast<uintptr_t>(h), m, inst, reinterpret_cast<WAVEHDR*>(p1), 0,
                          p1 ? reinterpret_cast<WAVEHDR*>(p1)->dwFlags : 0});
  }
  static void CALLBACK_In(HWAVEIN h, UINT m, DWORD_PTR inst, DWORD_PTR p1, DWORD_PTR) {
    auto* hdr = reinterpret_cast<WAVEHDR*>(p1);
    Self(inst)->Add(Event{reinterpret_cast<uintptr_t>(h), m, inst, hdr, hdr ? hdr->dwBytesRecorded : 0,
                          hdr ? hdr->dwFlags : 0});
  }
  DWORD_PTR Instance() { return reinterpret_cast<DWORD_PTR>(this); }

  std::vector<Event> Events() const {
    std::lock_guard<std::mutex> lk(FMutex);
    return FEvents;
  }
  size_t Count(UINT AMsg) const {
    std::lock_guard<std::mutex> lk(FMutex);
    size_t n = 0;
    for (const auto& e : FEvents) n += e.Msg == AMsg;
    return n;
  }
  std::vector<WAVEHDR*> Headers(UINT AMsg) const {
    std::lock_guard<std::mutex> lk(FMutex);
    std::vector<WAVEHDR*> v;
    for (const auto& e : FEvents)
      if (e.Msg == AMsg) v.push_back(e.Hdr);
    return v;
  }

private:
  static Recorder* Self(DWORD_PTR inst) { return reinterpret_cast<Recorder*>(inst); }
  void Add(const Event& e) {
    {
      std::lock_guard<std::mutex> lk(FMutex);
      FEvents.push_back(e);
    }
    if (Hook) Hook(e);
  }
  mutable std::mutex FMutex;
  std::vector<Event> FEvents;
};

// Polls APred until true or ATimeout.
inline bool WaitUntil(const std::function<bool()>& APred, std::chrono::milliseconds ATimeout = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + ATimeout;
  while (!APred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace kvtest
