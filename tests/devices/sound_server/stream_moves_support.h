// The server's moves of the wave layer's streams, on a fixture's real sound
// server (PulseAudio, or PipeWire's PulseAudio service), whose default sink
// is "loop" and default source its monitor; null sinks of the test's own
// (Ext48, Ext96) loaded with pactl:
// - a stream opened on a device named stays there while the server's
//   defaults change (sink and source, as a desktop's sound settings set
//   them): made Ext48's and then Ext96's, the server moves the stream along
//   (as it moves a plain client's beside it), and the stream goes back to
//   Ext48: nothing of Ext96 reaches the input (a gap says what it let go),
//   nothing of the output reaches Ext96's monitor but for what PulseAudio
//   plays of it in the moment it moves it (DefaultChangeAllowance), the
//   stream names Ext48 all along and is never lost;
// - a stream of the server's default (the wave mapper) follows every move:
//   a change of the default, a move by another program, its device
//   unloaded;
// - unloads of the device under a stream, round after round: not a frame
//   of the output reaches the default's monitor, not a frame of the
//   default reaches the input (KV_UNLOAD_ROUNDS rounds, 4 unless set: the
//   measure of what an unload lets through); and an output paused as its
//   sink goes plays nothing on the default when it goes on;
// - an open whose device goes between the server's saying it has it and
//   the stream's creation fails ("no such device"), and nothing runs on
//   the default;
// - a move being judged when the server stops (SIGSTOP) for longer than
//   libpulse's own patience with a question (30 s): the device is never
//   counted gone meanwhile, and the stream runs on a device of its own
//   again once the server goes on;
// - (PipeWire) an input held on the monitor it was moved to while its
//   session manager is stopped, so that it cannot be opened again on its
//   own device: nothing of the monitor it was moved to is captured.
#pragma once

#include <pulse/pulseaudio.h>
#include <signal.h>

#include <fstream>
#include <optional>

#include "devices/wave/WaveSystemBackends.h"
#include "stream_device_support.h"

