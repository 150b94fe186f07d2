// The sound server's turn: whatever in the process reaches a sound server
// asks for the server's turn first, and one connection at a time waits on a
// server that has not answered.
//
// A server that is stopped (SIGSTOP) or hung still takes connections into
// its listening socket's queue and says nothing.  The queue has a handful
// of places (PulseAudio's 5, and one more), and a connection that waited
// there stays there until the server reads its queue again, even once its
// client has closed it; past the last place the next connection is refused,
// as if no server ran, and another program's too.  So every connection of
// ours to a server (our own client's, and those ALSA makes: the hook of
// its configuration and its pulse plug-in, see WaveAlsa.cpp) is made in the
// server's turn (TTurn): one caller holds it, the others wait, asking
// nothing.  The holder connects (TTurn::Connect) until the server answers or
// refuses.  A connector that gives a connection up unanswered (libpulse
// after 30 s) hands over a copy of its socket (TSocketKeeper keeps one),
// which is watched in place of a new connection: the server answers it, or
// closes it, as soon as it reads its queue, and the next connection is made
// then.  However long a server stays stopped, one connection of ours waits
// on it.
//
// A server is reached once it answered a connection of ours or took one
// (connected, then said nothing: a stopped server); a refused connection (no
// socket, nobody listening) reaches none.  A server reached stays reached.
//
// Rules:
// - Servers are told apart by the address their clients are given (""
//   for the default one).  The registry (ServerTurnOf) and its turns are
//   never destroyed: a helper of the layer may still wait its turn while the
//   process exits.
// - A thread that waits for the turn, or watches a socket, counts as idle
//   for the layer (detail::IoIdle), as a helper blocked on a device does.
// - A turn is not re-entrant: while a thread holds it, nothing it calls
//   (a connector, an ALSA call made in turn) asks for it again.
#pragma once

#include <poll.h>
#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace kv::wave::detail {

class TServerTurn {
public:
  TServerTurn() = default;
  TServerTurn(const TServerTurn&) = delete;
  TServerTurn& operator=(const TServerTurn&) = delete;
  // The server answered a connection of ours, or took one.
  bool Reached() const;

private:
  friend class TTurn;
  mutable std::mutex FMutex;
  std::condition_variable FCv;
  bool FHeld = false;
  bool FReached = false;
};

// The turn of the server at AServer.
TServerTurn& ServerTurnOf(const std::string& AServer);

// How one try at a connection ended.
enum class TTryEnd : uint8_t {
  Answered,  // the server answered
  Refused,   // nobody took it (no socket, refused), or the server closed it unanswered
  GaveUp     // the connector stopped waiting for the server's answer
};
// One try at a connection: calls ATook() once a server has taken the
// connection (it has not answered yet).  A try that gives up hands over in
// ASocket a copy of the connection's socket, still waiting in the server's
// queue (the turn closes it), or leaves -1.
using TConnectTry = std::function<TTryEnd(const std::function<void()>& ATook, int& ASocket)>;

// How a connection in turn ended.
enum class TConnectEnd : uint8_t {
  Answered,  // the server answered: the connector's connection is ready
  Refused,   // no server took it
  Silent     // a try was given up with nothing left to watch
};

// Holds a server's turn while it lives; waits for it, idle, while another
// caller holds it.
class TTurn {
public:
  explicit TTurn(TServerTurn& ATurn);
  ~TTurn();
  TTurn(const TTurn&) = delete;
  TTurn& operator=(const TTurn&) = delete;

  // Connects with ATry, as often as it takes: a try given up on is watched
  // (WatchUntilRead) until the server reads its queue, and tried again.
  TConnectEnd Connect(const TConnectTry& ATry);
  // The server answered or took a connection of ours.
  void NoteReached();

private:
  TServerTurn& FTurn;
};

// Waits, idle, until the server reads what waits on ASocket: it answers or
// closes the connection.
void WatchUntilRead(int ASocket);

// Keeps a copy of the socket a connector is trying (the first socket among
// the descriptors of its poll), so that the connection outlives the
// connector's own close.  A newer socket replaces the copy.
class TSocketKeeper {
public:
  TSocketKeeper() = default;
  ~TSocketKeeper() { Drop(); }
  TSocketKeeper(const TSocketKeeper&) = delete;
  TSocketKeeper& operator=(const TSocketKeeper&) = delete;
  void Note(const pollfd* AFds, unsigned long ACount);
  // The copy, now the caller's (-1: none).
  int Take();
  void Drop();

private:
  int FCopy = -1;
  ino_t FInode = 0;
};

}  // namespace kv::wave::detail
