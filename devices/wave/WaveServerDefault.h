// A sound server's default device of one direction, as a stream follows
// it, and whether a move of the stream is the server's own because that
// default changed.
//
// A server moves the streams that run on its default device when its
// default changes (PulseAudio moves those it has no device of their own's
// preference for, PipeWire's session those that follow the default): a
// stream opened on a device named that happened to be the default moves
// with it.  Nothing in the move says why it came; what the server answered
// of its default does: a move from the device the default left to the one
// it went to, within kDefaultMoveWindow of that change, is the change's.
// One change accounts for one move of a stream at the most: a move made
// later by another program (a desktop's mixer) to the same device is that
// program's.
//
// Where the change shows first differs by server: PulseAudio tells a stream
// of its move before it tells its clients of the new default, PipeWire's
// service tells of the new default first and moves the stream a moment
// later (its session manager relinks it).  Both orders are the same change
// here: the answers are noted as they come, and the move is judged once the
// server has answered about its default after the move.
#pragma once

#include <chrono>
#include <string>

namespace kv::wave::detail {

// Longest time between a change of the server's default and a move of a
// stream that still counts as the change's (PipeWire's session relinks the
// streams tens of milliseconds after the change; a busy machine takes longer).
inline constexpr std::chrono::milliseconds kDefaultMoveWindow{2000};

class TServerDefault {
public:
  using Clock = std::chrono::steady_clock;

  // The server answered, at ANow, that its default is ADefault (its
  // address).  True when that is a change from what it answered before
  // (the first answer is none).
  bool Answered(const std::string& ADefault, Clock::time_point ANow);
  // The default as the server last answered it (empty: not known yet).
  const std::string& Current() const { return FCurrent; }
  // The default left AFrom at the last change, at most kDefaultMoveWindow
  // before ANow, and no move has been judged the change's yet: a stream on
  // AFrom may be moved by it.
  bool JustLeft(const std::string& AFrom, Clock::time_point ANow) const;
  // A stream on AFrom moved to ATo, judged at ANow: whether the move is the
  // server's, made because its default changed from AFrom to ATo.  A move
  // judged so takes the change: no other move is judged the change's.
  bool TakeDefaultMove(const std::string& AFrom, const std::string& ATo, Clock::time_point ANow);

private:
  bool FKnown = false;
  std::string FCurrent;
  // The last change: from, to, when it was answered; whether a move took it.
  bool FChanged = false;
  std::string FFrom, FTo;
  Clock::time_point FAt{};
  bool FTaken = false;
};

}  // namespace kv::wave::detail
