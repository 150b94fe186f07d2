// The program's own cost while it measures: the main window, built offscreen
// on the in-process loopback pair (what the output plays comes back on the
// input 5 ms later, in real time), runs Qt's event loop for a few seconds
// while the whole chain works: tone generator, mixer and sound output on
// the play side; sound input, capture road, labels, meters and scopes on the
// other.  The format is set through the window's own list handlers.
//
//   BM_WindowCostOnServer/<rate>/<bits>: the same on a sound server, as a
//   user runs it: a private PulseAudio daemon (the sound-server tests'
//   fixture, tests/devices/wave_sound_server.sh, started for the benchmark
//   and stopped after it) whose null sink plays into its monitor, the
//   window's devices its defaults, sound passed in shared memory as a
//   desktop's daemon does.  The wave layer's I/O threads that run the
//   server's client are "PulseOut" and "PulseIn".  The daemon's own cost is
//   not counted.  Beside the window, in the same run on the same server,
//   two plain clients move the same sound at the same format: pacat playing
//   (silence, --latency-msec=150) into the default sink and parec capturing
//   its monitor (--latency-msec=40) to nothing; their CPU time comes from
//   /proc/<pid>/task/<tid>/schedstat.
//
//   BM_WindowCostOnPipeWire/<rate>/<bits>: the same on a private PipeWire
//   session (the pipewire tests' fixture, tests/devices/wave_pipewire_server.sh),
//   reached through its PulseAudio service.
//
//   BM_WindowCost/<rate>/<bits>: one iteration is one run of
//   KV_WINDOW_COST_SECONDS seconds (default 5) after a settling time of 2 s.
//   Counters:
//     process_percent     process CPU time (CLOCK_PROCESS_CPUTIME_ID, every
//                         thread) per second of audio, in percent of one core;
//     <thread name>       the same for each thread, from the kernel's run time
//                         of /proc/self/task/<tid>/schedstat (nanoseconds;
//                         utime + stime of .../stat where schedstat is
//                         missing), summed over the threads of one name
//                         (/proc/self/task/<tid>/comm); the process's first
//                         thread is "main", threads that kept the name they
//                         inherited from it are "unnamed"; the wave layer's
//                         I/O threads, which run the loopback's devices, are
//                         "LoopbackIn" and "LoopbackOut";
//     timer_wakeups_per_s the master timer thread's context switches
//                         (voluntary + involuntary, .../status) per second:
//                         every sleep of the thread ends in one wake-up;
//                         switches:<thread name> the same for every thread;
//     without_loopback_percent  process_percent less the loopback's device
//                         threads (the stand-in for the sound server, which
//                         keeps no record of what it played here);
//     allocs_per_s        heap allocations per second of audio: every call
//                         of malloc, calloc, realloc and the aligned forms
//                         in the process (operator new included), counted
//                         here; allocs:<thread name> the same per thread;
//     recycled_per_s      blocks the program's recycled blocks handed out
//                         again per second (objects and sample storage that
//                         did not go to the heap; platform/Recycler.h), and
//                         recycler_fresh_per_s its requests that went to the
//                         heap (counted in allocs_per_s too).
//     wakeups:<thread name> voluntary context switches per second: every time
//                         the thread waited and was woken.
//     pacat_percent, parec_percent, clients_percent (on a server): the plain
//                         clients' CPU per second, each and together;
//     ratio               process_percent / clients_percent: what the program
//                         costs against the sound it moves.
//   Thread figures cover the threads alive at the end of the run; a thread
//   that ended during it counts in process_percent only.  At the end the
//   program prints, per benchmark, a table of every thread's median CPU and
//   wake-ups over the repetitions (--benchmark_repetitions=N).
//
// Run it alone and pinned to nothing (the chain has several threads):
//   build-rel/bench/kvbench_window_cost --benchmark_repetitions=3
//   build-rel/bench/kvbench_window_cost --benchmark_filter=OnServer --benchmark_repetitions=5
//   build-rel/bench/kvbench_window_cost --benchmark_filter='On(Server|PipeWire)' --benchmark_repetitions=5
// CPU time, not wall time, is what it measures, so other work on the
// machine changes the figures little; repeat and take the median.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "app/AppStartup.h"
#include "app/frmMain.h"
#include "devices/wave/WaveLoopback.h"
#include "kernels/IppBinding.h"
#include "kernels/ipps.h"
#include "platform/MainThread.h"
#include "platform/Recycler.h"

