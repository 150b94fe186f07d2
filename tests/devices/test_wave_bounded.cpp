// Bounded calls: a waiting call gets its answer or gives up after the
// bound; a connection that let a call wait out the bound is silent (its
// further waiting calls give up at once) while that call runs and for the
// hold after it came back late, unless something proved it answers; other
// connections go on.  Through the wave calls: one hung device of a backend
// does not fail the opens of its healthy device nor freeze the device list,
// and the failure says which; a handle's own call that came back late counts
// on its device.  A helper that finishes after the process's statics have
// gone still finds its bookkeeping.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "devices/wave/WaveBounded.h"
#include "devices/wave/WaveNullStream.h"
#include "devices/wave/WaveSystemBackends.h"
#include "test_wave_support.h"

using namespace kvtest;
using namespace kv::wave::detail;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

constexpr DWORD kBoundedOpenFlags = CALLBACK_FUNCTION | WAVE_ALLOWSYNC | WAVE_MAPPED;

double MsSince(Clock::time_point AStart) {
  return std::chrono::duration<double, std::milli>(Clock::now() - AStart).count();
}

// The bound callers are promised: half a second.
constexpr milliseconds kBound{500};
// How long a connection stays silent after a call that waited out the bound
// came back: a second.
constexpr milliseconds kHold{1000};
const double kBoundMs = double(kBound.count());
const double kHoldMs = double(kHold.count());
// How late a call that gives up after the bound may return: a timed wait
// ends late only by the scheduler's delay in waking its thread (and a
// helper's start before it): milliseconds on two loaded cores, tens of them
// under a sanitizer, now and then more on a busy machine.  Short of a
// second, the wait of two bounds, it still tells one bound from two.
const double kGiveUpLateMs = 400.0;

// A gate a call waits at until it is opened.
class Gate {
public:
  void Wait() {
    std::unique_lock<std::mutex> lk(M);
    Cv.wait(lk, [&] { return Open; });
  }
  void Release() {
    std::lock_guard<std::mutex> lk(M);
    Open = true;
    Cv.notify_all();
  }

private:
  std::mutex M;
  std::condition_variable Cv;
  bool Open = false;
};

// Devices in name only (the unit tests' calls never reach a backend).
class NoBoundedDevices final : public IWaveBackend {
public:
  std::vector<WaveDeviceEntry> Enumerate(WaveDirection) override { return {}; }
  MMRESULT Open(WaveDirection, const WaveDeviceEntry*, const kv::TALWaveFormatExtensible&,
                std::unique_ptr<IWaveStream>&) override {
    return MMSYSERR_NODRIVER;
  }
  std::unique_ptr<IWaveStream> OpenNull(WaveDirection, const kv::TALWaveFormatExtensible&) override { return nullptr; }
};

class WaveBounded : public ::testing::Test {
protected:
  // A key no other test shares.
  TCallKey Key(const char* AName) { return TCallKey{Backend.get(), std::string(AName) + std::to_string(++Serial)}; }
  void TearDown() override {
    for (auto& g : Gates) g->Release();
    EXPECT_TRUE(WaitIoSettled(std::chrono::seconds(20)));
  }
  Gate& NewGate() { return *Gates.emplace_back(std::make_unique<Gate>()); }

  std::shared_ptr<IWaveBackend> Backend = std::make_shared<NoBoundedDevices>();
  std::vector<std::unique_ptr<Gate>> Gates;
  static inline int Serial = 0;
};

}  // namespace

TEST_F(WaveBounded, ACallThatAnswersInTimeGivesItsValue) {
  const auto t0 = Clock::now();
  const TBoundedAnswer<int> a = RunBounded<int>(Backend, Key("a"), [] { return 42; });
  EXPECT_LT(MsSince(t0), kBoundMs);
  ASSERT_TRUE(a.Value.has_value());
  EXPECT_EQ(*a.Value, 42);
  EXPECT_FALSE(a.GaveUpAtOnce);
}

