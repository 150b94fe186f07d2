// The window on a real sound server (PulseAudio, or PipeWire's PulseAudio
// service) whose device in use goes, comes back or is moved by another
// program: null sinks of the test's own loaded with pactl, what the server
// says of the window's streams (pactl's JSON: which sink or source each runs
// on, in which format), and what the window shows the user (its boxes, its
// lists, whether it measures its own tone), looked at as the test waits.
//
// The window's streams are told from the test's own by their names: the
// wave layer names its streams "Korvelt playback" and "Korvelt capture".
#pragma once

#include "../gui/window_test_support.h"
#include "sound_server_support.h"

#include <signal.h>
#include <stdio.h>
#include <sys/types.h>

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMessageBox>
#include <QPainter>
#include <QScreen>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "devices/ALAudioIn.h"
#include "devices/ALAudioOut.h"
#include "devices/wave/WaveApi.h"

namespace kvtest {

using SteadyClock = std::chrono::steady_clock;

inline double SecondsSince(SteadyClock::time_point AStart) {
  return std::chrono::duration<double>(SteadyClock::now() - AStart).count();
}

// What pactl prints for AArgs on the server PULSE_SERVER names (empty when
// it fails).
inline std::string Pactl(const std::string& AArgs) {
  std::string out;
  FILE* p = popen(("pactl " + AArgs + " 2>/dev/null").c_str(), "r");
  if (!p) return out;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  return pclose(p) == 0 ? out : std::string();
}

// Whether pactl did what AArgs asks (its exit status).
inline bool PactlDoes(const std::string& AArgs) {
  return std::system(("pactl " + AArgs + " >/dev/null 2>&1").c_str()) == 0;
}

// A null sink of the test's own ("Ext48": sink ext48, its monitor
// ext48.monitor, "Monitor of Ext48" in the lists), unloaded when it goes.
class TTestSink {
public:
  TTestSink(std::string ADescription, uint32_t ARate) : Description(std::move(ADescription)), Rate(ARate) {
    for (char c : Description) Address += char(std::tolower(static_cast<unsigned char>(c)));
  }
  ~TTestSink() { Unload(); }
  TTestSink(const TTestSink&) = delete;
  TTestSink& operator=(const TTestSink&) = delete;
  bool Load() {
    Module = Pactl("load-module module-null-sink sink_name=" + Address + " rate=" + std::to_string(Rate) +
                   " \"sink_properties=device.description='" + Description + "'\"");
    while (!Module.empty() && (Module.back() == '\n' || Module.back() == ' ')) Module.pop_back();
    return !Module.empty();
  }
  void Unload() {
    if (Module.empty()) return;
    Pactl("unload-module " + Module);
    Module.clear();
  }
  // Its name on the server for a side: the sink, or its monitor.
  std::string On(bool AOutput) const { return AOutput ? Address : Address + ".monitor"; }
  // Its name in the window's list of a side.
  std::string Listed(bool AOutput) const { return AOutput ? Description : "Monitor of " + Description; }
  // The server lists it.
  bool OnServer() const { return Pactl("list short sinks").find(Address + "\t") != std::string::npos; }

