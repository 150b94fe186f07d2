// A call made in the sound server's turn (as ALSA's calls that may connect
// to the server are) while the server stops: the call leaves a connection
// in the stopped server's queue (as ALSA's configuration hook does, which
// connects and lets go without waiting for an answer).  The turn is let go
// only once the server has answered again after the call, so another
// connection of ours never waits in the queue beside that one.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "alsa_long_stop_support.h"
#include "devices/wave/WaveSystemBackends.h"

using namespace kvtest;
using namespace std::chrono_literals;

TEST(ServerTurnAfterCall, TheTurnIsLetGoOnlyOnceTheServerAnsweredAfterTheCall) {
  const std::string dir = ServerFixtureDir("/native");
  ASSERT_FALSE(dir.empty()) << "run through CTest: PULSE_SERVER unix:DIR/native of the fixture";
  const pid_t pid = ServerPidIn(dir + "/pid");
  ASSERT_GT(pid, 0);
  const std::string socketPath = dir + "/native";
  ASSERT_EQ(ListenQueue(socketPath), 0) << "the fixture's socket does not listen, or holds connections already";
  std::unique_ptr<StoppedServer> stop;
  std::atomic<bool> called{false};
  auto call = std::async(std::launch::async, [&] {
    return pulse::InTurn([&] {
      stop = std::make_unique<StoppedServer>(pid);
      const int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      socketPath.copy(a.sun_path, sizeof a.sun_path - 1);
      EXPECT_EQ(connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
      close(s);
      called = true;
    });
  });
  ASSERT_TRUE(WaitUntil([&] { return called.load(); }, 5s)) << "the call was not made within 5 s";
  // Another connection of ours: an open of the server's default sink.
  auto ours = std::async(std::launch::async, [] {
    std::unique_ptr<IWaveStream> stream;
    pulse::ServerAnswer answer = pulse::ServerAnswer::None;
    pulse::Open(WaveDirection::Output, std::string(), MakeFormat(48000, 16, 2), stream, answer);
    return answer;
  });
  int most = 0;
  const auto end = AlsaStopClock::now() + 1500ms;
  while (AlsaStopClock::now() < end) {
    most = std::max(most, ListenQueue(socketPath));
    std::this_thread::sleep_for(5ms);
  }
  const bool callEnded = call.wait_for(0ms) == std::future_status::ready;
  stop.reset();  // the server goes on
  EXPECT_EQ(most, 1) << "connections waiting in the stopped server's queue over 1.5 s";
  EXPECT_FALSE(callEnded) << "the turn was let go before the server answered after the call";
  ASSERT_EQ(call.wait_for(5s), std::future_status::ready) << "the turn was not let go within 5 s of the continue";
  EXPECT_TRUE(call.get());
  ASSERT_EQ(ours.wait_for(5s), std::future_status::ready) << "our open did not end within 5 s of the continue";
  EXPECT_TRUE(ours.get() == pulse::ServerAnswer::Answered);
}
