// Whether a bounded call came back in time is told once, whatever the
// scheduler does to the threads involved.  A loaded machine may hold a
// helper off the processor right after it hands its value over, or hold
// the waiting caller off it until after the bound; the tests do so on
// purpose, with threads of real-time priorities sharing one processor: all
// above the wave layer's I/O threads, so that other programs' threads do
// not come between, and each test's own above the other's, so that the two
// do not either when they run side by side.  A thread that holds the
// processor does so for 45 ms at most: the tests beside them feel little of
// it.
// - A list the caller took in time leaves the device list answering: an
//   output opened by its number, the input's open by number is asked and
//   opens, however late the listing's helper gets to its bookkeeping.
// - A caller woken late that finds a value come back after the bound takes
//   it, and the connection answered: the next call of it is asked.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "devices/wave/WaveBounded.h"
#include "devices/wave/WaveNullStream.h"
#include "test_wave_support.h"

using namespace kvtest;
using namespace kv::wave::detail;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

// The calling thread to real-time priority ALevel (1 to 4), above the wave
// layer's I/O threads (which take the middle one); false when not
// allowed.
bool RealTime(int ALevel) {
  sched_param p{};
  p.sched_priority = (sched_get_priority_min(SCHED_FIFO) + sched_get_priority_max(SCHED_FIFO)) / 2 + ALevel;
  return pthread_setschedparam(pthread_self(), SCHED_FIFO, &p) == 0;
}

// The calling thread on the processor it runs on alone, at real-time level
// ALevel, while the object lives (the threads it starts inherit both).  Ok:
// both were granted.
class OnOneProcessor {
public:
  explicit OnOneProcessor(int ALevel) {
    const pthread_t self = pthread_self();
    pthread_getaffinity_np(self, sizeof FMask, &FMask);
    pthread_getschedparam(self, &FPolicy, &FParam);
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    if (pthread_setaffinity_np(self, sizeof one, &one) != 0) return;
    FPinned = true;
    Ok = RealTime(ALevel);
  }
  ~OnOneProcessor() {
    pthread_setschedparam(pthread_self(), FPolicy, &FParam);
    if (FPinned) pthread_setaffinity_np(pthread_self(), sizeof FMask, &FMask);
  }
  bool Ok = false;

private:
  cpu_set_t FMask{};
  int FPolicy = SCHED_OTHER;
  sched_param FParam{};
  bool FPinned = false;
};

bool RealTimeAllowed() {
  bool allowed = false;
  std::thread([&] { allowed = RealTime(4); }).join();
  return allowed;
}

// One output and one input; the output's listing answers at a set instant,
// from a helper lowered to real-time level 3 first (the caller's is 4).  Opens give streams
// without a device.
class SlowOutputList final : public IWaveBackend {
public:
  explicit SlowOutputList(Clock::time_point AAnswerAt) : FAnswerAt(AAnswerAt) {}
  std::vector<WaveDeviceEntry> Enumerate(WaveDirection ADirection) override {
    if (ADirection == WaveDirection::Input) return {WaveDeviceEntry{"In", "in", 0, 2}};
    RealTime(3);
    Entered = Clock::now();
    std::this_thread::sleep_until(FAnswerAt);
    Answered = Clock::now();
    return {WaveDeviceEntry{"Out", "out", 0, 2}};
  }
  std::atomic<Clock::time_point> Entered{}, Answered{};  // the output's listing
  MMRESULT Open(WaveDirection ADirection, const WaveDeviceEntry*, const kv::TALWaveFormatExtensible& AFormat,
                std::unique_ptr<IWaveStream>& AStream) override {
    AStream = kv::wave::MakeRealTimeNullStream(ADirection, AFormat);
    return MMSYSERR_NOERROR;
  }
  std::unique_ptr<IWaveStream> OpenNull(WaveDirection ADirection, const kv::TALWaveFormatExtensible& AFormat) override {
    return kv::wave::MakeRealTimeNullStream(ADirection, AFormat);
  }

private:
  const Clock::time_point FAnswerAt;
};

// Devices in name only (the calls never reach a backend).
class NoTimedDevices final : public IWaveBackend {
public:
  std::vector<WaveDeviceEntry> Enumerate(WaveDirection) override { return {}; }
  MMRESULT Open(WaveDirection, const WaveDeviceEntry*, const kv::TALWaveFormatExtensible&,
                std::unique_ptr<IWaveStream>&) override {
    return MMSYSERR_NODRIVER;
  }
  std::unique_ptr<IWaveStream> OpenNull(WaveDirection, const kv::TALWaveFormatExtensible&) override { return nullptr; }
};

void NoCallback(HWAVEOUT, UINT, DWORD_PTR, DWORD_PTR, DWORD_PTR) {}
void NoCallbackIn(HWAVEIN, UINT, DWORD_PTR, DWORD_PTR, DWORD_PTR) {}

}  // namespace

