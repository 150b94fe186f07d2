// ALSA's "default" routed to the fixture's sound server through ALSA's pulse
// plug-in (a .asoundrc of the test's own, in a home of its own), while that
// server is stopped (SIGSTOP to the process that serves its socket) for
// longer than libpulse waits for a server's first answer (30 s).
//
// A stopped server takes connections into its socket's queue and says
// nothing; a connection left there stays there until the server reads its
// queue, and past the queue's last place the next one is refused, ours and
// every other program's.  Whatever reaches the server (the layer's own
// connections, ALSA's configuration hook, the plug-in's opens) goes in
// turn, so the queue never holds more than one connection of ours.
//
// First the process's first listing, and so the first search through
// ALSA's configuration, is made while the server is stopped: the listing
// answers, ALSA's default among its devices, once the server goes on.  Then
// an output plays on "ALSA default" into the long stop, while everything
// that talks to the device goes on: the output's own tries to get it back,
// listings, picks of it that wait half a second, tries that do not wait
// (one out at a time), and, late in the stop, a pick that waits in turn.
// After the continue another client connects at once, the late pick answers
// with a stream, and the output has its device again.
#pragma once

#include <gtest/gtest.h>

#include <alsa/asoundlib.h>
#include <pulse/pulseaudio.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "listen_queue_support.h"
#include "test_private_home_support.h"
#include "test_wave_support.h"

