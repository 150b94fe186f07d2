// The device a pulse stream runs on, and the server's moves of it
// (WavePulseStream.h).  Everything here runs on the stream's loop (its
// callbacks) or on the I/O thread between its rounds (Settle).
#include <pulse/pulseaudio.h>

#include <string>
#include <utility>

#include "devices/wave/WavePulseStream.h"

namespace kv::wave::pulse {

namespace {

void Drop(pa_operation*& AOp) {
  if (!AOp) return;
  pa_operation_cancel(AOp);
  pa_operation_unref(AOp);
  AOp = nullptr;
}

}  // namespace

void PulseStream::Watch() {
  pa_context_set_subscribe_callback(FLoop.C, &PulseStream::Event, this);
  const auto mask = static_cast<pa_subscription_mask_t>(
      PA_SUBSCRIPTION_MASK_SERVER |
      (FDir == WaveDirection::Output ? PA_SUBSCRIPTION_MASK_SINK : PA_SUBSCRIPTION_MASK_SOURCE));
  if (pa_operation* op = pa_context_subscribe(FLoop.C, mask, nullptr, nullptr)) pa_operation_unref(op);
  AskDefault();
}

// A server change (its default among them) asks its default again; the
// removal of the own device loses the stream at once (PipeWire's service
// tells of it before its session links the stream elsewhere).
void PulseStream::Event(pa_context*, pa_subscription_event_type_t AType, uint32_t AIndex, void* AThis) {
  auto& self = *static_cast<PulseStream*>(AThis);
  if (self.FGone) return;
  const unsigned facility = AType & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
  if (facility == PA_SUBSCRIPTION_EVENT_SERVER) {
    self.AskDefault();
    return;
  }
  if ((AType & PA_SUBSCRIPTION_EVENT_TYPE_MASK) == PA_SUBSCRIPTION_EVENT_REMOVE && AIndex == self.FOwnIndex &&
      !self.FOwn.empty())
    self.Went();
}

// Asked without waiting, one question for every change the server tells of.
void PulseStream::AskDefault() {
  pa_operation* op = pa_context_get_server_info(
      FLoop.C,
      [](pa_context*, const pa_server_info* i, void* u) {
        auto& self = *static_cast<PulseStream*>(u);
        if (i && !self.FGone) self.DefaultIs(*i);
      },
      this);
  if (op) pa_operation_unref(op);
}

// What the server answered of its defaults: its default sink or source,
// and for an input, the monitor of its default sink as well (PipeWire's
// session takes a capture of the default sink's monitor along when the
// default sink changes, PulseAudio when the default source does).
void PulseStream::DefaultIs(const pa_server_info& AInfo) {
  const auto now = SteadyClock::now();
  const auto name = [](const char* AName, const char* ASuffix) { return std::string(AName ? AName : "") + ASuffix; };
  if (FDir == WaveDirection::Output) {
    FDefault.Answered(name(AInfo.default_sink_name, ""), now);
    return;
  }
  FDefault.Answered(name(AInfo.default_source_name, ""), now);
  if (AInfo.default_sink_name) FMonitorDefault.Answered(name(AInfo.default_sink_name, ".monitor"), now);
}

// The server moved the stream (on the loop).
void PulseStream::Moved(pa_stream* AStream) {
  if (AStream != FStream || FGone) return;
  const char* to = pa_stream_get_device_name(AStream);
  const std::string address = to ? to : "";
  if (address.empty()) return;
  if (FOwn.empty()) {
    // A stream of the default device follows wherever the server takes it.
    if (address == RunsOn().Address) return;
    SetRunsOn(address, std::string(), true);
    Describe(address);
    if (FDir == WaveDirection::Input) FOverflowed = true;  // what follows comes from elsewhere
    return;
  }
  if (FPhase == Phase::Reopening) return;  // the stream that moved is being replaced
  if (address == FOwn) {
    // Back on its own device before the judgement was over.
    FOwnIndex = pa_stream_get_device_index(AStream);
    if (FPhase != Phase::None) {
      CancelAsks();
      FPhase = Phase::None;
      FMovedTo.clear();
      Release();
    }
    return;
  }
  FMovedTo = address;
  Hold();
  if (FPhase != Phase::Judging) StartJudge();
}

// Output: corked at once, without waiting; input: what it captures is let
// go (Transfer) until the hold is over.
void PulseStream::Hold() {
  if (FHeld) return;
  FHeld = true;
  if (FDir == WaveDirection::Output && !FCorked && pa_stream_get_state(FStream) == PA_STREAM_READY)
    if (pa_operation* op = pa_stream_cork(FStream, 1, nullptr, nullptr)) pa_operation_unref(op);
}

// The hold is over: the output plays on as the handle wants it; the input's
// next transfer reports what it let go as a gap.
void PulseStream::Release() {
  if (!FHeld) return;
  FHeld = false;
  if (FDir == WaveDirection::Input) {
    FOverflowed = true;
    return;
  }
  if (!FCorked && Good())
    if (pa_operation* op = pa_stream_cork(FStream, 0, nullptr, nullptr)) pa_operation_unref(op);
}

// Asks the server, without waiting, whether the own device is there and
// what its default is now (an answer given after the move).
void PulseStream::StartJudge() {
  CancelAsks();
  FPhase = Phase::Judging;
  FPhaseAt = SteadyClock::now();
  FOwnAnswer = Presence::Asking;
  FDefaultAnswered = false;
  if (FDir == WaveDirection::Output)
    FAskOwn = pa_context_get_sink_info_by_name(
        FLoop.C, FOwn.c_str(),
        [](pa_context* c, const pa_sink_info* i, int eol, void* u) {
          static_cast<PulseStream*>(u)->OwnAnswered(c, i != nullptr, eol);
        },
        this);
  else
    FAskOwn = pa_context_get_source_info_by_name(
        FLoop.C, FOwn.c_str(),
        [](pa_context* c, const pa_source_info* i, int eol, void* u) {
          static_cast<PulseStream*>(u)->OwnAnswered(c, i != nullptr, eol);
        },
        this);
  FAskDefault = pa_context_get_server_info(
      FLoop.C,
      [](pa_context*, const pa_server_info* i, void* u) {
        auto& self = *static_cast<PulseStream*>(u);
        pa_operation_unref(std::exchange(self.FAskDefault, nullptr));
        if (!i) {
          self.MaybeDecide();  // no answer after all
          return;
        }
        ++self.FAnswers;
        self.FLastSign = SteadyClock::now();
        self.DefaultIs(*i);
        self.FDefaultAnswered = true;
        self.MaybeDecide();
      },
      this);
  if (!FAskOwn || !FAskDefault) {
    CancelAsks();
    Lose();
  }
}

void PulseStream::OwnAnswered(pa_context* AContext, bool AFound, int AEol) {
  PresenceOf(AContext, AFound, AEol, FOwnAnswer);
  if (AEol == 0 || FOwnAnswer == Presence::Asking) return;  // the end of the list comes next
  if (FOwnAnswer != Presence::Unknown) {
    ++FAnswers;
    FLastSign = SteadyClock::now();
  }
  pa_operation_unref(std::exchange(FAskOwn, nullptr));
  MaybeDecide();
}

void PulseStream::CancelAsks() {
  Drop(FAskOwn);
  Drop(FAskDefault);
}

// Once both questions have their answers.  A question the server answered
// with no answer (it timed out) counts as the server's silence.
void PulseStream::MaybeDecide() {
  if (FPhase != Phase::Judging || FAskOwn || FAskDefault) return;
  if (FOwnAnswer == Presence::Unknown || !FDefaultAnswered) {
    Silent();
    return;
  }
  Decide();
}

void PulseStream::Decide() {
  if (FOwnAnswer == Presence::Missing) {
    // The device went: what the server moved the stream to is not ours,
    // and the stream is lost for good.
    Went();
    return;
  }
  const auto now = SteadyClock::now();
  if (FDefault.TakeDefaultMove(FOwn, FMovedTo, now) || FMonitorDefault.TakeDefaultMove(FOwn, FMovedTo, now)) {
    // The server's default left the own device and took the stream along:
    // it opens there again (Settle), held meanwhile.
    FPhase = Phase::Reopening;
    FPhaseAt = now;
    return;
  }
  // Moved by another program, its device still there: followed.
  FPhase = Phase::None;
  FOwn = std::exchange(FMovedTo, std::string());
  FOwnIndex = pa_stream_get_device_index(FStream);
  SetRunsOn(FOwn, std::string(), true);
  Describe(FOwn);
  Release();
}

void PulseStream::Went() {
  Hold();
  FWent = true;
  FGone = true;
  Forget();
  Silent();
}

void PulseStream::Forget() {
  CancelAsks();
  if (FNext) {
    pa_stream_set_moved_callback(FNext, nullptr, nullptr);
    pa_stream_set_overflow_callback(FNext, nullptr, nullptr);
    pa_stream_disconnect(FNext);
    pa_stream_unref(FNext);
    FNext = nullptr;
  }
  FPhase = Phase::None;
}

void PulseStream::Settle() {
  if (FGone) return;
  const auto now = SteadyClock::now();
  switch (FPhase) {
    case Phase::None: return;
    case Phase::Judging:
      if (FAskOwn || FAskDefault) {
        // Unanswered within the bound: the server does not answer (the
        // stream waits for it, its device not counted gone); lost to its
        // silence, the stream waits for the answer as long as it takes.
        if (!FLost && now - FPhaseAt >= detail::kAnswerBound) {
          CancelAsks();
          Silent();
        }
      } else if (FLost) {
        StartJudge();  // asked again, from Revive
      }
      return;
    case Phase::Reopening:
      if (!FNext)
        StartReopen();
      else
        PollReopen();
      return;
  }
}

void PulseStream::StartReopen() {
  ReopenStep();
  FPhaseAt = SteadyClock::now();
  FNext = Connect(FOwn.c_str(), true);
  if (!FNext) Refused();
}

void PulseStream::PollReopen() {
  switch (pa_stream_get_state(FNext)) {
    case PA_STREAM_READY: SwapIn(); return;
    case PA_STREAM_FAILED:
    case PA_STREAM_TERMINATED: {
      if (pa_context_errno(FLoop.C) != PA_ERR_TIMEOUT) {
        Refused();
        return;
      }
      Forget();  // no answer: opened again once the server answers
      FPhase = Phase::Reopening;
      Silent();
      return;
    }
    default:
      if (!FLost && SteadyClock::now() - FPhaseAt >= detail::kAnswerBound) {
        Forget();
        FPhase = Phase::Reopening;
        Silent();
      }
      return;
  }
}

// The server refused to open the stream again: its own device went, or the
// stream is lost for good.
void PulseStream::Refused() {
  if (pa_context_errno(FLoop.C) == PA_ERR_NOENTITY) {
    Went();
    return;
  }
  Hold();
  FGone = true;
  Forget();
  Silent();
}

// The stream opened again is ready: it takes the place of the one the
// server moved.  What the moved one held never sounds; the output's
// position moves past it, as after a flush.
void PulseStream::SwapIn() {
  const char* on = pa_stream_get_device_name(FNext);
  if (!on || FOwn != on) {
    // Linked elsewhere (PipeWire's session links a stream of a device it
    // lacks to its default): whether the own device is there is asked.
    Forget();
    StartJudge();
    return;
  }
  pa_stream* old = std::exchange(FStream, std::exchange(FNext, nullptr));
  if (FPeeked) pa_stream_drop(old);
  FPeeked = false;
  Drop(FProbe);
  pa_stream_set_moved_callback(old, nullptr, nullptr);
  pa_stream_set_overflow_callback(old, nullptr, nullptr);
  pa_stream_disconnect(old);
  pa_stream_unref(old);
  FOwnIndex = pa_stream_get_device_index(FStream);
  ++FAnswers;
  FLastSign = SteadyClock::now();
  if (FDir == WaveDirection::Output) {
    FPosition = detail::TServerPosition(FLayout.Rate, FLayout.BlockAlign);
    FPosition.PlayedAll(FWritten.load());
    FPlayed.store(FPosition.Played());
  }
  ReadPiece();
  FPhase = Phase::None;
  FMovedTo.clear();
  FHeld = false;
  if (FDir == WaveDirection::Input) FOverflowed = true;
  if (!FCorked && !FLost)
    if (pa_operation* op = pa_stream_cork(FStream, 0, nullptr, nullptr)) pa_operation_unref(op);
}

}  // namespace kv::wave::pulse
