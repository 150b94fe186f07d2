// Plain clients of the sound server, for the tests that play or capture
// through it: what a client that only keeps the server's buffer full, or
// only records, gets from the server beside the program, on the same
// processors.
#pragma once

#include <pthread.h>
#include <pulse/pulseaudio.h>
#include <sched.h>

#include <algorithm>
#include <functional>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace kvtest {

// A plain client of the sound server beside the program, in the test's
// process: a libpulse playback stream on a main loop of its own thread,
// which plays into the sink named every sample 1 on two channels of 16 or
// 24 bits (or on the right one alone, the left silent) at the sink's own
// rate (nothing resampled), with the buffer the
// program's output asks of the server (150 ms ahead of the sink, the least
// number of 1024-frame blocks that lasts 40 ms asked for at a time) and its
// I/O threads' priority (real-time where the system allows it).  In a
// sink's mix its 1 is a mark beside a signal whose low bit stays 0.
// AStays: the server may not move it (PA_STREAM_DONT_MOVE), as a change of
// its default would move a stream of the default left.
class TPlainPlayer {
public:
  TPlainPlayer(const std::string& ASink, uint32_t ARate, uint32_t ABits, bool ARightOnly = false, bool AStays = false)
      : FSink(ASink), FRate(ARate), FBits(ABits), FRightOnly(ARightOnly), FStays(AStays), FThread([this] { Main(); }) {}
  ~TPlainPlayer() {
    FStop = true;
    if (pa_mainloop* m = FLoop.load()) pa_mainloop_wakeup(m);
    FThread.join();
  }
  TPlainPlayer(const TPlainPlayer&) = delete;
  TPlainPlayer& operator=(const TPlainPlayer&) = delete;