  std::string Description, Address, Module;
  uint32_t Rate;
};

// The wave layer lists AName among a side's devices (listed afresh).
inline bool WaveLists(bool AOutput, const std::string& AName) {
  const std::u16string name(AName.begin(), AName.end());  // the test's names are ASCII
  const wave::UINT count = AOutput ? wave::waveOutGetNumDevs() : wave::waveInGetNumDevs();
  for (wave::UINT i = 0; i < count; ++i) {
    if (AOutput) {
      wave::WAVEOUTCAPSW caps{};
      if (wave::waveOutGetDevCapsW(i, &caps, sizeof caps) == wave::MMSYSERR_NOERROR && caps.szPname == name)
        return true;
    } else {
      wave::WAVEINCAPSW caps{};
      if (wave::waveInGetDevCapsW(i, &caps, sizeof caps) == wave::MMSYSERR_NOERROR && caps.szPname == name) return true;
    }
  }
  return false;
}

// One of the window's streams as the server lists it: its number, the sink
// (or source) it runs on by the server's name ("#<n>" for a number the
// server does not list), and its format ("s16le 2ch 48000Hz").
struct TServerStream {
  int Index = -1;
  std::string On, Spec;
};
// The window's streams of a side (its playback streams, or its capture
// streams); Answered false when pactl did not answer.
struct TServerStreams {
  bool Answered = false;
  std::vector<TServerStream> Streams;
  // Whether one of them runs on AOn.
  bool AnyOn(const std::string& AOn) const {
    for (const TServerStream& s : Streams)
      if (s.On == AOn) return true;
    return false;
  }
  // Exactly one, on AOn.
  bool OneOn(const std::string& AOn) const { return Streams.size() == 1 && Streams[0].On == AOn; }
  std::string Text() const {
    if (!Answered) return "(pactl did not answer)";
    if (Streams.empty()) return "none";
    std::string t;
    for (const TServerStream& s : Streams)
      t += (t.empty() ? "" : ", ") + ("#" + std::to_string(s.Index)) + " on " + s.On + " (" + s.Spec + ")";
    return t;
  }
};

inline TServerStreams WindowStreams(bool AOutput) {
  TServerStreams r;
  const QJsonDocument streams = QJsonDocument::fromJson(
      QByteArray::fromStdString(Pactl(AOutput ? "-f json list sink-inputs" : "-f json list source-outputs")));
  const QJsonDocument devices = QJsonDocument::fromJson(
      QByteArray::fromStdString(Pactl(AOutput ? "-f json list short sinks" : "-f json list short sources")));
  if (!streams.isArray() || !devices.isArray()) return r;
  r.Answered = true;
  std::map<qint64, std::string> names;
  for (const QJsonValue& d : devices.array())
    names[d.toObject().value("index").toInteger()] = d.toObject().value("name").toString().toStdString();
  const QString ours = AOutput ? "Korvelt playback" : "Korvelt capture";
  for (const QJsonValue& v : streams.array()) {
    const QJsonObject s = v.toObject();
    if (s.value("properties").toObject().value("media.name").toString() != ours) continue;
    const qint64 on = s.value(AOutput ? "sink" : "source").toInteger(-1);
    TServerStream t;
    t.Index = int(s.value("index").toInteger(-1));
    t.On = names.count(on) ? names[on] : "#" + std::to_string(on);
    t.Spec = s.value("sample_specification").toString().toStdString();
    r.Streams.push_back(t);
  }
  return r;
}

// The server's default device of a side, by its server name and as the
// window's list names it (the fixtures' null sink "loop").
inline std::string DefaultOn(bool AOutput) { return AOutput ? "loop" : "loop.monitor"; }
inline std::string DefaultListed(bool AOutput) { return AOutput ? "Korvelt loop" : "Monitor of Korvelt loop"; }

// The window's streams of a side on the server's default, looked at now
// and then: one seen there at looks 1 s apart or more runs there.  A
// stream seen there at one look may be an open the window refuses: PipeWire's
// session links a stream opened on a sink it lacks to its default, and the
// window's open closes it as soon as the server has said the sink is not
// there (a tenth of a second or so); such a stream plays nothing and records
// nothing of the window's.
class TOnDefault {
public:
  explicit TOnDefault(bool AOutput) : FOutput(AOutput) {}
  // Looks once: what runs on the default (empty: nothing).
  std::string Look() {
    const TServerStreams st = WindowStreams(FOutput);
    const auto now = SteadyClock::now();
    for (const TServerStream& s : st.Streams) {
      if (s.On != DefaultOn(FOutput)) continue;
      const auto [at, fresh] = FFirst.try_emplace(s.Index, now);
      Seen += fresh;
      if (now - at->second >= std::chrono::seconds(1)) return st.Text();
    }
    return {};
  }
  // Streams seen on the default, at one look or more.
  int Seen = 0;

private:
  const bool FOutput;
  std::map<int, SteadyClock::time_point> FFirst;
};

// Whether the window measures its tone at looks 1 s apart or more.  As a
// device goes, the server moves a stream of ours to its default before it
// tells of the move, and what it mixes or captures there meanwhile (up to
// 2048 frames at 48 kHz; docs/sound-devices.md) reaches the window's input
// and is measured for a moment: that is the server's, not a tone of ours
// that runs on the default.
class TToneSeen {
public:
  // A look at ASeconds: whether the window measures the tone now.
  bool Look(bool ATone, double ASeconds) {
    if (!ATone) return false;
    if (!FFirst) FFirst = ASeconds;
    return ASeconds - *FFirst >= 1.0;
  }

private:
  std::optional<double> FFirst;
};

// The same looks, every 200 ms from a thread of their own until Stop: each
// look runs pactl twice, a tenth of a second or more on a loaded machine,
// and on the window's thread those runs would hold up what the window does
// meanwhile (the box a test times among it).
class TOnDefaultWatch {
public:
  explicit TOnDefaultWatch(bool AOutput) : FOn(AOutput), FThread([this] { Run(); }) {}
  ~TOnDefaultWatch() { Stop(); }
  TOnDefaultWatch(const TOnDefaultWatch&) = delete;
  TOnDefaultWatch& operator=(const TOnDefaultWatch&) = delete;
  // What the first look that found one saw running on the default (empty:
  // nothing so far).
  std::string Found() const {
    std::lock_guard<std::mutex> lock(FMutex);
    return FFound;
  }
  // Streams seen on the default, at one look or more.
  int Seen() const {
    std::lock_guard<std::mutex> lock(FMutex);
    return FSeen;
  }
  // The looks end (the one under way first).
  void Stop() {
    {
      std::lock_guard<std::mutex> lock(FMutex);
      FStop = true;
    }
    FWake.notify_all();
    if (FThread.joinable()) FThread.join();
  }

private:
  void Run() {
    std::unique_lock<std::mutex> lock(FMutex);
    while (!FStop) {
      lock.unlock();
      const std::string runs = FOn.Look();
      const int seen = FOn.Seen;
      lock.lock();
      FSeen = seen;
      if (FFound.empty()) FFound = runs;
      FWake.wait_for(lock, std::chrono::milliseconds(200), [this] { return FStop; });
    }
  }

