// What both servers' window tests run (test_device_in_use_window.cpp on
// PulseAudio, test_pipewire_device_in_use_window.cpp on PipeWire's
// service), on the fixture's server, whose default sink is "loop" ("Korvelt
// loop") and default source its monitor:
// - a sink the window's side stands on is unloaded while in use (a USB card
//   unplugged): within 1 s of the server's acting on it (its moving a
//   plain client's stream on that sink) the box says it is not there and
//   what the side does meanwhile, the list keeps naming it, nothing of the
//   side runs on the server's default (no stream of the window's that runs
//   there, and the window does not measure its tone from it), and once the
//   sink is loaded again the side's stream runs on it within 3 s and the
//   box goes;
// - the user touches a control 2 s after the sink went (a rate, a width,
//   the same sink, the generator's switches and level): none ends the
//   wait without a word (ControlWhileTheSinkIsMissing);
// - another program moves the window's stream to another sink (pactl, as a
//   desktop's mixer): the list names that sink within 1 s, with no box,
//   and it is the side's own from then on: a rate picked on that side
//   reopens the stream there, not on the sink it was moved from.
#pragma once

#include "device_in_use_support.h"

#include <QCheckBox>

#include <algorithm>
#include <iterator>
#include <ostream>

namespace kvtest {

// The window's side that a case is about.
struct TSideCase {
  const char* Name;
  bool Output;  // the output's side (else the input's)
};
inline std::ostream& operator<<(std::ostream& AOut, const TSideCase& ACase) { return AOut << ACase.Name; }
inline const TSideCase kSideCases[] = {{"Output", true}, {"Input", false}};
inline std::string SideCaseName(const ::testing::TestParamInfo<TSideCase>& AInfo) { return AInfo.param.Name; }

// Which of the window's sides stand on the sink that goes; the others stay
// on the server's default: with the output alone on it the input hears the
// default's monitor, where the server would move the output; with the
// input alone on it the output plays the tone on the default, whose
// monitor the server would move the capture to.
struct TGoneCase {
  const char* Name;
  bool Output, Input;
};
inline std::ostream& operator<<(std::ostream& AOut, const TGoneCase& ACase) { return AOut << ACase.Name; }
inline const TGoneCase kGoneCases[] = {{"Output", true, false}, {"Input", false, true}, {"Both", true, true}};
inline std::string GoneCaseName(const ::testing::TestParamInfo<TGoneCase>& AInfo) { return AInfo.param.Name; }

// Ext48 unloaded under the sides of ACase, and loaded again 4 s later
// (within the device wait: nothing stands in for it yet).  Screenshots:
// korvelt-<AShot>-missing.png, and with both sides on it, -back.png.
inline void SinkGoneInUseAndBack(const TGoneCase& ACase, const std::string& AShot) {
  TTestSink ext("Ext48", 48000);
  ASSERT_TRUE(ext.Load()) << "pactl could not load a null sink";
  ASSERT_TRUE(
      ProcessEventsUntil([] { return WaveLists(true, "Ext48") && WaveLists(false, "Monitor of Ext48"); }, 20000))
      << "the server does not list Ext48";
  TServerWindow w;
  ASSERT_TRUE(w.MeasuresTheTone(30000)) << "the window does not measure on the server's default: " << w.State();
  std::vector<bool> sides;  // the sides on Ext48 (true: the output), the output first
  if (ACase.Output) sides.push_back(true);
  if (ACase.Input) sides.push_back(false);
  for (bool s : sides) ASSERT_TRUE(w.Pick(s, ext.Listed(s))) << "the window does not list " << ext.Listed(s);
  const auto on = [&](bool AOutput) {
    return (AOutput ? ACase.Output : ACase.Input) ? ext.On(AOutput) : DefaultOn(AOutput);
  };
  ASSERT_TRUE(
      ServerUntil([&] { return WindowStreams(true).OneOn(on(true)) && WindowStreams(false).OneOn(on(false)); }, 10000))
      << "the window's output: " << WindowStreams(true).Text() << "; input: " << WindowStreams(false).Text();
  if (ACase.Output && ACase.Input)
    ASSERT_TRUE(w.MeasuresTheTone()) << "nothing comes back through Ext48";
  else
    ASSERT_TRUE(w.HearsNoTone()) << "the window still measures its tone";
  ASSERT_EQ(w.Box(), kNoBox);
  std::string said;
  for (bool s : sides) said += (said.empty() ? "" : "\n\n") + MissingWords(s, ext.Listed(s));

  // A plain client's stream beside each side on Ext48: the server's own
  // time to move them once Ext48 goes.
  std::vector<std::unique_ptr<TServerMoveWatch>> watches;
  for (bool s : sides) watches.push_back(std::make_unique<TServerMoveWatch>(ext.On(s), s));
  ASSERT_TRUE(ProcessEventsUntil(
      [&] { return std::all_of(watches.begin(), watches.end(), [](const auto& AWatch) { return AWatch->Ready(); }); },
      10000))
      << "the plain clients' streams do not run on Ext48";

  // Unloaded.  Within 1 s of the server's moving the streams on Ext48 (the
  // plain client's beside each side; at once, unless the server is slow)
  // the box says so.  From then until it is loaded again: the lists name
  // it; the box, once it has said so, says so all along; no patience box;
  // no frame of the tone measured (with both sides on Ext48, from 1.5 s
  // on: the frames captured before the unload are measured by then; with
  // one side, where the window heard silence before, not at looks 1 s
  // apart: what the server lets through as it moves the stream is
  // measured for a moment, TToneSeen); and no stream of those
  // sides' that runs on the server's default (TOnDefaultWatch, whose
  // pactl runs keep off the window's thread).
  ext.Unload();
  const auto gone = SteadyClock::now();
  const double toneFrom = ACase.Output && ACase.Input ? 1.5 : 0.0;
  std::string untrue;
  std::optional<double> boxAt;
  std::unique_ptr<TOnDefaultWatch> onDefault[2];
  for (bool s : sides) onDefault[s] = std::make_unique<TOnDefaultWatch>(s);
  TToneSeen toneSeen;  // one side on Ext48: the moment the server's move lets through (TToneSeen)
  const auto look = [&] {
    for (bool s : sides)
      if (w.Listed(s) != ext.Listed(s)) NoteFirst(untrue, gone, "the list names \"" + w.Listed(s) + "\"");
    if (const bool tone = w.LookAtFigures() && SecondsSince(gone) >= toneFrom;
        toneFrom > 0 ? tone : toneSeen.Look(tone, SecondsSince(gone)))
      NoteFirst(untrue, gone, "the window measures the tone");
    const std::string box = w.Box();
    if (!boxAt && box == said)
      boxAt = SecondsSince(gone);
    else if (boxAt && box != said)
      NoteFirst(untrue, gone, "the box reads: " + box);
    if (w.Patience() != kNoBox) NoteFirst(untrue, gone, "a patience box: " + w.Patience());
    for (bool s : sides)
      if (const std::string runs = onDefault[s]->Found(); !runs.empty())
        NoteFirst(untrue, gone, std::string(s ? "the output" : "the input") + " runs on the default: " + runs);
  };
  WatchUntil([&] { return boxAt.has_value(); }, 5000, look);
  ASSERT_TRUE(boxAt) << "the box reads: " << w.Box();
  // The server's moves of the plain clients' streams, the latest (before
  // the unload's answer came back, when the server moved them as it
  // unloaded the sink).  A watch's own thread may hear of its move after
  // the window has said the sink is missing: on a loaded machine either
  // client may be the later.
  const auto moved = [](const auto& AWatch) { return AWatch->MovedAt().has_value(); };
  WatchUntil([&] { return std::all_of(watches.begin(), watches.end(), moved); }, 5000, look);
  double serverAt = -1e9;
  for (const auto& watch : watches) {
    const auto at = watch->MovedAt();
    ASSERT_TRUE(at) << "the server did not move the plain client's stream";
    serverAt = std::max(serverAt, std::chrono::duration<double>(*at - gone).count());
  }
  watches.clear();
  GTEST_LOG_(INFO) << "the box said it " << *boxAt << " s after the unload; the server moved the plain clients' "
                   << "streams " << serverAt << " s after it";
  EXPECT_LE(*boxAt, std::max(serverAt, 0.0) + 1.0);
  WatchUntil([] { return false; }, int(4000 - SecondsSince(gone) * 1000), look);
  for (bool s : sides) onDefault[s]->Stop();
  look();
  EXPECT_EQ(untrue, "");
  for (bool s : sides)
    GTEST_LOG_(INFO) << "meanwhile the window's " << (s ? "output" : "input")
                     << " was seen on the default for a moment " << onDefault[s]->Seen()
                     << " times; now: " << WindowStreams(s).Text();
  w.SaveScreen(AShot + "-missing");

  // Loaded again: the sides run on it within 3 s, the box goes.
  ASSERT_TRUE(ext.Load());
  const auto loaded = SteadyClock::now();
  untrue.clear();
  const auto named = [&] {
    for (bool s : sides)
      if (w.Listed(s) != ext.Listed(s)) NoteFirst(untrue, loaded, "the list names \"" + w.Listed(s) + "\"");
  };
  const bool taken = ServerUntil(
      [&] {
        for (bool s : sides)
          if (!WindowStreams(s).OneOn(ext.On(s))) return false;
        return true;
      },
      10000, named);
  const double takenAfter = SecondsSince(loaded);
  ASSERT_TRUE(taken) << "the window's output: " << WindowStreams(true).Text()
                     << "; input: " << WindowStreams(false).Text();
  const bool boxGone = WatchUntil([&] { return w.Box() == kNoBox; }, 5000, named);
  const double boxGoneAfter = SecondsSince(loaded);
  GTEST_LOG_(INFO) << "taken back " << takenAfter << " s after the load, the box gone " << boxGoneAfter
                   << " s after it";
  EXPECT_LE(takenAfter, 3.0);
  EXPECT_TRUE(boxGone) << "the box reads: " << w.Box();
  EXPECT_LE(boxGoneAfter, 3.0);
  EXPECT_EQ(w.Patience(), kNoBox);
  if (ACase.Output && ACase.Input) {
    EXPECT_TRUE(w.MeasuresTheTone()) << "nothing comes back through Ext48 again";
    w.SaveScreen(AShot + "-back");
  }
  EXPECT_EQ(untrue, "");
}

// PipeWire's session manager (WirePlumber) remembers where a stream of the
// window's was moved last (by application name and side) and links every
// stream of the window's opened on the default there while that sink
// exists: once a test has moved one, the window's next default stream
// would run on a sink of another test's that bears the name.  Forgotten
// again as WirePlumber forgets it: the move's target of the window's
// stream of the side (its node, in the session's metadata) set to none
// (the stream goes back to the default, and nothing is remembered).  True
// once the session's state no longer names a target for the window's
// streams of that side.
inline bool ForgetMoveTarget(bool AOutput) {
  const char* s = std::getenv("PULSE_SERVER");
  const std::string server = s ? s : "", suffix = "/pulse/native";
  if (server.rfind("unix:", 0) != 0 || server.size() <= 5 + suffix.size()) return false;
  const std::string dir = server.substr(5, server.size() - 5 - suffix.size());
  const QJsonDocument streams = QJsonDocument::fromJson(
      QByteArray::fromStdString(Pactl(AOutput ? "-f json list sink-inputs" : "-f json list source-outputs")));
  const QString ours = AOutput ? "Korvelt playback" : "Korvelt capture";
  for (const QJsonValue& v : streams.array()) {
    const QJsonObject props = v.toObject().value("properties").toObject();
    if (props.value("media.name").toString() != ours) continue;
    const std::string node = props.value("object.id").toString().toStdString();
    for (const char* key : {"target.object", "target.node"})
      if (std::system(("PIPEWIRE_RUNTIME_DIR='" + dir + "/xdg' timeout 10 pw-metadata -- " + node + " " + key +
                       " -1 Spa:Id >/dev/null 2>&1")
                          .c_str()) != 0)
        return false;
  }
  // WirePlumber writes its state a second after a change.
  const std::string remembered = std::string(AOutput ? "Output" : "Input") + "/Audio:application.name:Korvelt:target=";
  return ProcessEventsUntil(
      [&] {
        std::ifstream state(dir + "/state/wireplumber/restore-stream");
        const std::string text((std::istreambuf_iterator<char>(state)), std::istreambuf_iterator<char>());
        return text.find(remembered) == std::string::npos;
      },
      10000);
}

// The window's stream of a side on Ext48 moved to Ext96 by pactl, then a
// rate picked on that side (44100 Hz).  Screenshot: korvelt-<AShot>.png.
// AForget: the move is forgotten at the end (ForgetMoveTarget).
inline void MovedByAnotherProgram(bool AOutput, const std::string& AShot, bool AForget = false) {
  TTestSink from("Ext48", 48000), to("Ext96", 96000);
  ASSERT_TRUE(from.Load() && to.Load()) << "pactl could not load null sinks";
  ASSERT_TRUE(ProcessEventsUntil(
      [&] { return WaveLists(AOutput, from.Listed(AOutput)) && WaveLists(AOutput, to.Listed(AOutput)); }, 20000))
      << "the server does not list Ext48 and Ext96";
  TServerWindow w;
  ASSERT_TRUE(w.MeasuresTheTone(30000)) << "the window does not measure on the server's default: " << w.State();
  ASSERT_TRUE(w.Pick(AOutput, from.Listed(AOutput)));
  ASSERT_TRUE(ServerUntil([&] { return WindowStreams(AOutput).OneOn(from.On(AOutput)); }, 10000))
      << "the window's stream: " << WindowStreams(AOutput).Text();
  ASSERT_EQ(w.Box(), kNoBox);
  const TServerStreams before = WindowStreams(AOutput);
  ASSERT_EQ(before.Streams.size(), 1u);
  ASSERT_EQ(w.Listed(AOutput), from.Listed(AOutput));

  // Moved again while the server lists the very stream on Ext48 3 s after
  // the move (TWindowMixerMove).
  TWindowMixerMove mixer(AOutput, before.Streams[0].Index, from.On(AOutput), to.On(AOutput));
  ASSERT_TRUE(mixer.Move()) << "pactl could not move the window's stream";
  const auto moved = SteadyClock::now();
  // However the test ends, while the window's stream is there.
  struct TForget {
    bool Output, On;
    ~TForget() {
      if (On && !ForgetMoveTarget(Output)) ADD_FAILURE() << "the session still remembers where the stream was moved";
    }
  } forget{AOutput, AForget};
  // From the move on: no box, and once the list has named Ext96, it does
  // so all along.
  std::string untrue;
  bool followed = false;
  const auto look = [&] {
    if (w.Box() != kNoBox) NoteFirst(untrue, moved, "the box reads: " + w.Box());
    if (w.Patience() != kNoBox) NoteFirst(untrue, moved, "a patience box: " + w.Patience());
    if (followed && w.Listed(AOutput) != to.Listed(AOutput))
      NoteFirst(untrue, moved, "the list names \"" + w.Listed(AOutput) + "\"");
  };
  WatchUntil(
      [&] {
        if ((followed = w.Listed(AOutput) == to.Listed(AOutput))) return true;
        mixer.AgainIfLeft();
        return SecondsSince(mixer.At()) >= 5.0;
      },
      20000, look);
  const double followedAfter = SecondsSince(mixer.At());
  ASSERT_TRUE(followed) << "the stream moved: #" << before.Streams[0].Index << "; " << w.State();
  GTEST_LOG_(INFO) << "the list named " << to.Listed(AOutput) << " " << followedAfter << " s after the move";
  EXPECT_LE(followedAfter, 1.0);
  WatchUntil([] { return false; }, 1500, look);
  EXPECT_TRUE(WindowStreams(AOutput).OneOn(to.On(AOutput))) << "the window's stream: " << WindowStreams(AOutput).Text();
  w.SaveScreen(AShot);

  // A rate picked on that side: the stream opens again, on Ext96.
  QComboBox* rates = AOutput ? w.Form->cbAudioGenSampleRate : w.Form->cbAudioInSampleRate;
  const int index = rates->findText("44100 Hz");
  ASSERT_GE(index, 0);
  Choose(rates, index);
  const auto reopened = [&] {
    const TServerStreams s = WindowStreams(AOutput);
    return s.Streams.size() == 1 && s.Streams[0].Spec.find(" 44100Hz") != std::string::npos;
  };
  ASSERT_TRUE(ServerUntil(reopened, 10000, look)) << "the window's stream: " << WindowStreams(AOutput).Text();
  EXPECT_TRUE(WindowStreams(AOutput).OneOn(to.On(AOutput))) << "the window's stream: " << WindowStreams(AOutput).Text();
  WatchUntil([] { return false; }, 1500, look);
  EXPECT_TRUE(WindowStreams(AOutput).OneOn(to.On(AOutput))) << "the window's stream: " << WindowStreams(AOutput).Text();
  EXPECT_EQ(rates->currentText().toStdString(), "44100 Hz");
  EXPECT_EQ(untrue, "");
}

// What the user touches while the sink a side stands on is missing: a
// rate, a width, the same device picked again, or the generator's
// switches and its level (each moved and put back a moment later).
enum class TMissingControl { Rate, Width, SameDevice, Switches };
struct TMissingPickCase {
  const char* Name;
  bool Output;
  TMissingControl Control;
  bool InPlace = false;  // touched once the default stands in
};
inline std::ostream& operator<<(std::ostream& AOut, const TMissingPickCase& ACase) { return AOut << ACase.Name; }
inline const TMissingPickCase kMissingPickCases[] = {
    {"OutputRate", true, TMissingControl::Rate},         {"OutputWidth", true, TMissingControl::Width},
    {"OutputSameDevice", true, TMissingControl::SameDevice}, {"OutputSwitches", true, TMissingControl::Switches},
    {"InputRate", false, TMissingControl::Rate},         {"InputWidth", false, TMissingControl::Width},
    {"InputSameDevice", false, TMissingControl::SameDevice}, {"InputSwitches", false, TMissingControl::Switches},
    {"OutputRateInPlace", true, TMissingControl::Rate, true},
    {"OutputSameDeviceInPlace", true, TMissingControl::SameDevice, true},
    {"InputRateInPlace", false, TMissingControl::Rate, true},
    {"InputSameDeviceInPlace", false, TMissingControl::SameDevice, true}};
inline std::string MissingPickCaseName(const ::testing::TestParamInfo<TMissingPickCase>& AInfo) {
  return AInfo.param.Name;
}

// The case's side on Ext48, which is unloaded; 2 s later the user touches
// the case's control; the window's device wait is 5 s (its words say so).
// Until the wait is over: the box keeps its words, the list names Ext48,
// nothing of the side runs on the server's default (no stream of the
// side's seen there at looks 1 s apart, and the window does not measure
// its tone at looks 1 s apart: TToneSeen); then, counted from the unload (not from the control), the
// default stands in at the side's format as it is now (the server's
// sample format of the stream), named by the box and the list; and
// Ext48 loaded again runs the side's stream at that format within 3 s, the
// box gone.  A case InPlace touches the control once the default stands
// in: for a second and a half after, the box keeps its words and the list
// names the default.  Screenshot (the rate's cases):
// korvelt-<AShot>-in-place.png.
inline void ControlWhileTheSinkIsMissing(const TMissingPickCase& ACase, const std::string& AShot) {
  constexpr int kWaitSeconds = 5;
  constexpr double kTouchedAt = 2.0;
  const bool output = ACase.Output;
  TTestSink ext("Ext48", 48000);
  ASSERT_TRUE(ext.Load()) << "pactl could not load a null sink";
  ASSERT_TRUE(ProcessEventsUntil([&] { return WaveLists(output, ext.Listed(output)); }, 20000))
      << "the server does not list Ext48";
  TServerWindow w;
  w.Form->ALAudioOut1->SetDeviceWait(kWaitSeconds * 1000);
  w.Form->ALAudioIn1->SetDeviceWait(kWaitSeconds * 1000);
  ASSERT_TRUE(w.MeasuresTheTone(30000)) << "the window does not measure on the server's default: " << w.State();
  ASSERT_TRUE(w.Pick(output, ext.Listed(output)));
  ASSERT_TRUE(ServerUntil([&] { return WindowStreams(output).OneOn(ext.On(output)); }, 10000))
      << "the window's stream: " << WindowStreams(output).Text();
  ASSERT_TRUE(w.HearsNoTone()) << "the window still measures its tone";
  ASSERT_EQ(w.Box(), kNoBox);
  QComboBox* rates = output ? w.Form->cbAudioGenSampleRate : w.Form->cbAudioInSampleRate;
  QComboBox* widths = output ? w.Form->cbAudioGenBits : w.Form->cbAudioInBits;
  const bool rate = ACase.Control == TMissingControl::Rate, width = ACase.Control == TMissingControl::Width;
  // The stream's format once the control is touched, as the server says it.
  const std::string spec = std::string(width ? "s24le" : "s16le") + " 2ch " + (rate ? "44100" : "48000") + "Hz";
  const auto touch = [&] {
    switch (ACase.Control) {
      case TMissingControl::Rate: Choose(rates, rates->findText("44100 Hz")); break;
      case TMissingControl::Width: Choose(widths, widths->findText("24 bits")); break;
      case TMissingControl::SameDevice: ASSERT_TRUE(w.Pick(output, ext.Listed(output))); break;
      case TMissingControl::Switches: {
        QCheckBox* tone = w.Form->cbAudioGenSinusEnabled;
        QCheckBox* noise = w.Form->cbAudioGenRandomEnabled;
        TKvTrackBar* level = w.Form->tbAudioOutLevel;
        const int was = level->Position();
        tone->setChecked(false);
        ProcessEventsFor(300);
        tone->setChecked(true);
        noise->setChecked(true);
        ProcessEventsFor(300);
        noise->setChecked(false);
        level->SetPosition(was * 2);
        ProcessEventsFor(300);
        level->SetPosition(was);
        break;
      }
    }
  };
  const std::string missing = MissingWords(output, ext.Listed(output), kWaitSeconds);
  const std::string inPlace = InPlaceWords(ext.Listed(output), DefaultListed(output));

  ext.Unload();
  const auto gone = SteadyClock::now();
  ASSERT_TRUE(WatchUntil([&] { return w.Box() == missing; }, 5000, [] {})) << "the box reads: " << w.Box();
  if (ACase.InPlace) {
    ASSERT_TRUE(WatchUntil([&] { return w.Box() == inPlace && w.Listed(output) == DefaultListed(output); },
                           (kWaitSeconds + 3) * 1000, [] {}))
        << "the box reads: " << w.Box();
    touch();
    const auto touched = SteadyClock::now();
    std::string untrue;
    WatchUntil([] { return false; }, 1500, [&] {
      if (w.Box() != inPlace) NoteFirst(untrue, touched, "the box reads: " + w.Box());
      if (SecondsSince(touched) >= 0.3 && w.Listed(output) != DefaultListed(output))
        NoteFirst(untrue, touched, "the list names \"" + w.Listed(output) + "\"");
      if (w.Patience() != kNoBox) NoteFirst(untrue, touched, "a patience box: " + w.Patience());
    });
    EXPECT_EQ(untrue, "");
  }
  std::string untrue;
  bool touched = false;
  // Its pactl runs keep off the window's thread, whose timers count the wait.
  std::unique_ptr<TOnDefaultWatch> onDefault;
  if (!ACase.InPlace) onDefault = std::make_unique<TOnDefaultWatch>(output);
  TToneSeen toneSeen;  // the moment the server's move lets through (TToneSeen)
  const auto look = [&] {
    if (!touched && SecondsSince(gone) >= kTouchedAt) {
      touched = true;
      touch();
    }
    // What shows, then when: a look that ends past the wait (the machine
    // held the window up meanwhile) is not taken.
    const std::string listed = w.Listed(output), box = w.Box(), patience = w.Patience();
    const bool tone = w.LookAtFigures();
    const std::string runs = onDefault->Found();
    if (SecondsSince(gone) >= kWaitSeconds - 0.3) return;
    if (listed != ext.Listed(output)) NoteFirst(untrue, gone, "the list names \"" + listed + "\"");
    if (box != missing) NoteFirst(untrue, gone, "the box reads: " + box);
    if (patience != kNoBox) NoteFirst(untrue, gone, "a patience box: " + patience);
    if (toneSeen.Look(tone, SecondsSince(gone))) NoteFirst(untrue, gone, "the window measures the tone");
    if (!runs.empty()) NoteFirst(untrue, gone, "the side runs on the default: " + runs);
  };
  if (!ACase.InPlace) {
    WatchUntil([] { return false; }, int((kWaitSeconds - 0.3 - SecondsSince(gone)) * 1000), look);
    onDefault->Stop();
    EXPECT_EQ(untrue, "");
    EXPECT_TRUE(touched);
    // The default stands in, the wait counted from the unload.
    ASSERT_TRUE(WatchUntil([&] { return w.Box() != missing; }, 10000, [] {})) << "the box still reads: " << w.Box();
    const double standIn = SecondsSince(gone);
    GTEST_LOG_(INFO) << "the default stood in " << standIn << " s after the unload";
    EXPECT_GE(standIn, double(kWaitSeconds));
    // The try after the count is full comes a second after the one before
    // at most; a wait counted from the control would end 2 s later.
    EXPECT_LE(standIn, kWaitSeconds + 1.7);
  }
  EXPECT_EQ(rates->currentText().toStdString(), rate ? "44100 Hz" : "48000 Hz");
  EXPECT_EQ(widths->currentText().toStdString(), width ? "24 bits" : "16 bits");
  EXPECT_EQ(w.Box(), inPlace);
  EXPECT_TRUE(ServerUntil(
      [&] {
        const TServerStreams st = WindowStreams(output);
        return st.OneOn(DefaultOn(output)) && st.Streams[0].Spec == spec && w.Listed(output) == DefaultListed(output);
      },
      3000))
      << "the window's stream: " << WindowStreams(output).Text() << " (" << spec << " expected); the list names \""
      << w.Listed(output) << "\"";
  EXPECT_EQ(w.Box(), inPlace);
  if (rate) w.SaveScreen(AShot + "-in-place");

  // Loaded again: taken back within 3 s, at that format.
  ASSERT_TRUE(ext.Load());
  const auto loaded = SteadyClock::now();
  const bool taken = ServerUntil(
      [&] {
        const TServerStreams st = WindowStreams(output);
        return st.OneOn(ext.On(output)) && st.Streams[0].Spec == spec;
      },
      10000);
  const double takenAfter = SecondsSince(loaded);
  ASSERT_TRUE(taken) << "the window's stream: " << WindowStreams(output).Text() << " (" << spec << " expected)";
  GTEST_LOG_(INFO) << "taken back " << takenAfter << " s after the load";
  EXPECT_LE(takenAfter, 3.0);
  EXPECT_TRUE(WatchUntil([&] { return w.Box() == kNoBox && w.Listed(output) == ext.Listed(output); }, 3000, [] {}))
      << "the box reads: " << w.Box() << "; the list names \"" << w.Listed(output) << "\"";
  EXPECT_EQ(w.Patience(), kNoBox);
}

}  // namespace kvtest