  // Whether its stream plays (it has not failed).
  bool Playing() const { return FPlaying.load() && !FFailed.load(); }
  // Whether its connection or its stream failed.
  bool Failed() const { return FFailed.load(); }
  // Underflows the server told it of.
  uint64_t Underflows() const { return FUnderflows.load(); }
  // Times the server asked for nothing for half a second or longer while it
  // played (a server that stalled: every client's stream waits the same).
  uint64_t Stalls() const { return FStalls.load(); }
  // Whether the server has asked it for sound (it plays from then on).
  bool Asked() const { return FAskedOnce.load(); }

private:
  void Main() {
    sched_param param{};
    param.sched_priority = (sched_get_priority_min(SCHED_FIFO) + sched_get_priority_max(SCHED_FIFO)) / 2;
    pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);  // as it is when not allowed
    pa_mainloop* loop = pa_mainloop_new();
    pa_context* context = pa_context_new(pa_mainloop_get_api(loop), "Korvelt test plain client");
    pa_stream* stream = nullptr;
    FLoop = loop;
    if (pa_context_connect(context, nullptr, PA_CONTEXT_NOFLAGS, nullptr) < 0) FFailed = true;
    while (!FStop && !FFailed) {
      if (pa_mainloop_iterate(loop, 1, nullptr) < 0) break;
      const pa_context_state_t cs = pa_context_get_state(context);
      if (!PA_CONTEXT_IS_GOOD(cs)) FFailed = true;
      if (cs == PA_CONTEXT_READY && !stream) stream = Connect(context);
      if (stream) {
        const pa_stream_state_t ss = pa_stream_get_state(stream);
        if (!PA_STREAM_IS_GOOD(ss)) FFailed = true;
        FPlaying = ss == PA_STREAM_READY;
      }
    }
    FLoop = nullptr;
    if (stream) {
      pa_stream_disconnect(stream);
      pa_stream_unref(stream);
    }
    pa_context_disconnect(context);
    pa_context_unref(context);
    pa_mainloop_free(loop);
  }

  pa_stream* Connect(pa_context* AContext) {
    pa_sample_spec spec;
    spec.format = FBits == 24 ? PA_SAMPLE_S24LE : PA_SAMPLE_S16LE;
    spec.rate = FRate;
    spec.channels = 2;
    pa_channel_map map;
    pa_channel_map_init_stereo(&map);
    pa_stream* stream = pa_stream_new(AContext, "Korvelt test plain playback", &spec, &map);
    if (!stream) {
      FFailed = true;
      return nullptr;
    }
    const uint32_t frameBytes = 2 * FBits / 8;
    const uint32_t least = (FRate * 40 + 999) / 1000;  // frames in 40 ms
    pa_buffer_attr attr;
    attr.maxlength = uint32_t(-1);
    attr.prebuf = uint32_t(-1);
    attr.fragsize = uint32_t(-1);
    attr.minreq = (least + 1023) / 1024 * 1024 * frameBytes;
    attr.tlength = std::max<uint32_t>(uint32_t(pa_usec_to_bytes(150000, &spec)), 2 * attr.minreq);
    pa_stream_set_write_callback(
        stream, [](pa_stream* AStream, size_t ABytes, void* AThis) { static_cast<TPlainPlayer*>(AThis)->Write(AStream, ABytes); },
        this);
    pa_stream_set_underflow_callback(
        stream, [](pa_stream*, void* AThis) { ++static_cast<TPlainPlayer*>(AThis)->FUnderflows; }, this);
    if (pa_stream_connect_playback(stream, FSink.empty() ? nullptr : FSink.c_str(), &attr,
                                   FStays ? PA_STREAM_DONT_MOVE : PA_STREAM_NOFLAGS, nullptr, nullptr) < 0)
      FFailed = true;
    return stream;
  }

  // The server asks for ABytes: every sample 1.
  void Write(pa_stream* AStream, size_t ABytes) {
    const auto now = std::chrono::steady_clock::now();
    if (FAsked && now - *FAsked >= std::chrono::milliseconds(500)) ++FStalls;
    FAsked = now;
    FAskedOnce = true;
    const size_t sampleBytes = FBits / 8;
    while (ABytes > 0) {
      void* data = nullptr;
      size_t n = ABytes;
      if (pa_stream_begin_write(AStream, &data, &n) < 0 || !data || n == 0) return;
      n = n / (2 * sampleBytes) * (2 * sampleBytes);
      if (n == 0) {
        pa_stream_cancel_write(AStream);
        return;
      }
      auto* bytes = static_cast<uint8_t*>(data);
      std::fill(bytes, bytes + n, uint8_t(0));
      for (size_t i = FRightOnly ? sampleBytes : 0; i < n; i += FRightOnly ? 2 * sampleBytes : sampleBytes) bytes[i] = 1;
      if (pa_stream_write(AStream, data, n, nullptr, 0, PA_SEEK_RELATIVE) < 0) return;
      ABytes -= std::min(ABytes, n);
    }
  }

  const std::string FSink;
  const uint32_t FRate, FBits;
  const bool FRightOnly;
  const bool FStays;
  std::atomic<pa_mainloop*> FLoop{nullptr};
  std::atomic<bool> FStop{false}, FFailed{false}, FPlaying{false}, FAskedOnce{false};
  std::atomic<uint64_t> FUnderflows{0}, FStalls{0};
  std::optional<std::chrono::steady_clock::time_point> FAsked;  // the server's last request
  std::thread FThread;  // last: starts once the rest is set
};

// A plain client of the sound server beside the program: a libpulse record
// stream of the server's default source, in the fragments the program's
// input asks for, on a main loop of its own thread, which notes when
// captured sound comes in.
class TPlainRecorder {
public:
  using Clock = std::chrono::steady_clock;
  TPlainRecorder() : FThread([this] { Main(); }) {}
  ~TPlainRecorder() {
    FStop = true;
    if (pa_mainloop* m = FLoop.load()) pa_mainloop_wakeup(m);
    FThread.join();
  }
  TPlainRecorder(const TPlainRecorder&) = delete;
  TPlainRecorder& operator=(const TPlainRecorder&) = delete;

