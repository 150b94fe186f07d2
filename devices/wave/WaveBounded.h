// Bounded calls: the backend calls that may wait on a device or a sound
// server (a listing, an open) run on helper threads, and a caller waits for
// one at most kWaveAnswerBoundMs.  Calls are counted per connection: what a
// call waits on, as its backend names it (WaveConnection: one device, or a
// sound server that all its devices share).
//
// Rules:
// - A helper runs one call and hands what it got back through a shared
//   THelperResult.  A caller that stops waiting leaves the result to the
//   helper; the helper finishes whenever the call returns and drops what
//   nobody took (a late stream is closed there, on the helper).
// - What the bookkeeping says of a call is what its caller saw: the helper
//   counts its call finished before it hands the value over (a caller that
//   took a value in time never finds the call still running, nor late), and
//   a caller woken late itself that finds a value come back after the bound
//   takes it and ends the connection's hold (the connection answered after
//   all).  So a connection whose value a caller took is never silent for
//   it.
// - What a helper may still touch after its caller gave up: its result and
//   the backend it was given (both shared with it), this unit's bookkeeping
//   and the layer's activity count (neither is ever destroyed, so a helper
//   still blocked when the process exits finds them after the statics are
//   gone), and its own thread's failure note.  Never the layer's device
//   tables, handle registry or handles.
// - A connection is silent while one of its calls has run longer than the
//   bound and still runs, and for kSilentHold after a call to it came back
//   later than the bound without an answer; a helper's call that answers
//   (in time, or later with a proof such as an opened stream) ends that
//   hold.  A waiting call of a silent connection gives up at once instead
//   of waiting the bound again, so that whoever makes several calls to a
//   connection that does not answer waits one bound in all.  Calls of other
//   connections go on as usual.
// - A helper may ask in turn (StartHelper with AWaitTurn): it waits, asking
//   nothing, while a call of ours to the connection hangs (runs longer than
//   the bound), and asks once it has ended.  A stopped server's listening
//   socket holds only a handful of connections; past them it refuses the
//   next, as a server that is gone would, so calls piled up on it would make
//   it look gone.
// - Besides the helpers, a call that runs on the caller's own thread (an
//   I/O thread's call to its stream) may be counted on its connection
//   (TCountedCall): back late, it makes the connection silent the same way;
//   back in time, it proves nothing (a stream that has given its device up
//   answers at once without asking it).
// - A helper counts as I/O activity of the layer (detail::IoBusy) from its
//   start until it has finished, but while it waits for its turn.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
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
inline constexpr std::chrono::milliseconds kSilentHold{1000};

// One connection of one backend.
struct TCallKey {
  const IWaveBackend* Backend = nullptr;
  std::string Connection;
  bool operator==(const TCallKey&) const = default;
};

// The bookkeeping.
using TCallTicket = uint64_t;
// What a call that came back tells of its connection.
enum class TCallKind : uint8_t {
  Asked,     // a helper's call: back in time, the connection answered
  Answered,  // its value proves that the connection answered, however late
  Counted    // a call on its caller's thread (see TCountedCall)
};
TCallTicket CallStarted(const TCallKey& AKey);
// Whether the call came back within the bound.
bool CallFinished(const TCallKey& AKey, TCallTicket ATicket, TCallKind AKind);
// A caller took the value of a call that came back after the bound: the
// connection answered after all (its hold ends).
void LateValueTaken(const TCallKey& AKey);
bool Silent(const TCallKey& AKey);
// A call of the connection has run longer than the bound and still runs.
bool Hanging(const TCallKey& AKey);

// A call on the calling thread, counted on its connection while it lives.
class TCountedCall {
public:
  explicit TCountedCall(TCallKey AKey) : FKey(std::move(AKey)), FTicket(CallStarted(FKey)) {}
  ~TCountedCall() { CallFinished(FKey, FTicket, TCallKind::Counted); }
  TCountedCall(const TCountedCall&) = delete;
  TCountedCall& operator=(const TCountedCall&) = delete;

private:
  TCallKey FKey;
  TCallTicket FTicket;
};

// What a helper hands back.
template <class T>
struct THelperResult {
  std::mutex M;
  std::condition_variable Cv;
  bool Done = false;
  T Value{};
  std::string Note;         // NoteOpenFailure of the helper's thread
  bool Unanswered = false;  // the note says nobody answered (NoteOpenUnanswered)
  bool Late = false;        // back after the bound, and no proof: its connection is silent
};

