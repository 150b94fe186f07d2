// Waits of the pin framework on other threads that say so when they last: a
// wait that has lasted a second writes one line on standard error naming the
// waiting thread and what it waits for, and goes on waiting.  Internal to the
// framework (an unlinking waits for deliveries, a free for uses): nothing
// outside platform/ includes detail/ (the layer check refuses it).
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

namespace kv {

inline constexpr std::chrono::seconds OWStallReportAfter{1};

// Writes `korvelt: thread <id> "<name>" <AWhat>` as one line on standard
// error, in one write: the calling thread's kernel id and OS name.
void OWReportThread(const std::string& AWhat) noexcept;

// ACond.wait(ALock, ADone), except that once it has waited
// OWStallReportAfter it reports "<AWhat()>; it goes on waiting" (ALock let go
// meanwhile) and goes on waiting.  AWhat runs at most once, and only then.
template <class TDone, class TWhat>
void OWWaitReporting(std::condition_variable& ACond, std::unique_lock<std::mutex>& ALock, TDone ADone,
                     TWhat AWhat) {
  if (ACond.wait_for(ALock, OWStallReportAfter, ADone)) return;
  ALock.unlock();
  try {
    OWReportThread(AWhat() + "; it goes on waiting");
  } catch (...) {
    // No report (out of memory): the wait goes on all the same.
  }
  ALock.lock();
  ACond.wait(ALock, ADone);
}

}  // namespace kv