  bool Recording() const { return FAny.load(); }
  // From now on: when captured sound first comes in.
  void Mark() {
    std::lock_guard<std::mutex> g(FMutex);
    FFirst.reset();
  }
  std::optional<Clock::time_point> FirstSinceMark() const {
    std::lock_guard<std::mutex> g(FMutex);
    return FFirst;
  }

private:
  void Main() {
    pa_mainloop* loop = pa_mainloop_new();
    pa_context* context = pa_context_new(pa_mainloop_get_api(loop), "Korvelt test plain client");
    pa_stream* stream = nullptr;
    FLoop = loop;
    bool failed = pa_context_connect(context, nullptr, PA_CONTEXT_NOFLAGS, nullptr) < 0;
    while (!FStop && !failed) {
      if (pa_mainloop_iterate(loop, 1, nullptr) < 0) break;
      const pa_context_state_t cs = pa_context_get_state(context);
      failed = !PA_CONTEXT_IS_GOOD(cs);
      if (cs == PA_CONTEXT_READY && !stream) {
        pa_sample_spec spec{PA_SAMPLE_S16LE, 48000, 2};
        stream = pa_stream_new(context, "Korvelt test plain capture", &spec, nullptr);
        if (!stream) break;
        pa_stream_set_read_callback(
            stream, [](pa_stream* AStream, size_t, void* AThis) { static_cast<TPlainRecorder*>(AThis)->Read(AStream); },
            this);
        // The fragments the program's input asks for: two 1024-frame blocks.
        pa_buffer_attr attr;
        attr.maxlength = attr.tlength = attr.prebuf = attr.minreq = uint32_t(-1);
        attr.fragsize = 2048 * 4;
        if (pa_stream_connect_record(stream, nullptr, &attr, PA_STREAM_ADJUST_LATENCY) < 0) break;
      }
    }
    FLoop = nullptr;
    if (stream) {
      pa_stream_disconnect(stream);
      pa_stream_unref(stream);
    }
    pa_context_disconnect(context);
    pa_context_unref(context);
    pa_mainloop_free(loop);
  }
  void Read(pa_stream* AStream) {
    const void* data = nullptr;
    size_t n = 0;
    while (pa_stream_peek(AStream, &data, &n) == 0 && n > 0) {
      pa_stream_drop(AStream);
      FAny = true;
      std::lock_guard<std::mutex> g(FMutex);
      if (!FFirst) FFirst = Clock::now();
    }
  }

  std::atomic<pa_mainloop*> FLoop{nullptr};
  std::atomic<bool> FStop{false}, FAny{false};
  mutable std::mutex FMutex;
  std::optional<Clock::time_point> FFirst;
  std::thread FThread;  // last: starts once the rest is set
};

// A plain client of the sound server beside the program, in the test's
// process: a libpulse record stream of the source named, two channels of 16
// or 24 bits at the source's own rate, in the fragments given, with the
// program's I/O threads' priority (real-time where the system allows it),
// on a main loop of its own thread, which hands every frame it captures to
// AFrame (the two samples as unsigned 16- or 24-bit values) on that thread.
// A frame the server tells it was not captured (a hole in its stream)
// reaches AFrame as neither: it is counted (Holes).  AStays: the server may
// not move it (PA_STREAM_DONT_MOVE): PipeWire's session otherwise takes a
// stream of the default sink's monitor along when the default changes.
class TPlainCapture {
public:
  using TFrame = std::function<void(uint32_t ALeft, uint32_t ARight)>;
  TPlainCapture(const std::string& ASource, uint32_t ARate, uint32_t ABits, uint32_t AFragmentFrames, TFrame AFrame,
                bool AStays = false)
      : FSource(ASource), FRate(ARate), FBits(ABits), FFragmentFrames(AFragmentFrames), FFrame(std::move(AFrame)),
        FStays(AStays), FThread([this] { Main(); }) {}
  ~TPlainCapture() {
    FStop = true;
    if (pa_mainloop* m = FLoop.load()) pa_mainloop_wakeup(m);
    FThread.join();
  }
  TPlainCapture(const TPlainCapture&) = delete;
  TPlainCapture& operator=(const TPlainCapture&) = delete;

