// The sound components on a sound server that stops (SIGSTOP) for a while
// and goes on (SIGCONT): the sound output paces a counting source from the
// device and the sound input captures the null sink's monitor, so every
// captured frame tells which produced frame it is (server_count_support.h).
//
// What comes back after the continue: the first new count captured (sound
// played after the stop, heard again) within 150 ms of the continue, the
// time the window's figures promise, plus what the server itself took to
// answer again as a plain client beside sees it (its first capture after
// the continue), plus the room two loaded cores need; the streams the
// server had before the stop are the ones it has after (a stream that
// still lives is not replaced); and the round trip back at its level.
#pragma once

#include <gtest/gtest.h>

#include <pulse/pulseaudio.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "devices/ALAudioIn.h"
#include "devices/ALAudioOut.h"
#include "plain_client_support.h"
#include "server_count_support.h"
#include "test_audio_support.h"
#include "test_wave_main_thread.h"

namespace kvtest {

// The server's numbers of the streams whose media name is AName, of a kind
// pactl lists ("sink-inputs", "source-outputs").
inline std::vector<uint32_t> ServerStreams(const std::string& AKind, const std::string& AName) {
  std::vector<uint32_t> found;
  FILE* p = popen(("pactl list " + AKind + " 2>/dev/null").c_str(), "r");
  if (!p) return found;
  char line[1024];
  long current = -1;
  const std::string wanted = "media.name = \"" + AName + "\"";
  while (fgets(line, sizeof line, p)) {
    const std::string l = line;
    const size_t hash = l.find('#');
    if (!l.empty() && l[0] != ' ' && l[0] != '\t' && hash != std::string::npos)
      current = std::strtol(l.c_str() + hash + 1, nullptr, 10);
    else if (current >= 0 && l.find(wanted) != std::string::npos)
      found.push_back(uint32_t(current));
  }
  pclose(p);
  return found;
}

// The road of the window on the server, and a stop of the daemon Pid.
class ShortStop : public CountingRoad {
protected:
  using Clock = std::chrono::steady_clock;

  void TearDown() override {
    if (Pid > 0) kill(Pid, SIGCONT);
    EndRoad();
  }

  // Stops the daemon for AStop while the road plays, and checks what comes
  // back after the continue.
  void StopAndContinue(std::chrono::milliseconds AStop) {
    const double before = Steady();
    ASSERT_FALSE(std::isnan(before)) << "no steady round trip before the stop";
    const std::vector<uint32_t> outs = ServerStreams("sink-inputs", "Korvelt playback");
    const std::vector<uint32_t> ins = ServerStreams("source-outputs", "Korvelt capture");
    ASSERT_EQ(outs.size(), 1u) << "the server's playback streams of ours";
    ASSERT_EQ(ins.size(), 1u) << "the server's record streams of ours";
    TPlainRecorder plain;
    const auto recording = Clock::now();
    while (!plain.Recording() && Clock::now() - recording < 10s) LongestMainThreadRound(10ms);
    ASSERT_TRUE(plain.Recording()) << "the plain client beside records nothing";

    ASSERT_EQ(kill(Pid, SIGSTOP), 0);
    LongestMainThreadRound(AStop);
    ASSERT_EQ(kill(Pid, SIGCONT), 0);
    const auto continued = Clock::now();
    // From the continue on (a loaded machine may hand either client what
    // the server sent before the stop only during it).
    Capture->Mark();
    plain.Mark();
    double firstTrip = NAN;  // the round trip of the counts that came back first
    while ((!Capture->FirstSinceMark() || !plain.FirstSinceMark()) && Clock::now() - continued < 2s) {
      LongestMainThreadRound(2ms);
      if (std::isnan(firstTrip) && Capture->FirstSinceMark()) firstTrip = Capture->Last();
    }
    const auto first = Capture->FirstSinceMark();
    const auto server = plain.FirstSinceMark();
    ASSERT_TRUE(first.has_value()) << "no new count came back within 2 s of the continue";
    ASSERT_TRUE(server.has_value()) << "the plain client beside captured nothing within 2 s of the continue";
    const double backS = std::chrono::duration<double>(*first - continued).count();
    const double serverS = std::chrono::duration<double>(*server - continued).count();
    LongestMainThreadRound(1s);
    const std::vector<uint32_t> outsAfter = ServerStreams("sink-inputs", "Korvelt playback");
    const std::vector<uint32_t> insAfter = ServerStreams("source-outputs", "Korvelt capture");
    const double after = Steady();
    GTEST_LOG_(INFO) << "stop of " << AStop.count() << " ms: new counts back " << backS
                     << " s after the continue (round trip " << firstTrip << " ms), the plain client's capture "
                     << serverS << " s; round trip " << before << " ms before, " << after << " ms after; "
                     << Out->DroppedFrames()
                     << " frames dropped";
    // 150 ms, after the server's own return, and 100 ms of room for a
    // loaded machine's threads.
    EXPECT_LE(backS, std::max(serverS, 0.0) + 0.150 + 0.100);
    EXPECT_EQ(outsAfter, outs) << "the playback stream was replaced";
    EXPECT_EQ(insAfter, ins) << "the record stream was replaced";
    EXPECT_NEAR(after, before, kTripSpreadMs);
  }

  pid_t Pid = 0;
};

}  // namespace kvtest
