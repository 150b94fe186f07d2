/*
 * Implements pins that link sources to sinks, the machinery that makes and breaks those links, and
 * the use counting that keeps a pin alive while a send runs through it. A logical link is either
 * one hop from source to sink, or two hops through a format converter when the two pins share no
 * type; each hop is listed at both of its ends. A send gathers hops under the pin's section, lets
 * go of the owner locks, and delivers through each hop between Enter and Leave, so Unlink can shut
 * a hop and wait for deliveries to drain. Structural changes run under one global mutex.
 * Destroying a pin retires and unlinks it, then waits for other threads' uses, or leaves the
 * delete to the last use on this thread.
 */
#include "platform/pins/OWPins.h"

#include <algorithm>

namespace kv {

namespace {

// Every structural change of links (lists of both ends) is made under this
// mutex, then under each pin's section in turn.  It is never held while an
// operation is delivered or a hop is waited for.
std::mutex GLinkStructure;

// A pin that already appears 201 times on this thread's send stack refuses one more nested send.
constexpr int32_t MaxNestedSends = 201;
// Ceiling for a hop's Level, which Deliver raises by 4 for each data-changed result.
constexpr int32_t MaxLinkLevel = 10000;

// The pins this thread uses: its sends in progress, innermost last, and the
// uses held by TOWPinUse objects.
struct TThreadPins {
  // Pushed by TSendUse and popped in reverse order, so the innermost send is always at the back.
  std::vector<const TOWPin*> Sends;
  // Filled by TOWPinUse; UsedHere searches both vectors.
  std::vector<const TOWPin*> Held;
};
// Thread-local, so each thread sees only its own sends and holds and needs no lock for them.
thread_local TThreadPins GThreadPins;

// Frees now waiting for uses of other threads, and what they wait on (shared
// by every pin: a wait is rare and short).
std::atomic<size_t> GFreesWaiting{0};
// A waiting free sleeps on GUseIdle until LastUseEnded sets kUseEnded on its pin; every waiter is
// woken and rechecks its own pin.
std::mutex GUseMutex;
std::condition_variable GUseIdle;

// Releases the calling thread's holds on the owner lock, then on the input
// owner lock; restores the input owner lock first, then the owner lock.
class TLockRelease {
public:
  // When both pointers name the same lock it is released only once, through the owner hold, so it
  // is not unlocked twice.
  TLockRelease(IBasicLock* AOwnerLock, IBasicLock* AInputOwnerLock)
      : FOwner(AOwnerLock), FInput(AInputOwnerLock) {
    // UnlockAll returns how deep this thread held the lock; an empty hold means there is nothing
    // to restore.
    if (FOwner) FOwnerHold = FOwner->UnlockAll();
    if (FInput && FInput != FOwner) FInputHold = FInput->UnlockAll();
  }
  ~TLockRelease() {
    // Taken back in reverse order of release: input owner lock first, then owner lock.
    if (FInput && FInput != FOwner && !FInputHold.Empty()) FInput->Restore(FInputHold);
    if (FOwner && !FOwnerHold.Empty()) FOwner->Restore(FOwnerHold);
  }
  TLockRelease(const TLockRelease&) = delete;
  TLockRelease& operator=(const TLockRelease&) = delete;

private:
  IBasicLock* FOwner;
  IBasicLock* FInput;
  TLockHold FOwnerHold;
  TLockHold FInputHold;
};

}  // namespace

// One send through a pin: refuses the 202nd send nested in 201 through the
// same pin (a wiring loop) and holds a use of the pin until it ends.  The use
// is given back last: it may delete a pin freed meanwhile.
class TSendUse {
public:
  explicit TSendUse(TOWPin& APin) : FPin(APin) {
    auto& sends = GThreadPins.Sends;
    int32_t depth = 0;
    // Counts this pin's entries on the send stack; at 201 the next send throws before pushing, so
    // neither the push nor BeginUse happens and the destructor never runs.
    for (const TOWPin* p : sends) depth += (p == &APin);
    if (depth >= MaxNestedSends) throw EOWPinError(OWPinDependsOnItselfText);
    sends.push_back(&APin);
    APin.BeginUse();
  }
  ~TSendUse() {
    GThreadPins.Sends.pop_back();
    // EndUse comes last because it may delete a pin that Free deferred, after which FPin must not
    // be touched.
    FPin.EndUse();
  }
  TSendUse(const TSendUse&) = delete;
  TSendUse& operator=(const TSendUse&) = delete;

private:
  TOWPin& FPin;
};

// ---------------------------------------------------------------- TOWLink

bool TOWLink::Enter() {
  std::lock_guard lock(FMutex);
  const auto self = std::this_thread::get_id();
  // A killed hop refuses everyone; a shut hop refuses every thread except the one that shut it,
  // which lets Unlink still send the final stop.
  if (FDead || (FClosed && FCloser != self)) return false;
  // One entry per Enter, so a thread nested in several sends through the hop appears several
  // times.
  FBusy.push_back(self);
  return true;
}

void TOWLink::Leave() {
  std::lock_guard lock(FMutex);
  auto it = std::find(FBusy.rbegin(), FBusy.rend(), std::this_thread::get_id());
  // Only this thread's most recent entry goes; std::next(it).base() turns the reverse iterator
  // into one pointing at the found element.
  if (it != FBusy.rend()) FBusy.erase(std::next(it).base());
  // Only Close and Kill wait on FIdle, so sleepers are woken only once one of them has begun.
  if (FDead || FClosed) FIdle.notify_all();
}

void TOWLink::WaitIdle(std::unique_lock<std::mutex>& ALock) {
  const auto self = std::this_thread::get_id();
  FIdle.wait(ALock, [&] {
    // Waits until every remaining entry belongs to this thread; otherwise a thread that shuts a
    // hop while delivering through it would wait for itself forever.
    return std::all_of(FBusy.begin(), FBusy.end(), [&](std::thread::id t) { return t == self; });
  });
}

bool TOWLink::BusyHere() {
  std::lock_guard lock(FMutex);
  return std::find(FBusy.begin(), FBusy.end(), std::this_thread::get_id()) != FBusy.end();
}

void TOWLink::Close() {
  // Unlink calls Shut and WaitLeft separately, so that the sink's IntUnlinking can run in between.
  Shut();
  WaitLeft();
}

void TOWLink::Shut() {
  std::lock_guard lock(FMutex);
  FClosed = true;
  FCloser = std::this_thread::get_id();
}

void TOWLink::WaitLeft() {
  std::unique_lock lock(FMutex);
  WaitIdle(lock);
}

void TOWLink::Kill() {
  std::unique_lock lock(FMutex);
  // Unlike Shut, this refuses the closing thread too, and then drains.
  FDead = true;
  WaitIdle(lock);
}

// ---------------------------------------------------------------- linking

class TOWLinker {
public:
  static std::vector<TOWDataTypeEntry> DataTypesOf(const TOWPin& APin) {
    std::lock_guard lock(APin.FSection);
    return APin.FDataTypes;
  }

