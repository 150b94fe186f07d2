// A connection to the sound server through libpulse, with a main loop of
// its own (not threaded): the pulse streams' and the listings'.  Every
// connection is made in the server's turn (WaveServerTurn.h) and waits for
// the server's first answer as long as the server takes.
#pragma once

#include <poll.h>
#include <pulse/pulseaudio.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>

#include "devices/wave/WaveBackend.h"
#include "devices/wave/WaveServerTurn.h"

namespace kv::wave::pulse {

constexpr int kOperationTimeoutMs = 500;

// The server libpulse connects to, as the environment names it ("": the
// default one): its turn (WaveServerTurn.h).
inline std::string ServerName() {
  const char* s = std::getenv("PULSE_SERVER");
  return s ? s : "";
}

inline detail::TServerTurn& Turn() { return detail::ServerTurnOf(ServerName()); }

struct Loop {
  pa_mainloop* M = nullptr;
  pa_context* C = nullptr;

  Loop() = default;
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;
  ~Loop() { Free(); }
  void Free() {
    if (C) {
      pa_context_disconnect(C);
      pa_context_unref(C);
      C = nullptr;
    }
    if (M) pa_mainloop_free(M);
    M = nullptr;
  }

  // One round of the loop; waits at most ATimeoutUs (-1: until an event).
  bool Round(int ATimeoutUs) {
    if (pa_mainloop_prepare(M, ATimeoutUs) < 0) return false;
    if (pa_mainloop_poll(M) < 0) return false;
    return pa_mainloop_dispatch(M) >= 0;
  }

  template <class P>
  bool RunUntil(P APred, int ATimeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ATimeoutMs);
    while (!APred()) {
      const auto left = std::chrono::duration_cast<std::chrono::microseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      if (!Round(static_cast<int>(std::min<int64_t>(left.count(), 100000)))) return false;
    }
    return true;
  }

  // Connects to the server, in its turn (WaveServerTurn.h).  Answered:
  // ready; Refused: no server runs (no socket, connection refused);
  // Silent: a server took the connection and said nothing, and nothing is
  // left to watch.  A server that takes the connection and says nothing is
  // waited for, however long it takes.
  enum class Outcome { Answered, Refused, Silent };
  Outcome Connect() {
    detail::TTurn turn(Turn());
    return Connect(turn);
  }
  // The same in a turn the caller holds.
  Outcome Connect(detail::TTurn& ATurn) {
    switch (ATurn.Connect([this](const std::function<void()>& ATook, int& ASocket) { return Try(ATook, ASocket); })) {
      case detail::TConnectEnd::Answered: return Outcome::Answered;
      case detail::TConnectEnd::Refused: return Outcome::Refused;
      case detail::TConnectEnd::Silent: break;
    }
    return Outcome::Silent;
  }

  // Waits, idle, until the server has answered a question asked now, however
  // long it takes (a question libpulse gave up on is asked again): true, or
  // false once the connection is lost.
  bool Confirm() {
    detail::IoIdle();
    bool answered = false;
    while (!answered && pa_context_get_state(C) == PA_CONTEXT_READY) {
      pa_operation* op = pa_context_get_server_info(
          C, [](pa_context*, const pa_server_info* AInfo, void* AAnswered) {
            if (AInfo) *static_cast<bool*>(AAnswered) = true;
          },
          &answered);
      if (!op) break;
      while (pa_operation_get_state(op) == PA_OPERATION_RUNNING && pa_context_get_state(C) == PA_CONTEXT_READY)
        if (!Round(-1)) break;
      const bool running = pa_operation_get_state(op) == PA_OPERATION_RUNNING;
      if (running) pa_operation_cancel(op);
      pa_operation_unref(op);
      if (running) break;  // the loop failed
    }
    detail::IoBusy();
    return answered;
  }

  // Runs the loop until AOp has finished or the connection is lost (true),
  // or ATimeoutMs have passed (false: the server does not answer).
  bool Wait(pa_operation* AOp, int ATimeoutMs = kOperationTimeoutMs) {
    if (!AOp) return true;
    const bool done = RunUntil(
        [&] { return pa_operation_get_state(AOp) != PA_OPERATION_RUNNING || pa_context_get_state(C) != PA_CONTEXT_READY; },
        ATimeoutMs);
    if (!done) pa_operation_cancel(AOp);
    pa_operation_unref(AOp);
    return done;
  }

private:
  // One try at a connection (detail::TConnectTry): libpulse's context,
  // whose loop keeps a copy of the socket it tries (PollKeepingSocket), so
  // that a connection libpulse gives up on (after 30 s without an answer)
  // outlives its close and can be watched.
  detail::TTryEnd Try(const std::function<void()>& ATook, int& ASocket) {
    Free();
    FKeeper.Drop();
    M = pa_mainloop_new();
    if (!M) return detail::TTryEnd::Refused;
    pa_mainloop_set_poll_func(M, &Loop::PollKeepingSocket, this);
    FKeepSocket = true;
    C = pa_context_new(pa_mainloop_get_api(M), "Korvelt");
    if (!C) return detail::TTryEnd::Refused;
    if (pa_context_connect(C, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return detail::TTryEnd::Refused;
    pa_context_state_t st = pa_context_get_state(C);
    while (PA_CONTEXT_IS_GOOD(st) && st != PA_CONTEXT_READY) {
      if (!Round(-1)) break;
      st = pa_context_get_state(C);
      // Past the socket's connect: a server took the connection.
      if (st == PA_CONTEXT_AUTHORIZING) ATook();
    }
    FKeepSocket = false;
    if (st == PA_CONTEXT_READY) {
      FKeeper.Drop();
      return detail::TTryEnd::Answered;
    }
    if (PA_CONTEXT_IS_GOOD(st)) {  // the loop failed: nothing to watch
      FKeeper.Drop();
      return detail::TTryEnd::GaveUp;
    }
    if (pa_context_errno(C) != PA_ERR_TIMEOUT) {
      FKeeper.Drop();
      return detail::TTryEnd::Refused;
    }
    // The socket took us and the server said nothing for libpulse's time-out.
    ATook();
    Free();
    ASocket = FKeeper.Take();
    return detail::TTryEnd::GaveUp;
  }

  static int PollKeepingSocket(pollfd* AFds, unsigned long ACount, int ATimeout, void* AUser) {
    auto& self = *static_cast<Loop*>(AUser);
    if (self.FKeepSocket) self.FKeeper.Note(AFds, ACount);
    return poll(AFds, ACount, ATimeout);
  }

  bool FKeepSocket = false;
  detail::TSocketKeeper FKeeper;
};

}  // namespace kv::wave::pulse