// The call that does not answer is given up after the bound; while it runs,
// another waiting call of its connection gives up at once without running,
// and a call of another connection runs as usual.
TEST_F(WaveBounded, WhileACallWaitsPastTheBoundItsConnectionIsSilentAndTheOthersAreNot) {
  const TCallKey hung = Key("hung");
  Gate& gate = NewGate();
  const auto t0 = Clock::now();
  const TBoundedAnswer<int> first = RunBounded<int>(Backend, hung, [&] {
    gate.Wait();
    return 1;
  });
  const double waited = MsSince(t0);
  EXPECT_FALSE(first.Value.has_value());
  EXPECT_FALSE(first.GaveUpAtOnce);
  EXPECT_GE(waited, kBoundMs - 1.0);  // the wait's own clock may round a hair below
  EXPECT_LT(waited, kBoundMs + kGiveUpLateMs);
  EXPECT_TRUE(Silent(hung));

  std::atomic<bool> ran{false};
  const auto t1 = Clock::now();
  const TBoundedAnswer<int> second = RunBounded<int>(Backend, hung, [&] {
    ran = true;
    return 2;
  });
  EXPECT_LT(MsSince(t1), kBoundMs);
  EXPECT_FALSE(second.Value.has_value());
  EXPECT_TRUE(second.GaveUpAtOnce);
  EXPECT_FALSE(ran.load());

  const TBoundedAnswer<int> other = RunBounded<int>(Backend, Key("other"), [] { return 3; });
  ASSERT_TRUE(other.Value.has_value());
  EXPECT_EQ(*other.Value, 3);
}

// A call counted on its caller's thread that came back later than the bound
// (an I/O thread's call to its stream) leaves its connection silent for the
// hold; after the hold the connection is asked again.
TEST_F(WaveBounded, ACallThatCameBackLateKeepsItsConnectionSilentForTheHold) {
  const TCallKey key = Key("late");
  Clock::time_point leaving;
  {
    TCountedCall call(key);
    std::this_thread::sleep_for(kBound + milliseconds(20));
    leaving = Clock::now();
  }
  const auto back = Clock::now();
  const TBoundedAnswer<int> during = RunBounded<int>(Backend, key, [] { return 1; });
  if (MsSince(back) < kHoldMs / 2) {
    EXPECT_TRUE(during.GaveUpAtOnce);
    EXPECT_FALSE(during.Value.has_value());
  }
  // Still silent near the end of the hold (when this thread was not held
  // past it meanwhile), and no longer after it.
  std::this_thread::sleep_until(leaving + kHold - milliseconds(200));
  const bool nearTheEnd = Silent(key);
  if (MsSince(leaving) < kHoldMs) {
    EXPECT_TRUE(nearTheEnd);
  }
  std::this_thread::sleep_until(back + kHold);
  EXPECT_FALSE(Silent(key));
  const TBoundedAnswer<int> after = RunBounded<int>(Backend, key, [] { return 2; });
  ASSERT_TRUE(after.Value.has_value());
  EXPECT_EQ(*after.Value, 2);
}

