// The window's road on PipeWire's PulseAudio service (a private session
// whose default sink is a null sink and default source its monitor): the
// window plays, for a minute, a counting signal in place of its tone, through
// its own mixer and sound output with their pacing, and its own sound input
// captures the monitor.  Frame n of the signal (from 1) carries n & 0xFFFF on
// the left and n >> 16 on the right, so every captured frame tells which
// played frame it is: once the count has come back, a frame that does not
// follow the one before is a discontinuity (frames missing, repeated, or
// silence inserted in their place).
//
// The test runs alone on the machine (as every sound-server test): a graph
// starved of CPU by other work loses periods for all its streams alike.
#include "../gui/window_test_support.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "components/ALAudioMixer.h"
#include "components/ALCommonGen.h"
#include "components/ALSignalGen.h"
#include "devices/ALAudioIn.h"
#include "devices/ALAudioOut.h"

namespace kvtest {
namespace {

using Clock = std::chrono::steady_clock;

// The counting signal as a generator of the window's kind (the tone's base:
// same clock, pacing and format handling).
class TCountingGen final : public TALCommonGen {
public:
  using TALCommonGen::TALCommonGen;
  std::string ClassName() const override { return "TCountingGen"; }

protected:
  void ResetGenerator(int32_t) override { FNext = 1; }
  void Generate(TRef<IALAudioBuffer>& ABuffer, bool&, bool&) override {
    auto* p = reinterpret_cast<int16_t*>(ABuffer->Write());
    for (uint32_t f = 0; f < ABuffer->GetSize(); ++f, ++FNext) {
      p[2 * f] = static_cast<int16_t>(static_cast<uint16_t>(FNext & 0xFFFF));
      p[2 * f + 1] = static_cast<int16_t>(static_cast<uint16_t>((FNext >> 16) & 0xFFFF));
    }
  }

private:
  uint64_t FNext = 1;
};

struct TOwner : IOWPinOwner {};

// What the input captures, read on its callback thread.
class TCountReader {
public:
  TCountReader()
      : Pin(&FOwner, nullptr, [this](TOWPin&, const TGUID&, TOWNotifyState, const TOWOperationRef& AOp) {
          Take(AOp);
          return TOWNotifyResult(0);
        }) {}
  ~TCountReader() { Pin.DisconnectAll(); }

  struct TReport {
    uint64_t Frames = 0;  // captured since the count came back
    uint64_t Breaks = 0;  // discontinuities
    uint64_t Missing = 0, Repeated = 0, Silent = 0, Foreign = 0;  // frames
    std::vector<std::string> First;  // the first breaks in words
  };
  TReport Report() {
    std::lock_guard g(FMutex);
    return FReport;
  }
  // Seconds of counted frames captured so far.
  double Seconds() {
    std::lock_guard g(FMutex);
    return static_cast<double>(FReport.Frames) / 48000.0;
  }

private:
  void Take(const TOWOperationRef& AOp) {
    if (!AOp || !AOp->IsType<TOWSuppliedBufferOperation>()) return;
    const TRef<TALAudioBuffer> b = TALAudioBuffer::CreateUniversal(SLOperationData(AOp));
    if (!b || b->GetChannels() != 2 || b->GetBitsPerSample() != 16) return;
    const auto* s = reinterpret_cast<const int16_t*>(b->Read());
    std::lock_guard g(FMutex);
    for (uint32_t f = 0; f < b->GetSize(); ++f) {
      const uint32_t left = static_cast<uint16_t>(s[2 * f]), right = static_cast<uint16_t>(s[2 * f + 1]);
      const uint64_t v = left | (static_cast<uint64_t>(right) << 16);
      if (FLast == 0) {
        // Before the count: the tone (the same on both channels) and the
        // silence of the output's restart.  The count's first frames carry
        // 0 on the right and their number on the left.
        if (right != 0 || left == 0) continue;
        FLast = v - 1;
      }
      ++FReport.Frames;
      if (v == FLast + 1) {
        if (FRun > 0) Break("silence of " + std::to_string(FRun) + " frames inserted after frame " +
                            std::to_string(FLast));
        FRun = 0;
        FLast = v;
        continue;
      }
      if (v == 0) {
        ++FReport.Silent;
        ++FRun;
        continue;
      }
      std::ostringstream why;
      if (v > FLast + 1 && v - FLast - 1 < (uint64_t(1) << 24)) {
        FReport.Missing += v - FLast - 1;
        why << v - FLast - 1 << " frames missing";
      } else if (v <= FLast && FLast - v < (uint64_t(1) << 24)) {
        FReport.Repeated += FLast + 1 - v;
        why << FLast + 1 - v << " frames repeated";
      } else {
        ++FReport.Foreign;
        why << "a frame that is no count (" << left << ", " << right << ")";
      }
      if (FRun > 0) why << ", " << FRun << " silent frames before";
      Break(why.str() + " after frame " + std::to_string(FLast));
      FRun = 0;
      FLast = v;
    }
  }
  void Break(const std::string& AWhat) {
    ++FReport.Breaks;
    if (FReport.First.size() < 64)
      FReport.First.push_back(std::to_string(static_cast<double>(FReport.Frames) / 48000.0) + " s: " + AWhat);
  }

