// Links of the pin framework and the linker that makes and removes them.
// Internal to the framework: the pins, the pin kinds and the converters use
// these; the rest of the code links through TOWPin::Connect and Disconnect.
// Nothing outside platform/ includes detail/ (the layer check refuses it);
// OWPin.h includes this header for the pin's link list.
//
// A link is one hop between a source pin and a sink pin, or two hops through
// a format converter (source -> converter input, converter output -> sink)
// that share the converter.  A delivery enters a hop before it uses the pins
// at its ends and leaves it after, so an unlinking can close the hop to other
// threads and wait until their deliveries have left it.
//
// Every structural change of links (the link lists of both ends) is made
// under the linker's structure mutex, then under each pin's section in turn.
// That mutex is never held while an operation is delivered or a hop is
// waited for.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/RefCount.h"
#include "platform/pins/OWGuid.h"

namespace kv {

class TOWPin;
class TOWSourcePin;
class TOWFormatConverter;

class TOWLink final : public TInterfacedObject {
public:
  TOWPin* Source = nullptr;
  TOWPin* Sink = nullptr;
  TOWPin* LogicalSource = nullptr;  // the ends as they were linked
  TOWPin* LogicalSink = nullptr;
  TGUID DataType;
  TRef<TOWFormatConverter> Converter;
  TOWLink* Partner = nullptr;  // the other hop of a converted link
  // Guarded by the source pin's section:
  int32_t Level = 0;
  bool Ready = true;
  std::atomic<bool> Unlinking{false};

  // A delivery enters the hop before it uses its pins and leaves it after;
  // Enter fails once the hop is dead, and for every thread but the closing one
  // once it is closed.
  bool Enter();
  void Leave();
  // True when the calling thread is delivering through the hop.
  bool BusyHere();
  // Closes the hop to other threads and waits until their deliveries left it.
  void Close();
  // The two halves of Close: no other thread enters from here on...
  void Shut();
  // ...and the deliveries already inside have left.
  void WaitLeft();
  // Marks the hop dead and waits until deliveries of other threads left it.
  void Kill();

private:
  void WaitIdle(std::unique_lock<std::mutex>& ALock);
  std::mutex FMutex;
  std::condition_variable FIdle;
  std::vector<std::thread::id> FBusy;
  std::thread::id FCloser;
  bool FClosed = false;
  bool FDead = false;
};

// Makes and removes links between pins (a friend of the pins: it edits their
// link lists under their sections).
class TOWLinker {
public:
  // The hop at APin's end of its link to AOther; null when not linked.
  static TRef<TOWLink> FindHop(const TOWPin& APin, const TOWPin& AOther);
  // The source-side hop of the logical link that hop AHop belongs to.
  static TRef<TOWLink> FirstHop(const TRef<TOWLink>& AHop);

  // Links ASource to ASink (see TOWPin::Connect and ConnectAfter).
  static bool Link(TOWSourcePin& ASource, TOWPin& ASink, bool AUseAfter, TOWPin* AAfter);
  // Removes the link whose source-side hop is AFirstHop; false when another
  // call is already removing it.
  static bool Unlink(const TRef<TOWLink>& AFirstHop);
  // Marks APin as being destroyed: a link being made now is either complete
  // (and unlinked by the caller afterwards) or refused.
  static void Retire(TOWPin& APin);

private:
  // Last type of the source's list that the sink implements; with a sink that
  // does not ignore upstream, the sink must also list a type the source
  // implements.
  static std::optional<TGUID> ChooseType(const TOWPin& ASource, const TOWPin& ASink);
  static void Replay(TOWSourcePin& ASource, const TRef<TOWLink>& AFirstHop);
};

}  // namespace kv
