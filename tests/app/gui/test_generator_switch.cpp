// The generator check boxes on the running stream, on the in-process
// loopback: after every click, what the output device plays (the loopback's
// record of played frames) holds what the boxes say (the tone, the noise,
// both, or digital silence) from half a second of played sound on, in every
// order of clicks, quick repeated clicks included.  The half second counts
// from the click's return (its handler returns once the generator runs, or
// has stopped): on a loaded machine the start itself may take a while, and
// the device plays on meanwhile.  What the output held in flight at that
// moment plays first, however much it was: a producer that answered late on
// a loaded machine leaves the output above its level for a while (every
// block asked for is played), and the click is heard behind those blocks.
#include "generator_switch_support.h"

#include <QImage>

#include <cstdint>
#include <string>
#include <vector>

#include "devices/ALAudioOut.h"
#include "temp_dir_support.h"

namespace kvtest {
namespace {

// Half a second at 48000 Hz: what the output holds in flight plays before a
// click is heard, its 300 ms prefill's 15 blocks of 1024 frames and at most
// the 4 blocks more that it keeps before it drops blocks, and a block at
// the device: 20480 frames.
constexpr size_t kHeardWithin = 24000;

class GeneratorSwitch : public WindowOnLoopback, public ::testing::WithParamInterface<TSwitchOrder> {};

}  // namespace

TEST_P(GeneratorSwitch, WhatPlaysFollowsTheBoxes) {
  CreateForm();
  ASSERT_TRUE(Errors.empty()) << Errors.front();
  ASSERT_TRUE(WaitFundamental(kToneDb));
  for (const TClick& click : GetParam().Clicks) {
    // What plays from the last click on.
    SCOPED_TRACE(ClickQuickly(*Form, click));
    const int64_t inFlight = Form->ALAudioOut1->FramesInFlight();
    Loop->ClearPlayed(0);
    const size_t heard = HeardWithin(inFlight, kHeardWithin);
    constexpr int kStretches = 3;
    const size_t needed = (heard + kStretches * kGenSoundStretch) * 4;
    ProcessEventsUntil([&] { return Loop->Played(0).size() >= needed; }, 15000);
    const std::vector<double> played = LeftOf16BitStereo(Loop->Played(0));
    EXPECT_EQ(GenSoundMismatch(played, heard, kStretches, click.Expected), "")
        << played.size() << " frames played since the click; " << inFlight << " in flight at its return (level "
        << Form->ALAudioOut1->PacingLevel() << ")";
    // Both channels play the same.
    const std::vector<uint8_t> bytes = Loop->Played(0);
    size_t differ = 0;
    for (size_t i = 0; i + 3 < bytes.size(); i += 4) differ += bytes[i] != bytes[i + 2] || bytes[i + 1] != bytes[i + 3];
    EXPECT_EQ(differ, 0u);
  }
  // The window as the clicks left it.
  const TTempDir dir("kvtest-generator-switch");
  const QString shot = QString::fromStdString(dir.File("generator-switch.png"));
  ASSERT_TRUE(Form->grab().save(shot));
  EXPECT_FALSE(QImage(shot).isNull());
}

INSTANTIATE_TEST_SUITE_P(Orders, GeneratorSwitch, ::testing::ValuesIn(SwitchOrders()),
                         [](const ::testing::TestParamInfo<TSwitchOrder>& i) { return std::string(i.param.Name); });

}  // namespace kvtest
