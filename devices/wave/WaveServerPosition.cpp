/*
 * Counts an output's frames played by taking the newest answer's unread frames and sink latency
 * off the frames written, and keeps the highest count so far.
 */
#include "devices/wave/WaveServerPosition.h"

#include <algorithm>

namespace kv::wave::detail {

uint64_t TServerPosition::Update(const TServerTiming& AAnswer, uint64_t AAgeUs, uint64_t AWritten) {
  if (AAnswer.Stamp != FStamp) {
    // A new answer whose read count equals the last one's means the server stood still, so the
    // time since the answer is not taken off.
    FServerMoves = FStamp == 0 || AAnswer.Read != FRead;
    FStamp = AAnswer.Stamp;
    FRead = AAnswer.Read;
  }
  const int64_t rate = FRate;
  const int64_t unread = (AAnswer.Write - AAnswer.Read) / static_cast<int64_t>(FBlockAlign);
  const int64_t sink = static_cast<int64_t>(AAnswer.SinkUs) * rate / 1000000;
  const int64_t since = static_cast<int64_t>(AAgeUs) * rate / 1000000;
  int64_t held = unread + sink;
  if (unread <= 0)
    held = sink - since;  // everything was read: the sink plays out what it had
  else if (AAnswer.Playing && FServerMoves)
    held -= since;
  const uint64_t played = held <= 0 ? AWritten : AWritten > uint64_t(held) ? AWritten - uint64_t(held) : 0;
  FPlayed = std::max(FPlayed, played);
  return FPlayed;
}

void TServerPosition::PlayedAll(uint64_t AWritten) { FPlayed = std::max(FPlayed, AWritten); }

}  // namespace kv::wave::detail
