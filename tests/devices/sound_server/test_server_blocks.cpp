// The wave calls on the sound server (the fixture's null sink played into
// its monitor) with headers of other sizes than the audio format's default
// 1024 frames, which the server then moves in blocks of their size, and the
// position an output reports, which follows what the server plays.
//
// The output plays a counting signal: frame n (from 1) carries n & 0xFFFF on
// the left and n >> 16 on the right, so every captured frame tells which
// played frame it is.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "devices/wave/WaveApi.h"
#include "test_wave_support.h"

using namespace kvtest;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint32_t kBlocksRate = 48000;

// Captured frames as counts (0 for silence), gathered on the test's thread
// from the headers the input hands back.  While an output is watched, its
// position is read as each header comes back, on the input's thread, with
// the newest count that header brought: the two at the same moment, however
// late the test's own thread runs.
class Capture {
public:
  static void CALLBACK_In(HWAVEIN, UINT AMsg, DWORD_PTR AInstance, DWORD_PTR AHeader, DWORD_PTR) {
    if (AMsg != WIM_DATA) return;
    auto* self = reinterpret_cast<Capture*>(AInstance);
    std::lock_guard<std::mutex> lk(self->FMutex);
    auto* h = reinterpret_cast<WAVEHDR*>(AHeader);
    self->FDone.push_back(h);
    if (self->FWatched) {
      uint32_t newest = 0;
      const auto* s = reinterpret_cast<const uint16_t*>(h->lpData);
      for (DWORD f = 0; f < h->dwBytesRecorded / 4; ++f)
        if (const uint32_t v = s[2 * f] | (uint32_t(s[2 * f + 1]) << 16); v != 0) newest = v;
      WAVESTREAMINFO info;
      if (newest != 0 && waveOutGetStreamInfo(self->FWatched, &info, sizeof info) == MMSYSERR_NOERROR)
        self->FReadings.push_back({info.Position, newest});
    }
    self->FCv.notify_all();
  }
  // From now on (until Unwatch) the position of AOut is read with each header.
  void Watch(HWAVEOUT AOut) {
    std::lock_guard<std::mutex> lk(FMutex);
    FWatched = AOut;
  }
  void Unwatch() {
    std::lock_guard<std::mutex> lk(FMutex);
    FWatched = nullptr;
  }
  // The readings so far: the watched output's position and the newest count
  // of the header just come back.
  struct Reading {
    uint64_t Position = 0;
    uint32_t Newest = 0;
  };
  std::vector<Reading> Readings() {
    std::lock_guard<std::mutex> lk(FMutex);
    return FReadings;
  }
  // Takes the headers done within AWait, reads their frames and hands them
  // back to AIn.
  void Drain(HWAVEIN AIn, std::chrono::milliseconds AWait) {
    std::deque<WAVEHDR*> done;
    {
      std::unique_lock<std::mutex> lk(FMutex);
      FCv.wait_for(lk, AWait, [&] { return !FDone.empty(); });
      done.swap(FDone);
    }
    for (WAVEHDR* h : done) {
      const auto* s = reinterpret_cast<const uint16_t*>(h->lpData);
      for (DWORD f = 0; f < h->dwBytesRecorded / 4; ++f) Counts.push_back(s[2 * f] | (uint32_t(s[2 * f + 1]) << 16));
      waveInAddBuffer(AIn, h, sizeof(WAVEHDR));
    }
  }
  // The newest count captured (0 when none yet).
  uint32_t Newest() const {
    for (auto it = Counts.rbegin(); it != Counts.rend(); ++it)
      if (*it != 0) return *it;
    return 0;
  }
  std::vector<uint32_t> Counts;

private:
  std::mutex FMutex;
  std::condition_variable FCv;
  std::deque<WAVEHDR*> FDone;
  HWAVEOUT FWatched = nullptr;
  std::vector<Reading> FReadings;
};

// Empty when ACounts hold the whole signal 1..AFrames once, in order, with
// nothing but silence before and after it; else what breaks it.
std::string SignalMismatch(const std::vector<uint32_t>& ACounts, uint32_t AFrames) {
  size_t at = 0;
  while (at < ACounts.size() && ACounts[at] == 0) ++at;
  if (at == ACounts.size()) return "nothing came back";
  for (uint32_t n = 1; n <= AFrames; ++n, ++at) {
    if (at == ACounts.size()) return "the capture ends at frame " + std::to_string(n);
    if (ACounts[at] != n) return "frame " + std::to_string(n) + " comes back as " + std::to_string(ACounts[at]);
  }
  for (; at < ACounts.size(); ++at)
    if (ACounts[at] != 0) return "after the signal: " + std::to_string(ACounts[at]);
  return "";
}

