// The device a stream runs on, on a fixture's real sound server (PulseAudio,
// or PipeWire's PulseAudio service), as the wave layer follows it:
// - a null sink of the test's own unloaded while a stream runs on it (a
//   card unplugged): the server moves the stream to its default device; the
//   handle says within 1 s that its device is missing, nothing of the
//   stream reaches the default device (not a frame of the output's sound on
//   the default's monitor, nor of the default's sound in the input's
//   capture), and once the sink is loaded again the stream runs on it
//   within 3 s;
// - a stream that another program moves to another sink (pactl, as a
//   desktop's mixer) follows it at once, without losing its device, and
//   names it as its own;
// - a stream opened on a sink the server no longer has (a list from before
//   the sink went): the open fails, asks the server for no stream, and
//   nothing plays on the default.
#pragma once

#include <gtest/gtest.h>

#include <pulse/pulseaudio.h>
#include <stdio.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "devices/wave/WaveApi.h"
#include "devices/wave/WaveBackend.h"
#include "plain_client_support.h"
#include "test_wave_support.h"

namespace kvtest {

using namespace std::chrono_literals;

// What pactl prints for AArgs (empty when it fails).
inline std::string PactlOutput(const std::string& AArgs) {
  std::string out;
  FILE* p = popen(("pactl " + AArgs + " 2>/dev/null").c_str(), "r");
  if (!p) return out;
  char buf[512];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  return pclose(p) == 0 ? out : std::string();
}

// A null sink of the test's own on the fixture's server while it is loaded.
class TestSink {
public:
  TestSink(std::string AName, std::string ADescription) : Name(std::move(AName)), Description(std::move(ADescription)) {}
  ~TestSink() { Unload(); }
  TestSink(const TestSink&) = delete;
  TestSink& operator=(const TestSink&) = delete;
  bool Load() {
    Module = PactlOutput("load-module module-null-sink sink_name=" + Name +
                         " rate=48000 \"sink_properties=device.description='" + Description + "'\"");
    while (!Module.empty() && (Module.back() == '\n' || Module.back() == ' ')) Module.pop_back();
    return !Module.empty();
  }
  void Unload() {
    if (Module.empty()) return;
    PactlOutput("unload-module " + Module);
    Module.clear();
  }
  std::string Name, Description, Module;
};

// The device list's number of the device named AName, or -1 (lists).
inline int DeviceNumber(WaveDirection ADir, const std::string& AName) {
  const UINT n = ADir == WaveDirection::Output ? waveOutGetNumDevs() : waveInGetNumDevs();
  for (UINT i = 0; i < n; ++i) {
    char16_t name[MAXPNAMELEN] = {};
    if (ADir == WaveDirection::Output) {
      WAVEOUTCAPSW c{};
      if (waveOutGetDevCapsW(i, &c, sizeof c) != MMSYSERR_NOERROR) continue;
      std::memcpy(name, c.szPname, sizeof name);
    } else {
      WAVEINCAPSW c{};
      if (waveInGetDevCapsW(i, &c, sizeof c) != MMSYSERR_NOERROR) continue;
      std::memcpy(name, c.szPname, sizeof name);
    }
    std::string s;
    for (size_t k = 0; k < MAXPNAMELEN && name[k]; ++k) s += char(name[k]);  // the test's names are ASCII
    if (s == AName) return int(i);
  }
  return -1;
}

inline std::string Ascii(const char16_t* AName) {
  std::string s;
  for (size_t i = 0; i < MAXPNAMELEN && AName[i]; ++i) s += char(AName[i]);
  return s;
}

// The wave layer's streams the server plays (sink-inputs) or records
// (source-outputs), by their names (the test's plain clients have names of
// their own).
inline size_t ServerStreams(WaveDirection ADir) {
  const bool out = ADir == WaveDirection::Output;
  const std::string list = PactlOutput(out ? "list sink-inputs" : "list source-outputs");
  const std::string name = out ? "media.name = \"Korvelt playback\"" : "media.name = \"Korvelt capture\"";
  size_t n = 0;
  for (size_t at = list.find(name); at != std::string::npos; at = list.find(name, at + 1)) ++n;
  return n;
}
// The server's number of the first of them, or "".
inline std::string FirstServerStream(WaveDirection ADir) {
  const bool out = ADir == WaveDirection::Output;
  const std::string list = PactlOutput(out ? "list sink-inputs" : "list source-outputs");
  const std::string name = out ? "media.name = \"Korvelt playback\"" : "media.name = \"Korvelt capture\"";
  const size_t at = list.find(name);
  if (at == std::string::npos) return "";
  const std::string head = out ? "Sink Input #" : "Source Output #";
  const size_t h = list.rfind(head, at);
  if (h == std::string::npos) return "";
  const size_t start = h + head.size();
  return list.substr(start, list.find_first_not_of("0123456789", start) - start);
}

// A client of the server on a main loop of the calling thread, subscribed
// to its events of a direction's streams (sink-inputs or source-outputs),
// until AStop: AEvent hears each event (AUser its last argument);
// AListening is set once the subscription holds; ALoop names the loop while
// it runs, for a wake-up.
inline void RunStreamEventClient(WaveDirection ADir, const char* AName, pa_context_subscribe_cb_t AEvent, void* AUser,
                                 const std::atomic<bool>& AStop, std::atomic<pa_mainloop*>& ALoop,
                                 std::atomic<bool>& AListening) {
  pa_mainloop* loop = pa_mainloop_new();
  pa_context* context = pa_context_new(pa_mainloop_get_api(loop), AName);
  ALoop = loop;
  bool asked = false;
  pa_operation* subscribing = nullptr;
  if (pa_context_connect(context, nullptr, PA_CONTEXT_NOFLAGS, nullptr) >= 0) {
    pa_context_set_subscribe_callback(context, AEvent, AUser);
    while (!AStop && pa_mainloop_iterate(loop, 1, nullptr) >= 0) {
      const pa_context_state_t cs = pa_context_get_state(context);
      if (!PA_CONTEXT_IS_GOOD(cs)) break;
      if (cs == PA_CONTEXT_READY && !asked) {
        asked = true;
        subscribing = pa_context_subscribe(
            context,
            ADir == WaveDirection::Output ? PA_SUBSCRIPTION_MASK_SINK_INPUT : PA_SUBSCRIPTION_MASK_SOURCE_OUTPUT,
            nullptr, nullptr);
      }
      if (subscribing && pa_operation_get_state(subscribing) == PA_OPERATION_DONE) {
        pa_operation_unref(subscribing);
        subscribing = nullptr;
        AListening = true;
      }
    }
  }
  ALoop = nullptr;
  if (subscribing) pa_operation_unref(subscribing);
  pa_context_disconnect(context);
  pa_context_unref(context);
  pa_mainloop_free(loop);
}

// The streams the server creates from now on for a direction (sink-inputs
// or source-outputs new), as a client subscribed to the server's events
// hears of them (a desktop's mixer shows each): a libpulse context on a
// main loop of its own thread.
class TNewStreams {
public:
  explicit TNewStreams(WaveDirection ADir) : FDir(ADir), FThread([this] { Main(); }) {}
  ~TNewStreams() {
    FStop = true;
    if (pa_mainloop* m = FLoop.load()) pa_mainloop_wakeup(m);
    FThread.join();
  }
  TNewStreams(const TNewStreams&) = delete;
  TNewStreams& operator=(const TNewStreams&) = delete;
  // Subscribed: it hears of streams created from now on.
  bool Listening() const { return FListening.load(); }
  int Count() const { return FCount.load(); }

private:
  void Main() {
    RunStreamEventClient(
        FDir, "Korvelt test new streams",
        [](pa_context*, pa_subscription_event_type_t AType, uint32_t, void* AThis) {
          if ((AType & PA_SUBSCRIPTION_EVENT_TYPE_MASK) == PA_SUBSCRIPTION_EVENT_NEW)
            ++static_cast<TNewStreams*>(AThis)->FCount;
        },
        this, FStop, FLoop, FListening);
  }

