// Soak of the window's generation road through a sound server, with a
// counting signal (not run by CI; bench/soak_null_sink.sh starts a private
// PulseAudio daemon with a null sink and runs it).
//
// The road is the window's: a generator -> an audio mixer with two channels
// -> the sound output (prefill 300 ms, the window's pacing setting) on the
// wave mapper, at 48000 Hz, 16-bit stereo, 1024-frame blocks; the sound input
// captures the wave mapper (the null sink's monitor) in 40 blocks of 1024
// frames.  The generator writes a counting signal: frame n (from 1) carries
// n & 0xFFFF on the left and n >> 16 on the right, so every captured frame
// tells which produced frame it is.
//
// Figures, per report period (default one minute):
// - latency: frames the generator has produced when a captured block arrives
//   less the count its last frame carries, in milliseconds (round trip:
//   mixer, output queue, server, capture);
// - gaps: captured counts that do not follow the one before (frames missing
//   or repeated), and silent frames (zero on both channels: the server
//   played nothing there);
// - the output's dropped frames (what the device could not play in time);
// - the resident set size of the process.
//
// Options:
//   --minutes M          run M minutes (default 20)
//   --report SECONDS     report period (default 60)
//   --pacing device|software
//                        the output paces the road from the device (master
//                        pumping, the window's setting) or every component
//                        runs its own software clock
//   --stall-at S --stall-for T
//                        S seconds in, stop the server (SIGSTOP to the pid in
//                        KV_SOAK_SERVER_PID) for T seconds, then continue it;
//                        latency is then reported every 100 ms from the stop
//                        until 5 s after the continue
//   --change-during-stall
//                        1.5 s into the stall, choose the output device again
//                        (by the first name of its list, as read at the start)
//                        and then the input device ("Default"), and time each
//                        change
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "components/ALAudioMixer.h"
#include "components/ALCommonGen.h"
#include "data/ALSimpleAudioBuffer.h"
#include "data/SLSimpleDataBuffer.h"
#include "data/StreamRegistration.h"
#include "devices/ALAudioIn.h"
#include "devices/ALAudioOut.h"
#include "kernels/ipps.h"
#include "platform/MainThread.h"
#include "platform/pins/OWStreams.h"

using namespace kv;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint32_t kRate = 48000;

// Frame n of the counting signal, both channels.
class TCountingGen final : public TALCommonGen {
public:
  using TALCommonGen::TALCommonGen;
  std::string ClassName() const override { return "TCountingGen"; }
  std::atomic<uint64_t> Produced{0};

protected:
  void Generate(TRef<IALAudioBuffer>& ABuffer, bool&, bool&) override {
    auto* p = reinterpret_cast<int16_t*>(ABuffer->Write());
    const uint32_t frames = ABuffer->GetSize();
    uint64_t n = Produced.load();
    for (uint32_t f = 0; f < frames; ++f) {
      ++n;
      p[2 * f] = int16_t(uint16_t(n & 0xFFFF));
      p[2 * f + 1] = int16_t(uint16_t((n >> 16) & 0xFFFF));
    }
    Produced.store(n);
  }
};

struct TOwner : IOWPinOwner {};

// What the capture shows, gathered on the input's callback thread.
class TAnalyzer {
public:
  explicit TAnalyzer(const std::atomic<uint64_t>& AProduced)
      : FProduced(AProduced),
        Pin(&FOwner, nullptr, [this](TOWPin&, const TGUID&, TOWNotifyState, const TOWOperationRef& AOp) {
          Take(AOp);
          return TOWNotifyResult(0);
        }) {}

