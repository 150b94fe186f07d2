// A counting signal for the generation road, and a reader that says what
// became of it.
//
// TCountingGen is a generator of the window's kind (the tone's base: the same
// pacing, format and block handling) whose block carries a count in one
// channel: frame n of its stream (from 1) holds n modulo 2^bits there and 0
// in every other channel.  Two of them on the mixer's two inputs, one
// counting on the left and one on the right, give a stream in which every
// frame tells which frame of each generator it is.
//
// TCountReader reads such a stream frame by frame (what a device played, what
// an input captured) and follows each channel's count from its first frame,
// 1, on: a frame that does not follow the one before is a break, and the
// report says what became of the frames:
// - reordered: frames that came after later ones (a block overtaken);
// - missing: frames that never came;
// - repeated: frames that came twice;
// - silent: frames of one channel that came back 0 while the other channel
//   went on counting (a block that left with a channel missing), or of both.
//
// A stream played beside the counts into the same sink can be told apart in
// what the sink mixed: the counts move up by some bits (AShift of
// TCountingGen) and the other stream plays 1 in those low bits, its mark (a
// reader made with as many mark bits).  A sum of the two never carries, so
// every frame read says, per channel, both which count it holds and whether
// the other stream was there: frames silent in one stream and present in the
// other are that stream's own hole, frames silent in both the sink's.
#pragma once

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "components/ALCommonGen.h"

namespace kvtest {

class TCountingGen final : public kv::TALCommonGen {
public:
  // AShift: bits the count moves up (its low bits stay 0).
  TCountingGen(kv::TLockComponent* AOwner, uint32_t AChannel, uint32_t AShift = 0)
      : TALCommonGen(AOwner), FChannel(AChannel), FShift(AShift) {}
  std::string ClassName() const override { return "TCountingGen"; }

protected:
  void ResetGenerator(int32_t) override { FNext = 1; }
  void Generate(kv::TRef<kv::IALAudioBuffer>& ABuffer, bool&, bool&) override {
    const uint32_t channels = ABuffer->GetChannels();
    const uint32_t bits = ABuffer->GetBitsPerSample();
    const uint64_t mask = bits >= 32 ? 0xFFFFFFFFull : (uint64_t(1) << bits) - 1;
    for (uint32_t f = 0; f < ABuffer->GetSize(); ++f, ++FNext) {
      for (uint32_t c = 0; c < channels; ++c) {
        ABuffer->SetSample(f, c, c == FChannel ? int32_t(uint32_t((FNext << FShift) & mask)) : 0);
      }
    }
  }

private:
  uint32_t FChannel;
  uint32_t FShift;
  uint64_t FNext = 1;
};

class TCountReader {
public:
  struct TChannelReport {
    bool Locked = false;     // the count was found
    uint64_t Counted = 0;    // frames that carried a count since
    uint64_t Breaks = 0;     // frames that did not follow the one before
    uint64_t Reordered = 0;  // frames that came after later ones
    uint64_t Repeated = 0;   // frames that came again
    uint64_t Missing = 0;    // frames that have not come (yet)
    uint64_t Silent = 0;     // frames read 0 in place of a count
    // With marks: frames of the count silent while the other stream's mark
    // was missing too (the sink's hole), and frames without the mark.
    uint64_t SilentWithoutMark = 0;
    uint64_t WithoutMark = 0;
  };
  struct TReport {
    static constexpr size_t kShown = 32;  // breaks a text tells in words
    uint64_t Frames = 0;                  // frames read
    TChannelReport Channels[2];
    uint64_t OneChannelSilent = 0;        // frames silent on one channel, counting on the other
    uint64_t BothSilent = 0;              // frames silent on both channels
    std::vector<std::string> First;       // the first breaks in words
    size_t Told = 0;                      // breaks told in words so far (First holds the first of them)
    bool Marked = false;                  // read with marks
    uint64_t AllBreaks() const { return Channels[0].Breaks + Channels[1].Breaks; }
    // What happened since AEarlier, a report of the same reader taken before
    // this one: its counts, and the breaks told in words since (as far as
    // they were kept).
    TReport Since(const TReport& AEarlier) const {
      TReport r = *this;
      r.Frames -= AEarlier.Frames;
      for (int c = 0; c < 2; ++c) {
        TChannelReport& n = r.Channels[c];
        const TChannelReport& e = AEarlier.Channels[c];
        n.Counted -= e.Counted;
        n.Breaks -= e.Breaks;
        n.Reordered -= e.Reordered;
        n.Repeated -= e.Repeated;
        n.Missing = n.Missing > e.Missing ? n.Missing - e.Missing : 0;
        n.Silent -= e.Silent;
        n.SilentWithoutMark -= e.SilentWithoutMark;
        n.WithoutMark -= e.WithoutMark;
      }
      r.OneChannelSilent -= AEarlier.OneChannelSilent;
      r.BothSilent -= AEarlier.BothSilent;
      r.First.erase(r.First.begin(), r.First.begin() + std::min(r.First.size(), AEarlier.Told));
      r.Told -= AEarlier.Told;
      return r;
    }
    std::string Text() const {
      std::ostringstream s;
      s << Frames << " frames read";
      static const char* const kNames[2] = {"left", "right"};
      for (int c = 0; c < 2; ++c) {
        const TChannelReport& r = Channels[c];
        s << "; " << kNames[c] << ": " << (r.Locked ? "" : "no count found, ") << r.Counted << " counted, "
          << r.Breaks << " breaks (" << r.Reordered << " frames reordered, " << r.Missing << " missing, "
          << r.Repeated << " repeated, " << r.Silent << " silent";
        if (Marked) s << ", " << r.SilentWithoutMark << " of them without the mark; " << r.WithoutMark
                      << " frames without the mark";
        s << ")";
      }
      s << "; " << OneChannelSilent << " frames with one channel silent, " << BothSilent << " with both";
      for (size_t i = 0; i < First.size() && i < kShown; ++i) s << "\n  " << First[i];
      if (Told > kShown) s << "\n  (" << Told - kShown << " more)";
      return s.str();
    }
  };