  const WaveDirection FDir;
  std::atomic<pa_mainloop*> FLoop{nullptr};
  std::atomic<bool> FStop{false}, FListening{false};
  std::atomic<int> FCount{0};
  std::thread FThread;  // last: starts once the rest is set
};

// A stream of the wave layer on the device named, its headers queued again
// as they come back: the output plays 16-bit stereo frames whose samples
// are all 3; the input counts the frames it captured whose samples are 1
// (the plain player's mark), those whose right sample alone is 1 (the mark
// of a plain player of the right channel), and those that are not silence
// at all.
class ServerStream {
public:
  static constexpr uint32_t kRate = 48000;
  static constexpr size_t kFrames = 1024;

  ServerStream(WaveDirection ADir, int ADevice) : Dir(ADir) {
    const auto f = MakeFormat(kRate, 16, 2);
    if (Dir == WaveDirection::Output) {
      Result = waveOutOpen(&Out, UINT(ADevice), &f, &Recorder::CALLBACK_Out, Rec.Instance(),
                           CALLBACK_FUNCTION | WAVE_ALLOWSYNC | WAVE_MAPPED);
    } else {
      Result = waveInOpen(&In, UINT(ADevice), &f, &Recorder::CALLBACK_In, Rec.Instance(),
                          CALLBACK_FUNCTION | WAVE_ALLOWSYNC | WAVE_MAPPED);
    }
    if (Result != MMSYSERR_NOERROR) {
      Why = waveGetLastOpenFailure();
      return;
    }
    Rec.Hook = [this](const Event& AEvent) {
      if (AEvent.Msg == WIM_DATA) Captured(AEvent);
      if (AEvent.Msg == WOM_DONE || AEvent.Msg == WIM_DATA) Requeue(AEvent.Hdr);
    };
    for (int i = 0; i < 8; ++i) {
      Buffers.push_back(std::make_unique<Buffer>(kFrames * 4));
      WAVEHDR& h = Buffers.back()->Hdr;
      if (Dir == WaveDirection::Output) {
        auto* s = reinterpret_cast<int16_t*>(h.lpData);
        for (size_t k = 0; k < kFrames * 2; ++k) s[k] = 3;
        waveOutPrepareHeader(Out, &h, sizeof h);
        waveOutWrite(Out, &h, sizeof h);
      } else {
        waveInPrepareHeader(In, &h, sizeof h);
        waveInAddBuffer(In, &h, sizeof h);
      }
    }
    if (Dir == WaveDirection::Input) waveInStart(In);
  }
  ~ServerStream() {
    Closing = true;
    if (Out) {
      waveOutReset(Out);
      waveOutClose(Out);
    }
    if (In) {
      waveInReset(In);
      waveInClose(In);
    }
  }
  ServerStream(const ServerStream&) = delete;
  ServerStream& operator=(const ServerStream&) = delete;