// What proves that a connection answers ends its silence: a helper's call
// that answers in time, or a late one whose value is a proof (an opened
// stream).  A call on the caller's own thread that comes back in time
// proves nothing: a stream that gave its device up answers at once.
TEST_F(WaveBounded, AnAnswerEndsTheSilence) {
  const struct {
    const char* Name;
    milliseconds Takes;
    bool Proof;
    bool Ends;
  } cases[] = {{"a helper's answer in time", milliseconds(0), false, true},
               {"a helper's late answer with its proof", kBound + milliseconds(20), true, true},
               {"a helper's late answer without a proof", kBound + milliseconds(20), false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const TCallKey key = Key("answer");
    {
      TCountedCall late(key);
      std::this_thread::sleep_for(kBound + milliseconds(20));
    }
    ASSERT_TRUE(Silent(key));
    { TCountedCall quick(key); }
    EXPECT_TRUE(Silent(key));
    Clock::time_point returned;
    StartHelper<int>(
        Backend, key,
        [&] {
          std::this_thread::sleep_for(c.Takes);
          returned = Clock::now();
          return 7;
        },
        [&](const int&) { return c.Proof; });
    // Once the helper has finished (it counts as I/O activity until then);
    // a silence that stays is asked about within its hold.
    ASSERT_TRUE(WaitIoSettled(std::chrono::seconds(20)));
    if (c.Ends || MsSince(returned) < kHoldMs / 2) {
      EXPECT_EQ(Silent(key), !c.Ends);
    }
  }
}

// ------------------------------------------------ one hung device of two

namespace {

// A stream of the device's pace whose calls that wait on the device take
// ASlow while the device does not answer.
class SlowWhenSilent final : public IWaveStream {
public:
  SlowWhenSilent(std::unique_ptr<IWaveStream> AStream, const std::atomic<bool>& ASilent)
      : FStream(std::move(AStream)), FSilent(ASilent) {}
  static constexpr milliseconds kSlow{600};
  TransferStatus Transfer(uint8_t* AData, size_t ABytes, size_t& ADone) override {
    return FStream->Transfer(AData, ABytes, ADone);
  }
  void SetRunning(bool ARunning) override {
    Slow();
    FStream->SetRunning(ARunning);
  }
  void Discard() override {
    Slow();
    FStream->Discard();
  }
  void Interrupt() override { FStream->Interrupt(); }

private:
  void Slow() {
    if (FSilent) std::this_thread::sleep_for(kSlow);
  }
  std::unique_ptr<IWaveStream> FStream;
  const std::atomic<bool>& FSilent;
};

// A backend of output devices: "Hung", whose opens wait until let go;
// "Healthy"; "Server", whose stream calls take SlowWhenSilent::kSlow and
// whose opens wait until let go while it is silent.  A fourth, "Late", is
// listed once added.
class TwoBoundedDevices final : public IWaveBackend {
public:
  std::vector<WaveDeviceEntry> Enumerate(WaveDirection) override {
    std::vector<WaveDeviceEntry> v{
        {"Hung", "hung", 0, 2, true}, {"Healthy", "healthy", 1, 2, false}, {"Server", "server", 2, 2, false}};
    if (Third) v.push_back({"Late", "late", 3, 2, false});
    return v;
  }
  MMRESULT Open(WaveDirection ADir, const WaveDeviceEntry* ADevice, const kv::TALWaveFormatExtensible& AFormat,
                std::unique_ptr<IWaveStream>& AStream) override {
    const std::string address = ADevice ? ADevice->Address : "hung";
    if (address == "hung" || (address == "server" && ServerSilent)) {
      ++HungOpens;
      HungGate.Wait();
    }
    AStream = MakeRealTimeNullStream(ADir, AFormat);
    if (address == "server") AStream = std::make_unique<SlowWhenSilent>(std::move(AStream), ServerSilent);
    return MMSYSERR_NOERROR;
  }
  std::unique_ptr<IWaveStream> OpenNull(WaveDirection ADir, const kv::TALWaveFormatExtensible& AFormat) override {
    return MakeRealTimeNullStream(ADir, AFormat);
  }

  std::atomic<bool> Third{false};
  std::atomic<bool> ServerSilent{false};
  std::atomic<int> HungOpens{0};
  Gate HungGate;
};

class OneHungDevice : public ::testing::Test {
protected:
  void SetUp() override {
    SetBackendForTesting(Fake);
    ASSERT_EQ(waveOutGetNumDevs(), 3u);
  }
  void TearDown() override {
    Fake->HungGate.Release();
    EXPECT_TRUE(WaitIoSettled(std::chrono::seconds(20)));
    SetBackendForTesting(nullptr);
  }
  MMRESULT Open(UINT AId, HWAVEOUT& AHandle) {
    const auto f = MakeFormat(48000, 16, 2);
    return waveOutOpen(&AHandle, AId, &f, nullptr, 0, kBoundedOpenFlags);
  }
  std::shared_ptr<TwoBoundedDevices> Fake = std::make_shared<TwoBoundedDevices>();
};

}  // namespace

TEST_F(OneHungDevice, TheHealthyDeviceOpensAndTheListAnswersWhileTheOtherHangs) {
  HWAVEOUT h = nullptr;
  const auto t0 = Clock::now();
  EXPECT_EQ(Open(0, h), MMSYSERR_NODRIVER);
  const double waited = MsSince(t0);
  EXPECT_GE(waited, kBoundMs - 1.0);
  EXPECT_LT(waited, kBoundMs + kGiveUpLateMs);
  EXPECT_EQ(waveGetLastOpenFailure(), "\"Hung\": the device did not answer in time");

  // Its open is still out: every open of the healthy device works, and the
  // list shows a device added meanwhile.
  for (int i = 0; i < 15; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(Open(1, h), MMSYSERR_NOERROR);
    EXPECT_EQ(waveGetLastOpenFailure(), "");
    ASSERT_EQ(waveOutClose(h), MMSYSERR_NOERROR);
  }
  Fake->Third = true;
  EXPECT_EQ(waveOutGetNumDevs(), 4u);

  // The hung device is not asked again, and its failure says why.
  const auto t1 = Clock::now();
  EXPECT_EQ(Open(0, h), MMSYSERR_NODRIVER);
  EXPECT_LT(MsSince(t1), kBoundMs);
  EXPECT_EQ(waveGetLastOpenFailure(), "\"Hung\": an earlier call to the device has not answered");
  EXPECT_EQ(Fake->HungOpens.load(), 1);

  // Let go, it opens again.
  Fake->HungGate.Release();
  ASSERT_TRUE(WaitUntil([&] { return Open(0, h) == MMSYSERR_NOERROR; }));
  EXPECT_EQ(waveOutClose(h), MMSYSERR_NOERROR);
}

// A handle's own call to its device that came back later than the bound
// (a reset whose stream waited out its time-out on a server that stopped
// answering) counts on the device's connection: the next open of that
// device gives up at once, so that whoever resets and opens again waits one
// bound in all, not two.  Another device opens as usual.
TEST_F(OneHungDevice, AResetThatCameBackLateCountsOnItsDevice) {
  HWAVEOUT server = nullptr;
  ASSERT_EQ(Open(2, server), MMSYSERR_NOERROR);
  Fake->ServerSilent = true;
  const auto t0 = Clock::now();
  ASSERT_EQ(waveOutReset(server), MMSYSERR_NOERROR);
  const double reset = MsSince(t0);
  EXPECT_GE(reset, double(SlowWhenSilent::kSlow.count()));
  HWAVEOUT h = nullptr;
  const auto t1 = Clock::now();
  EXPECT_EQ(Open(2, h), MMSYSERR_NODRIVER);
  EXPECT_LT(MsSince(t1), kBoundMs);
  EXPECT_EQ(waveGetLastOpenFailure(), "\"Server\": an earlier call to the device has not answered");
  EXPECT_EQ(Fake->HungOpens.load(), 0);  // not asked
  ASSERT_EQ(Open(1, h), MMSYSERR_NOERROR);
  EXPECT_EQ(waveOutClose(h), MMSYSERR_NOERROR);
  Fake->ServerSilent = false;
  EXPECT_EQ(waveOutClose(server), MMSYSERR_NOERROR);
}

// The system's backend: the sound server's devices, the wave mapper and the
// listing share the server; every ALSA device is a connection of its own.
TEST(WaveConnections, TheServersDevicesShareTheServerAndEachAlsaDeviceIsItsOwn) {
  const std::shared_ptr<IWaveBackend> system = MakeSystemBackend();
  const WaveDeviceEntry sink{"Built-in Audio", "alsa_output.pci", 1, 2, true};
  const WaveDeviceEntry sink2{"Second", "second", 1, 2, false};
  const WaveDeviceEntry alsaDefault{"ALSA default", "default", 2, 2, false};
  const WaveDeviceEntry hw0{"ALSA hw:0,0 X", "plughw:0,0", 2, 2, false};
  const WaveDeviceEntry hw1{"ALSA hw:1,0 Y", "plughw:1,0", 2, 2, false};
  const WaveConnection server = system->ListingConnection();
  EXPECT_EQ(server.Words, "the sound server");
  EXPECT_EQ(system->ConnectionOf(WaveDirection::Output, nullptr).Key, server.Key);
  EXPECT_EQ(system->ConnectionOf(WaveDirection::Output, &sink).Key, server.Key);
  EXPECT_EQ(system->ConnectionOf(WaveDirection::Input, &sink2).Key, server.Key);
  const std::vector<std::string> alsa = {system->ConnectionOf(WaveDirection::Output, &alsaDefault).Key,
                                         system->ConnectionOf(WaveDirection::Output, &hw0).Key,
                                         system->ConnectionOf(WaveDirection::Input, &hw0).Key,
                                         system->ConnectionOf(WaveDirection::Output, &hw1).Key};
  for (size_t i = 0; i < alsa.size(); ++i) {
    EXPECT_NE(alsa[i], server.Key) << i;
    for (size_t j = i + 1; j < alsa.size(); ++j) EXPECT_NE(alsa[i], alsa[j]) << i << " " << j;
  }
}

// ---------------------------------------- a helper beyond the statics

namespace {

// The gate of a helper let go only at exit, after the library's statics:
// this object is made before them (the test's own objects come first on
// the link line), so it goes after them.
struct LateRelease {
  Gate G;
  bool Armed = false;
  ~LateRelease() {
    if (!Armed) return;
    G.Release();
    // The helper finishes, its bookkeeping and activity count included.
    if (!WaitIoSettled(std::chrono::seconds(5))) std::_Exit(3);
  }
} gLateRelease;

}  // namespace

TEST(WaveBoundedDeathTest, AHelperThatFinishesAfterTheStaticsFindsItsBookkeeping) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto backend = std::make_shared<NoBoundedDevices>();
        gLateRelease.Armed = true;
        StartHelper<int>(backend, TCallKey{backend.get(), "exit"}, [] {
          gLateRelease.G.Wait();
          return 0;
        });
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}
