// A free that cannot finish says so: a free (or an unlinking) that has waited
// a second for another thread writes one line on standard error naming the
// pin and the waiting thread, and goes on waiting; in debug builds a free that
// has to wait while its thread holds another component's lock is a broken
// contract and stops the program.
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <stdexcept>

#include "platform/ComponentLock.h"
#include "temp_dir_support.h"
#include "test_pins_support.h"

namespace kvtest {
namespace {

using namespace std::chrono_literals;

class TStallBlockOperation : public TOWNotifyOperation {};

// Standard error goes to a file in a temporary directory of its own while
// the object lives; the directory goes with it.
class TStderrCapture {
public:
  TStderrCapture() : FPath(FDir.File("stderr.txt")) {
    const int fd = open(FPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("cannot create the capture file");
    std::fflush(stderr);
    FSaved = dup(STDERR_FILENO);
    dup2(fd, STDERR_FILENO);
    close(fd);
  }
  ~TStderrCapture() {
    std::fflush(stderr);
    dup2(FSaved, STDERR_FILENO);
    close(FSaved);
  }
  TStderrCapture(const TStderrCapture&) = delete;
  TStderrCapture& operator=(const TStderrCapture&) = delete;

  // The whole lines written so far.
  std::vector<std::string> Lines() const {
    std::ifstream in(FPath, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      lines.push_back(text.substr(start, end - start));
    }
    return lines;
  }
  // Waits until a whole line has been written (false after ADeadline).
  bool WaitForLine(std::chrono::steady_clock::duration ADeadline) const {
    const auto until = std::chrono::steady_clock::now() + ADeadline;
    while (Lines().empty()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }
  // When the file was last written: the kernel's time of the write (its
  // coarse clock, up to a tick behind), however late this test looks.
  std::optional<std::chrono::system_clock::time_point> WrittenAt() const {
    struct stat st {};
    if (stat(FPath.c_str(), &st) != 0) return std::nullopt;
    return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  }

private:
  TTempDir FDir{"kvtest-pins-stall"};
  std::string FPath;
  int FSaved = -1;
};

struct TStallOwner : IOWPinOwner {
  explicit TStallOwner(std::string AName) : FName(std::move(AName)) {}
  std::string PinOwnerName() const override { return FName; }
  std::string FName;
};

std::unique_ptr<TOWSinkPin> MakeOwnedSink(IOWPinOwner& AOwner, TGate* AEntered = nullptr,
                                          TGate* ARelease = nullptr) {
  auto sink = std::make_unique<TOWSinkPin>(
      &AOwner, [AEntered, ARelease](TOWPin&, const TGUID&, TOWNotifyState, const TOWOperationRef& AOp) {
        if (AEntered && AOp->IsType<TStallBlockOperation>()) {
          AEntered->Open();
          ARelease->Wait();
        }
        return TOWNotifyResult(0);
      });
  sink->AddDataType(GA, DirectSubmit);
  sink->AddStream(GA);
  sink->SetIgnoreUpstream(true);
  return sink;
}

// A thread that frees a pin under the OS name "pinfreer" and tells when the
// free has returned; the time it was made is taken before it starts.
class TFreeingThread {
public:
  explicit TFreeingThread(TOWPin* APin)
      : FThread([this, APin] {
          pthread_setname_np(pthread_self(), "pinfreer");
          FTid = gettid();
          TOWPin::Free(APin);
          FDone = true;
        }) {}
  ~TFreeingThread() {
    if (FThread.joinable()) FThread.join();
  }
  void Join() { FThread.join(); }
  bool Done() const { return FDone.load(); }
  // Before the free started, on the clock of file times.
  std::chrono::system_clock::time_point Started() const { return FStarted; }
  // How the report names this thread.
  std::string Named() const { return "thread " + std::to_string(FTid.load()) + " \"pinfreer\""; }

private:
  const std::chrono::system_clock::time_point FStarted = std::chrono::system_clock::now();
  std::atomic<pid_t> FTid{0};
  std::atomic<bool> FDone{false};
  std::thread FThread;
};

// Another thread holds a use of APin until Release (at the latest until the
// object goes).
class TUseElsewhere {
public:
  explicit TUseElsewhere(TOWPin* APin)
      : FThread([this, APin] {
          TOWPinUse use(APin);
          FTaken.Open();
          FRelease.Wait();
        }) {
    FTaken.Wait();
  }
  ~TUseElsewhere() {
    FRelease.Open();
    FThread.join();
  }
  TUseElsewhere(const TUseElsewhere&) = delete;
  TUseElsewhere& operator=(const TUseElsewhere&) = delete;
  TGate& Release() { return FRelease; }

private:
  TGate FTaken, FRelease;
  std::thread FThread;
};

size_t CountContaining(const std::vector<std::string>& ALines, const std::string& AText) {
  size_t n = 0;
  for (const auto& l : ALines) n += l.find(AText) != std::string::npos;
  return n;
}

// The free has waited a second: one line, and the free still waits; a
// second more brings no other line of the same wait; the free ends when the
// other thread lets go.  Returns the lines written.
//
// When the line was written, by the capture file's time (so that this
// test's own thread, however late it looks, does not count): not before the
// second has passed since the free started (it cannot start waiting before
// its thread does), less two ticks of the file's coarse clock; and within
// kReportLate after it.  A wait that ends on time writes late only by the
// scheduler's delay in giving the freeing thread a core: under 50 ms in most
// runs on two loaded cores, but a shared machine has been seen to hold it
// two seconds.  A report after ten seconds is still far outside.
constexpr auto kFileClockTicks = 20ms;
constexpr auto kReportLate = 4s;

std::vector<std::string> ExpectOneReportThenTheEnd(TStderrCapture& ACapture, TFreeingThread& AFree,
                                                   TGate& ARelease, const std::string& AWait) {
  const bool reported = ACapture.WaitForLine(60s);
  const auto written = ACapture.WrittenAt();
  const bool doneAtTheReport = AFree.Done();
  std::this_thread::sleep_for(1500ms);
  const bool doneBeforeTheRelease = AFree.Done();
  ARelease.Open();
  AFree.Join();
  const auto lines = ACapture.Lines();
  EXPECT_TRUE(reported) << "no report within a minute";
  EXPECT_TRUE(written.has_value()) << "the capture file has no time";
  if (reported && written) {
    const auto after = *written - AFree.Started();
    const double s = std::chrono::duration<double>(after).count();
    EXPECT_GE(after, 1s - kFileClockTicks) << "the report was written " << s << " s after the free started";
    EXPECT_LT(after, 1s + kReportLate) << "the report was written " << s << " s after the free started";
  }
  EXPECT_FALSE(doneAtTheReport);
  EXPECT_FALSE(doneBeforeTheRelease);
  EXPECT_TRUE(AFree.Done());
  EXPECT_EQ(CountContaining(lines, AWait), 1u) << ::testing::PrintToString(lines);
  for (const auto& l : lines) EXPECT_EQ(l.rfind("korvelt: " + AFree.Named() + " ", 0), 0u) << l;
  return lines;
}

TEST_F(PinsTest, AFreeWaitingASecondForAUseOfAnotherThreadSaysSoOnceAndGoesOn) {
  TStallOwner meter("Meter1");
  TOWPin* pin = MakeOwnedSink(meter).release();
  TUseElsewhere use(pin);

  TStderrCapture capture;
  TFreeingThread freeing(pin);
  const auto lines =
      ExpectOneReportThenTheEnd(capture, freeing, use.Release(), "to free pin \"Meter1.InputPin\"");
  EXPECT_EQ(lines.size(), 1u);
}

TEST_F(PinsTest, AnUnlinkingWaitingASecondForADeliveryOfAnotherThreadSaysSoOnceAndGoesOn) {
  TStallOwner gen("Gen1"), meter("Meter1");
  auto* src = new TOWSourcePin(&gen, {});
  src->AddDataType(GA, DirectSubmit);
  src->AddStream(GA);
  TGate entered, release;
  auto sink = MakeOwnedSink(meter, &entered, &release);
  ASSERT_TRUE(src->Connect(*sink));
  std::thread sender([&] { src->Notify(TOWOperationRef(new TStallBlockOperation())); });
  entered.Wait();

  {
    TStderrCapture capture;
    TFreeingThread freeing(src);
    // The free waits in the unlinking for the delivery; once it is let go the
    // free may still wait a moment for the rest of the send (not reported
    // unless that takes a second).
    ExpectOneReportThenTheEnd(capture, freeing, release,
                              "to unlink pin \"Gen1.OutputPin\" from \"Meter1.InputPin\"");
  }
  sender.join();
  EXPECT_FALSE(sink->IsConnected());
}

TEST_F(PinsTest, AFreeThatEndsWithinASecondSaysNothing) {
  TStallOwner meter("Meter1");
  TOWPin* pin = MakeOwnedSink(meter).release();
  TUseElsewhere use(pin);

  TStderrCapture capture;
  std::atomic<std::chrono::steady_clock::duration> took{};
  std::thread freeing([&] {
    const auto start = std::chrono::steady_clock::now();
    TOWPin::Free(pin);
    took = std::chrono::steady_clock::now() - start;
  });
  while (TOWPin::FreesWaiting() == 0) std::this_thread::yield();
  use.Release().Open();
  freeing.join();
  // Only a free that ended within the second is bound to be silent (a loaded
  // machine may hold the threads longer).
  if (took.load() < 1s) {
    EXPECT_TRUE(capture.Lines().empty()) << ::testing::PrintToString(capture.Lines());
  }
}

// The component-lock query the free's debug check relies on: sections of
// every kind count once per lock (a paired lock is two), nesting does not add,
// UnlockAll and Restore give and take back, and a section restored void (a
// stop of another thread pending) excludes nobody and does not count.
TEST(PinsFreeCheck, ComponentLocksHeldCountsTheLocksThisThreadHolds) {
  auto a = NewChangeNotifyLock();
  auto b = NewChangeNotifyLock();
  auto paired = NewPairedLock(NewChangeNotifyLock(), {}, NewChangeNotifyLock());
  const int32_t before = ComponentLocksHeld();
  struct TStep {
    const char* What;
    std::function<void()> Do;
    int32_t Held;
  };
  TLockHold hold;
  const TStep steps[] = {
      {"write a", [&] { a->WriteLock(); }, 1},
      {"nested write and read a", [&] { a->WriteLock(); a->ReadLock(); }, 1},
      {"write b", [&] { b->WriteLock(); }, 2},
      {"unlock all of a", [&] { hold = a->UnlockAll(); }, 1},
      {"restore a", [&] { a->Restore(hold); }, 2},
      {"write the paired lock", [&] { paired->WriteLock(); }, 4},
      {"leave the paired lock", [&] { paired->WriteUnlock(); }, 2},
      {"leave a's read and one write", [&] { a->ReadUnlock(); a->WriteUnlock(); }, 2},
      {"leave a", [&] { a->WriteUnlock(); }, 1},
      {"stop b inside its write", [&] { b->StopLock(); }, 1},
      {"leave b's write", [&] { b->WriteUnlock(); }, 1},
      {"leave b's stop", [&] { b->StopUnlock(); }, 0},
  };
  for (const auto& s : steps) {
    s.Do();
    EXPECT_EQ(ComponentLocksHeld() - before, s.Held) << s.What;
  }

  // Another thread's holds are its own; a restore made void by a stop that
  // another thread holds counts for nobody.
  a->WriteLock();
  hold = a->UnlockAll();
  TGate stopped, done;
  int32_t heldThere = -1;
  std::thread stopper([&] {
    a->StopLock();
    heldThere = ComponentLocksHeld();
    stopped.Open();
    done.Wait();
    a->StopUnlock();
  });
  stopped.Wait();
  a->Restore(hold);
  EXPECT_TRUE(a->HoldsVoid());
  EXPECT_EQ(ComponentLocksHeld() - before, 0);
  EXPECT_EQ(heldThere, 1);
  done.Open();
  stopper.join();
  a->WriteUnlock();
  EXPECT_EQ(ComponentLocksHeld() - before, 0);
}

// In debug builds: a free that has to wait for a use of another thread while
// its thread holds a component lock other than the pin's own stops the
// program with a message saying so.
TEST_F(PinsTest, AFreeThatWaitsHoldingAnotherComponentsLockIsABrokenContractInDebugBuilds) {
#ifdef NDEBUG
  GTEST_SKIP() << "the check is compiled into debug builds only";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TStallOwner meter("Meter1");
  auto own = NewChangeNotifyLock();
  auto other = NewChangeNotifyLock();
  auto* pin = new TOWSinkPin(&meter, {}, own.get());
  {
    TUseElsewhere use(pin);
    own->WriteLock();
    other->WriteLock();
    // Without the check the free would wait for the use for ever: the use
    // ends after a while, so that such a free returns and the test fails.
    EXPECT_DEATH(
        {
          std::thread([&use] {
            std::this_thread::sleep_for(3s);
            use.Release().Open();
          }).detach();
          TOWPin::Free(pin);
        },
        "Meter1\\.InputPin.*another component's lock");
    other->WriteUnlock();
    own->WriteUnlock();
  }
  TOWPin::Free(pin);
#endif
}

}  // namespace
}  // namespace kvtest
