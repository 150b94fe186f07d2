// Locked FIFO queues of sample buffers behind the queued sink pins, and the
// nearest-sample stretch that maps a queued run onto an output block.
//
// TSLBufferQueue counts samples (real and integer buffers) and drops its
// oldest buffer beyond 1,024,000 queued samples.  TALSamplesQueueCore counts
// audio frames and throttles its producer instead: a push that finds more than
// MaxSamples frames queued waits (in rounds of at most one second) until a pop,
// a clear or an abort lets it go on; a producer that holds what a stop of the
// queue's owner waits for is not held at all (TALThrottle).
//
// Both are generic over a traits class giving the size of one element and the
// copy of a run of samples from a queued element into a target element.
#pragma once

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

namespace kv {

// Index of output sample AIndex when a run of AN input samples is stretched by
// nearest sample with AStep per output sample: Round(AIndex-th position), half
// to even, limited to AN - 1.  The position is accumulated by repeated
// addition, as the loaders do.
inline uint32_t SLStretchClampIndex(double APosition, uint32_t AN) noexcept {
  double r = std::nearbyint(APosition);
  if (r < 0.0) r = 0.0;
  const double last = AN > 0 ? double(AN - 1) : 0.0;
  if (r > last) r = last;
  return uint32_t(r);
}

template <class TTraits>
class TSLBufferQueue {
public:
  using T = typename TTraits::Item;
  static constexpr uint32_t MaxCollected = 1024000;

  void Push(const T& AValue) {
    std::lock_guard<std::mutex> g(FMutex);
    FCollectedSamples += TTraits::Size(AValue);
    FList.push_back(AValue);
    if (FCollectedSamples > MaxCollected) {
      const uint32_t held = TTraits::Size(FList.front()) - FExtractOffset;
      FCollectedSamples -= held;
      FExtractOffset = 0;
      FList.pop_front();
    }
  }

  // Fills AValue with exactly its size in samples, oldest first; false (and
  // nothing taken) when fewer are queued.
  bool Pop(const T& AValue) {
    std::lock_guard<std::mutex> g(FMutex);
    const uint32_t n = TTraits::Size(AValue);
    if (n > FCollectedSamples) return false;
    uint32_t remaining = n;
    uint32_t target = 0;
    while (remaining > 0 && !FList.empty()) {
      const T& head = FList.front();
      const uint32_t available = TTraits::Size(head) - FExtractOffset;
      if (remaining < available) {
        TTraits::Copy(head, FExtractOffset, AValue, target, remaining);
        FExtractOffset += remaining;
        break;
      }
      TTraits::Copy(head, FExtractOffset, AValue, target, available);
      FList.pop_front();
      target += available;
      remaining -= available;
      FExtractOffset = 0;
    }
    FCollectedSamples -= n;
    return true;
  }

  void Clear() {
    std::lock_guard<std::mutex> g(FMutex);
    FExtractOffset = 0;
    FCollectedSamples = 0;
    FList.clear();
  }

  int32_t GetCount() const {
    std::lock_guard<std::mutex> g(FMutex);
    return int32_t(FList.size());
  }

  // Size of the oldest buffer, whole; 0 when empty.
  int32_t GetFirstBufferSize() const {
    std::lock_guard<std::mutex> g(FMutex);
    return FList.empty() ? 0 : int32_t(TTraits::Size(FList.front()));
  }

  // Removes the oldest buffer and answers it whole; empty when none.
  T GetFirstBuffer() {
    std::lock_guard<std::mutex> g(FMutex);
    if (FList.empty()) return T();
    T v = FList.front();
    FCollectedSamples -= TTraits::Size(v) - FExtractOffset;
    FExtractOffset = 0;
    FList.pop_front();
    return v;
  }

  uint32_t GetCollectedSamples() const {
    std::lock_guard<std::mutex> g(FMutex);
    return FCollectedSamples;
  }

private:
  mutable std::mutex FMutex;
  std::deque<T> FList;
  uint32_t FCollectedSamples = 0;
  uint32_t FExtractOffset = 0;
};

// How a producer that finds a full frame queue may wait, asked in every
// round after the producer tried the consumer: tlWait, the consumer is
// expected (rounds of at most a second); tlBriefly, short rounds, when the
// consumer was refused (its owner is being stopped or edited by another
// thread: the producer finds it again as soon as that is over) or when the
// producer holds a section of the owner (it looks out for a stop); tlLeave,
// a pending stop waits for a section the producer holds, so it must not
// wait at all: its block is queued at once, over the limit.
enum class TALThrottle : uint8_t { tlWait, tlBriefly, tlLeave };

// Frame queue of an audio input.  Producers are throttled, never dropped.
template <class TTraits>
class TALSamplesQueueCore {
public:
  using T = typename TTraits::Item;
  static constexpr std::chrono::milliseconds kRound{1000};
  static constexpr std::chrono::milliseconds kBriefRound{5};