namespace kvtest {

// The fixture's server process: PulseAudio's daemon (PULSE_SERVER
// unix:DIR/native, its id in DIR/pid) or PipeWire's PulseAudio service
// (unix:DIR/pulse/native, DIR/pipewire-pulse.pid); 0 when unknown.
inline pid_t FixtureServerPid() {
  const char* s = std::getenv("PULSE_SERVER");
  const std::string server = s ? s : "";
  const auto endsWith = [&](const std::string& ASuffix) {
    return server.size() > 5 + ASuffix.size() && server.rfind("unix:", 0) == 0 &&
           server.compare(server.size() - ASuffix.size(), ASuffix.size(), ASuffix) == 0;
  };
  std::string file;
  if (endsWith("/pulse/native"))
    file = server.substr(5, server.size() - 5 - 13) + "/pipewire-pulse.pid";
  else if (endsWith("/native"))
    file = server.substr(5, server.size() - 5 - 7) + "/pid";
  pid_t pid = 0;
  if (!file.empty()) std::ifstream(file) >> pid;
  return pid > 0 ? pid : 0;
}

// The PipeWire fixture's session manager (WirePlumber: DIR/wireplumber.pid
// of PULSE_SERVER unix:DIR/pulse/native); 0 when unknown.
inline pid_t FixtureSessionManagerPid() {
  const char* s = std::getenv("PULSE_SERVER");
  const std::string server = s ? s : "", suffix = "/pulse/native";
  if (server.rfind("unix:", 0) != 0 || server.size() <= 5 + suffix.size() ||
      server.compare(server.size() - suffix.size(), suffix.size(), suffix) != 0)
    return 0;
  pid_t pid = 0;
  std::ifstream(server.substr(5, server.size() - 5 - suffix.size()) + "/wireplumber.pid") >> pid;
  return pid > 0 ? pid : 0;
}

// Lets a stopped server go on, however the test ends.
struct TServerGoesOn {
  pid_t Pid = 0;
  ~TServerGoesOn() {
    if (Pid > 0) kill(Pid, SIGCONT);
  }
};

// The server's default sink and source, set to a sink and its monitor (a
// desktop's sound settings may set both; PipeWire's session takes a capture
// of a sink's monitor along when the default sink changes, PulseAudio when
// the default source does); the fixture's ("loop") again at the end.
class TDefaults {
public:
  TDefaults() = default;
  ~TDefaults() {
    PactlOutput("set-default-sink loop");
    PactlOutput("set-default-source loop.monitor");
  }
  TDefaults(const TDefaults&) = delete;
  TDefaults& operator=(const TDefaults&) = delete;
  static bool Set(const std::string& ASink) {
    return !PactlOutput("set-default-sink " + ASink + " && pactl set-default-source " + ASink + ".monitor && echo set")
                .empty();
  }
};

// A plain client's stream on a device beside the wave layer's (a libpulse
// playback stream of silence, or a record stream, on a main loop of its own
// thread): where the server has it now (its moves as the server tells
// them), and how many times it moved it.  The server's own moves, which
// every client of the device shares.
class TMoveWitness {
public:
  TMoveWitness(WaveDirection ADir, const std::string& ADevice)
      : FDir(ADir), FDevice(ADevice), FThread([this] { Main(); }) {}
  ~TMoveWitness() {
    FStop = true;
    if (pa_mainloop* m = FLoop.load()) pa_mainloop_wakeup(m);
    FThread.join();
  }
  TMoveWitness(const TMoveWitness&) = delete;
  TMoveWitness& operator=(const TMoveWitness&) = delete;
  bool Ready() const { return FReady.load(); }
  int Moves() const { return FMoves.load(); }
  std::string On() const {
    std::lock_guard<std::mutex> g(FMutex);
    return FOn;
  }

private:
  void Main() {
    pa_mainloop* loop = pa_mainloop_new();
    pa_context* context = pa_context_new(pa_mainloop_get_api(loop), "Korvelt test move witness");
    pa_stream* stream = nullptr;
    FLoop = loop;
    bool failed = pa_context_connect(context, nullptr, PA_CONTEXT_NOFLAGS, nullptr) < 0;
    while (!FStop && !failed && pa_mainloop_iterate(loop, 1, nullptr) >= 0) {
      const pa_context_state_t cs = pa_context_get_state(context);
      failed = !PA_CONTEXT_IS_GOOD(cs);
      if (cs != PA_CONTEXT_READY || stream) continue;
      const pa_sample_spec spec{PA_SAMPLE_S16LE, 48000, 2};
      stream = pa_stream_new(context, "Korvelt test move witness", &spec, nullptr);
      if (!stream) break;
      pa_stream_set_moved_callback(
          stream,
          [](pa_stream* AStream, void* AThis) {
            auto& self = *static_cast<TMoveWitness*>(AThis);
            ++self.FMoves;
            self.Note(AStream);
          },
          this);
      pa_stream_set_state_callback(
          stream,
          [](pa_stream* AStream, void* AThis) {
            auto& self = *static_cast<TMoveWitness*>(AThis);
            if (pa_stream_get_state(AStream) != PA_STREAM_READY) return;
            self.Note(AStream);
            self.FReady = true;
          },
          this);
      if (FDir == WaveDirection::Output) {
        pa_stream_set_write_callback(
            stream,
            [](pa_stream* AStream, size_t ABytes, void*) {
              std::vector<uint8_t> silence(ABytes / 4 * 4, 0);
              pa_stream_write(AStream, silence.data(), silence.size(), nullptr, 0, PA_SEEK_RELATIVE);
            },
            nullptr);
        failed = pa_stream_connect_playback(stream, FDevice.c_str(), nullptr, PA_STREAM_NOFLAGS, nullptr, nullptr) < 0;
      } else {
        pa_stream_set_read_callback(
            stream,
            [](pa_stream* AStream, size_t, void*) {
              const void* data = nullptr;
              size_t n = 0;
              while (pa_stream_peek(AStream, &data, &n) == 0 && n > 0) pa_stream_drop(AStream);
            },
            nullptr);
        failed = pa_stream_connect_record(stream, FDevice.c_str(), nullptr, PA_STREAM_NOFLAGS) < 0;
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
  void Note(pa_stream* AStream) {
    const char* on = pa_stream_get_device_name(AStream);
    std::lock_guard<std::mutex> g(FMutex);
    FOn = on ? on : "";
  }

  const WaveDirection FDir;
  const std::string FDevice;
  std::atomic<pa_mainloop*> FLoop{nullptr};
  std::atomic<bool> FStop{false}, FReady{false};
  std::atomic<int> FMoves{0};
  mutable std::mutex FMutex;
  std::string FOn;
  std::thread FThread;  // last: starts once the rest is set
};

// Stops a process (SIGSTOP) the moment the server tells that its stream of
// a direction numbered AStream runs on the device numbered ADevice (a
// client subscribed to the server's events, on a main loop of its own
// thread, asking for the stream's device at each of its changes).  The
// process stops at the change itself and goes on again (SIGCONT) when the
// stream turns out to be elsewhere: asking first would give the process
// the time of a round trip to the server, which on a loaded machine is as
// long as the wave layer takes to open its stream again and the session to
// link it.
class TStopOnMove {
public:
  TStopOnMove(WaveDirection ADir, uint32_t AStream, uint32_t ADevice, pid_t APid)
      : FDir(ADir), FStream(AStream), FDevice(ADevice), FPid(APid), FThread([this] { Main(); }) {}
  ~TStopOnMove() {
    FStop = true;
    if (pa_mainloop* m = FLoop.load()) pa_mainloop_wakeup(m);
    FThread.join();
  }
  TStopOnMove(const TStopOnMove&) = delete;
  TStopOnMove& operator=(const TStopOnMove&) = delete;
  bool Listening() const { return FListening.load(); }
  bool Stopped() const { return FStopped.load(); }

private:
  void Main() {
    RunStreamEventClient(
        FDir, "Korvelt test stop on move",
        [](pa_context* AContext, pa_subscription_event_type_t AType, uint32_t AIndex, void* AThis) {
          auto& self = *static_cast<TStopOnMove*>(AThis);
          if (AIndex != self.FStream || self.FStopped) return;
          if ((AType & PA_SUBSCRIPTION_EVENT_TYPE_MASK) != PA_SUBSCRIPTION_EVENT_CHANGE) return;
          if (!self.FHalted) self.FHalted = kill(self.FPid, SIGSTOP) == 0;
          pa_operation* op =
              self.FDir == WaveDirection::Output
                  ? pa_context_get_sink_input_info(
                        AContext, AIndex,
                        [](pa_context*, const pa_sink_input_info* i, int, void* u) {
                          if (i) static_cast<TStopOnMove*>(u)->On(i->sink);
                        },
                        AThis)
                  : pa_context_get_source_output_info(
                        AContext, AIndex,
                        [](pa_context*, const pa_source_output_info* i, int, void* u) {
                          if (i) static_cast<TStopOnMove*>(u)->On(i->source);
                        },
                        AThis);
          if (op) pa_operation_unref(op);
        },
        this, FStop, FLoop, FListening);
  }
  // The stream's device, as asked at a change (the process stopped then).
  void On(uint32_t ADevice) {
    if (FStopped) return;
    if (ADevice == FDevice) {
      if (!FHalted) FHalted = kill(FPid, SIGSTOP) == 0;  // went on at an earlier answer
      FStopped = FHalted;
      return;
    }
    if (FHalted && kill(FPid, SIGCONT) == 0) FHalted = false;
  }

  const WaveDirection FDir;
  const uint32_t FStream, FDevice;
  const pid_t FPid;
  std::atomic<pa_mainloop*> FLoop{nullptr};
  std::atomic<bool> FStop{false}, FListening{false}, FStopped{false};
  bool FHalted = false;  // stopped at a change, its device not known yet (the loop's thread)
  std::thread FThread;  // last: starts once the rest is set
};

// A plain capture of a sink's monitor that counts the frames of the wave
// layer's output (ServerStream: every sample 3), alone or beside a plain
// player's mark (1: 4 in the mix); the server may not move it (a change of
// the default would take a capture of the default's monitor along).
class TOursOn {
public:
  explicit TOursOn(const std::string& ASink)
      : FCapture(ASink + ".monitor", 48000, 16, 1024, [this](uint32_t ALeft, uint32_t ARight) {
          if ((ALeft == 3 && ARight == 3) || (ALeft == 4 && ARight == 4)) ++FOurs;
        }, true) {}
  bool Recording() const { return FCapture.Recording(); }
  uint64_t Take() { return FOurs.exchange(0); }

private:
  std::atomic<uint64_t> FOurs{0};
  TPlainCapture FCapture;  // last: counts into FOurs
};

// What a change of the server's default away from the device a stream
// stands on may let through, in frames of 48 kHz, per change: PipeWire's
// service tells of the change before its session moves the stream, which
// is held from then on (none); PulseAudio moves the stream first and plays
// what it holds of it on the new default in that moment, up to that
// device's latency (the plain capture of its monitor asks 1024 frames).
inline uint64_t DefaultChangeAllowance() {
  const std::string info = PactlOutput("info");
  return info.find("PipeWire") != std::string::npos ? 0 : 1024;
}

// Polls AWatch every 10 ms for AMs (it notes what it finds wrong).
inline void WatchFor(const std::function<void()>& AWatch, double AMs) {
  MsUntil(
      [&] {
        AWatch();
        return false;
      },
      AMs);
}

// The scenarios, on the server the environment names, for an output or an
// input (ADir).
class StreamMovesOnTheServer : public StreamDeviceOnTheServer {
protected:
  // The server's name of a sink, or of its monitor for an input.
  std::string On(const char* ASink) const {
    return Dir() == WaveDirection::Output ? ASink : ASink + std::string(".monitor");
  }

  // Ext48 made the default, then Ext96, kRounds times, the stream on Ext48.
  void ANamedStreamStaysOnItsDeviceAcrossDefaultChanges(WaveDirection ADir) {
    constexpr int kRounds = 4;
    FDir = ADir;
    const bool out = ADir == WaveDirection::Output;
    TestSink a("kvtest_ext48", "Ext48"), b("kvtest_ext96", "Ext96");
    ASSERT_TRUE(a.Load() && b.Load()) << "pactl could not load null sinks";
    int id = -1;
    ASSERT_GE(MsUntil([&] { return (id = DeviceNumber(Dir(), Name("Ext48"))) >= 0; }, 5000), 0);
    TDefaults defaults;
    ServerStream s(Dir(), id);
    ASSERT_EQ(s.Result, MMSYSERR_NOERROR) << s.Why;
    ASSERT_GE(MsUntil([&] { return Ascii(s.Info().szDevice) == Name("Ext48"); }, 2000), 0);
    // Output: what of ours reaches each sink's monitor.  Input: a mark on
    // Ext96 (both channels), which it must not capture, and one on Ext48
    // (the right channel), which it captures.
    std::optional<TOursOn> onOwn, onOther;
    std::optional<TPlainPlayer> markOther, markOwn;
    if (out) {
      onOwn.emplace("kvtest_ext48");
      onOther.emplace("kvtest_ext96");
    } else {
      markOther.emplace("kvtest_ext96", 48000, 16, false, true);
      markOwn.emplace("kvtest_ext48", 48000, 16, true, true);
    }
    // A plain client's stream beside it on Ext48, which the server moves
    // along with each change (and back with the next round's): the changes
    // move the streams of the default left.
    TMoveWitness witness(Dir(), On("kvtest_ext48"));
    ASSERT_GE(MsUntil([&] { return witness.Ready(); }, 5000), 0) << "the plain client's stream does not run";
    const auto fromOwn = [&] { return out ? onOwn->Take() : s.TakeRightMarked(); };
    const auto fromOther = [&] { return out ? onOther->Take() : s.TakeMarked(); };
    // A null sink idle before renders its first sound up to 2 s late.
    ASSERT_GE(MsUntil([&] { return fromOwn() > 0; }, 5000), 0)
        << "nothing " << (out ? "played on" : "captured from") << " Ext48";
    const uint64_t allowance = out ? DefaultChangeAllowance() : 0;
    for (int round = 0; round < kRounds; ++round) {
      ASSERT_TRUE(TDefaults::Set("kvtest_ext48"));
      std::this_thread::sleep_for(300ms);
      fromOther();
      const int witnessed = witness.Moves();
      ASSERT_TRUE(TDefaults::Set("kvtest_ext96"));
      // 1.5 s from the change: never lost, naming Ext48 all along.
      std::string untrue;
      WatchFor(
          [&] {
            const WAVESTREAMINFO i = s.Info();
            if (untrue.empty() && (i.Lost != 0 || Ascii(i.szDevice) != Name("Ext48")))
              untrue = "lost " + std::to_string(i.Lost) + ", on \"" + Ascii(i.szDevice) + "\"";
          },
          1500);
      EXPECT_EQ(untrue, "") << "round " << round;
      EXPECT_EQ(ServerStreamOn(Dir()), On("kvtest_ext48")) << "round " << round;
      ASSERT_GT(witness.Moves(), witnessed) << "round " << round << ": the server moved nothing on Ext48";
      ASSERT_EQ(witness.On(), On("kvtest_ext96")) << "round " << round;
      // Going on on Ext48: the output's sound on its monitor, the input
      // capturing Ext48's mark.
      fromOwn();
      EXPECT_GE(MsUntil([&] { return fromOwn() > 0; }, 2000), 0)
          << "round " << round << ": nothing " << (out ? "played on" : "captured from") << " Ext48 after the change";
      const uint64_t other = fromOther();
      GTEST_LOG_(INFO) << "round " << round << ": " << other
                       << (out ? " frames of the output reached Ext96's monitor" : " frames of Ext96 reached the input");
      EXPECT_LE(other, allowance) << "round " << round;
    }
    const WAVESTREAMINFO i = s.Info();
    EXPECT_EQ(i.Moves, 0u);
    EXPECT_EQ(i.DeviceState, WAVE_DEVICE_OWN);
    EXPECT_EQ(Ascii(i.szOwnDevice), Name("Ext48"));
    EXPECT_EQ(ServerStreams(Dir()), 1u);
    if (!out) {
      // Each change's return let go of what the input held: told as a gap.
      EXPECT_GE(i.Gaps, uint64_t(kRounds)) << "what the input let go while held is not told";
    }
  }

  // The wave mapper's stream: the default made Ext48's, the stream moved to
  // Ext96 by another program, Ext96 unloaded (back to the default).
  void AStreamOfTheDefaultFollowsEveryMove(WaveDirection ADir) {
    FDir = ADir;
    TestSink a("kvtest_ext48", "Ext48"), b("kvtest_ext96", "Ext96");
    ASSERT_TRUE(a.Load() && b.Load()) << "pactl could not load null sinks";
    ASSERT_GE(MsUntil([&] { return DeviceNumber(Dir(), Name("Ext96")) >= 0; }, 5000), 0);
    TDefaults defaults;
    ServerStream s(Dir(), int(WAVE_MAPPER));
    ASSERT_EQ(s.Result, MMSYSERR_NOERROR) << s.Why;
    ASSERT_GE(MsUntil([&] { return Ascii(s.Info().szDevice) == Name("Korvelt loop"); }, 2000), 0)
        << "on \"" << Ascii(s.Info().szDevice) << "\"";
    struct TStep {
      const char* What;
      std::function<bool()> Do;
      const char* To;    // the sink the stream runs on (or its monitor) afterwards, as listed
      const char* Sink;  // and by the server's name
    };
    TMixerMove mixer(Dir(), On("kvtest_ext96"), 2000ms);
    const TStep steps[] = {
        {"the default made Ext48", [&] { return TDefaults::Set("kvtest_ext48"); }, "Ext48", "kvtest_ext48"},
        {"moved to Ext96 by another program", [&] { return mixer.Move(); }, "Ext96", "kvtest_ext96"},
        {"Ext96 unloaded under it",
         [&] {
           b.Unload();
           return true;
         },
         "Ext48", "kvtest_ext48"},
    };
    uint32_t moves = 0;
    for (const TStep& step : steps) {
      const int asked = mixer.Attempts();
      ASSERT_TRUE(step.Do()) << step.What;
      ++moves;
      const auto follows = [&] { return Ascii(s.Info().szDevice) == Name(step.To); };
      const double followed =
          mixer.Attempts() > asked ? MsUntilFollowed(follows, mixer, 3000) : MsUntil(follows, 3000);
      EXPECT_GE(followed, 0) << step.What << ": on \"" << Ascii(s.Info().szDevice) << "\"";
      EXPECT_LE(followed, 1000.0) << step.What;
      std::string untrue;
      WatchFor(
          [&] {
            const WAVESTREAMINFO i = s.Info();
            if (untrue.empty() && (i.Lost != 0 || i.DeviceState != WAVE_DEVICE_OWN || Ascii(i.szDevice) != Name(step.To)))
              untrue = "lost " + std::to_string(i.Lost) + ", state " + std::to_string(i.DeviceState) + ", on \"" +
                       Ascii(i.szDevice) + "\"";
          },
          1000);
      EXPECT_EQ(untrue, "") << step.What;
      const WAVESTREAMINFO i = s.Info();
      EXPECT_EQ(i.Moves, moves) << step.What;
      EXPECT_EQ(Ascii(i.szOwnDevice), "") << step.What;
      EXPECT_EQ(ServerStreamOn(Dir()), On(step.Sink)) << step.What;
    }
  }

  // Unloads of Ext48 under the stream and loads again, rounds from
  // KV_UNLOAD_ROUNDS (4 unless set): what of the output reaches the
  // default's monitor, what of the default reaches the input.  AAhead: the
  // frames of the output a round may let through before the server tells
  // of the move or before its hold takes (PulseAudio moves the stream to
  // its default first, and plays there what that sink mixes of it in the
  // moment: none over 25 unloads on an idle machine, 1023 and 1034 frames
  // once each on two loaded cores under AddressSanitizer; on PipeWire one
  // block once at a load of 19 on 8 cores); a stream that plays on after
  // the word lets through far more.
  void UnloadsLetNothingThrough(WaveDirection ADir, uint64_t AAhead = 0) {
    FDir = ADir;
    const bool out = ADir == WaveDirection::Output;
    const char* set = std::getenv("KV_UNLOAD_ROUNDS");
    const int rounds = set && std::atoi(set) > 0 ? std::atoi(set) : 4;
    TestSink ext("kvtest_ext48", "Ext48");
    ASSERT_TRUE(ext.Load());
    int id = -1;
    ASSERT_GE(MsUntil([&] { return (id = DeviceNumber(Dir(), Name("Ext48"))) >= 0; }, 5000), 0);
    ServerStream s(Dir(), id);
    ASSERT_EQ(s.Result, MMSYSERR_NOERROR) << s.Why;
    TPlainPlayer mark("loop", 48000, 16);
    TOursOn onDefault("loop");
    std::optional<TOursOn> onOwn;
    if (out) onOwn.emplace("kvtest_ext48");
    ASSERT_GE(MsUntil([&] { return mark.Playing() && onDefault.Recording(); }, 5000), 0);
    const auto moving = [&] { return out ? onOwn->Take() > 0 : s.Info().Position > 0; };
    ASSERT_GE(MsUntil(moving, 5000), 0) << "the stream moves no sound on Ext48";
    uint64_t total = 0;
    for (int round = 0; round < rounds; ++round) {
      onDefault.Take();
      s.TakeMarked();
      ext.Unload();
      ASSERT_GE(MsUntil([&] { return s.Info().DeviceState == WAVE_DEVICE_MISSING; }, 3000), 0) << "round " << round;
      std::this_thread::sleep_for(500ms);
      ASSERT_TRUE(ext.Load());
      ASSERT_GE(MsUntil(
                    [&] {
                      const WAVESTREAMINFO i = s.Info();
                      return i.Lost == 0 && i.DeviceState == WAVE_DEVICE_OWN && Ascii(i.szDevice) == Name("Ext48");
                    },
                    6000),
                0)
          << "round " << round << ": not taken back";
      std::this_thread::sleep_for(300ms);
      const uint64_t through = out ? onDefault.Take() : s.TakeMarked();
      GTEST_LOG_(INFO) << "round " << round << ": " << through
                       << (out ? " frames of the output on the default's monitor"
                               : " frames of the default in the input's capture");
      EXPECT_LE(through, AAhead) << "round " << round;
      total += through;
    }
    GTEST_LOG_(INFO) << rounds << " unloads: " << total << " frames through";
  }

  // The output paused on Ext48, Ext48 unloaded (the server moves the
  // stream to its default as it goes), the output going on: it plays
  // nothing on the default, and says its device is missing.
  void AnOutputPausedAsItsSinkGoesPlaysNothingElsewhereWhenItGoesOn() {
    FDir = WaveDirection::Output;
    TestSink ext("kvtest_ext48", "Ext48");
    ASSERT_TRUE(ext.Load());
    int id = -1;
    ASSERT_GE(MsUntil([&] { return (id = DeviceNumber(Dir(), Name("Ext48"))) >= 0; }, 5000), 0);
    ServerStream s(Dir(), id);
    ASSERT_EQ(s.Result, MMSYSERR_NOERROR) << s.Why;
    TOursOn onOwn("kvtest_ext48"), onDefault("loop");
    ASSERT_GE(MsUntil([&] { return onOwn.Take() > 0 && onDefault.Recording(); }, 5000), 0) << "nothing plays on Ext48";
    s.Hold();
    std::this_thread::sleep_for(300ms);
    onDefault.Take();
    ext.Unload();
    std::this_thread::sleep_for(300ms);
    s.GoOn();
    EXPECT_GE(MsUntil([&] { return s.Info().DeviceState == WAVE_DEVICE_MISSING; }, 1000), 0)
        << "the output does not say its device is missing";
    std::this_thread::sleep_for(1000ms);
    const uint64_t through = onDefault.Take();
    GTEST_LOG_(INFO) << through << " frames of the output on the default's monitor";
    EXPECT_EQ(through, 0u);
  }

  // Ext96 goes between the server's saying it has it and the stream's
  // creation (the open's step unloads it).
  void ADeviceThatGoesAsTheStreamIsAskedForFailsTheOpen(WaveDirection ADir) {
    FDir = ADir;
    TestSink gone("kvtest_ext96", "Ext96");
    ASSERT_TRUE(gone.Load());
    int id = -1;
    ASSERT_GE(MsUntil([&] { return (id = DeviceNumber(Dir(), Name("Ext96"))) >= 0; }, 5000), 0);
    std::atomic<int> steps{0};
    kv::wave::pulse::SetOpenStepForTesting([&](WaveDirection, const std::string& AName) {
      if (AName.rfind("kvtest_ext96", 0) != 0) return;
      ++steps;
      gone.Unload();
    });
    struct TNoStep {
      ~TNoStep() { kv::wave::pulse::SetOpenStepForTesting(nullptr); }
    } noStep;
    TNewStreams created(Dir());
    ASSERT_GE(MsUntil([&] { return created.Listening(); }, 5000), 0);
    const auto f = MakeFormat(48000, 16, 2);
    HWAVEOPEN open = nullptr;
    ASSERT_EQ(Dir() == WaveDirection::Output ? waveOutOpenStart(&open, UINT(id), &f, CALLBACK_FUNCTION)
                                             : waveInOpenStart(&open, UINT(id), &f, CALLBACK_FUNCTION),
              MMSYSERR_NOERROR);
    ASSERT_EQ(waveOpenWait(open, 20000), MMSYSERR_NOERROR);
    Recorder rec;
    HWAVEOUT out = nullptr;
    HWAVEIN in = nullptr;
    const MMRESULT r = Dir() == WaveDirection::Output
                           ? waveOutOpenTake(open, &out, &Recorder::CALLBACK_Out, rec.Instance())
                           : waveInOpenTake(open, &in, &Recorder::CALLBACK_In, rec.Instance());
    const std::string why = waveGetLastOpenFailure();
    if (out) waveOutClose(out);
    if (in) waveInClose(in);
    EXPECT_EQ(steps.load(), 1);
    EXPECT_EQ(r, MMSYSERR_NODRIVER);
    EXPECT_EQ(why, "\"" + Name("Ext96") + "\": no such device");
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(ServerStreams(Dir()), 0u) << "a stream of the open runs on the server";
    GTEST_LOG_(INFO) << created.Count() << " streams were created on the server meanwhile";
  }

  // The input on Ext48's monitor; the defaults made Ext48's, then Ext96's:
  // PipeWire's session moves the input to Ext96's monitor, and the session
  // manager is stopped (SIGSTOP) as it has: the input, opened again on
  // Ext48, waits for the session to link it, held, for 2 s, while Ext96's
  // sound comes in on the stream that was moved.  Nothing of it is
  // captured, the device is never counted missing, and once the session
  // goes on the input captures Ext48 again.
  void AnInputHeldOnTheDeviceItWasMovedToCapturesNothingOfIt() {
    FDir = WaveDirection::Input;
    const pid_t manager = FixtureSessionManagerPid();
    ASSERT_GT(manager, 0) << "no process id of the fixture's session manager";
    TestSink a("kvtest_ext48", "Ext48"), b("kvtest_ext96", "Ext96");
    ASSERT_TRUE(a.Load() && b.Load()) << "pactl could not load null sinks";
    int id = -1;
    ASSERT_GE(MsUntil([&] { return (id = DeviceNumber(Dir(), Name("Ext48"))) >= 0; }, 5000), 0);
    TDefaults defaults;
    ServerStream s(Dir(), id);
    ASSERT_EQ(s.Result, MMSYSERR_NOERROR) << s.Why;
    TPlainPlayer markOther("kvtest_ext96", 48000, 16, false, true), markOwn("kvtest_ext48", 48000, 16, true, true);
    ASSERT_GE(MsUntil([&] { return s.TakeRightMarked() > 0; }, 5000), 0) << "nothing captured from Ext48";
    ASSERT_TRUE(TDefaults::Set("kvtest_ext48"));
    std::this_thread::sleep_for(300ms);
    // The session manager stops as the session has moved the input.
    const std::string stream = FirstServerStream(Dir()), list = PactlOutput("list short sources");
    const size_t other = list.find("\tkvtest_ext96.monitor\t");
    ASSERT_FALSE(stream.empty());
    ASSERT_NE(other, std::string::npos);
    const size_t line = list.rfind('\n', other);
    const uint32_t otherNumber = uint32_t(std::stoul(list.substr(line == std::string::npos ? 0 : line + 1)));
    const TServerGoesOn goOn{manager};
    TStopOnMove stopper(Dir(), uint32_t(std::stoul(stream)), otherNumber, manager);
    ASSERT_GE(MsUntil([&] { return stopper.Listening(); }, 5000), 0);
    // The input is opened again once the session manager has stopped: a
    // session still running would link it at once, and nothing would wait.
    std::atomic<int> reopens{0};
    kv::wave::pulse::SetReopenStepForTesting([&](WaveDirection, const std::string&) {
      ++reopens;
      MsUntil([&] { return stopper.Stopped(); }, 3000);
    });
    struct TNoStep {
      ~TNoStep() { kv::wave::pulse::SetReopenStepForTesting(nullptr); }
    } noStep;
    s.TakeMarked();
    // The sink last: its change moves the input, and no new client gets
    // in while the session manager is stopped.
    ASSERT_FALSE(
        PactlOutput("set-default-source kvtest_ext96.monitor && pactl set-default-sink kvtest_ext96 && echo set").empty());
    ASSERT_GE(MsUntil([&] { return stopper.Stopped(); }, 3000), 0) << "the session did not move the input";
    std::string untrue;
    // Opened again, it waits for the session: after the answer bound it
    // runs without its device, as while a server does not answer.
    bool waited = false;
    const auto look = [&] {
      const WAVESTREAMINFO i = s.Info();
      if (untrue.empty() && i.DeviceState == WAVE_DEVICE_MISSING) untrue = "the input counted Ext48 missing";
      waited = waited || i.Lost != 0;
    };
    WatchFor(look, 2000);
    EXPECT_TRUE(waited) << "the input did not wait for the session: it was not held";
    EXPECT_GE(reopens.load(), 1) << "the input was not opened again on Ext48";
    const size_t held = s.TakeMarked();
    ASSERT_EQ(kill(manager, SIGCONT), 0);
    s.TakeRightMarked();
    const double back = MsUntil(
        [&] {
          look();
          const WAVESTREAMINFO i = s.Info();
          return i.Lost == 0 && Ascii(i.szDevice) == Name("Ext48") && s.TakeRightMarked() > 0;
        },
        5000);
    GTEST_LOG_(INFO) << held << " frames of Ext96 captured while held; captures Ext48 again " << back
                     << " ms after the session went on";
    EXPECT_EQ(held, 0u) << "the input captured the device it was moved to";
    EXPECT_GE(back, 0) << "the input does not capture Ext48 again";
    EXPECT_EQ(s.TakeMarked(), 0u);
    EXPECT_EQ(untrue, "");
    EXPECT_EQ(ServerStreamOn(Dir()), On("kvtest_ext48"));
  }

  // The output on Ext48 and the input on its monitor, both held (paused,
  // stopped), moved to Ext96 by another program, the server stopped, both
  // going on: the move is read and judged while the server does not
  // answer, for longer than libpulse waits for an answer (30 s).
  void AMoveJudgedWhileTheServerStopsDoesNotLoseTheDevice() {
    constexpr auto kStop = 32s;
    TestSink a("kvtest_ext48", "Ext48"), b("kvtest_ext96", "Ext96");
    ASSERT_TRUE(a.Load() && b.Load()) << "pactl could not load null sinks";
    int idOut = -1, idIn = -1;
    ASSERT_GE(MsUntil(
                  [&] {
                    idOut = DeviceNumber(WaveDirection::Output, "Ext48");
                    idIn = DeviceNumber(WaveDirection::Input, "Monitor of Ext48");
                    return idOut >= 0 && idIn >= 0;
                  },
                  5000),
              0);
    const pid_t pid = FixtureServerPid();
    ASSERT_GT(pid, 0) << "no process id of the fixture's server";
    ServerStream out(WaveDirection::Output, idOut), in(WaveDirection::Input, idIn);
    ASSERT_EQ(out.Result, MMSYSERR_NOERROR) << out.Why;
    ASSERT_EQ(in.Result, MMSYSERR_NOERROR) << in.Why;
    ASSERT_GE(MsUntil(
                  [&] {
                    return Ascii(out.Info().szDevice) == "Ext48" && Ascii(in.Info().szDevice) == "Monitor of Ext48";
                  },
                  2000),
              0);
    out.Hold();
    in.Hold();
    std::this_thread::sleep_for(300ms);
    ASSERT_FALSE(PactlOutput("move-sink-input " + FirstServerStream(WaveDirection::Output) +
                             " kvtest_ext96 && echo moved")
                     .empty());
    ASSERT_FALSE(PactlOutput("move-source-output " + FirstServerStream(WaveDirection::Input) +
                             " kvtest_ext96.monitor && echo moved")
                     .empty());
    ASSERT_EQ(kill(pid, SIGSTOP), 0);
    const TServerGoesOn goOn{pid};
    out.GoOn();
    in.GoOn();
    // Neither ever says its device is missing: the server did not answer.
    std::string untrue;
    const auto start = std::chrono::steady_clock::now();
    const auto look = [&] {
      for (ServerStream* s : {&out, &in})
        if (untrue.empty() && s->Info().DeviceState == WAVE_DEVICE_MISSING)
          untrue = std::string(s == &out ? "the output" : "the input") + " counted its device missing " +
                   std::to_string(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()) +
                   " s into the stop";
    };
    WatchFor(look, std::chrono::duration<double, std::milli>(kStop).count());
    ASSERT_EQ(kill(pid, SIGCONT), 0);
    // Once the server answers: each runs on a device of its own again.
    const double back = MsUntil(
        [&] {
          look();
          for (ServerStream* s : {&out, &in}) {
            const WAVESTREAMINFO i = s->Info();
            if (i.Lost != 0 || i.DeviceState != WAVE_DEVICE_OWN || Ascii(i.szDevice).empty()) return false;
          }
          return true;
        },
        10000);
    GTEST_LOG_(INFO) << "back " << back << " ms after the continue: the output on \"" << Ascii(out.Info().szDevice)
                     << "\", the input on \"" << Ascii(in.Info().szDevice) << "\"";
    EXPECT_GE(back, 0) << "not back on a device of its own";
    EXPECT_LE(back, 3000.0);
    WatchFor(look, 1000);
    EXPECT_EQ(untrue, "");
  }
};

}  // namespace kvtest
