#include "app/uBoxWords.h"

namespace kv::app {

namespace {

// How a device or format the window uses stands now, after its words.
std::string Standing(const std::string& AWhat, const TSideNow& ANow, bool AAtOnce) {
  if (ANow.Open) return AAtOnce ? AWhat + "." : AWhat + ", which has opened.";
  if (ANow.Retrying) return AWhat + ", which is tried again until it opens.";
  return AWhat + ", which cannot be opened either.";
}

}  // namespace

std::vector<std::string> SideWords(const TSidePick& APick, const TSideNow& ANow) {
  if (ANow.Pending && !APick.Picked.empty())
    return {APick.Picked + " is picked: it takes effect as soon as the device answers."};
  // The device the side stands on went while in use.
  if (ANow.Standing == TSideNow::TStanding::Missing) {
    const uint32_t seconds = (ANow.WaitMs + 999) / 1000;
    const std::string does = ANow.Output ? "plays" : "records";
    return {"\"" + ANow.Own + "\" is not there.",
            "The window " + does + " nothing until it is back, or for " + std::to_string(seconds) + " s: then the default " +
                (ANow.Output ? "output" : "input") + " device " + does + " in its place until it is back."};
  }
  if (ANow.Standing == TSideNow::TStanding::InPlace)
    return {"\"" + ANow.Own + "\" is not there.",
            "The window uses \"" + ANow.InEffect + "\" in its place until it is back."};
  // The device awaited did not come: another stands in for it, until the
  // device awaited is the one in effect.
  if (!APick.Missing.empty() && !(ANow.Open && ANow.InEffect == APick.Missing)) {
    std::vector<std::string> lines = APick.MissingFailure;
    lines.push_back(Standing("The window uses " + ANow.Place + " in its place", ANow, true));
    return lines;
  }
  if (APick.Failure.empty()) return {};
  // A failure with nothing to go back to holds while nothing runs.
  if (APick.Back.empty()) return ANow.Open ? std::vector<std::string>{} : APick.Failure;
  std::vector<std::string> lines = APick.Failure;
  const std::string back = "Back to " + APick.Back;
  if (!APick.BackDevice.empty() && ANow.Open && !ANow.InEffect.empty() && ANow.InEffect != APick.BackDevice)
    lines.push_back(back + "; the window uses " + ANow.Place + " in its place.");
  else
    lines.push_back(Standing(back, ANow, APick.BackAtOnce));
  return lines;
}

std::string JoinLines(const std::vector<std::string>& ALines) {
  std::string all;
  for (const std::string& line : ALines) all += (all.empty() ? "" : "\n") + line;
  return all;
}

std::vector<std::string> SplitLines(const std::string& AText) {
  std::vector<std::string> lines;
  for (size_t start = 0;;) {
    const size_t end = AText.find('\n', start);
    lines.push_back(AText.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return lines;
    start = end + 1;
  }
}

}  // namespace kv::app
