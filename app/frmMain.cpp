#include "app/frmMain.h"

#include <QCloseEvent>

#include <bit>
#include <cmath>

#include "app/AppStartup.h"
#include "app/uFormat.h"
#include "app/uMaths.h"
#include "components/SLNoiseStats.h"
#include "platform/LockComponent.h"
#include "platform/MainThread.h"

namespace kv::app {

namespace {

// Standard colours of the window's definition.
const QColor clBtnFace(0xF0, 0xF0, 0xF0);
const QColor clWindowText(0x00, 0x00, 0x00);
const QColor clBlack(0x00, 0x00, 0x00);
const QColor clLime(0x00, 0xFF, 0x00);
const QColor clGray(0x80, 0x80, 0x80);
const QColor clSilver(0xC0, 0xC0, 0xC0);
const QColor clNavy(0x00, 0x00, 0x80);
const QColor clRed(0xFF, 0x00, 0x00);
const QColor clDarkSlateGray(0x2F, 0x4F, 0x4F);

QString U(const char* AUtf8) { return QString::fromUtf8(AUtf8); }

void DestroyOwner(TLockComponent* AOwner) {
  if (AOwner) AOwner->Destroy();
}

int64_t SteadyNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Results arrive with every block and mostly repeat the text shown: a label
// is written (and laid out again) only when its text changes.
void ShowCaption(TKvLabel* ALabel, const std::string& AUtf8) {
  const QString text = QString::fromStdString(AUtf8);
  if (ALabel->text() != text) ALabel->SetCaption(text);
}

// A figure as its label shows it: a dash where the statistics could not
// compute it (a frame of silence has no fundamental and no noise).
std::string FigureText(double ADb) {
  return SLFigureKnown(ADb) ? FormatPattern("%.0f dB", ADb) : FormatPatternText("%.0f dB", kNoFigureText);
}

}  // namespace

TfmMain::TfmMain(TErrorReporter AReporter, QWidget* AParent)
    : QWidget(AParent), FReporter(std::move(AReporter)), FComponents(nullptr, &DestroyOwner) {
  CreateControls();
  try {
    CreateComponents();
  } catch (...) {
    DestroyComponents();
    throw;
  }
  try {
    FormCreate();
  } catch (const std::exception& e) {
    ReportHandlerErrors(e.what());
  }
}

TfmMain::~TfmMain() {
  DestroyComponents();
  CancelMainThreadCalls(this);
}

void TfmMain::closeEvent(QCloseEvent* AEvent) { AEvent->accept(); }

std::vector<std::pair<QString, TKvLabel*>> TfmMain::Labels() const {
  std::vector<std::pair<QString, TKvLabel*>> r;
  for (TKvLabel* l : {Label1, Label2, lblAudioOutLevel, lblClip, lblSNR_L, lblSNR_R, Label3, Label4, Label5, Label6,
                      lblFondamental_L, lblFondamental_R, Label9, Label10, lblTHD_L, lblTHD_R, Label11, Label12,
                      lblSINAD_L, lblSINAD_R, Label13, Label14, lblMaxLevelFreq_L}) {
    r.emplace_back(l->objectName(), l);
  }
  return r;
}

TfmMain::TFigures TfmMain::LastFigures(int AChannel) const {
  std::lock_guard g(FFiguresMutex);
  return FStatsTexts.at(static_cast<size_t>(AChannel)).Figures;
}

// ------------------------------------------------------------------ controls

void TfmMain::CreateControls() {
  setObjectName("fmMain");
  setWindowTitle("Korvelt");
  setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                 Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
  setFixedSize(698, 458);
  setFont(WindowFont());
  QPalette pal = palette();
  pal.setColor(QPalette::Window, clBtnFace);
  pal.setColor(QPalette::Active, QPalette::WindowText, clWindowText);
  pal.setColor(QPalette::Inactive, QPalette::WindowText, clWindowText);
  // A disabled control's text (radio button, check box, label) in the grey
  // of the disabled push buttons' texts.
  pal.setColor(QPalette::Disabled, QPalette::WindowText, pal.color(QPalette::Disabled, QPalette::ButtonText));
  setPalette(pal);
  setAutoFillBackground(true);

  auto label = [this](const char* AName, int x, int y, int w, int h, const char* AText, bool AEnabled = true) {
    auto* l = new TKvLabel(this);
    l->setObjectName(AName);
    l->setGeometry(x, y, w, h);
    l->SetCaption(U(AText));
    l->setEnabled(AEnabled);
    return l;
  };
  // The figures read as nothing measured until a first measurement (the
  // definition's own captions, "xxx" and the peak label's name, are no text
  // for the user).
  const std::string noFigure = FormatPatternText("%.0f dB", kNoFigureText);
  auto result = [&](const char* AName, int x, int y) {
    TKvLabel* l = label(AName, x, y, 18, 13, noFigure.c_str());
    l->SetColors(clNavy);
    return l;
  };

  Label1 = label("Label1", 95, 91, 12, 13, "Hz");
  Label2 = label("Label2", 431, 91, 12, 13, "Hz", false);

  lblAudioOutLevel = new TKvLabel(this);
  lblAudioOutLevel->setObjectName("lblAudioOutLevel");
  lblAudioOutLevel->SetAutoSize(false);
  lblAudioOutLevel->setGeometry(279, 58, 58, 16);
  lblAudioOutLevel->setAlignment(Qt::AlignCenter);
  lblAudioOutLevel->SetColors(clLime, clBlack);
  lblAudioOutLevel->SetCaption(U("-24 dBFS"));

  lblClip = new TKvLabel(this);
  lblClip->setObjectName("lblClip");
  lblClip->SetAutoSize(false);
  lblClip->setGeometry(625, 199, 48, 16);
  lblClip->setAlignment(Qt::AlignCenter);
  lblClip->setFont(WindowFont(true));
  lblClip->SetColors(clSilver, clGray);
  lblClip->SetCaption(U("CLIP"));
  lblClip->setCursor(Qt::PointingHandCursor);

  lblSNR_L = result("lblSNR_L", 255, 414);
  lblSNR_R = result("lblSNR_R", 255, 433);
  Label3 = label("Label3", 222, 414, 27, 13, "SNR :");
  Label4 = label("Label4", 222, 433, 27, 13, "SNR :");
  Label5 = label("Label5", 23, 414, 28, 13, "Left :");
  Label5->setFont(WindowFont(true));
  Label5->SetCaption(Label5->text());
  Label6 = label("Label6", 23, 433, 36, 13, "Right :");
  Label6->setFont(WindowFont(true));
  Label6->SetCaption(Label6->text());
  lblFondamental_L = result("lblFondamental_L", 159, 414);
  lblFondamental_R = result("lblFondamental_R", 159, 433);
  Label9 = label("Label9", 78, 414, 75, 13, "Fondamentale :");
  Label10 = label("Label10", 78, 433, 75, 13, "Fondamentale :");
  lblTHD_L = result("lblTHD_L", 351, 414);
  lblTHD_R = result("lblTHD_R", 351, 433);
  Label11 = label("Label11", 318, 414, 27, 13, "THD :");
  Label12 = label("Label12", 318, 433, 27, 13, "THD :");
  lblSINAD_L = result("lblSINAD_L", 463, 414);
  lblSINAD_R = result("lblSINAD_R", 463, 433);
  Label13 = label("Label13", 419, 414, 38, 13, "SINAD :");
  Label14 = label("Label14", 419, 433, 38, 13, "SINAD :");
  lblMaxLevelFreq_L =
      label("lblMaxLevelFreq_L", 521, 433, 88, 13, FormatPatternText("Max à %.0f Hz", kNoFigureText).c_str());

  auto check = [this](const char* AName, int x, int y, int w, int h, const char* AText, bool AChecked) {
    auto* c = new QCheckBox(U(AText), this);
    c->setObjectName(AName);
    c->setGeometry(x, y, w, h);
    c->setChecked(AChecked);
    return c;
  };
  auto combo = [this](const char* AName, int x, int y, int w, int h) {
    auto* c = new TKvComboBox(this);
    c->setObjectName(AName);
    c->setGeometry(x, y, w, h);
    c->setCurrentIndex(-1);
    return c;
  };
  auto spin = [this](const char* AName, int x, int y, int w, int h) {
    auto* s = new QSpinBox(this);
    s->setObjectName(AName);
    s->setGeometry(x, y, w, h);
    s->setRange(0, 192000);
    s->setValue(1000);
    s->setEnabled(false);
    QPalette p = s->palette();
    p.setColor(QPalette::Base, clSilver);
    p.setColor(QPalette::Disabled, QPalette::Base, clSilver);
    p.setColor(QPalette::Disabled, QPalette::Text, QColor(0x6D, 0x6D, 0x6D));
    s->setPalette(p);
    return s;
  };

  cbAudioGenSinusEnabled = check("cbAudioGenSinusEnabled", 24, 35, 209, 17, "Activer générateur audio (1020 Hz)", true);
  lstAudioOutDevices = combo("lstAudioOutDevices", 24, 136, 313, 21);
  lstAudioOutDevices->SetLabel(U("Interface de sortie audio"), 2);
  seAudioGenFreq = spin("seAudioGenFreq", 24, 88, 65, 22);
  cbAudioFilterEnabled = check("cbAudioFilterEnabled", 360, 17, 193, 17, "Activer filtre réjecteur (1020 Hz)", true);
  lstAudioInDevices = combo("lstAudioInDevices", 360, 136, 313, 21);
  lstAudioInDevices->SetLabel(U("Interface d'entrée audio"), 2);
  for (int k = 0; k < 7; ++k) {
    auto* b = new QPushButton(QString("H%1").arg(k + 1), this);
    b->setObjectName(QString("Button%1").arg(k + 1));
    b->setGeometry(449 + 32 * k, 86, 32, 25);
    b->setEnabled(false);
    Buttons[static_cast<size_t>(k)] = b;
  }
  cbAudioFilterAuto = new QRadioButton(U("Filtre réjecteur centré sur fréquence générateur (1020 Hz)"), this);
  cbAudioFilterAuto->setObjectName("cbAudioFilterAuto");
  cbAudioFilterAuto->setGeometry(360, 40, 313, 20);
  cbAudioFilterManual = new QRadioButton(U("Filtre réjecteur centré sur fréquence libre"), this);
  cbAudioFilterManual->setObjectName("cbAudioFilterManual");
  cbAudioFilterManual->setGeometry(360, 58, 224, 20);
  cbAudioFilterManual->setEnabled(false);
  FFilterGroup = new QButtonGroup(this);
  FFilterGroup->addButton(cbAudioFilterAuto);
  FFilterGroup->addButton(cbAudioFilterManual);
  cbAudioFilterAuto->setChecked(true);
  AdvSpinEdit2 = spin("AdvSpinEdit2", 360, 88, 65, 22);

  SLScope1 = new TSLScope(this);
  SLScope1->setObjectName("SLScope1");
  SLScope1->setGeometry(240, 200, 379, 201);
  SLScope1->TitleVisible = false;
  SLScope1->LegendVisible = false;
  SLScope1->YAxis().AutoScale = false;
  SLScope1->YAxis().Min = 0.0;
  SLScope1->YAxis().Max = 32767.0;
  SLScope1->YAxis().AxisLabelVisible = false;
  SLScope1->XAxis().MajorTickStep = 1.0;
  SLScope1->XAxis().AutoScale = false;
  SLScope1->XAxis().Max = 24000.0;
  SLScope1->XAxis().AxisLabelVisible = false;
  SLScope1->XAxis().ScaleMode = smLogarithmic;
  SLScope1->XAxis().TicksMode = atmFrequency;
  SLScope1->AddChannel("Channel0", clLime);
  SLScope1->AddChannel("Channel1");

  cbAudioGenRandomEnabled = check("cbAudioGenRandomEnabled", 24, 17, 161, 17, "Activer générateur de bruit", false);

  tbAudioOutLevel = new TKvTrackBar(this);
  tbAudioOutLevel->setObjectName("tbAudioOutLevel");
  tbAudioOutLevel->setGeometry(24, 56, 249, 19);
  tbAudioOutLevel->SetRange(0, 32768);
  tbAudioOutLevel->SetPosition(4095);

  const int barLeft[4] = {625, 639, 659, 676};
  for (size_t k = 0; k < 4; ++k) {
    auto* b = new TILProgressBar(this);
    b->setObjectName(QString("ILProgressBar%1").arg(k + 1));
    b->SetPinOwnerName(b->objectName().toStdString());
    b->setGeometry(barLeft[k], 216, 14, 185);
    b->Color = clDarkSlateGray;
    b->BackgroundColor = clBlack;
    b->BorderGap = 1.0;
    b->GaugeColor = k < 2 ? clLime : clRed;
    b->Vertical = true;
    ILProgressBars[k] = b;
  }
  ILProgressBars[3]->setVisible(false);

  cbAudioGenBits = combo("cbAudioGenBits", 24, 163, 73, 21);
  cbAudioGenBits->addItems({U("16 bits"), U("24 bits")});
  cbAudioGenSampleRate = combo("cbAudioGenSampleRate", 103, 163, 89, 21);
  cbAudioGenSampleRate->addItems({U("44100 Hz"), U("48000 Hz"), U("96000 Hz"), U("192000 Hz")});
  cbAudioInBits = combo("cbAudioInBits", 360, 163, 73, 21);
  cbAudioInBits->addItems({U("16 bits"), U("24 bits")});
  cbAudioInSampleRate = combo("cbAudioInSampleRate", 439, 163, 89, 21);
  cbAudioInSampleRate->addItems({U("44100 Hz"), U("48000 Hz"), U("96000 Hz"), U("192000 Hz")});
  for (TKvComboBox* c : {cbAudioGenBits, cbAudioGenSampleRate, cbAudioInBits, cbAudioInSampleRate}) {
    c->setCurrentIndex(-1);
  }

  rbScopeVertAxisLin = new QRadioButton(U("Lin"), this);
  rbScopeVertAxisLin->setObjectName("rbScopeVertAxisLin");
  rbScopeVertAxisLin->setGeometry(521, 407, 38, 20);
  rbScopeVertAxisLog = new QRadioButton(U("Log"), this);
  rbScopeVertAxisLog->setObjectName("rbScopeVertAxisLog");
  rbScopeVertAxisLog->setGeometry(564, 407, 41, 20);
  FScaleGroup = new QButtonGroup(this);
  FScaleGroup->addButton(rbScopeVertAxisLin);
  FScaleGroup->addButton(rbScopeVertAxisLog);
  rbScopeVertAxisLin->setChecked(true);

  SLScope2 = new TSLScope(this);
  SLScope2->setObjectName("SLScope2");
  SLScope2->setGeometry(23, 200, 210, 201);
  SLScope2->TitleVisible = false;
  SLScope2->LegendVisible = false;
  SLScope2->YAxis().Visible = false;
  SLScope2->XAxis().Visible = false;
  SLScope2->XAxis().AutoScale = false;
  SLScope2->XAxis().Min = 0.0;
  SLScope2->XAxis().Max = 128.0;
  SLScope2->AddChannel("Channel0", clLime);
  SLScope2->AddChannel("Channel1", clRed);

  // Tab order as stored.
  QWidget* tabs[] = {cbAudioGenSinusEnabled, lstAudioOutDevices, seAudioGenFreq, cbAudioFilterEnabled,
                     lstAudioInDevices, Buttons[0], Buttons[1], Buttons[2], Buttons[3], Buttons[4], Buttons[5],
                     Buttons[6], cbAudioFilterAuto, cbAudioFilterManual, AdvSpinEdit2, SLScope1,
                     cbAudioGenRandomEnabled, tbAudioOutLevel->Slider(), cbAudioGenBits, cbAudioGenSampleRate,
                     cbAudioInBits, cbAudioInSampleRate, rbScopeVertAxisLin, rbScopeVertAxisLog, SLScope2};
  for (size_t i = 1; i < std::size(tabs); ++i) setTabOrder(tabs[i - 1], tabs[i]);

  // Handlers are assigned after the stored values, so none fires above.
  connect(cbAudioGenSinusEnabled, &QCheckBox::toggled, this, [this] { cbAudioGenSinusEnabledClick(); });
  connect(cbAudioGenRandomEnabled, &QCheckBox::toggled, this, [this] { cbAudioGenRandomEnabledClick(); });
  connect(cbAudioFilterEnabled, &QCheckBox::toggled, this, [this] { cbAudioFilterEnabledClick(); });
  connect(seAudioGenFreq, &QSpinBox::valueChanged, this, [this] { seAudioGenFreqChange(); });
  connect(tbAudioOutLevel, &TKvTrackBar::changed, this, [this] { tbAudioOutLevelChange(); });
  // The lists' handlers fire on the user's choice only (re-choosing the same
  // entry included), never on a selection made in code.
  connect(lstAudioOutDevices, &QComboBox::activated, this, [this] { lstAudioOutDevicesChange(); });
  connect(lstAudioInDevices, &QComboBox::activated, this, [this] { lstAudioInDevicesChange(); });
  connect(cbAudioGenBits, &QComboBox::activated, this, [this] { cbAudioGenBitsChange(); });
  connect(cbAudioGenSampleRate, &QComboBox::activated, this, [this] { cbAudioGenSampleRateChange(); });
  connect(cbAudioInBits, &QComboBox::activated, this, [this] { cbAudioInBitsChange(); });
  connect(cbAudioInSampleRate, &QComboBox::activated, this, [this] { cbAudioInSampleRateChange(); });
  connect(rbScopeVertAxisLin, &QRadioButton::clicked, this, [this] { rbScopeVertAxisLinClick(); });
  connect(rbScopeVertAxisLog, &QRadioButton::clicked, this, [this] { rbScopeVertAxisLinClick(); });
  connect(lblClip, &TKvLabel::clicked, this, [this] { lblClipClick(); });
  SLScope1->YAxis().OnCustomLabel = [this](double v, std::string& s) { SLScope1YAxisCustomLabel(v, s); };

  // The newest statistics texts are shown, and figures that grow old turn to
  // dashes, at the displays' pace.
  FTextTimer = new QTimer(this);
  FTextTimer->setInterval(SLScope1->RefreshInterval());
  connect(FTextTimer, &QTimer::timeout, this, [this] {
    ApplyStatsTexts();
    CheckPatience();
    CheckDevicesInUse();
    CheckErrorBox();
    ShowDevicesInEffect();
    ShowBoxesDue();
  });
  FTextTimer->start();

  // A device list that came up empty (the listing did not answer in time)
  // is asked for again until its devices answer.
  FListTimer = new QTimer(this);
  FListTimer->setInterval(kListRetryMs);
  connect(FListTimer, &QTimer::timeout, this, [this] { FillEmptyDeviceLists(); });
}

// ------------------------------------------------------------------ results

void TfmMain::SLNoiseStats1FrequencyResult(double AFrequency, double) { PostPeak(AFrequency); }

void TfmMain::PostPeak(double AFrequency) {
  // NaN: the frame held no line to find.  The same figure as before keeps
  // its text.
  const uint64_t bits = std::bit_cast<uint64_t>(AFrequency);
  if (FFrequencyText.empty() || bits != FFrequencyBits) {
    FFrequencyText = std::isnan(AFrequency) ? FormatPatternText("Max à %.0f Hz", kNoFigureText)
                                            : FormatPattern("Max à %.0f Hz", AFrequency);
    FFrequencyBits = bits;
  }
  std::lock_guard g(FFiguresMutex);
  // The figures of this very frame wait for it; a peak without them (a
  // frame whose figures a newer measurement had passed) shows nothing.
  if (FLeftWaiting.MeasuredAt == 0) return;
  TStatsTexts& slot = FStatsTexts[0];
  const uint64_t count = slot.Figures.Count;
  slot = std::move(FLeftWaiting);
  slot.Peak = FFrequencyText;
  slot.Figures.Count = count + 1;
  FLeftWaiting = TStatsTexts{};
}

void TfmMain::PostStats(int AChannel, const TSLNoiseStatResults& AStats) {
  // Formatted here, in the capture thread, into the channel's slot; the GUI
  // thread shows the newest texts at its refresh (FTextTimer).  Nothing here
  // waits for the GUI thread or wakes it.
  TStatsTexts m;
  m.MeasuredAt = AStats.MeasuredAt() != 0 ? AStats.MeasuredAt() : SteadyNow();
  m.Texts = {FigureText(AStats.Fundamental()), FigureText(AStats.SNR()), FigureText(AStats.THD()),
             FigureText(AStats.SINAD())};
  m.Figures.Fundamental = AStats.Fundamental();
  m.Figures.SNR = AStats.SNR();
  m.Figures.THD = AStats.THD();
  m.Figures.SINAD = AStats.SINAD();
  std::lock_guard g(FFiguresMutex);
  TStatsTexts& slot = FStatsTexts[static_cast<size_t>(AChannel)];
  if (AChannel == 0) {
    // Until its peak comes (PostPeak, right after, in this thread).  A frame
    // measured before the newest one the slot holds never shows.
    if (m.MeasuredAt < std::max(slot.MeasuredAt, FLeftWaiting.MeasuredAt)) {
      FLeftWaiting = TStatsTexts{};
      return;
    }
    FLeftWaiting = std::move(m);
    return;
  }
  if (m.MeasuredAt < slot.MeasuredAt) return;
  m.Figures.Count = slot.Figures.Count + 1;
  slot = std::move(m);
}

void TfmMain::ApplyStatsTexts() {
  const int64_t now = SteadyNow();
  const int64_t lifetime = std::chrono::duration_cast<std::chrono::nanoseconds>(kFiguresLifetime).count();
  const std::string dash = FormatPatternText("%.0f dB", kNoFigureText);
  std::array<std::string, 4> texts[2];
  std::string peak;
  bool measured[2] = {false, false}, old[2] = {false, false};
  {
    std::lock_guard g(FFiguresMutex);
    for (size_t channel = 0; channel < 2; ++channel) {
      const TStatsTexts& slot = FStatsTexts[channel];
      measured[channel] = slot.MeasuredAt != 0;
      old[channel] = measured[channel] && now - slot.MeasuredAt >= lifetime;
      if (measured[channel] && !old[channel]) texts[channel] = slot.Texts;
    }
    if (measured[0] && !old[0]) peak = FStatsTexts[0].Peak;
  }
  for (size_t channel = 0; channel < 2; ++channel) {
    if (!measured[channel]) continue;  // the dashes they start with until a first measurement
    if (old[channel]) texts[channel].fill(dash);
    const bool left = channel == 0;
    ShowCaption(left ? lblFondamental_L : lblFondamental_R, texts[channel][0]);
    ShowCaption(left ? lblSNR_L : lblSNR_R, texts[channel][1]);
    ShowCaption(left ? lblTHD_L : lblTHD_R, texts[channel][2]);
    ShowCaption(left ? lblSINAD_L : lblSINAD_R, texts[channel][3]);
  }
  // The peak frequency is the left channel's measurement's own: it comes
  // and grows old with its figures.
  if (measured[0]) ShowCaption(lblMaxLevelFreq_L, old[0] ? FormatPatternText("Max à %.0f Hz", kNoFigureText) : peak);
}

void TfmMain::SLNoiseStats1StatsAvailable(const TSLNoiseStatResults& AStats) { PostStats(0, AStats); }
void TfmMain::SLNoiseStats2StatsAvailable(const TSLNoiseStatResults& AStats) { PostStats(1, AStats); }

}  // namespace kv::app
