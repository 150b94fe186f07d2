#include "devices/wave/WaveBounded.h"

#include <unordered_map>
#include <vector>

namespace kv::wave::detail {

namespace {

using SteadyClock = std::chrono::steady_clock;

struct TRunning {
  TCallTicket Ticket = 0;
  SteadyClock::time_point Started{};
};

std::mutex gCallsMutex;
std::unordered_map<const IWaveBackend*, std::vector<TRunning>> gCalls;
TCallTicket gNextTicket = 0;

}  // namespace

TCallTicket CallStarted(const IWaveBackend* ABackend) {
  std::lock_guard<std::mutex> lk(gCallsMutex);
  const TCallTicket ticket = ++gNextTicket;
  gCalls[ABackend].push_back(TRunning{ticket, SteadyClock::now()});
  return ticket;
}

void CallFinished(const IWaveBackend* ABackend, TCallTicket ATicket) {
  std::lock_guard<std::mutex> lk(gCallsMutex);
  auto it = gCalls.find(ABackend);
  if (it == gCalls.end()) return;
  auto& v = it->second;
  for (auto at = v.begin(); at != v.end(); ++at) {
    if (at->Ticket != ATicket) continue;
    v.erase(at);
    break;
  }
  if (v.empty()) gCalls.erase(it);
}

bool Wedged(const IWaveBackend* ABackend) {
  std::lock_guard<std::mutex> lk(gCallsMutex);
  auto it = gCalls.find(ABackend);
  if (it == gCalls.end()) return false;
  const auto now = SteadyClock::now();
  for (const TRunning& r : it->second)
    if (now - r.Started >= kAnswerBound) return true;
  return false;
}

}  // namespace kv::wave::detail