  TOnDefault FOn;
  mutable std::mutex FMutex;
  std::condition_variable FWake;
  bool FStop = false;
  std::string FFound;
  int FSeen = 0;
  std::thread FThread;  // last: it starts once the rest is made
};

// A plain client's stream on a device of the server, beside the window (a
// libpulse playback stream of the sink named, or record stream of the
// source, on a main loop of its own thread), which notes when the server
// first moves it elsewhere or ends it: the server's own time to act on a
// device that went (PipeWire's session manager relinks the streams of a
// sink removed, a plain ordinary process), which every client shares.
class TServerMoveWatch {
public:
  TServerMoveWatch(const std::string& ADevice, bool AOutput)
      : FDevice(ADevice), FOutput(AOutput), FThread([this] { Main(); }) {}
  ~TServerMoveWatch() {
    FStop = true;
    if (pa_mainloop* m = FLoop.load()) pa_mainloop_wakeup(m);
    FThread.join();
  }
  TServerMoveWatch(const TServerMoveWatch&) = delete;
  TServerMoveWatch& operator=(const TServerMoveWatch&) = delete;

  // Its stream runs on the device.
  bool Ready() const { return FReady.load(); }
  // When the server first moved or ended it.
  std::optional<SteadyClock::time_point> MovedAt() const {
    std::lock_guard<std::mutex> g(FMutex);
    return FMovedAt;
  }

private:
  void Main() {
    pa_mainloop* loop = pa_mainloop_new();
    pa_context* context = pa_context_new(pa_mainloop_get_api(loop), "Korvelt test move watch");
    pa_stream* stream = nullptr;
    FLoop = loop;
    bool failed = pa_context_connect(context, nullptr, PA_CONTEXT_NOFLAGS, nullptr) < 0;
    while (!FStop && !failed) {
      if (pa_mainloop_iterate(loop, 1, nullptr) < 0) break;
      const pa_context_state_t cs = pa_context_get_state(context);
      failed = !PA_CONTEXT_IS_GOOD(cs);
      if (cs == PA_CONTEXT_READY && !stream) {
        const pa_sample_spec spec{PA_SAMPLE_S16LE, 48000, 2};
        stream = pa_stream_new(context, "Korvelt test move watch", &spec, nullptr);
        if (!stream) break;
        pa_stream_set_moved_callback(
            stream, [](pa_stream*, void* AThis) { static_cast<TServerMoveWatch*>(AThis)->Moved(); }, this);
        pa_stream_set_state_callback(
            stream,
            [](pa_stream* AStream, void* AThis) {
              auto* self = static_cast<TServerMoveWatch*>(AThis);
              const pa_stream_state_t st = pa_stream_get_state(AStream);
              if (st == PA_STREAM_READY) self->FReady = true;
              if ((st == PA_STREAM_FAILED || st == PA_STREAM_TERMINATED) && self->FReady) self->Moved();
            },
            this);
        const int r =
            FOutput ? pa_stream_connect_playback(stream, FDevice.c_str(), nullptr, PA_STREAM_NOFLAGS, nullptr, nullptr)
                    : pa_stream_connect_record(stream, FDevice.c_str(), nullptr, PA_STREAM_NOFLAGS);
        if (r < 0) break;
      }
    }
    FLoop = nullptr;
    if (stream) {
      pa_stream_disconnect(stream);
      pa_stream_unref(stream);
    }
    pa_context_disconnect(context);
    pa_context_unref(context);
    pa_mainloop_free(loop);
  }
  void Moved() {
    std::lock_guard<std::mutex> g(FMutex);
    if (!FMovedAt) FMovedAt = SteadyClock::now();
  }

