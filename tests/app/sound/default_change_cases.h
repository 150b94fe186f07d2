// What both servers' window tests of a change of the server's default run
// (test_default_change_window.cpp on PulseAudio,
// test_pipewire_default_change_window.cpp on PipeWire's service), on the
// fixture's server, whose default sink is "loop" ("Korvelt loop") and
// default source its monitor.
//
// The window's output picked on "Ext48" and its input on "Monitor of
// Ext48"; the server's default sink and source made Ext48's, then Ext96's
// (as a desktop's sound settings do): the server moves the streams on the
// default left to the new one, and the window takes them back to the
// devices picked.  From the change on, the lists name Ext48 all along, no
// box comes, the server has the window's streams on Ext48 again (as pactl
// sees it, within the 3 s watched) and from then on, the window measures
// its tone through Ext48, and nothing of the
// window's output sounds on Ext96 (its monitor is silent but for what
// PulseAudio plays of the stream in the moment it moves it:
// DefaultChangeAllowance, stream_moves_support.h).
#pragma once

#include "device_in_use_support.h"

#include <atomic>

namespace kvtest {

// Frames captured on a sink's monitor whose left sample is not silence (the
// window's tone is on both channels), by a plain capture the server may not
// move (PipeWire's session would take it along with a change of the default).
class TSoundOn {
public:
  explicit TSoundOn(const std::string& ASink)
      : FCapture(
            ASink + ".monitor", 48000, 16, 1024, [this](uint32_t ALeft, uint32_t) { FSounding += ALeft != 0; }, true) {}
  bool Recording() const { return FCapture.Recording(); }
  uint64_t Take() { return FSounding.exchange(0); }

private:
  std::atomic<uint64_t> FSounding{0};
  TPlainCapture FCapture;  // last: counts into FSounding
};

// What a change of the default away from the sink the output stands on
// may let through on the new default, in frames: PipeWire's service tells
// of the change before its session moves the stream (none); PulseAudio
// moves the stream first, playing what it holds of it on the new default
// in that moment, up to that sink's latency (its monitor's plain capture
// asks 1024 frames).
inline uint64_t DefaultChangeFrames() {
  return Pactl("info").find("PipeWire") != std::string::npos ? 0 : 1024;
}

// Screenshot: korvelt-<AShot>.png, after the change.
inline void DefaultChangedAwayFromThePicks(const std::string& AShot) {
  TTestSink own("Ext48", 48000), other("Ext96", 48000);
  ASSERT_TRUE(own.Load() && other.Load()) << "pactl could not load null sinks";
  ASSERT_TRUE(ProcessEventsUntil(
      [&] { return WaveLists(true, "Ext96") && WaveLists(false, "Monitor of Ext96") && WaveLists(true, "Ext48"); },
      20000))
      << "the server does not list Ext48 and Ext96";
  // The fixture's defaults again, however the test ends.
  struct TDefaultsBack {
    ~TDefaultsBack() {
      PactlDoes("set-default-sink " + DefaultOn(true));
      PactlDoes("set-default-source " + DefaultOn(false));
    }
  } back;
  TServerWindow w;
  ASSERT_TRUE(w.MeasuresTheTone(30000)) << "the window does not measure on the server's default: " << w.State();
  for (bool s : {true, false}) ASSERT_TRUE(w.Pick(s, own.Listed(s))) << "the window does not list " << own.Listed(s);
  ASSERT_TRUE(ServerUntil(
      [&] { return WindowStreams(true).OneOn(own.On(true)) && WindowStreams(false).OneOn(own.On(false)); }, 10000))
      << w.State();
  ASSERT_TRUE(w.MeasuresTheTone()) << "nothing comes back through Ext48: " << w.State();
  ASSERT_EQ(w.Box(), kNoBox);
  TSoundOn onOther(other.Address);
  ASSERT_TRUE(ProcessEventsUntil([&] { return onOther.Recording(); }, 5000));

  // Ext48 the default, then Ext96.
  ASSERT_TRUE(PactlDoes("set-default-sink " + own.On(true)) && PactlDoes("set-default-source " + own.On(false)));
  ProcessEventsFor(500);
  onOther.Take();
  ASSERT_TRUE(PactlDoes("set-default-sink " + other.On(true)) && PactlDoes("set-default-source " + other.On(false)));
  const auto changed = SteadyClock::now();
  // From the change on: the lists name the picks, no box; the server has
  // the streams on Ext48 again, and then all along.
  std::string untrue;
  std::optional<double> backAt;
  TPaced paced(100);
  const auto look = [&] {
    for (bool s : {true, false})
      if (w.Listed(s) != own.Listed(s)) NoteFirst(untrue, changed, "the list names \"" + w.Listed(s) + "\"");
    if (w.Box() != kNoBox) NoteFirst(untrue, changed, "the box reads: " + w.Box());
    if (w.Patience() != kNoBox) NoteFirst(untrue, changed, "a patience box: " + w.Patience());
    if (!paced.Due()) return;
    const bool onOwn = WindowStreams(true).OneOn(own.On(true)) && WindowStreams(false).OneOn(own.On(false));
    if (!backAt && onOwn) backAt = SecondsSince(changed);
    if (backAt && !onOwn)
      NoteFirst(untrue, changed,
                "the output: " + WindowStreams(true).Text() + "; the input: " + WindowStreams(false).Text());
  };
  WatchUntil([] { return false; }, 3000, look);
  ASSERT_TRUE(backAt) << "the window's streams are not on Ext48: " << w.State();
  GTEST_LOG_(INFO) << "pactl lists the window's streams on Ext48 " << *backAt << " s after the change";
  EXPECT_TRUE(w.MeasuresTheTone()) << "nothing comes back through Ext48 after the change: " << w.State();
  WatchUntil([] { return false; }, 500, look);
  EXPECT_EQ(untrue, "");
  const uint64_t through = onOther.Take();
  GTEST_LOG_(INFO) << through << " frames of the window's output sounded on Ext96";
  EXPECT_LE(through, DefaultChangeFrames());
  w.SaveScreen(AShot);
}

}  // namespace kvtest
