// The position of an output on a sound server, from the server's timing
// answers: a server that reads on plays on between its answers; one whose
// answers keep coming while it reads nothing (PipeWire's PulseAudio
// service answers for a stopped graph) holds what it held, however long its
// answers go on; what it has read it plays out; the position never goes
// back.
//
// The stream: 48000 Hz, 4 bytes a frame.  Frames are counted here from the
// bytes of each answer, independently of the unit's arithmetic.
#include <gtest/gtest.h>

#include <cstdint>

#include "devices/wave/WaveServerPosition.h"

using kv::wave::detail::TServerPosition;
using kv::wave::detail::TServerTiming;

namespace {

constexpr uint32_t kPositionRate = 48000;
constexpr uint32_t kAlign = 4;
constexpr uint64_t kMs = 1000;  // µs

// An answer taken at AAtMs (server clock) when the server had read
// AReadFrames of AWrittenFrames and its sink held ASinkMs.
TServerTiming Answer(uint64_t AAtMs, int64_t AReadFrames, int64_t AWrittenFrames, uint64_t ASinkMs, bool APlaying = true) {
  TServerTiming t;
  t.Stamp = 1000000 + AAtMs * kMs;
  t.Read = AReadFrames * kAlign;
  t.Write = AWrittenFrames * kAlign;
  t.SinkUs = ASinkMs * kMs;
  t.Playing = APlaying;
  return t;
}

}  // namespace

// A second handed over (48000 frames); the server holds 150 ms unread (7200
// frames) and 50 ms in its sink (2400 frames).
TEST(ServerPosition, ARunningServerPlaysOnBetweenItsAnswers) {
  TServerPosition p(kPositionRate, kAlign);
  const TServerTiming a = Answer(0, 48000 - 7200, 48000, 50);
  EXPECT_EQ(p.Update(a, 0, 48000), 48000u - 9600u);
  // 100 ms after the answer: 4800 frames more played.
  EXPECT_EQ(p.Update(a, 100 * kMs, 48000), 48000u - 9600u + 4800u);
  // Past what it held: everything handed over.
  EXPECT_EQ(p.Update(a, 300 * kMs, 48000), 48000u);
}

// The graph stops right after an answer; the service answers every 250 ms
// as if nothing happened (the same read index, still playing): the
// position holds where the stop left it, for ten seconds of answers.
TEST(ServerPosition, AStoppedGraphsAnswersDoNotRunThePositionOn) {
  TServerPosition p(kPositionRate, kAlign);
  const uint64_t first = p.Update(Answer(0, 48000 - 7200, 48000, 50), 20 * kMs, 48000);
  EXPECT_EQ(first, 48000u - 9600u + 960u);  // 20 ms played on
  for (uint64_t at = 250; at <= 10000; at += 250) {
    const TServerTiming same = Answer(at, 48000 - 7200, 48000, 50);
    for (uint64_t age : {0u, 100u, 249u}) {
      EXPECT_EQ(p.Update(same, age * kMs, 48000), first) << "answer at " << at << " ms, " << age << " ms old";
    }
  }
  EXPECT_FALSE(p.ServerMoves());
  // The graph goes on: the next answer has read 4800 frames more, and from
  // there the position plays on again.
  const TServerTiming moving = Answer(10250, 48000 - 2400, 48000, 50);
  EXPECT_EQ(p.Update(moving, 0, 48000), 48000u - 4800u);
  EXPECT_TRUE(p.ServerMoves());
  EXPECT_EQ(p.Update(moving, 50 * kMs, 48000), 48000u - 2400u);
}

// A server that has read everything plays out its sink, whether or not it
// reads on; and the position never goes back.
TEST(ServerPosition, WhatWasReadPlaysOutAndThePositionNeverGoesBack) {
  TServerPosition p(kPositionRate, kAlign);
  const TServerTiming drained = Answer(0, 48000, 48000, 50);
  EXPECT_EQ(p.Update(drained, 0, 48000), 48000u - 2400u);
  EXPECT_EQ(p.Update(drained, 30 * kMs, 48000), 48000u - 2400u + 1440u);
  EXPECT_EQ(p.Update(drained, 60 * kMs, 48000), 48000u);
  // A later answer that says more is held: the position stays.
  EXPECT_EQ(p.Update(Answer(100, 48000 - 4800, 48000, 50), 0, 48000), 48000u);
  // A flush: everything handed over is played.
  TServerPosition q(kPositionRate, kAlign);
  q.PlayedAll(12345);
  EXPECT_EQ(q.Played(), 12345u);
}
