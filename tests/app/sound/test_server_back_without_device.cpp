// The window on a PulseAudio daemon of the test's own (OwnServer) that is
// killed while a side stands on a sink loaded for the test (Ext96), and
// started again 2 s later without it, as a desktop restarts a server whose
// configuration no longer has that card:
// - within 1 s of the daemon answering the box says the sink is not there
//   and what the side does meanwhile; the list names it; nothing of the
//   side plays or records anywhere (no stream of the window's for that side
//   on the server, and the window does not measure the tone the default
//   carries);
// - once the daemon has answered without it for the device wait (10 s; no
//   sooner than 10 s after the daemon was started, no later than 10 s and
//   the side's try interval, 1 s, after it first answered, with 1.5 s more
//   for a loaded machine), the server's default stands in: the box says
//   so, naming it, the list names it, the side's stream runs on it and the
//   window measures its tone through it;
// - the sink loaded again is taken back within 3 s, and the box goes.
// Screenshots: build/tests/app/korvelt-server-back-without-device-<side>-missing.png
// and -in-place.png.
#include "device_in_use_cases.h"

namespace kvtest {
namespace {

class ServerBackWithoutDevice : public ::testing::TestWithParam<TSideCase> {};

TEST_P(ServerBackWithoutDevice, TheSinkIsMissingForTheDeviceWaitThenTheDefaultStandsInUntilItIsLoaded) {
  if (!std::getenv("PULSE_SERVER")) GTEST_SKIP() << "PULSE_SERVER is not set: no sound server fixture";
  const bool output = GetParam().Output;
  const std::string shot = "server-back-without-device-" + std::string(GetParam().Name);
  OwnServer server;
  ASSERT_TRUE(server.Ok) << "the test's daemon did not start";
  TTestSink ext("Ext96", 96000);
  ASSERT_TRUE(ext.Load()) << "pactl could not load a null sink";
  const std::string own = ext.Listed(output);
  ASSERT_TRUE(ProcessEventsUntil([&] { return WaveLists(output, own); }, 20000)) << "the daemon does not list " << own;
  TServerWindow w;
  ASSERT_TRUE(w.MeasuresTheTone(30000)) << "the window does not measure on the daemon's default: " << w.State();
  ASSERT_TRUE(w.Pick(output, own));
  ASSERT_TRUE(ServerUntil([&] { return WindowStreams(output).OneOn(ext.On(output)); }, 10000))
      << "the window's stream: " << WindowStreams(output).Text();
  ASSERT_EQ(w.Box(), kNoBox);

  // Killed; gone for 2 s: the list names the sink, and nothing is said (the
  // sink is not known gone while no server answers).
  const pid_t pid = server.Pid();
  ASSERT_GT(pid, 0);
  kill(pid, SIGKILL);
  ext.Module.clear();  // gone with its daemon
  const auto killed = SteadyClock::now();
  std::string untrue;
  const auto gone = [&] {
    if (w.Listed(output) != own) NoteFirst(untrue, killed, "the list names \"" + w.Listed(output) + "\"");
    if (w.Box() != kNoBox) NoteFirst(untrue, killed, "the box reads: " + w.Box());
  };
  WatchUntil([] { return false; }, 2000, gone);
  EXPECT_EQ(untrue, "") << "while no daemon runs";

  // Started again, without the sink.  The count of the device wait starts
  // no sooner than the daemon does: until 10 s after its start the side
  // runs on nothing (no stream of the window's for it, no tone measured).
  const auto starting = SteadyClock::now();
  ASSERT_EQ(server.Run("start"), 0);
  ASSERT_TRUE(ProcessEventsUntil([&] { return server.Pactl("info") == 0; }, 20000)) << "the daemon does not answer";
  const auto answered = SteadyClock::now();
  const double startup = std::chrono::duration<double>(answered - starting).count();
  const std::string missing = MissingWords(output, own), inPlace = InPlaceWords(own, DefaultListed(output));
  untrue.clear();
  std::optional<double> boxAt, inPlaceAt;  // since the daemon answered
  TPaced paced(200);
  const auto look = [&] {
    const std::string box = w.Box();
    const bool early = SecondsSince(starting) < 10.0;
    if (!boxAt && box == missing) boxAt = SecondsSince(answered);
    if (!inPlaceAt && box == inPlace) inPlaceAt = SecondsSince(answered);
    if (inPlaceAt) return;
    if (w.Listed(output) != own) NoteFirst(untrue, answered, "the list names \"" + w.Listed(output) + "\"");
    if (boxAt && box != missing) NoteFirst(untrue, answered, "the box reads: " + box);
    if (w.LookAtFigures() && early) NoteFirst(untrue, answered, "the window measures the tone");
    if (early && (boxAt || SecondsSince(answered) >= 1.0) && paced.Due())
      if (const TServerStreams st = WindowStreams(output); !st.Streams.empty())
        NoteFirst(untrue, answered, "the window's stream runs: " + st.Text());
  };
  WatchUntil([&] { return boxAt.has_value(); }, 5000, look);
  ASSERT_TRUE(boxAt) << "the box reads: " << w.Box();
  GTEST_LOG_(INFO) << "the daemon answered " << startup << " s after it was started; the box said " << own
                   << " is not there " << *boxAt << " s after that";
  EXPECT_LE(*boxAt, 1.0);
  w.SaveScreen(shot + "-missing");
  WatchUntil([&] { return inPlaceAt.has_value(); }, 20000, look);
  EXPECT_EQ(untrue, "") << "before the default stood in";
  ASSERT_TRUE(inPlaceAt) << "the box reads: " << w.Box();
  GTEST_LOG_(INFO) << "the default stood in " << *inPlaceAt << " s after the daemon answered, " << *inPlaceAt + startup
                   << " s after it was started";
  EXPECT_GE(*inPlaceAt + startup, 10.0);
  EXPECT_LE(*inPlaceAt, 10.0 + 1.0 + 1.5);

  // The default stands in: the list names it, the stream runs on it, the
  // window measures the tone through it; the box stays.
  untrue.clear();
  const auto standing = SteadyClock::now();
  const auto stands = [&] {
    if (w.Box() != inPlace) NoteFirst(untrue, standing, "the box reads: " + w.Box());
  };
  EXPECT_TRUE(WatchUntil([&] { return w.Listed(output) == DefaultListed(output); }, 1000, stands))
      << "the list names \"" << w.Listed(output) << "\"";
  EXPECT_TRUE(ServerUntil([&] { return WindowStreams(output).OneOn(DefaultOn(output)); }, 2000, stands))
      << "the window's stream: " << WindowStreams(output).Text();
  EXPECT_TRUE(w.MeasuresTheTone()) << "nothing comes back through the default";
  stands();
  EXPECT_EQ(untrue, "");
  w.SaveScreen(shot + "-in-place");

  // Loaded again: taken back within 3 s, the box goes.
  ASSERT_TRUE(ext.Load());
  const auto loaded = SteadyClock::now();
  const bool taken = ServerUntil([&] { return WindowStreams(output).OneOn(ext.On(output)); }, 10000);
  const double takenAfter = SecondsSince(loaded);
  ASSERT_TRUE(taken) << "the window's stream: " << WindowStreams(output).Text();
  const bool boxGone = ProcessEventsUntil([&] { return w.Box() == kNoBox; }, 5000);
  const double boxGoneAfter = SecondsSince(loaded);
  GTEST_LOG_(INFO) << own << " taken back " << takenAfter << " s after it was loaded, the box gone " << boxGoneAfter
                   << " s after it";
  EXPECT_LE(takenAfter, 3.0);
  EXPECT_TRUE(boxGone) << "the box reads: " << w.Box();
  EXPECT_LE(boxGoneAfter, 3.0);
  EXPECT_TRUE(ProcessEventsUntil([&] { return w.Listed(output) == own; }, 1000))
      << "the list names \"" << w.Listed(output) << "\"";
}

INSTANTIATE_TEST_SUITE_P(Sides, ServerBackWithoutDevice, ::testing::ValuesIn(kSideCases), SideCaseName);

}  // namespace
}  // namespace kvtest