  // ABits: the width of the samples; ARate: frames per second, for the
  // times in the report; AMarkBits: the low bits that carry the other
  // stream's mark (the counts are read in the bits above, their modulo).
  TCountReader(uint32_t ABits, uint32_t ARate, uint32_t AMarkBits = 0)
      : FMask(ABits - AMarkBits >= 32 ? 0xFFFFFFFFull : (uint64_t(1) << (ABits - AMarkBits)) - 1),
        FMarkBits(AMarkBits), FRate(ARate) {
    FReport.Marked = AMarkBits > 0;
  }

  // One frame: the two channels' samples (read as unsigned ABits-bit values).
  void Frame(uint32_t ALeft, uint32_t ARight) {
    std::lock_guard<std::mutex> g(FMutex);
    const uint64_t v[2] = {(ALeft >> FMarkBits) & FMask, (ARight >> FMarkBits) & FMask};
    const uint32_t markMask = (uint32_t(1) << FMarkBits) - 1;
    const bool marked[2] = {FMarkBits == 0 || (ALeft & markMask) != 0, FMarkBits == 0 || (ARight & markMask) != 0};
    // A channel counts as silent here when it reads 0 where its count does
    // not wrap to 0.
    bool silent[2] = {false, false};
    for (int c = 0; c < 2; ++c) silent[c] = FStreams[c].Locked && v[c] == 0 && (FStreams[c].Next & FMask) != 0;
    if (FStreams[0].Locked && FStreams[1].Locked) {
      if (silent[0] && silent[1]) ++FReport.BothSilent;
      else if (silent[0] || silent[1]) ++FReport.OneChannelSilent;
    }
    for (int c = 0; c < 2; ++c) {
      if (!FStreams[c].Locked) continue;
      if (!marked[c]) ++FReport.Channels[c].WithoutMark;
      if (silent[c] && !marked[c]) ++FReport.Channels[c].SilentWithoutMark;
    }
    for (int c = 0; c < 2; ++c) Take(c, v[c], silent[c], marked[c]);
    ++FReport.Frames;
  }

  // Every frame of an interleaved block of AFrames frames of AChannels
  // channels of ABytes bytes each (little-endian).
  void Bytes(const uint8_t* AData, size_t AFrames, uint32_t AChannels, uint32_t ABytes) {
    for (size_t f = 0; f < AFrames; ++f) {
      const uint8_t* p = AData + f * AChannels * ABytes;
      Frame(Read(p, ABytes), AChannels > 1 ? Read(p + ABytes, ABytes) : 0);
    }
  }

  TReport Report() {
    std::lock_guard<std::mutex> g(FMutex);
    TReport r = FReport;
    for (int c = 0; c < 2; ++c) {
      r.Channels[c].Locked = FStreams[c].Locked;
      r.Channels[c].Missing = 0;
      for (const auto& [begin, end] : FStreams[c].Holes) r.Channels[c].Missing += end - begin;
    }
    return r;
  }
  // Seconds of frames read since both counts were found.
  double Seconds() {
    std::lock_guard<std::mutex> g(FMutex);
    return double(std::min(FReport.Channels[0].Counted, FReport.Channels[1].Counted)) / double(FRate);
  }

private:
  struct TStream {
    bool Locked = false;
    uint64_t Next = 0;  // the count expected next (1 + the highest one read)
    uint64_t Last = 0;  // the count read last
    uint64_t Run = 0;   // silent frames in a row
    bool RunEndMarked = false;  // the last of them came with the other stream's mark
    bool Told = false;  // a value before the count's start was told
    // Counts below Next that have not come, [begin, end).
    std::map<uint64_t, uint64_t> Holes;
  };