  TOwner FOwner;
  std::mutex FMutex;
  TReport FReport;
  uint64_t FLast = 0;  // the last count captured (0: none yet)
  uint64_t FRun = 0;   // silent frames since

public:
  TALOWAudioSinkPin Pin;
};

TEST(PipeWire, TheWindowsRoadPlaysAMinuteWithoutABreak) {
  if (!std::getenv("PULSE_SERVER")) GTEST_SKIP() << "PULSE_SERVER is not set: no sound server fixture";
  std::vector<std::string> errors;
  auto form = std::make_unique<TfmMain>([&](const QString& AText) { errors.push_back(AText.toStdString()); });
  form->show();
  ASSERT_TRUE(errors.empty()) << errors.front();
  ASSERT_TRUE(ProcessEventsUntil([&] { return form->LastFigures(0).Count > 0; }, 30000)) << "the window never measured";

  // The tone's box unticked, the counting generator in its place at the
  // mixer's first input.
  form->cbAudioGenSinusEnabled->click();
  ASSERT_FALSE(form->ALSignalGen1->Enabled());
  form->ALSignalGen1->OutputPin().DisconnectAll();
  auto counting = NewComponent<TCountingGen>();
  counting->SetName("CountingGen");
  counting->AudioFormat().SetSampleRate(48000);
  ASSERT_TRUE(counting->OutputPin().Connect(*form->ALAudioMixer1->InputPins()[0]));
  TCountReader reader;
  ASSERT_TRUE(form->ALAudioIn1->OutputPin().Connect(reader.Pin));
  counting->SetEnabled(true);

  ASSERT_TRUE(ProcessEventsUntil([&] { return reader.Seconds() > 0; }, 30000)) << "the count never came back";
  const auto start = Clock::now();
  ProcessEventsUntil([&] { return reader.Seconds() >= 60.0; }, 90000);
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  const TCountReader::TReport r = reader.Report();
  std::ostringstream s;
  s << r.Frames << " frames in " << wall << " s, " << r.Breaks << " discontinuities (" << r.Missing
    << " frames missing, " << r.Repeated << " repeated, " << r.Silent << " silent, " << r.Foreign << " no count)";
  for (const auto& b : r.First) s << "\n  " << b;
  GTEST_LOG_(INFO) << "PipeWire, 48 kHz, 16 bits: " << s.str();
  EXPECT_GE(r.Frames, 60u * 48000u) << s.str();
  EXPECT_EQ(r.Breaks, 0u) << s.str();
  EXPECT_EQ(form->ALAudioOut1->DroppedFrames(), 0u);
  EXPECT_TRUE(errors.empty()) << errors.front();

  reader.Pin.DisconnectAll();
  counting->SetEnabled(false);
  counting->OutputPin().DisconnectAll();
  form.reset();
  counting.reset();
  DrainMainThreadCalls();
}

}  // namespace
}  // namespace kvtest