  WAVESTREAMINFO Info() const {
    WAVESTREAMINFO i;
    if (Out) waveOutGetStreamInfo(Out, &i, sizeof i);
    if (In) waveInGetStreamInfo(In, &i, sizeof i);
    return i;
  }
  // Input: frames captured with the mark, and frames not silent, since the
  // last look.
  size_t TakeMarked() { return Marked.exchange(0); }
  size_t TakeRightMarked() { return RightMarked.exchange(0); }
  size_t TakeSounding() { return Sounding.exchange(0); }
  // Holds the stream (output paused; input stopped by a reset, which
  // hands its headers back), or lets it go on (the input's headers queued
  // again).
  void Hold() {
    if (Out) waveOutPause(Out);
    if (In) {
      Held = true;
      waveInReset(In);
    }
  }
  void GoOn() {
    if (Out) waveOutRestart(Out);
    if (!In) return;
    Held = false;
    for (auto& b : Buffers) waveInAddBuffer(In, &b->Hdr, sizeof(WAVEHDR));
    waveInStart(In);
  }

  MMRESULT Result = MMSYSERR_ERROR;
  std::string Why;  // what the open said when it failed

private:
  void Captured(const Event& AEvent) {
    const auto* s = reinterpret_cast<const int16_t*>(AEvent.Hdr->lpData);
    for (size_t k = 0; k + 1 < AEvent.Recorded / 2; k += 2) {
      Marked += s[k] == 1 && s[k + 1] == 1;
      RightMarked += s[k] == 0 && s[k + 1] == 1;
      Sounding += s[k] != 0 || s[k + 1] != 0;
    }
  }
  void Requeue(WAVEHDR* AHdr) {
    if (Closing || Held) return;
    if (Out) waveOutWrite(Out, AHdr, sizeof(WAVEHDR));
    if (In) waveInAddBuffer(In, AHdr, sizeof(WAVEHDR));
  }

