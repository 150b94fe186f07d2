// The main window: its controls, the processing components it owns (built
// from the window's definition in FormDefinition.cpp), and its handlers.
// Its members live in frmMain.cpp (the controls, the figures' labels),
// FormDefinition.cpp (the component graph), frmMainHandlers.cpp (the
// handlers), frmMainReports.cpp (the device errors and their reports) and
// frmMainBoxes.cpp (the patience box and the error box).
//
// Threads.  Everything here runs on the GUI thread except the statistics
// handlers, which run in the sound input's callback thread: they format
// their label texts there and leave them in a slot per channel, never
// blocking and never waking the GUI thread, which shows the slots' texts at
// the scopes' 100 ms refresh.  A slot keeps the newest measurement: a result
// measured before the one it holds (MeasuredAt) never replaces it, whatever
// order results arrive in.
//
// Figures that say what is measured: until a channel's first measurement,
// and once its newest measurement is kFiguresLifetime old (nothing was
// measured since: a stalled or silent capture, a server that stopped, a
// capture that lost frames, whose frames are not measured), its labels read
// "-- dB", and "Max à -- Hz" for the left channel, checked at the scopes'
// 100 ms pace, until a measurement comes again.
//
// The left channel's peak frequency ("Max à") belongs to its figures: the
// statistics of the left channel hand their peak event over in the capture
// thread (Synchronize off), right after the figures of the same frame, and
// the slot takes the four figures and the peak together, so that the labels
// never show the peak of one frame beside the figures of another, nor a
// dash beside a figure.
#pragma once

#include <QButtonGroup>
#include <QCheckBox>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTimer>
#include <QWidget>

#include <array>
#include <chrono>
#include <mutex>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/ILProgressBar.h"
#include "app/KvControls.h"
#include "app/SLScope.h"
#include "app/uBoxWords.h"

namespace kv {
class TLockComponent;
class TALSignalGen;
class TALAudioOut;
class TALAudioIn;
class TALRandomGen;
class TALAudioMixer;
class TSLFourier;
class TALChannelSplitter;
class TALPPMMeter;
class TSLNoiseStats;
class TSLNoiseStatResults;
class TSLHarmonicBinResults;
class TSLBiQuadIir;
class TALRealToAudio;
class TSLSnippetTrigger;
}  // namespace kv

namespace kv::app {

// Shows an error text to the user (default: a message box).
using TErrorReporter = std::function<void(const QString& AText)>;

class TfmMain : public QWidget {
  Q_OBJECT
public:
  // Builds the window from its definition (an exception there ends the
  // construction), then runs FormCreate; an exception in FormCreate is shown
  // through AReporter and the rest of FormCreate is skipped.
  explicit TfmMain(TErrorReporter AReporter = {}, QWidget* AParent = nullptr);
  ~TfmMain() override;

  // --- controls, in stored order
  TKvLabel* Label1;
  TKvLabel* Label2;
  TKvLabel* lblAudioOutLevel;
  TKvLabel* lblClip;
  TKvLabel* lblSNR_L;
  TKvLabel* lblSNR_R;
  TKvLabel* Label3;
  TKvLabel* Label4;
  TKvLabel* Label5;
  TKvLabel* Label6;
  TKvLabel* lblFondamental_L;
  TKvLabel* lblFondamental_R;
  TKvLabel* Label9;
  TKvLabel* Label10;
  TKvLabel* lblTHD_L;
  TKvLabel* lblTHD_R;
  TKvLabel* Label11;
  TKvLabel* Label12;
  TKvLabel* lblSINAD_L;
  TKvLabel* lblSINAD_R;
  TKvLabel* Label13;
  TKvLabel* Label14;
  TKvLabel* lblMaxLevelFreq_L;
  QCheckBox* cbAudioGenSinusEnabled;
  TKvComboBox* lstAudioOutDevices;
  QSpinBox* seAudioGenFreq;
  QCheckBox* cbAudioFilterEnabled;
  TKvComboBox* lstAudioInDevices;
  std::array<QPushButton*, 7> Buttons;  // Button1 .. Button7
  QRadioButton* cbAudioFilterAuto;
  QRadioButton* cbAudioFilterManual;
  QSpinBox* AdvSpinEdit2;
  TSLScope* SLScope1;
  QCheckBox* cbAudioGenRandomEnabled;
  TKvTrackBar* tbAudioOutLevel;
  std::array<TILProgressBar*, 4> ILProgressBars;  // ILProgressBar1 .. 4
  TKvComboBox* cbAudioGenBits;
  TKvComboBox* cbAudioGenSampleRate;
  TKvComboBox* cbAudioInBits;
  TKvComboBox* cbAudioInSampleRate;
  QRadioButton* rbScopeVertAxisLin;
  QRadioButton* rbScopeVertAxisLog;
  TSLScope* SLScope2;

