// The loopback with a device listing that can be held (it hangs, as a
// stopped sound server's does): on demand, or during windows of a schedule;
// its fixture; and a sound component of either side picking its device by
// name, as the window does.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "devices/ALAudioDevice.h"
#include "devices/ALAudioIn.h"
#include "devices/ALAudioOut.h"
#include "test_audio_support.h"

namespace kvtest {

using Clock = std::chrono::steady_clock;

inline double SecondsSince(Clock::time_point AStart) {
  return std::chrono::duration<double>(Clock::now() - AStart).count();
}

// A window of a listing's schedule, in ms from the schedule's start: a
// listing asked from FromMs on hangs until ToMs.
struct THeldWindow {
  int FromMs;
  int ToMs;
};

// The loopback, whose listings hang while Held is set (until let go), and
// during the windows of a schedule (until the window's end), as a stopped
// sound server's do.
class HeldListingBackend final : public wave::IWaveBackend {
public:
  explicit HeldListingBackend(std::shared_ptr<wave::TWaveLoopback> ALoop) : Loop(std::move(ALoop)) {}
  ~HeldListingBackend() override { Release(); }
  std::vector<wave::WaveDeviceEntry> Enumerate(wave::WaveDirection ADir) override {
    std::unique_lock<std::mutex> lk(FMutex);
    for (;;) {
      if (FHeld) {
        FCv.wait(lk);
      } else if (const std::optional<Clock::time_point> until = HeldUntil(Clock::now())) {
        FCv.wait_until(lk, *until);
      } else {
        break;
      }
    }
    lk.unlock();
    return Loop->Enumerate(ADir);
  }
  wave::MMRESULT Open(wave::WaveDirection ADir, const wave::WaveDeviceEntry* ADevice,
                      const TALWaveFormatExtensible& AFormat, std::unique_ptr<wave::IWaveStream>& AStream) override {
    return Loop->Open(ADir, ADevice, AFormat, AStream);
  }
  std::unique_ptr<wave::IWaveStream> OpenNull(wave::WaveDirection ADir, const TALWaveFormatExtensible& AFormat) override {
    return Loop->OpenNull(ADir, AFormat);
  }
  wave::WaveConnection ConnectionOf(wave::WaveDirection ADir, const wave::WaveDeviceEntry* ADevice) override {
    return Loop->ConnectionOf(ADir, ADevice);
  }
  void Hold(bool AHeld) {
    std::lock_guard<std::mutex> lk(FMutex);
    FHeld = AHeld;
    FCv.notify_all();
  }
  // The listings hang during AWindows, counted from now.
  void Schedule(std::vector<THeldWindow> AWindows) {
    std::lock_guard<std::mutex> lk(FMutex);
    FStart = Clock::now();
    FWindows = std::move(AWindows);
    FCv.notify_all();
  }
  // Neither held nor scheduled: every listing hanging answers now.
  void Release() {
    std::lock_guard<std::mutex> lk(FMutex);
    FHeld = false;
    FWindows.clear();
    FCv.notify_all();
  }
  std::shared_ptr<wave::TWaveLoopback> Loop;

private:
  // Under FMutex: the end of the window ANow lies in.
  std::optional<Clock::time_point> HeldUntil(Clock::time_point ANow) const {
    for (const THeldWindow& w : FWindows) {
      const Clock::time_point from = FStart + std::chrono::milliseconds(w.FromMs);
      const Clock::time_point to = FStart + std::chrono::milliseconds(w.ToMs);
      if (ANow >= from && ANow < to) return to;
    }
    return std::nullopt;
  }
  std::mutex FMutex;
  std::condition_variable FCv;
  bool FHeld = false;
  Clock::time_point FStart{};
  std::vector<THeldWindow> FWindows;
};

class HeldListing : public ::testing::Test {
protected:
  void SetUp() override {
    KvRegisterStreaming();
    SetMainThread();
    wave::TLoopbackConfig c = wave::DefaultLoopbackConfig();
    c.SteppedClock = false;
    Loop = wave::InstallLoopback(c);
    Backend = std::make_shared<HeldListingBackend>(Loop);
    wave::SetBackendForTesting(Backend);
    ASSERT_TRUE(LoopbackListed()) << "the loopback's devices were never listed";
  }
  void TearDown() override {
    Backend->Release();
    Loop->StallDevice(wave::WaveDirection::Output, 0, false);
    DrainMainThreadCalls();
    EXPECT_TRUE(Loop->Settle());
    wave::RemoveLoopback();
  }
  // Runs the main thread's calls until APred holds; false after AMs.
  static bool MainThreadUntil(const std::function<bool()>& APred, int AMs) {
    const auto end = Clock::now() + std::chrono::milliseconds(AMs);
    while (!APred()) {
      if (Clock::now() >= end) return false;
      DrainMainThreadCalls();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }
  static wave::TLoopbackDevice Named(const std::string& AName) {
    wave::TLoopbackDevice d;
    d.Name = AName;
    return d;
  }
  std::shared_ptr<wave::TWaveLoopback> Loop;
  std::shared_ptr<HeldListingBackend> Backend;
};

// A sound component of one side on the loopback, picking its device by
// name as the window does: the output with a stream started (its format
// stored), or the input.  What it reports is kept, with InPlace said.
class PickingSide {
public:
  explicit PickingSide(bool AOutput) : Output(AOutput) {
    const auto note = [this](TLockComponent*, const std::string& AText, int32_t ACode, bool& AHandled) {
      const TALOpenFailure f = ALLastOpenFailure();
      Reports.push_back(ALFormatDeviceError(AText, ACode) + " | " + f.Words + (f.InPlace ? " | in place" : ""));
      AHandled = true;
    };
    if (Output) {
      Out = NewComponent<TALAudioOut>();
      EXPECT_TRUE(Source.Connect(Out->InputPin()));
      Out->SetEnabled(false);
      const auto format = MakeAudioFormat(48000);
      Source.Notify(TOWOperationRef(new TOWStartWaveOperation(&format, false)));
      Out->SetOnError(note);
    } else {
      In = NewComponent<TALAudioIn>();
      In->SetOnError(note);
    }
  }
  ~PickingSide() {
    Source.DisconnectAll();
    Out.reset();
    In.reset();
  }
  PickingSide(const PickingSide&) = delete;
  PickingSide& operator=(const PickingSide&) = delete;

