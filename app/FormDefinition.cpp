// The window's stored definition as construction code: every processing
// component in stored order with its stored values, then the pin links in
// each source's delivery order, then the start hooks (end of loading).
#include "app/frmMain.h"

#include "components/ALAudioMixer.h"
#include "components/ALChannelSplitter.h"
#include "components/ALPPMMeter.h"
#include "components/ALRandomGen.h"
#include "components/ALRealToAudio.h"
#include "components/ALSignalGen.h"
#include "components/SLBiQuadIir.h"
#include "components/SLFourier.h"
#include "components/SLNoiseStats.h"
#include "app/HighPassSections.h"
#include "components/SLSnippetTrigger.h"
#include "devices/ALAudioIn.h"
#include "devices/ALAudioOut.h"
#include "devices/wave/WaveApi.h"
#include "platform/LockComponent.h"

namespace kv::app {

namespace {


template <class T>
T* Make(TLockComponent& AOwner, const char* AName) {
  T* c = NewOwnedComponent<T>(AOwner);
  c->SetName(AName);
  return c;
}

void Link(TOWPin& ASource, TOWPin& ASink) {
  if (!ASource.Connect(ASink)) {
    throw std::logic_error("Cannot link " + ASource.FullName() + " to " + ASink.FullName());
  }
}

TOWPin& PinAt(TOWPinList& AList, size_t AIndex) {
  TOWPin* p = AList[AIndex];
  if (!p) throw std::logic_error("Missing pin " + std::to_string(AIndex));
  return *p;
}

}  // namespace

void TfmMain::CreateComponents() {
  FComponents.reset(new TLockComponent(nullptr));
  FComponents->AfterConstruction();
  FComponents->SetName("fmMain");
  TLockComponent& owner = *FComponents;
  owner.BeginLoading();

  // 1..19, each with its stored values and handlers.
  ALSignalGen1 = Make<TALSignalGen>(owner, "ALSignalGen1");
  ALSignalGen1->AudioFormat().SetSampleRate(48000);
  ALSignalGen1->SetAmplitude(4095);
  ALSignalGen1->SetFrequency(1000.0);

  ALAudioOut1 = Make<TALAudioOut>(owner, "ALAudioOut1");
  ALAudioOut1->SetEnabled(false);
  // The output paces the generation road from its device's clock (the
  // generators and the mixer follow its pumps): over a long run the latency
  // stays at the prefill whatever the device's clock, with no block dropped.
  ALAudioOut1->MasterPumping().SetEnabled(true);

  ALAudioIn1 = Make<TALAudioIn>(owner, "ALAudioIn1");
  ALAudioIn1->AudioFormat().SetSampleRate(48000);

  ALRandomGen1 = Make<TALRandomGen>(owner, "ALRandomGen1");
  ALRandomGen1->SetEnabled(false);
  ALRandomGen1->AudioFormat().SetSampleRate(48000);

  ALAudioMixer1 = Make<TALAudioMixer>(owner, "ALAudioMixer1");
  ALAudioMixer1->AudioFormat().SetSampleRate(48000);
  ALAudioMixer1->Channels().Add();
  ALAudioMixer1->Channels().Add();
  // A generator restarted at another rate or width restarts the output
  // stream in that format, so the sound output reopens in it.
  ALAudioMixer1->SetRestartOnNewFormat(true);

  // The spectra and the statistics measure through the 7-term cosine-sum
  // window: its own leakage lies some 180 dB down, below what a 24-bit
  // signal holds, so what they show is the signal's.  A Hann window's skirt
  // lies near -100 dBFS under the tone, a floor the spectrum would show with
  // the high-pass off and the statistics would read as noise and distortion.
  SLFourier1 = Make<TSLFourier>(owner, "SLFourier1");
  SLFourier1->SetWindowType(xwtCosSum);
  SLFourier1->SetNumberTerms(7);

  ALChannelSplitter1 = Make<TALChannelSplitter>(owner, "ALChannelSplitter1");

  SLFourier2 = Make<TSLFourier>(owner, "SLFourier2");
  SLFourier2->SetWindowType(xwtCosSum);
  SLFourier2->SetNumberTerms(7);

  ALPPMMeter1 = Make<TALPPMMeter>(owner, "ALPPMMeter1");
  ALPPMMeter1->SetMode(vmDecibel);
  ALPPMMeter1->SetOnValueChange([this](TALCommonMeter*, int32_t AChannel, double AValue, double AMin, double AMax) {
    ALPPMMeter1ValueChange(AChannel, AValue, AMin, AMax);
  });

  // The statistics measure through the 7-term cosine-sum window (its type
  // setter makes the kernel threshold 0: the kernel's 13 bins widen every
  // region).  With the rectangular window the leakage of a tone that is not
  // on a bin buries the noise and the harmonics (a perfect 16-bit loop would
  // read an SNR of about 32 dB); with the Hann window and its 1e-5 threshold
  // the tone's skirt beyond the kept bins reads as noise, and most so in the
  // longer frames, whose kernels keep the fewest bins.
  SLNoiseStats1 = Make<TSLNoiseStats>(owner, "SLNoiseStats1");
  SLNoiseStats1->SetNumHarmonics(7);
  SLNoiseStats1->SetWindowType(xwtCosSum);
  SLNoiseStats1->SetNumberTerms(7);
  // The peak event in the capture thread, right after the figures of its
  // frame: the window shows the two together (frmMain.h).
  SLNoiseStats1->SetSynchronize(false);
  SLNoiseStats1->SetOnFrequencyResult(
      [this](TLockComponent*, double AFrequency, double AMax) { SLNoiseStats1FrequencyResult(AFrequency, AMax); });
  SLNoiseStats1->SetOnBinMaskOpportunity(
      [this](TLockComponent*, const TSLHarmonicBinResults& AHarmonics, bool& AEnable) {
        SLNoiseStats1BinMaskOpportunity(AHarmonics, AEnable);
      });
  SLNoiseStats1->SetOnStatsAvailable(
      [this](TLockComponent*, const TSLNoiseStatResults& AStats) { SLNoiseStats1StatsAvailable(AStats); });

  TSLBiQuadIir** filters[] = {&SLBiQuadIir1_L, &SLBiQuadIir2_L, &SLBiQuadIir1_R, &SLBiQuadIir2_R};
  const char* filterNames[] = {"SLBiQuadIir1_L", "SLBiQuadIir2_L", "SLBiQuadIir1_R", "SLBiQuadIir2_R"};
  for (size_t i = 0; i < 4; ++i) {
    *filters[i] = Make<TSLBiQuadIir>(owner, filterNames[i]);
    (*filters[i])->BiQuads().SetValues(kHighPassSections);
    (*filters[i])->SetFilterDesignInfo(kHighPassDesign);
  }

  ALRealToAudio1 = Make<TALRealToAudio>(owner, "ALRealToAudio1");
  ALRealToAudio1->AudioFormat().SetSampleRate(48000);

  SLNoiseStats2 = Make<TSLNoiseStats>(owner, "SLNoiseStats2");
  SLNoiseStats2->SetNumHarmonics(7);
  SLNoiseStats2->SetWindowType(xwtCosSum);
  SLNoiseStats2->SetNumberTerms(7);
  SLNoiseStats2->SetOnStatsAvailable(
      [this](TLockComponent*, const TSLNoiseStatResults& AStats) { SLNoiseStats2StatsAvailable(AStats); });

  for (TSLSnippetTrigger** t : {&SLSnippetTrigger1, &SLSnippetTrigger2}) {
    *t = Make<TSLSnippetTrigger>(owner, t == &SLSnippetTrigger1 ? "SLSnippetTrigger1" : "SLSnippetTrigger2");
    (*t)->Snippet().SetSize(128);
    (*t)->Snippet().SetSamplesBefore(64);
    (*t)->Trigger().SetMinimalDistance(50);
    (*t)->Trigger().SetSynchronizeTollerance(50);
  }

  ALPPMMeter2 = Make<TALPPMMeter>(owner, "ALPPMMeter2");

  // Links, each source's sinks in delivery order.
  Link(ALSignalGen1->OutputPin(), PinAt(ALAudioMixer1->InputPins(), 0));
  Link(ALRandomGen1->OutputPin(), PinAt(ALAudioMixer1->InputPins(), 1));
  Link(ALAudioMixer1->OutputPin(), ALAudioOut1->InputPin());
  Link(ALAudioIn1->OutputPin(), ALPPMMeter1->InputPin());
  Link(ALAudioIn1->OutputPin(), ALChannelSplitter1->InputPin());
  TOWPin& left = PinAt(ALChannelSplitter1->OutputPins(), 0);
  Link(left, SLBiQuadIir1_L->InputPin());
  Link(left, SLSnippetTrigger1->InputPin());
  Link(left, SLNoiseStats1->InputPin());
  TOWPin& right = PinAt(ALChannelSplitter1->OutputPins(), 1);
  Link(right, SLBiQuadIir1_R->InputPin());
  Link(right, SLSnippetTrigger2->InputPin());
  Link(right, SLNoiseStats2->InputPin());
  Link(SLBiQuadIir1_L->OutputPin(), SLBiQuadIir2_L->InputPin());
  Link(SLBiQuadIir2_L->OutputPin(), SLFourier1->InputPin());
  Link(SLBiQuadIir2_L->OutputPin(), PinAt(ALRealToAudio1->InputPins(), 0));
  Link(SLBiQuadIir1_R->OutputPin(), SLBiQuadIir2_R->InputPin());
  Link(SLBiQuadIir2_R->OutputPin(), SLFourier2->InputPin());
  Link(SLBiQuadIir2_R->OutputPin(), PinAt(ALRealToAudio1->InputPins(), 1));
  Link(SLFourier1->SpectrumOutputPin(), SLScope1->Channel(0).InputPin());
  Link(SLFourier2->SpectrumOutputPin(), SLScope1->Channel(1).InputPin());
  Link(SLSnippetTrigger1->OutputPin(), SLScope2->Channel(0).InputPin());
  Link(SLSnippetTrigger2->OutputPin(), SLScope2->Channel(1).InputPin());
  Link(PinAt(ALPPMMeter1->OutputPins(), 0), ILProgressBars[0]->InputPin());
  Link(PinAt(ALPPMMeter1->OutputPins(), 1), ILProgressBars[1]->InputPin());
  Link(ALRealToAudio1->OutputPin(), ALPPMMeter2->InputPin());
  Link(PinAt(ALPPMMeter2->OutputPins(), 0), ILProgressBars[2]->InputPin());
  Link(PinAt(ALPPMMeter2->OutputPins(), 1), ILProgressBars[3]->InputPin());

  // The sound components' errors are noted for the handler that caused
  // them (they raise all the same: nothing is marked handled), a failed
  // open with the words the component left for it, naming the device
  // picked: the error is reported in the thread that made the open, right
  // after it.
  const auto noteError = [this](TLockComponent* ASender, const std::string& AText, int32_t ACode, bool&) {
    TDeviceError e;
    e.Text = ALFormatDeviceError(AText, ACode);
    e.Sender = ASender;
    if (AText == kALCantOpenDevice) {
      const TALOpenFailure why = ALLastOpenFailure();
      e.Why = why.Words;
      e.Late = why.Late;
      e.StillOpening = why.StillOpening;
      e.Again = why.Again;
      e.InPlace = why.InPlace;
    }
    NoteDeviceError(e);
  };
  ALAudioOut1->SetOnError(noteError);
  ALAudioIn1->SetOnError(noteError);

  // End of loading: the start hooks in stored order (the tone generator
  // starts its stream, the sound input starts capturing on "Default").
  owner.EndLoading();
}

void TfmMain::DestroyComponents() {
  if (!FComponents) return;
  // The sources first, so nothing is delivered while the rest goes.
  if (ALAudioIn1) {
    try {
      ALAudioIn1->SetEnabled(false);
    } catch (const std::exception&) {
    }
  }
  for (TALCommonGen* g : {static_cast<TALCommonGen*>(ALSignalGen1), static_cast<TALCommonGen*>(ALRandomGen1)}) {
    if (!g) continue;
    try {
      g->SetEnabled(false);
    } catch (const std::exception&) {
    }
  }
  FComponents.reset();  // from the last created to the first
  ALSignalGen1 = nullptr;
  ALAudioOut1 = nullptr;
  ALAudioIn1 = nullptr;
  ALRandomGen1 = nullptr;
  ALAudioMixer1 = nullptr;
  SLFourier1 = nullptr;
  ALChannelSplitter1 = nullptr;
  SLFourier2 = nullptr;
  ALPPMMeter1 = nullptr;
  SLNoiseStats1 = nullptr;
  SLBiQuadIir1_L = SLBiQuadIir2_L = SLBiQuadIir1_R = SLBiQuadIir2_R = nullptr;
  ALRealToAudio1 = nullptr;
  SLNoiseStats2 = nullptr;
  SLSnippetTrigger1 = SLSnippetTrigger2 = nullptr;
  ALPPMMeter2 = nullptr;
}

}  // namespace kv::app