  const WaveDirection Dir;
  Recorder Rec;
  HWAVEOUT Out = nullptr;
  HWAVEIN In = nullptr;
  std::vector<std::unique_ptr<Buffer>> Buffers;
  std::atomic<bool> Closing{false}, Held{false};
  std::atomic<size_t> Marked{0}, RightMarked{0}, Sounding{0};
};

// Polls APred every 10 ms for at most AMs: the milliseconds it took, or -1.
inline double MsUntil(const std::function<bool()>& APred, double AMs) {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (APred()) return ms;
    if (ms >= AMs) return -1;
    std::this_thread::sleep_for(10ms);
  }
}

// The server's name of the device the wave layer's first stream of a
// direction runs on, by pactl (empty: no such stream).
inline std::string ServerStreamOn(WaveDirection ADir) {
  const bool out = ADir == WaveDirection::Output;
  const std::string stream = FirstServerStream(ADir);
  if (stream.empty()) return "";
  const std::string streams = PactlOutput(out ? "list short sink-inputs" : "list short source-outputs");
  const std::string devices = PactlOutput(out ? "list short sinks" : "list short sources");
  // "<stream>\t<device number>\t..." and "<device number>\t<name>\t...".
  const auto field = [](const std::string& AList, const std::string& AFirst, int AField) {
    size_t at = 0;
    while (at < AList.size()) {
      const size_t end = AList.find('\n', at);
      const std::string line = AList.substr(at, end == std::string::npos ? std::string::npos : end - at);
      at = end == std::string::npos ? AList.size() : end + 1;
      if (line.rfind(AFirst + "\t", 0) != 0) continue;
      size_t from = 0;
      for (int f = 0; f < AField; ++f) from = line.find('\t', from) + 1;
      return line.substr(from, line.find('\t', from) - from);
    }
    return std::string();
  };
  const std::string number = field(streams, stream, 1);
  return number.empty() ? "" : field(devices, number, 1);
}


// Another program's move of the wave layer's first stream of a direction
// to ATo (the server's name), as a desktop's mixer makes it, asked again
// while the server still lists the stream, the same one, where it was
// AAgainAfter after the move: PipeWire's session (0.3.65 with WirePlumber
// 0.4.13) on a loaded machine now and then leaves a stream where it was
// after such a move, a plain client's as much as ours (parecord moved back
// and forth beside busy loops: still on the monitor it left 6.5 s after
// the move, where every other move had taken at once), and a user moves it
// again.  Nothing of ours moves a stream: one the server lists where it
// was, under the same number, is one the server did not move.
class TMixerMove {
public:
  static constexpr int kAttempts = 3;

  TMixerMove(WaveDirection ADir, std::string ATo, std::chrono::milliseconds AAgainAfter)
      : FDir(ADir), FTo(std::move(ATo)), FAgainAfter(AAgainAfter) {}
  // The first move; false when pactl refused it.
  bool Move() {
    FStream = FirstServerStream(FDir);
    FFrom = ServerStreamOn(FDir);
    return !FStream.empty() && Ask();
  }
  // Asks again when the server has left the stream where it was (at most
  // every half second, kAttempts in all); to be called while waiting.
  void AgainIfLeft() {
    const auto now = std::chrono::steady_clock::now();
    if (FAttempts >= kAttempts || now - FAt < FAgainAfter || now - FLooked < std::chrono::milliseconds(500)) return;
    FLooked = now;
    if (FirstServerStream(FDir) != FStream || ServerStreamOn(FDir) != FFrom) return;
    GTEST_LOG_(INFO) << "the server left stream #" << FStream << " on " << FFrom << " "
                     << std::chrono::duration<double>(now - FAt).count() << " s after it was moved to " << FTo
                     << "; moved again";
    Ask();
  }
  // When the last move was asked for, and how many were.
  std::chrono::steady_clock::time_point At() const { return FAt; }
  int Attempts() const { return FAttempts; }

private:
  bool Ask() {
    ++FAttempts;
    FAt = std::chrono::steady_clock::now();
    return !PactlOutput(std::string(FDir == WaveDirection::Output ? "move-sink-input " : "move-source-output ") +
                        FStream + " " + FTo + " && echo moved")
                .empty();
  }
  WaveDirection FDir;
  std::string FTo, FStream, FFrom;
  std::chrono::milliseconds FAgainAfter;
  int FAttempts = 0;
  std::chrono::steady_clock::time_point FAt{}, FLooked{};
};

