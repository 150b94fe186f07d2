// The generator check boxes on the running stream, on the in-process
// loopback: after every click, what the output device plays (the loopback's
// record of played frames) holds what the boxes say (the tone, the noise,
// both, or digital silence) from half a second of played sound on, in every
// order of clicks, quick repeated clicks included.  The half second counts
// from the click's return (its handler returns once the generator runs, or
// has stopped): on a loaded machine the start itself may take a while, and
// the device plays on meanwhile.
#include "window_test_support.h"

#include <stdlib.h>

#include <QImage>

#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <string>
#include <system_error>
#include <vector>

namespace kvtest {
namespace {

const double kToneDb = 20.0 * std::log10(4095.0 / 32767.0);

// Half a second at 48000 Hz: what the output holds in flight plays before a
// click is heard, its 300 ms prefill's 15 blocks of 1024 frames and at most
// the 4 blocks more that it keeps before it drops blocks, and a block at
// the device: 20480 frames.
constexpr size_t kHeardWithin = 24000;

enum TBox { bTone, bNoise };

struct TClick {
  TBox Box;
  int Times;            // clicks in quick succession (the box toggles each time)
  TGenSound Expected;   // what plays afterwards
};

struct SwitchCase {
  const char* Name;
  std::vector<TClick> Clicks;
};

std::ostream& operator<<(std::ostream& o, const SwitchCase& c) { return o << c.Name; }

class GeneratorSwitch : public WindowOnLoopback, public ::testing::WithParamInterface<SwitchCase> {
protected:
  QCheckBox* Box(TBox ABox) const { return ABox == bTone ? Form->cbAudioGenSinusEnabled : Form->cbAudioGenRandomEnabled; }
};

// A fresh directory of this test's own, removed at the end (kept when
// KV_KEEP_TEST_DIRS is set, to look at what was written).
class TestDir {
public:
  TestDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kv-generator-switch-XXXXXX").string();
    if (mkdtemp(pattern.data())) Path = pattern;
  }
  ~TestDir() {
    if (Path.empty() || std::getenv("KV_KEEP_TEST_DIRS")) return;
    std::error_code ignored;
    std::filesystem::remove_all(Path, ignored);
  }
  std::filesystem::path Path;
};

}  // namespace

TEST_P(GeneratorSwitch, WhatPlaysFollowsTheBoxes) {
  CreateForm();
  ASSERT_TRUE(Errors.empty()) << Errors.front();
  ASSERT_TRUE(WaitFundamental(kToneDb));
  for (const TClick& click : GetParam().Clicks) {
    QCheckBox* box = Box(click.Box);
    for (int i = 0; i + 1 < click.Times; ++i) {
      box->click();
      ProcessEventsFor(i % 3 * 15);
    }
    const std::string what = std::string(click.Box == bTone ? "tone" : "noise") + " box " +
                             (box->isChecked() ? "unticked" : "ticked") + " (" + std::to_string(click.Times) +
                             " clicks), expecting " + GenSoundName(click.Expected);
    SCOPED_TRACE(what);
    // What plays from the last click on.
    box->click();
    Loop->ClearPlayed(0);
    constexpr int kStretches = 3;
    const size_t needed = (kHeardWithin + kStretches * kGenSoundStretch) * 4;
    ProcessEventsUntil([&] { return Loop->Played(0).size() >= needed; }, 15000);
    const std::vector<double> played = LeftOf16BitStereo(Loop->Played(0));
    EXPECT_EQ(GenSoundMismatch(played, kHeardWithin, kStretches, click.Expected), "")
        << played.size() << " frames played since the click";
    // Both channels play the same.
    const std::vector<uint8_t> bytes = Loop->Played(0);
    size_t differ = 0;
    for (size_t i = 0; i + 3 < bytes.size(); i += 4) differ += bytes[i] != bytes[i + 2] || bytes[i + 1] != bytes[i + 3];
    EXPECT_EQ(differ, 0u);
  }
  // The window as the clicks left it.
  TestDir dir;
  ASSERT_FALSE(dir.Path.empty());
  const QString shot = QString::fromStdString((dir.Path / "generator-switch.png").string());
  ASSERT_TRUE(Form->grab().save(shot));
  EXPECT_FALSE(QImage(shot).isNull());
  if (std::getenv("KV_KEEP_TEST_DIRS")) GTEST_LOG_(INFO) << "screenshot: " << shot.toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Orders, GeneratorSwitch,
    ::testing::Values(
        SwitchCase{"ToneOffThenOn",
                   {{bTone, 1, TGenSound::Silence}, {bTone, 1, TGenSound::Tone}}},
        SwitchCase{"NoiseOnToneOffNoiseOffToneOn",
                   {{bNoise, 1, TGenSound::ToneAndNoise},
                    {bTone, 1, TGenSound::Noise},
                    {bNoise, 1, TGenSound::Silence},
                    {bTone, 1, TGenSound::Tone}}},
        SwitchCase{"BothOffThenNoiseThenTone",
                   {{bTone, 1, TGenSound::Silence},
                    {bNoise, 1, TGenSound::Noise},
                    {bTone, 1, TGenSound::ToneAndNoise}}},
        SwitchCase{"QuickRepeatedClicks",
                   {{bTone, 8, TGenSound::Tone},
                    {bNoise, 5, TGenSound::ToneAndNoise},
                    {bTone, 5, TGenSound::Noise},
                    {bNoise, 3, TGenSound::Silence},
                    {bTone, 3, TGenSound::Tone}}}),
    [](const ::testing::TestParamInfo<SwitchCase>& i) { return std::string(i.param.Name); });

}  // namespace kvtest
