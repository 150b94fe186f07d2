// The sound server's turn, without a sound server: Unix sockets of the
// test's own stand for one.  A silent server listens and never takes a
// connection from its queue (a stopped server: the queue is read from the
// kernel, as `ss -xl` shows it) until the test lets it go on; others close
// what they take, or answer it; where no socket is, no server runs.
//
// The turn itself, with a plain client's try at a connection (a connect,
// then the server's first byte, its close, or a give-up after a while that
// hands over a kept copy of the socket, as libpulse's does after 30 s):
// one asker at a time, a server reached as soon as it took the connection,
// a given-up connection watched until the server reads its queue, and how
// each kind of server ends a connection.  Then the layer's own paths on
// libpulse and libasound, with a .asoundrc of the test's own that routes
// ALSA's default (and a few PCMs built on it) to the sound server: a
// silent server counted as reached at once, ALSA's first search through its
// configuration (whose hooks may connect) and the opens of PCMs that lead
// to the server made in the server's turn, the other PCMs opened at once.
#include <gtest/gtest.h>

#include <alsa/asoundlib.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "devices/wave/WaveServerTurn.h"
#include "devices/wave/WaveSystemBackends.h"
#include "listen_queue_support.h"
#include "test_private_home_support.h"
#include "test_wave_support.h"
#include "sanitizer_support.h"

using namespace kvtest;
using namespace kv::wave;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

#if defined(KVTEST_THREAD_SANITIZER)
// libpulse and the ALSA plug-in that routes ALSA's "default" to the sound
// server run threads of their own and are not built with ThreadSanitizer;
// reports from inside them are not about this program's code (the same as
// the sound-server tests' tsan.supp).
extern "C" const char* __tsan_default_suppressions() {
  return "race:libpulsecommon\nrace:libpulse.so\nrace:libasound_module_pcm_pulse\nrace:libasound.so\n";
}
#endif

