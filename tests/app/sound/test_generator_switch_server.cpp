// The generator check boxes on the running stream, on a real sound server:
// the window plays into the fixture's null sink and captures its monitor.
// After every click of every order the window's tests on the loopback make,
// what the monitor captures (the window's own capture) holds what the boxes
// say: the tone, the noise, both, or digital silence, every stretch of it.
//
// A plain client plays beside the window into the same sink, a 1 on the
// right channel alone (the window plays the same sound on both channels, so
// the right one less the left is its mark).  A server held up by a loaded
// machine now and then lets every client's stream run dry alike: a stretch
// in which the mark went too holds a hole of the server's and is passed
// over; a stretch where the plain client played is judged.
#include "../gui/generator_switch_support.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "devices/ALAudioIn.h"
#include "devices/ALAudioOut.h"
#include "devices/sound_server/plain_client_support.h"

namespace kvtest {
namespace {

// Where a click is heard in what is captured after it: behind the output's
// frames in flight, at most half a second as on the loopback (its pacing
// counts them to the sink's position, the server's buffer included), and
// the capture's own: what was recorded before the click and is still on its
// way, the server's fragments of 40 ms and the input's 1024-frame blocks, a
// quarter of a second at most.  (It comes after 0.23 to 0.32 s on a quiet
// machine.)  Behind a larger number of frames in flight at the click's
// return (a producer that answered late leaves the output above its level
// for a while), the click is heard at most two blocks and the capture's own
// quarter second after them.
constexpr size_t kCapturesOwn = 12000;
constexpr size_t kHeardWithin = 24000 + kCapturesOwn;
// Stretches judged after that, as on the loopback (but for those that hold
// a hole of the server's); every one of them holds the sound the boxes say.
constexpr int kStretches = 3;

// Both channels of what the window's input captures, since the last Clear,
// read on its callback thread.
class TStereoRecorder : public IOWPinOwner {
public:
  TStereoRecorder()
      : Pin(this, nullptr, [this](TOWPin&, const TGUID&, TOWNotifyState, const TOWOperationRef& AOp) {
          Take(AOp);
          return TOWNotifyResult(0);
        }) {}
  ~TStereoRecorder() override { Pin.DisconnectAll(); }
  void Clear() {
    std::lock_guard<std::mutex> g(FMutex);
    FLeft.clear();
    FRight.clear();
  }
  void Copy(std::vector<double>& ALeft, std::vector<double>& ARight) {
    std::lock_guard<std::mutex> g(FMutex);
    ALeft = FLeft;
    ARight = FRight;
  }
  // Whether the plain client's mark has come back (the right channel one above the left).
  bool Marked() {
    std::lock_guard<std::mutex> g(FMutex);
    for (size_t i = 0; i < FLeft.size(); ++i)
      if (FRight[i] - FLeft[i] == 1.0) return true;
    return false;
  }
  TALOWAudioSinkPin Pin;

private:
  void Take(const TOWOperationRef& AOp) {
    if (!AOp || !AOp->IsType<TOWSuppliedBufferOperation>()) return;
    const TRef<TALAudioBuffer> b = TALAudioBuffer::CreateUniversal(SLOperationData(AOp));
    if (!b || b->GetChannels() != 2) return;
    std::lock_guard<std::mutex> g(FMutex);
    for (uint32_t f = 0; f < b->GetSize(); ++f) {
      FLeft.push_back(b->GetSample(f, 0));
      FRight.push_back(b->GetSample(f, 1));
    }
  }
  std::mutex FMutex;
  std::vector<double> FLeft, FRight;
};

// A hole of the server's: the mark gone for this many frames in a row.
constexpr size_t kServerHole = 16;
// Stretches passed over for the server's holes at most (a second).
constexpr size_t kPassedOverAtMost = 10;
constexpr size_t kNone = size_t(-1);

// Whether the stretch of ALength frames from AFirst holds no hole of the
// server's.
bool WithoutServerHole(const std::vector<double>& ALeft, const std::vector<double>& ARight, size_t AFirst,
                       size_t ALength) {
  size_t run = 0;
  for (size_t i = AFirst; i < AFirst + ALength; ++i) {
    run = ARight[i] - ALeft[i] == 1.0 ? 0 : run + 1;
    if (run >= kServerHole) return false;
  }
  return true;
}

// The first frame from AFrom on, in steps of a stretch, from which AStretches
// stretches hold no hole of the server's (kNone when none within the
// stretches passed over at most, or not captured yet).
size_t FirstWithoutServerHole(const std::vector<double>& ALeft, const std::vector<double>& ARight, size_t AFrom,
                              int AStretches) {
  const size_t length = size_t(AStretches) * kGenSoundStretch;
  for (size_t k = 0; k <= kPassedOverAtMost; ++k) {
    const size_t first = AFrom + k * kGenSoundStretch;
    if (first + length > ALeft.size()) return kNone;
    if (WithoutServerHole(ALeft, ARight, first, length)) return first;
  }
  return kNone;
}

TEST(SoundServer, WhatTheMonitorCapturesFollowsTheGeneratorBoxes) {
  if (!std::getenv("PULSE_SERVER")) GTEST_SKIP() << "PULSE_SERVER is not set: no sound server fixture";
  std::vector<std::string> errors;
  auto form = std::make_unique<TfmMain>([&](const QString& AText) { errors.push_back(AText.toStdString()); });
  form->show();
  ASSERT_TRUE(errors.empty()) << errors.front();
  const double tone = 20.0 * std::log10(4095.0 / 32767.0);
  ASSERT_TRUE(ProcessEventsUntil(
      [&] {
        const auto f = form->LastFigures(0);
        return f.Count > 0 && std::fabs(f.Fundamental - tone) < 0.5;
      },
      60000));
  // What the input captures, and the plain client beside the window.
  TStereoRecorder capture;
  ASSERT_TRUE(form->ALAudioIn1->OutputPin().Connect(capture.Pin));
  TPlainPlayer plain("loop", 48000, 16, true);
  ASSERT_TRUE(ProcessEventsUntil([&] { return capture.Marked(); }, 20000)) << "the plain client's mark never came back";

  for (const TSwitchOrder& order : SwitchOrders()) {
    SCOPED_TRACE(order.Name);
    ClickBackToTheStart(*form);
    for (const TClick& click : order.Clicks) {
      SCOPED_TRACE(ClickQuickly(*form, click));
      const int64_t inFlight = form->ALAudioOut1->FramesInFlight();
      capture.Clear();
      const size_t heard = HeardWithin(inFlight, kHeardWithin, kCapturesOwn);
      const size_t atMost = heard + (kStretches + kPassedOverAtMost) * kGenSoundStretch;
      std::vector<double> left, right;
      size_t from = kNone;
      ProcessEventsUntil(
          [&] {
            capture.Copy(left, right);
            from = FirstWithoutServerHole(left, right, heard, kStretches);
            return from != kNone || left.size() >= atMost;
          },
          20000);
      ASSERT_GE(left.size(), from != kNone ? from : atMost) << "the capture stopped";
      ASSERT_NE(from, kNone) << "every stretch for a second held a hole of the server's";
      EXPECT_EQ(GenSoundMismatch(left, from, kStretches, click.Expected), "")
          << inFlight << " frames in flight at the click's return (level " << form->ALAudioOut1->PacingLevel() << ")"
          << (from > heard ? "; stretches with a hole of the server's passed over" : "");
    }
  }
  capture.Pin.DisconnectAll();
  form.reset();
  DrainMainThreadCalls();
}

}  // namespace
}  // namespace kvtest
