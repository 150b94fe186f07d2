// The main window's handlers: user choices become property writes on the
// components; component events become label texts.  What a handler's
// device errors become is in frmMainReports.cpp.
#include "app/frmMain.h"

#include <cctype>
#include <bit>
#include <cmath>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "app/uFormat.h"
#include "app/uMaths.h"
#include "components/ALAudioMixer.h"
#include "components/ALPPMMeter.h"
#include "components/ALRandomGen.h"
#include "components/ALRealToAudio.h"
#include "components/ALSignalGen.h"
#include "components/SLBiQuadIir.h"
#include "components/SLFourier.h"
#include "components/SLNoiseStats.h"
#include "components/SLSnippetTrigger.h"
#include "devices/ALAudioIn.h"
#include "devices/ALAudioOut.h"
#include "devices/wave/WaveApi.h"

namespace kv::app {

namespace {

const QColor clGray(0x80, 0x80, 0x80);
const QColor clSilver(0xC0, 0xC0, 0xC0);
const QColor clRed(0xFF, 0x00, 0x00);
const QColor clYellow(0xFF, 0xFF, 0x00);

QString Q(const std::string& AUtf8) { return QString::fromStdString(AUtf8); }

constexpr uint32_t kRates[] = {44100, 48000, 96000, 192000};

int RateIndex(uint32_t ARate) {
  for (int i = 0; i < 4; ++i) {
    if (kRates[i] == ARate) return i;
  }
  return -1;
}

int BitsIndex(uint32_t ABits) { return ABits == 16 ? 0 : ABits == 24 ? 1 : -1; }

// The side's stream stands on the device its component is set to, which
// is missing or stood in for (the server says it is not there).
bool StandsOnMissing(const TALAudioDeviceBase& ADevice) {
  const TALStreamDevice d = ADevice.StreamDevice();
  return d.Open && d.Standing != dsOwn && !d.Own.empty() && d.Own == ADevice.DeviceName();
}

}  // namespace

// ------------------------------------------------------------------ create

namespace {

// Lists the devices of ASound and selects the device its stream uses (for
// the wave mapper, the device the mapper opens; the first entry when that is
// not known), then enables the component.
template <class TSound>
void FillDeviceList(TKvComboBox& AList, TSound& ASound, int& AIndexInEffect) {
  AList.clear();
  std::vector<std::string> names;
  ASound.Device().GetDeviceList(names);
  for (auto& n : names) AList.addItem(Q(n));
  if (!names.empty()) {
    const int32_t inEffect = ASound.Device().GetDeviceInEffect();
    const int index = inEffect >= 0 && size_t(inEffect) < names.size() ? int(inEffect) : 0;
    AList.setCurrentIndex(index);
    AIndexInEffect = index;
    ASound.SetEnabled(true);
  }
}

}  // namespace

void TfmMain::FillOutputDeviceList() { FillDeviceList(*lstAudioOutDevices, *ALAudioOut1, FOutputDeviceIndex); }

void TfmMain::FillInputDeviceList() { FillDeviceList(*lstAudioInDevices, *ALAudioIn1, FInputDeviceIndex); }

void TfmMain::FillEmptyDeviceLists() {
  const bool output = lstAudioOutDevices->count() == 0, input = lstAudioInDevices->count() == 0;
  std::string thrown;
  try {
    if (output) FillOutputDeviceList();
    if (input) FillInputDeviceList();
  } catch (const std::exception& e) {
    thrown = e.what();
  }
  const bool filled = (output && lstAudioOutDevices->count() > 0) || (input && lstAudioInDevices->count() > 0);
  if (lstAudioOutDevices->count() > 0 && lstAudioInDevices->count() > 0) FListTimer->stop();
  // What enabling a component reported, as at the window's start; while the
  // lists stay empty nothing was enabled, and errors noted meanwhile are
  // left to their own report.
  if (filled || !thrown.empty()) ReportHandlerErrors(thrown);
}

void TfmMain::FormCreate() {
  TakeDeviceErrors();
  FillOutputDeviceList();
  FillInputDeviceList();
  if (lstAudioOutDevices->count() == 0 || lstAudioInDevices->count() == 0) FListTimer->start();
  // Selections made here fire no handler: the formats already are 48000 Hz
  // and 16 bits.
  cbAudioGenSampleRate->setCurrentIndex(1);
  cbAudioGenBits->setCurrentIndex(0);
  cbAudioInSampleRate->setCurrentIndex(1);
  cbAudioInBits->setCurrentIndex(0);
  ApplySpectrumAxis();
  seAudioGenFreqChange();
  tbAudioOutLevelChange();
}

// ------------------------------------------------------------------ generator

void TfmMain::cbAudioGenSinusEnabledClick() { ALSignalGen1->SetEnabled(cbAudioGenSinusEnabled->isChecked()); }

void TfmMain::cbAudioGenRandomEnabledClick() { ALRandomGen1->SetEnabled(cbAudioGenRandomEnabled->isChecked()); }

void TfmMain::ApplyGeneratorFrequency() { ALSignalGen1->SetFrequency(static_cast<double>(seAudioGenFreq->value())); }

void TfmMain::seAudioGenFreqChange() {
  ApplyGeneratorFrequency();
  GeneratorFrequencyChanged();
  cbAudioGenSinusEnabled->setText(Q(FormatPattern("Activer générateur audio (%d Hz)", seAudioGenFreq->value())));
  cbAudioFilterEnabled->setText(Q(FormatPattern("Activer filtre réjecteur (%d Hz)", seAudioGenFreq->value())));
  cbAudioFilterAuto->setText(
      Q(FormatPattern("Filtre réjecteur centré sur fréquence générateur (%d Hz)", seAudioGenFreq->value())));
}

void TfmMain::tbAudioOutLevelChange() {
  ALSignalGen1->SetAmplitude(tbAudioOutLevel->Position());
  lblAudioOutLevel->SetCaption(Q(FormatPattern("%.1f dB", PositionToDbFS16(tbAudioOutLevel->Position()))));
}

void TfmMain::ShowGeneratorFormat() {
  cbAudioGenSampleRate->setCurrentIndex(RateIndex(ALSignalGen1->AudioFormat().GetSampleRate()));
  cbAudioGenBits->setCurrentIndex(BitsIndex(ALSignalGen1->AudioFormat().GetBits()));
}

// Both generator format handlers: the generators are stopped around the
// writes and started again, so the mixer (which restarts its output on a
// new format when its inputs start afresh) reopens the sound output in the
// new format.  A write or a device that fails is reported and the previous
// format is put back, so the lists show the format in effect; a device that
// has not answered in time keeps the new format while it is opened in the
// background, and goes back if that fails.
void TfmMain::ChangeGeneratorFormat(uint32_t AOld, uint32_t ANew, const std::string& AOldText,
                                    const std::string& ANewText, const std::function<void(uint32_t)>& AWrite) {
  TakeHandlerErrors(0);
  FOutputFallback = nullptr;
  EndPatience(0);  // this choice replaces the one the box waits for
  FPicks[0] = TSidePick{ANewText};
  // Writes AValue with the generators stopped around it; the first error
  // raised goes to AThrown.
  const auto cycle = [this, AWrite](uint32_t AValue, std::string& AThrown) {
    const bool tone = ALSignalGen1->Enabled();
    const bool noise = ALRandomGen1->Enabled();
    try {
      if (tone) ALSignalGen1->SetEnabled(false);
      if (noise) ALRandomGen1->SetEnabled(false);
      AWrite(AValue);
    } catch (const std::exception& e) {
      if (AThrown.empty()) AThrown = e.what();
    }
    try {
      if (noise) ALRandomGen1->SetEnabled(true);
      if (tone) ALSignalGen1->SetEnabled(true);
    } catch (const std::exception& e) {
      if (AThrown.empty()) AThrown = e.what();
    }
  };
  const TFallback back = [this, cycle, AOld, was = AOldText] {
    std::string ignored;
    cycle(AOld, ignored);
    ALAudioOut1->ForgetChoice();
    ShowGeneratorFormat();
    return TBack{was, {}, ALAudioOut1->IsOpen()};
  };
  std::string thrown;
  cycle(ANew, thrown);
  std::vector<TDeviceError> errors = TakeHandlerErrors(0);
  TBack fallback;
  if ((!thrown.empty() || !errors.empty()) && ANew != AOld) {
    fallback = back();
    TakeHandlerErrors(0);
  } else if ((ALAudioOut1->Opening() || StandsOnMissing(ALAudioOut1->Device())) && ANew != AOld) {
    // Goes on in the background, or on a device missing or stood in for
    // that may refuse the format once it is back: its way back is kept.
    FOutputFallback = back;
  }
  ShowGeneratorFormat();
  ReportErrors(thrown, std::move(errors), fallback, 0);
}

void TfmMain::cbAudioGenSampleRateChange() {
  const int index = cbAudioGenSampleRate->currentIndex();
  if (index < 0 || index > 3) return;
  const uint32_t old = ALSignalGen1->AudioFormat().GetSampleRate();
  ChangeGeneratorFormat(old, kRates[index], FormatPattern("%d Hz", old), FormatPattern("%d Hz", kRates[index]),
                        [this](uint32_t ARate) {
    ALSignalGen1->AudioFormat().SetSampleRate(ARate);
    ALRandomGen1->AudioFormat().SetSampleRate(ARate);
    ALAudioMixer1->AudioFormat().SetSampleRate(ARate);
  });
}

void TfmMain::cbAudioGenBitsChange() {
  const int index = cbAudioGenBits->currentIndex();
  if (index < 0 || index > 1) return;
  const uint32_t old = ALSignalGen1->AudioFormat().GetBits();
  const uint32_t bits = index == 0 ? 16 : 24;
  ChangeGeneratorFormat(old, bits, FormatPattern("%d bits", old), FormatPattern("%d bits", bits),
                        [this](uint32_t ABits) {
    ALSignalGen1->AudioFormat().SetBits(ABits);
    ALAudioMixer1->AudioFormat().SetBits(ABits);
    ALRandomGen1->AudioFormat().SetBits(ABits);
  });
}

// ------------------------------------------------------------------ filters, display

void TfmMain::cbAudioFilterEnabledClick() {
  for (TSLBiQuadIir* f : {SLBiQuadIir1_L, SLBiQuadIir2_L, SLBiQuadIir1_R, SLBiQuadIir2_R}) {
    f->SetEnabled(cbAudioFilterEnabled->isChecked());
  }
}

void TfmMain::rbScopeVertAxisLinClick() {
  if (rbScopeVertAxisLog->isChecked()) {
    SLScope1->YAxis().ScaleMode = smLogarithmic;
  } else if (rbScopeVertAxisLin->isChecked()) {
    SLScope1->YAxis().ScaleMode = smLinear;
  } else {
    return;
  }
  SLScope1->update();
}

double TfmMain::SpectrumToneScale() const {
  if (!SLFourier1) return 256.0;
  const int32_t order = SLFourier1->Order();
  const TSLExtendedWindowType type = SLFourier1->WindowType();
  const uint32_t terms = SLFourier1->NumberTerms();
  const double alpha = SLFourier1->Alpha();
  // The figure depends on these settings alone: it is computed again only
  // when one of them changed (alpha compared bit for bit).
  TToneScaleCache& c = FToneScale;
  if (c.Valid && c.Order == order && c.Type == type && c.Terms == terms &&
      std::bit_cast<uint64_t>(c.Alpha) == std::bit_cast<uint64_t>(alpha)) {
    return c.Value;
  }
  const size_t n = size_t(1) << order;
  std::vector<double> factors(n);
  std::vector<TOWRealComplex> kernel(n);
  double gain = 0.0;
  SLWindowCalculator::CalculateWindowForMult(false, type, int32_t(terms), alpha, factors.data(), order, gain,
                                             kernel.data());
  // An on-bin tone of peak amplitude A reads A * N/2 * mean(window); the
  // kernel's bin 0 is the mean of the factors.
  c.Value = static_cast<double>(n) / 2.0 * std::hypot(kernel[0].Real, kernel[0].Imaginary);
  c.Order = order;
  c.Type = type;
  c.Terms = terms;
  c.Alpha = alpha;
  c.Valid = true;
  return c.Value;
}

double TfmMain::InputFullScale() const { return cbAudioInBits->currentIndex() == 1 ? 8388608.0 : 32768.0; }

void TfmMain::ApplySpectrumAxis() {
  // The axis spans the same dBFS window at either input width.
  SLScope1->YAxis().Max = 32767.0 * (InputFullScale() / 32768.0);
  SLScope1->update();
}

void TfmMain::SLScope1YAxisCustomLabel(double ASampleValue, std::string& AAxisLabel) {
  // The spectrum is the unscaled transform of the windowed frame: the
  // magnitude of a tone is its amplitude times N/2 times the window's mean.
  const double amplitude = ASampleValue / SpectrumToneScale();
  switch (cbAudioInBits->currentIndex()) {
    case 0:
      AAxisLabel = FormatFixed(SampleToDbFS16(amplitude), 1);
      break;
    case 1:
      AAxisLabel = FormatFixed(SampleToDbFS24(amplitude), 1);
      break;
    default:
      break;
  }
}

void TfmMain::lblClipClick() { lblClip->SetColors(clSilver, clGray); }

void TfmMain::ALPPMMeter1ValueChange(int, double AValue, double, double AMax) {
  if (std::isnan(AValue) || std::isnan(AMax)) return;
  // Any overload latches: a rounded level at or above the rounded maximum.
  if (std::llrint(AValue) >= std::llrint(AMax)) lblClip->SetColors(clYellow, clRed);
}

void TfmMain::ALPPMMeter2ValueChange(int, double, double, double) {}

void TfmMain::SLNoiseStats1BinMaskOpportunity(const TSLHarmonicBinResults&, bool&) {}

// ------------------------------------------------------------------ devices, input format

void TfmMain::SelectOutputDevice(const std::string& AName) {
  const std::string old = ALAudioOut1->Device().DeviceName();
  try {
    ALAudioOut1->SetEnabled(false);
    ALAudioOut1->Device().SetDeviceName(AName);
    ALAudioOut1->SetEnabled(true);
  } catch (const std::exception&) {
    ALAudioOut1->Device().SetDeviceName(old);
    throw;
  }
}

void TfmMain::SelectInputDevice(const std::string& AName) {
  const std::string old = ALAudioIn1->Device().DeviceName();
  try {
    ALAudioIn1->SetEnabled(false);
    ALAudioIn1->Device().SetDeviceName(AName);
    ALAudioIn1->SetEnabled(true);
  } catch (const std::exception&) {
    ALAudioIn1->Device().SetDeviceName(old);
    throw;
  }
}

namespace {

// The list entry that names the device AName; AIndex (the entry in effect
// as the pick was made) for a name the list does not hold ("Default").
int EntryIndex(const TKvComboBox& AList, int AIndex, const std::string& AName) {
  const int found = AList.findText(Q(AName));
  return found >= 0 ? found : AIndex;
}

// The list entry AIndex as the list shows it (AName when it has none).
std::string EntryName(const TKvComboBox& AList, int AIndex, const std::string& AName) {
  const std::string shown = AIndex >= 0 ? AList.itemText(AIndex).toStdString() : std::string();
  return shown.empty() ? AName : shown;
}

// Puts the device AName back into ASound and opens it again, unless it is
// not listed: then nothing is opened in its place; a device that does not
// open is awaited (AwaitDevice), taken as soon as it comes.
template <class TSound>
void ReopenDevice(TSound& ASound, const std::string& AName, int AAttempts) {
  ASound.Device().SetDeviceName(AName);
  if (ASound.Device().GetDeviceChoice().AsPicked()) {
    for (int attempt = 0; attempt < AAttempts; ++attempt) {
      try {
        ASound.SetEnabled(false);
        ASound.SetEnabled(true);
        break;
      } catch (const std::exception&) {
      }
    }
  }
  // Going back is the window's choice: what becomes of it is said here.
  ASound.AwaitDevice(true);
}

// The device a side stands on, which a pick refused goes back to: the
// device its component is set to, or the device that runs in its place
// when that one is not listed (it stood in for it; "Default", which any
// letter case spells, is the default device whatever it opens).
template <class TSound>
std::string StoodOn(TSound& ASound, bool AOpen) {
  const std::string name = ASound.Device().DeviceName();
  const std::string used = AOpen ? ASound.Device().InEffect() : std::string();
  std::string upper = name;
  for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  return used.empty() || upper == "DEFAULT" ? name : used;
}

// A device picked that opened as another one: its name matched no listed
// device (it went between the listing and the pick), and the device the
// name falls back to (the default) opened in its place.  Not a device the
// side's stream stood on, missing or stood in for, picked again: the stream
// stands on it as it stood.
template <class TSound>
bool OpenedInPlace(TSound& ASound, const std::string& AName, bool AOpen) {
  if (!AOpen || StandsOnMissing(ASound.Device())) return false;
  const std::string used = ASound.Device().InEffect();
  if (!used.empty()) return used != AName;
  return !ASound.Device().GetDeviceChoice(false).AsPicked();
}

}  // namespace

// What the box says of a device picked that the devices listed lack: why
// the list lacks it (ANote, "no sound server answered"), else that it is
// not there.
static std::string NotListedWords(const std::string& AName, const std::string& ANote) {
  return "Cannot open \"" + AName + "\": " + (ANote.empty() ? std::string("no such device") : ANote) + ".";
}

TfmMain::TFallback TfmMain::MakeOutputDeviceFallback(const std::string& AName, int AIndex) {
  return [this, AName, AIndex] {
    // The first reopen after a failed open may meet the dead handle's
    // failed reset, the next one opens.
    ReopenDevice(*ALAudioOut1, AName, 2);
    const int index = EntryIndex(*lstAudioOutDevices, AIndex, AName);
    lstAudioOutDevices->setCurrentIndex(index);
    FOutputDeviceIndex = index;
    const std::string shown = EntryName(*lstAudioOutDevices, index, AName);
    return TBack{"\"" + shown + "\"", shown, ALAudioOut1->IsOpen()};
  };
}

TfmMain::TFallback TfmMain::MakeInputDeviceFallback(const std::string& AName, int AIndex) {
  return [this, AName, AIndex] {
    ReopenDevice(*ALAudioIn1, AName, 1);
    const int index = EntryIndex(*lstAudioInDevices, AIndex, AName);
    lstAudioInDevices->setCurrentIndex(index);
    FInputDeviceIndex = index;
    const std::string shown = EntryName(*lstAudioInDevices, index, AName);
    return TBack{"\"" + shown + "\"", shown, ALAudioIn1->IsCapturing()};
  };
}

// Both device lists: the device picked is opened; when it cannot be, the
// box says why and the window goes back to the device in effect before
// (saying so); when it has not answered in time, it is opened in the
// background and the list shows it meanwhile.
void TfmMain::lstAudioOutDevicesChange() {
  const int index = lstAudioOutDevices->currentIndex();
  if (index < 0) return;
  TakeHandlerErrors(0);
  const TFallback back = MakeOutputDeviceFallback(StoodOn(*ALAudioOut1, ALAudioOut1->IsOpen()), FOutputDeviceIndex);
  FOutputFallback = nullptr;
  EndPatience(0);  // this choice replaces the one the box waits for
  const std::string name = lstAudioOutDevices->itemText(index).toStdString();
  FPicks[0] = TSidePick{"\"" + name + "\""};
  std::string thrown;
  try {
    SelectOutputDevice(name);
    FOutputDeviceIndex = index;
  } catch (const std::exception& e) {
    thrown = e.what();
  }
  OutputDeviceChanged();
  std::vector<TDeviceError> errors = TakeHandlerErrors(0);
  TBack fallback;
  if (!thrown.empty()) {
    fallback = back();
    TakeHandlerErrors(0);
  } else if (ALAudioOut1->Opening()) {
    FOutputFallback = back;
  } else if (OpenedInPlace(*ALAudioOut1, name, ALAudioOut1->IsOpen())) {
    thrown = NotListedWords(name, wave::waveOutGetListNote());
    fallback = back();
    TakeHandlerErrors(0);
  }
  ReportErrors(thrown, std::move(errors), fallback, 0);
}

void TfmMain::lstAudioInDevicesChange() {
  const int index = lstAudioInDevices->currentIndex();
  if (index < 0) return;
  TakeHandlerErrors(1);
  const TFallback back = MakeInputDeviceFallback(StoodOn(*ALAudioIn1, ALAudioIn1->IsCapturing()), FInputDeviceIndex);
  FInputFallback = nullptr;
  EndPatience(1);  // this choice replaces the one the box waits for
  const std::string name = lstAudioInDevices->itemText(index).toStdString();
  FPicks[1] = TSidePick{"\"" + name + "\""};
  std::string thrown;
  SLSnippetTrigger1->SetEnabled(false);
  SLSnippetTrigger2->SetEnabled(false);
  try {
    SelectInputDevice(name);
    FInputDeviceIndex = index;
  } catch (const std::exception& e) {
    thrown = e.what();
  }
  InputDeviceChanged();
  std::vector<TDeviceError> errors = TakeHandlerErrors(1);
  TBack fallback;
  if (!thrown.empty()) {
    fallback = back();
    TakeHandlerErrors(1);
  } else if (ALAudioIn1->Opening()) {
    FInputFallback = back;
  } else if (OpenedInPlace(*ALAudioIn1, name, ALAudioIn1->IsCapturing())) {
    thrown = NotListedWords(name, wave::waveInGetListNote());
    fallback = back();
    TakeHandlerErrors(1);
  }
  SLSnippetTrigger1->SetEnabled(true);
  SLSnippetTrigger2->SetEnabled(true);
  ReportErrors(thrown, std::move(errors), fallback, 1);
}

void TfmMain::ShowInputFormat() {
  cbAudioInSampleRate->setCurrentIndex(RateIndex(ALAudioIn1->AudioFormat().GetSampleRate()));
  cbAudioInBits->setCurrentIndex(BitsIndex(ALAudioIn1->AudioFormat().GetBits()));
  ApplySpectrumAxis();
}

namespace {

// The statistics' frame grows with the capture rate so that a bin stays
// about 47 Hz wide: with 1024 points at 96 or 192 kHz the widened region of
// the second harmonic of a 1 kHz tone (its bin +-3, widened by the window
// kernel's +-6 bins) would reach into the fundamental's and THD would read
// the fundamental itself.  At 44.1 kHz the frame has 2048 points (21.5 Hz
// bins): the generator's 16-bit tone repeats every 441 samples there, so its
// truncation error lies on lines every 100 Hz.  The harmonics' regions span
// +-9 bins: with 1024 points (43 Hz bins, +-390 Hz) they would take in
// enough of those lines to read SNR up to 2 dB and THD up to 3 dB above what
// the signal holds; at 2048 points (+-190 Hz) the excess is under 1 and 2 dB.
int32_t StatsOrderForRate(uint32_t ARate) {
  return ARate >= 176400 ? 12 : ARate >= 88200 ? 11 : ARate == 44100 ? 11 : 10;
}

}  // namespace

// Both input format handlers: capture is switched off, the format written,
// and capture switched on again whatever its state was.  A write or a
// device that fails is reported; when capture does not start in the new
// format the previous one is put back and capture restarted in it, so the
// lists show the format in effect; a device that has not answered in time
// keeps the new format while it is opened in the background, and goes back
// if that fails.  An empty ANew writes nothing.
void TfmMain::ChangeInputFormat(uint32_t AOld, std::optional<uint32_t> ANew, const std::string& AOldText,
                                const std::string& ANewText, const std::function<void(uint32_t)>& AWrite) {
  TakeHandlerErrors(1);
  FInputFallback = nullptr;
  EndPatience(1);  // this choice replaces the one the box waits for
  FPicks[1] = TSidePick{ANewText};
  const auto cycle = [this, AWrite](std::optional<uint32_t> AValue, std::string& AThrown) {
    try {
      ALAudioIn1->SetEnabled(false);
    } catch (const std::exception& e) {
      if (AThrown.empty()) AThrown = e.what();
    }
    try {
      if (AValue) AWrite(*AValue);
    } catch (const std::exception& e) {
      if (AThrown.empty()) AThrown = e.what();
    }
    try {
      ALAudioIn1->SetEnabled(true);
    } catch (const std::exception& e) {
      if (AThrown.empty()) AThrown = e.what();
      return false;
    }
    return true;
  };
  const TFallback back = [this, cycle, AOld, was = AOldText] {
    std::string ignored;
    cycle(AOld, ignored);
    ALAudioIn1->ForgetChoice();
    ShowInputFormat();
    return TBack{was, {}, ALAudioIn1->IsCapturing()};
  };
  std::string thrown;
  const bool started = cycle(ANew, thrown);
  std::vector<TDeviceError> errors = TakeHandlerErrors(1);
  TBack fallback;
  const bool changed = ANew.value_or(AOld) != AOld;
  if (!started && changed) {
    fallback = back();
    TakeHandlerErrors(1);
  } else if ((ALAudioIn1->Opening() || StandsOnMissing(ALAudioIn1->Device())) && changed) {
    // Goes on in the background, or on a device missing or stood in for
    // that may refuse the format once it is back: its way back is kept.
    FInputFallback = back;
  }
  ShowInputFormat();
  ReportErrors(thrown, std::move(errors), fallback, 1);
}

void TfmMain::cbAudioInSampleRateChange() {
  const int index = cbAudioInSampleRate->currentIndex();
  std::optional<uint32_t> rate;  // none for any other index
  if (index >= 0 && index <= 3) rate = kRates[index];
  const uint32_t old = ALAudioIn1->AudioFormat().GetSampleRate();
  ChangeInputFormat(old, rate, FormatPattern("%d Hz", old), rate ? FormatPattern("%d Hz", *rate) : std::string(),
                    [this](uint32_t ARate) {
    ALAudioIn1->AudioFormat().SetSampleRate(ARate);
    ALRealToAudio1->AudioFormat().SetSampleRate(ARate);
    SLNoiseStats1->SetOrder(StatsOrderForRate(ARate));
    SLNoiseStats2->SetOrder(StatsOrderForRate(ARate));
  });
}

void TfmMain::cbAudioInBitsChange() {
  const int index = cbAudioInBits->currentIndex();
  std::optional<uint32_t> bits;  // none for any other index
  if (index == 0 || index == 1) bits = index == 1 ? 24 : 16;
  const uint32_t old = ALAudioIn1->AudioFormat().GetBits();
  ChangeInputFormat(old, bits, FormatPattern("%d bits", old), bits ? FormatPattern("%d bits", *bits) : std::string(),
                    [this](uint32_t ABits) {
    const double top = ABits == 24 ? 8388607.0 : 32767.0;
    ALAudioIn1->AudioFormat().SetBits(ABits);
    ALRealToAudio1->AudioFormat().SetBits(ABits);
    SLNoiseStats1->SetMaxDataVal(top);
    SLNoiseStats1->SetMinDataVal(-top);
    SLNoiseStats2->SetMaxDataVal(top);
    SLNoiseStats2->SetMinDataVal(-top);
  });
}

}  // namespace kv::app