  wave::WaveDirection Dir() const { return Output ? wave::WaveDirection::Output : wave::WaveDirection::Input; }
  // The device named, opened as a user's pick does.
  void Pick(const std::string& AName) {
    if (Output) {
      Out->Device().SetDeviceName(AName);
      Out->SetEnabled(true);
    } else {
      In->Device().SetDeviceName(AName);
      In->SetEnabled(true);
    }
  }
  // The device named awaited, as the window goes back to a device after a
  // refused pick: the pick's choice becomes the component's own wait.
  void Await() {
    if (Output)
      Out->AwaitDevice(true);
    else
      In->AwaitDevice(true);
  }
  // Await in two steps: the pick's choice ends (its opens go on as the
  // component's own tries), and later the device named is awaited.
  void Forget() {
    if (Output)
      Out->ForgetChoice();
    else
      In->ForgetChoice();
  }
  void AwaitOnly() {
    if (Output)
      Out->AwaitDevice();
    else
      In->AwaitDevice();
  }
  bool IsOpen() const { return Output ? Out->IsOpen() : In->IsCapturing(); }
  bool Opening() const { return Output ? Out->Opening() : In->Opening(); }
  void SetTimes(uint32_t ARetryInterval, uint32_t AOpenPatience, uint32_t ADeviceWait) {
    if (Output) {
      Out->SetRetryInterval(ARetryInterval);
      Out->SetOpenPatience(AOpenPatience);
      Out->SetDeviceWait(ADeviceWait);
    } else {
      In->SetRetryInterval(ARetryInterval);
      In->SetOpenPatience(AOpenPatience);
      In->SetDeviceWait(ADeviceWait);
    }
  }

  const bool Output;
  std::vector<std::string> Reports;

private:
  TestOwner FOwner;

public:
  TALOWAudioSourcePin Source{&FOwner, nullptr, nullptr,
                             [](TOWPin&, const TGUID&, TOWNotifyState, const TOWOperationRef&) -> TOWNotifyResult {
                               return 0;
                             }};
  TComponentPtr<TALAudioOut> Out;
  TComponentPtr<TALAudioIn> In;
};

struct SideCase {
  const char* Name;
  bool Output;
};

}  // namespace kvtest