class ServerBlocks : public ::testing::Test {
protected:
  void SetUp() override {
    const char* server = std::getenv("PULSE_SERVER");
    ASSERT_TRUE(server && *server) << "run through CTest: the fixture wave.sound_server.start starts the server";
  }
};

// The pieces the server moves at a time, as the streams tell them.
struct Pieces {
  DWORD Output = 0, Input = 0;
};

// The signal in headers of AFrames frames (the input's as well), queued at
// once on the paused output, then played; the capture runs until a second
// of silence has followed.  AReadings, when given, takes the output's
// position read with each header that brought back a count of the signal
// (Capture).  APieces, when given, takes what the streams tell of the
// pieces the server moves, once the signal has played.
std::vector<uint32_t> PlayAndCaptureBlocks(uint32_t AFrames, uint32_t ASignalFrames,
                                     std::vector<Capture::Reading>* AReadings = nullptr, Pieces* APieces = nullptr) {
  const auto fmt = MakeFormat(kBlocksRate, 16, 2);
  Capture capture;
  HWAVEIN hi = nullptr;
  HWAVEOUT ho = nullptr;
  EXPECT_EQ(waveInOpen(&hi, WAVE_MAPPER, &fmt, Capture::CALLBACK_In, reinterpret_cast<DWORD_PTR>(&capture),
                       CALLBACK_FUNCTION),
            MMSYSERR_NOERROR);
  EXPECT_EQ(waveOutOpen(&ho, WAVE_MAPPER, &fmt, nullptr, 0, CALLBACK_FUNCTION), MMSYSERR_NOERROR);
  if (!hi || !ho) return {};
  // At least a second of input headers.
  std::vector<std::unique_ptr<Buffer>> ins;
  for (uint32_t i = 0; i < std::max<uint32_t>(8, kBlocksRate / AFrames + 1); ++i) {
    ins.push_back(std::make_unique<Buffer>(AFrames * 4));
    waveInPrepareHeader(hi, &ins.back()->Hdr, sizeof(WAVEHDR));
    waveInAddBuffer(hi, &ins.back()->Hdr, sizeof(WAVEHDR));
  }
  EXPECT_EQ(waveInStart(hi), MMSYSERR_NOERROR);
  EXPECT_EQ(waveOutPause(ho), MMSYSERR_NOERROR);
  std::vector<std::unique_ptr<Buffer>> outs;
  for (uint32_t n = 1; n <= ASignalFrames;) {
    outs.push_back(std::make_unique<Buffer>(AFrames * 4));
    auto* s = reinterpret_cast<uint16_t*>(outs.back()->Data.data());
    for (uint32_t f = 0; f < AFrames; ++f, ++n) {
      const uint32_t v = n <= ASignalFrames ? n : 0;
      s[2 * f] = static_cast<uint16_t>(v & 0xFFFF);
      s[2 * f + 1] = static_cast<uint16_t>(v >> 16);
    }
    waveOutPrepareHeader(ho, &outs.back()->Hdr, sizeof(WAVEHDR));
    waveOutWrite(ho, &outs.back()->Hdr, sizeof(WAVEHDR));
  }
  if (AReadings) capture.Watch(ho);
  EXPECT_EQ(waveOutRestart(ho), MMSYSERR_NOERROR);
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  auto quietSince = Clock::now();
  bool heard = false;
  while (Clock::now() < deadline) {
    const size_t before = capture.Counts.size();
    capture.Drain(hi, std::chrono::milliseconds(20));
    const bool sound = std::any_of(capture.Counts.begin() + static_cast<std::ptrdiff_t>(before), capture.Counts.end(),
                                   [](uint32_t v) { return v != 0; });
    if (sound) {
      heard = true;
      quietSince = Clock::now();
    }
    if (heard && Clock::now() - quietSince > std::chrono::seconds(1)) break;
  }
  capture.Unwatch();
  if (AReadings) {
    for (const Capture::Reading& r : capture.Readings())
      if (r.Newest < ASignalFrames) AReadings->push_back(r);
  }
  if (APieces) {
    WAVESTREAMINFO info;
    EXPECT_EQ(waveOutGetStreamInfo(ho, &info, sizeof info), MMSYSERR_NOERROR);
    APieces->Output = info.Piece;
    EXPECT_EQ(waveInGetStreamInfo(hi, &info, sizeof info), MMSYSERR_NOERROR);
    APieces->Input = info.Piece;
  }
  EXPECT_EQ(waveOutReset(ho), MMSYSERR_NOERROR);
  EXPECT_EQ(waveInReset(hi), MMSYSERR_NOERROR);
  for (auto& b : outs) waveOutUnprepareHeader(ho, &b->Hdr, sizeof(WAVEHDR));
  for (auto& b : ins) waveInUnprepareHeader(hi, &b->Hdr, sizeof(WAVEHDR));
  EXPECT_EQ(waveOutClose(ho), MMSYSERR_NOERROR);
  EXPECT_EQ(waveInClose(hi), MMSYSERR_NOERROR);
  return capture.Counts;
}

