// Blocks in the order they were made.
//
// The guarantee of the generation road (generators -> mixer -> sound output):
// the order in which a component makes its blocks is the order in which the
// next component receives them, and so the order in which the device plays
// them.
//
// Why it needs a line.  A block is made under its maker's lock (the
// generator's, while it synthesises; the mixer's output section, while it
// takes every input's block out of its queue), and a source pin lets go of
// its owner's locks while it sends.  So two threads that make blocks one after
// the other could hand them on in the other order: the output's callback
// thread asking for blocks, the mixer's pump thread mixing what they brought,
// the thread that sends into the output and dispatches its queue.  Each maker
// therefore puts its block in its TSLOrderedSend line while it still holds the
// lock under which it made the block, and the line sends what it holds one
// operation at a time, oldest first.
//
// Who sends.  The thread that puts an operation in line and finds nobody
// sending sends what is in line until the line is empty, its own operation and
// those that other threads put behind it meanwhile.  A thread that finds
// another thread sending leaves its operation in line and returns at once;
// that thread sends it.  No thread waits for another's send, and a block made
// while another is being sent waits for it.  The sending thread itself may
// make blocks while one of them travels (a block whose delivery leads back to
// its maker, as the output asks for the next block while it writes one): it
// sends them there and then, after those in line before them, so that a block
// asked for in the sending thread has arrived when the asking returns.
//
// The rest of the road keeps the order: an input queue of the mixer takes
// blocks first in, first out (ALMultiInput.h), and the sound output queues
// what it receives first in, first out and writes it to the device in that
// order under its write section (ALAudioOut.h).
//
// A stop drops what is still in line (it belongs to the stream that ends); an
// operation already being sent goes on.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/pins/OWOperations.h"

namespace kv {

class TSLOrderedSend {
public:
  using TSend = std::function<void(const TOWOperationRef&)>;

  // Puts AOperation in line, behind every operation put before it.  Called
  // under the lock that orders the making.
  void Put(TOWOperationRef AOperation);
  // Sends what is in line through ASend, oldest first, unless another thread
  // sends the line (then that thread sends it).  An exception of ASend is
  // dropped with its operation: the line goes on.
  void Send(const TSend& ASend);
  // Drops what is in line and not yet being sent; answers how many.
  size_t Drop();
  // Nothing in line and nothing being sent.
  bool Idle() const;

private:
  mutable std::mutex FMutex;
  std::deque<TOWOperationRef> FLine;  // under FMutex
  bool FSending = false;              // under FMutex
  std::thread::id FSender;            // under FMutex: the sending thread
};

}  // namespace kv
