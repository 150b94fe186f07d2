#include "app/frmMain.h"

#include "app/uFormat.h"
#include "app/uMaths.h"
#include "platform/LockComponent.h"

namespace kv::app {

void TfmMain::CreateComponents() {
  FComponents.reset(new TLockComponent(nullptr));
  FComponents->AfterConstruction();
}

void TfmMain::DestroyComponents() { FComponents.reset(); }

void TfmMain::FormCreate() {
  for (TKvComboBox* c : {cbAudioGenSampleRate, cbAudioInSampleRate}) c->setCurrentIndex(1);
  for (TKvComboBox* c : {cbAudioGenBits, cbAudioInBits}) c->setCurrentIndex(0);
  seAudioGenFreqChange();
  tbAudioOutLevelChange();
}

void TfmMain::cbAudioGenSinusEnabledClick() {}
void TfmMain::cbAudioGenRandomEnabledClick() {}
void TfmMain::cbAudioFilterEnabledClick() {}
void TfmMain::seAudioGenFreqChange() {
  const int f = seAudioGenFreq->value();
  cbAudioGenSinusEnabled->setText(QString::fromStdString(FormatPattern("Activer générateur audio (%d Hz)", f)));
  cbAudioFilterEnabled->setText(QString::fromStdString(FormatPattern("Activer filtre réjecteur (%d Hz)", f)));
  cbAudioFilterAuto->setText(
      QString::fromStdString(FormatPattern("Filtre réjecteur centré sur fréquence générateur (%d Hz)", f)));
}
void TfmMain::tbAudioOutLevelChange() {
  lblAudioOutLevel->SetCaption(
      QString::fromStdString(FormatPattern("%.1f dB", PositionToDbFS16(tbAudioOutLevel->Position()))));
}
void TfmMain::cbAudioGenSampleRateChange() {}
void TfmMain::cbAudioGenBitsChange() {}
void TfmMain::cbAudioInSampleRateChange() {}
void TfmMain::cbAudioInBitsChange() {}
void TfmMain::lstAudioOutDevicesChange() {}
void TfmMain::lstAudioInDevicesChange() {}
void TfmMain::rbScopeVertAxisLinClick() {}
void TfmMain::lblClipClick() {}
void TfmMain::SLScope1YAxisCustomLabel(double, std::string&) {}
void TfmMain::ALPPMMeter1ValueChange(int, double, double, double) {}
void TfmMain::ALPPMMeter2ValueChange(int, double, double, double) {}
void TfmMain::SLNoiseStats1FrequencyResult(double, double) {}
void TfmMain::SLNoiseStats1StatsAvailable(TSLNoiseStatResults&) {}
void TfmMain::SLNoiseStats2StatsAvailable(TSLNoiseStatResults&) {}
void TfmMain::SLNoiseStats1BinMaskOpportunity(TSLHarmonicBinResults&, bool&) {}
double TfmMain::SpectrumToneScale() const { return 256.0; }
double TfmMain::InputFullScale() const { return 32768.0; }

}  // namespace kv::app
