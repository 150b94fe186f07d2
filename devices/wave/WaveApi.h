// The wave-audio calls the sound components use: device enumeration, open,
// header preparation, write / add-buffer, pause, restart, start, reset and
// close, with a function callback. Names, numbers and result codes are those
// of the classic wave API, so that device errors read the same everywhere
// ("Can't open audio device. - 32 - 20").
//
// Guarantees to callers:
// - a callback never runs while the layer holds a lock of its own;
// - when waveOutReset / waveInReset return, every header that was queued has
//   had its done / data callback (flags: WHDR_DONE set, WHDR_INQUEUE clear);
// - when waveOutClose / waveInClose return, no callback comes for that handle
//   any more (the close message is the last one);
// - handles are checked against a registry: a null, closed or unknown handle
//   answers MMSYSERR_INVALHANDLE;
// - no header is ever lost: after a device error the layer completes the
//   headers it holds (output: played as silence / dropped; input: returned
//   with what was recorded), so nothing stays pending for ever.
//
// Devices: where a sound server answers, its sinks (output) and sources
// (input) come first, by the descriptions the desktop shows, and the wave
// mapper is the server's default sink / source; ALSA hardware PCM devices
// follow. Without a server, ALSA's "default" is the wave mapper. One
// enumeration serves the count, the capabilities and the open, so device
// numbers always agree. A backend is what the calls stand on
// (WaveBackend.h): tests put one of their own in place of the system's.
//
// Device list, in this order:
// 1. when a sound server answers: its sinks (output) or sources (input,
//    monitors included, e.g. "Monitor of Built-in Audio"), by description;
// 2. "ALSA default": ALSA's default PCM (with a running server, libasound2-
//    plugins route it to the server; this is how a user selects the ALSA
//    path with the server still in use);
// 3. ALSA hardware devices, "ALSA hw:C,D <PCM name>", card by card and
//    device by device, opened as plughw:C,D (no server resampling).
// Names are cut to 31 UTF-16 units; a name equal to an earlier one then gets
// " #2", " #3", ... so that every device can be chosen by name.  The list is
// enumerated again by every waveOutGetNumDevs / waveInGetNumDevs; the
// capability and open calls use the list of the last count (enumerated once
// if there was none).  The wave mapper opens the server's default sink /
// source, or ALSA's "default" when no server answers and none was reached
// before in the process: a server that was reached and is gone is waited
// for (the mapper answers "no sound server answered" meanwhile), so that a
// stream lost with the server comes back to it rather than to ALSA's
// default, which on a desktop may be the card the server needs.
//
// Further behaviour:
// - close answers WAVERR_STILLPLAYING while headers are queued, unprepare
//   while the header is queued; reset keeps an output's paused state and
//   stops an input (waveInStart starts it again);
// - output: a header completes once its frames are handed to the device or
//   server; a paused output hands nothing over; input: headers fill in
//   order with whole frames; frames that arrive without a header are lost,
//   and the header that takes the first frame after frames were lost says so
//   (WHDR_GAP);
// - callbacks: open / close messages in the opening / closing thread, done /
//   data messages on the handle's I/O thread; a callback may call the layer
//   (reset, write, close included) for its own handle;
// - after a device error the handle goes on at the device's pace without
//   the device (output dropped, input silent) and reopens the device when it
//   answers again; a device (or sound server) that stops answering counts as
//   lost after about a second without progress;
// - no call waits on a sound server without a bound: opening a device and
//   listing the devices give up after kWaveAnswerBoundMs (the open answers
//   MMSYSERR_NODRIVER, the list keeps the devices of the last one that
//   answered).  What a call waits on is its connection: the sound server
//   for the server's devices, the wave mapper and the list; each ALSA
//   device for itself.  While an earlier call to a connection has gone
//   unanswered past the bound, and for a second after it came back late,
//   opens and listings on that connection give up at once (the open's
//   failure says "an earlier call to the sound server has not answered");
//   other connections are not held up.  Reset, pause, restart and close
//   wait for the handle's I/O thread, whose own calls to the device are
//   bounded the same way and count on the device's connection: a reset
//   that waited out a server that stopped answering leaves it silent, so
//   the open that follows does not wait a second bound;
// - a device that did not answer is found back by the open that does not
//   wait (below), which asks it whatever its connection's state.
//
// The device a stream runs on (extension).  A sound server may move a
// stream to another device: a desktop's mixer moves it (another program's
// choice), or the server moves it to its default device because the device
// went (a USB card unplugged, a sink unloaded); and a server may link a
// stream opened on a device it does not have to its default device.  The
// layer follows the device each stream runs on as the server reports it,
// at the open and at every move (waveOutGetStreamInfo: szDevice):
// - an open of a device named that the server links elsewhere, the device
//   not being there, fails: MMSYSERR_NODRIVER, "no such device";
// - a stream of a device named whose device went is not played or recorded
//   on the device the server moved it to: the handle loses its device (Lost,
//   WAVE_DEVICE_MISSING), goes on at the device's pace without it (output
//   dropped, input silent) and takes it back as soon as it opens again;
// - a stream of a device named that its server moved because the server's
//   default changed (it ran on the default that was left, and went to the
//   new one) goes back to its device: the move is neither followed nor
//   counted, the handle keeps its device, and what the stream was moved to
//   is not played or recorded meanwhile, as far as the server lets it be
//   stopped at once;
// - a stream that another program moved to another device, its own being
//   still there, follows the move: that device becomes the handle's own
//   (szOwnDevice, Moves), as if it had been opened; so does every move of a
//   stream of the wave mapper, which stands on whatever the server's default
//   is, a change of the default included.
// A handle counts how long its own device is missing (MissingMs): the time
// it runs without it while the device's server answers that the device is
// not there; while the server does not answer (stopped, gone), the count
// stands still, and goes on once it answers again without the device.  Once
// the count reaches the handle's device wait (WAVE_DEVICE_WAIT_SET; never by
// default), the handle opens the wave mapper's device in the place of its
// own (WAVE_DEVICE_IN_PLACE), and goes on trying its own device, taking it
// back as soon as it opens.  Devices of ALSA are never moved; one lost is
// tried again until it answers, as before.
//
// Extensions of this layer (not in the classic API): waveOutGetStreamInfo /
// waveInGetStreamInfo (position, frames dropped, device lost, the piece the
// device moves at a time, frames an input captured with no header queued),
// waveGetLastOpenFailure and waveGetLastOpenFailureInfo (why an open failed,
// in words, and whether the device answered at all), waveOutGetListNote /
// waveInGetListNote (why the device list lacks devices), and the open that
// does not wait (waveOutOpenStart, waveOpenWait, waveOutOpenTake, ...).
#pragma once