  // Whether its stream records (it has not failed).
  bool Recording() const { return FRecording.load() && !FFailed.load(); }
  bool Failed() const { return FFailed.load(); }
  // Frames the server said it did not capture (holes in the stream), and
  // the times it told of captured sound it dropped.
  uint64_t HoleFrames() const { return FHoleFrames.load(); }
  uint64_t Overflows() const { return FOverflows.load(); }

private:
  void Main() {
    sched_param param{};
    param.sched_priority = (sched_get_priority_min(SCHED_FIFO) + sched_get_priority_max(SCHED_FIFO)) / 2;
    pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);  // as it is when not allowed
    pa_mainloop* loop = pa_mainloop_new();
    pa_context* context = pa_context_new(pa_mainloop_get_api(loop), "Korvelt test plain client");
    pa_stream* stream = nullptr;
    FLoop = loop;
    if (pa_context_connect(context, nullptr, PA_CONTEXT_NOFLAGS, nullptr) < 0) FFailed = true;
    while (!FStop && !FFailed) {
      if (pa_mainloop_iterate(loop, 1, nullptr) < 0) break;
      const pa_context_state_t cs = pa_context_get_state(context);
      if (!PA_CONTEXT_IS_GOOD(cs)) FFailed = true;
      if (cs == PA_CONTEXT_READY && !stream) stream = Connect(context);
      if (stream) {
        const pa_stream_state_t ss = pa_stream_get_state(stream);
        if (!PA_STREAM_IS_GOOD(ss)) FFailed = true;
        FRecording = ss == PA_STREAM_READY;
      }
    }
    FLoop = nullptr;
    if (stream) {
      pa_stream_disconnect(stream);
      pa_stream_unref(stream);
    }
    pa_context_disconnect(context);
    pa_context_unref(context);
    pa_mainloop_free(loop);
  }

  pa_stream* Connect(pa_context* AContext) {
    pa_sample_spec spec;
    spec.format = FBits == 24 ? PA_SAMPLE_S24LE : PA_SAMPLE_S16LE;
    spec.rate = FRate;
    spec.channels = 2;
    pa_channel_map map;
    pa_channel_map_init_stereo(&map);
    pa_stream* stream = pa_stream_new(AContext, "Korvelt test plain capture", &spec, &map);
    if (!stream) {
      FFailed = true;
      return nullptr;
    }
    pa_buffer_attr attr;
    attr.maxlength = attr.tlength = attr.prebuf = attr.minreq = uint32_t(-1);
    attr.fragsize = FFragmentFrames * 2 * FBits / 8;
    pa_stream_set_read_callback(
        stream, [](pa_stream* AStream, size_t, void* AThis) { static_cast<TPlainCapture*>(AThis)->Read(AStream); },
        this);
    pa_stream_set_overflow_callback(
        stream, [](pa_stream*, void* AThis) { ++static_cast<TPlainCapture*>(AThis)->FOverflows; }, this);
    const auto flags =
        static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | (FStays ? PA_STREAM_DONT_MOVE : PA_STREAM_NOFLAGS));
    if (pa_stream_connect_record(stream, FSource.c_str(), &attr, flags) < 0) FFailed = true;
    return stream;
  }

  void Read(pa_stream* AStream) {
    const uint32_t sampleBytes = FBits / 8, frameBytes = 2 * sampleBytes;
    const void* data = nullptr;
    size_t n = 0;
    while (pa_stream_peek(AStream, &data, &n) == 0 && n > 0) {
      if (!data) {
        FHoleFrames += n / frameBytes;
      } else {
        const auto* bytes = static_cast<const uint8_t*>(data);
        // Whole frames, however the fragments cut them.
        for (size_t i = 0; i < n; ++i) {
          FPartial[FPartialBytes++] = bytes[i];
          if (FPartialBytes < frameBytes) continue;
          FPartialBytes = 0;
          uint32_t v[2] = {0, 0};
          for (uint32_t c = 0; c < 2; ++c)
            for (uint32_t b = 0; b < sampleBytes; ++b) v[c] |= uint32_t(FPartial[c * sampleBytes + b]) << (8 * b);
          FFrame(v[0], v[1]);
        }
      }
      pa_stream_drop(AStream);
    }
  }

  const std::string FSource;
  const uint32_t FRate, FBits, FFragmentFrames;
  const TFrame FFrame;
  const bool FStays;
  std::atomic<pa_mainloop*> FLoop{nullptr};
  std::atomic<bool> FStop{false}, FFailed{false}, FRecording{false};
  std::atomic<uint64_t> FHoleFrames{0}, FOverflows{0};
  uint8_t FPartial[8] = {};
  uint32_t FPartialBytes = 0;
  std::thread FThread;  // last: starts once the rest is set
};

}  // namespace kvtest
