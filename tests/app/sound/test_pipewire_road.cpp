// The window's road on PipeWire's PulseAudio service (a private session
// whose default sink is a null sink and default source its monitor): the
// window plays, through its own mixer and sound output with their pacing,
// two counts in place of its generators' signals, and its own sound input
// captures the monitor.  The tone's input of the mixer counts on the left,
// the noise's on the right (devices/test_counting_support.h): every
// captured frame tells which frame of each generator it is, so a frame that
// does not follow the one before is a break, and the test says what became
// of the frames (reordered, missing, repeated, one channel silent).  Each
// count is followed from the first of its frames that comes back: the input
// may let the very first ones go (it reads on when the capture road falls
// behind, and counts what it let go), and then they are measured as frames
// missing before it.
//
// A plain client plays beside the window into the same sink, with the
// window's buffer and its threads' priority: a 1 in the low bit of every
// sample, above which the counts run.  A graph starved of CPU by other work
// loses periods for all its streams alike, the plain client's with the
// window's: such a hole, silent in both in the same frames of the same
// channel, is the server's, and the frames it took are not the window's to
// bring.  A capture stream of the graph that comes too late for a period
// loses that period's frames without a word to its client: a plain client
// that captures the same monitor beside the window, in the window's
// fragments, loses a period at the sink's holes as the window's input does
// (not always the same one), and nowhere else.  So the frames missing at a
// sink's hole, up to its own length and one period of the graph, are the
// server's too.
//
// What fails is what the window can cause: a block reordered or repeated, a
// hole (one channel or both) in frames where the plain client played,
// frames missing away from the sink's holes where the input did not say it
// lost frames (it starts its stream again after frames it let go), frames
// missing beyond what the sink's holes and the input's own count of frames
// it let go explain, frames the output dropped, and streams that ask the
// graph for periods shorter than 40 ms (the graph runs in the shortest
// period its streams ask for, and a loaded machine breaks every stream of a
// graph in short periods far more often).  Half a minute in which the
// server stalled for half a second (the plain client not asked for sound
// that long) is measured again, twice at most.
//
// At the window's usual 48 kHz and 16 bits on the session's own sink, and at
// 192 kHz and 24 bits, its fastest blocks (5.3 ms each), on a null sink
// loaded in that format for the test, which gives the samples back unchanged.
#include "../gui/window_test_support.h"
#include "sound_server_support.h"

#include <QComboBox>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "components/ALAudioMixer.h"
#include "components/ALRandomGen.h"
#include "data/ALStreamTypes.h"
#include "devices/ALAudioIn.h"
#include "devices/ALAudioOut.h"
#include "devices/test_counting_support.h"

namespace kvtest {
namespace {

using Clock = std::chrono::steady_clock;

// Output of a shell command; empty when it fails.
std::string Run(const std::string& ACommand) {
  std::string out;
  FILE* p = popen((ACommand + " 2>/dev/null").c_str(), "r");
  if (!p) return out;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, p)) out += buffer;
  return pclose(p) == 0 ? out : std::string();
}