// The output's open lists the outputs first, and that list answers 460 ms
// after it was asked, within the bound (500 ms).  Once its helper hands the
// list over, the caller (of a higher priority, on the helper's processor)
// holds the processor until 505 ms and then lets the helper finish.  The output opens by its number; the input's open by number
// lists the inputs (it is asked, not given up at once) and opens.
TEST(WaveAnswerInTime, AListTakenInTimeLeavesTheDeviceListAnswering) {
  if (!RealTimeAllowed()) GTEST_SKIP() << "no real-time priority to hold a helper off the processor";
  const auto format = MakeFormat(48000, 16, 2);
  HWAVEOUT ho = nullptr;
  HWAVEIN hi = nullptr;
  MMRESULT out = MMSYSERR_ERROR, in = MMSYSERR_ERROR;
  std::string outFailure, inFailure;
  Clock::time_point asked, opened;
  std::shared_ptr<SlowOutputList> backend;
  {
    OnOneProcessor pinned(4);
    ASSERT_TRUE(pinned.Ok);
    asked = Clock::now();
    backend = std::make_shared<SlowOutputList>(asked + milliseconds(460));
    kv::wave::SetBackendForTesting(backend);
    out = waveOutOpen(&ho, 0, &format, &NoCallback, 0, CALLBACK_FUNCTION);
    opened = Clock::now();
    if (out != MMSYSERR_NOERROR) outFailure = waveGetLastOpenFailure();
    // The helper shares the processor at a lower priority: it gets it back
    // only once this thread lets it go.
    while (Clock::now() < asked + milliseconds(505)) {
    }
    std::this_thread::sleep_for(milliseconds(20));
    in = waveInOpen(&hi, 0, &format, &NoCallbackIn, 0, CALLBACK_FUNCTION);
    if (in != MMSYSERR_NOERROR) inFailure = waveGetLastOpenFailure();
  }
  auto ms = [&](Clock::time_point ATime) { return std::chrono::duration<double, std::milli>(ATime - asked).count(); };
  EXPECT_EQ(out, MMSYSERR_NOERROR) << "the output, whose list was asked at " << ms(backend->Entered.load())
                                   << " ms and answered at " << ms(backend->Answered.load())
                                   << " ms: " << outFailure << " (the open returned at " << ms(opened) << " ms)";
  EXPECT_EQ(in, MMSYSERR_NOERROR) << "the input, after the output's list was taken in time: " << inFailure;
  if (ho) {
    EXPECT_EQ(waveOutClose(ho), MMSYSERR_NOERROR);
  }
  if (hi) {
    EXPECT_EQ(waveInClose(hi), MMSYSERR_NOERROR);
  }
  kv::wave::SetBackendForTesting(nullptr);
  EXPECT_TRUE(WaitIoSettled(std::chrono::seconds(20))) << "waited 20 s for the helpers and handles to finish";
}

// The call's helper raises itself to a higher priority (2) than the
// caller's (1) on the caller's processor, holds the processor from 470 ms
// after it was asked and answers at 515 ms, past the bound: the caller (its
// wait over at 500 ms) cannot run until the helper is done.  Woken late,
// it finds the value there and takes it; the connection answered after
// all, and the next call of it is asked and answers.
TEST(WaveAnswerInTime, AValueACallerWokenLateFindsIsTakenAndItsConnectionAnswers) {
  if (!RealTimeAllowed()) GTEST_SKIP() << "no real-time priority to hold the caller off the processor";
  const auto backend = std::make_shared<NoTimedDevices>();
  const TCallKey key{backend.get(), "back after the bound"};
  OnOneProcessor pinned(1);
  ASSERT_TRUE(pinned.Ok);
  const Clock::time_point asked = Clock::now();
  const TBoundedAnswer<int> late = RunBounded<int>(backend, key, [asked] {
    RealTime(2);
    std::this_thread::sleep_until(asked + milliseconds(470));
    while (Clock::now() < asked + milliseconds(515)) {
    }
    return 1;  // and hands it over at that priority: the caller runs once the helper is done
  });
  const double took = std::chrono::duration<double, std::milli>(Clock::now() - asked).count();
  EXPECT_EQ(late.Value.value_or(0), 1) << "the value back after 515 ms, there when the caller ran after " << took
                                       << " ms, was not taken";
  const TBoundedAnswer<int> next = RunBounded<int>(backend, key, [] { return 2; });
  EXPECT_FALSE(next.GaveUpAtOnce) << "the connection whose late value was taken is silent";
  EXPECT_EQ(next.Value.value_or(0), 2);
  EXPECT_TRUE(WaitIoSettled(std::chrono::seconds(20))) << "waited 20 s for the helpers to finish";
}
