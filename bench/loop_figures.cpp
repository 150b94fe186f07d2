// The figures a perfect loop reads in the window, as docs/loop-figures.md
// gives them: the main window built offscreen on the in-process loopback
// pair (what the output plays comes back on the input 5 ms later, in real
// time), taken through its own format lists to each rate and width the
// lists offer; at each, after a settling time, the left channel's statistics
// of the next frames (every frame the statistics measure, caught as the
// window's handler gets it) and their medians.  Beside them, the median of
// what the captured tone truly holds over the stream's first 30 seconds,
// from tests/app/gui/data/loop_figures_ref.txt (written by
// gen_loop_figures.py from the generator's closed form).
//
//   build/bench/kvbench_loop_figures [--frames N] [--settle-ms MS]
//
// N frames per format (default 60), MS milliseconds of settling after each
// format is chosen (default 2000: the output's 300 ms prefill and the first
// frames of the new stream).  Prints one Markdown table; a window error or a
// format that yields no frames ends the program with status 1.  Not a timed
// benchmark: the figures do not depend on the machine's speed, as long as
// the loop keeps up in real time (a frame spoiled by a missed deadline moves
// a median little).
#include <QApplication>
#include <QComboBox>
#include <QEventLoop>
#include <QTimer>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "app/AppStartup.h"
#include "app/frmMain.h"
#include "components/SLNoiseStats.h"
#include "devices/wave/WaveLoopback.h"
#include "kernels/IppBinding.h"
#include "kernels/ipps.h"
#include "platform/MainThread.h"

namespace {

using namespace kv;

void RunEventLoopFor(std::chrono::milliseconds ADuration) {
  QEventLoop loop;
  QTimer::singleShot(ADuration, &loop, &QEventLoop::quit);
  loop.exec();
}

void Choose(QComboBox* ACombo, int AIndex) {
  if (ACombo->currentIndex() == AIndex) return;
  ACombo->setCurrentIndex(AIndex);
  emit ACombo->activated(AIndex);
}

double Median(std::vector<double> AValues) {
  if (AValues.empty()) return std::nan("");
  std::sort(AValues.begin(), AValues.end());
  const size_t n = AValues.size();
  return n % 2 ? AValues[n / 2] : 0.5 * (AValues[n / 2 - 1] + AValues[n / 2]);
}

// The left channel's figures of every frame measured while recording.
class TFrameRecorder {
public:
  void Start() {
    std::lock_guard g(FMutex);
    FFrames.clear();
    FRecording = true;
  }
  void Stop() {
    std::lock_guard g(FMutex);
    FRecording = false;
  }
  void Take(const TSLNoiseStatResults& AStats) {
    std::lock_guard g(FMutex);
    if (FRecording) FFrames.push_back({AStats.Fundamental(), AStats.SNR(), AStats.THD(), AStats.SINAD()});
  }
  size_t Count() {
    std::lock_guard g(FMutex);
    return FFrames.size();
  }
  // Median of figure AIndex (fundamental, SNR, THD, SINAD) over the first
  // ACount frames.
  double MedianOf(int AIndex, size_t ACount) {
    std::lock_guard g(FMutex);
    std::vector<double> v;
    for (size_t i = 0; i < std::min(ACount, FFrames.size()); ++i) v.push_back(FFrames[i][size_t(AIndex)]);
    return Median(v);
  }

private:
  std::mutex FMutex;
  bool FRecording = false;
  std::vector<std::array<double, 4>> FFrames;
};

// The truth's medians, "<rate> <bits> <figure>" -> median, from the
// reference file beside the window tests.
std::map<std::string, double> ReadTruth() {
  const std::filesystem::path file =
      std::filesystem::path(__FILE__).parent_path() / "../tests/app/gui/data/loop_figures_ref.txt";
  std::map<std::string, double> truth;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream ss(line);
    std::string rate, bits, name;
    double least = 0, median = 0, largest = 0;
    if (ss >> rate >> bits >> name >> least >> median >> largest) truth[rate + " " + bits + " " + name] = median;
  }
  return truth;
}

std::string Fixed(double AValue) {
  if (std::isnan(AValue)) return "-";
  char s[32];
  std::snprintf(s, sizeof s, "%.1f", AValue);
  return s;
}

