// An ALSA capture that overruns: the system's default PCM is a capture
// device of the tests' own (an external plug-in, alsa_plugin/counting_pcm.c,
// loaded through a .asoundrc of the test's own, with no sound server to
// answer first) whose every frame holds its own number on the device's
// clock.  The plug-in holds its reader for 700 ms in the middle of a header,
// longer than the stream's buffer: the device overruns, and what it
// captured meanwhile is lost.  The header that takes the first frame after
// the loss is marked WHDR_GAP and holds only frames from after it; every
// other header goes on from the one before, unmarked.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "devices/wave/WaveApi.h"
#include "test_private_home_support.h"
#include "test_wave_support.h"

using namespace kvtest;

namespace {

constexpr uint32_t kRate = 48000;
constexpr uint32_t kHeaderFrames = 1024;
constexpr uint32_t kHoldAt = 1536;  // frames read before the hold: the middle of the second header
constexpr uint32_t kHoldMs = 700;   // longer than the stream's capture buffer (400 ms)

// HOME (ALSA reads $HOME/.asoundrc) and the runtime directory in a
// temporary directory of the test's own; a sound server address where none
// listens.
class AlsaCountingEnvironment : public ::testing::Environment {
public:
  void SetUp() override {
    std::ostringstream asoundrc;
    asoundrc << "pcm_type.kvcount { lib \"" KV_ALSA_COUNTING_PCM "\" }\n"
             << "pcm.!default { type kvcount hold_at " << kHoldAt << " hold_ms " << kHoldMs << " }\n";
    FHome = std::make_unique<TPrivateSoundHome>("kvtest-alsa-overrun", asoundrc.str());
    FHome->NoServer();
  }
  void TearDown() override { FHome.reset(); }

private:
  std::unique_ptr<TPrivateSoundHome> FHome;
};
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new AlsaCountingEnvironment);

// A whole header as it came back: the numbers of its frames and its mark.
struct Captured {
  std::vector<uint32_t> Frames;
  bool Marked = false;
};

uint32_t FrameNumber(const char* AData, size_t AFrame) {
  const auto* s = reinterpret_cast<const uint16_t*>(AData) + 2 * AFrame;
  return static_cast<uint32_t>(s[0]) | static_cast<uint32_t>(s[1]) << 16;
}

}  // namespace

TEST(AlsaCaptureOverrun, TheHeaderAfterTheLossIsMarkedAndHoldsOnlyFramesAfterIt) {
  constexpr size_t kWanted = 40;  // 0.85 s of headers, the hold besides
  std::mutex m;
  std::condition_variable cv;
  std::vector<Captured> got;
  bool more = true;
  HWAVEIN hi = nullptr;
  Recorder rec;
  rec.Hook = [&](const Event& e) {
    if (e.Msg != WIM_DATA || e.Recorded != kHeaderFrames * 4) return;
    Captured c;
    c.Marked = (e.Flags & WHDR_GAP) != 0;
    for (size_t f = 0; f < kHeaderFrames; ++f) c.Frames.push_back(FrameNumber(e.Hdr->lpData, f));
    std::lock_guard<std::mutex> lk(m);
    got.push_back(std::move(c));
    cv.notify_all();
    if (more && got.size() < kWanted) waveInAddBuffer(hi, e.Hdr, sizeof(WAVEHDR));
  };
  // The open is bounded (500 ms); on a loaded machine the first open of
  // the process, which reads ALSA's configuration, may not answer in time:
  // it is asked again (after the connection's second of silence), for up to
  // 5 s in all.
  const auto format = MakeFormat(kRate, 16, 2);
  const auto asked = std::chrono::steady_clock::now();
  MMRESULT opened;
  int attempts = 0;
  for (;;) {
    ++attempts;
    opened = waveInOpen(&hi, WAVE_MAPPER, &format, &Recorder::CALLBACK_In, rec.Instance(), CALLBACK_FUNCTION);
    if (opened == MMSYSERR_NOERROR || !waveGetLastOpenFailureInfo().Unanswered ||
        std::chrono::steady_clock::now() - asked > std::chrono::seconds(5))
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
  GTEST_LOG_(INFO) << "the open took " << took.count() << " ms, " << attempts << " attempt(s)";
  ASSERT_EQ(opened, MMSYSERR_NOERROR) << "the wave mapper on the counting capture device, after " << took.count()
                                      << " ms and " << attempts << " attempt(s): " << waveGetLastOpenFailure();
  std::vector<std::unique_ptr<Buffer>> headers;
  for (int i = 0; i < 8; ++i) {
    headers.push_back(std::make_unique<Buffer>(kHeaderFrames * 4));
    ASSERT_EQ(waveInPrepareHeader(hi, &headers.back()->Hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    ASSERT_EQ(waveInAddBuffer(hi, &headers.back()->Hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
  }
  ASSERT_EQ(waveInStart(hi), MMSYSERR_NOERROR);
  constexpr auto kBound = std::chrono::seconds(15);
  bool whole;
  {
    std::unique_lock<std::mutex> lk(m);
    whole = cv.wait_for(lk, kBound, [&] { return got.size() >= kWanted; });
    more = false;
  }
  EXPECT_EQ(waveInReset(hi), MMSYSERR_NOERROR);
  EXPECT_EQ(waveInClose(hi), MMSYSERR_NOERROR);
  std::lock_guard<std::mutex> lk(m);
  ASSERT_TRUE(whole) << "waited " << kBound.count() << " s for " << kWanted << " whole headers, got " << got.size();

  // What came back, header by header: its first and last frame, its mark.
  auto listing = [&] {
    std::ostringstream o;
    for (size_t k = 0; k < got.size() && k < 8; ++k)
      o << "\n  header " << k << ": " << got[k].Frames.front() << ".." << got[k].Frames.back()
        << (got[k].Marked ? " marked" : "");
    return o.str();
  };
  GTEST_LOG_(INFO) << "the first headers:" << listing();
  for (size_t k = 0; k < got.size(); ++k) {
    const std::vector<uint32_t>& f = got[k].Frames;
    for (size_t i = 1; i < f.size(); ++i)
      ASSERT_EQ(f[i], f[i - 1] + 1) << "header " << k << " holds frames from both sides of a loss, at its frame " << i
                                    << listing();
    if (k == 0) continue;
    const uint32_t next = got[k - 1].Frames.back() + 1;
    if (got[k].Marked)
      EXPECT_GT(f.front(), next) << "header " << k << " is marked, but nothing was lost before it" << listing();
    else
      EXPECT_EQ(f.front(), next) << "header " << k << " follows a loss unmarked" << listing();
  }
  // The first header starts the capture; the second lost its first half (the
  // frames before the hold) and everything the device captured during the
  // hold: it holds 700 ms of the device's frames and more after them.
  EXPECT_FALSE(got[0].Marked) << listing();
  ASSERT_GE(got.size(), 2u);
  EXPECT_TRUE(got[1].Marked) << "the header after the overrun is not marked" << listing();
  EXPECT_GE(got[1].Frames.front(), got[0].Frames.front() + kHoldAt + kHoldMs * kRate / 1000) << listing();
}