  // --- processing components, in stored order (owned through FComponents)
  TALSignalGen* ALSignalGen1 = nullptr;
  TALAudioOut* ALAudioOut1 = nullptr;
  TALAudioIn* ALAudioIn1 = nullptr;
  TALRandomGen* ALRandomGen1 = nullptr;
  TALAudioMixer* ALAudioMixer1 = nullptr;
  TSLFourier* SLFourier1 = nullptr;
  TALChannelSplitter* ALChannelSplitter1 = nullptr;
  TSLFourier* SLFourier2 = nullptr;
  TALPPMMeter* ALPPMMeter1 = nullptr;
  TSLNoiseStats* SLNoiseStats1 = nullptr;
  TSLBiQuadIir* SLBiQuadIir1_L = nullptr;
  TSLBiQuadIir* SLBiQuadIir2_L = nullptr;
  TSLBiQuadIir* SLBiQuadIir1_R = nullptr;
  TSLBiQuadIir* SLBiQuadIir2_R = nullptr;
  TALRealToAudio* ALRealToAudio1 = nullptr;
  TSLNoiseStats* SLNoiseStats2 = nullptr;
  TSLSnippetTrigger* SLSnippetTrigger1 = nullptr;
  TSLSnippetTrigger* SLSnippetTrigger2 = nullptr;
  TALPPMMeter* ALPPMMeter2 = nullptr;

  // --- handlers
  void FormCreate();
  void cbAudioGenSinusEnabledClick();
  void cbAudioGenRandomEnabledClick();
  void cbAudioFilterEnabledClick();
  void seAudioGenFreqChange();
  void tbAudioOutLevelChange();
  void cbAudioGenSampleRateChange();
  void cbAudioGenBitsChange();
  void cbAudioInSampleRateChange();
  void cbAudioInBitsChange();
  void lstAudioOutDevicesChange();
  void lstAudioInDevicesChange();
  void rbScopeVertAxisLinClick();
  void lblClipClick();
  void SLScope1YAxisCustomLabel(double ASampleValue, std::string& AAxisLabel);
  void ALPPMMeter1ValueChange(int AChannel, double AValue, double AMin, double AMax);
  void ALPPMMeter2ValueChange(int AChannel, double AValue, double AMin, double AMax);
  void SLNoiseStats1FrequencyResult(double AFrequency, double AMaxFrequency);
  void SLNoiseStats1StatsAvailable(const TSLNoiseStatResults& AStats);
  void SLNoiseStats2StatsAvailable(const TSLNoiseStatResults& AStats);
  void SLNoiseStats1BinMaskOpportunity(const TSLHarmonicBinResults& AHarmonics, bool& AEnableBinMask);

  // How long the labels show a measurement when no newer one comes.
  static constexpr std::chrono::milliseconds kFiguresLifetime{1000};

  // The four result figures of the newest measurement handed to the labels,
  // per channel (0 left, 1 right), and how many were; for inspection.
  struct TFigures {
    double Fundamental = 0, SNR = 0, THD = 0, SINAD = 0;
    uint64_t Count = 0;
  };
  TFigures LastFigures(int AChannel) const;

  // Every label of the window with its name, in stored order.
  std::vector<std::pair<QString, TKvLabel*>> Labels() const;

