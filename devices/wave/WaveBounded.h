// Bounded calls: the backend calls that may wait on a device or a sound
// server (a listing, an open) run on helper threads, and a caller waits for
// one at most kWaveAnswerBoundMs.
//
// Rules:
// - A helper runs one call and hands what it got back through a shared
//   THelperResult.  A caller that stops waiting leaves the result to the
//   helper; the helper finishes whenever the call returns and drops what
//   nobody took (a late stream is closed there, on the helper).
// - What a helper may still touch after its caller gave up: its result and
//   the backend it was given (both shared with it), this unit's bookkeeping
//   and the layer's activity count (neither is ever destroyed, so a helper
//   still blocked when the process exits finds them after the statics are
//   gone), and its own thread's failure note.  Never the layer's device
//   tables, handle registry or handles.
// - While a call of one backend has run longer than the bound and still
//   runs, a further waiting call of that backend gives up at once
//   (RunBounded answers nothing) instead of waiting the bound again.
// - A helper counts as I/O activity of the layer (detail::IoBusy) from its
//   start until it has finished.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "devices/wave/WaveBackend.h"

namespace kv::wave::detail {

inline constexpr std::chrono::milliseconds kAnswerBound{kWaveAnswerBoundMs};

// What a helper hands back.
template <class T>
struct THelperResult {
  std::mutex M;
  std::condition_variable Cv;
  bool Done = false;
  T Value{};
  std::string Note;  // NoteOpenFailure of the helper's thread
};

// The bookkeeping of the helpers still running, by backend.
using TCallTicket = uint64_t;
TCallTicket CallStarted(const IWaveBackend* ABackend);
void CallFinished(const IWaveBackend* ABackend, TCallTicket ATicket);
// A call of ABackend has run longer than the bound and still runs.
bool Wedged(const IWaveBackend* ABackend);

// Runs AProc for ABackend on a helper; answers its result, finished or not.
template <class T>
std::shared_ptr<THelperResult<T>> StartHelper(const std::shared_ptr<IWaveBackend>& ABackend, std::function<T()> AProc) {
  auto result = std::make_shared<THelperResult<T>>();
  const TCallTicket ticket = CallStarted(ABackend.get());
  IoBusy();
  std::thread([result, backend = ABackend, proc = std::move(AProc), ticket]() mutable {
    T value = proc();
    std::string note = TakeOpenFailureNote();
    {
      std::lock_guard<std::mutex> lk(result->M);
      result->Value = std::move(value);
      result->Note = std::move(note);
      result->Done = true;
    }
    result->Cv.notify_all();
    CallFinished(backend.get(), ticket);
    // What nobody waits for any more goes with the last reference, here.
    result.reset();
    IoIdle();
  }).detach();
  return result;
}

// Runs AProc on a helper and waits at most the bound: nothing when the
// backend is wedged or the call did not answer in time.  ANote: the
// helper's failure note.
template <class T>
std::optional<T> RunBounded(const std::shared_ptr<IWaveBackend>& ABackend, std::function<T()> AProc,
                            std::string* ANote = nullptr) {
  if (Wedged(ABackend.get())) return std::nullopt;
  auto result = StartHelper<T>(ABackend, std::move(AProc));
  std::unique_lock<std::mutex> lk(result->M);
  if (!result->Cv.wait_for(lk, kAnswerBound, [&] { return result->Done; })) return std::nullopt;
  if (ANote) *ANote = std::move(result->Note);
  return std::move(result->Value);
}

}  // namespace kv::wave::detail