  const std::string FDevice;
  const bool FOutput;
  std::atomic<pa_mainloop*> FLoop{nullptr};
  std::atomic<bool> FStop{false}, FReady{false};
  mutable std::mutex FMutex;
  std::optional<SteadyClock::time_point> FMovedAt;
  std::thread FThread;  // last: starts once the rest is set
};

// The box words of a side whose device went while in use (AOwn as the
// side's list names it), and of the device standing in for it (AInPlace).
inline std::string MissingWords(bool AOutput, const std::string& AOwn, int AWaitSeconds = 10) {
  const std::string wait = std::to_string(AWaitSeconds);
  return AOutput ? "\"" + AOwn + "\" is not there.\nThe window plays nothing until it is back, or for " + wait +
                       " s: then the default output device plays in its place until it is back."
                 : "\"" + AOwn + "\" is not there.\nThe window records nothing until it is back, or for " + wait +
                       " s: then the default input device records in its place until it is back.";
}
inline std::string InPlaceWords(const std::string& AOwn, const std::string& AInPlace) {
  return "\"" + AOwn + "\" is not there.\nThe window uses \"" + AInPlace + "\" in its place until it is back.";
}

// The window, on the server PULSE_SERVER names, without a reporter (the
// user reads its boxes), and what it shows.
class TServerWindow {
public:
  TServerWindow() : Form(std::make_unique<TfmMain>()) { Form->show(); }
  ~TServerWindow() {
    Form.reset();
    DrainMainThreadCalls();
  }
  TServerWindow(const TServerWindow&) = delete;
  TServerWindow& operator=(const TServerWindow&) = delete;