  // The patience box (see FPatienceBox); nullptr until it first showed.
  QMessageBox* PatienceBox() const { return FPatienceBox; }
  // The error box (see FErrorBox); nullptr until it first showed.  With a
  // reporter (the constructor's AReporter) errors go there instead.
  QMessageBox* ErrorBox() const { return FErrorBox; }

  // Stops the sound input and the generators, then destroys the components
  // from the last created to the first.  Idempotent; the destructor runs it.
  void DestroyComponents();

  // The magnitude, on the spectrum scope, of a full-scale-referenced tone of
  // peak amplitude 1: the frame's N/2 times the window's mean.
  double SpectrumToneScale() const;
  // Full scale of the input width the input bits list shows.
  double InputFullScale() const;

protected:
  void closeEvent(QCloseEvent* AEvent) override;
  // A box the desktop activated as it showed hands the keyboard back to the
  // window (to the widget that had it).
  bool eventFilter(QObject* AWatched, QEvent* AEvent) override;

private:
  void CreateControls();
  void CreateComponents();  // FormDefinition.cpp: the stored component graph
  void FillOutputDeviceList();
  void FillInputDeviceList();
  // From FListTimer: fills each device list that is still empty, as
  // FormCreate does (the component is enabled once its list has devices),
  // and stops the timer once both lists have them.
  void FillEmptyDeviceLists();
  void SelectOutputDevice(const std::string& AName);
  void SelectInputDevice(const std::string& AName);
  void ApplyGeneratorFrequency();
  void GeneratorFrequencyChanged() {}
  void OutputDeviceChanged() {}
  void InputDeviceChanged() {}
  void ShowGeneratorFormat();
  void ShowInputFormat();
  // The frames of the two generator and the two input format handlers:
  // AWrite puts a rate or a width into the components; AOldText names the
  // format in effect ("48000 Hz") for a box that goes back to it.
  void ChangeGeneratorFormat(uint32_t AOld, uint32_t ANew, const std::string& AOldText, const std::string& ANewText,
                             const std::function<void(uint32_t)>& AWrite);
  void ChangeInputFormat(uint32_t AOld, std::optional<uint32_t> ANew, const std::string& AOldText,
                         const std::string& ANewText, const std::function<void(uint32_t)>& AWrite);
  void ApplySpectrumAxis();
  // Capture thread: a channel's figures into its slot (the left channel's
  // wait there for their peak, PostPeak).
  void PostStats(int AChannel, const TSLNoiseStatResults& AStats);
  // Capture thread: the left channel's peak, shown with the figures of the
  // same frame, which PostStats has just left waiting.
  void PostPeak(double AFrequency);
  // GUI thread: shows the newest statistics texts, or dashes for a channel
  // whose newest measurement is kFiguresLifetime old.
  void ApplyStatsTexts();
  // Device errors reported by the sound components: the component's text
  // and, for a failed open, why it failed, naming the device picked (the
  // reporting thread's ALLastOpenFailure, taken as the error is reported).
  // Late: the answer to a choice that went on in the background, reported
  // on the main thread after its handler returned (ReportLateErrors shows
  // it); StillOpening: no answer yet, the choice goes on; Again: what a
  // choice said before says now; InPlace: the device awaited after a
  // choice failed did not come, the device found in its place is opened.
  struct TDeviceError {
    std::string Text, Why;
    TLockComponent* Sender = nullptr;
    bool Late = false, StillOpening = false, Again = false, InPlace = false;
  };
  void NoteDeviceError(const TDeviceError& AError);
  std::vector<TDeviceError> TakeDeviceErrors();
  // What a handler takes of the errors noted: all but the answers of
  // choices that went on in the background (Late), whenever they were
  // noted (an answer may come in the turn before a pick is handled, its
  // report posted): those of the other side than ASide (0 output, 1 input;
  // -1: neither) are left to their own report (ReportLateErrors, which runs
  // their way back), those of ASide's own go (the pick replaces that
  // choice).
  std::vector<TDeviceError> TakeHandlerErrors(int ASide);
  // Reports AThrown (when not empty) and AErrors (noted while a handler
  // ran), each text once, with why its device failed to open where that was
  // noted: as the latest failure of side ASide's latest pick, with what the
  // window went back to (ABack, when it went back), or, for ASide -1, of
  // the side whose component reported every error (a report of neither
  // side when they came from both or none, or when that side's pick goes
  // on in the background: it keeps its record).  Shown through the
  // reporter when there is one (the side's words as they stand then), else
  // in the error box.
  struct TBack;
  void ReportErrors(const std::string& AThrown, std::vector<TDeviceError> AErrors, const TBack& ABack, int ASide);
  // The same with the errors noted since the handler began, but for the
  // answers of choices (Late), left to ReportLateErrors.
  void ReportHandlerErrors(const std::string& AThrown);
  // Main thread, from the event loop: shows the late errors noted since;
  // one that says a device goes on without answering goes to the patience
  // box instead.
  void ReportLateErrors();
  // The patience box, for the output (0) and the input (1): a device picked,
  // or opened as the window starts, that has not answered for its
  // component's patience.  Each side has a line: the component's words and
  // what happens once the device answers ("The choice takes effect ..." for
  // a choice of the user's, "The window uses the device ..." for one the
  // window made).  The box is not modal: the window measures and takes
  // clicks behind it.  A line goes as soon as it is no longer true: the
  // device answered or the choice failed (its component opens nothing in
  // the background any more; a failure has its error box), or a new choice
  // for that side replaced it; the box goes with its last line, or when the
  // user closes it.  While it stands, a line changes with what its choice
  // says (AAgain: only a line that stands changes; one the user closed
  // stays closed).
  void ShowPatience(size_t ASide, const std::string& ALine, bool AAgain = false);
  void EndPatience(size_t ASide);
  // From FTextTimer: ends the lines whose component no longer waits.
  void CheckPatience();
  void ShowPatienceBox();
  QMessageBox* FPatienceBox = nullptr;
  std::array<std::string, 2> FPatienceLines;  // output, input; empty: none
  // The error box: what could not be opened and what the window went back
  // to, side by side (the output's, then the input's), and a report of
  // neither side.  Not modal: the window measures and takes clicks behind
  // it.  What it says of a side is derived, at FTextTimer's pace, from that
  // side's present state (uBoxWords.h): the user's latest pick there and
  // what became of it (FPicks, which each pick replaces), and what the
  // side's component says now (SideNow).  A new failure brings the box up;
  // it goes when nothing it said holds any more, or when the user closes it
  // (what it said has been read).
  std::array<TSidePick, 2> FPicks;
  std::vector<std::string> FOtherReport;  // a report of neither side; empty: none
  QMessageBox* FErrorBox = nullptr;
  TSideNow SideNow(size_t ASide);
  std::string ErrorBoxText();
  // A new report: the box comes up (or says it) unless nothing it holds is
  // still true.
  void ShowErrorBox();
  // From FTextTimer: the box says what holds now, or goes.
  void CheckErrorBox();
  // From FTextTimer, for each side: a stream that another program moved to
  // another device, its own being there, has that device for its own (the
  // device object takes its name; the side's record is that of a pick in
  // effect), and a device that went while in use, or another standing in
  // for it, brings the error box up as it comes and when another comes to
  // stand in (the box says it: uBoxWords.h); only the device in its place
  // changing (the server's default moved) brings back no box the user
  // closed.  FStandingSeen: what was said of each.
  void CheckDevicesInUse();
  std::array<std::string, 2> FStandingSeen;
  // Both boxes open where they leave the device and format lists (and
  // their captions) and each other free, on the screen (PlaceBox, at each
  // first show),
  // without taking the focus from the window; and never while a list's
  // popup is open, which a new window would close, losing the pick in
  // progress: a box due meanwhile shows once the popup has gone
  // (ShowWhenFree, then ShowBoxesDue from FTextTimer).
  void PlaceBox(QWidget* ABox) const;
  void ShowWhenFree(QMessageBox* ABox);
  void ShowBoxesDue();
  QRect ListsArea() const;  // in global coordinates
  QPointer<QWidget> FFocusBeforeBox;  // what had the keyboard as the last box showed
  // From FTextTimer: each device list shows the device its component's
  // stream runs on (ALAudioDevice.h, InEffect), unless a choice still opens
  // in the background (the list shows that choice meanwhile).  A name that
  // matched no device runs on another one, which the list then shows.
  void ShowDevicesInEffect();
  // What a choice that failed goes back to: puts the previous device or
  // format back into the component (ASound) and the list, and answers what
  // it went back to as the box names it ("\"Korvelt loop\"", "48000 Hz"),
  // the device as the list names it (empty for a format), and whether it
  // is in effect at once.  A device gone back
  // to that does not open is awaited as the device a stream runs on is
  // when lost (ALAudioOut.h, AwaitDevice): nothing is opened in its place
  // while it is not listed, and it is taken as soon as it comes.  Kept per
  // sound component for a choice that goes on in the background, for its
  // answer.
  struct TBack {
    std::string What, Device;
    bool Open = false;
  };
  using TFallback = std::function<TBack()>;
  TFallback MakeOutputDeviceFallback(const std::string& AName, int AIndex);
  TFallback MakeInputDeviceFallback(const std::string& AName, int AIndex);
  // What the window uses in the place of a device awaited that did not
  // come, for side ASide: "\"Loop48\"", or the default device.  It lists
  // the devices: asked as the report is made, never at FTextTimer's pace
  // (SideNow names the device as last known, TSidePick::Place).
  std::string PlaceWords(size_t ASide);
  TFallback FOutputFallback, FInputFallback;
  bool FLateReportPosted = false;  // main thread