namespace kvtest {

using AlsaStopClock = std::chrono::steady_clock;

// The directory of a fixture reached through PULSE_SERVER=unix:DIR<ASuffix>
// (empty for another shape), and the process id in a pid file of it (0:
// none).
inline std::string ServerFixtureDir(const std::string& ASuffix) {
  const char* s = std::getenv("PULSE_SERVER");
  const std::string server = s ? s : "";
  if (server.rfind("unix:", 0) != 0 || server.size() <= 5 + ASuffix.size() ||
      server.compare(server.size() - ASuffix.size(), ASuffix.size(), ASuffix) != 0)
    return "";
  return server.substr(5, server.size() - 5 - ASuffix.size());
}
inline pid_t ServerPidIn(const std::string& APidFile) {
  pid_t pid = 0;
  std::ifstream(APidFile) >> pid;
  return pid > 0 ? pid : 0;
}

// A home of the test's own whose .asoundrc routes ALSA's default to the
// sound server (libpulse keeps its cookie there too); ALSA's configuration
// is loaded afresh from it, as at the program's start.  The fixture's home
// comes back when the object goes.
class AlsaDefaultToTheServer {
public:
  AlsaDefaultToTheServer()
      : FHome("kvtest-alsa-stop", "pcm.!default { type pulse }\nctl.!default { type pulse }\n") {
    snd_config_update_free_global();
  }

private:
  TPrivateSoundHome FHome;
};

// Continues the server whatever the test's outcome.
struct StoppedServer {
  pid_t Pid;
  explicit StoppedServer(pid_t APid) : Pid(APid) { kill(Pid, SIGSTOP); }
  ~StoppedServer() { kill(Pid, SIGCONT); }
};

inline double SecondsSince(AlsaStopClock::time_point AStart) {
  return std::chrono::duration<double>(AlsaStopClock::now() - AStart).count();
}

// Whether another client (a plain libpulse one) gets the server's answer
// within ABound.
inline bool AnotherClientConnects(std::chrono::milliseconds ABound) {
  pa_mainloop* m = pa_mainloop_new();
  pa_context* c = pa_context_new(pa_mainloop_get_api(m), "another client");
  bool ready = false;
  if (pa_context_connect(c, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0) {
    const auto end = AlsaStopClock::now() + ABound;
    while (AlsaStopClock::now() < end) {
      const pa_context_state_t st = pa_context_get_state(c);
      if (st == PA_CONTEXT_READY) {
        ready = true;
        break;
      }
      if (!PA_CONTEXT_IS_GOOD(st)) break;
      pa_mainloop_iterate(m, 0, nullptr);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  pa_context_disconnect(c);
  pa_context_unref(c);
  pa_mainloop_free(m);
  return ready;
}

// The device numbered by ANamed among the outputs (-1: not listed).
inline int OutputNumbered(const std::u16string& AName) {
  const UINT n = waveOutGetNumDevs();
  for (UINT i = 0; i < n; ++i) {
    WAVEOUTCAPSW c{};
    if (waveOutGetDevCapsW(i, &c, sizeof c) == MMSYSERR_NOERROR && AName == c.szPname) return static_cast<int>(i);
  }
  return -1;
}

// The whole scenario on the server whose process is ADaemon and whose socket
// is ASocket.
inline void RunAlsaDefaultLongStop(pid_t ADaemon, const std::string& ASocket) {
  using namespace std::chrono_literals;
  ASSERT_GT(ADaemon, 0) << "no process id of the server";
  ASSERT_EQ(ListenQueue(ASocket), 0) << "the server's socket does not listen, or holds connections already";
  const AlsaDefaultToTheServer home;
  const auto fmt = MakeFormat(48000, 16, 2);
  int most = 0;

  // The first listing of the process while the server is stopped.
  {
    const StoppedServer stop(ADaemon);
    const auto stopped = AlsaStopClock::now();
    while (AlsaStopClock::now() - stopped < 3s) {
      waveOutGetNumDevs();
      waveInGetNumDevs();
      HWAVEOUT h = nullptr;
      if (waveOutOpen(&h, WAVE_MAPPER, &fmt, nullptr, 0, CALLBACK_FUNCTION) == MMSYSERR_NOERROR) {
        ADD_FAILURE() << "an open answered with a stream on the stopped server";
        waveOutClose(h);
      }
      most = std::max(most, ListenQueue(ASocket));
      std::this_thread::sleep_for(100ms);
    }
  }
  int alsaDefault = -1;
  const auto continued = AlsaStopClock::now();
  while (alsaDefault < 0 && AlsaStopClock::now() - continued < 5s) {
    alsaDefault = OutputNumbered(u"ALSA default");
    most = std::max(most, ListenQueue(ASocket));
    if (alsaDefault < 0) std::this_thread::sleep_for(50ms);
  }
  GTEST_LOG_(INFO) << "ALSA's default listed " << SecondsSince(continued) << " s after the continue";
  EXPECT_LE(most, 1) << "connections waiting in the queue while the first listing waited";
  ASSERT_GE(alsaDefault, 0) << "ALSA's default not listed within 5 s of the continue";
  const UINT device = static_cast<UINT>(alsaDefault);

  // An output on ALSA's default, with sound for longer than the test (its
  // open given up to 10 s: the server has just gone on).
  Recorder out;
  HWAVEOUT ho = nullptr;
  HWAVEOPEN first = nullptr;
  ASSERT_EQ(waveOutOpenStart(&first, device, &fmt, CALLBACK_FUNCTION), MMSYSERR_NOERROR);
  ASSERT_EQ(waveOpenWait(first, 10000), MMSYSERR_NOERROR) << "ALSA's default did not open within 10 s";
  ASSERT_EQ(waveOutOpenTake(first, &ho, Recorder::CALLBACK_Out, out.Instance()), MMSYSERR_NOERROR)
      << waveGetLastOpenFailure();
  ASSERT_EQ(waveOutRestart(ho), MMSYSERR_NOERROR);  // taken paused
  std::vector<std::unique_ptr<Buffer>> played;
  for (int i = 0; i < 100; ++i) {
    played.push_back(std::make_unique<Buffer>(24000 * fmt.Format.nBlockAlign));
    ASSERT_EQ(waveOutPrepareHeader(ho, &played.back()->Hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    ASSERT_EQ(waveOutWrite(ho, &played.back()->Hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
  }
  ASSERT_TRUE(WaitUntil([&] { return out.Count(WOM_DONE) > 0; }, 10s)) << "ALSA's default played nothing in 10 s";

  most = 0;
  double firstOver = 0;  // seconds into the stop when a second connection waited
  HWAVEOPEN late = nullptr, tries = nullptr;
  bool lateAnsweredDuringTheStop = false;
  std::optional<WAVEOPENFAILURE> pickFailure;
  {
    const StoppedServer stop(ADaemon);
    const auto stopped = AlsaStopClock::now();
    // 33 s: past libpulse's 30 s wait for a first answer.
    while (AlsaStopClock::now() - stopped < 33s) {
      waveOutGetNumDevs();
      waveInGetNumDevs();
      HWAVEOUT h = nullptr;
      if (waveOutOpen(&h, device, &fmt, nullptr, 0, CALLBACK_FUNCTION) == MMSYSERR_NOERROR) {
        ADD_FAILURE() << "a pick of ALSA's default answered with a stream on the stopped server";
        waveOutClose(h);
      } else if (!pickFailure) {
        pickFailure = waveGetLastOpenFailureInfo();
      }
      // One try out at a time; the next once the last has answered.
      if (tries && waveOpenWait(tries, 0) == MMSYSERR_NOERROR) {
        waveOpenCancel(tries);
        tries = nullptr;
      }
      if (!tries) {
        EXPECT_EQ(waveOutOpenStart(&tries, device, &fmt, CALLBACK_FUNCTION), MMSYSERR_NOERROR);
      }
      if (!late && AlsaStopClock::now() - stopped >= 31s) {
        EXPECT_EQ(waveOutOpenStart(&late, device, &fmt, CALLBACK_FUNCTION | WAVE_ASK_IN_TURN), MMSYSERR_NOERROR);
      }
      const int queue = ListenQueue(ASocket);
      if (queue > 1 && most <= 1) firstOver = SecondsSince(stopped);
      most = std::max(most, queue);
      std::this_thread::sleep_for(250ms);
    }
    ASSERT_NE(late, nullptr);
    lateAnsweredDuringTheStop = waveOpenWait(late, 0) == MMSYSERR_NOERROR;
  }
  const auto goneOn = AlsaStopClock::now();
  // Another program gets in at once.
  const bool another = AnotherClientConnects(2s);
  const double anotherAfter = SecondsSince(goneOn);
  GTEST_LOG_(INFO) << "most connections waiting in the server's queue during the stop: " << most;
  EXPECT_LE(most, 1) << "a second connection waited " << firstOver << " s into the stop";
  EXPECT_TRUE(another) << "another client got no answer within 2 s of the continue";
  GTEST_LOG_(INFO) << "another client connected " << anotherAfter << " s after the continue";
  // The pick says what it waits on: the sound server.
  ASSERT_TRUE(pickFailure.has_value());
  EXPECT_EQ(pickFailure->Waits, "the sound server") << pickFailure->Reason;
  EXPECT_TRUE(pickFailure->Unanswered) << pickFailure->Reason;
  EXPECT_FALSE(lateAnsweredDuringTheStop) << "the pick made late in the stop answered before the server did";
  // The late pick answers with a stream as soon as the server answers.
  EXPECT_EQ(waveOpenWait(late, 5000), MMSYSERR_NOERROR);
  const double answeredAfter = SecondsSince(goneOn);
  HWAVEOUT taken = nullptr;
  EXPECT_EQ(waveOutOpenTake(late, &taken, nullptr, 0), MMSYSERR_NOERROR) << waveGetLastOpenFailure();
  GTEST_LOG_(INFO) << "the late pick of ALSA's default answered " << answeredAfter << " s after the continue";
  EXPECT_LT(answeredAfter, 2.0);
  if (taken) {
    EXPECT_EQ(waveOutClose(taken), MMSYSERR_NOERROR);
  }
  if (tries) waveOpenCancel(tries);
  // The output has its device again.
  WAVESTREAMINFO oi{};
  EXPECT_TRUE(WaitUntil(
      [&] {
        waveOutGetStreamInfo(ho, &oi, sizeof oi);
        return oi.Lost == 0;
      },
      5s))
      << "the output on ALSA's default still runs without its device 5 s after the continue";
  GTEST_LOG_(INFO) << "the output on ALSA's default had its device again at the latest " << SecondsSince(goneOn)
                   << " s after the continue";
  EXPECT_EQ(waveOutReset(ho), MMSYSERR_NOERROR);
  for (auto& b : played) waveOutUnprepareHeader(ho, &b->Hdr, sizeof(WAVEHDR));
  EXPECT_EQ(waveOutClose(ho), MMSYSERR_NOERROR);
}

}  // namespace kvtest