  QComboBox* List(bool AOutput) const { return AOutput ? Form->lstAudioOutDevices : Form->lstAudioInDevices; }
  std::string Listed(bool AOutput) const { return List(AOutput)->currentText().toStdString(); }
  std::string Box() const { return BoxReads(Form->ErrorBox()); }
  std::string Patience() const { return BoxReads(Form->PatienceBox()); }
  // Picks the list entry AName, as the user does; false when the list lacks it.
  bool Pick(bool AOutput, const std::string& AName) {
    const int index = List(AOutput)->findText(QString::fromStdString(AName));
    if (index < 0) return false;
    Choose(List(AOutput), index);
    return true;
  }
  bool Lists(bool AOutput, const std::string& AName) const {
    return List(AOutput)->findText(QString::fromStdString(AName)) >= 0;
  }

  // Whether a figure computed since the last look reads the window's tone
  // (its fundamental within 0.5 dB of kToneDb).
  bool LookAtFigures() {
    const TfmMain::TFigures f = Form->LastFigures(0);
    if (f.Count == FSeen) return false;
    FSeen = f.Count;
    return std::fabs(f.Fundamental - kToneDb) < 0.5;
  }
  // The window measures its tone afresh: two frames in a row read it.
  bool MeasuresTheTone(int AMilliseconds = 20000) {
    LookAtFigures();
    int run = 0;
    return ProcessEventsUntil(
        [&] {
          const uint64_t before = FSeen;
          const bool tone = LookAtFigures();
          if (FSeen != before) run = tone ? run + 1 : 0;
          return run >= 2;
        },
        AMilliseconds);
  }

  // The window hears something else than its tone: two frames in a row
  // that do not read it (the frames captured before have been measured).
  bool HearsNoTone(int AMilliseconds = 20000) {
    LookAtFigures();
    int run = 0;
    return ProcessEventsUntil(
        [&] {
          const uint64_t before = FSeen;
          const bool tone = LookAtFigures();
          if (FSeen != before) run = tone ? 0 : run + 1;
          return run >= 2;
        },
        AMilliseconds);
  }

  // What the window shows and where its streams run, for a failure's words.
  std::string State() const {
    const TfmMain::TFigures f = Form->LastFigures(0);
    return "the lists name \"" + Listed(true) + "\" and \"" + Listed(false) +
           "\"; the window's output: " + WindowStreams(true).Text() + "; input: " + WindowStreams(false).Text() +
           "; the newest figure (" + std::to_string(f.Count) + ") reads " + std::to_string(f.Fundamental) +
           " dB; the box reads: " + Box() + "; the patience box: " + Patience();
  }

  // The window and its boxes as they lie on the screen, beside the other
  // sound window tests' screenshots: build/tests/app/korvelt-<AName>.png.
  void SaveScreen(const std::string& AName) {
    QRect all = Form->frameGeometry();
    for (QMessageBox* b : {Form->PatienceBox(), Form->ErrorBox()})
      if (b && b->isVisible()) all |= b->frameGeometry();
    QImage image(all.size(), QImage::Format_RGB32);
    image.fill(QColor(0x30, 0x30, 0x30));
    QPainter p(&image);
    p.drawPixmap(Form->geometry().topLeft() - all.topLeft(), Form->grab());
    for (QMessageBox* b : {Form->PatienceBox(), Form->ErrorBox()})
      if (b && b->isVisible()) p.drawPixmap(b->geometry().topLeft() - all.topLeft(), b->grab());
    p.end();
    const std::filesystem::path artifacts = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "app";
    std::filesystem::create_directories(artifacts);
    EXPECT_TRUE(image.save(QString::fromStdString((artifacts / ("korvelt-" + AName + ".png")).string())));
  }