// A null sink of the sound server for the test's duration.
class TNullSink {
public:
  TNullSink(const std::string& AName, const std::string& ADescription, uint32_t ARate, const std::string& AFormat) {
    const std::string index =
        Run("pactl load-module module-null-sink sink_name=" + AName + " rate=" + std::to_string(ARate) + " format=" +
            AFormat + " channels=2 norewinds=1 sink_properties=device.description=\\\"" + ADescription + "\\\"");
    FModule = index.empty() ? -1 : std::atoi(index.c_str());
    // Listed once the server has made it (the window's opens are bounded).
    for (int i = 0; i < 50 && FModule >= 0; ++i) {
      if (Run("pactl list short sinks").find(AName) != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  ~TNullSink() {
    if (FModule >= 0) Run("pactl unload-module " + std::to_string(FModule));
  }
  bool Loaded() const { return FModule >= 0; }

private:
  int FModule = -1;
};

int IndexOf(QComboBox* AList, const QString& AText) {
  for (int i = 0; i < AList->count(); ++i) {
    if (AList->itemText(i) == AText) return i;
  }
  return -1;
}

// A capture of the sink read frame by frame.  Once the counts are on
// (Counting), each channel's count is followed from the first one that
// comes back, the first of two in a row (a lone value in the sink's first
// frames is no count), and the second is read as count 1 by the reader:
// First tells which came first, so the frames before it (First - 1) are the
// ones that never came.
//
// Beside the reader, it keeps where each count went on after frames that
// never came (a jump), whether the capture said that frames were lost
// before it (LostBefore: the input starts its stream again there), and
// where the sink's holes were: frames silent with the plain client's mark
// gone too, a time in which the graph played neither stream.
class TCountFollower {
public:
  TCountFollower(uint32_t ABits, uint32_t ARate)
      : Reader(ABits, ARate, 1), FMask((uint64_t(1) << (ABits - 1)) - 1), FRate(ARate) {}

  TCountReader Reader;
  std::atomic<bool> MarkSeen{false};   // the plain client's mark came back
  std::atomic<bool> Counting{false};   // set before the counts are switched on
  std::atomic<uint64_t> First[2] = {0, 0};  // the first count read per channel (0: none yet)
  std::atomic<uint64_t> HolesBefore{0};

  // The capture lost frames before the next frame it hands over.
  void LostBefore() { FLostBefore = true; }

  // One frame captured: the two samples as unsigned values of the format's bits.
  void Frame(uint32_t ALeft, uint32_t ARight) {
    uint32_t sample[2] = {ALeft, ARight};
    if ((sample[0] & sample[1] & 1) != 0) MarkSeen = true;
    if (!Counting.load()) {
      // Before the counts: the marks alone.
      sample[0] &= 1;
      sample[1] &= 1;
    } else {
      if ((First[0].load() == 0 || First[1].load() == 0) && ((sample[0] | sample[1]) & 1) == 0) ++HolesBefore;
      for (int c = 0; c < 2; ++c) {
        const uint64_t count = (sample[c] >> 1) & FMask;
        if (First[c].load() == 0) {
          const bool follows = FLast[c] != 0 && count != 0 && count == ((FLast[c] + 1) & FMask);
          FLast[c] = count;
          sample[c] &= 1;  // nothing counted before it is found
          if (!follows) continue;
          First[c] = count - 1;
        }
        // 0 is the count's own wrap after its last value, else silence.
        if (count == 0 && ((FLast[c] + 1) & FMask) != 0) continue;
        FLast[c] = count;
        // Counted on from the second count read: that one reads 1.
        sample[c] = uint32_t((((count - First[c].load()) & FMask) << 1) | (sample[c] & 1));
      }
    }
    Reader.Frame(sample[0], sample[1]);
    {
      std::lock_guard<std::mutex> g(FMutex);
      for (int c = 0; c < 2; ++c) Follow(FChannels[c], (sample[c] >> 1) & FMask, (sample[c] & 1) != 0);
      ++FFrames;
    }
    FLostBefore = false;
  }

  // Whose the frames are that never came between the reader's frames
  // AFrom and ATo (its reports' Frames): a jump at a sink's hole is the
  // server's, as far as the hole's own length and one period of the graph
  // (APeriod frames) on either side of it explain it (the graph that stalls
  // plays neither stream for the hole, and the capture stream that comes
  // too late for its period loses that period's frames); the rest of a jump
  // the capture said it lost is the input's; the rest of any other jump was
  // lost without a word.
  struct TWhose {
    uint64_t Missing = 0;  // frames the jumps left out
    uint64_t Server = 0;   // of them, at the sink's holes
    uint64_t Input = 0;    // of them, where the input said it lost frames
    uint64_t Unsaid = 0;   // of them, lost where nobody said so
    uint64_t Jumps = 0, Holes = 0;
    std::vector<std::string> Unsaids;  // the first of those jumps, in words
  };
  TWhose Whose(int AChannel, uint64_t AFrom, uint64_t ATo, uint64_t APeriod) {
    std::lock_guard<std::mutex> g(FMutex);
    const TChannel& ch = FChannels[AChannel];
    std::vector<THole> holes;
    for (const THole& h : ch.Holes)
      if (h.End > AFrom && h.Begin < ATo) holes.push_back(h);
    if (ch.HoleOpen && ch.HoleBegin < ATo) holes.push_back(THole{ch.HoleBegin, ATo});
    std::vector<uint64_t> left;  // what each hole may still explain
    for (const THole& h : holes) left.push_back(h.End - h.Begin + APeriod);
    TWhose w;
    w.Holes = holes.size();
    for (const TJump& j : ch.Jumps) {
      if (j.At < AFrom || j.At >= ATo) continue;
      ++w.Jumps;
      w.Missing += j.Frames;
      uint64_t rest = j.Frames;
      for (size_t i = 0; i < holes.size() && rest > 0; ++i) {
        if (j.At + APeriod < holes[i].Begin || j.At > holes[i].End + APeriod) continue;
        const uint64_t taken = std::min(rest, left[i]);
        left[i] -= taken;
        rest -= taken;
        w.Server += taken;
      }
      if (j.Said) {
        w.Input += rest;
      } else if (rest > 0) {
        w.Unsaid += rest;
        if (w.Unsaids.size() < 16) {
          std::ostringstream s;
          s.precision(4);
          s << std::fixed << double(j.At) / double(FRate) << " s: " << j.Frames << " frames from count "
            << j.Due << " on never came, " << rest << " of them away from the sink's holes";
          w.Unsaids.push_back(s.str());
        }
      }
    }
    return w;
  }

private:
  struct TJump {
    uint64_t At;      // the reader's frame where the count went on
    uint64_t Due;     // the count due there
    uint64_t Frames;  // counts left out
    bool Said;        // the capture said it lost frames before it
  };
  struct THole {
    uint64_t Begin, End;  // the reader's frames [Begin, End)
  };
  struct TChannel {
    bool Locked = false;
    uint64_t Next = 0;  // the count due next
    bool HoleOpen = false;
    uint64_t HoleBegin = 0;
    std::vector<TJump> Jumps;
    std::vector<THole> Holes;
  };

  // The channel's count AValue (as the reader reads it, from 1) and its mark.
  void Follow(TChannel& ACh, uint64_t AValue, bool AMarked) {
    if (!ACh.Locked) {
      if (AValue != 1) return;
      ACh.Locked = true;
      ACh.Next = 2;
      return;
    }
    if (AValue == 0 && (ACh.Next & FMask) != 0) {
      // Silent: a sink's hole when the mark is gone too.
      if (!AMarked && !ACh.HoleOpen) {
        ACh.HoleOpen = true;
        ACh.HoleBegin = FFrames;
      }
      return;
    }
    if (ACh.HoleOpen) {
      ACh.HoleOpen = false;
      ACh.Holes.push_back(THole{ACh.HoleBegin, FFrames});
    }
    // The count nearest to the one due with this value modulo the count's range.
    const uint64_t modulo = FMask + 1;
    const uint64_t offset = (AValue - (ACh.Next & FMask)) & FMask;
    if (offset >= modulo / 2) return;  // an earlier count: the reader tells it
    if (offset > 0) ACh.Jumps.push_back(TJump{FFrames, ACh.Next, offset, FLostBefore.load()});
    ACh.Next += offset + 1;
  }

  const uint64_t FMask;  // the bits of a count, above the mark
  const uint32_t FRate;
  uint64_t FLast[2] = {0, 0};  // the count read last per channel
  std::atomic<bool> FLostBefore{false};
  std::mutex FMutex;
  uint64_t FFrames = 0;  // frames handed to the reader
  TChannel FChannels[2];
};

// What the input captures, read on its callback thread.
class TCaptureReader : public IOWPinOwner, public TCountFollower {
public:
  TCaptureReader(uint32_t ABits, uint32_t ARate)
      : TCountFollower(ABits, ARate),
        Pin(this, nullptr, [this](TOWPin&, const TGUID&, TOWNotifyState, const TOWOperationRef& AOp) {
          Take(AOp);
          return TOWNotifyResult(0);
        }) {}
  ~TCaptureReader() override { Pin.DisconnectAll(); }

  TALOWAudioSinkPin Pin;  // last: delivers once the rest is made

private:
  void Take(const TOWOperationRef& AOp) {
    // The input starts its stream again after frames it lost.
    if (AOp && dynamic_cast<TOWStartWaveOperation*>(AOp.get())) LostBefore();
    if (!AOp || !AOp->IsType<TOWSuppliedBufferOperation>()) return;
    const TRef<TALAudioBuffer> b = TALAudioBuffer::CreateUniversal(SLOperationData(AOp));
    if (!b || b->GetChannels() != 2) return;
    for (uint32_t f = 0; f < b->GetSize(); ++f) Frame(uint32_t(b->GetSample(f, 0)), uint32_t(b->GetSample(f, 1)));
  }
};

// What one of the window's streams on the server asks the graph for: the
// period of PipeWire's node.latency ("frames/rate") in the PulseAudio
// service's list of its streams.
struct TStreamLatency {
  std::string Kind;  // "playback" or "capture"
  std::string Text;  // as listed
  double Seconds = 0;
};

std::vector<TStreamLatency> WindowStreamLatencies() {
  std::vector<TStreamLatency> found;
  for (const auto& [list, kind, header] : {std::tuple{"sink-inputs", "playback", "Sink Input #"},
                                           std::tuple{"source-outputs", "capture", "Source Output #"}}) {
    const std::string text = Run(std::string("pactl list ") + list);
    bool seen = false;
    for (size_t at = text.find(header); at != std::string::npos;) {
      const size_t next = text.find(header, at + 1);
      const std::string block = text.substr(at, next == std::string::npos ? std::string::npos : next - at);
      at = next;
      if (block.find("application.name = \"Korvelt\"") == std::string::npos) continue;
      seen = true;
      TStreamLatency l;
      l.Kind = kind;
      const size_t p = block.find("node.latency = \"");
      if (p != std::string::npos) {
        l.Text = block.substr(p + 16, block.find('"', p + 16) - (p + 16));
        const size_t slash = l.Text.find('/');
        if (slash != std::string::npos && std::atof(l.Text.c_str() + slash + 1) > 0)
          l.Seconds = std::atof(l.Text.c_str()) / std::atof(l.Text.c_str() + slash + 1);
      }
      found.push_back(l);
    }
    if (!seen) found.push_back(TStreamLatency{kind, "nothing (no such stream listed)", 0});
  }
  return found;
}

struct TRoadCase {
  uint32_t Rate;
  uint32_t Bits;
  double Seconds;    // of counts captured
  const char* Sink;  // the sink's name for the plain client
};

// The window on the sink chosen (none: the session's default), in the case's
// format, its generators replaced by the counts; what came back.
void PlayCounts(const TRoadCase& ACase, const char* AOutput, const char* AInput) {
  std::vector<std::string> errors;
  auto form = std::make_unique<TfmMain>([&](const QString& AText) { errors.push_back(AText.toStdString()); });
  form->show();
  ASSERT_TRUE(errors.empty()) << errors.front();
  if (AOutput) {
    // The window lists the devices as the server answers: a listing that
    // did not answer in time is made again by the window until it does.
    const auto listed = [&] {
      return IndexOf(form->lstAudioOutDevices, AOutput) >= 0 && IndexOf(form->lstAudioInDevices, AInput) >= 0;
    };
    if (!ProcessEventsUntil(listed, 30000)) {
      std::string lists;
      for (QComboBox* l : {form->lstAudioOutDevices, form->lstAudioInDevices}) {
        lists += "\n ";
        for (int i = 0; i < l->count(); ++i) lists += " \"" + l->itemText(i).toStdString() + "\"";
      }
      FAIL() << "the window's lists never showed " << AOutput << " and " << AInput << ":" << lists;
    }
    const int out = IndexOf(form->lstAudioOutDevices, AOutput);
    const int in = IndexOf(form->lstAudioInDevices, AInput);
    // The formats first: a null sink that is idle when a stream of another
    // rate arrives may switch itself to that rate, and would then resample
    // the stream that follows.
    Choose(form->cbAudioGenSampleRate, IndexOf(form->cbAudioGenSampleRate, QString::number(ACase.Rate) + " Hz"));
    Choose(form->cbAudioGenBits, ACase.Bits == 24 ? 1 : 0);
    Choose(form->cbAudioInSampleRate, IndexOf(form->cbAudioInSampleRate, QString::number(ACase.Rate) + " Hz"));
    Choose(form->cbAudioInBits, ACase.Bits == 24 ? 1 : 0);
    Choose(form->lstAudioOutDevices, out);
    Choose(form->lstAudioInDevices, in);
    ASSERT_TRUE(errors.empty()) << errors.front();
  }
  ASSERT_EQ(form->ALAudioIn1->AudioFormat().GetSampleRate(), ACase.Rate);
  ASSERT_EQ(form->ALAudioIn1->AudioFormat().GetBits(), ACase.Bits);
  ASSERT_EQ(form->ALSignalGen1->AudioFormat().GetSampleRate(), ACase.Rate);

  // The tone's box unticked (the noise's stays unticked), the counts in
  // their places at the mixer's inputs.
  form->cbAudioGenSinusEnabled->click();
  ASSERT_FALSE(form->ALSignalGen1->Enabled());
  ASSERT_FALSE(form->ALRandomGen1->Enabled());
  form->ALSignalGen1->OutputPin().DisconnectAll();
  form->ALRandomGen1->OutputPin().DisconnectAll();
  TComponentPtr<TCountingGen> counts[2] = {NewComponent<TCountingGen>(0u, 1u), NewComponent<TCountingGen>(1u, 1u)};
  for (uint32_t c = 0; c < 2; ++c) {
    counts[c]->SetName(c == 0 ? "CountLeft" : "CountRight");
    counts[c]->AudioFormat().SetSampleRate(ACase.Rate);
    counts[c]->AudioFormat().SetBits(ACase.Bits);
    ASSERT_TRUE(counts[c]->OutputPin().Connect(*form->ALAudioMixer1->InputPins()[c]));
  }
  TCaptureReader capture(ACase.Bits, ACase.Rate);
  ASSERT_TRUE(form->ALAudioIn1->OutputPin().Connect(capture.Pin));
  TPlainPlayer plain(ACase.Sink, ACase.Rate, ACase.Bits);
  // And a plain capture of the sink's monitor, in the fragments the
  // window's input asks for: the least number of 1024-frame blocks that
  // lasts 40 ms.
  TCountFollower plainCapture(ACase.Bits, ACase.Rate);
  const uint32_t fragment = (ACase.Rate * 40 / 1000 + 1023) / 1024 * 1024;
  TPlainCapture plainRecorder(std::string(ACase.Sink) + ".monitor", ACase.Rate, ACase.Bits, fragment,
                              [&](uint32_t l, uint32_t r) { plainCapture.Frame(l, r); });
  ASSERT_TRUE(ProcessEventsUntil([&] { return capture.MarkSeen.load(); }, 30000))
      << "the plain client's mark never came back" << (plain.Playing() ? "" : " (its stream does not play)");
  uint64_t overrunBefore = form->ALAudioIn1->OverrunFrames();
  const uint64_t droppedAtStart = form->ALAudioOut1->DroppedFrames();
  capture.Counting = true;
  plainCapture.Counting = true;
  counts[0]->SetEnabled(true);
  counts[1]->SetEnabled(true);

  // The counts come back within a few seconds of the sink's time (what the
  // input read and what it let go), however slowly that time passes on a
  // loaded machine.
  const auto sinkFrames = [&] { return capture.Reader.Report().Frames + form->ALAudioIn1->OverrunFrames(); };
  const uint64_t sinkAtStart = sinkFrames();
  const auto found = [&] { return capture.First[0].load() != 0 && capture.First[1].load() != 0; };
  ProcessEventsUntil([&] { return found() || sinkFrames() - sinkAtStart >= 5ull * ACase.Rate; }, 120000);
  ASSERT_TRUE(found()) << "the counts never came back in " << double(sinkFrames() - sinkAtStart) / ACase.Rate
                       << " s of the sink's time: " << capture.Reader.Report().Text();
  // The frames before the first ones read went where the input let them go,
  // where the output dropped them, or into the sink's holes.
  {
    const uint64_t overrun = form->ALAudioIn1->OverrunFrames() - overrunBefore;
    const uint64_t dropped = form->ALAudioOut1->DroppedFrames() - droppedAtStart;
    for (int i = 0; i < 2; ++i) {
      const uint64_t before = capture.First[i].load() - 1;
      GTEST_LOG_(INFO) << (i == 0 ? "left" : "right") << ": first count read " << capture.First[i].load()
                       << "; the input let go " << overrun << " frames, the output dropped " << dropped
                       << ", the sink's holes " << capture.HolesBefore.load();
      EXPECT_LE(before, overrun + dropped + capture.HolesBefore.load())
          << (i == 0 ? "left" : "right") << ": the first " << before << " frames of the count never came";
    }
  }

  // The window's streams ask the graph for periods of 40 ms at least.  The
  // graph runs in the shortest period its streams ask for: a period that
  // the capture stream comes too late for is no longer than the one it asks.
  uint64_t period = 0;
  for (const TStreamLatency& l : WindowStreamLatencies()) {
    GTEST_LOG_(INFO) << "the window's " << l.Kind << " asks the graph for periods of " << l.Text;
    EXPECT_GE(l.Seconds, 0.040) << "the window's " << l.Kind << " asks the graph for periods of " << l.Text;
    if (l.Kind == "capture") period = uint64_t(l.Seconds * ACase.Rate + 0.5);
  }

  // Half a minute of counts, measured again (twice at most) when the server
  // stalled for half a second in it: then every client's stream waited
  // alike, and the window's output may have gone on without its device.
  TCountReader::TReport before = capture.Reader.Report(), r;
  TCountReader::TReport plainBefore = plainCapture.Reader.Report();
  uint64_t fromFrame = before.Frames, toFrame = before.Frames;
  uint64_t dropped = 0, overrun = 0;
  for (int window = 1;; ++window) {
    const double from = capture.Reader.Seconds();
    const uint64_t droppedBefore = form->ALAudioOut1->DroppedFrames();
    const uint64_t stallsBefore = plain.Stalls();
    const auto start = Clock::now();
    // Until the counts have run that long, for as long as they go on
    // coming (a road that stops fails within seconds; one that runs slowly
    // because the input lets frames go is measured to the end).
    double counted = from;
    auto lastProgress = start;
    ProcessEventsUntil(
        [&] {
          const double now = capture.Reader.Seconds();
          if (now > counted) {
            counted = now;
            lastProgress = Clock::now();
          }
          return now - from >= ACase.Seconds || Clock::now() - lastProgress > std::chrono::seconds(10);
        },
        int(ACase.Seconds * 1000.0) * 4);
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    const TCountReader::TReport now = capture.Reader.Report();
    const TCountReader::TReport plainNow = plainCapture.Reader.Report();
    r = now.Since(before);
    fromFrame = before.Frames;
    toFrame = now.Frames;
    dropped = form->ALAudioOut1->DroppedFrames() - droppedBefore;
    overrun = form->ALAudioIn1->OverrunFrames() - overrunBefore;
    const uint64_t stalls = plain.Stalls() - stallsBefore;
    GTEST_LOG_(INFO) << "PipeWire, " << ACase.Rate << " Hz, " << ACase.Bits << " bits, " << wall << " s: " << r.Text()
                     << "\n  frames the output dropped " << dropped << ", the input let go " << overrun
                     << "; the plain client's underflows " << plain.Underflows() << ", stalls " << stalls;
    EXPECT_GE(capture.Reader.Seconds() - from, ACase.Seconds) << r.Text();
    // What the plain capture beside it lost, for the record: the server's
    // alone (nothing of the window's reads it).
    for (int i = 0; i < 2; ++i) {
      const TCountFollower::TWhose p = plainCapture.Whose(i, plainBefore.Frames, plainNow.Frames, period);
      GTEST_LOG_(INFO) << "the plain capture beside it, " << (i == 0 ? "left" : "right") << ": " << p.Missing
                       << " frames missing in " << p.Jumps << " breaks, " << p.Server << " of them at the sink's "
                       << p.Holes << " holes, " << p.Unsaid << " elsewhere (its stream's holes "
                       << plainRecorder.HoleFrames() << " frames, overflows " << plainRecorder.Overflows()
                       << "): " << plainNow.Since(plainBefore).Text();
    }
    if (stalls == 0 || window == 3) break;
    before = now;
    plainBefore = plainNow;
    overrunBefore = form->ALAudioIn1->OverrunFrames();
  }
  EXPECT_TRUE(plain.Playing());
  static const char* const kSide[2] = {"left", "right"};
  for (int i = 0; i < 2; ++i) {
    const TCountReader::TChannelReport& c = r.Channels[i];
    // Never a block overtaken or played twice.
    EXPECT_EQ(c.Reordered, 0u) << kSide[i] << ": " << r.Text();
    EXPECT_EQ(c.Repeated, 0u) << kSide[i] << ": " << r.Text();
    // No hole that the plain client beside it did not have in the same
    // frames of the same channel (one channel silent included).
    EXPECT_EQ(c.Silent - c.SilentWithoutMark, 0u) << kSide[i] << ": " << r.Text();
    // Frames missing only where the sink's holes took their time (with the
    // graph's period the capture stream lost at them), or where the input
    // let them go (it reads on when the capture road falls behind, counts
    // them and starts its stream again after them): never a frame lost
    // where nobody said so.
    const TCountFollower::TWhose w = capture.Whose(i, fromFrame, toFrame, period);
    GTEST_LOG_(INFO) << kSide[i] << ": " << w.Missing << " frames missing in " << w.Jumps << " breaks; "
                     << w.Server << " of them at the sink's " << w.Holes << " holes (periods of " << period
                     << " frames), " << w.Input << " where the input said it lost frames, " << w.Unsaid
                     << " elsewhere";
    std::string unsaid;
    for (const std::string& u : w.Unsaids) unsaid += "\n  " + u;
    EXPECT_EQ(w.Unsaid, 0u) << kSide[i] << ": frames lost where nobody said so:" << unsaid << "\n" << r.Text();
    EXPECT_LE(w.Input, overrun) << kSide[i] << ": frames lost beyond what the input let go: " << r.Text();
    EXPECT_LE(c.Missing, w.Server + overrun) << kSide[i] << ": " << r.Text();
    // The plain client played beside it (its mark in 9 frames of 10).
    EXPECT_LT(c.WithoutMark, c.Counted / 10) << kSide[i] << ": " << r.Text();
  }
  EXPECT_EQ(dropped, 0u);
  EXPECT_TRUE(errors.empty()) << errors.front();

  capture.Pin.DisconnectAll();
  for (auto& c : counts) {
    c->SetEnabled(false);
    c->OutputPin().DisconnectAll();
  }
  form.reset();
  for (auto& c : counts) c.reset();
  DrainMainThreadCalls();
}

// Half a minute each: 1400 blocks at 48 kHz, 5600 at 192 kHz.
TEST(PipeWire, TheWindowsRoadPlaysWithoutABreakAt48kHz16Bits) {
  if (!std::getenv("PULSE_SERVER")) GTEST_SKIP() << "PULSE_SERVER is not set: no sound server fixture";
  PlayCounts(TRoadCase{48000, 16, 30.0, "loop"}, nullptr, nullptr);
}

TEST(PipeWire, TheWindowsRoadPlaysWithoutABreakAt192kHz24Bits) {
  if (!std::getenv("PULSE_SERVER")) GTEST_SKIP() << "PULSE_SERVER is not set: no sound server fixture";
  const TNullSink sink("kvorder192", "Korvelt_order_192k", 192000, "s24le");
  ASSERT_TRUE(sink.Loaded()) << "the 192 kHz null sink could not be loaded";
  PlayCounts(TRoadCase{192000, 24, 30.0, "kvorder192"}, "Korvelt_order_192k", "Monitor of Korvelt_order_192k");
}

}  // namespace
}  // namespace kvtest