// Milliseconds from the last move AMove asked for until APred holds (the
// move asked again meanwhile as AMove says), or -1 if it does not within
// AMs of it.
inline double MsUntilFollowed(const std::function<bool()>& APred, TMixerMove& AMove, double AMs) {
  for (;;) {
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - AMove.At()).count();
    if (APred()) return ms;
    if (ms >= AMs) return -1;
    AMove.AgainIfLeft();
    std::this_thread::sleep_for(10ms);
  }
}


// The scenarios, on the server the environment names (its default sink is
// the fixture's "loop"), for an output or an input (ADir).
class StreamDeviceOnTheServer : public ::testing::Test {
protected:
  WaveDirection FDir = WaveDirection::Output;
  WaveDirection Dir() const { return FDir; }
  std::string Name(const char* ASink) const {
    return Dir() == WaveDirection::Output ? std::string(ASink) : "Monitor of " + std::string(ASink);
  }

  void UnloadedIsMissingAndLoadedAgainTakenBack(WaveDirection ADir) {
    FDir = ADir;
    TestSink ext("kvtest_ext48", "Ext48");
    ASSERT_TRUE(ext.Load()) << "pactl could not load a null sink";
    int id = -1;
    ASSERT_GE(MsUntil([&] { return (id = DeviceNumber(Dir(), Name("Ext48"))) >= 0; }, 5000), 0) << "Ext48 not listed";
    ServerStream s(Dir(), id);
    ASSERT_EQ(s.Result, MMSYSERR_NOERROR) << s.Why;
    ASSERT_GE(MsUntil([&] { return Ascii(s.Info().szDevice) == Name("Ext48"); }, 2000), 0);
    EXPECT_EQ(ServerStreams(Dir()), 1u);
    // The default device: sound of the test's own plays there (the input
    // must not capture it), and what reaches its monitor is heard (the
    // output must not play there).
    TPlainPlayer player("loop", 48000, 16);
    std::atomic<uint64_t> ours{0}, marks{0};
    std::atomic<bool> counting{false};
    TPlainCapture capture("loop.monitor", 48000, 16, 1024, [&](uint32_t ALeft, uint32_t ARight) {
      if (!counting) return;
      // Ours (3) alone, or in the mix with the player's mark (1).
      if ((ALeft == 3 && ARight == 3) || (ALeft == 4 && ARight == 4)) ++ours;
      if (ALeft == 1 && ARight == 1) ++marks;
    });
    ASSERT_GE(MsUntil([&] { return player.Playing() && capture.Recording(); }, 5000), 0);
    std::this_thread::sleep_for(500ms);
    s.TakeMarked();
    counting = true;
    ext.Unload();
    const double told = MsUntil([&] { return s.Info().DeviceState == WAVE_DEVICE_MISSING; }, 3000);
    ASSERT_GE(told, 0) << "the handle never said its device is missing";
    GTEST_LOG_(INFO) << "missing said " << told << " ms after the unload";
    EXPECT_LE(told, 1000.0);
    std::this_thread::sleep_for(2000ms);
    const WAVESTREAMINFO i = s.Info();
    EXPECT_EQ(i.Lost, 1u);
    EXPECT_EQ(i.DeviceState, WAVE_DEVICE_MISSING);
    EXPECT_EQ(Ascii(i.szDevice), "");
    EXPECT_EQ(Ascii(i.szOwnDevice), Name("Ext48"));
    EXPECT_EQ(ServerStreams(Dir()), 0u) << "the stream stayed where the server moved it";
    EXPECT_GT(marks.load(), 48000u) << "the default device's monitor was not heard";
    if (Dir() == WaveDirection::Output) {
      GTEST_LOG_(INFO) << ours.load() << " frames of the output reached the default device";
      EXPECT_EQ(ours.load(), 0u) << "the output played on the default device";
    } else {
      const size_t marked = s.TakeMarked();
      GTEST_LOG_(INFO) << marked << " frames of the default device reached the input";
      EXPECT_EQ(marked, 0u) << "the default device was captured";
    }

    ASSERT_TRUE(ext.Load());
    const double back = MsUntil(
        [&] {
          const WAVESTREAMINFO b = s.Info();
          return b.Lost == 0 && b.DeviceState == WAVE_DEVICE_OWN && Ascii(b.szDevice) == Name("Ext48");
        },
        6000);
    ASSERT_GE(back, 0) << "the device was not taken back";
    GTEST_LOG_(INFO) << "taken back " << back << " ms after the load";
    EXPECT_LE(back, 3000.0);
    EXPECT_EQ(ServerStreams(Dir()), 1u);
    if (Dir() == WaveDirection::Input) {
      // It captures the sink it stands on again.
      TPlainPlayer onExt("kvtest_ext48", 48000, 16);
      s.TakeMarked();
      EXPECT_GE(MsUntil([&] { return s.TakeMarked() > 0; }, 3000), 0) << "nothing captured from Ext48 again";
    }
  }