  // Last type of the source's list that the sink implements; with a sink that
  // does not ignore upstream, the sink must also list a type the source implements.
  static std::optional<TGUID> ChooseType(const TOWPin& ASource, const TOWPin& ASink) {
    // Example: a sink listing types A and B, against a source implementing only C, gets no type
    // even if the sink implements one of the source's types.
    if (!ASink.IgnoreUpstream()) {
      auto back = DataTypesOf(ASink);
      bool any = std::any_of(back.begin(), back.end(),
                             [&](const TOWDataTypeEntry& e) { return ASource.Implements(e.ID); });
      if (!any) return std::nullopt;
    }
    auto types = DataTypesOf(ASource);
    // Searched from the back, so the source's latest listed type wins: with [A, B] listed and a
    // sink implementing both, B is chosen.
    for (auto it = types.rbegin(); it != types.rend(); ++it) {
      if (ASink.Implements(it->ID)) return it->ID;
    }
    return std::nullopt;
  }

  static TRef<TOWLink> FindHop(const TOWPin& APin, const TOWPin& AOther) {
    std::lock_guard lock(APin.FSection);
    for (auto& h : APin.FLinks) {
      // A source's hops are matched by their logical sink and a sink's hops by their logical
      // source, so a converted link is found by its real peer.
      const TOWPin* peer = APin.IsSource() ? h->LogicalSink : h->LogicalSource;
      if (peer == &AOther) return h;
    }
    return nullptr;
  }

  // The source-side hop of the logical link that hop AHop belongs to.
  static TRef<TOWLink> FirstHop(const TRef<TOWLink>& AHop) {
    // Only the second hop of a converter link starts at the converter output rather than at the
    // logical source; its partner is the first hop.
    if (AHop->Partner && AHop->Source != AHop->LogicalSource) return TRef<TOWLink>(AHop->Partner);
    return AHop;
  }