namespace {

// The environment of every case: HOME (ALSA reads $HOME/.asoundrc, libpulse
// keeps its cookie under it) and the runtime directories in a temporary
// directory of the test's own, and no sound server (each case names its
// own).  The .asoundrc routes ALSA's default to the sound server, and
// defines PCMs that reach it through a slave (named, written in place, or
// given by a pcm_slave definition) or not at all.
class TurnEnvironment : public ::testing::Environment {
public:
  void SetUp() override {
    FHome = std::make_unique<TPrivateSoundHome>("kvtest-server-turn",
                                                "pcm.!default { type pulse }\n"
                                                "pcm.korvelt_plug_default { type plug slave.pcm \"default\" }\n"
                                                "pcm.korvelt_plug_pulse { type plug slave { pcm { type pulse } } }\n"
                                                "pcm.korvelt_asym { type asym playback.pcm \"korvelt_plug_default\" "
                                                "capture.pcm \"null\" }\n"
                                                "pcm.korvelt_plug_null { type plug slave.pcm \"null\" }\n"
                                                "pcm.korvelt_pulse { type pulse }\n"
                                                "pcm_slave.korvelt_pulse_slave { pcm \"korvelt_pulse\" }\n"
                                                "pcm.korvelt_plug_slave_def { type plug slave korvelt_pulse_slave }\n");
    FHome->NoServer();
  }
  void TearDown() override { FHome.reset(); }
  // A fresh path for a server's socket (each server has a turn of its own).
  std::string NewSocketPath() { return FHome->Dir().File("server-" + std::to_string(++FServers)); }

private:
  std::unique_ptr<TPrivateSoundHome> FHome;
  int FServers = 0;
};
auto* const gEnvironment = static_cast<TurnEnvironment*>(::testing::AddGlobalTestEnvironment(new TurnEnvironment));

// A Unix socket standing for a sound server.  Silent: it never takes a
// connection from its queue until GoOn; Closes: it closes each connection
// it takes; Answers: it answers each with a byte and keeps it open.
class FakeServer {
public:
  enum class Kind { Silent, Closes, Answers };
  FakeServer(std::string APath, Kind AKind) : FPath(std::move(APath)) {
    FListener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    FPath.copy(a.sun_path, sizeof a.sun_path - 1);
    if (bind(FListener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(FListener, 5) != 0)
      ADD_FAILURE() << "cannot listen on " << FPath;
    if (AKind != Kind::Silent) GoOn(AKind == Kind::Answers);
  }
  ~FakeServer() { Close(); }
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  const std::string& Path() const { return FPath; }
  std::string Address() const { return "unix:" + FPath; }
  // Connections waiting in its queue.
  int Queue() const { return ListenQueue(FPath); }
  // From now on it takes every connection (those waiting first) and
  // answers it (AAnswer) or closes it.
  void GoOn(bool AAnswer) {
    if (FReader.joinable()) return;
    FReader = std::thread([this, AAnswer] {
      while (!FStop.load()) {
        pollfd p{FListener, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0) continue;
        const int c = accept4(FListener, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        if (AAnswer && send(c, "!", 1, MSG_NOSIGNAL) == 1) {
          FTaken.push_back(c);
        } else {
          close(c);
        }
      }
    });
  }
  // Closes its socket: what waits in its queue is refused, the path goes.
  void Close() {
    FStop = true;
    if (FReader.joinable()) FReader.join();
    if (FListener >= 0) {
      close(FListener);
      unlink(FPath.c_str());
    }
    FListener = -1;
    for (int c : FTaken) close(c);
    FTaken.clear();
  }

private:
  std::string FPath;
  int FListener = -1;
  std::atomic<bool> FStop{false};
  std::thread FReader;
  std::vector<int> FTaken;  // the reader's alone while it runs
};

// One try at a connection as a plain client makes it: a non-blocking
// connect (refused: no server), then the server's first byte (answered),
// its close (refused), or nothing for AGiveUp: the client closes its socket
// and hands over the copy it kept, as the layer's libpulse client does.
detail::TConnectTry PlainTry(const std::string& APath, std::chrono::milliseconds AGiveUp,
                             std::atomic<int>* ATries = nullptr) {
  return [APath, AGiveUp, ATries](const std::function<void()>& ATook, int& ASocket) {
    if (ATries) ++*ATries;
    const int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    APath.copy(a.sun_path, sizeof a.sun_path - 1);
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(s);
      return detail::TTryEnd::Refused;
    }
    ATook();
    detail::TSocketKeeper keeper;
    pollfd p{s, POLLIN | POLLRDHUP, 0};
    keeper.Note(&p, 1);
    const int ready = poll(&p, 1, static_cast<int>(AGiveUp.count()));
    detail::TTryEnd end = detail::TTryEnd::GaveUp;
    if (ready > 0) {
      char c = 0;
      end = recv(s, &c, 1, 0) == 1 ? detail::TTryEnd::Answered : detail::TTryEnd::Refused;
    } else {
      ASocket = keeper.Take();
    }
    close(s);
    return end;
  };
}

// A call run on a thread of its own, whose end the test can wait for.  The
// test always waits for it: a call that has not ended when the test leaves
// is released (ARelease, when given: the server goes on or goes), and one
// that still has not ended 10 s later ends the test program.
template <class T>
class Running {
public:
  explicit Running(std::function<T()> ACall, std::function<void()> ARelease = nullptr)
      : FRelease(std::move(ARelease)) {
    std::packaged_task<T()> task(std::move(ACall));
    FResult = task.get_future();
    FThread = std::thread(std::move(task));
  }
  ~Running() {
    if (!FThread.joinable()) return;
    if (!Ended() && FRelease) FRelease();
    if (!Ended(10s)) {
      std::fprintf(stderr, "a call of the test never ended, 10 s after it was released\n");
      std::_Exit(5);
    }
    FThread.join();
  }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;
  bool Ended(std::chrono::milliseconds AWithin = 0ms) { return FResult.wait_for(AWithin) == std::future_status::ready; }
  T Get() {
    FThread.join();
    return FResult.get();
  }

private:
  std::function<void()> FRelease;
  std::future<T> FResult;
  std::thread FThread;
};

// Whether APred holds all through AFor (polled).
bool HoldsFor(const std::function<bool()>& APred, std::chrono::milliseconds AFor) {
  const auto end = Clock::now() + AFor;
  while (Clock::now() < end) {
    if (!APred()) return false;
    std::this_thread::sleep_for(5ms);
  }
  return APred();
}

const char* Words(detail::TConnectEnd AEnd) {
  switch (AEnd) {
    case detail::TConnectEnd::Answered: return "answered";
    case detail::TConnectEnd::Refused: return "refused";
    case detail::TConnectEnd::Silent: return "silent";
  }
  return "?";
}

}  // namespace

// ------------------------------------------------------------- the turn itself

// How a connection in turn ends on each kind of server, and whether the
// server counts as reached.
TEST(ServerTurn, EachKindOfServerEndsAConnectionAsItShould) {
  enum class Where { NoSocket, NobodyListens, Closes, Answers };
  const struct {
    const char* Name;
    Where Server;
    detail::TConnectEnd End;
    bool Reached;
  } cases[] = {
      {"no socket", Where::NoSocket, detail::TConnectEnd::Refused, false},
      {"a socket nobody listens on", Where::NobodyListens, detail::TConnectEnd::Refused, false},
      {"takes the connection and closes it", Where::Closes, detail::TConnectEnd::Refused, true},
      {"answers", Where::Answers, detail::TConnectEnd::Answered, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string path = gEnvironment->NewSocketPath();
    std::unique_ptr<FakeServer> server;
    if (c.Server == Where::Closes) server = std::make_unique<FakeServer>(path, FakeServer::Kind::Closes);
    if (c.Server == Where::Answers) server = std::make_unique<FakeServer>(path, FakeServer::Kind::Answers);
    int bound = -1;  // bound at the path, never listening
    if (c.Server == Where::NobodyListens) {
      bound = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      path.copy(a.sun_path, sizeof a.sun_path - 1);
      ASSERT_EQ(bind(bound, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    }
    detail::TServerTurn& turn = detail::ServerTurnOf(path);
    const auto start = Clock::now();
    detail::TConnectEnd end;
    {
      detail::TTurn held(turn);
      end = held.Connect(PlainTry(path, 10s));
    }
    EXPECT_LT(Clock::now() - start, 2s) << "the connection waited";
    EXPECT_STREQ(Words(end), Words(c.End));
    EXPECT_EQ(turn.Reached(), c.Reached);
    if (bound >= 0) {
      close(bound);
      unlink(path.c_str());
    }
  }
}

// Two askers at once on a silent server: the second waits, connecting
// nothing, while the first's connection waits in the server's queue; once
// the server goes on, both are answered, one after the other.
TEST(ServerTurn, ASecondAskerWaitsAndConnectsNothingWhileTheFirstWaitsOnASilentServer) {
  FakeServer server(gEnvironment->NewSocketPath(), FakeServer::Kind::Silent);
  detail::TServerTurn& turn = detail::ServerTurnOf(server.Path());
  std::atomic<int> tries{0};
  auto ask = [&] {
    detail::TTurn held(turn);
    return held.Connect(PlainTry(server.Path(), 20s, &tries));
  };
  const auto goOn = [&] { server.GoOn(true); };
  Running<detail::TConnectEnd> first(ask, goOn);
  ASSERT_TRUE(WaitUntil([&] { return server.Queue() == 1; }, 2s)) << "the first connection never reached the queue";
  Running<detail::TConnectEnd> second(ask, goOn);
  EXPECT_TRUE(HoldsFor([&] { return server.Queue() == 1 && tries.load() == 1; }, 1s))
      << "queue " << server.Queue() << ", tries " << tries.load() << ": the second asker connected meanwhile";
  EXPECT_FALSE(second.Ended());
  server.GoOn(true);
  ASSERT_TRUE(first.Ended(2s)) << "the first asker was not answered once the server went on";
  ASSERT_TRUE(second.Ended(2s)) << "the second asker was not answered once the server went on";
  EXPECT_STREQ(Words(first.Get()), "answered");
  EXPECT_STREQ(Words(second.Get()), "answered");
  EXPECT_EQ(tries.load(), 2);
}

// A server that took the connection and says nothing is reached at once,
// long before any answer or give-up.
TEST(ServerTurn, ASilentServerIsReachedAsSoonAsItTookTheConnection) {
  FakeServer server(gEnvironment->NewSocketPath(), FakeServer::Kind::Silent);
  detail::TServerTurn& turn = detail::ServerTurnOf(server.Path());
  Running<detail::TConnectEnd> asker(
      [&] {
        detail::TTurn held(turn);
        return held.Connect(PlainTry(server.Path(), 20s));
      },
      [&] { server.GoOn(true); });
  EXPECT_TRUE(WaitUntil([&] { return turn.Reached(); }, 1s)) << "not reached within a second of the connect";
  EXPECT_FALSE(asker.Ended()) << "the connection ended on a silent server";
  server.GoOn(true);
  ASSERT_TRUE(asker.Ended(2s)) << "not answered once the server went on";
  EXPECT_STREQ(Words(asker.Get()), "answered");
}

// A connection given up on (here after 100 ms) is watched in place of a new
// one: across many give-ups one connection waits in the queue and none is
// made again, until the server reads its queue; then the next connection is
// made and answered.
TEST(ServerTurn, AGivenUpConnectionIsWatchedUntilTheServerReadsItsQueue) {
  FakeServer server(gEnvironment->NewSocketPath(), FakeServer::Kind::Silent);
  detail::TServerTurn& turn = detail::ServerTurnOf(server.Path());
  std::atomic<int> tries{0};
  Running<detail::TConnectEnd> asker(
      [&] {
        detail::TTurn held(turn);
        return held.Connect(PlainTry(server.Path(), 100ms, &tries));
      },
      [&] { server.GoOn(true); });
  ASSERT_TRUE(WaitUntil([&] { return server.Queue() == 1; }, 2s)) << "the connection never reached the queue";
  EXPECT_TRUE(HoldsFor([&] { return server.Queue() == 1 && tries.load() == 1; }, 1500ms))
      << "queue " << server.Queue() << ", tries " << tries.load() << " over fifteen give-ups";
  EXPECT_FALSE(asker.Ended()) << "the connection ended on a silent server";
  server.GoOn(true);
  ASSERT_TRUE(asker.Ended(2s)) << "not answered once the server read its queue";
  EXPECT_STREQ(Words(asker.Get()), "answered");
  EXPECT_EQ(tries.load(), 2);
}

// --------------------------------------------- the layer's paths, on libpulse

// The layer's own connection (an open of the server's default sink): on a
// silent server, the server counts as reached within a second, while the
// open still waits; where no socket is, the open answers at once that no
// server runs, and nothing is reached.
TEST(ServerTurn, TheLayersConnectionReachesASilentServerAtOnceAndNoneWhereNoSocketIs) {
  const auto format = MakeFormat(48000, 16, 2);
  for (const bool listening : {true, false}) {
    SCOPED_TRACE(listening ? "a silent server" : "no socket");
    const std::string path = gEnvironment->NewSocketPath();
    auto server = listening ? std::make_unique<FakeServer>(path, FakeServer::Kind::Silent) : nullptr;
    setenv("PULSE_SERVER", ("unix:" + path).c_str(), 1);
    Running<pulse::ServerAnswer> open(
        [&] {
          std::unique_ptr<IWaveStream> stream;
          pulse::ServerAnswer answer = pulse::ServerAnswer::Answered;
          pulse::Open(WaveDirection::Output, std::string(), format, stream, answer);
          return answer;
        },
        [&] {
          if (server) server->Close();
        });
    if (listening) {
      EXPECT_TRUE(WaitUntil([] { return pulse::Reached(); }, 1s)) << "not reached within a second of the connect";
      EXPECT_FALSE(open.Ended()) << "the open ended on a silent server";
      server->Close();  // what waits in its queue is refused
    }
    ASSERT_TRUE(open.Ended(5s)) << "the open did not end";
    EXPECT_TRUE(open.Get() == pulse::ServerAnswer::None) << "answered as if a server had answered or stayed silent";
    EXPECT_EQ(pulse::Reached(), listening);
  }
}

// ---------------------------------------------- the layer's paths, on ALSA

namespace {

// A silent server at a fresh address, with a connection of the layer's own
// waiting in its queue (an open of the server's default sink, which holds
// the server's turn); the test closes the server and waits for both ends.
class SilentWithOurs {
public:
  SilentWithOurs() : FServer(gEnvironment->NewSocketPath(), FakeServer::Kind::Silent) {
    setenv("PULSE_SERVER", FServer.Address().c_str(), 1);
    FOurs = std::make_unique<Running<bool>>([] {
      std::unique_ptr<IWaveStream> stream;
      pulse::ServerAnswer answer;
      pulse::Open(WaveDirection::Output, std::string(), MakeFormat(48000, 16, 2), stream, answer);
      return true;
    });
    Ready = WaitUntil([&] { return FServer.Queue() == 1; }, 2s);
  }
  ~SilentWithOurs() {
    FServer.Close();
    if (!FOurs->Ended(5s)) std::_Exit(4);  // never leave a thread behind blocked
  }
  int Queue() const { return FServer.Queue(); }
  // The server goes: everything waiting on it ends.
  void Close() { FServer.Close(); }
  bool Ready = false;

private:
  FakeServer FServer;
  std::unique_ptr<Running<bool>> FOurs;
};

// ALSA's configuration loaded again, as if the program had just started.
void FreshAlsaConfiguration() { snd_config_update_free_global(); }

// ALSA's configuration searched once where no server runs.
void AlsaConfigurationSearched() {
  FreshAlsaConfiguration();
  setenv("PULSE_SERVER", ("unix:" + gEnvironment->NewSocketPath()).c_str(), 1);
  std::vector<WaveDeviceEntry> devices;
  alsa::Enumerate(WaveDirection::Output, devices, 2, &pulse::InTurn);
}

}  // namespace

// The listing's first search through ALSA's configuration (whose hook may
// connect to the server) waits in the server's turn: while a connection of
// ours waits on a silent server, the listing adds none and does not end;
// once the server is gone, the listing ends and lists ALSA's default.
TEST(ServerTurn, AlsasFirstSearchOfItsConfigurationWaitsInTheServersTurn) {
  FreshAlsaConfiguration();
  SilentWithOurs server;
  ASSERT_TRUE(server.Ready) << "our connection never reached the queue";
  Running<std::vector<WaveDeviceEntry>> listing(
      [] {
        std::vector<WaveDeviceEntry> devices;
        alsa::Enumerate(WaveDirection::Output, devices, 2, &pulse::InTurn);
        return devices;
      },
      [&] { server.Close(); });
  EXPECT_TRUE(HoldsFor([&] { return server.Queue() == 1; }, 1s)) << "the listing connected beside our connection";
  EXPECT_FALSE(listing.Ended()) << "the listing searched ALSA's configuration while the server said nothing";
  server.Close();
  ASSERT_TRUE(listing.Ended(5s)) << "the listing did not end once the server went";
  const std::vector<WaveDeviceEntry> devices = listing.Get();
  ASSERT_FALSE(devices.empty());
  EXPECT_EQ(devices[0].Name, "ALSA default");
}

// With ALSA's configuration searched: a PCM that leads to the server
// (directly, or through a slave named, written in place, or given by a
// pcm_slave definition) opens in the server's turn, so it waits while a
// connection of ours waits on a silent server and adds none; any other PCM
// opens at once.
TEST(ServerTurn, AlsaOpensWaitInTheServersTurnOnlyForPcmsThatLeadToTheServer) {
  AlsaConfigurationSearched();
  const struct {
    const char* Pcm;
    bool Leads;
  } cases[] = {
      {"default", true},           {"korvelt_plug_default", true}, {"korvelt_plug_pulse", true},
      {"korvelt_asym", true},      {"null", false},                {"korvelt_plug_null", false},
      {"korvelt_plug_slave_def", true},
  };
  const auto format = MakeFormat(48000, 16, 2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Pcm);
    SilentWithOurs server;
    ASSERT_TRUE(server.Ready) << "our connection never reached the queue";
    Running<MMRESULT> open(
        [&] {
          std::unique_ptr<IWaveStream> stream;
          bool unanswered = false;
          return alsa::Open(WaveDirection::Output, c.Pcm, format, stream, &pulse::InTurn, unanswered);
        },
        [&] { server.Close(); });
    if (c.Leads) {
      EXPECT_TRUE(HoldsFor([&] { return server.Queue() == 1; }, 700ms)) << "the open connected beside ours";
      EXPECT_FALSE(open.Ended()) << "the open did not wait for the server's turn";
      server.Close();
      ASSERT_TRUE(open.Ended(5s)) << "the open did not end once the server went";
      open.Get();
    } else {
      const bool atOnce = open.Ended(2s);
      EXPECT_EQ(server.Queue(), 1) << "the open connected beside ours";
      server.Close();
      ASSERT_TRUE(atOnce) << "the open waited on the server";
      EXPECT_EQ(open.Get(), MMSYSERR_NOERROR);
    }
  }
}