  void AMoveByAnotherProgramIsFollowed(WaveDirection ADir) {
    FDir = ADir;
    TestSink a("kvtest_ext48", "Ext48"), b("kvtest_ext96", "Ext96");
    ASSERT_TRUE(a.Load() && b.Load()) << "pactl could not load null sinks";
    int id = -1;
    ASSERT_GE(MsUntil([&] { return (id = DeviceNumber(Dir(), Name("Ext48"))) >= 0; }, 5000), 0);
    ServerStream s(Dir(), id);
    ASSERT_EQ(s.Result, MMSYSERR_NOERROR) << s.Why;
    ASSERT_GE(MsUntil([&] { return Ascii(s.Info().szDevice) == Name("Ext48"); }, 2000), 0);
    // The input captures before the move (a null sink idle before renders
    // its first sound up to 2 s late).
    if (Dir() == WaveDirection::Input) {
      ASSERT_GE(MsUntil([&] { return s.Info().Position > 0; }, 5000), 0) << "the input captures nothing";
    }
    TMixerMove move(Dir(), Dir() == WaveDirection::Output ? "kvtest_ext96" : "kvtest_ext96.monitor", 2000ms);
    ASSERT_TRUE(move.Move()) << "pactl could not move the stream";
    bool lost = false;
    const double followed = MsUntilFollowed(
        [&] {
          const WAVESTREAMINFO i = s.Info();
          lost = lost || i.Lost != 0;
          return Ascii(i.szDevice) == Name("Ext96");
        },
        move, 3000);
    ASSERT_GE(followed, 0) << "the move was not followed";
    EXPECT_LE(followed, 1000.0);
    std::this_thread::sleep_for(1500ms);
    const WAVESTREAMINFO i = s.Info();
    EXPECT_FALSE(lost || i.Lost != 0) << "the stream lost its device";
    EXPECT_EQ(Ascii(i.szOwnDevice), Name("Ext96"));
    EXPECT_EQ(i.Moves, 1u);
    EXPECT_EQ(i.DeviceState, WAVE_DEVICE_OWN);
    EXPECT_EQ(ServerStreams(Dir()), 1u);
    // What the input captures after the move does not follow what it
    // captured before: the first header after it says so (once headers
    // fill again: Ext96, idle before, sounds up to 2 s late).
    if (Dir() == WaveDirection::Input) {
      const uint64_t at = i.Position;
      EXPECT_GE(MsUntil([&] { return s.Info().Position >= at + 2 * ServerStream::kFrames; }, 5000), 0)
          << "the input captures nothing after the move";
      EXPECT_GE(s.Info().Gaps, 1u) << "no gap told after the move";
    }
  }

  void AnOpenOfADeviceTheServerLacksFails(WaveDirection ADir) {
    FDir = ADir;
    int id = -1;
    {
      TestSink gone("kvtest_ext96", "Ext96");
      ASSERT_TRUE(gone.Load());
      ASSERT_GE(MsUntil([&] { return (id = DeviceNumber(Dir(), Name("Ext96"))) >= 0; }, 5000), 0);
    }
    // Gone from the server; the wave layer's list is the one that had it.
    ASSERT_GE(MsUntil([&] { return PactlOutput("list short sinks").find("kvtest_ext96") == std::string::npos; }, 3000), 0);
    // The server's streams created from now on, as a desktop's mixer hears
    // of them: the open asks for none (PipeWire's service would link one
    // to its default until it is found out).
    TNewStreams created(Dir());
    ASSERT_GE(MsUntil([&] { return created.Listening(); }, 5000), 0);
    ServerStream s(Dir(), id);
    EXPECT_EQ(s.Result, MMSYSERR_NODRIVER);
    EXPECT_EQ(waveGetLastOpenFailure(), "\"" + Name("Ext96") + "\": no such device");
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(ServerStreams(Dir()), 0u) << "a stream opened on another device";
    EXPECT_EQ(created.Count(), 0) << "the open asked the server for a stream";
  }
};

}  // namespace kvtest
