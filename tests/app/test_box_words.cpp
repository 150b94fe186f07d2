// The error box's words of a side, from that side's state: a table of what
// the user did last there and what became of it, against what holds now.
// Every row is a state a sequence of events can reach; the words are
// written out in full, as the box shows them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/uBoxWords.h"

namespace kvtest {
namespace {

using kv::app::SideWords;
using kv::app::TSideNow;
using kv::app::TSidePick;

const std::vector<std::string> kRefused = {"Can't open audio device. - 6 - 6",
                                           "Cannot open \"Ext96\": the device has not answered."};

TSidePick RefusedBackTo(const std::string& ADevice, bool AAtOnce) {
  TSidePick p{"\"Ext96\""};
  p.Failure = kRefused;
  p.Back = "\"" + ADevice + "\"";
  p.BackDevice = ADevice;
  p.BackAtOnce = AAtOnce;
  return p;
}

TSidePick RefusedFormat(bool AAtOnce) {
  TSidePick p{"96000 Hz"};
  p.Failure = {"Can't open audio device. - 32 - 20", "Cannot open \"Ext48\": format refused."};
  p.Back = "48000 Hz";
  p.BackAtOnce = AAtOnce;
  return p;
}

// The device gone back to did not come; "Loop48" stands in for it.
TSidePick Replaced() {
  TSidePick p = RefusedBackTo("Ext192", false);
  p.Missing = "Ext192";
  p.MissingFailure = {"Can't open audio device. - 6 - 6", "Cannot open \"Ext192\": no such device."};
  return p;
}

// A device lost while in use that did not come back; no pick behind it.
TSidePick LostReplaced() {
  TSidePick p;
  p.Missing = "Ext192";
  p.MissingFailure = {"Can't open audio device. - 6 - 6", "Cannot open \"Ext192\": no such device."};
  return p;
}

TSideNow Running(const std::string& ADevice) {
  TSideNow n;
  n.Open = true;
  n.InEffect = ADevice;
  n.Place = "\"" + ADevice + "\"";
  return n;
}
TSideNow Awaiting() {
  TSideNow n;
  n.Retrying = true;
  n.Place = "the default output device";
  return n;
}
TSideNow GivenUp() { return TSideNow{}; }
TSideNow PickPending(const TSideNow& ABefore) {
  TSideNow n = ABefore;
  n.Pending = true;
  return n;
}

struct WordsCase {
  const char* Name;
  TSidePick Pick;
  TSideNow Now;
  std::vector<std::string> Words;
};
std::ostream& operator<<(std::ostream& o, const WordsCase& c) { return o << c.Name; }

class BoxWords : public ::testing::TestWithParam<WordsCase> {};

TEST_P(BoxWords, AreWhatHoldsNow) { EXPECT_EQ(SideWords(GetParam().Pick, GetParam().Now), GetParam().Words); }

const std::vector<std::string> kBackAtOnce = {kRefused[0], kRefused[1], "Back to \"Ext48\"."};

INSTANTIATE_TEST_SUITE_P(
    Table, BoxWords,
    ::testing::Values(
        // Refused, and back at once on the device it stood on.
        WordsCase{"RefusedBackAtOnce", RefusedBackTo("Ext48", true), Running("Ext48"), kBackAtOnce},
        // ... then the server is killed: the device is tried again.
        WordsCase{"RefusedBackAtOnceThenKilled", RefusedBackTo("Ext48", true), Awaiting(),
                  {kRefused[0], kRefused[1], "Back to \"Ext48\", which is tried again until it opens."}},
        // ... and given up.
        WordsCase{"RefusedBackThenGivenUp", RefusedBackTo("Ext48", true), GivenUp(),
                  {kRefused[0], kRefused[1], "Back to \"Ext48\", which cannot be opened either."}},
        // Back to a device awaited, which has not come.
        WordsCase{"BackToAwaited", RefusedBackTo("Ext192", false), Awaiting(),
                  {kRefused[0], kRefused[1], "Back to \"Ext192\", which is tried again until it opens."}},
        // ... which came.
        WordsCase{"BackToAwaitedThatCame", RefusedBackTo("Ext192", false), Running("Ext192"),
                  {kRefused[0], kRefused[1], "Back to \"Ext192\", which has opened."}},
        // A device runs in the place of the one gone back to: never "has opened".
        WordsCase{"BackToADeviceAnotherStandsIn", RefusedBackTo("Ext192", false), Running("Loop48"),
                  {kRefused[0], kRefused[1], "Back to \"Ext192\"; the window uses \"Loop48\" in its place."}},
        // The device awaited did not come: another in its place.
        WordsCase{"AwaitedReplaced", Replaced(), Running("Loop48"),
                  {"Can't open audio device. - 6 - 6", "Cannot open \"Ext192\": no such device.",
                   "The window uses \"Loop48\" in its place."}},
        // ... which itself does not open yet.
        WordsCase{"AwaitedReplacedNotOpenYet", Replaced(), Awaiting(),
                  {"Can't open audio device. - 6 - 6", "Cannot open \"Ext192\": no such device.",
                   "The window uses the default output device in its place, which is tried again until it opens."}},
        // ... the device "found in its place" is the device awaited itself:
        // it came, nothing stands in for it.
        WordsCase{"AwaitedReplacedByItself", Replaced(), Running("Ext192"),
                  {kRefused[0], kRefused[1], "Back to \"Ext192\", which has opened."}},
        // A lost device with another in its place; then it is back.
        WordsCase{"LostReplaced", LostReplaced(), Running("Loop48"),
                  {"Can't open audio device. - 6 - 6", "Cannot open \"Ext192\": no such device.",
                   "The window uses \"Loop48\" in its place."}},
        WordsCase{"LostReplacedThenBack", LostReplaced(), Running("Ext192"), {}},
        // A format refused, back to the one before.
        WordsCase{"FormatRefusedBackAtOnce", RefusedFormat(true), Running("Ext48"),
                  {"Can't open audio device. - 32 - 20", "Cannot open \"Ext48\": format refused.",
                   "Back to 48000 Hz."}},
        WordsCase{"FormatRefusedBackAwaited", RefusedFormat(false), Awaiting(),
                  {"Can't open audio device. - 32 - 20", "Cannot open \"Ext48\": format refused.",
                   "Back to 48000 Hz, which is tried again until it opens."}},
        WordsCase{"FormatRefusedBackOpenedSince", RefusedFormat(false), Running("Ext48"),
                  {"Can't open audio device. - 32 - 20", "Cannot open \"Ext48\": format refused.",
                   "Back to 48000 Hz, which has opened."}},
        // The user's next pick: it replaced the side's record.  Pending:
        // the box says so, not the old words.
        WordsCase{"NextPickPending", TSidePick{"\"Ext48\""}, PickPending(Running("Loop48")),
                  {"\"Ext48\" is picked: it takes effect as soon as the device answers."}},
        WordsCase{"NextFormatPickPending", TSidePick{"96000 Hz"}, PickPending(Awaiting()),
                  {"96000 Hz is picked: it takes effect as soon as the device answers."}},
        // ... in effect: nothing.
        WordsCase{"NextPickInEffect", TSidePick{"\"Ext48\""}, Running("Ext48"), {}},
        // ... refused: its own report (the first rows).
        // A failure of an open the window made itself, nothing to go back
        // to: said while nothing runs, gone once the side runs.
        WordsCase{"WindowsOwnOpenFailed", TSidePick{{}, {"Can't open audio device. - 6 - 6"}}, Awaiting(),
                  {"Can't open audio device. - 6 - 6"}},
        WordsCase{"WindowsOwnOpenFailedThenOpened", TSidePick{{}, {"Can't open audio device. - 6 - 6"}},
                  Running("Loop48"), {}},
        // Pending means the user's pick: a pick of none (the window's
        // own) says its failure.
        WordsCase{"NothingPickedNothingSaid", TSidePick{}, PickPending(Running("Loop48")), {}}),
    [](const ::testing::TestParamInfo<WordsCase>& AInfo) { return std::string(AInfo.param.Name); });

}  // namespace
}  // namespace kvtest