// ------------------------------------------------------------------ allocation count
//
// Every heap allocation of the process (malloc, calloc, realloc, the aligned
// forms; operator new, the C++ library's containers and Qt's go through them)
// counts once in its thread's slot (slots are claimed by thread id on a
// thread's first allocation; a thread beyond the table counts in the last
// slot).  The C library's allocator does the work; this only counts.  What
// the program's recycled blocks serve without the heap is counted apart
// (platform/Recycler.h).  Built with KV_NO_ALLOCATION_COUNT defined, the
// process keeps the C library's entry points (for heaptrack and the like),
// and the allocation counters read 0.

namespace {

constexpr int kAllocSlots = 256;
struct TAllocSlot {
  std::atomic<pid_t> Tid{0};
  std::atomic<uint64_t> Count{0};
};
TAllocSlot gAllocSlots[kAllocSlots];
std::atomic<int> gAllocSlotsUsed{0};
thread_local TAllocSlot* tAllocSlot = nullptr;

inline void CountAllocation() noexcept {
  TAllocSlot* s = tAllocSlot;
  if (!s) {
    const int i = gAllocSlotsUsed.fetch_add(1, std::memory_order_relaxed);
    s = &gAllocSlots[i < kAllocSlots ? i : kAllocSlots - 1];
    if (i < kAllocSlots) s->Tid.store(static_cast<pid_t>(syscall(SYS_gettid)), std::memory_order_relaxed);
    tAllocSlot = s;
  }
  s->Count.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

#ifndef KV_NO_ALLOCATION_COUNT
extern "C" {
void* __libc_malloc(size_t);
void __libc_free(void*);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);

void* malloc(size_t ASize) noexcept {
  CountAllocation();
  return __libc_malloc(ASize);
}
void free(void* AP) noexcept { __libc_free(AP); }
void* calloc(size_t ACount, size_t ASize) noexcept {
  CountAllocation();
  return __libc_calloc(ACount, ASize);
}
void* realloc(void* AP, size_t ASize) noexcept {
  CountAllocation();
  return __libc_realloc(AP, ASize);
}
void* memalign(size_t AAlign, size_t ASize) noexcept {
  CountAllocation();
  return __libc_memalign(AAlign, ASize);
}
void* aligned_alloc(size_t AAlign, size_t ASize) noexcept {
  CountAllocation();
  return __libc_memalign(AAlign, ASize);
}
int posix_memalign(void** AResult, size_t AAlign, size_t ASize) noexcept {
  if (AAlign < sizeof(void*) || (AAlign & (AAlign - 1)) != 0) return EINVAL;
  CountAllocation();
  void* p = __libc_memalign(AAlign, ASize);
  if (!p) return ENOMEM;
  *AResult = p;
  return 0;
}
void* valloc(size_t ASize) noexcept {
  CountAllocation();
  return __libc_memalign(static_cast<size_t>(sysconf(_SC_PAGESIZE)), ASize);
}
}
#endif

namespace {

using namespace kv;

// ------------------------------------------------------------------ /proc

std::string ReadFirstLine(const std::string& APath) {
  std::ifstream f(APath);
  std::string line;
  std::getline(f, line);
  return line;
}

struct TThreadSample {
  std::string Name;
  double CpuSeconds = 0.0;
  uint64_t Switches = 0;  // voluntary + involuntary
  uint64_t Waits = 0;     // voluntary
};

double ThreadCpuSeconds(const std::string& ADir) {
  const std::string sched = ReadFirstLine(ADir + "/schedstat");
  if (!sched.empty()) return std::strtod(sched.c_str(), nullptr) * 1e-9;
  // Fields 14 and 15 (utime, stime) in clock ticks, after the name in
  // parentheses (which may itself hold spaces).
  const std::string stat = ReadFirstLine(ADir + "/stat");
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0.0;
  std::istringstream in(stat.substr(close + 2));
  std::string field;
  double ticks = 0.0;
  for (int k = 3; k <= 15 && (in >> field); ++k) {
    if (k >= 14) ticks += std::strtod(field.c_str(), nullptr);
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Context switches of a thread: voluntary (it waited) into AWaits, both
// kinds into ASwitches.
void ThreadSwitches(const std::string& ADir, uint64_t& ASwitches, uint64_t& AWaits) {
  std::ifstream f(ADir + "/status");
  std::string line;
  ASwitches = AWaits = 0;
  while (std::getline(f, line)) {
    const bool waited = line.rfind("voluntary_ctxt_switches:", 0) == 0;
    if (waited || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
      const uint64_t n = std::strtoull(line.substr(line.find(':') + 1).c_str(), nullptr, 10);
      ASwitches += n;
      if (waited) AWaits += n;
    }
  }
}

// Every thread of the process by id.
std::map<pid_t, TThreadSample> SampleThreads() {
  std::map<pid_t, TThreadSample> r;
  const pid_t self = getpid();
  const std::string mainName = ReadFirstLine("/proc/self/task/" + std::to_string(self) + "/comm");
  DIR* d = opendir("/proc/self/task");
  if (!d) return r;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    const pid_t tid = static_cast<pid_t>(std::atoi(e->d_name));
    const std::string dir = std::string("/proc/self/task/") + e->d_name;
    TThreadSample s;
    s.Name = ReadFirstLine(dir + "/comm");
    if (tid == self) s.Name = "main";
    else if (s.Name == mainName) s.Name = "unnamed";
    s.CpuSeconds = ThreadCpuSeconds(dir);
    ThreadSwitches(dir, s.Switches, s.Waits);
    r[tid] = s;
  }
  closedir(d);
  return r;
}

std::map<pid_t, uint64_t> SampleAllocations() {
  std::map<pid_t, uint64_t> r;
  const int used = std::min(gAllocSlotsUsed.load(), kAllocSlots);
  for (int i = 0; i < used; ++i) r[gAllocSlots[i].Tid.load()] += gAllocSlots[i].Count.load();
  return r;
}

double ProcessCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec * 1e-9;
}

// ------------------------------------------------------------------ other processes

// The full path of program AName on PATH (AName itself when not found).
std::string FindProgram(const std::string& AName) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    const std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + AName;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return AName;
}

// Starts AArgs[0] (found on PATH) with AArgs and the environment AEnv, its
// standard input and output AIn and AOut where not negative (else
// /dev/null for the output).  Everything the child needs is made before the
// fork (the process has threads: the child only calls what is safe after a
// fork).  Returns its process id, or -1.
pid_t Spawn(const std::vector<std::string>& AArgs, std::vector<std::string> AEnv, int AIn, int AOut) {
  const std::string program = FindProgram(AArgs.at(0));
  std::vector<std::string> args = AArgs;
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : AEnv) envp.push_back(e.data());
  envp.push_back(nullptr);
  const int null = AOut < 0 ? open("/dev/null", O_WRONLY | O_CLOEXEC) : -1;
  const pid_t pid = fork();
  if (pid == 0) {
    if (AIn >= 0) dup2(AIn, STDIN_FILENO);
    if (AOut >= 0) dup2(AOut, STDOUT_FILENO);
    else if (null >= 0) dup2(null, STDOUT_FILENO);
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  if (null >= 0) close(null);
  return pid;
}

// Waits for process APid to end; its exit status, or -1.
int WaitFor(pid_t APid) {
  int status = 0;
  while (waitpid(APid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The two plain clients of the sound server that move the same sound as the
// window, side by side with it: pacat playing silence into the default sink
// (the window's tone is left as it is) and parec capturing the default
// source to nothing, at the window's format, their latencies a desktop
// player's and a recorder's.  Each is its own process; its CPU time is read
// from /proc/<pid>/task/<tid>/schedstat (nanoseconds), summed over its
// threads (/proc/<pid>/stat's clock ticks where schedstat is missing).
class TPlainClients {
public:
  TPlainClients(int64_t ARate, int64_t ABits) {
    const std::string rate = "--rate=" + std::to_string(ARate);
    const std::string format = ABits == 24 ? "--format=s24le" : ABits == 32 ? "--format=s32le" : "--format=s16le";
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    const int zero = open("/dev/zero", O_RDONLY | O_CLOEXEC);
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (zero >= 0 && null >= 0) {
      Play = Spawn({"pacat", "--playback", "--raw", rate, format, "--channels=2", "--latency-msec=150",
                    "--client-name=kvbench-pacat"},
                   env, zero, null);
      Record = Spawn({"parec", "--raw", rate, format, "--channels=2", "--latency-msec=40",
                      "--client-name=kvbench-parec"},
                     env, -1, null);
    }
    if (zero >= 0) close(zero);
    if (null >= 0) close(null);
  }
  ~TPlainClients() {
    for (const pid_t pid : {Play, Record}) {
      if (pid > 0) {
        kill(pid, SIGTERM);
        WaitFor(pid);
      }
    }
  }
  // Whether both still run.
  bool Running() const { return Alive(Play) && Alive(Record); }
  pid_t Play = -1, Record = -1;

private:
  static bool Alive(pid_t APid) {
    if (APid <= 0) return false;
    int status = 0;
    return waitpid(APid, &status, WNOHANG) == 0;
  }
};

// CPU seconds and waits (voluntary context switches) of every thread of
// process APid so far.
struct TClientSample {
  double CpuSeconds = 0.0;
  uint64_t Waits = 0;
};
TClientSample SampleClient(pid_t APid) {
  TClientSample r;
  if (APid <= 0) return r;
  const std::string root = "/proc/" + std::to_string(APid) + "/task";
  DIR* d = opendir(root.c_str());
  if (!d) return r;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    const std::string dir = root + "/" + e->d_name;
    r.CpuSeconds += ThreadCpuSeconds(dir);
    uint64_t switches = 0, waits = 0;
    ThreadSwitches(dir, switches, waits);
    r.Waits += waits;
  }
  closedir(d);
  return r;
}

// ------------------------------------------------------------------ window

void RunEventLoopFor(std::chrono::milliseconds ADuration) {
  QEventLoop loop;
  QTimer::singleShot(ADuration, &loop, &QEventLoop::quit);
  loop.exec();
}

void Choose(QComboBox* ACombo, int AIndex) {
  ACombo->setCurrentIndex(AIndex);
  emit ACombo->activated(AIndex);
}

int RateIndex(int64_t ARate) {
  switch (ARate) {
    case 44100: return 0;
    case 48000: return 1;
    case 96000: return 2;
    default: return 3;
  }
}

double RunSeconds() {
  const char* v = std::getenv("KV_WINDOW_COST_SECONDS");
  const double s = v ? std::strtod(v, nullptr) : 5.0;
  return s > 0.5 ? s : 5.0;
}

// Per benchmark (its name and arguments), per repetition: every thread's
// CPU percent and wake-ups per second, by thread name; "process" is the
// whole process.
struct TThreadFigures {
  double Cpu = 0.0;
  double Wakeups = 0.0;
  double Ratio = 0.0;  // "process" beside the plain clients: process / (pacat + parec)
};
std::map<std::string, std::vector<std::map<std::string, TThreadFigures>>> gRuns;

double Median(std::vector<double> AValues) {
  if (AValues.empty()) return 0.0;
  std::sort(AValues.begin(), AValues.end());
  const size_t n = AValues.size();
  return n % 2 ? AValues[n / 2] : 0.5 * (AValues[n / 2 - 1] + AValues[n / 2]);
}

// The median of every thread's figures over the repetitions, as a table.
void PrintThreadTables() {
  for (const auto& [label, runs] : gRuns) {
    std::map<std::string, std::vector<double>> cpu, wakeups;
    for (const auto& run : runs) {
      for (const auto& [name, f] : run) {
        cpu[name].push_back(f.Cpu);
        wakeups[name].push_back(f.Wakeups);
      }
    }
    std::printf("\n%s: medians of %zu runs\n", label.c_str(), runs.size());
    std::printf("  %-16s %10s %12s\n", "thread", "CPU %", "wake-ups/s");
    for (const auto& [name, values] : cpu) {
      if (name == "process") continue;
      std::printf("  %-16s %10.2f %12.1f\n", name.c_str(), Median(values), Median(wakeups[name]));
    }
    std::printf("  %-16s %10.2f\n", "process", Median(cpu["process"]));
    if (cpu.count("[pacat + parec]")) {
      std::vector<double> ratios;
      for (const auto& run : runs) ratios.push_back(run.at("process").Ratio);
      std::printf("  %-16s %10.2f   (process / (pacat + parec); median of the runs' ratios)\n", "ratio",
                  Median(ratios));
    }
  }
  std::fflush(stdout);
}

// The window on whatever backend is in place: settles, then measures one
// run per iteration.
void MeasureWindow(benchmark::State& AState, const std::string& ALabel, bool ALoopback,
                   const TPlainClients* AClients = nullptr) {
  const int64_t rate = AState.range(0);
  const int64_t bits = AState.range(1);
  std::string errors;
  auto form = std::make_unique<app::TfmMain>([&](const QString& AText) { errors += AText.toStdString() + "\n"; });
  form->show();
  RunEventLoopFor(std::chrono::milliseconds(300));
  if (rate != 48000) {
    Choose(form->cbAudioGenSampleRate, RateIndex(rate));
    Choose(form->cbAudioInSampleRate, RateIndex(rate));
  }
  if (bits != 16) {
    Choose(form->cbAudioGenBits, bits == 24 ? 1 : 0);
    Choose(form->cbAudioInBits, bits == 24 ? 1 : 0);
  }
  RunEventLoopFor(std::chrono::milliseconds(2000));  // output prefill, first frames, the clocks settled

  const double seconds = RunSeconds();
  for (auto _ : AState) {
    const uint64_t figures0 = form->LastFigures(0).Count;
    const auto threads0 = SampleThreads();
    const auto allocs0 = SampleAllocations();
    const TRecyclerStats recycled0 = RecyclerStats();
    const TClientSample play0 = AClients ? SampleClient(AClients->Play) : TClientSample{};
    const TClientSample record0 = AClients ? SampleClient(AClients->Record) : TClientSample{};
    const double cpu0 = ProcessCpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    RunEventLoopFor(std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000.0)));
    const double cpu1 = ProcessCpuSeconds();
    const TClientSample play1 = AClients ? SampleClient(AClients->Play) : TClientSample{};
    const TClientSample record1 = AClients ? SampleClient(AClients->Record) : TClientSample{};
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const auto threads1 = SampleThreads();
    const auto allocs1 = SampleAllocations();
    const TRecyclerStats recycled1 = RecyclerStats();
    AState.SetIterationTime(wall);

    AState.counters["process_percent"] = 100.0 * (cpu1 - cpu0) / wall;
    std::map<std::string, double> perName, switchesPerName, wakeupsPerName;
    std::map<pid_t, std::string> nameOf;
    for (const auto& [tid, s1] : threads1) {
      nameOf[tid] = s1.Name;
      auto it = threads0.find(tid);
      const bool known = it != threads0.end();
      const double cpu = s1.CpuSeconds - (known ? it->second.CpuSeconds : 0.0);
      perName[s1.Name] += 100.0 * cpu / wall;
      switchesPerName[s1.Name] += static_cast<double>(s1.Switches - (known ? it->second.Switches : 0)) / wall;
      wakeupsPerName[s1.Name] += static_cast<double>(s1.Waits - (known ? it->second.Waits : 0)) / wall;
    }
    std::map<std::string, TThreadFigures> run;
    for (const auto& [name, percent] : perName) {
      AState.counters[name] = percent;
      run[name] = TThreadFigures{percent, wakeupsPerName[name]};
    }
    run["process"] = TThreadFigures{100.0 * (cpu1 - cpu0) / wall, 0.0};
    if (AClients) {
      if (!AClients->Running()) AState.SkipWithError("pacat or parec ended during the run");
      const double play = 100.0 * (play1.CpuSeconds - play0.CpuSeconds) / wall;
      const double record = 100.0 * (record1.CpuSeconds - record0.CpuSeconds) / wall;
      const double playWaits = static_cast<double>(play1.Waits - play0.Waits) / wall;
      const double recordWaits = static_cast<double>(record1.Waits - record0.Waits) / wall;
      AState.counters["pacat_percent"] = play;
      AState.counters["parec_percent"] = record;
      AState.counters["clients_percent"] = play + record;
      const double ratio = play + record > 0.0 ? 100.0 * (cpu1 - cpu0) / wall / (play + record) : 0.0;
      AState.counters["ratio"] = ratio;
      run["process"].Ratio = ratio;
      run["[pacat]"] = TThreadFigures{play, playWaits};
      run["[parec]"] = TThreadFigures{record, recordWaits};
      run["[pacat + parec]"] = TThreadFigures{play + record, playWaits + recordWaits};
    }
    gRuns[ALabel].push_back(run);
    for (const auto& [name, perSecond] : switchesPerName) AState.counters["switches:" + name] = perSecond;
    for (const auto& [name, perSecond] : wakeupsPerName) AState.counters["wakeups:" + name] = perSecond;
    AState.counters["timer_wakeups_per_s"] = switchesPerName["MasterTimer"];
    if (ALoopback) {
      AState.counters["without_loopback_percent"] =
          100.0 * (cpu1 - cpu0) / wall - perName["LoopbackIn"] - perName["LoopbackOut"];
    }
    uint64_t allocs = 0;
    std::map<std::string, double> allocsPerName;
    for (const auto& [tid, n1] : allocs1) {
      auto it = allocs0.find(tid);
      const uint64_t n = n1 - (it != allocs0.end() ? it->second : 0);
      allocs += n;
      auto name = nameOf.find(tid);
      if (n > 0) allocsPerName["allocs:" + (name != nameOf.end() ? name->second : std::string("ended"))] += n / wall;
    }
    AState.counters["allocs_per_s"] = static_cast<double>(allocs) / wall;
    AState.counters["recycled_per_s"] = static_cast<double>(recycled1.Recycled - recycled0.Recycled) / wall;
    AState.counters["recycler_fresh_per_s"] = static_cast<double>(recycled1.Fresh - recycled0.Fresh) / wall;
    for (const auto& [name, perSecond] : allocsPerName) AState.counters[name] = perSecond;
    AState.counters["stats_per_s"] = static_cast<double>(form->LastFigures(0).Count - figures0) / wall;
  }
  if (!errors.empty()) AState.SkipWithError(("the window reported: " + errors).c_str());

  form.reset();
  DrainMainThreadCalls();
}

std::string Label(const char* AName, benchmark::State& AState) {
  return std::string(AName) + "/" + std::to_string(AState.range(0)) + "/" + std::to_string(AState.range(1));
}

void BM_WindowCost(benchmark::State& AState) {
  wave::TLoopbackConfig config;
  config.Outputs.emplace_back().Name = "Loopback Out";
  config.Outputs.back().RecordPlayed = false;  // nothing reads it; it would only grow
  config.Inputs.emplace_back().Name = "Loopback In";
  config.SteppedClock = false;
  std::shared_ptr<wave::TWaveLoopback> loop = wave::InstallLoopback(config);
  loop->Pair(0, 0, std::chrono::milliseconds(5));
  MeasureWindow(AState, Label("BM_WindowCost", AState), true);
  loop.reset();
  wave::RemoveLoopback();
}

// A private sound server with its null sink "loop" looped into its monitor
// (the sound-server tests' fixtures), reached through PULSE_SERVER while it
// lives: a PulseAudio daemon, or a PipeWire session through its PulseAudio
// service.
enum class TServerKind { PulseAudio, PipeWire };

class TPrivateServer {
public:
  explicit TPrivateServer(TServerKind AKind)
      : FParent(MakeParent()),
        FDir(FParent + "/server"),
        FScript((std::filesystem::path(__FILE__).parent_path() /
                 (AKind == TServerKind::PulseAudio ? "../tests/devices/wave_sound_server.sh"
                                                   : "../tests/devices/wave_pipewire_server.sh"))
                    .string()) {
    for (const char* name : {"PULSE_SERVER", "PULSE_RUNTIME_PATH"}) {
      if (const char* v = std::getenv(name)) FSaved.emplace_back(name, v);
    }
    Ok = !FParent.empty() && Run("start") == 0;
    const std::string pulseDir = AKind == TServerKind::PulseAudio ? FDir : FDir + "/pulse";
    setenv("PULSE_SERVER", ("unix:" + pulseDir + "/native").c_str(), 1);
    setenv("PULSE_RUNTIME_PATH", (AKind == TServerKind::PulseAudio ? FDir + "/runtime" : pulseDir).c_str(), 1);
  }
  ~TPrivateServer() {
    if (!FParent.empty()) {
      Run("stop");
      std::error_code ignored;
      std::filesystem::remove_all(FParent, ignored);
    }
    unsetenv("PULSE_SERVER");
    unsetenv("PULSE_RUNTIME_PATH");
    for (const auto& [name, value] : FSaved) setenv(name.c_str(), value.c_str(), 1);
  }
  bool Ok = false;

private:
  // A fresh directory of the benchmark's own (empty when none could be made).
  static std::string MakeParent() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/kv-bench-cost-XXXXXX";
    return mkdtemp(pattern.data()) ? pattern : std::string();
  }
  int Run(const std::string& ACommand) const {
    // Shared memory between client and daemon, as a desktop's daemon has it.
    // sh SCRIPT COMMAND DIR, its output dropped; no shell reads the paths.
    std::vector<std::string> env{"KV_WAVE_PULSE_DISABLE_SHM=no"};
    for (char** e = environ; *e; ++e)
      if (std::strncmp(*e, "KV_WAVE_PULSE_DISABLE_SHM=", 26) != 0) env.emplace_back(*e);
    const pid_t pid = Spawn({"sh", FScript, ACommand, FDir}, env, -1, -1);
    return pid < 0 ? -1 : WaitFor(pid);
  }
  std::string FParent, FDir, FScript;
  std::vector<std::pair<std::string, std::string>> FSaved;
};