  static uint32_t Read(const uint8_t* p, uint32_t ABytes) {
    uint32_t v = 0;
    for (uint32_t i = 0; i < ABytes; ++i) v |= uint32_t(p[i]) << (8 * i);
    return v;
  }

  void Break(int AChannel, const std::string& AWhat) {
    ++FReport.Channels[AChannel].Breaks;
    Note(AChannel, AWhat);
  }

  void Note(int AChannel, const std::string& AWhat) {
    ++FReport.Told;
    if (FReport.First.size() < kKeptNotes) {
      std::ostringstream s;
      s.precision(4);
      s << std::fixed << double(FReport.Frames) / double(FRate) << " s, " << (AChannel == 0 ? "left" : "right")
        << ": " << AWhat;
      FReport.First.push_back(s.str());
    }
  }

  void Take(int AChannel, uint64_t AValue, bool ASilent, bool AMarked) {
    TStream& s = FStreams[AChannel];
    TChannelReport& r = FReport.Channels[AChannel];
    if (!s.Locked) {
      // The count starts at 1.
      if (AValue != 1) {
        if (AValue != 0 && !s.Told) Note(AChannel, "read " + std::to_string(AValue) + " before count 1");
        s.Told = s.Told || AValue != 0;
        return;
      }
      s.Locked = true;
      s.Next = 2;
      s.Last = 1;
      ++r.Counted;
      return;
    }
    if (ASilent) {
      if (s.Run++ == 0)
        Break(AChannel, "silent from count " + std::to_string(s.Next) + " on" +
                            (FMarkBits > 0 ? (AMarked ? " (the mark there)" : " (the mark gone too)") : ""));
      ++r.Silent;
      s.RunEndMarked = AMarked;
      return;
    }
    // The count nearest to the one expected with this value modulo 2^bits.
    const uint64_t modulo = FMask + 1;
    const uint64_t offset = (AValue - (s.Next & FMask)) & FMask;
    const int64_t step = offset < modulo / 2 ? int64_t(offset) : int64_t(offset) - int64_t(modulo);
    const uint64_t n = uint64_t(int64_t(s.Next) + step);
    if (s.Run > 0 && FMarkBits > 0 && s.RunEndMarked && n > s.Next && ((n - 1) & FMask) == 0) {
      // The last frame read 0 was no silence: the other stream's mark came
      // with it (a sink's hole takes both streams' frames), and the count
      // due there, n - 1, reads 0 by itself, its value wrapping.
      --s.Run;
      --r.Silent;
      ++r.Counted;
      if (n - 1 > s.Next) {
        Break(AChannel, "count " + std::to_string(n - 1) + " where " + std::to_string(s.Next) + " was due (" +
                            std::to_string(n - 1 - s.Next) + " frames ahead)");
        s.Holes[s.Next] = n - 1;
      }
      s.Next = n;
      s.Last = n - 1;
    }
    if (s.Run > 0) {
      Break(AChannel, std::to_string(s.Run) + " silent frames end");
      s.Run = 0;
    }
    ++r.Counted;
    // A frame that does not follow the one read before is a break.
    const bool follows = n == s.Last + 1;
    s.Last = n;
    if (n == s.Next) {
      ++s.Next;
      if (!follows) Break(AChannel, "back at count " + std::to_string(n));
      return;
    }
    if (n > s.Next) {
      Break(AChannel, "count " + std::to_string(n) + " where " + std::to_string(s.Next) + " was due (" +
                          std::to_string(n - s.Next) + " frames ahead)");
      s.Holes[s.Next] = n;
      s.Next = n + 1;
      return;
    }
    // A count below the next one: late (filling a hole) or again.
    auto it = s.Holes.upper_bound(n);
    if (it != s.Holes.begin() && std::prev(it)->second > n) {
      --it;
      const uint64_t begin = it->first, end = it->second;
      if (!follows) Break(AChannel, "count " + std::to_string(n) + " comes late");
      s.Holes.erase(it);
      if (begin < n) s.Holes[begin] = n;
      if (n + 1 < end) s.Holes[n + 1] = end;
      ++r.Reordered;
      return;
    }
    if (!follows) Break(AChannel, "count " + std::to_string(n) + " again");
    ++r.Repeated;
  }

  static constexpr size_t kKeptNotes = 4096;
  const uint64_t FMask;
  const uint32_t FMarkBits;
  const uint32_t FRate;
  std::mutex FMutex;
  TStream FStreams[2];
  TReport FReport;
};

}  // namespace kvtest
