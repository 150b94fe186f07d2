// What the error box says of one side (the output or the input), derived
// from that side's present state: the user's latest pick there and what
// became of it (TSidePick, kept by the window's handlers), and what holds
// now (TSideNow, read from the side's sound component at each look, at the
// window's pace).  The box is a view of the two: no sequence of events can
// leave words that the state no longer supports.
//
// The table, for a side:
// - the latest pick goes on in the background: "<pick> is picked: it takes
//   effect as soon as the device answers." (the words of a pick it
//   replaced go with it);
// - the latest pick took effect, nothing failed: nothing;
// - the latest pick failed: what failed, then what the window went back to
//   as it is now: "Back to <it>." (in effect at once), "..., which has
//   opened." (in effect since), "..., which is tried again until it opens."
//   (awaited), "..., which cannot be opened either." (given up); a device
//   gone back to that another device stands in for says which;
// - the device awaited did not come and another was opened in its place:
//   what was said of it, then "The window uses <device> in its place."
//   while that holds; once the device awaited is the one in effect, as if
//   it had come in time;
// - a failure with no pick behind it (an open the window made itself,
//   with nothing to go back to): said while the side's stream does not run;
// - the device the side stands on went while in use (the server says it is
//   not there), whatever the pick's words: "\"Ext48\" is not there." and
//   what the side does meanwhile: nothing, until the device is back or for
//   the device wait ("The window plays nothing until it is back, or for
//   10 s: then the default output device plays in its place until it is
//   back."), then "The window uses \"Korvelt loop\" in its place until it
//   is back.".  Once it is back, the pick's words as before.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kv::app {

// The user's latest pick on a side, and what became of it.
struct TSidePick {
  // The pick as the box names it ("\"Ext48\"", "96000 Hz"); empty: none (a
  // report of an open the window made itself).
  std::string Picked;
  // The latest failure of that pick, in lines; empty: none.
  std::vector<std::string> Failure{};
  // What the window went back to after the failure ("\"Ext192\"",
  // "48000 Hz"); empty: nothing.
  std::string Back{};
  // That device as the device list names it; empty: a format (the side's
  // device stays).
  std::string BackDevice{};
  // What was gone back to was in effect at once.
  bool BackAtOnce = false;
  // The device awaited that did not come in time, another being opened in
  // its place, as the device list names it; empty: none.  What was said
  // of it, in lines.
  std::string Missing{};
  std::vector<std::string> MissingFailure{};
  // How the box names the device standing in for Missing, as last known
  // ("\"Loop48\""): when the report was made, or while it ran since.  The
  // box's words for it while the side's stream does not run, found without
  // listing the devices at the window's pace.
  std::string Place{};
};

// What holds now on a side.
struct TSideNow {
  // The latest pick goes on in the background (no answer yet).
  bool Pending = false;
  // The side's stream runs on a device.
  bool Open = false;
  // The side's device is tried again (awaited) until it opens.
  bool Retrying = false;
  // The device the stream runs on, as the device list names it; empty:
  // none, or not known.
  std::string InEffect;
  // How the box names the device that stands in for one not listed
  // ("\"Loop48\"", "the default output device").
  std::string Place;
  // The device the side stands on, as the server tells it: there (or not
  // known gone), missing (the stream runs on no device), or missing with
  // another device in its place (InEffect).
  enum class TStanding { There, Missing, InPlace };
  TStanding Standing = TStanding::There;
  // That device, as the device list names it.
  std::string Own;
  // The output's side (the input's: false).
  bool Output = true;
  // How long the side waits for a device missing before the default device
  // stands in for it, in milliseconds.
  uint32_t WaitMs = 10000;
};

// The box's lines for the side; none: the side has nothing to report.
std::vector<std::string> SideWords(const TSidePick& APick, const TSideNow& ANow);

// The lines, one a line ("\n" between), and back.
std::string JoinLines(const std::vector<std::string>& ALines);
std::vector<std::string> SplitLines(const std::string& AText);

}  // namespace kv::app