  static bool Link(TOWSourcePin& ASource, TOWPin& ASink, bool AUseAfter, TOWPin* AAfter);
  static bool Unlink(const TRef<TOWLink>& AFirstHop);
  static void Replay(TOWSourcePin& ASource, const TRef<TOWLink>& AFirstHop);
};

bool TOWLinker::Link(TOWSourcePin& ASource, TOWPin& ASink, bool AUseAfter, TOWPin* AAfter) {
  // Refuses self-links, two sinks, retiring pins and an existing link.
  if (&ASource == &ASink || ASink.IsSource() || ASource.FDestroying || ASink.FDestroying) return false;
  if (ASource.IsLinkedTo(ASink)) return false;
  // A sink with a limited number of sources gives up its oldest link.
  if (ASink.MaxLinks() >= 0) {
    // Each disconnect frees one slot, so the loop stops once there is room. If a disconnect fails
    // the loop breaks and the link is still attempted. Example: with MaxLinks 1 and one link, that
    // link is dropped first.
    while (ASink.LinkCount() >= static_cast<size_t>(ASink.MaxLinks())) {
      auto pins = ASink.LinkedPins();
      if (pins.empty() || !ASink.Disconnect(*pins.front())) break;
    }
    // A limit of zero accepts no link at all, after any old links have been dropped.
    if (ASink.MaxLinks() == 0) return false;
  }
  if (ASource.MaxLinks() >= 0 && ASource.LinkCount() >= static_cast<size_t>(ASource.MaxLinks())) {
    return false;
  }

  // The hops are built fully before any lock is taken; nothing is published yet, so an early
  // return simply drops them.
  TRef<TOWLink> first = MakeRef<TOWLink>();
  TRef<TOWLink> second;
  first->Source = &ASource;
  first->LogicalSource = &ASource;
  first->LogicalSink = &ASink;
  if (auto t = ChooseType(ASource, ASink)) {
    first->Sink = &ASink;
    first->DataType = *t;
  } else {
    // Without a direct type, the first registered converter is used whose input takes a type from
    // the source and whose output can feed the sink; this gives two hops that share the converter.
    for (auto& info : OWTypeConverters()) {
      if (!ASource.ListsDataType(info.From) || !ASink.Implements(info.To) || !info.Create) continue;
      TRef<TOWFormatConverter> conv = info.Create();
      if (!conv) continue;
      TOWPin& in = conv->InputPin();
      TOWPin& out = conv->OutputPin();
      if (in.IsSource() || !out.IsSource()) continue;
      auto ta = ChooseType(ASource, in);
      auto tb = ChooseType(out, ASink);
      if (!ta || !tb) continue;
      first->Sink = &in;
      first->DataType = *ta;
      first->Converter = conv;
      second = MakeRef<TOWLink>();
      second->Source = &out;
      second->Sink = &ASink;
      second->LogicalSource = &ASource;
      second->LogicalSink = &ASink;
      second->DataType = *tb;
      second->Converter = conv;
      // Each hop points at the other, so FirstHop and Unlink can reach both from either one.
      first->Partner = second.get();
      second->Partner = first.get();
      break;
    }
    if (!first->Sink) return false;
  }
  // IntNotify skips a hop that is not ready until Replay has delivered the current start, so the
  // sink never receives data ahead of its start.
  first->Ready = false;  // until the start replay is done

  {
    std::lock_guard structure(GLinkStructure);
    // Rechecked under the structure lock, which Retire also takes to set FDestroying: a pin
    // retiring now either refuses this link or later finds it and unlinks it.
    if (ASource.FDestroying || ASink.FDestroying) return false;
    {
      std::lock_guard lock(ASource.FSection);
      for (auto& h : ASource.FLinks) {
        // When two threads link the same pair at once, only the first to reach this point inserts.
        if (h->LogicalSink == &ASink) return false;  // linked meanwhile
      }
      auto pos = ASource.FLinks.end();
      // With AUseAfter, the hop goes right after the link to AAfter, or at the front if AAfter is
      // null or not linked. Example: links [X, Y] with AAfter X give [X, new, Y].
      if (AUseAfter) {
        pos = ASource.FLinks.begin();
        for (auto it = ASource.FLinks.begin(); it != ASource.FLinks.end(); ++it) {
          if (AAfter && (*it)->LogicalSink == AAfter) {
            pos = std::next(it);
            break;
          }
        }
      }
      ASource.FLinks.insert(pos, first);
    }
    {
      std::lock_guard lock(first->Sink->FSection);
      first->Sink->FLinks.push_back(first);
    }
    // The second hop is listed at the converter output and at the real sink, so every pin holds
    // each hop that touches it.
    if (second) {
      {
        std::lock_guard lock(second->Source->FSection);
        second->Source->FLinks.push_back(second);
      }
      std::lock_guard lock(ASink.FSection);
      ASink.FLinks.push_back(second);
    }
  }

  bool result = true;
  try {
    // Notifications run outside every lock; a throwing handler does not undo the link.
    ASink.IntConnect(ASource);
  } catch (...) {
  }
  // Runs before the source's IntConnect, so anything IntConnect sends arrives after the replayed
  // start.
  Replay(ASource, first);
  try {
    if (AUseAfter) {
      // Only the ConnectAfter path can return false, and the link stays made in that case.
      result = ASource.IntConnectAfter(ASink, AAfter);
    } else {
      ASource.IntConnect(ASink);
    }
  } catch (...) {
  }
  return result;
}

// Sends the remembered start to the new sink alone, then opens the hop for
// ordinary sends.  A start or stop sent meanwhile by another thread is caught
// up with before the hop opens.
void TOWLinker::Replay(TOWSourcePin& ASource, const TRef<TOWLink>& AFirstHop) {
  TOWOperationRef sent;
  TOWOperationRef wanted;
  uint64_t generation;
  {
    std::lock_guard lock(ASource.FSection);
    wanted = ASource.FStartOperation;
    generation = ASource.FStartGeneration;
  }
  for (;;) {
    if (wanted != sent) {
      // sent starts empty, so a source that was never started sends nothing; a stop goes out only
      // when a start that was already replayed has since been withdrawn.
      TOWOperationRef op = wanted ? wanted : TOWOperationRef(new TOWStopOperation());
      try {
        ASource.NotifyPin(*AFirstHop->LogicalSink, op);
      } catch (...) {
      }
      sent = wanted;
    }
    std::lock_guard lock(ASource.FSection);
    // IntNotify bumps the generation under the same section. If nothing changed, Ready is set
    // inside that section, so the next IntNotify already includes the hop. Otherwise the loop
    // sends the newer state. Example: generation 5 is read, a stop makes it 6, the loop sends the
    // stop and reads 6.
    if (ASource.FStartGeneration == generation) {
      AFirstHop->Ready = true;
      return;
    }
    wanted = ASource.FStartOperation;
    generation = ASource.FStartGeneration;
  }
}

bool TOWLinker::Unlink(const TRef<TOWLink>& AFirstHop) {
  // Only the first caller unlinks; any concurrent caller gets false at once.
  if (AFirstHop->Unlinking.exchange(true)) return false;
  TOWPin& source = *AFirstHop->LogicalSource;
  TOWPin& sink = *AFirstHop->LogicalSink;
  TRef<TOWLink> second(AFirstHop->Partner);

  // From here only this thread delivers through the link: the stop is the
  // last thing the sink receives from it.  A delivery the sink keeps waiting
  // (a throttled producer) is let go first: it would wait for that stop.
  AFirstHop->Shut();
  try {
    sink.IntUnlinking(source);
  } catch (...) {
  }
  // Waits for other threads' deliveries only; this thread may still enter, so the stop sent by
  // IntDisconnect below goes through.
  AFirstHop->WaitLeft();
  try {
    source.IntDisconnect(sink);
  } catch (...) {
  }
  {
    // Each hop is dropped from the lists of both its ends, each list under its own pin's section.
    std::lock_guard structure(GLinkStructure);
    auto drop = [](TOWPin* APin, TOWLink* AHop) {
      std::lock_guard lock(APin->FSection);
      auto& v = APin->FLinks;
      v.erase(std::remove_if(v.begin(), v.end(), [&](const TRef<TOWLink>& h) { return h.get() == AHop; }),
              v.end());
    };
    drop(AFirstHop->Source, AFirstHop.get());
    drop(AFirstHop->Sink, AFirstHop.get());
    if (second) {
      drop(second->Source, second.get());
      drop(second->Sink, second.get());
    }
  }
  // Killed only after being unlisted, so no new send can collect the hops, and Kill waits out any
  // send that still holds them.
  AFirstHop->Kill();
  if (second) second->Kill();
  try {
    // The sink is told first, then the source.
    sink.IntDisconnected(source);
  } catch (...) {
  }
  try {
    source.IntDisconnected(sink);
  } catch (...) {
  }
  return true;
}

// ---------------------------------------------------------------- TOWPin

TOWPin::TOWPin(IOWPinOwner* AOwner, IBasicLock* AOwnerLock, TOWBasicPinNotificationEvent AOperationEvent,
               IBasicLock* AInputOwnerLock)
    : FOwner(AOwner),
      FOwnerLock(AOwnerLock),
      FInputOwnerLock(AInputOwnerLock),
      FOperationEvent(std::move(AOperationEvent)) {}

TOWPin::~TOWPin() { ShutDown(); }

void TOWPin::ShutDown() {
  // Unlinking comes first so no link delivers into the pin; then other threads' uses are waited
  // out.
  Retire();
  WaitUnused();
}

void TOWPin::Retire() {
  // From here on the owner's handler is no longer called and no new link is
  // made; sinks of a source still receive their stop.
  {
    // Under the structure lock: a link being made now is either complete (and
    // unlinked below) or refused.
    std::lock_guard structure(GLinkStructure);
    FDestroying = true;
  }
  DisconnectAll();
}

// ---------------------------------------------------------------- uses

TOWNotifyResult TOWPin::Notify(const TOWOperationRef& AOperation, TOWNotifyState AState) {
  // A null operation returns 0 without taking a use.
  if (!AOperation) return 0;
  TSendUse send(*this);
  return IntNotify(AOperation, AState);
}

TOWNotifyResult TOWPin::NotifyPin(TOWPin& APin, const TOWOperationRef& AOperation, TOWNotifyState AState) {
  if (!AOperation) return 0;
  TSendUse send(*this);
  return IntNotifyPin(APin, AOperation, AState);
}

bool TOWPin::UsedHere() const noexcept {
  const TThreadPins& t = GThreadPins;
  return std::find(t.Sends.begin(), t.Sends.end(), this) != t.Sends.end() ||
         std::find(t.Held.begin(), t.Held.end(), this) != t.Held.end();
}

void TOWPin::LastUseEnded(uint32_t AOld) noexcept {
  // AOld is the use state before the last EndUse; kUseDeferred is set by Free when the pin was
  // freed during a use on this thread.
  if (AOld & kUseDeferred) {
    delete this;  // freed during a use: the last one is over
    return;
  }
  // A destruction waits for this: it goes on once the mutex is left, and
  // nothing here touches the pin after that.
  std::lock_guard lock(GUseMutex);
  FUseState.fetch_or(kUseEnded, std::memory_order_acq_rel);
  GUseIdle.notify_all();
}

void TOWPin::WaitUnused() {
  // Uses of other threads only: those of this thread end after it returns
  // (Free defers the deletion to them).
  if ((FUseState.load(std::memory_order_acquire) & kUseCount) == 0 || UsedHere()) return;
  const uint32_t old = FUseState.fetch_or(kUseWaited, std::memory_order_acq_rel);
  // Marks the pin as waited for; if the count had already reached zero by then, there is nothing
  // to wait for.
  if ((old & kUseCount) == 0) return;
  GFreesWaiting.fetch_add(1);
  {
    // A send of another thread may have to take these back before its use
    // ends: they are let go meanwhile, as a send of this thread would.
    TLockRelease release(FOwnerLock, FInputOwnerLock);
    std::unique_lock lock(GUseMutex);
    // kUseEnded is set under GUseMutex, so a wake cannot slip between the check and the sleep.
    GUseIdle.wait(lock, [&] { return (FUseState.load(std::memory_order_acquire) & kUseEnded) != 0; });
  }
  GFreesWaiting.fetch_sub(1);
}

void TOWPin::Free(TOWPin* APin) {
  if (!APin) return;
  if (!APin->UsedHere()) {
    // The destructor runs ShutDown, which retires the pin and waits for other threads' uses.
    delete APin;
    return;
  }
  // Inside a use of the pin on this thread: its caller still runs in it.
  // Unlinked now; deleted by the end of its last use (this thread's
  // outermost one, or a later one of another thread).
  APin->Retire();
  // The destructor is not run now; the EndUse that ends the last use sees this flag and deletes
  // the pin.
  APin->FUseState.fetch_or(kUseDeferred, std::memory_order_acq_rel);
}

size_t TOWPin::FreesWaiting() noexcept { return GFreesWaiting.load(); }

TOWPinUse::TOWPinUse(TOWPin* APin) noexcept : FPin(APin) {
  if (!FPin) return;
  // Recorded before BeginUse; reset removes the latest matching entry, so nested holds of the same
  // pin stay paired.
  GThreadPins.Held.push_back(FPin);
  FPin->BeginUse();
}

void TOWPinUse::reset() noexcept {
  // Exchanging the pointer for null makes a second reset do nothing.
  TOWPin* pin = std::exchange(FPin, nullptr);
  if (!pin) return;
  auto& held = GThreadPins.Held;
  auto it = std::find(held.rbegin(), held.rend(), pin);
  if (it != held.rend()) held.erase(std::next(it).base());
  // EndUse comes last because it may delete the pin.
  pin->EndUse();
}

void TOWPin::SetName(std::string AName) {
  std::lock_guard lock(FSection);
  FName = std::move(AName);
}

std::string TOWPin::Name() const {
  std::lock_guard lock(FSection);
  return FName;
}

std::string TOWPin::ShortName() const {
  std::string n = Name();
  // An empty name falls back to a default for the pin's direction before AdjustShortName runs.
  if (n.empty()) n = IsSource() ? "OutputPin" : "InputPin";
  AdjustShortName(n);
  return n;
}

std::string TOWPin::FullName() const {
  std::string owner = FOwner ? FOwner->PinOwnerName() : std::string();
  // Example: owner name Mixer and short name InputPin give Mixer.InputPin; without an owner name,
  // only the short name is returned.
  return owner.empty() ? ShortName() : owner + "." + ShortName();
}

void TOWPin::AddDataType(const TGUID& AID, TOWSubmit ASubmit) {
  std::lock_guard lock(FSection);
  // Re-adding a listed type replaces its routine but keeps its position, and position matters
  // because ChooseType prefers later types.
  for (auto& e : FDataTypes) {
    if (e.ID == AID) {
      e.Submit = std::move(ASubmit);
      return;
    }
  }
  FDataTypes.push_back(TOWDataTypeEntry{AID, std::move(ASubmit)});
}

bool TOWPin::RemoveDataType(const TGUID& AID) {
  std::lock_guard lock(FSection);
  for (auto it = FDataTypes.begin(); it != FDataTypes.end(); ++it) {
    if (it->ID == AID) {
      FDataTypes.erase(it);
      return true;
    }
  }
  return false;
}

void TOWPin::ClearDataTypes() {
  std::lock_guard lock(FSection);
  FDataTypes.clear();
}

std::vector<TGUID> TOWPin::DataTypes() const {
  std::lock_guard lock(FSection);
  std::vector<TGUID> r;
  r.reserve(FDataTypes.size());
  for (auto& e : FDataTypes) r.push_back(e.ID);
  return r;
}

bool TOWPin::ListsDataType(const TGUID& AID) const {
  std::lock_guard lock(FSection);
  return std::any_of(FDataTypes.begin(), FDataTypes.end(), [&](const TOWDataTypeEntry& e) { return e.ID == AID; });
}

void TOWPin::PopulateDataTypes(const TOWSubmit& ASubmit) {
  std::vector<TGUID> declared;
  // Every declared type gets the same routine; types already listed keep their place.
  DeclareDataTypes(declared);
  for (auto& id : declared) AddDataType(id, ASubmit);
}

void TOWPin::AddStream(const TGUID& AID) {
  std::lock_guard lock(FSection);
  // Duplicate streams are ignored.
  if (std::find(FStreams.begin(), FStreams.end(), AID) == FStreams.end()) FStreams.push_back(AID);
}

bool TOWPin::Implements(const TGUID& AID) const {
  std::lock_guard lock(FSection);
  return std::find(FStreams.begin(), FStreams.end(), AID) != FStreams.end();
}

bool TOWPin::Connect(TOWPin& AOther) {
  // A link needs exactly one source; the cast relies on IsSource.
  if (IsSource() == AOther.IsSource()) return false;
  if (IsSource()) return TOWLinker::Link(static_cast<TOWSourcePin&>(*this), AOther, false, nullptr);
  return TOWLinker::Link(static_cast<TOWSourcePin&>(AOther), *this, false, nullptr);
}

bool TOWPin::ConnectAfter(TOWPin& AOther, TOWPin* AAfter) {
  if (IsSource() == AOther.IsSource()) return false;
  if (IsSource()) return TOWLinker::Link(static_cast<TOWSourcePin&>(*this), AOther, true, AAfter);
  return TOWLinker::Link(static_cast<TOWSourcePin&>(AOther), *this, true, AAfter);
}

bool TOWPin::Disconnect(TOWPin& AOther) {
  TRef<TOWLink> hop = TOWLinker::FindHop(*this, AOther);
  if (!hop) return false;
  return TOWLinker::Unlink(TOWLinker::FirstHop(hop));
}

void TOWPin::DisconnectAll() {
  // Rescans after each unlink, because Unlink edits FLinks and runs handlers while the section is
  // not held.
  for (;;) {
    TRef<TOWLink> hop;
    bool others = false;
    {
      std::lock_guard lock(FSection);
      for (auto& h : FLinks) {
        TRef<TOWLink> first = TOWLinker::FirstHop(h);
        if (!first->Unlinking.load()) {
          hop = h;
          break;
        }
        // Waiting for a link this thread is delivering through would never end.
        if (!first->BusyHere() && !h->BusyHere()) others = true;
      }
    }
    if (hop) {
      TOWLinker::Unlink(TOWLinker::FirstHop(hop));
    } else if (others) {
      std::this_thread::yield();  // another thread is unlinking: wait until it is gone
    } else {
      break;
    }
  }
}

bool TOWPin::IsConnected() const {
  std::lock_guard lock(FSection);
  return !FLinks.empty();
}

bool TOWPin::IsLinkedTo(const TOWPin& AOther) const { return bool(TOWLinker::FindHop(*this, AOther)); }

bool TOWPin::IsUnlinking(const TOWPin& AOther) const {
  TRef<TOWLink> hop = TOWLinker::FindHop(*this, AOther);
  return hop && TOWLinker::FirstHop(hop)->Unlinking.load();
}

std::vector<TOWPin*> TOWPin::LinkedPins() const {
  std::lock_guard lock(FSection);
  std::vector<TOWPin*> r;
  // Each logical link appears once in a pin's list, converted or not, and is reported by its real
  // peer.
  for (auto& h : FLinks) r.push_back(IsSource() ? h->LogicalSink : h->LogicalSource);
  return r;
}

size_t TOWPin::LinkCount() const {
  std::lock_guard lock(FSection);
  return FLinks.size();
}

std::optional<TGUID> TOWPin::LinkDataType(const TOWPin& AOther) const {
  TRef<TOWLink> hop = TOWLinker::FindHop(*this, AOther);
  if (!hop) return std::nullopt;
  return hop->DataType;
}

TOWFormatConverter* TOWPin::LinkConverter(const TOWPin& AOther) const {
  TRef<TOWLink> hop = TOWLinker::FindHop(*this, AOther);
  return hop ? hop->Converter.get() : nullptr;
}

void TOWPin::AddFunctionSource(TOWPin& APin) {
  std::lock_guard lock(FSection);
  if (std::find(FFunctionSources.begin(), FFunctionSources.end(), &APin) == FFunctionSources.end()) {
    FFunctionSources.push_back(&APin);
  }
}

void TOWPin::RemoveFunctionSource(TOWPin& APin) {
  std::lock_guard lock(FSection);
  FFunctionSources.erase(std::remove(FFunctionSources.begin(), FFunctionSources.end(), &APin),
                         FFunctionSources.end());
}

std::vector<TOWPin*> TOWPin::FunctionSources() const {
  std::lock_guard lock(FSection);
  return FFunctionSources;
}

TOWNotifyResult TOWPin::DefaultNotifyDispatcher(TOWPin& AHandler, const TGUID& ADataTypeID,
                                                const TOWOperationRef& AOperation, TOWNotifyState AState) {
  // A registered stream send function takes precedence; otherwise the handler's own Dispatch runs
  // if it implements the type, and 0 is returned if neither applies.
  if (TOWSubmit send = OWStreamSendFunction(ADataTypeID)) return send(AHandler, ADataTypeID, AOperation, AState);
  if (AHandler.Implements(ADataTypeID)) return AHandler.Dispatch(ADataTypeID, AOperation, AState);
  return 0;
}

TOWSubmit TOWPin::RoutineFor(const TGUID& ADataTypeID) const {
  // Reads FDataTypes without locking; the callers in this file hold FSection.
  for (auto& e : FDataTypes) {
    if (e.ID == ADataTypeID && e.Submit) return e.Submit;
  }
  return &TOWPin::DefaultNotifyDispatcher;
}

TOWNotifyResult TOWPin::CallOperationEvent(const TGUID& ADataTypeID, const TOWOperationRef& AOperation,
                                           TOWNotifyState AState) {
  // A retiring pin no longer calls its owner's handler.
  if (FDestroying || !FOperationEvent) return 0;
  return FOperationEvent(*this, ADataTypeID, AState, AOperation);
}

TOWNotifyResult TOWPin::Deliver(TSendList& AHops, const TOWOperationRef& AOperation,
                                TOWNotifyState AState, bool AUpstream, bool ALevels) {
  TOWNotifyResult result = 0;
  for (size_t i = 0; i < AHops.size(); ++i) {
    TOWLink& hop = *AHops[i].Hop;
    // A hop shut or killed since it was collected is skipped without a result.
    if (!hop.Enter()) continue;
    // Only the last hop gets nsLastIteration, whatever the caller passed; with three hops, only
    // the third has it.
    const TOWNotifyState state = (AState & ~nsLastIteration) | (i + 1 == AHops.size() ? nsLastIteration : 0);
    TOWNotifyResult r = 0;
    try {
      // Upstream sends, from a sink, deliver to the hop's source end; downstream sends deliver to
      // its sink end.
      r = AHops[i].Submit(AUpstream ? *hop.Source : *hop.Sink, hop.DataType, AOperation, state);
    } catch (...) {
      // A throwing routine counts as 0, and the loop goes on to the next hop.
      r = 0;
    }
    hop.Leave();
    if (ALevels && (r & nrDataChanged)) {
      std::lock_guard lock(FSection);
      // IntNotify lowers each positive Level by 1 per send, and a data-changed result adds 4.
      // Example: a Level of 0 becomes 4, and the next send lowers it to 3 before sorting. The
      // section is held because IntNotify reads Level under it.
      hop.Level = std::min(hop.Level + 4, MaxLinkLevel);
    }
    result |= r;
  }
  return result;
}

void TOWPin::IntDisconnect(TOWPin& AOther) {
  // Only a source sends a stop; a sink's IntDisconnect sends nothing.
  if (IsSource()) NotifyPin(AOther, TOWOperationRef(new TOWStopOperation()));
}

// ---------------------------------------------------------------- TOWSourcePin

TOWSourcePin::TOWSourcePin(IOWPinOwner* AOwner, TOWBasicPinNotificationEvent AOperationEvent,
                           int32_t AMaxConnections, IBasicLock* AInputOwnerLock, IBasicLock* AOwnerLock)
    : TOWPin(AOwner, AOwnerLock, std::move(AOperationEvent), AInputOwnerLock) {
  // Any negative limit becomes -1, which Link treats as unlimited because it tests MaxLinks() >=
  // 0.
  FMaxLinks = AMaxConnections < 0 ? -1 : AMaxConnections;
}

TOWSourcePin::~TOWSourcePin() { ShutDown(); }

TOWNotifyResult TOWSourcePin::IntNotify(const TOWOperationRef& AOperation, TOWNotifyState AState) {
  if (!AOperation) return 0;
  TSendList hops;
  {
    std::lock_guard lock(FSection);
    if (AOperation->IsType<TOWStartOperation>()) {
      // A start is remembered and a stop forgets it; both bump the generation so a Replay in
      // progress sees the change.
      FStartOperation = AOperation;
      ++FStartGeneration;
    } else if (AOperation->IsType<TOWStopOperation>()) {
      FStartOperation = nullptr;
      ++FStartGeneration;
    }
    bool levels = false;
    for (auto& h : FLinks) {
      if (h->Level > 0) {
        --h->Level;
        levels = true;
      }
      // Hops that are not ready are left to Replay.
      if (h->Ready) hops.push_back(TSendItem{h, RoutineFor(h->DataType)});
    }
    if (levels) {
      // Stable, so hops with equal Level keep list order; lower levels are served first.
      std::stable_sort(hops.begin(), hops.end(),
                       [](const TSendItem& a, const TSendItem& b) { return a.Hop->Level < b.Hop->Level; });
    }
  }
  if (hops.empty()) return 0;
  std::optional<TLockRelease> release;
  // The owner locks are let go for the delivery and taken back afterwards; a retiring pin skips
  // this.
  if (!FDestroying) release.emplace(OwnerLock(), InputOwnerLock());
  return Deliver(hops, AOperation, AState, false, true);
}

TOWNotifyResult TOWSourcePin::IntNotifyPin(TOWPin& APin, const TOWOperationRef& AOperation, TOWNotifyState AState) {
  if (!AOperation) return 0;
  TSendList hops;
  {
    std::lock_guard lock(FSection);
    for (auto& h : FLinks) {
      if (h->LogicalSink == &APin) {
        // Ready is not checked, so Replay and IntConnect can send to a hop before it opens; there
        // is one hop per logical sink, so the first match ends the search.
        hops.push_back(TSendItem{h, RoutineFor(h->DataType)});
        break;
      }
    }
  }
  if (hops.empty()) return 0;
  std::optional<TLockRelease> release;
  if (!FDestroying) release.emplace(OwnerLock(), InputOwnerLock());
  return Deliver(hops, AOperation, AState, false, false);
}

TOWNotifyResult TOWSourcePin::Dispatch(const TGUID& ADataTypeID, const TOWOperationRef& AOperation,
                                       TOWNotifyState AState) {
  if (FDestroying) return 0;
  IBasicLock* lock = OwnerLock();
  if (!lock) return CallOperationEvent(ADataTypeID, AOperation, AState);
  if (!lock->WriteLock()) return 0;  // refused (a stop is pending): the handler is skipped
  struct TUnlock {
    IBasicLock* L;
    // Unlocks on every exit, including when the handler throws.
    ~TUnlock() { L->WriteUnlock(); }
  } unlock{lock};
  return CallOperationEvent(ADataTypeID, AOperation, AState);
}

TOWOperationRef TOWSourcePin::StartOperation() const {
  std::lock_guard lock(FSection);
  return FStartOperation;
}

int32_t TOWSourcePin::LinkLevel(const TOWPin& ASink) const {
  std::lock_guard lock(FSection);
  for (auto& h : FLinks) {
    if (h->LogicalSink == &ASink) return h->Level;
  }
  // -1 when the pin is not linked to ASink.
  return -1;
}

// ---------------------------------------------------------------- TOWSinkPin

TOWSinkPin::TOWSinkPin(IOWPinOwner* AOwner, TOWBasicPinNotificationEvent AOperationEvent, IBasicLock* AOwnerLock,
                       int32_t AMaxSources)
    : TOWPin(AOwner, AOwnerLock, std::move(AOperationEvent)) {
  FMaxLinks = AMaxSources < 0 ? -1 : AMaxSources;
}

TOWSinkPin::~TOWSinkPin() { ShutDown(); }

TOWNotifyResult TOWSinkPin::IntNotify(const TOWOperationRef& AOperation, TOWNotifyState AState) {
  if (!AOperation) return 0;
  TSendList hops;
  {
    std::lock_guard lock(FSection);
    // A sink sends upstream through every hop it lists, whether or not the hop is ready.
    for (auto& h : FLinks) hops.push_back(TSendItem{h, RoutineFor(h->DataType)});
  }
  return Deliver(hops, AOperation, AState, true, false);
}

TOWNotifyResult TOWSinkPin::IntNotifyPin(TOWPin& APin, const TOWOperationRef& AOperation, TOWNotifyState AState) {
  if (!AOperation) return 0;
  TSendList hops;
  {
    std::lock_guard lock(FSection);
    for (auto& h : FLinks) {
      if (h->LogicalSource == &APin) {
        hops.push_back(TSendItem{h, RoutineFor(h->DataType)});
        break;
      }
    }
  }
  return Deliver(hops, AOperation, AState, true, false);
}

TOWNotifyResult TOWSinkPin::Dispatch(const TGUID& ADataTypeID, const TOWOperationRef& AOperation,
                                     TOWNotifyState AState) {
  return CallOperationEvent(ADataTypeID, AOperation, AState);
}

TOWPin* TOWSinkPin::SourcePin() const {
  std::lock_guard lock(FSection);
  // The logical source of the oldest link, or null when the pin has no links.
  return FLinks.empty() ? nullptr : FLinks.front()->LogicalSource;
}

// ---------------------------------------------------------------- clock pins

TOWClockSourcePin::TOWClockSourcePin(IOWPinOwner* AOwner, TOWBasicPinNotificationEvent AOperationEvent,
                                     IBasicLock* AOwnerLock)
    : TOWSourcePin(AOwner, std::move(AOperationEvent), -1, nullptr, AOwnerLock) {
  // Clock operations go straight to the receiving pin's Dispatch.
  AddDataType(IID_IOWClockStream, [](TOWPin& h, const TGUID& id, const TOWOperationRef& op, TOWNotifyState st) {
    return h.Dispatch(id, op, st);
  });
  AddStream(IID_IOWClockStream);
}

TOWClockMultiSinkPin::TOWClockMultiSinkPin(IOWPinOwner* AOwner, TOWBasicPinNotificationEvent AOperationEvent,
                                           IBasicLock* AOwnerLock)
    : TOWMultiSinkPin(AOwner, std::move(AOperationEvent), AOwnerLock) {
  AddDataType(IID_IOWClockStream, [](TOWPin& h, const TGUID& id, const TOWOperationRef& op, TOWNotifyState st) {
    return h.Dispatch(id, op, st);
  });
  AddStream(IID_IOWClockStream);
  // Ignoring upstream skips the ChooseType check that a source must implement one of this pin's
  // listed types.
  SetIgnoreUpstream(true);
}

// ---------------------------------------------------------------- ranged source

TOWRealRangedSourcePin::TOWRealRangedSourcePin(IOWPinOwner* AOwner, TOWBasicPinNotificationEvent AOperationEvent,
                                               IBasicLock* AOwnerLock, IBasicLock* AInputOwnerLock)
    : TOWSourcePin(AOwner, std::move(AOperationEvent), -1, AInputOwnerLock, AOwnerLock) {
  AddDataType(IID_IOWRealStream, [](TOWPin& h, const TGUID& id, const TOWOperationRef& op, TOWNotifyState st) {
    // Sent as a plain real stream, a ranged operation carries only its value.
    if (auto* ranged = dynamic_cast<TOWRealRangedOperation*>(op.get())) {
      return h.Dispatch(id, TOWOperationRef(new TOWTypedSuppliedOperation<double>(ranged->Value)), st);
    }
    return h.Dispatch(id, op, st);
  });
  AddDataType(IID_IOWRealRangedStream,
              [](TOWPin& h, const TGUID& id, const TOWOperationRef& op, TOWNotifyState st) {
                return h.Dispatch(id, op, st);
              });
  AddStream(IID_IOWRealRangedStream);
}

TOWNotifyResult TOWRealRangedSourcePin::SubmitValueRange(double AValue, double AMin, double AMax) {
  {
    std::lock_guard lock(FSection);
    FValue = AValue;
    FMin = AMin;
    FMax = AMax;
    // Stored before the send, so IntConnect can give the latest value to a sink linked later.
    FHasValue = true;
  }
  return Notify(TOWOperationRef(new TOWRealRangedOperation(AValue, AMin, AMax)));
}

double TOWRealRangedSourcePin::Value() const {
  std::lock_guard lock(FSection);
  return FValue;
}
double TOWRealRangedSourcePin::Min() const {
  std::lock_guard lock(FSection);
  return FMin;
}
double TOWRealRangedSourcePin::Max() const {
  std::lock_guard lock(FSection);
  return FMax;
}

void TOWRealRangedSourcePin::IntConnect(TOWPin& AOther) {
  TOWOperationRef op;
  {
    std::lock_guard lock(FSection);
    // Copied under the section and sent after it is left; nothing is sent before the first
    // SubmitValueRange.
    if (FHasValue) op = TOWOperationRef(new TOWRealRangedOperation(FValue, FMin, FMax));
  }
  if (op) NotifyPin(AOther, op, nsNewLink);
}

// ---------------------------------------------------------------- TOWSimpleLock

bool TOWSimpleLock::WriteLock() {
  std::unique_lock lock(FMutex);
  const auto self = std::this_thread::get_id();
  // Re-entrant: the owning thread may lock again, and FDepth counts the nesting.
  FFree.wait(lock, [&] { return FDepth == 0 || FOwner == self; });
  FOwner = self;
  ++FDepth;
  return true;
}

void TOWSimpleLock::WriteUnlock() {
  std::lock_guard lock(FMutex);
  // An unlock by a thread that does not own the lock is ignored.
  if (FDepth == 0 || FOwner != std::this_thread::get_id()) return;
  if (--FDepth == 0) {
    FOwner = std::thread::id();
    FFree.notify_all();
  }
}

TLockHold TOWSimpleLock::UnlockAll() {
  std::lock_guard lock(FMutex);
  TLockHold hold;
  if (FDepth > 0 && FOwner == std::this_thread::get_id()) {
    // Every level is dropped at once and the depth returned, so Restore can take back the same
    // number: a depth of 3 gives Write 3 and leaves the lock free.
    hold.Write = FDepth;
    FDepth = 0;
    FOwner = std::thread::id();
    FFree.notify_all();
  }
  return hold;
}

void TOWSimpleLock::Restore(const TLockHold& AHold) {
  if (AHold.Write <= 0) return;
  std::unique_lock lock(FMutex);
  const auto self = std::this_thread::get_id();
  // Waits exactly as WriteLock does, then adds back the saved depth.
  FFree.wait(lock, [&] { return FDepth == 0 || FOwner == self; });
  FOwner = self;
  FDepth += AHold.Write;
}

// ---------------------------------------------------------------- TOWFormatConverter

TOWNotifyResult TOWFormatConverter::OutputOperation(TOWPin& ASender, const TGUID& ADataTypeID,
                                                    TOWNotifyState AState, const TOWOperationRef& AOperation) {
  (void)ASender;
  (void)ADataTypeID;
  (void)AState;
  return InputPin().Notify(AOperation);
}

TOWBasicPinNotificationEvent TOWFormatConverter::OutputHandler() {
  // The lambda captures this, so the handler must not be called after the converter is gone.
  return [this](TOWPin& ASender, const TGUID& ADataTypeID, TOWNotifyState AState, const TOWOperationRef& AOp) {
    return OutputOperation(ASender, ADataTypeID, AState, AOp);
  };
}

// ---------------------------------------------------------------- TOWPinList

TOWPinList::~TOWPinList() { Clear(); }

size_t TOWPinList::Count() const {
  std::lock_guard lock(FMutex);
  return FPins.size();
}

TOWPin* TOWPinList::operator[](size_t AIndex) const {
  std::lock_guard lock(FMutex);
  return AIndex < FPins.size() ? FPins[AIndex] : nullptr;
}

std::vector<TOWPin*> TOWPinList::Pins() const {
  std::lock_guard lock(FMutex);
  return FPins;
}

TOWPinsInUse<TOWPin> TOWPinList::UsePins() const {
  TOWPinsInUse<TOWPin>::TUses uses;
  std::lock_guard lock(FMutex);
  // Each use is taken under the lock, so no pin can be freed between being read and being held.
  for (TOWPin* p : FPins) uses.push_back(TOWPinUse(p));
  return TOWPinsInUse<TOWPin>(std::move(uses));
}

int32_t TOWPinList::IndexOf(const TOWPin* APin) const {
  std::lock_guard lock(FMutex);
  for (size_t i = 0; i < FPins.size(); ++i) {
    if (FPins[i] == APin) return static_cast<int32_t>(i);
  }
  return -1;
}

void TOWPinList::Add(TOWPin* APin) {
  if (!APin) return;
  std::lock_guard lock(FMutex);
  FPins.push_back(APin);
}

void TOWPinList::Insert(size_t AIndex, TOWPin* APin) {
  if (!APin) return;
  std::lock_guard lock(FMutex);
  // An index past the end becomes an append.
  FPins.insert(FPins.begin() + static_cast<std::ptrdiff_t>(std::min(AIndex, FPins.size())), APin);
}

void TOWPinList::Release(TOWPin* APin) {
  // Free may wait for other threads' uses, so it runs outside the list's lock.
  if (FOwnsPins) TOWPin::Free(APin);  // outside the list's lock: unlinking may wait
}

bool TOWPinList::Remove(TOWPin* APin) {
  {
    std::lock_guard lock(FMutex);
    auto it = std::find(FPins.begin(), FPins.end(), APin);
    if (it == FPins.end()) return false;
    FPins.erase(it);
  }
  Release(APin);
  return true;
}

void TOWPinList::Delete(size_t AIndex) {
  TOWPin* pin = nullptr;
  {
    std::lock_guard lock(FMutex);
    if (AIndex >= FPins.size()) return;
    pin = FPins[AIndex];
    FPins.erase(FPins.begin() + static_cast<std::ptrdiff_t>(AIndex));
  }
  Release(pin);
}

void TOWPinList::Move(size_t AFrom, size_t ATo) {
  std::lock_guard lock(FMutex);
  if (AFrom >= FPins.size() || ATo >= FPins.size() || AFrom == ATo) return;
  TOWPin* pin = FPins[AFrom];
  FPins.erase(FPins.begin() + static_cast<std::ptrdiff_t>(AFrom));
  // ATo counts positions after the removal.
  FPins.insert(FPins.begin() + static_cast<std::ptrdiff_t>(ATo), pin);
}

void TOWPinList::Exchange(size_t AIndex1, size_t AIndex2) {
  std::lock_guard lock(FMutex);
  if (AIndex1 >= FPins.size() || AIndex2 >= FPins.size()) return;
  std::swap(FPins[AIndex1], FPins[AIndex2]);
}

void TOWPinList::Disconnect() {
  for (TOWPin* p : Pins()) p->DisconnectAll();
}

void TOWPinList::Clear() {
  std::vector<TOWPin*> pins;
  {
    std::lock_guard lock(FMutex);
    // The list is emptied in one locked step, and the pins are released outside the lock, last
    // added first.
    pins.swap(FPins);
  }
  for (auto it = pins.rbegin(); it != pins.rend(); ++it) Release(*it);
}

}  // namespace kv