// Runs AProc on a helper, counted on AKey (ABackend's connection); answers
// its result, finished or not.  AProof: whether a value proves that the
// connection answers.  AWaitTurn (optional): the helper first waits, asking
// nothing and counted nowhere, while a call of the connection hangs; if
// AWaitTurn answers false meanwhile (polled), it gives up with AGiveUp's
// value instead of running AProc.
template <class T>
std::shared_ptr<THelperResult<T>> StartHelper(const std::shared_ptr<IWaveBackend>& ABackend, TCallKey AKey,
                                              std::function<T()> AProc,
                                              std::function<bool(const T&)> AProof = nullptr,
                                              std::function<bool()> AWaitTurn = nullptr, T AGiveUp = T{}) {
  auto result = std::make_shared<THelperResult<T>>();
  // Counted on the connection from the start, unless it waits for its turn
  // first; busy from the start, but while it waits.
  TCallTicket ticket = AWaitTurn ? 0 : CallStarted(AKey);
  IoBusy();
  std::thread([result, backend = ABackend, key = std::move(AKey), proc = std::move(AProc), proof = std::move(AProof),
               wait = std::move(AWaitTurn), giveUp = std::move(AGiveUp), ticket]() mutable {
    if (wait) {
      bool turn = wait();
      if (turn && Hanging(key)) {
        IoIdle();
        while (turn && Hanging(key)) {
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          turn = wait();
        }
        IoBusy();
      }
      // A give-up that came as the hanging call ended still counts.
      if (turn) turn = wait();
      if (!turn) {
        {
          std::lock_guard<std::mutex> lk(result->M);
          result->Value = std::move(giveUp);
          result->Done = true;
        }
        result->Cv.notify_all();
        result.reset();
        backend.reset();
        IoIdle();
        return;
      }
      ticket = CallStarted(key);
    }
    T value = proc();
    const bool answered = proof && proof(value);
    std::string note = TakeOpenFailureNote();
    const bool unanswered = TakeOpenUnanswered();
    // Counted finished before anyone can take the value (see the rules).
    const bool inTime = CallFinished(key, ticket, answered ? TCallKind::Answered : TCallKind::Asked);
    {
      std::lock_guard<std::mutex> lk(result->M);
      result->Value = std::move(value);
      result->Note = std::move(note);
      result->Unanswered = unanswered;
      result->Late = !inTime && !answered;
      result->Done = true;
    }
    result->Cv.notify_all();
    // What nobody waits for any more goes with the last reference, here.
    result.reset();
    proc = nullptr;
    backend.reset();
    IoIdle();
  }).detach();
  return result;
}

// How a waiting call ended.
template <class T>
struct TBoundedAnswer {
  std::optional<T> Value;  // empty: no answer
  bool GaveUpAtOnce = false;  // the connection was silent: nothing was asked
  std::string Note;        // the helper's failure note
  bool Unanswered = false;  // the note says nobody answered
};

// Runs AProc on a helper and waits at most the bound; gives up at once when
// AKey's connection is silent.
template <class T>
TBoundedAnswer<T> RunBounded(const std::shared_ptr<IWaveBackend>& ABackend, const TCallKey& AKey,
                             std::function<T()> AProc, std::function<bool(const T&)> AProof = nullptr) {
  TBoundedAnswer<T> answer;
  if (Silent(AKey)) {
    answer.GaveUpAtOnce = true;
    return answer;
  }
  auto result = StartHelper<T>(ABackend, AKey, std::move(AProc), std::move(AProof));
  std::unique_lock<std::mutex> lk(result->M);
  if (!result->Cv.wait_for(lk, kAnswerBound, [&] { return result->Done; })) return answer;
  if (result->Late) LateValueTaken(AKey);
  answer.Note = std::move(result->Note);
  answer.Unanswered = result->Unanswered;
  answer.Value = std::move(result->Value);
  return answer;
}

// Why a waiting call to AConnection got no answer, in words: "an earlier
// call to the sound server has not answered" (it gave up at once), "the
// sound server did not answer in time".
std::string NoAnswerWords(const WaveConnection& AConnection, bool AGaveUpAtOnce);

}  // namespace kv::wave::detail