#include <cstdint>
#include <string>

#include "data/ALAudioFormat.h"

namespace kv::wave {

using UINT = uint32_t;
using DWORD = uint32_t;
using DWORD_PTR = uintptr_t;
using MMRESULT = uint32_t;

// Opaque device handles (pointer-sized).
struct HWAVEOUT__;
struct HWAVEIN__;
struct HWAVEOPEN__;
using HWAVEOUT = HWAVEOUT__*;
using HWAVEIN = HWAVEIN__*;
using HWAVEOPEN = HWAVEOPEN__*;  // an open that does not wait (extension)

// Result codes.
inline constexpr MMRESULT MMSYSERR_NOERROR = 0;
inline constexpr MMRESULT MMSYSERR_ERROR = 1;
inline constexpr MMRESULT MMSYSERR_BADDEVICEID = 2;
inline constexpr MMRESULT MMSYSERR_ALLOCATED = 4;     // device busy
inline constexpr MMRESULT MMSYSERR_INVALHANDLE = 5;
inline constexpr MMRESULT MMSYSERR_NODRIVER = 6;      // device vanished / server gone
inline constexpr MMRESULT MMSYSERR_NOMEM = 7;
inline constexpr MMRESULT MMSYSERR_INVALPARAM = 11;
inline constexpr MMRESULT WAVERR_BADFORMAT = 32;      // rate, width or layout not supported
inline constexpr MMRESULT WAVERR_STILLPLAYING = 33;   // header still queued
inline constexpr MMRESULT WAVERR_UNPREPARED = 34;     // header not prepared
inline constexpr MMRESULT WAVERR_STILLOPENING = 36;   // extension: an open that does not wait has not answered yet

// Device id of the wave mapper (the system's default device).
inline constexpr UINT WAVE_MAPPER = 0xFFFFFFFFu;

// How long an open or a device listing waits for a sound server, in ms.
inline constexpr int kWaveAnswerBoundMs = 500;

// waveOutMessage / waveInMessage: the device the wave mapper opens
// (handle (HWAVEOUT)WAVE_MAPPER; dwParam1: DWORD* device id, dwParam2: DWORD*
// status flags, 0).  MMSYSERR_NODRIVER when the mapper has no device.
inline constexpr UINT DRVM_MAPPER_PREFERRED_GET = 0x2015;

// Open flags.
inline constexpr DWORD CALLBACK_FUNCTION = 0x00030000u;
inline constexpr DWORD WAVE_ALLOWSYNC = 0x0002u;
inline constexpr DWORD WAVE_MAPPED = 0x0004u;
inline constexpr DWORD WAVE_FORMAT_QUERY = 0x0001u;
inline constexpr DWORD WAVE_ASK_IN_TURN = 0x00100000u;  // extension: an open that does not wait asks in turn

// Callback messages.
inline constexpr UINT WOM_OPEN = 955;   // 0x3BB
inline constexpr UINT WOM_CLOSE = 956;  // 0x3BC
inline constexpr UINT WOM_DONE = 957;   // 0x3BD
inline constexpr UINT WIM_OPEN = 958;   // 0x3BE
inline constexpr UINT WIM_CLOSE = 959;  // 0x3BF
inline constexpr UINT WIM_DATA = 960;   // 0x3C0

// Header flags.
inline constexpr DWORD WHDR_DONE = 0x01u;
inline constexpr DWORD WHDR_PREPARED = 0x02u;
inline constexpr DWORD WHDR_BEGINLOOP = 0x04u;
inline constexpr DWORD WHDR_ENDLOOP = 0x08u;
inline constexpr DWORD WHDR_INQUEUE = 0x10u;
// Extension, input: the capture is not whole across this header's start.
// Frames were lost after the last frame of the header before it (no header
// was queued, the device or its sound server dropped captured frames, the
// device was lost or came back), and this header holds only frames that
// followed the loss: a header that had taken frames before it lets them go
// and fills again from its start.  Never set on the first header to take
// frames after a start or a reset (nothing came before it); cleared when the
// header is queued again.
inline constexpr DWORD WHDR_GAP = 0x00010000u;

struct WAVEHDR {
  char* lpData = nullptr;        // the caller's samples
  DWORD dwBufferLength = 0;      // bytes
  DWORD dwBytesRecorded = 0;     // input: bytes filled
  DWORD_PTR dwUser = 0;          // the caller's value
  DWORD dwFlags = 0;
  DWORD dwLoops = 0;
  WAVEHDR* lpNext = nullptr;     // reserved for the layer
  DWORD_PTR reserved = 0;        // reserved for the layer
};
using PWAVEHDR = WAVEHDR*;

inline constexpr int MAXPNAMELEN = 32;

// Capabilities: szPname holds at most 31 UTF-16 units and a terminating 0.
struct WAVEOUTCAPSW {
  uint16_t wMid = 0;
  uint16_t wPid = 0;
  uint32_t vDriverVersion = 0;
  char16_t szPname[MAXPNAMELEN] = {};
  DWORD dwFormats = 0;
  uint16_t wChannels = 0;
  uint16_t wReserved1 = 0;
  DWORD dwSupport = 0;
};
struct WAVEINCAPSW {
  uint16_t wMid = 0;
  uint16_t wPid = 0;
  uint32_t vDriverVersion = 0;
  char16_t szPname[MAXPNAMELEN] = {};
  DWORD dwFormats = 0;
  uint16_t wChannels = 0;
  uint16_t wReserved1 = 0;
};

// Time formats of MMTIME.
inline constexpr UINT TIME_MS = 0x0001;
inline constexpr UINT TIME_SAMPLES = 0x0002;
inline constexpr UINT TIME_BYTES = 0x0004;

struct MMTIME {
  UINT wType = TIME_SAMPLES;  // asked for; TIME_MS is answered in TIME_SAMPLES
  DWORD Value = 0;            // samples (frames) or bytes
};

// Extension: what a handle's device did since the open or the last reset,
// and how it moves sound.
struct WAVESTREAMINFO {
  uint64_t Position = 0;  // output: frames the device has consumed (played, or
                          // dropped while it was lost); input: frames captured
  uint64_t Dropped = 0;   // output: frames handed over that never sounded (the
                          // device was lost); input: frames recorded as silence
                          // while the device was lost
  DWORD Lost = 0;         // 1 while the handle runs without its device
  DWORD Recoveries = 0;   // times the device came back
  DWORD Piece = 0;        // frames the device moves at a time, as it tells them: a
                          // sound server's output request or capture fragment
                          // (0: the device does not tell)
  uint64_t Overrun = 0;   // input: frames the device captured while no header was
                          // queued, which no header received (the capture runs on
                          // and the next header takes up from the newest frame);
                          // counted as each read of 10 ms ends, and at once when a
                          // header comes; also the frames a header had taken
                          // before a gap and let go (WHDR_GAP)
  uint64_t Gaps = 0;      // input: headers marked WHDR_GAP
  // The device the handle stands on and the one its stream runs on, as the
  // device's server reports them (see "The device a stream runs on" above).
  DWORD DeviceState = 0;  // WAVE_DEVICE_OWN, WAVE_DEVICE_MISSING or WAVE_DEVICE_IN_PLACE
  DWORD MissingMs = 0;    // how long the handle's own device has been counted missing
                          // (WAVE_DEVICE_MISSING; 0 otherwise)
  DWORD Moves = 0;        // moves of the stream, by another program, that the handle followed
  char16_t szDevice[MAXPNAMELEN] = {};     // the device the stream runs on, as the device
                                           // list names it; empty while it runs on none (Lost)
                                           // or the device does not tell
  char16_t szOwnDevice[MAXPNAMELEN] = {};  // the handle's own device, as the device list
                                           // names it; empty: the wave mapper
  DWORD Refused = 0;      // the code with which the own device, there again, refused the
                          // handle's format at its last try (WAVE_DEVICE_REFUSAL_GET); 0: none
};

// WAVESTREAMINFO::DeviceState.
inline constexpr DWORD WAVE_DEVICE_OWN = 0;       // the stream runs on the handle's own device,
                                                  // or waits for it without knowing it gone (Lost)
inline constexpr DWORD WAVE_DEVICE_MISSING = 1;   // its own device is not there: the handle runs
                                                  // without it (Lost) and counts how long
inline constexpr DWORD WAVE_DEVICE_IN_PLACE = 2;  // it runs on the wave mapper's device in the
                                                  // place of its own, which is not there (a device
                                                  // never stands in for itself: a stream in place
                                                  // that runs on the own device, back as the
                                                  // server's default, says WAVE_DEVICE_OWN)

// waveOutMessage / waveInMessage on an open handle (extension): how long
// its own device may be counted missing before the handle opens the wave
// mapper's device in its place (dwParam1: milliseconds; WAVE_DEVICE_WAIT_NEVER,
// the default: never), see "The device a stream runs on".
inline constexpr UINT WAVE_DEVICE_WAIT_SET = 0x4001;
inline constexpr DWORD WAVE_DEVICE_WAIT_NEVER = 0xFFFFFFFFu;

// A handle's own device kept for the next open (extension): whoever opens
// its stream again (at another format, say) while the handle's own device
// is missing or stood in for keeps the device, and how it stands, across
// the close, so that the new handle stands on the same device in the same
// way: its missing count goes on from where it stood (not from nothing),
// nothing opens in the device's place before the device wait is over, and
// the device is taken back at the new format once it opens.
// - waveOutMessage / waveInMessage (hwo, WAVE_DEVICE_KEEP, DWORD* number,
//   0) on an open handle of a device named: the layer keeps the handle's
//   own device (even one the device list no longer holds), its
//   WAVESTREAMINFO::DeviceState, its missing count and its device wait,
//   and answers a number naming them (the handle itself is untouched).
//   MMSYSERR_INVALPARAM for a handle of the wave mapper.
// - waveOutOpen / waveInOpen with WAVE_OPEN_KEPT and that number as the
//   device id: an open of the device kept with the format given.  Kept
//   WAVE_DEVICE_OWN: the device is opened as any device is.  Kept
//   WAVE_DEVICE_MISSING: nothing is asked, and the open answers at once a
//   handle that runs without its device (Lost) and counts it missing from
//   where the count stood, trying it from the start, as a handle whose
//   device went does.  Kept WAVE_DEVICE_IN_PLACE: the wave mapper's device
//   is opened with the format given and runs in the device's place, the
//   device tried every recovery interval; its refusal of the format
//   (WAVERR_BADFORMAT, MMSYSERR_INVALPARAM) is the open's answer, in words
//   naming the default device; any other failure (gone, busy, not
//   answering) answers a handle that runs without a device, its wait over,
//   as above.
//   The device wait kept holds until WAVE_DEVICE_WAIT_SET changes it.  An
//   open that answers MMSYSERR_NOERROR spends the number; a failed one
//   leaves it.  A number unknown, spent or of the other direction answers
//   MMSYSERR_BADDEVICEID.  Not with WAVE_FORMAT_QUERY, nor with the open
//   that does not wait (MMSYSERR_INVALPARAM).
// - waveOutMessage / waveInMessage ((HWAVEOUT)WAVE_MAPPER,
//   WAVE_DEVICE_KEPT_FREE, number, 0): gives up what a number kept, unspent.
inline constexpr UINT WAVE_DEVICE_KEEP = 0x4002;
inline constexpr UINT WAVE_DEVICE_KEPT_FREE = 0x4003;
inline constexpr DWORD WAVE_OPEN_KEPT = 0x00200000u;

// A handle's own device back, refusing its format (extension).  A handle
// that runs without its own device, or with another in its place, tries it
// with the handle's format; a try that the device, there again, answers by
// refusing the format (WAVERR_BADFORMAT: a format picked while it was
// missing that it does not take) is told once, by the callback message
// WOM_DEVICE_REFUSED / WIM_DEVICE_REFUSED (dwParam1 0, on the handle's I/O
// thread), and stands in WAVESTREAMINFO::Refused until a try opens the
// device or finds it missing again.  The handle goes on as before (its
// device tried every recovery interval; the count of the device missing
// stands still meanwhile): whoever opened it opens another format.
// waveOutMessage / waveInMessage (hwo, WAVE_DEVICE_REFUSAL_GET,
// WAVEOPENFAILURE*, 0) answers the code of the refusal that stands
// (MMSYSERR_NOERROR: none) and its words, as waveGetLastOpenFailureInfo
// gives an open's.
inline constexpr UINT WOM_DEVICE_REFUSED = 0x4101;
inline constexpr UINT WIM_DEVICE_REFUSED = 0x4102;
inline constexpr UINT WAVE_DEVICE_REFUSAL_GET = 0x4004;

// Function callbacks: (handle, message, instance value given to open,
// first parameter = the WAVEHDR* for done / data messages, second parameter 0).
using WaveOutProc = void (*)(HWAVEOUT hwo, UINT uMsg, DWORD_PTR dwInstance, DWORD_PTR dwParam1, DWORD_PTR dwParam2);
using WaveInProc = void (*)(HWAVEIN hwi, UINT uMsg, DWORD_PTR dwInstance, DWORD_PTR dwParam1, DWORD_PTR dwParam2);

// Output.
UINT waveOutGetNumDevs();
MMRESULT waveOutGetDevCapsW(UINT uDeviceID, WAVEOUTCAPSW* pwoc, UINT cbwoc);
MMRESULT waveOutOpen(HWAVEOUT* phwo, UINT uDeviceID, const TALWaveFormatExtensible* pwfx, WaveOutProc dwCallback,
                     DWORD_PTR dwInstance, DWORD fdwOpen);
MMRESULT waveOutPause(HWAVEOUT hwo);
MMRESULT waveOutRestart(HWAVEOUT hwo);
MMRESULT waveOutPrepareHeader(HWAVEOUT hwo, WAVEHDR* pwh, UINT cbwh);
MMRESULT waveOutUnprepareHeader(HWAVEOUT hwo, WAVEHDR* pwh, UINT cbwh);
MMRESULT waveOutWrite(HWAVEOUT hwo, WAVEHDR* pwh, UINT cbwh);
MMRESULT waveOutReset(HWAVEOUT hwo);
MMRESULT waveOutClose(HWAVEOUT hwo);
// Position since the open or the last reset (TIME_SAMPLES or TIME_BYTES).
MMRESULT waveOutGetPosition(HWAVEOUT hwo, MMTIME* pmmt, UINT cbmmt);
MMRESULT waveOutMessage(HWAVEOUT hwo, UINT uMsg, DWORD_PTR dw1, DWORD_PTR dw2);
MMRESULT waveOutGetStreamInfo(HWAVEOUT hwo, WAVESTREAMINFO* pinfo, UINT cbinfo);

// Input.
UINT waveInGetNumDevs();
MMRESULT waveInGetDevCapsW(UINT uDeviceID, WAVEINCAPSW* pwic, UINT cbwic);
MMRESULT waveInOpen(HWAVEIN* phwi, UINT uDeviceID, const TALWaveFormatExtensible* pwfx, WaveInProc dwCallback,
                    DWORD_PTR dwInstance, DWORD fdwOpen);
MMRESULT waveInStart(HWAVEIN hwi);
MMRESULT waveInPrepareHeader(HWAVEIN hwi, WAVEHDR* pwh, UINT cbwh);
MMRESULT waveInUnprepareHeader(HWAVEIN hwi, WAVEHDR* pwh, UINT cbwh);
MMRESULT waveInAddBuffer(HWAVEIN hwi, WAVEHDR* pwh, UINT cbwh);
MMRESULT waveInReset(HWAVEIN hwi);
MMRESULT waveInClose(HWAVEIN hwi);
MMRESULT waveInMessage(HWAVEIN hwi, UINT uMsg, DWORD_PTR dw1, DWORD_PTR dw2);
MMRESULT waveInGetStreamInfo(HWAVEIN hwi, WAVESTREAMINFO* pinfo, UINT cbinfo);

// Why the last waveOutOpen or waveInOpen of the calling thread failed, in
// words, naming the device ("the default output device" for the wave mapper):
// "no sound server answered", "no such device", "format refused", "device
// busy", ...; empty after an open that succeeded.
std::string waveGetLastOpenFailure();

// The same failure in its parts (all empty after an open that succeeded):
// - Device: the device the open named, as waveGetLastOpenFailure names it;
// - Reason: why it failed, the words after the device;
// - Waits: what the open waited on, as the backend names the connection
//   ("the sound server", "the device"); empty when nothing was asked;
// - Unanswered: nobody answered: the device did not answer within
//   kWaveAnswerBoundMs, its connection was silent and the open gave up at
//   once, or (an open that does not wait, taken) the backend gave up
//   waiting on its own ("the sound server does not answer").  Such an open
//   may well succeed a moment later; every other failure is an answer.
// waveGetLastOpenFailure is Device + ": " + Reason.
struct WAVEOPENFAILURE {
  std::string Device;
  std::string Reason;
  std::string Waits;
  bool Unanswered = false;
};
WAVEOPENFAILURE waveGetLastOpenFailureInfo();

// Why the device list of the last count (waveOutGetNumDevs /
// waveInGetNumDevs) lacks devices it would hold, in words: "no sound server
// answered" when it holds no device of a sound server because none
// answered; empty when every backend listed its devices.  A count whose
// listing gave up keeps the list of the last one that answered, noted as
// lacking what was listed since: "<what the listing waits on> has not
// answered" ("the sound server has not answered"), until a listing answers.
std::string waveOutGetListNote();
std::string waveInGetListNote();

// Extension: an open that does not wait, for whoever must not be held by a
// device that does not answer (a component trying its device again).
// - waveOutOpenStart / waveInOpenStart check the flags, the format and the
//   device id at once and answer as waveOutOpen would (with the words of
//   waveGetLastOpenFailure); otherwise they start the open of the device on
//   a helper thread and answer MMSYSERR_NOERROR with *phwop naming it.
//   Such an open never gives up at once on a silent connection and is not
//   bounded by kWaveAnswerBoundMs: it is how a device that stopped
//   answering is found back; it answers when the device (or the backend's
//   own time-out) does.  With WAVE_ASK_IN_TURN it waits, asking nothing,
//   while another call to its connection has gone unanswered past the bound
//   and still runs, and asks once that call has ended (a cancel meanwhile
//   asks nothing): a stopped server holds only a few connections and
//   refuses the next ones, as if it were gone, so whoever may start several
//   of these opens lets them ask in turn.  WAVE_FORMAT_QUERY is refused
//   (MMSYSERR_INVALPARAM).
// - waveOpenWait waits at most dwMilliseconds for the open to answer:
//   MMSYSERR_NOERROR once it has, WAVERR_STILLOPENING before.
// - waveOutOpenTake / waveInOpenTake answer WAVERR_STILLOPENING while the
//   open has not answered (nothing is taken); otherwise the open's answer,
//   as waveOutOpen gives it, and the name is spent.  On success *phwo is
//   the handle, with dwCallback and dwInstance as waveOutOpen takes them
//   (the flags of the start say whether the callback is used) and the open
//   message sent from the taking thread.  The device was started on the
//   helper: an output taken this way starts paused (waveOutRestart plays
//   it), an input starts recording (its waveInStart answers at once), so
//   taking and starting a device waits on no call to it.
// - waveOpenCancel gives the open up, answered or not: a device that opens
//   afterwards is closed on the helper.
// A name unknown, spent or of the other direction answers
// MMSYSERR_INVALHANDLE.
MMRESULT waveOutOpenStart(HWAVEOPEN* phwop, UINT uDeviceID, const TALWaveFormatExtensible* pwfx, DWORD fdwOpen);
MMRESULT waveInOpenStart(HWAVEOPEN* phwop, UINT uDeviceID, const TALWaveFormatExtensible* pwfx, DWORD fdwOpen);
MMRESULT waveOpenWait(HWAVEOPEN hwop, DWORD dwMilliseconds);
MMRESULT waveOutOpenTake(HWAVEOPEN hwop, HWAVEOUT* phwo, WaveOutProc dwCallback, DWORD_PTR dwInstance);
MMRESULT waveInOpenTake(HWAVEOPEN hwop, HWAVEIN* phwi, WaveInProc dwCallback, DWORD_PTR dwInstance);
MMRESULT waveOpenCancel(HWAVEOPEN hwop);

}  // namespace kv::wave
