// The pin framework: source and sink pins owned by a component, links typed by
// stream GUIDs (bridged by registered format converters), synchronous delivery
// of operations, pin lists, value-list pins and the format-converter bases.
// This header is the one the rest of the code includes; it includes every
// public unit of the framework:
//   OWGuid.h             128-bit identifiers of streams and framework types
//   OWOperations.h       operations (start, stop, pump request, master pump...),
//                        notify states and results, EOWPinError
//   OWStreams.h          stream GUIDs, the stream and converter registries
//   OWPin.h              the pin, its uses and its lifetime (when to Free)
//   OWPinKinds.h         source, sink, multi-sink, clock and ranged pins
//   OWFormatConverter.h  the format-converter bases and their simple lock
//   OWPinList.h          ordered lists of pins
//   OWValueListPins.h    pins that carry lists of values (reals, integers)
// The units internal to the framework live in platform/pins/detail/, which
// nothing outside platform/ includes (the layer check refuses it):
//   detail/OWLink.h         links and the linker (OWPin.h includes it)
//   detail/OWStallReport.h  waits that say so once they last a second
//
// Delivery.  Notify on a source pin serves every linked sink in the caller's
// thread, in link order except that sinks reporting nrDataChanged are moved
// behind the others (each report raises the link's level by 4 up to 10000,
// every send lowers every positive level by 1, sinks are served in ascending
// level, ties in link order; NotifyPin leaves the levels alone).  The last
// sink served gets nsLastIteration.  An exception of one sink is caught there
// and the next sink is served; upstream sends catch the same way.  While a
// source pin sends, the calling thread's holds on its owner lock and input
// owner lock are released (IBasicLock::UnlockAll) and restored afterwards.
// Notify on a sink pin sends upstream to its source(s).  An operation arriving
// at a source pin from downstream runs the owner's handler under the owner's
// write lock; when the write lock is refused (a stop is pending in another
// thread) the handler is skipped and the result is empty.  An operation
// arriving at a sink pin runs the owner's handler without a lock.
//
// Links.  The link type is the last entry of the source's data-type list whose
// stream the sink implements; when none fits, the first registered converter
// that bridges the two is placed between them and lives as long as the link.
// The last start operation sent through Notify (forgotten at a stop) is
// replayed to a newly linked sink alone; the new sink receives nothing else
// through that link until the replay is done.  A sink always receives a stop
// before it loses its source, whichever end is unlinked, and nothing after it:
// the link is closed to other threads' sends before the stop goes out.
// The 202nd send nested in 201 sends through the same pin, in one thread,
// raises EOWPinError "The pin depends on itself. Please protect with
// functional dependency." (a wiring loop).
//
// Threads.  Links may be made and removed on one thread while another thread
// delivers.  Unlinking waits until deliveries through that link running in
// other threads have left it, so a component may free a pin while a capture
// thread is still delivering to it; a delivery in flight on the unlinking
// thread itself is not waited for.  Before it waits, the sink is asked to
// release a delivery it keeps waiting (IntUnlinking: a full queue throttling
// its producer), so unlinking never waits for the stop that only the
// unlinking itself would send.  Pin destructors unlink everything; an
// owner that has state its handler touches should disconnect its pins before
// that state goes (a destroyed pin no longer calls its handler).  How a pin
// in use is freed, and what its free waits for: OWPin.h.
#pragma once

#include "platform/pins/OWFormatConverter.h"
#include "platform/pins/OWGuid.h"
#include "platform/pins/OWOperations.h"
#include "platform/pins/OWPin.h"
#include "platform/pins/OWPinKinds.h"
#include "platform/pins/OWPinList.h"
#include "platform/pins/OWStreams.h"
#include "platform/pins/OWValueListPins.h"