void MeasureOnServer(benchmark::State& AState, TServerKind AKind, const char* AName) {
  TPrivateServer server(AKind);
  if (!server.Ok) {
    AState.SkipWithError(AKind == TServerKind::PulseAudio
                             ? "the private PulseAudio daemon did not start (packages pulseaudio, pulseaudio-utils)"
                             : "the private PipeWire session did not start (packages pipewire, wireplumber, "
                               "pipewire-pulse, pulseaudio-utils, dbus-daemon)");
    for (auto _ : AState) {
    }
    return;
  }
  wave::SetBackendForTesting(nullptr);  // the system's: the sound server, then ALSA
  TPlainClients clients(AState.range(0), AState.range(1));
  MeasureWindow(AState, Label(AName, AState), false, &clients);
}

void BM_WindowCostOnServer(benchmark::State& AState) {
  MeasureOnServer(AState, TServerKind::PulseAudio, "BM_WindowCostOnServer");
}

void BM_WindowCostOnPipeWire(benchmark::State& AState) {
  MeasureOnServer(AState, TServerKind::PipeWire, "BM_WindowCostOnPipeWire");
}

BENCHMARK(BM_WindowCost)
    ->Args({48000, 16})
    ->Args({192000, 24})
    ->ArgNames({"rate", "bits"})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK(BM_WindowCostOnServer)
    ->Args({48000, 16})
    ->Args({192000, 24})
    ->ArgNames({"rate", "bits"})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK(BM_WindowCostOnPipeWire)
    ->Args({48000, 16})
    ->Args({192000, 24})
    ->ArgNames({"rate", "bits"})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Offscreen whatever display there is: the figures must not depend on one.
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
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
      rc = 1;
    } else {
      benchmark::RunSpecifiedBenchmarks();
      benchmark::Shutdown();
      PrintThreadTables();
    }
    kv::DrainMainThreadCalls();
    kv::app::RemoveMainThreadWakeUp();
  }
  kv::ipp::ippRelease();
  return rc;
}
