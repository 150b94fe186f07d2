// The window on the PipeWire fixture's session (through its PulseAudio
// service, pipewire-pulse) when the device a side stands on goes while in
// use and comes back, and when another program moves a side's stream
// (device_in_use_cases.h): the session links the streams of a sink that
// went to its default sink, which the window must not play or record on
// meanwhile; and a control the user touches while that sink is missing (a
// rate, a width, the same sink, the generator's switches) ends no wait
// without a word.
//
// And a pick made from a list held from before its sink went, while the
// service is stopped (SIGSTOP): the service links a stream of a sink it
// lacks to its default as it opens, which the window must not take for the
// device picked.  Once the service goes on, the pick waits for its sink,
// saying so (the list names it, the patience box says there is no such
// device yet), nothing of the side plays or records on the default, and
// the sink loaded 6 s later is taken within 3 s.
//
// Screenshots: build/tests/app/korvelt-device-gone-pipewire-<case>-missing.png
// (and -back.png), korvelt-device-moved-pipewire-<side>.png,
// korvelt-stopped-pick-pipewire-<side>-waits.png,
// korvelt-missing-pick-pipewire-<case>-in-place.png.
#include "device_in_use_cases.h"

namespace kvtest {
namespace {

class PipeWireDeviceGoneWindow : public ::testing::TestWithParam<TGoneCase> {};

TEST_P(PipeWireDeviceGoneWindow, TheBoxSaysTheSinkIsNotThereNothingRunsOnTheDefaultAndItIsTakenBackOnceLoaded) {
  if (!std::getenv("PULSE_SERVER")) GTEST_SKIP() << "PULSE_SERVER is not set: no sound server fixture";
  SinkGoneInUseAndBack(GetParam(), "device-gone-pipewire-" + std::string(GetParam().Name));
}

INSTANTIATE_TEST_SUITE_P(Sides, PipeWireDeviceGoneWindow, ::testing::ValuesIn(kGoneCases), GoneCaseName);

class PipeWireDeviceMovedWindow : public ::testing::TestWithParam<TSideCase> {};

TEST_P(PipeWireDeviceMovedWindow, AMoveByAnotherProgramIsFollowedAndARatePickReopensOnTheSinkMovedTo) {
  if (!std::getenv("PULSE_SERVER")) GTEST_SKIP() << "PULSE_SERVER is not set: no sound server fixture";
  MovedByAnotherProgram(GetParam().Output, "device-moved-pipewire-" + std::string(GetParam().Name), true);
}

INSTANTIATE_TEST_SUITE_P(Sides, PipeWireDeviceMovedWindow, ::testing::ValuesIn(kSideCases), SideCaseName);

class PipeWireMissingPickWindow : public ::testing::TestWithParam<TMissingPickCase> {};

TEST_P(PipeWireMissingPickWindow, AControlTouchedWhileTheSinkIsMissingEndsNoWaitWithoutAWord) {
  if (!std::getenv("PULSE_SERVER")) GTEST_SKIP() << "PULSE_SERVER is not set: no sound server fixture";
  ControlWhileTheSinkIsMissing(GetParam(), "missing-pick-pipewire-" + std::string(GetParam().Name));
}

INSTANTIATE_TEST_SUITE_P(Controls, PipeWireMissingPickWindow, ::testing::ValuesIn(kMissingPickCases), MissingPickCaseName);

// The process id of the fixture's PulseAudio service (PULSE_SERVER is
// unix:DIR/pulse/native, its id in DIR/pipewire-pulse.pid); 0 when unknown.
pid_t ServicePid() {
  const char* s = std::getenv("PULSE_SERVER");
  const std::string server = s ? s : "", suffix = "/pulse/native";
  if (server.rfind("unix:", 0) != 0 || server.size() <= 5 + suffix.size() ||
      server.compare(server.size() - suffix.size(), suffix.size(), suffix) != 0)
    return 0;
  pid_t pid = 0;
  std::ifstream(server.substr(5, server.size() - 5 - suffix.size()) + "/pipewire-pulse.pid") >> pid;
  return pid > 0 ? pid : 0;
}

class PipeWireStoppedPick : public ::testing::TestWithParam<TSideCase> {};

TEST_P(PipeWireStoppedPick, APickOfASinkGoneSinceTheListingWaitsForItAndNothingRunsOnTheDefault) {
  if (!std::getenv("PULSE_SERVER")) GTEST_SKIP() << "PULSE_SERVER is not set: no sound server fixture";
  const bool output = GetParam().Output;
  const pid_t pid = ServicePid();
  ASSERT_GT(pid, 0) << "no process id of the fixture's pipewire-pulse";
  TTestSink ext("Ext96", 96000);
  ASSERT_TRUE(ext.Load()) << "pactl could not load a null sink";
  ASSERT_TRUE(
      ProcessEventsUntil([] { return WaveLists(true, "Ext96") && WaveLists(false, "Monitor of Ext96"); }, 20000))
      << "the server does not list Ext96";
  TServerWindow w;
  ASSERT_TRUE(w.MeasuresTheTone(30000)) << "the window does not measure on the server's default: " << w.State();
  const std::string picked = ext.Listed(output);
  ASSERT_TRUE(w.Lists(output, picked));
  // Unloaded; the window's list (and the wave layer's last listing) still
  // has it.
  ext.Unload();
  ASSERT_TRUE(ServerUntil([&] { return !ext.OnServer(); }, 5000)) << "the server still has Ext96";
  ASSERT_TRUE(w.Lists(output, picked));

  kill(pid, SIGSTOP);
  const TGoOnAtEnd goOn{pid};
  ProcessEventsFor(1500);
  ASSERT_TRUE(w.Pick(output, picked));
  const auto pick = SteadyClock::now();
  // From the pick on: the list names it; no error box.  From 1 s after the
  // service goes on: no frame of the tone measured (the output's stream to
  // the default went with the pick, the input's capture of the default's
  // monitor too; what the service still held of the output's stream as it
  // stopped may play out as it goes on, and frames last a third of a
  // second); no stream of the side's that runs on the server's default
  // (TOnDefaultWatch, from the service's going on, its pactl runs off the
  // window's thread: the pick's open, which the service links there as it
  // goes on, is refused).
  std::string untrue;
  std::optional<SteadyClock::time_point> continued;
  std::optional<double> waitsAt;  // since the service went on
  const std::string waits = "Can't open audio device. - 6 - 6\nCannot open \"" + picked +
                            "\": no such device yet.\nThe choice takes effect as soon as the device answers.";
  std::unique_ptr<TOnDefaultWatch> onDefault;
  const auto look = [&] {
    if (w.Listed(output) != picked) NoteFirst(untrue, pick, "the list names \"" + w.Listed(output) + "\"");
    if (w.Box() != kNoBox) NoteFirst(untrue, pick, "the box reads: " + w.Box());
    if (!continued) return;
    if (w.LookAtFigures() && SecondsSince(*continued) >= 1.0) NoteFirst(untrue, pick, "the window measures the tone");
    if (!waitsAt && w.Patience() == waits) waitsAt = SecondsSince(*continued);
    if (waitsAt && w.Patience() != waits) NoteFirst(untrue, pick, "the patience box reads: " + w.Patience());
    if (const std::string runs = onDefault->Found(); !runs.empty())
      NoteFirst(untrue, pick, "the window's stream runs on the default: " + runs);
  };
  ASSERT_TRUE(WatchUntil([&] { return w.Patience() != kNoBox; }, 8000, look)) << "no patience box";
  GTEST_LOG_(INFO) << "while the service is stopped the patience box reads: " << w.Patience();

  kill(pid, SIGCONT);
  continued = SteadyClock::now();
  onDefault = std::make_unique<TOnDefaultWatch>(output);
  WatchUntil([&] { return waitsAt.has_value(); }, 5000, look);
  EXPECT_TRUE(waitsAt) << "the patience box reads: " << w.Patience();
  if (waitsAt)
    GTEST_LOG_(INFO) << "the pick said it waits for its device " << *waitsAt << " s after the service went on";
  w.SaveScreen("stopped-pick-pipewire-" + std::string(GetParam().Name) + "-waits");
  WatchUntil([] { return false; }, int(6000 - SecondsSince(*continued) * 1000), look);
  onDefault->Stop();
  look();
  EXPECT_EQ(untrue, "");
  GTEST_LOG_(INFO) << "before the load the window's " << (output ? "output" : "input")
                   << " was seen on the default for a moment " << onDefault->Seen()
                   << " times; now: " << WindowStreams(output).Text();

  // Loaded 6 s after the service went on: taken within 3 s.
  ASSERT_TRUE(ext.Load());
  const auto loaded = SteadyClock::now();
  untrue.clear();
  const auto named = [&] {
    if (w.Listed(output) != picked) NoteFirst(untrue, loaded, "the list names \"" + w.Listed(output) + "\"");
    if (w.Box() != kNoBox) NoteFirst(untrue, loaded, "the box reads: " + w.Box());
  };
  const bool taken = ServerUntil([&] { return WindowStreams(output).OneOn(ext.On(output)); }, 10000, named);
  const double takenAfter = SecondsSince(loaded);
  ASSERT_TRUE(taken) << "the window's stream: " << WindowStreams(output).Text()
                     << "; the patience box reads: " << w.Patience();
  GTEST_LOG_(INFO) << picked << " taken " << takenAfter << " s after it was loaded";
  EXPECT_LE(takenAfter, 3.0);
  EXPECT_TRUE(WatchUntil([&] { return w.Patience() == kNoBox; }, 1000, named)) << "the patience box stays";
  WatchUntil([] { return false; }, 1000, named);
  EXPECT_TRUE(WindowStreams(output).OneOn(ext.On(output))) << "the window's stream: " << WindowStreams(output).Text();
  EXPECT_EQ(untrue, "");
}

INSTANTIATE_TEST_SUITE_P(Sides, PipeWireStoppedPick, ::testing::ValuesIn(kSideCases), SideCaseName);

}  // namespace
}  // namespace kvtest