int Run(size_t AFrames, int ASettleMs) {
  wave::TLoopbackConfig config;
  config.Outputs.emplace_back().Name = "Loopback Out";
  config.Outputs.back().RecordPlayed = false;  // nothing reads it; it would only grow
  config.Inputs.emplace_back().Name = "Loopback In";
  config.SteppedClock = false;
  std::shared_ptr<wave::TWaveLoopback> loop = wave::InstallLoopback(config);
  loop->Pair(0, 0, std::chrono::milliseconds(5));

  std::string errors;
  auto form = std::make_unique<app::TfmMain>([&](const QString& AText) { errors += AText.toStdString() + "\n"; });
  TFrameRecorder recorder;
  app::TfmMain* f = form.get();
  // Every frame of the left channel, then on to the window's own handler.
  form->SLNoiseStats1->SetOnStatsAvailable([&recorder, f](TLockComponent*, const TSLNoiseStatResults& AStats) {
    recorder.Take(AStats);
    f->SLNoiseStats1StatsAvailable(AStats);
  });
  form->show();
  RunEventLoopFor(std::chrono::milliseconds(300));

  const std::map<std::string, double> truth = ReadTruth();
  const uint32_t rates[] = {44100, 48000, 96000, 192000};
  int status = 0;
  std::printf("Left channel, medians of %zu frames per format after %d ms of settling; truth: median over the "
              "stream's first 30 s (loop_figures_ref.txt).\n\n",
              AFrames, ASettleMs);
  std::printf("| rate | frame | SNR, 16 / 24 bits | THD, 16 / 24 bits | SINAD, 16 / 24 bits | true SNR / THD / SINAD |\n");
  std::printf("|---|---|---|---|---|---|\n");
  for (int r = 0; r < 4; ++r) {
    double figures[2][4] = {};
    int32_t order = 0;
    for (int b = 0; b < 2; ++b) {
      Choose(form->cbAudioGenSampleRate, r);
      Choose(form->cbAudioInSampleRate, r);
      Choose(form->cbAudioGenBits, b);
      Choose(form->cbAudioInBits, b);
      RunEventLoopFor(std::chrono::milliseconds(ASettleMs));
      recorder.Start();
      QEventLoop wait;
      QTimer poll;
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      QObject::connect(&poll, &QTimer::timeout, [&] {
        if (recorder.Count() >= AFrames || std::chrono::steady_clock::now() > until) wait.quit();
      });
      poll.start(10);
      wait.exec();
      recorder.Stop();
      order = form->SLNoiseStats1->Order();
      if (recorder.Count() < AFrames) {
        std::fprintf(stderr, "kvbench_loop_figures: %u Hz, %d bits: %zu frames of %zu in 30 s\n", rates[r],
                     b ? 24 : 16, recorder.Count(), AFrames);
        status = 1;
      }
      for (int i = 0; i < 4; ++i) figures[b][i] = recorder.MedianOf(i, AFrames);
    }
    const std::string key = std::to_string(rates[r]) + " 16 ";
    auto t = [&](const char* AName) {
      auto it = truth.find(key + AName);
      return it == truth.end() ? std::nan("") : it->second;
    };
    char rate[32];
    std::snprintf(rate, sizeof rate, "%g kHz", rates[r] / 1000.0);
    std::printf("| %s | %d | %s / %s | %s / %s | %s / %s | %s / %s / %s |\n", rate, 1 << order,
                Fixed(figures[0][1]).c_str(), Fixed(figures[1][1]).c_str(), Fixed(figures[0][2]).c_str(),
                Fixed(figures[1][2]).c_str(), Fixed(figures[0][3]).c_str(), Fixed(figures[1][3]).c_str(),
                Fixed(t("SNR")).c_str(), Fixed(t("THD")).c_str(), Fixed(t("SINAD")).c_str());
    std::fflush(stdout);
  }
  if (!errors.empty()) {
    std::fprintf(stderr, "kvbench_loop_figures: the window reported:\n%s", errors.c_str());
    status = 1;
  }
  form.reset();
  DrainMainThreadCalls();
  loop.reset();
  wave::RemoveLoopback();
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  size_t frames = 60;
  int settleMs = 2000;
  for (int i = 1; i < argc; ++i) {
    const bool hasValue = i + 1 < argc;
    if (std::strcmp(argv[i], "--frames") == 0 && hasValue) {
      frames = std::strtoul(argv[++i], nullptr, 10);
    } else if (std::strcmp(argv[i], "--settle-ms") == 0 && hasValue) {
      settleMs = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: kvbench_loop_figures [--frames N] [--settle-ms MS]\n");
      return 2;
    }
  }
  if (frames == 0 || settleMs < 0) {
    std::fprintf(stderr, "kvbench_loop_figures: --frames takes a number above 0, --settle-ms one of 0 or more\n");
    return 2;
  }
  // Offscreen whatever display there is.
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  ippInit();
  kv::SetMainThread();
  kv::app::RegisterComponentTypes();
  int rc = 0;
  {
    QApplication application(argc, argv);
    QApplication::setStyle("Fusion");
    QApplication::setFont(kv::app::WindowFont());
    kv::app::InstallMainThreadWakeUp();
    rc = Run(frames, settleMs);
    kv::DrainMainThreadCalls();
    kv::app::RemoveMainThreadWakeUp();
  }
  kv::ipp::ippRelease();
  return rc;
}