  std::unique_ptr<TfmMain> Form;

private:
  uint64_t FSeen = 0;
};

// Runs Qt's loop until AUntil holds or AMilliseconds pass, calling ALook at
// every turn (it notes what it finds wrong); answers AUntil's last value.
inline bool WatchUntil(const std::function<bool()>& AUntil, int AMilliseconds, const std::function<void()>& ALook) {
  return ProcessEventsUntil(
      [&] {
        ALook();
        return AUntil();
      },
      AMilliseconds);
}

// Due at most every AMilliseconds (pactl is asked no more often).
class TPaced {
public:
  explicit TPaced(int AMilliseconds) : FEvery(AMilliseconds) {}
  bool Due() {
    const auto now = SteadyClock::now();
    if (FLast && now - *FLast < FEvery) return false;
    FLast = now;
    return true;
  }

private:
  std::chrono::milliseconds FEvery;
  std::optional<SteadyClock::time_point> FLast;
};

// The same, with AUntil asked at most every 100 ms (it asks pactl).
inline bool ServerUntil(
    const std::function<bool()>& AUntil, int AMilliseconds, const std::function<void()>& ALook = [] {}) {
  TPaced paced(100);
  bool last = false;
  return WatchUntil(
      [&] {
        if (paced.Due()) last = AUntil();
        return last;
      },
      AMilliseconds, ALook);
}

// Another program's move of the window's stream #AIndex from AFrom to ATo
// (the server's names), as a desktop's mixer makes it, asked again while
// the server still lists that stream on AFrom 3 s after the move (up to
// three moves in all): PipeWire's session (0.3.65 with WirePlumber 0.4.13)
// on a loaded machine now and then leaves a stream where it was after such
// a move, a plain client's as much as ours (parecord moved back and forth
// beside busy loops: still on the monitor it left 6.5 s after the move,
// where every other move had taken at once), and a user moves it again.
// Nothing of ours moves a stream: the same stream listed where it was is
// one the server did not move.
class TWindowMixerMove {
public:
  TWindowMixerMove(bool AOutput, int AIndex, std::string AFrom, std::string ATo)
      : FOutput(AOutput), FIndex(AIndex), FFrom(std::move(AFrom)), FTo(std::move(ATo)) {}
  bool Move() {
    ++FAttempts;
    FAt = SteadyClock::now();
    return PactlDoes(std::string(FOutput ? "move-sink-input " : "move-source-output ") + std::to_string(FIndex) + " " +
                     FTo);
  }
  // To be called while waiting: asks again once the server has left the
  // stream where it was for 3 s (pactl asked at most twice a second).
  void AgainIfLeft() {
    if (FAttempts >= 3 || SecondsSince(FAt) < 3.0 || SecondsSince(FLooked) < 0.5) return;
    FLooked = SteadyClock::now();
    const TServerStreams s = WindowStreams(FOutput);
    if (s.Streams.size() != 1 || s.Streams[0].Index != FIndex || s.Streams[0].On != FFrom) return;
    GTEST_LOG_(INFO) << "the server left stream #" << FIndex << " on " << FFrom << " " << SecondsSince(FAt)
                     << " s after it was moved to " << FTo << "; moved again";
    Move();
  }
  // When the last move was asked for.
  SteadyClock::time_point At() const { return FAt; }

private:
  bool FOutput;
  int FIndex;
  std::string FFrom, FTo;
  int FAttempts = 0;
  SteadyClock::time_point FAt{}, FLooked{};
};

// Notes the first thing found wrong, with when, in AWhere.
inline void NoteFirst(std::string& AWhere, SteadyClock::time_point AFrom, const std::string& AWhat) {
  if (!AWhere.empty()) return;
  AWhere = "at " + std::to_string(SecondsSince(AFrom)) + " s: " + AWhat;
}

// Lets a stopped process go on, whatever ends the test.
struct TGoOnAtEnd {
  pid_t Pid;
  ~TGoOnAtEnd() {
    if (Pid > 0) kill(Pid, SIGCONT);
  }
};

}  // namespace kvtest
