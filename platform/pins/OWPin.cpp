/*
 * Implements the pin base: names, the data types a pin lists with their submit routines, the
 * stream interfaces it implements, and its links to other pins. Connecting sorts the two pins into
 * source and sink and hands them to the linker, and disconnecting goes through the linker from a
 * link's first hop. Sending builds a list of hops, each with the submit routine for its data type.
 * Deliver walks that list, enters each hop, marks the last one, and raises a hop's level when its
 * receiver reports changed data. The pin's section guards its name, lists and links.
 */
#include "platform/pins/OWPin.h"

#include <algorithm>

#include "platform/pins/OWPinKinds.h"

namespace kv {

namespace {

// Cap on a link's level. Each changed-data delivery adds 4 until the level reaches this value.
constexpr int32_t MaxLinkLevel = 10000;

}  // namespace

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
  // An unnamed pin gets a name from its direction before AdjustShortName runs.
  if (n.empty()) n = IsSource() ? "OutputPin" : "InputPin";
  AdjustShortName(n);
  return n;
}

std::string TOWPin::FullName() const {
  std::string owner = FOwner ? FOwner->PinOwnerName() : std::string();
  // Without an owner name, the full name is the short name alone.
  return owner.empty() ? ShortName() : owner + "." + ShortName();
}

void TOWPin::AddDataType(const TGUID& AID, TOWSubmit ASubmit) {
  std::lock_guard lock(FSection);
  for (auto& e : FDataTypes) {
    // A type already listed keeps its place and only takes the new routine, so the list never
    // holds a type twice.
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
  // Each type the pin declares is added with the same routine, which replaces the routine of any
  // type already listed.
  DeclareDataTypes(declared);
  for (auto& id : declared) AddDataType(id, ASubmit);
}

void TOWPin::AddStream(const TGUID& AID) {
  std::lock_guard lock(FSection);
  // A stream already listed is ignored, so each stream appears at most once.
  if (std::find(FStreams.begin(), FStreams.end(), AID) == FStreams.end()) FStreams.push_back(AID);
}

bool TOWPin::Implements(const TGUID& AID) const {
  std::lock_guard lock(FSection);
  return std::find(FStreams.begin(), FStreams.end(), AID) != FStreams.end();
}

bool TOWPin::Connect(TOWPin& AOther) {
  // Two sources or two sinks cannot be linked. The source always goes first to the linker,
  // whichever pin the call was made on.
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
  // The hop found may lie anywhere on the link, so unlinking starts from the link's first hop.
  return TOWLinker::Unlink(TOWLinker::FirstHop(hop));
}

void TOWPin::DisconnectAll() {
  // Each pass picks one link under the section and unlinks it outside the section, since unlinking
  // changes FLinks.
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
      // Either no links are left, or only links this thread is delivering through remain, and
      // waiting on those would never end.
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
  // A source reports the sinks at the far ends of its links, and a sink reports the sources.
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
  // A send function found for the data type takes precedence. Otherwise the handler dispatches
  // only types it implements, and any other type gives 0.
  if (TOWSubmit send = OWStreamSendFunction(ADataTypeID)) return send(AHandler, ADataTypeID, AOperation, AState);
  if (AHandler.Implements(ADataTypeID)) return AHandler.Dispatch(ADataTypeID, AOperation, AState);
  return 0;
}

TOWSubmit TOWPin::RoutineFor(const TGUID& ADataTypeID) const {
  // Reads FDataTypes without taking the section, because AddHopTo already holds it. A listed type
  // with an empty routine falls through to the default dispatcher.
  for (auto& e : FDataTypes) {
    if (e.ID == ADataTypeID && e.Submit) return e.Submit;
  }
  return &TOWPin::DefaultNotifyDispatcher;
}

void TOWPin::AddHopTo(const TOWPin& APin, TSendList& AHops) const {
  const bool source = IsSource();
  std::lock_guard lock(FSection);
  for (auto& h : FLinks) {
    // Only the first link to APin is added, and a pin not linked to APin adds nothing.
    if ((source ? h->LogicalSink : h->LogicalSource) == &APin) {
      AHops.push_back(TSendItem{h, RoutineFor(h->DataType)});
      return;
    }
  }
}

TOWNotifyResult TOWPin::CallOperationEvent(const TGUID& ADataTypeID, const TOWOperationRef& AOperation,
                                           TOWNotifyState AState) {
  // While the pin is being destroyed, or when no handler is set, every operation is answered with
  // 0.
  if (FDestroying || !FOperationEvent) return 0;
  return FOperationEvent(*this, ADataTypeID, AState, AOperation);
}

TOWNotifyResult TOWPin::Deliver(TSendList& AHops, const TOWOperationRef& AOperation,
                                TOWNotifyState AState, bool AUpstream, bool ALevels) {
  TOWNotifyResult result = 0;
  for (size_t i = 0; i < AHops.size(); ++i) {
    TOWLink& hop = *AHops[i].Hop;
    // A hop that cannot be entered is skipped and adds nothing to the result.
    if (!hop.Enter()) continue;
    // Only the last hop carries nsLastIteration, whatever the caller passed. With three hops, the
    // first two get the flag cleared and the third gets it set.
    const TOWNotifyState state = (AState & ~nsLastIteration) | (i + 1 == AHops.size() ? nsLastIteration : 0);
    TOWNotifyResult r = 0;
    try {
      // Upstream sends go to the hop's source end, and downstream sends go to its sink end.
      r = AHops[i].Submit(AUpstream ? *hop.Source : *hop.Sink, hop.DataType, AOperation, state);
    } catch (...) {
      // An exception from a receiver counts as no result, so Leave still runs and the remaining
      // hops are still served.
      r = 0;
    }
    hop.Leave();
    if (ALevels && (r & nrDataChanged)) {
      std::lock_guard lock(FSection);
      // For example, a level of 9998 becomes 10000 and stays there.
      hop.Level = std::min(hop.Level + 4, MaxLinkLevel);
    }
    // The results of all hops are OR-ed, so one receiver that changed the data marks the whole
    // send as changed.
    result |= r;
  }
  return result;
}

void TOWPin::IntDisconnect(TOWPin& AOther) {
  // Only the source side tells the other pin, with a stop operation. A sink that disconnects sends
  // nothing.
  if (IsSource()) NotifyPin(AOther, TOWOperationRef(new TOWStopOperation()));
}

}  // namespace kv