  struct TPeriod {
    double LatencySum = 0, LatencyMin = 1e300, LatencyMax = -1e300;
    uint64_t LatencyCount = 0, Gaps = 0, Missing = 0, Repeated = 0, Silent = 0, Frames = 0;
  };
  TPeriod TakePeriod() {
    std::lock_guard g(FMutex);
    TPeriod p = FPeriod;
    FPeriod = TPeriod();
    return p;
  }
  double LastLatency() {
    std::lock_guard g(FMutex);
    return FLast;
  }

private:
  void Take(const TOWOperationRef& AOp) {
    if (!AOp || !AOp->IsType<TOWSuppliedBufferOperation>()) return;
    TRef<TALAudioBuffer> b = TALAudioBuffer::CreateUniversal(SLOperationData(AOp));
    if (!b || b->GetChannels() != 2 || b->GetBitsPerSample() != 16) return;
    const uint64_t produced = FProduced.load();
    const auto* s = reinterpret_cast<const int16_t*>(b->Read());
    const uint32_t frames = b->GetSize();
    std::lock_guard g(FMutex);
    uint64_t lastCount = 0;
    for (uint32_t f = 0; f < frames; ++f) {
      const uint64_t v = uint64_t(uint16_t(s[2 * f])) | (uint64_t(uint16_t(s[2 * f + 1])) << 16);
      ++FPeriod.Frames;
      if (v == 0) {
        ++FPeriod.Silent;
        continue;
      }
      // Counts wrap at 2^32 frames (a day at 48 kHz): compare in 32 bits.
      if (FPrevious != 0 && uint32_t(v) != uint32_t(FPrevious + 1)) {
        ++FPeriod.Gaps;
        const int64_t d = int64_t(int32_t(uint32_t(v) - uint32_t(FPrevious + 1)));
        if (d > 0) FPeriod.Missing += uint64_t(d);
        else FPeriod.Repeated += uint64_t(-d);
      }
      FPrevious = v;
      lastCount = v;
    }
    if (lastCount != 0) {
      // The produced count in the same 32-bit frame as the captured one.
      const uint64_t hi = produced & ~uint64_t(0xFFFFFFFF);
      uint64_t c = hi | lastCount;
      if (c > produced) c -= uint64_t(1) << 32;
      const double ms = double(produced - c) * 1000.0 / kRate;
      FLast = ms;
      FPeriod.LatencySum += ms;
      FPeriod.LatencyMin = std::min(FPeriod.LatencyMin, ms);
      FPeriod.LatencyMax = std::max(FPeriod.LatencyMax, ms);
      ++FPeriod.LatencyCount;
    }
  }

  const std::atomic<uint64_t>& FProduced;
  TOwner FOwner;
  std::mutex FMutex;
  TPeriod FPeriod;
  uint64_t FPrevious = 0;
  double FLast = NAN;

public:
  TALOWAudioSinkPin Pin;
};

double RssMiB() {
  std::ifstream f("/proc/self/statm");
  long pages = 0, resident = 0;
  f >> pages >> resident;
  return double(resident) * double(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

double Arg(int argc, char** argv, const char* AName, double ADefault) {
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], AName) == 0) return std::atof(argv[i + 1]);
  return ADefault;
}
bool Flag(int argc, char** argv, const char* AName) {
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], AName) == 0) return true;
  return false;
}
std::string Text(int argc, char** argv, const char* AName, const char* ADefault) {
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], AName) == 0) return argv[i + 1];
  return ADefault;
}

