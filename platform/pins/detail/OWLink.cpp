/*
 * Implements the link hops and the linker that makes and removes them. A direct link is one hop. A
 * converter-bridged link is two partnered hops (source to converter input, converter output to
 * sink) that share the logical source and sink. Each hop records the threads delivering through
 * it, so shutting and killing it can wait for other threads to leave. Link builds its hops without
 * locks, inserts them into both pins' FLinks under GLinkStructure and each pin's FSection, then
 * runs the connect callbacks and the start replay. Unlink shuts the first hop, waits, removes the
 * hops, kills them and then runs the disconnect callbacks.
 */
#include "platform/pins/detail/OWLink.h"

#include <algorithm>

#include "platform/pins/OWFormatConverter.h"
#include "platform/pins/OWPinKinds.h"
#include "platform/pins/detail/OWStallReport.h"
#include "platform/pins/OWStreams.h"

namespace kv {

namespace {

// The structure mutex (see OWLink.h).
std::mutex GLinkStructure;

}  // namespace

// ---------------------------------------------------------------- TOWLink

bool TOWLink::Enter() {
  std::lock_guard lock(FMutex);
  const auto self = std::this_thread::get_id();
  // Once closed, only the closing thread may still enter, which lets it send the final stop; a
  // dead hop refuses everyone.
  if (FDead || (FClosed && FCloser != self)) return false;
  // A thread nested in several sends appears once per nesting level.
  FBusy.push_back(self);
  return true;
}

void TOWLink::Leave() {
  std::lock_guard lock(FMutex);
  auto it = std::find(FBusy.rbegin(), FBusy.rend(), std::this_thread::get_id());
  // Only this thread's last entry is removed, so each nested Leave undoes exactly one Enter.
  if (it != FBusy.rend()) FBusy.erase(std::next(it).base());
  // Waiters only exist after Shut or Kill, so other Leaves wake nobody.
  if (FDead || FClosed) FIdle.notify_all();
}

void TOWLink::WaitIdle(std::unique_lock<std::mutex>& ALock) {
  const auto self = std::this_thread::get_id();
  OWWaitReporting(
      FIdle, ALock,
      [&] { return std::all_of(FBusy.begin(), FBusy.end(), [&](std::thread::id t) { return t == self; }); },
      [&] {
        return "has waited a second to unlink pin \"" + LogicalSource->FullName() + "\" from \"" +
               LogicalSink->FullName() + "\" while another thread delivers through the link";
      });
}

bool TOWLink::BusyHere() {
  std::lock_guard lock(FMutex);
  return std::find(FBusy.begin(), FBusy.end(), std::this_thread::get_id()) != FBusy.end();
}

void TOWLink::Close() {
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
  FDead = true;
  WaitIdle(lock);
}

// ---------------------------------------------------------------- TOWLinker

TRef<TOWLink> TOWLinker::FindHop(const TOWPin& APin, const TOWPin& AOther) {
  std::lock_guard lock(APin.FSection);
  for (auto& h : APin.FLinks) {
    // On a sink pin FLinks holds the second hop of a converted link; comparing logical ends finds
    // it either way.
    const TOWPin* peer = APin.IsSource() ? h->LogicalSink : h->LogicalSource;
    if (peer == &AOther) return h;
  }
  return nullptr;
}

TRef<TOWLink> TOWLinker::FirstHop(const TRef<TOWLink>& AHop) {
  // A second hop's Source is the converter output, not the logical source; that is how it is
  // recognised and mapped back to the first hop.
  if (AHop->Partner && AHop->Source != AHop->LogicalSource) return TRef<TOWLink>(AHop->Partner);
  return AHop;
}

std::optional<TGUID> TOWLinker::ChooseType(const TOWPin& ASource, const TOWPin& ASink) {
  // Unless the sink ignores upstream, the source must implement at least one of the sink's data
  // types. Example: source types [A,B] and a sink implementing both gives B.
  if (!ASink.IgnoreUpstream()) {
    const auto back = ASink.DataTypes();
    const bool any = std::any_of(back.begin(), back.end(), [&](const TGUID& g) { return ASource.Implements(g); });
    if (!any) return std::nullopt;
  }
  const auto types = ASource.DataTypes();
  for (auto it = types.rbegin(); it != types.rend(); ++it) {
    if (ASink.Implements(*it)) return *it;
  }
  return std::nullopt;
}

void TOWLinker::Retire(TOWPin& APin) {
  std::lock_guard structure(GLinkStructure);
  // Set under GLinkStructure, so a Link running concurrently either sees the flag at its second
  // check or has finished inserting before this returns.
  APin.FDestroying = true;
}

bool TOWLinker::Link(TOWSourcePin& ASource, TOWPin& ASink, bool AUseAfter, TOWPin* AAfter) {
  if (&ASource == &ASink || ASink.IsSource() || ASource.FDestroying || ASink.FDestroying) return false;
  if (ASource.IsLinkedTo(ASink)) return false;
  // A sink with a limited number of sources gives up its oldest link.
  if (ASink.MaxLinks() >= 0) {
    // Example: MaxLinks 1 with one source linked: that source is disconnected, the count becomes
    // 0, and linking goes on. If a disconnect fails, the loop breaks instead of spinning.
    while (ASink.LinkCount() >= static_cast<size_t>(ASink.MaxLinks())) {
      auto pins = ASink.LinkedPins();
      if (pins.empty() || !ASink.Disconnect(*pins.front())) break;
    }
    // With MaxLinks 0 the loop ends on an empty list, and the link is refused here.
    if (ASink.MaxLinks() == 0) return false;
  }
  // A full source refuses the new link; unlike a sink, it evicts nothing.
  if (ASource.MaxLinks() >= 0 && ASource.LinkCount() >= static_cast<size_t>(ASource.MaxLinks())) {
    return false;
  }

  TRef<TOWLink> first = MakeRef<TOWLink>();
  TRef<TOWLink> second;
  first->Source = &ASource;
  first->LogicalSource = &ASource;
  first->LogicalSink = &ASink;
  if (auto t = ChooseType(ASource, ASink)) {
    first->Sink = &ASink;
    first->DataType = *t;
  } else {
    for (auto& info : OWTypeConverters()) {
      if (!ASource.ListsDataType(info.From) || !ASink.Implements(info.To) || !info.Create) continue;
      // A fresh converter is created for each candidate; rejected ones are dropped when conv goes
      // out of scope.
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
      // Partners point at each other with raw pointers; the hops themselves are kept alive by the
      // pins' FLinks.
      first->Partner = second.get();
      second->Partner = first.get();
      break;
    }
    if (!first->Sink) return false;
  }
  first->Ready = false;  // until the start replay is done

  {
    std::lock_guard structure(GLinkStructure);
    // Checked again under the structure mutex, because Retire may have run since the check at the
    // top.
    if (ASource.FDestroying || ASink.FDestroying) return false;
    {
      std::lock_guard lock(ASource.FSection);
      for (auto& h : ASource.FLinks) {
        // Returning here drops the hops, and with them the converter.
        if (h->LogicalSink == &ASink) return false;  // linked meanwhile
      }
      auto pos = ASource.FLinks.end();
      if (AUseAfter) {
        // With AUseAfter, the link goes right after AAfter's link, or first when AAfter is null or
        // not linked.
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
    // Callback exceptions are ignored; only IntConnectAfter decides the result. The replay runs
    // before the source's IntConnect, so the source's own greeting (a list pin's current list)
    // arrives after the start.
    ASink.IntConnect(ASource);
  } catch (...) {
  }
  Replay(ASource, first);
  try {
    if (AUseAfter) {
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
    // On the first round nothing has been sent, so a source with no remembered start sends nothing
    // at all.
    if (wanted != sent) {
      // The start was forgotten meanwhile (a stop was sent), so the sink that may already be
      // started gets a stop.
      TOWOperationRef op = wanted ? wanted : TOWOperationRef(new TOWStopOperation());
      try {
        ASource.NotifyPin(*AFirstHop->LogicalSink, op);
      } catch (...) {
      }
      sent = wanted;
    }
    std::lock_guard lock(ASource.FSection);
    if (ASource.FStartGeneration == generation) {
      // Ready is set under FSection, the same lock that guards the generation, so a start sent
      // after this point reaches the sink through ordinary delivery.
      AFirstHop->Ready = true;
      return;
    }
    wanted = ASource.FStartOperation;
    generation = ASource.FStartGeneration;
  }
}

bool TOWLinker::Unlink(const TRef<TOWLink>& AFirstHop) {
  // Only the first caller unlinks; concurrent callers get false.
  if (AFirstHop->Unlinking.exchange(true)) return false;
  TOWPin& source = *AFirstHop->LogicalSource;
  TOWPin& sink = *AFirstHop->LogicalSink;
  TRef<TOWLink> second(AFirstHop->Partner);

  // From here only this thread delivers through the link: the stop is the
  // last thing the sink receives from it.  A delivery the sink keeps waiting
  // (a throttled producer) is let go first: it would wait for that stop.
  AFirstHop->Shut();
  try {
    // Called after Shut, so deliveries from other threads are already refused while the sink lets
    // a waiting producer go.
    sink.IntUnlinking(source);
  } catch (...) {
  }
  AFirstHop->WaitLeft();
  try {
    // Runs before the hops are removed, while this thread can still deliver through the shut hop.
    source.IntDisconnect(sink);
  } catch (...) {
  }
  {
    std::lock_guard structure(GLinkStructure);
    auto drop = [](TOWPin* APin, TOWLink* AHop) {
      std::lock_guard lock(APin->FSection);
      auto& v = APin->FLinks;
      v.erase(std::remove_if(v.begin(), v.end(), [&](const TRef<TOWLink>& h) { return h.get() == AHop; }),
              v.end());
    };
    // Each hop is removed from both of its ends; for a converted link that includes the
    // converter's pins.
    drop(AFirstHop->Source, AFirstHop.get());
    drop(AFirstHop->Sink, AFirstHop.get());
    if (second) {
      drop(second->Source, second.get());
      drop(second->Sink, second.get());
    }
  }
  // Kill refuses even this thread and waits again for any other thread still inside before the
  // disconnect callbacks run.
  AFirstHop->Kill();
  if (second) second->Kill();
  try {
    sink.IntDisconnected(source);
  } catch (...) {
  }
  try {
    source.IntDisconnected(sink);
  } catch (...) {
  }
  return true;
}

}  // namespace kv
