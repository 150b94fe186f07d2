// What an output stream on a sound server has played, from the server's
// timing answers (WavePulse.cpp): the frames handed over less those the
// server still holds by its newest answer (what it had not read of the
// stream, and its sink's latency), less what it has played since the
// answer at the stream's rate while it plays and its last two answers show
// it reading on.  A server that stands still while its answers keep coming
// (PipeWire's PulseAudio service answers for a stopped graph) does not run
// the position on; one that has read everything plays out its sink.  The
// position never goes back.
#pragma once

#include <cstdint>

namespace kv::wave::detail {

// One timing answer of the server, as libpulse keeps it.
struct TServerTiming {
  uint64_t Stamp = 0;    // when the server took it (µs); every answer has its own
  int64_t Read = 0;      // bytes of the stream the server had read
  int64_t Write = 0;     // bytes of the stream it had been written
  uint64_t SinkUs = 0;   // its sink's latency
  bool Playing = false;  // the stream played (neither underrun nor corked)
};

class TServerPosition {
public:
  TServerPosition(uint32_t ARate, uint32_t ABlockAlign) : FRate(ARate), FBlockAlign(ABlockAlign) {}

  // The frames played of AWritten handed over so far, by AAnswer taken
  // AAgeUs ago.
  uint64_t Update(const TServerTiming& AAnswer, uint64_t AAgeUs, uint64_t AWritten);
  // Everything handed over counts as played (what the server held was
  // flushed).
  void PlayedAll(uint64_t AWritten);
  uint64_t Played() const { return FPlayed; }
  // The server read on between its last two answers (its first answer
  // counts as reading on).
  bool ServerMoves() const { return FServerMoves; }

private:
  uint32_t FRate;
  uint32_t FBlockAlign;
  uint64_t FStamp = 0;   // the answer seen last
  int64_t FRead = 0;     // and what the server had read by it
  bool FServerMoves = false;
  uint64_t FPlayed = 0;
};

}  // namespace kv::wave::detail