// Headers much shorter and much longer than the default, one of them no
// power of two: every frame comes back once and in order, and the streams
// ask the server for pieces of the least whole number of headers that lasts
// 40 ms (1920 frames at 48 kHz): eight of 256 frames, two of 1024, one of
// 4800.  The server grants them as asked, but for a capture fragment as
// long as 100 ms (4800 frames), which it may cut (the fixture's server
// grants half): never below the 40 ms asked for at the least.
TEST_F(ServerBlocks, EveryFrameComesBackInHeadersOfOtherSizesAndPiecesOfFortyMs) {
  const struct {
    uint32_t Frames, Piece;
    bool InputAsAsked;
  } cases[] = {{256, 8 * 256, true}, {1024, 2 * 1024, true}, {4800, 4800, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.Frames) + "-frame headers");
    Pieces pieces;
    EXPECT_EQ(SignalMismatch(PlayAndCaptureBlocks(c.Frames, 2 * kBlocksRate, nullptr, &pieces), 2 * kBlocksRate), "");
    EXPECT_EQ(pieces.Output, c.Piece);
    if (c.InputAsAsked) {
      EXPECT_EQ(pieces.Input, c.Piece);
    } else {
      EXPECT_LE(pieces.Input, c.Piece);
      EXPECT_GE(pieces.Input, 1920u);
    }
  }
}

// The output's position runs with what the server plays, between the
// server's answers too: over three seconds its lead on what has come back
// from the monitor stays within a band of four pieces of 2048 frames
// (170.7 ms).  The position moves when the output's thread hears from the
// server, once a piece (it may read a piece old), the capture comes a piece
// at a time (the newest count a piece ahead of the oldest), and on a loaded
// machine either may come a piece late.  Between answers the position runs
// on from the sink latency the server reported, which is not a whole number
// of pieces and moves by a millisecond or so from one answer to the next:
// 2 ms more (seen: 0.85 ms over the four pieces).  A position that stood
// still between answers a second apart would fall a second behind.  Each
// reading is taken as a header comes back, with the newest count it
// brought, so that how late the test's own thread runs does not count; but
// a server held up by a loaded machine hands the capture over late while
// the position runs on at the stream's rate (as it does between answers),
// for every client alike: 100 ms more for that (seen: 59 ms).
TEST_F(ServerBlocks, TheOutputsPositionRunsWithWhatComesBack) {
  const uint32_t signal = 3 * kBlocksRate;
  constexpr int64_t kPiece = 2048;
  std::vector<Capture::Reading> readings;
  Pieces pieces;
  const auto counts = PlayAndCaptureBlocks(1024, signal, &readings, &pieces);
  EXPECT_EQ(SignalMismatch(counts, signal), "");
  int64_t most = 0, least = 0;
  for (size_t i = 0; i < readings.size(); ++i) {
    const int64_t lead = static_cast<int64_t>(readings[i].Position) - readings[i].Newest;
    most = i == 0 ? lead : std::max(most, lead);
    least = i == 0 ? lead : std::min(least, lead);
  }
  GTEST_LOG_(INFO) << readings.size() << " readings; the position led the capture by " << least * 1000.0 / kBlocksRate
                   << " to " << most * 1000.0 / kBlocksRate << " ms";
  EXPECT_EQ(pieces.Output, kPiece);
  EXPECT_EQ(pieces.Input, kPiece);
  EXPECT_GT(readings.size(), 50u);
  EXPECT_LE(most - least, 4 * kPiece + 2 * kBlocksRate / 1000 + 100 * kBlocksRate / 1000);
}

}  // namespace
