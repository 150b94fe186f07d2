// Round-trip latency of the output-to-input path through the sound server,
// with the sound components' buffer settings: output in 1024-frame blocks,
// opened paused and started after 300 ms of prefill, one block written per
// completion; input with 40 headers of 1024 frames; 48000 Hz, 16-bit stereo,
// both on the wave mapper (the server's default sink and its monitor).
//
// Silence plays in steady state; now and then a block starts with a marker
// sample.  Latency = time from the waveOutWrite of the marker's block to the
// moment its first frame was captured (the time of the data callback that
// carries it, less the frames after it in that header).  Reported: mean,
// min and max in milliseconds.  The output's queue of about 300 ms is part
// of the path; latency_device_ms leaves it out (from the completion of the
// marker's header, when the layer handed it to the server).
//
// When PULSE_SERVER is not set, the benchmark starts its own daemon with
// tests/devices/wave_sound_server.sh and stops it afterwards.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "devices/wave/WaveApi.h"
#include "tests/temp_dir_support.h"

using namespace kv::wave;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint32_t kRate = 48000;
constexpr size_t kBlock = 1024;
constexpr size_t kInputHeaders = 40;
constexpr size_t kPrefillMs = 300;
constexpr int16_t kMarker = 12345;

std::string ScriptPath() {
  std::string f = __FILE__;
  return f.substr(0, f.rfind('/')) + "/../tests/devices/wave_sound_server.sh";
}

// A daemon of our own when none is given.
struct Server {
  std::unique_ptr<kvtest::TTempDir> Temp;
  std::string Dir;
  bool Ok = true;
  Server() {
    if (const char* s = std::getenv("PULSE_SERVER"); s && *s) return;
    Temp = std::make_unique<kvtest::TTempDir>("kv-wave-bench");
    Dir = Temp->File("server");
    Ok = std::system(("sh '" + ScriptPath() + "' start " + Dir + " >/dev/null").c_str()) == 0;
    if (Ok) setenv("PULSE_SERVER", ("unix:" + Dir + "/native").c_str(), 1);
  }
  ~Server() {
    if (!Dir.empty()) [[maybe_unused]] int r = std::system(("sh '" + ScriptPath() + "' stop " + Dir).c_str());
  }
};

kv::TALWaveFormatExtensible Format() {
  kv::TALWaveFormatExtensible f{};
  f.Format.nChannels = 2;
  f.Format.nSamplesPerSec = kRate;
  f.wValidBitsPerSample = 16;
  f.dwChannelMask = 3;
  kv::ALRecomputeWaveFormat(f);
  return f;
}

struct Event {
  UINT Msg;
  WAVEHDR* Hdr;
  Clock::time_point At;
};

struct Box {
  std::mutex M;
  std::condition_variable Cv;
  std::deque<Event> Q;
  static void Out(HWAVEOUT, UINT m, DWORD_PTR i, DWORD_PTR p, DWORD_PTR) { reinterpret_cast<Box*>(i)->Push(m, p); }
  static void In(HWAVEIN, UINT m, DWORD_PTR i, DWORD_PTR p, DWORD_PTR) { reinterpret_cast<Box*>(i)->Push(m, p); }
  void Push(UINT m, DWORD_PTR p) {
    std::lock_guard<std::mutex> lk(M);
    Q.push_back(Event{m, reinterpret_cast<WAVEHDR*>(p), Clock::now()});
    Cv.notify_all();
  }
  bool Pop(Event& e) {
    std::unique_lock<std::mutex> lk(M);
    if (!Cv.wait_for(lk, std::chrono::seconds(2), [&] { return !Q.empty(); })) return false;
    e = Q.front();
    Q.pop_front();
    return true;
  }
};

struct Block {
  std::vector<int16_t> Data = std::vector<int16_t>(kBlock * 2);
  WAVEHDR Hdr{};
  bool Marker = false;
  Clock::time_point Written{};
};