  uint32_t GetCollectedSamples() const {
    std::lock_guard<std::mutex> g(FMutex);
    return FCollectedSamples;
  }
  uint32_t GetMaxSamples() const {
    std::lock_guard<std::mutex> g(FMutex);
    return FMaxSamples;
  }
  void SetMaxSamples(uint32_t AValue) {
    std::lock_guard<std::mutex> g(FMutex);
    FMaxSamples = AValue;
    FCond.notify_all();
  }

  // Appends AValue.  While more than MaxSamples frames are queued the producer
  // runs ATryProcess (so the consumer can drain the queue), then waits for a
  // pop up to a round of AThrottle's choice, asked after ATryProcess (a
  // second without one); a Clear or Abort ends the wait at once, and tlLeave
  // ends the throttle.  After Abort the queue refuses blocks until Resume: the
  // push returns false without queueing.
  bool Push(const T& AValue, const std::function<void()>& ATryProcess,
            const std::function<TALThrottle()>& AThrottle = {}) {
    std::unique_lock<std::mutex> g(FMutex);
    bool held = false;  // counted in FHeld
    while (FCollectedSamples > FMaxSamples && !FAborted) {
      if (!held) {
        held = true;
        ++FHeld;
      }
      const uint64_t gen = FPullGeneration;
      g.unlock();
      TALThrottle throttle = TALThrottle::tlWait;
      try {
        if (ATryProcess) ATryProcess();
        if (AThrottle) throttle = AThrottle();
      } catch (...) {
        g.lock();
        --FHeld;
        throw;
      }
      g.lock();
      if (throttle == TALThrottle::tlLeave) break;
      FCond.wait_for(g, throttle == TALThrottle::tlBriefly ? kBriefRound : kRound, [&] {
        return FPullGeneration != gen || FAborted;
      });
    }
    if (held) --FHeld;
    if (FAborted) return false;
    FCollectedSamples += TTraits::Size(AValue);
    FList.push_back(AValue);
    return true;
  }

  // A producer is held: its push found the queue over the limit and waits
  // for a pop (or runs the consumer meanwhile).
  bool ProducerWaits() const {
    std::lock_guard<std::mutex> g(FMutex);
    return FHeld > 0;
  }

  bool Pop(const T& ATarget) {
    {
      std::lock_guard<std::mutex> g(FMutex);
      const uint32_t n = TTraits::Size(ATarget);
      if (FCollectedSamples < n) return false;
      uint32_t remaining = n;
      uint32_t target = 0;
      while (remaining > 0 && !FList.empty()) {
        const T& head = FList.front();
        const uint32_t available = TTraits::Size(head) - FExtractOffset;
        if (remaining < available) {
          TTraits::Copy(head, FExtractOffset, ATarget, target, remaining);
          FExtractOffset += remaining;
          break;
        }
        TTraits::Copy(head, FExtractOffset, ATarget, target, available);
        FList.pop_front();
        target += available;
        remaining -= available;
        FExtractOffset = 0;
      }
      FCollectedSamples -= n;
      ++FPullGeneration;
    }
    FCond.notify_all();
    return true;
  }

  // Empties the queue and releases a waiting producer.
  void Clear() {
    {
      std::lock_guard<std::mutex> g(FMutex);
      FExtractOffset = 0;
      FCollectedSamples = 0;
      FList.clear();
      ++FPullGeneration;
    }
    FCond.notify_all();
  }

  // Stop: releases a waiting producer and refuses pushes until Resume.
  void Abort() {
    {
      std::lock_guard<std::mutex> g(FMutex);
      FAborted = true;
    }
    FCond.notify_all();
  }
  void Resume() {
    std::lock_guard<std::mutex> g(FMutex);
    FAborted = false;
  }

private:
  mutable std::mutex FMutex;
  std::condition_variable FCond;
  std::deque<T> FList;
  uint32_t FCollectedSamples = 0;
  uint32_t FExtractOffset = 0;
  uint32_t FMaxSamples = 10000;
  uint64_t FPullGeneration = 0;
  uint32_t FHeld = 0;  // producers held in Push
  bool FAborted = false;
};

}  // namespace kv
