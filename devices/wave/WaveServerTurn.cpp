/*
 * One turn per server address lives in a registry that is never freed. TTurn takes the turn,
 * waiting idle while another holds it, and Connect repeats a connector's tries, watching a
 * given-up socket until the server reads its queue. TSocketKeeper keeps a duplicate of the
 * connector's socket, told apart by inode.
 */
#include "devices/wave/WaveServerTurn.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>

#include "devices/wave/WaveBackend.h"

namespace kv::wave::detail {

bool TServerTurn::Reached() const {
  std::lock_guard<std::mutex> lk(FMutex);
  return FReached;
}

TServerTurn& ServerTurnOf(const std::string& AServer) {
  static std::mutex* const m = new std::mutex;
  static auto* const turns = new std::map<std::string, std::unique_ptr<TServerTurn>>;
  std::lock_guard<std::mutex> lk(*m);
  // operator[] makes an empty slot for a new address; the turn is made once and stays in place, so
  // the returned reference outlives the lock.
  std::unique_ptr<TServerTurn>& t = (*turns)[AServer];
  if (!t) t = std::make_unique<TServerTurn>();
  return *t;
}

TTurn::TTurn(TServerTurn& ATurn) : FTurn(ATurn) {
  std::unique_lock<std::mutex> lk(FTurn.FMutex);
  if (FTurn.FHeld) {
    // The waiter counts itself idle while it is blocked, and busy again once the turn is free.
    IoIdle();
    FTurn.FCv.wait(lk, [&] { return !FTurn.FHeld; });
    IoBusy();
  }
  FTurn.FHeld = true;
}

TTurn::~TTurn() {
  {
    std::lock_guard<std::mutex> lk(FTurn.FMutex);
    FTurn.FHeld = false;
  }
  FTurn.FCv.notify_all();
}

void TTurn::NoteReached() {
  std::lock_guard<std::mutex> lk(FTurn.FMutex);
  FTurn.FReached = true;
}

TConnectEnd TTurn::Connect(const TConnectTry& ATry) {
  const std::function<void()> took = [this] { NoteReached(); };
  for (;;) {
    int socket = -1;
    const TTryEnd end = ATry(took, socket);
    if (end == TTryEnd::Answered) {
      if (socket >= 0) close(socket);
      NoteReached();
      return TConnectEnd::Answered;
    }
    if (end == TTryEnd::Refused) {
      if (socket >= 0) close(socket);
      return TConnectEnd::Refused;
    }
    // A try given up without a socket leaves nothing to watch; with one, the loop waits until the
    // server reads its queue and then tries again.
    if (socket < 0) return TConnectEnd::Silent;
    WatchUntilRead(socket);
    close(socket);
  }
}

void WatchUntilRead(int ASocket) {
  IoIdle();
  pollfd p{ASocket, POLLIN | POLLRDHUP, 0};
  while (poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
  IoBusy();
}

void TSocketKeeper::Note(const pollfd* AFds, unsigned long ACount) {
  for (unsigned long i = 0; i < ACount; ++i) {
    struct stat st;
    if (AFds[i].fd < 0 || fstat(AFds[i].fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    // The socket already copied leaves the copy as it is; a different socket replaces it.
    if (FCopy >= 0 && st.st_ino == FInode) return;
    Drop();
    FCopy = fcntl(AFds[i].fd, F_DUPFD_CLOEXEC, 0);
    FInode = st.st_ino;
    return;
  }
}

int TSocketKeeper::Take() {
  const int copy = FCopy;
  FCopy = -1;
  return copy;
}

void TSocketKeeper::Drop() {
  if (FCopy >= 0) close(FCopy);
  FCopy = -1;
}

}  // namespace kv::wave::detail