void BM_ServerRoundTrip(benchmark::State& state) {
  Server server;
  if (!server.Ok) {
    state.SkipWithError("the sound server did not start");
    return;
  }
  const auto fmt = Format();
  Box box;
  HWAVEIN hi = nullptr;
  HWAVEOUT ho = nullptr;
  constexpr DWORD kFlags = CALLBACK_FUNCTION | WAVE_ALLOWSYNC;
  if (waveInOpen(&hi, WAVE_MAPPER, &fmt, &Box::In, reinterpret_cast<DWORD_PTR>(&box), kFlags) != MMSYSERR_NOERROR ||
      waveOutOpen(&ho, WAVE_MAPPER, &fmt, &Box::Out, reinterpret_cast<DWORD_PTR>(&box), kFlags) != MMSYSERR_NOERROR) {
    state.SkipWithError("no sound server answers");
    return;
  }
  waveOutPause(ho);
  std::vector<std::unique_ptr<Block>> ins(kInputHeaders);
  waveInStart(hi);
  for (auto& b : ins) {
    b = std::make_unique<Block>();
    b->Hdr.lpData = reinterpret_cast<char*>(b->Data.data());
    b->Hdr.dwBufferLength = kBlock * 4;
    waveInPrepareHeader(hi, &b->Hdr, sizeof(WAVEHDR));
    waveInAddBuffer(hi, &b->Hdr, sizeof(WAVEHDR));
  }
  std::deque<std::unique_ptr<Block>> outs;
  size_t blocks = 0;
  const size_t markerEvery = kRate / kBlock;  // about once a second
  auto write = [&] {
    auto b = std::make_unique<Block>();
    b->Marker = blocks > 2 * markerEvery && blocks % markerEvery == 0;
    if (b->Marker) b->Data[0] = kMarker;
    b->Hdr.lpData = reinterpret_cast<char*>(b->Data.data());
    b->Hdr.dwBufferLength = kBlock * 4;
    b->Hdr.dwUser = reinterpret_cast<DWORD_PTR>(b.get());
    waveOutPrepareHeader(ho, &b->Hdr, sizeof(WAVEHDR));
    b->Written = Clock::now();
    waveOutWrite(ho, &b->Hdr, sizeof(WAVEHDR));
    outs.push_back(std::move(b));
    ++blocks;
  };
  for (size_t ms = 0; ms <= kPrefillMs; ms += kBlock * 1000 / kRate) write();
  waveOutRestart(ho);

  std::vector<double> total, device;
  std::deque<std::pair<Clock::time_point, Clock::time_point>> pending;  // marker written, handed over
  for (auto _ : state) {
    const size_t want = total.size() + 5;
    while (total.size() < want) {
      Event e;
      if (!box.Pop(e)) {
        state.SkipWithError("the stream stalled");
        break;
      }
      if (e.Msg == WOM_DONE) {
        auto* b = reinterpret_cast<Block*>(e.Hdr->dwUser);
        if (b->Marker) pending.emplace_back(b->Written, e.At);
        while (!outs.empty() && (outs.front()->Hdr.dwFlags & WHDR_DONE)) {
          waveOutUnprepareHeader(ho, &outs.front()->Hdr, sizeof(WAVEHDR));
          outs.pop_front();
        }
        write();
      } else if (e.Msg == WIM_DATA) {
        const auto* s = reinterpret_cast<const int16_t*>(e.Hdr->lpData);
        const size_t frames = e.Hdr->dwBytesRecorded / 4;
        for (size_t f = 0; f < frames; ++f) {
          if (s[2 * f] != kMarker || pending.empty()) continue;
          const auto captured = e.At - std::chrono::microseconds((frames - f) * 1000000 / kRate);
          total.push_back(std::chrono::duration<double, std::milli>(captured - pending.front().first).count());
          device.push_back(std::chrono::duration<double, std::milli>(captured - pending.front().second).count());
          pending.pop_front();
        }
        waveInAddBuffer(hi, e.Hdr, sizeof(WAVEHDR));
      }
    }
  }
  waveOutReset(ho);
  waveInReset(hi);
  for (auto& b : outs) waveOutUnprepareHeader(ho, &b->Hdr, sizeof(WAVEHDR));
  for (auto& b : ins) waveInUnprepareHeader(hi, &b->Hdr, sizeof(WAVEHDR));
  waveOutClose(ho);
  waveInClose(hi);
  if (total.empty()) return;
  double sum = 0, dsum = 0;
  for (double v : total) sum += v;
  for (double v : device) dsum += v;
  state.counters["latency_ms_mean"] = sum / static_cast<double>(total.size());
  state.counters["latency_ms_min"] = *std::min_element(total.begin(), total.end());
  state.counters["latency_ms_max"] = *std::max_element(total.begin(), total.end());
  state.counters["latency_device_ms"] = dsum / static_cast<double>(device.size());
  state.counters["markers"] = static_cast<double>(total.size());
}
BENCHMARK(BM_ServerRoundTrip)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
