// Waiting in the threaded tests of the multi-inputs: work that must not wait
// for ever, and a stop held by another thread.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "platform/ComponentLock.h"

namespace kvtest {

// Runs AWork in a thread and waits up to 20 seconds for it; on time-out
// AUnstick runs until the work ends (so that the test can clean up) and the
// answer is false.
inline bool ReturnsPromptly(const std::function<void()>& AWork, const std::function<void()>& AUnstick) {
  auto done = std::async(std::launch::async, AWork);
  if (done.wait_for(std::chrono::seconds(20)) == std::future_status::ready) return true;
  while (done.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) AUnstick();
  return false;
}

// Polls APredicate until it holds or ATimeout has passed; whether it held.
inline bool WaitUntilTrue(const std::function<bool()>& APredicate, std::chrono::milliseconds ATimeout) {
  const auto until = std::chrono::steady_clock::now() + ATimeout;
  while (!APredicate()) {
    if (std::chrono::steady_clock::now() >= until) return APredicate();
    std::this_thread::yield();
  }
  return true;
}

// Another thread holds the stop section of ALock from construction (which
// returns once it holds it) until Release or destruction.
class THeldStop {
public:
  explicit THeldStop(kv::IChangeNotifyLock& ALock)
      : FThread([this, &ALock] {
          kv::ExecuteStop(ALock, [this] {
            FHolding = true;
            while (!FRelease) std::this_thread::yield();
          });
        }) {
    while (!FHolding) std::this_thread::yield();
  }
  ~THeldStop() { Release(); }
  THeldStop(const THeldStop&) = delete;
  THeldStop& operator=(const THeldStop&) = delete;
  void Release() {
    FRelease = true;
    if (FThread.joinable()) FThread.join();
  }

private:
  std::atomic<bool> FHolding{false}, FRelease{false};
  std::thread FThread;  // last: starts once the flags exist
};

}  // namespace kvtest