  // The last figure of SpectrumToneScale and the spectrum settings it was
  // computed for (GUI thread).
  struct TToneScaleCache {
    bool Valid = false;
    int32_t Order = 0;
    int Type = 0;
    uint32_t Terms = 0;
    double Alpha = 0.0;
    double Value = 0.0;
  };
  mutable TToneScaleCache FToneScale;

  TErrorReporter FReporter;
  QButtonGroup* FFilterGroup;
  QButtonGroup* FScaleGroup;
  int FOutputDeviceIndex = -1;  // the output list entry in effect
  int FInputDeviceIndex = -1;
  std::mutex FDeviceErrorsMutex;
  std::vector<TDeviceError> FDeviceErrors;  // under FDeviceErrorsMutex
  mutable std::mutex FFiguresMutex;
  // The newest measurement's texts per channel (fundamental, SNR, THD,
  // SINAD; the left channel's also its peak, "Max à"), its figures and when
  // it was measured (steady-clock nanoseconds, 0: none yet), under
  // FFiguresMutex.
  struct TStatsTexts {
    std::array<std::string, 4> Texts;
    std::string Peak;
    TFigures Figures;
    int64_t MeasuredAt = 0;
  };
  std::array<TStatsTexts, 2> FStatsTexts;
  // The left channel's newest figures, waiting in the capture thread for the
  // peak of the same frame (MeasuredAt 0: none waits), under FFiguresMutex.
  TStatsTexts FLeftWaiting;
  // The newest peak frequency's text and the figure it was formatted from
  // (bits; capture thread): a frame's peak mostly repeats the one before.
  std::string FFrequencyText;
  uint64_t FFrequencyBits = 0;
  // Shows the newest statistics texts, or dashes for figures that grew old,
  // at the scopes' pace.
  QTimer* FTextTimer = nullptr;
  // Runs while a device list is empty after FormCreate: a listing that did
  // not answer within the wave layer's bound (a sound server slow to answer
  // at the start) is asked again every kListRetryMs.  While the server's
  // last call still hangs, or for a second after one came back late, a
  // listing gives up at once (a silent connection, WaveBounded.h): a server
  // that does not answer holds the window one bound per hung call, not one
  // per try.
  static constexpr int kListRetryMs = 1000;
  QTimer* FListTimer = nullptr;
  // Last member: the components go first, while everything their events
  // reach is still there.
  std::unique_ptr<TLockComponent, void (*)(TLockComponent*)> FComponents;
};

}  // namespace kv::app