// Runs the main-thread hand-off for ADuration.
void Pump(Clock::duration ADuration) {
  const auto end = Clock::now() + ADuration;
  while (Clock::now() < end) {
    DrainMainThreadCalls();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

template <class F>
double TimedMs(F AProc, std::string& AError) {
  const auto t0 = Clock::now();
  try {
    AProc();
  } catch (const std::exception& e) {
    AError = e.what();
  }
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  ippInit();
  SetMainThread();
  OWInitPinFramework();
  SLSimpleDataBufferInit();
  ALSimpleAudioBufferInit();
  KvRegisterStreaming();

  const double minutes = Arg(argc, argv, "--minutes", 20.0);
  const double report = Arg(argc, argv, "--report", 60.0);
  const bool devicePacing = Text(argc, argv, "--pacing", "device") == "device";
  const double stallAt = Arg(argc, argv, "--stall-at", -1.0);
  const double stallFor = Arg(argc, argv, "--stall-for", 3.0);
  const bool changeDuringStall = Flag(argc, argv, "--change-during-stall");
  const char* pidText = std::getenv("KV_SOAK_SERVER_PID");
  const pid_t server = pidText ? pid_t(std::atol(pidText)) : 0;
  if (stallAt >= 0 && server <= 0) {
    std::fprintf(stderr, "soak: --stall-at needs KV_SOAK_SERVER_PID\n");
    return 2;
  }

  int rc = 0;
  {
    auto gen = NewComponent<TCountingGen>();
    gen->SetName("CountingGen");
    gen->AudioFormat().SetSampleRate(kRate);
    auto mixer = NewComponent<TALAudioMixer>();
    mixer->SetName("ALAudioMixer1");
    mixer->AudioFormat().SetSampleRate(kRate);
    mixer->Channels().Add();
    mixer->Channels().Add();
    auto out = NewComponent<TALAudioOut>();
    out->SetName("ALAudioOut1");
    out->MasterPumping().SetEnabled(devicePacing);
    auto in = NewComponent<TALAudioIn>();
    in->SetName("ALAudioIn1");
    in->AudioFormat().SetSampleRate(kRate);
    TAnalyzer analyzer(gen->Produced);

    gen->OutputPin().Connect(*mixer->InputPins()[0]);
    mixer->OutputPin().Connect(out->InputPin());
    in->OutputPin().Connect(analyzer.Pin);

    std::printf("soak: %.1f min, %s pacing, 48000 Hz 16-bit stereo, prefill %u ms\n", minutes,
                devicePacing ? "device" : "software", out->PrefillInterval());
    std::fflush(stdout);
    try {
      in->SetEnabled(true);
      gen->SetEnabled(true);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "soak: %s\n", e.what());
      return 1;
    }

    // The names the window's list would show, read before any stall.
    const std::vector<std::string> outputNames = out->Device().GetDeviceList();
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(minutes * 60.0));
    auto nextReport = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(report));
    std::vector<double> means;  // per period
    bool stalled = false, resumed = false, changed = false;
    double before = NAN;
    const auto stallStart = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(stallAt));
    const auto stallEnd = stallStart + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(stallFor));
    Clock::time_point backAt{};
    // The server is stopped and continued from a thread of its own, so that a
    // call that waits on it cannot hold the continue back.
    std::atomic<bool> stoppedFlag{false}, continuedFlag{false};
    std::thread staller;
    if (stallAt >= 0) {
      staller = std::thread([&] {
        std::this_thread::sleep_until(stallStart);
        kill(server, SIGSTOP);
        stoppedFlag = true;
        std::this_thread::sleep_until(stallEnd);
        kill(server, SIGCONT);
        continuedFlag = true;
      });
    }
    uint64_t totalGaps = 0, totalMissing = 0, totalRepeated = 0;
    std::printf("%8s %10s %10s %10s %6s %9s %9s %9s %9s %8s\n", "time_s", "lat_ms", "lat_min", "lat_max", "gaps",
                "missing", "repeated", "silent", "dropped", "rss_mib");
    while (Clock::now() < end) {
      Pump(std::chrono::milliseconds(stallAt >= 0 ? 100 : 50));
      const auto now = Clock::now();
      const double t = std::chrono::duration<double>(now - start).count();
      if (stallAt >= 0) {
        const double l = analyzer.LastLatency();
        if (!stalled && stoppedFlag) {
          before = l;
          stalled = true;
          std::printf("stall: server stopped at %.2f s, latency before %.1f ms\n", t, before);
        }
        if (stalled && !changed && changeDuringStall &&
            now >= stallStart + std::chrono::milliseconds(1500)) {
          changed = true;
          std::string err;
          const std::string name = outputNames.empty() ? "Default" : outputNames.front();
          const double ms = TimedMs(
              [&] {
                out->SetEnabled(false);
                out->Device().SetDeviceName(name);
                out->SetEnabled(true);
              },
              err);
          std::printf("stall: output device change to \"%s\" took %.0f ms%s%s\n", name.c_str(), ms,
                      err.empty() ? "" : ": ", err.c_str());
          err.clear();
          const double msIn = TimedMs(
              [&] {
                in->SetEnabled(false);
                in->Device().SetDeviceName("Default");
                in->SetEnabled(true);
              },
              err);
          std::printf("stall: input device change took %.0f ms%s%s\n", msIn, err.empty() ? "" : ": ", err.c_str());
          std::fflush(stdout);
        }
        if (stalled && !resumed && continuedFlag) {
          resumed = true;
          std::printf("stall: server continued at %.2f s\n", t);
        }
        if (resumed && backAt == Clock::time_point{} && std::fabs(l - before) <= 50.0 &&
            now > stallEnd + std::chrono::milliseconds(200)) {
          backAt = now;
          std::printf("stall: latency %.1f ms, within 50 ms of before, %.2f s after the server continued\n", l,
                      std::chrono::duration<double>(now - stallEnd).count());
        }
        if (stalled && now < stallEnd + std::chrono::seconds(5))
          std::printf("  %7.2f s latency %8.1f ms, output dropped %llu frames\n", t, l, (unsigned long long)out->DroppedFrames());
        std::fflush(stdout);
      }
      if (now >= nextReport) {
        nextReport += std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(report));
        const auto p = analyzer.TakePeriod();
        const double mean = p.LatencyCount ? p.LatencySum / double(p.LatencyCount) : NAN;
        means.push_back(mean);
        totalGaps += p.Gaps;
        totalMissing += p.Missing;
        totalRepeated += p.Repeated;
        std::printf("%8.0f %10.1f %10.1f %10.1f %6llu %9llu %9llu %9llu %9llu %8.1f\n", t, mean,
                    p.LatencyCount ? p.LatencyMin : NAN, p.LatencyCount ? p.LatencyMax : NAN,
                    (unsigned long long)p.Gaps, (unsigned long long)p.Missing, (unsigned long long)p.Repeated,
                    (unsigned long long)p.Silent, (unsigned long long)out->DroppedFrames(), RssMiB());
        std::fflush(stdout);
      }
    }
    if (means.size() >= 2) {
      // Least-squares slope of the period means, in ms per minute.
      double sx = 0, sy = 0, sxx = 0, sxy = 0;
      size_t n = 0;
      for (size_t i = 1; i < means.size(); ++i) {  // the first period holds the start
        if (std::isnan(means[i])) continue;
        const double x = double(i) * report / 60.0;
        sx += x;
        sy += means[i];
        sxx += x * x;
        sxy += x * means[i];
        ++n;
      }
      const double slope = n >= 2 ? (double(n) * sxy - sx * sy) / (double(n) * sxx - sx * sx) : NAN;
      std::printf("summary: latency %.1f ms first period, %.1f ms last, drift %.2f ms/min; gaps %llu, missing %llu, "
                  "repeated %llu frames; output dropped %llu frames\n",
                  means.front(), means.back(), slope, (unsigned long long)totalGaps, (unsigned long long)totalMissing,
                  (unsigned long long)totalRepeated, (unsigned long long)out->DroppedFrames());
    }
    if (staller.joinable()) staller.join();
    try {
      in->SetEnabled(false);
      gen->SetEnabled(false);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "soak: %s\n", e.what());
      rc = 1;
    }
    in->OutputPin().DisconnectAll();
    gen.reset();
    mixer.reset();
    out.reset();
    in.reset();
    DrainMainThreadCalls();
  }
  return rc;
}
