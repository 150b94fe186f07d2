// The window on the sound server at 192 kHz and 24 bits: a null sink running
// in that format (loaded for the test, beside the fixture's 48 kHz one) played
// into its own monitor gives the samples back unchanged, and the window,
// taken there through its own device and format handlers, reads what the
// captured tone truly holds.
#include "../gui/window_test_support.h"

#include <QComboBox>

#include <cstdio>
#include <cstdlib>

#include "components/SLNoiseStats.h"
#include "devices/ALAudioIn.h"

namespace kvtest {
namespace {

// Output of a shell command; empty when it fails.
std::string Run(const std::string& ACommand) {
  std::string out;
  FILE* p = popen((ACommand + " 2>/dev/null").c_str(), "r");
  if (!p) return out;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, p)) out += buffer;
  return pclose(p) == 0 ? out : std::string();
}

// A null sink of the sound server for the test's duration.
class TNullSink {
public:
  TNullSink(const std::string& AName, const std::string& ADescription, uint32_t ARate, const std::string& AFormat) {
    const std::string index =
        Run("pactl load-module module-null-sink sink_name=" + AName + " rate=" + std::to_string(ARate) + " format=" +
            AFormat + " channels=2 norewinds=1 sink_properties=device.description=\\\"" + ADescription + "\\\"");
    FModule = std::atoi(index.c_str());
    if (index.empty()) FModule = -1;
  }
  ~TNullSink() {
    if (FModule >= 0) Run("pactl unload-module " + std::to_string(FModule));
  }
  bool Loaded() const { return FModule >= 0; }

private:
  int FModule = -1;
};

int IndexOf(QComboBox* AList, const QString& AText) {
  for (int i = 0; i < AList->count(); ++i) {
    if (AList->itemText(i) == AText) return i;
  }
  return -1;
}

void ChooseEntry(QComboBox* ACombo, int AIndex) {
  ACombo->setCurrentIndex(AIndex);
  emit ACombo->activated(AIndex);
}

TEST(SoundServer, TheWindowReadsA192kHz24BitLoopTrue) {
  if (!std::getenv("PULSE_SERVER")) GTEST_SKIP() << "PULSE_SERVER is not set: no sound server fixture";
  const TNullSink sink("kvloop192", "Korvelt_loop_192k", 192000, "s24le");
  ASSERT_TRUE(sink.Loaded()) << "the 192 kHz null sink could not be loaded";
  std::vector<std::string> errors;
  auto form = std::make_unique<TfmMain>([&](const QString& AText) { errors.push_back(AText.toStdString()); });
  form->show();
  ASSERT_TRUE(errors.empty()) << errors.front();
  const int out = IndexOf(form->lstAudioOutDevices, "Korvelt_loop_192k");
  const int in = IndexOf(form->lstAudioInDevices, "Monitor of Korvelt_loop_192k");
  ASSERT_GE(out, 0);
  ASSERT_GE(in, 0);
  // The formats first: a null sink that is idle when a stream of another
  // rate arrives may switch itself to that rate (the server's alternate
  // rate), and would then resample the 192 kHz stream that follows.
  ChooseEntry(form->cbAudioGenSampleRate, 3);
  ChooseEntry(form->cbAudioGenBits, 1);
  ChooseEntry(form->cbAudioInSampleRate, 3);
  ChooseEntry(form->cbAudioInBits, 1);
  ChooseEntry(form->lstAudioOutDevices, out);
  ChooseEntry(form->lstAudioInDevices, in);
  ASSERT_TRUE(errors.empty()) << errors.front();
  ASSERT_EQ(form->ALAudioIn1->AudioFormat().GetSampleRate(), 192000u);
  ASSERT_EQ(form->ALAudioIn1->AudioFormat().GetBits(), 24u);
  EXPECT_EQ(form->SLNoiseStats1->Order(), 12);

  TBlockRecorder left;
  ASSERT_TRUE(form->ALChannelSplitter1->OutputPins()[0]->Connect(left.Pin()));
  EXPECT_EQ(SteadyTruthMismatch(*form, left, 192000, 24), "");
  const auto f = form->LastFigures(0);
  GTEST_LOG_(INFO) << "sound server, 192 kHz, 24 bits: fundamental " << f.Fundamental << ", SNR " << f.SNR
                   << ", THD " << f.THD << ", SINAD " << f.SINAD;
  left.Pin().DisconnectAll();
  form.reset();
  DrainMainThreadCalls();
}

}  // namespace
}  // namespace kvtest
