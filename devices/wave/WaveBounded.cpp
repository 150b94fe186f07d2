/*
 * Tracks, for each backend connection, the calls still running with their start times and a hold
 * deadline after a late call, all under one mutex in a bookkeeping object that is never destroyed.
 * CallStarted adds a ticket to the connection's entry, and CallFinished removes it, judges it
 * against kAnswerBound, sets or clears the hold, then forgets entries with nothing left. Silent
 * and Hanging read the same state.
 */
#include "devices/wave/WaveBounded.h"

#include <vector>

namespace kv::wave::detail {

namespace {

using SteadyClock = std::chrono::steady_clock;

struct TRunning {
  TCallTicket Ticket = 0;
  SteadyClock::time_point Started{};
};

struct TConnectionCalls {
  TCallKey Key;
  std::vector<TRunning> Running;
  SteadyClock::time_point SilentUntil{};  // the hold after a late call
};

// Never destroyed (see the rules in the header).
struct TBookkeeping {
  std::mutex M;
  std::vector<TConnectionCalls> Connections;
  TCallTicket NextTicket = 0;

  // Under M.
  TConnectionCalls* Find(const TCallKey& AKey) {
    for (TConnectionCalls& c : Connections)
      if (c.Key == AKey) return &c;
    return nullptr;
  }
  // Under M: forgets a connection with nothing running and no hold.
  void Tidy(SteadyClock::time_point ANow) {
    std::erase_if(Connections, [&](const TConnectionCalls& c) { return c.Running.empty() && c.SilentUntil <= ANow; });
  }
};

TBookkeeping& Bookkeeping() {
  // Allocated once and never deleted, so a detached helper still running at process exit still
  // finds it.
  static TBookkeeping* const b = new TBookkeeping;
  return *b;
}

}  // namespace

TCallTicket CallStarted(const TCallKey& AKey) {
  TBookkeeping& b = Bookkeeping();
  std::lock_guard<std::mutex> lk(b.M);
  TConnectionCalls* c = b.Find(AKey);
  if (!c) c = &b.Connections.emplace_back(TConnectionCalls{AKey, {}, {}});
  // Tickets start at 1, so the ticket 0 that a helper holds while waiting for its turn never
  // matches a running call.
  const TCallTicket ticket = ++b.NextTicket;
  c->Running.push_back(TRunning{ticket, SteadyClock::now()});
  return ticket;
}

bool CallFinished(const TCallKey& AKey, TCallTicket ATicket, TCallKind AKind) {
  TBookkeeping& b = Bookkeeping();
  std::lock_guard<std::mutex> lk(b.M);
  TConnectionCalls* c = b.Find(AKey);
  // An entry already tidied away counts as in time; so does a ticket not found in Running.
  if (!c) return true;
  const auto now = SteadyClock::now();
  bool inTime = true;
  for (auto at = c->Running.begin(); at != c->Running.end(); ++at) {
    if (at->Ticket != ATicket) continue;
    inTime = now - at->Started < kAnswerBound;
    // A call with proof, or a helper's call in time, ends the hold. A late call without proof
    // holds the connection silent until now plus kSilentHold. A counted call in time leaves the
    // hold as it was.
    if (AKind == TCallKind::Answered || (AKind == TCallKind::Asked && inTime))
      c->SilentUntil = {};
    else if (!inTime)
      c->SilentUntil = now + kSilentHold;
    c->Running.erase(at);
    break;
  }
  b.Tidy(now);
  return inTime;
}

void LateValueTaken(const TCallKey& AKey) {
  TBookkeeping& b = Bookkeeping();
  std::lock_guard<std::mutex> lk(b.M);
  if (TConnectionCalls* c = b.Find(AKey)) c->SilentUntil = {};
  b.Tidy(SteadyClock::now());
}

bool Silent(const TCallKey& AKey) {
  TBookkeeping& b = Bookkeeping();
  std::lock_guard<std::mutex> lk(b.M);
  const TConnectionCalls* c = b.Find(AKey);
  if (!c) return false;
  const auto now = SteadyClock::now();
  // Unlike Hanging, the hold after a late call also makes the connection silent.
  if (now < c->SilentUntil) return true;
  for (const TRunning& r : c->Running)
    if (now - r.Started >= kAnswerBound) return true;
  return false;
}

bool Hanging(const TCallKey& AKey) {
  TBookkeeping& b = Bookkeeping();
  std::lock_guard<std::mutex> lk(b.M);
  const TConnectionCalls* c = b.Find(AKey);
  if (!c) return false;
  const auto now = SteadyClock::now();
  for (const TRunning& r : c->Running)
    if (now - r.Started >= kAnswerBound) return true;
  return false;
}

std::string NoAnswerWords(const WaveConnection& AConnection, bool AGaveUpAtOnce) {
  if (AGaveUpAtOnce) return "an earlier call to " + AConnection.Words + " has not answered";
  return AConnection.Words + " did not answer in time";
}

}  // namespace kv::wave::detail
