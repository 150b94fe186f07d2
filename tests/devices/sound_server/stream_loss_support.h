// A stream of a fixture's sound server lost to the server's silence, as the
// layer drives it: the server stops (SIGSTOP) while the stream runs, a
// transfer fails after the stall bound (1 s), and the layer asks the stream
// whether it can go on (Revive) while the server is still stopped and again
// after it goes on (SIGCONT); once the stream is back, the layer lets go of
// what it held (Discard) and runs it again (SetRunning), as it does when it
// takes a stream back.  Both directions, each on a stream of its own.
//
// While the server says nothing the stream is silent, never back: nothing
// has come from the server since the loss.  Lost, the stream is paused
// (corked) on the server's side, so that the server, once it goes on, does
// not read on through the stop; a plain client of the server sees the cork
// while the stream is lost, and sees it gone once the stream runs again.
#pragma once

#include <gtest/gtest.h>

#include <pulse/pulseaudio.h>
#include <signal.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "alsa_long_stop_support.h"
#include "devices/wave/WaveSystemBackends.h"

namespace kvtest {

using namespace std::chrono_literals;

inline const char* RevivalWord(Revival AR) {
  switch (AR) {
    case Revival::Gone: return "gone";
    case Revival::Silent: return "silent";
    case Revival::Back: return "back";
  }
  return "?";
}

inline const char* DirectionWord(WaveDirection ADir) { return ADir == WaveDirection::Output ? "output" : "input"; }

// What a plain client of the server (a libpulse context of its own) sees of
// the streams of one direction: for each playback stream (sink input) or
// record stream (source output), whether it is corked.  Nothing when the
// server does not answer within 2 s.
inline std::optional<std::vector<bool>> CorkedOnTheServer(WaveDirection ADir) {
  struct TState {
    std::vector<bool> Corked;
    bool Done = false;
  } st;
  pa_mainloop* m = pa_mainloop_new();
  pa_context* c = pa_context_new(pa_mainloop_get_api(m), "kvtest plain client");
  const auto end = std::chrono::steady_clock::now() + 2s;
  auto runUntil = [&](auto APred) {
    while (!APred() && std::chrono::steady_clock::now() < end)
      if (pa_mainloop_iterate(m, 0, nullptr) == 0) std::this_thread::sleep_for(1ms);
    return APred();
  };
  bool answered = false;
  if (pa_context_connect(c, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0 &&
      runUntil([&] {
        const pa_context_state_t s = pa_context_get_state(c);
        return !PA_CONTEXT_IS_GOOD(s) || s == PA_CONTEXT_READY;
      }) &&
      pa_context_get_state(c) == PA_CONTEXT_READY) {
    pa_operation* op = nullptr;
    if (ADir == WaveDirection::Output)
      op = pa_context_get_sink_input_info_list(
          c,
          [](pa_context*, const pa_sink_input_info* AInfo, int AEol, void* AState) {
            auto& s = *static_cast<TState*>(AState);
            if (AEol) s.Done = true;
            else if (AInfo) s.Corked.push_back(AInfo->corked != 0);
          },
          &st);
    else
      op = pa_context_get_source_output_info_list(
          c,
          [](pa_context*, const pa_source_output_info* AInfo, int AEol, void* AState) {
            auto& s = *static_cast<TState*>(AState);
            if (AEol) s.Done = true;
            else if (AInfo) s.Corked.push_back(AInfo->corked != 0);
          },
          &st);
    if (op) {
      answered = runUntil([&] { return st.Done; });
      if (!answered) pa_operation_cancel(op);
      pa_operation_unref(op);
    }
  }
  pa_context_disconnect(c);
  pa_context_unref(c);
  pa_mainloop_free(m);
  if (!answered) return std::nullopt;
  return st.Corked;
}

// Whether the server's one stream of ADir (ours: the test's process has no
// other, and sound-server tests run one at a time) is corked; nothing when
// the server does not answer or has not exactly one such stream.
inline std::optional<bool> OurStreamCorked(WaveDirection ADir) {
  const auto all = CorkedOnTheServer(ADir);
  if (!all || all->size() != 1) return std::nullopt;
  return (*all)[0];
}

// The scenarios, on the server whose process is Pid (the suite's SetUp
// sets it).
class StreamLoss : public ::testing::Test {
protected:
  using Clock = std::chrono::steady_clock;
  static constexpr uint32_t kRate = 48000;
  static constexpr size_t kFrameBytes = 4;  // 16-bit stereo
  static constexpr size_t kBlockFrames = 1024;

  // One transfer of a block (output: silence handed over; input: captured).
  TransferStatus Block() {
    size_t done = 0;
    return Stream->Transfer(Data.data(), Data.size(), done);
  }

  // Opens a stream of ADir on the server's default device and runs it for
  // 300 ms; stops the server and transfers until a transfer fails (within
  // 3 s of the stop: the stall bound and room for a loaded machine); then
  // asks the stream, as the layer does at once, whether it can go on.
  void RunAndLoseToAStop(WaveDirection ADir) {
    Data.assign(kBlockFrames * kFrameBytes, 0);
    pulse::ServerAnswer answer = pulse::ServerAnswer::None;
    ASSERT_EQ(pulse::Open(ADir, std::string(), MakeFormat(kRate, 16, 2), Stream, answer), MMSYSERR_NOERROR);
    ASSERT_TRUE(answer == pulse::ServerAnswer::Answered);
    ASSERT_TRUE(Stream);
    Stream->SetRunning(true);
    MovesSound(ADir, "before the stop");
    if (HasFatalFailure()) return;
    ASSERT_EQ(OurStreamCorked(ADir), std::optional<bool>(false)) << "the running stream, as the server holds it";

    Stop.emplace(Pid);
    const auto stopped = Clock::now();
    TransferStatus st = TransferStatus::Complete;
    while (st != TransferStatus::Failed && Clock::now() - stopped < 3s) st = Block();
    ASSERT_EQ(st, TransferStatus::Failed) << "no transfer failed within 3 s of the stop";
    GTEST_LOG_(INFO) << DirectionWord(ADir) << " lost "
                     << std::chrono::duration<double>(Clock::now() - stopped).count() << " s after the stop";
    ASSERT_STREQ(RevivalWord(Stream->Revive()), "silent") << "at the loss, the server still stopped";
  }

  // The server goes on.
  void Continue() { Stop.reset(); }

  // Asks the stream every 5 ms whether it can go on, until it answers other
  // than silent (within 2 s of the continue); then, back, it lets go of what
  // it held and runs again, as the layer takes a stream back.
  void ReviveAndRun() {
    const auto continued = Clock::now();
    Revival r = Revival::Silent;
    while (r == Revival::Silent && Clock::now() - continued < 2s) {
      r = Stream->Revive();
      if (r == Revival::Silent) std::this_thread::sleep_for(5ms);
    }
    ASSERT_STREQ(RevivalWord(r), "back") << "asked for 2 s after the continue";
    GTEST_LOG_(INFO) << "back " << std::chrono::duration<double>(Clock::now() - continued).count()
                     << " s after the continue";
    Stream->Discard();
    Stream->SetRunning(true);
  }

  // The stream of ADir moves sound: transfers for 300 ms all complete (an
  // input's may also tell of captured sound the server lost), and some do.
  void MovesSound(WaveDirection ADir, const char* AWhen) {
    const auto start = Clock::now();
    int complete = 0;
    while (Clock::now() - start < 300ms) {
      const TransferStatus st = Block();
      if (st == TransferStatus::Complete) ++complete;
      else if (ADir == WaveDirection::Output || st != TransferStatus::Gap)
        FAIL() << "a transfer answered " << int(st) << " " << AWhen;
    }
    EXPECT_GT(complete, 0) << "no transfer completed in 300 ms " << AWhen;
  }

  // While the server stays stopped the lost stream answers silent every
  // time it is asked (over half a second); once the server goes on it is
  // back, and moves sound again.
  void SilentWhileStoppedAndBackOnceItGoesOn() {
    for (const WaveDirection dir : {WaveDirection::Output, WaveDirection::Input}) {
      SCOPED_TRACE(DirectionWord(dir));
      RunAndLoseToAStop(dir);
      if (HasFatalFailure()) return;
      for (int i = 0; i < 5; ++i) {
        std::this_thread::sleep_for(100ms);
        ASSERT_STREQ(RevivalWord(Stream->Revive()), "silent")
            << "asked again " << (i + 1) * 100 << " ms later, the server still stopped";
      }
      Continue();
      ReviveAndRun();
      if (HasFatalFailure()) return;
      MovesSound(dir, "after the stream came back");
      if (HasFatalFailure()) return;
      Stream.reset();
    }
  }

  // Lost, the stream is corked on the server's side: a plain client sees it
  // corked once the server goes on (within a second) and before the stream
  // is asked again; running again after it came back, it is no longer
  // corked.
  void CorkedOnTheServerUntilItRunsAgain() {
    for (const WaveDirection dir : {WaveDirection::Output, WaveDirection::Input}) {
      SCOPED_TRACE(DirectionWord(dir));
      RunAndLoseToAStop(dir);
      if (HasFatalFailure()) return;
      Continue();
      std::optional<bool> corked;
      const auto continued = Clock::now();
      while (corked != std::optional<bool>(true) && Clock::now() - continued < 1s) corked = OurStreamCorked(dir);
      ASSERT_EQ(corked, std::optional<bool>(true)) << "the lost stream, as the server holds it after the continue";
      ReviveAndRun();
      if (HasFatalFailure()) return;
      EXPECT_EQ(OurStreamCorked(dir), std::optional<bool>(false)) << "the stream running again";
      MovesSound(dir, "after the stream came back");
      if (HasFatalFailure()) return;
      Stream.reset();
    }
  }

  void TearDown() override {
    Stop.reset();
    Stream.reset();
  }

  pid_t Pid = 0;
  std::optional<StoppedServer> Stop;
  std::unique_ptr<IWaveStream> Stream;
  std::vector<uint8_t> Data;
};

}  // namespace kvtest
