// The window's texts with each of its faces, the Tahoma-compatible one and
// the fallback (forced through the start-up's switch for tests): every
// caption fits its control, no label runs into a neighbour, and the labels
// the window sets in bold are drawn bold.
#include "run_support.h"
#include "temp_dir_support.h"
#include "window_test_support.h"

#include <QAbstractButton>
#include <QDir>
#include <QFontInfo>
#include <QFontMetrics>
#include <QImage>
#include <QPainter>
#include <QSpinBox>
#include <QStyle>
#include <QStyleOptionButton>
#include <QStyleOptionComboBox>
#include <QStyleOptionSpinBox>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace kvtest {
namespace {

struct TFace {
  const char* Name;
  bool Fallback;
  const char* Family;
};
void PrintTo(const TFace& AFace, std::ostream* AOut) { *AOut << AFace.Name; }

class WindowFonts : public WindowOnLoopback, public ::testing::WithParamInterface<TFace> {
protected:
  void SetUp() override {
    ForceFallbackWindowFont(GetParam().Fallback);
    QApplication::setFont(WindowFont());
    WindowOnLoopback::SetUp();
  }
  void TearDown() override {
    WindowOnLoopback::TearDown();
    ForceFallbackWindowFont(false);
    QApplication::setFont(WindowFont());
  }
};

// Darkness of AText drawn in black on white with AFont: the sum over the
// pixels of 255 less their grey level.
double Ink(const QFont& AFont, const QString& AText) {
  const QFontMetrics m(AFont);
  QImage image(m.horizontalAdvance(AText) + 8, m.height() + 8, QImage::Format_Grayscale8);
  image.fill(Qt::white);
  QPainter p(&image);
  p.setFont(AFont);
  p.setPen(Qt::black);
  p.drawText(4, 4 + m.ascent(), AText);
  p.end();
  double sum = 0;
  for (int y = 0; y < image.height(); ++y) {
    const uchar* line = image.constScanLine(y);
    for (int x = 0; x < image.width(); ++x) sum += 255 - line[x];
  }
  return sum;
}

int Advance(const QWidget* AWidget, const QString& AText) {
  return QFontMetrics(AWidget->font()).horizontalAdvance(AText);
}

// The width the style leaves for the text of a check box or radio button.
int ButtonTextRoom(QAbstractButton* AButton) {
  QStyleOptionButton o;
  o.initFrom(AButton);
  o.text = AButton->text();
  const bool radio = qobject_cast<QRadioButton*>(AButton) != nullptr;
  const bool push = qobject_cast<QPushButton*>(AButton) != nullptr;
  const QStyle::SubElement e = push ? QStyle::SE_PushButtonContents
                               : radio ? QStyle::SE_RadioButtonContents
                                       : QStyle::SE_CheckBoxContents;
  return AButton->style()->subElementRect(e, &o, AButton).width();
}

int ComboTextRoom(QComboBox* ACombo) {
  QStyleOptionComboBox o;
  o.initFrom(ACombo);
  o.editable = false;
  return ACombo->style()->subControlRect(QStyle::CC_ComboBox, &o, QStyle::SC_ComboBoxEditField, ACombo).width();
}

int SpinTextRoom(QSpinBox* ASpin) {
  QStyleOptionSpinBox o;
  o.initFrom(ASpin);
  o.frame = true;
  o.buttonSymbols = ASpin->buttonSymbols();
  return ASpin->style()->subControlRect(QStyle::CC_SpinBox, &o, QStyle::SC_SpinBoxEditField, ASpin).width();
}

// Every text of the window fits its control, no label runs into a neighbour
// and each caption keeps a gap of at least 2 pixels before the next control
// of its row ("Fondamentale :" must not touch its figure).
void ExpectTextsFit(TfmMain& AForm) {
  TfmMain* Form = &AForm;
  // Texts wider than any the result labels show, set as the handlers set
  // them; no event runs from here on, so no result replaces them.
  for (TKvLabel* l : {Form->lblFondamental_L, Form->lblFondamental_R, Form->lblSNR_L, Form->lblSNR_R, Form->lblTHD_L,
                      Form->lblTHD_R, Form->lblSINAD_L, Form->lblSINAD_R}) {
    l->SetCaption(QString::fromUtf8("-55555 dB"));
  }
  Form->lblMaxLevelFreq_L->SetCaption(QString::fromUtf8("Max à 96000 Hz"));

  // Check boxes, radio buttons and push buttons: the text in the room the
  // style leaves beside the indicator or inside the frame.
  std::vector<QAbstractButton*> buttons = {Form->cbAudioGenSinusEnabled, Form->cbAudioFilterEnabled,
                                           Form->cbAudioGenRandomEnabled, Form->cbAudioFilterAuto,
                                           Form->cbAudioFilterManual,     Form->rbScopeVertAxisLin,
                                           Form->rbScopeVertAxisLog};
  buttons.insert(buttons.end(), Form->Buttons.begin(), Form->Buttons.end());
  for (QAbstractButton* b : buttons) {
    EXPECT_LE(Advance(b, b->text()), ButtonTextRoom(b)) << b->objectName().toStdString() << " \""
                                                        << b->text().toStdString() << "\"";
  }
  // Fixed labels, with every text they show.
  const struct {
    TKvLabel* Label;
    std::vector<const char*> Texts;
  } fixed[] = {{Form->lblAudioOutLevel, {"-24 dBFS", "-90.3 dB", "-18.1 dB", "0.0 dB"}}, {Form->lblClip, {"CLIP"}}};
  for (const auto& f : fixed) {
    ASSERT_FALSE(f.Label->AutoSize());
    for (const char* t : f.Texts) {
      EXPECT_LE(Advance(f.Label, QString::fromUtf8(t)), f.Label->contentsRect().width())
          << f.Label->objectName().toStdString() << " \"" << t << "\"";
    }
  }
  // Drop-down lists and spin edits.
  for (TKvComboBox* c : {Form->lstAudioOutDevices, Form->lstAudioInDevices, Form->cbAudioGenBits,
                         Form->cbAudioGenSampleRate, Form->cbAudioInBits, Form->cbAudioInSampleRate}) {
    for (int i = 0; i < c->count(); ++i) {
      EXPECT_LE(Advance(c, c->itemText(i)), ComboTextRoom(c)) << c->objectName().toStdString() << " \""
                                                              << c->itemText(i).toStdString() << "\"";
    }
  }
  for (QSpinBox* s : {Form->seAudioGenFreq, Form->AdvSpinEdit2}) {
    EXPECT_LE(Advance(s, s->text()), SpinTextRoom(s)) << s->objectName().toStdString();
  }

  // No label's text runs into another control, nor into another label's text.
  std::vector<std::pair<QLabel*, std::string>> labels;
  for (auto& [name, l] : Form->Labels()) labels.emplace_back(l, name.toStdString());
  for (TKvComboBox* c : {Form->lstAudioOutDevices, Form->lstAudioInDevices}) {
    labels.emplace_back(c->Label(), c->objectName().toStdString() + " caption");
  }
  const auto textRect = [](QLabel* l) {
    const QFontMetrics m(l->font());
    const int w = m.horizontalAdvance(l->text());
    const QRect g = l->geometry();
    if (l->alignment() & Qt::AlignHCenter) return QRect(g.center().x() - w / 2, g.y(), w, std::max(g.height(), m.height()));
    return QRect(g.x(), g.y(), w, m.height());
  };
  for (auto& [l, name] : labels) {
    const QRect r = textRect(l);
    EXPECT_LE(r.width(), l->width()) << name << ": the text is cut";
    EXPECT_LE(QFontMetrics(l->font()).height(), l->height()) << name << ": the text is cut";
    for (QObject* o : Form->children()) {
      auto* w = qobject_cast<QWidget*>(o);
      if (!w || w == l || !w->isVisible()) continue;
      auto* other = qobject_cast<QLabel*>(w);
      const QRect g = other ? textRect(other) : w->geometry();
      EXPECT_FALSE(r.intersects(g)) << name << " \"" << l->text().toStdString() << "\" " << r.x() << "," << r.y()
                                    << " " << r.width() << "x" << r.height() << " runs into "
                                    << w->objectName().toStdString() << " at " << g.x() << "," << g.y() << " "
                                    << g.width() << "x" << g.height();
    }
  }

  // A caption's text ends at least 2 pixels before the next control to its
  // right on its row.
  for (auto& [l, name] : labels) {
    const QRect r = textRect(l);
    int next = INT_MAX;
    std::string nextName;
    for (QObject* o : Form->children()) {
      auto* w = qobject_cast<QWidget*>(o);
      if (!w || w == l || !w->isVisible()) continue;
      const QRect g = w->geometry();
      if (g.bottom() < r.top() || g.top() > r.bottom() || g.left() <= r.left()) continue;
      if (g.left() < next) {
        next = g.left();
        nextName = w->objectName().toStdString();
      }
    }
    if (next != INT_MAX) {
      EXPECT_GE(next - (r.right() + 1), 2) << name << " \"" << l->text().toStdString() << "\" ends at "
                                           << r.right() + 1 << ", " << nextName << " starts at " << next;
    }
  }
}

// The disabled controls look disabled: the disabled radio button's and
// label's texts are drawn in the grey of the disabled push buttons' texts,
// never darker (smoothing only blends that grey into the window's face),
// where the enabled radio button beside them is drawn in black.
void ExpectDisabledControlsLookDisabled(TfmMain& AForm) {
  const QColor grey = AForm.Buttons[0]->palette().color(QPalette::Disabled, QPalette::ButtonText);
  const int face = qGray(AForm.palette().color(QPalette::Window).rgb());
  ASSERT_FALSE(AForm.Buttons[0]->isEnabled());
  EXPECT_LE(qGray(grey.rgb()), face - 40) << "the disabled grey stands out from the face";
  // The darkest pixel of a control's text as drawn.
  auto darkest = [](QWidget* AWidget, const QRect& AText) {
    const QImage image = AWidget->grab().toImage();
    int least = 255;
    for (int y = std::max(AText.top(), 0); y <= std::min(AText.bottom(), image.height() - 1); ++y)
      for (int x = std::max(AText.left(), 0); x <= std::min(AText.right(), image.width() - 1); ++x)
        least = std::min(least, qGray(image.pixel(x, y)));
    return least;
  };
  auto radioText = [](QRadioButton* AButton) {
    QStyleOptionButton o;
    o.initFrom(AButton);
    o.text = AButton->text();
    return AButton->style()->subElementRect(QStyle::SE_RadioButtonContents, &o, AButton);
  };
  const struct {
    QWidget* Control;
    QRect Text;
    bool Enabled;
  } controls[] = {{AForm.cbAudioFilterManual, radioText(AForm.cbAudioFilterManual), false},
                  {AForm.Label2, AForm.Label2->rect(), false},
                  {AForm.cbAudioFilterAuto, radioText(AForm.cbAudioFilterAuto), true}};
  for (const auto& c : controls) {
    const std::string name = c.Control->objectName().toStdString();
    ASSERT_EQ(c.Control->isEnabled(), c.Enabled) << name;
    const int ink = darkest(c.Control, c.Text);
    if (c.Enabled) {
      EXPECT_LE(ink, 64) << name << ": drawn in black";
      continue;
    }
    EXPECT_EQ(c.Control->palette().color(QPalette::Disabled, c.Control->foregroundRole()), grey) << name;
    EXPECT_GE(ink, qGray(grey.rgb()) - 3) << name << ": drawn darker than the disabled grey";
    EXPECT_LE(ink, face - 20) << name << ": no text drawn";
  }
}

TEST_P(WindowFonts, CaptionsFitTheirControlsAndBoldIsBold) {
  CreateForm();
  ASSERT_EQ(WindowFontIsFallback(), GetParam().Fallback) << "the Tahoma-compatible face (fonts-wine) is not installed";
  EXPECT_EQ(QFontInfo(Form->font()).family().toStdString(), GetParam().Family);
  ProcessEventsFor(200);
  ExpectTextsFit(*Form);
  ExpectDisabledControlsLookDisabled(*Form);

  // Bold labels: bold by the font, and drawn visibly heavier than the same
  // text in the window's regular font.
  for (TKvLabel* l : {Form->Label5, Form->Label6, Form->lblClip}) {
    EXPECT_TRUE(l->fontInfo().bold()) << l->objectName().toStdString();
    const double ratio = Ink(l->font(), l->text()) / Ink(Form->font(), l->text());
    EXPECT_GT(ratio, 1.25) << l->objectName().toStdString() << " \"" << l->text().toStdString() << "\"";
    GTEST_LOG_(INFO) << l->objectName().toStdString() << ": ink " << ratio << " times the regular text's";
  }
  EXPECT_FALSE(Form->Label9->fontInfo().bold());

  QDir().mkpath(KV_APP_ARTIFACT_DIR);
  ASSERT_TRUE(Form->grab().save(QString::fromUtf8(KV_APP_ARTIFACT_DIR) + "/korvelt-window-" +
                                QString::fromUtf8(GetParam().Name).toLower() + ".png"));
}

INSTANTIATE_TEST_SUITE_P(Faces, WindowFonts,
                         ::testing::Values(TFace{"Tahoma", false, "Tahoma"},
                                           TFace{"Fallback", true, "DejaVu Sans"}),
                         [](const ::testing::TestParamInfo<TFace>& AInfo) { return std::string(AInfo.param.Name); });

// ---------------------------------------------------------------- hinting

// The window's texts under each hinting a desktop (or a bare fontconfig)
// may set.  Fontconfig reads its configuration once per process, so the
// test runs itself again with FONTCONFIG_FILE naming a configuration, in a
// directory of its own, that includes the system's and sets the hint style;
// the run under that configuration (KV_FONT_HINTING set) makes the checks.
struct THinting {
  const char* Name;
  const char* Style;  // fontconfig's hintstyle constant
  bool Widens;        // hinting that rounds advances to whole pixels
};
void PrintTo(const THinting& AValue, std::ostream* AOut) { *AOut << AValue.Name; }

class WindowFontsUnderHinting : public WindowOnLoopback, public ::testing::WithParamInterface<THinting> {};

TEST_P(WindowFontsUnderHinting, EveryTextFitsItsControl) {
  const THinting& h = GetParam();
  const char* child = std::getenv("KV_FONT_HINTING");
  if (child == nullptr) {
    // A fontconfig configuration of this hinting, in a directory of the
    // test's own, and the test run again under it.
    const TTempDir dir("kvtest-fonts");
    {
      std::ofstream conf(dir.File("fonts.conf"));
      conf << "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"urn:fontconfig:fonts.dtd\">\n<fontconfig>\n"
           << "  <include ignore_missing=\"yes\">/etc/fonts/fonts.conf</include>\n"
           << "  <match target=\"pattern\">\n"
           << "    <edit name=\"hinting\" mode=\"assign\"><bool>true</bool></edit>\n"
           << "    <edit name=\"hintstyle\" mode=\"assign\"><const>" << h.Style << "</const></edit>\n"
           << "  </match>\n</fontconfig>\n";
    }
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter = std::string(info->test_suite_name()) + "." + info->name();
    const TRun run = RunProgram(std::filesystem::read_symlink("/proc/self/exe").string(),
                                {"--gtest_filter=" + filter}, {},
                                {"FONTCONFIG_FILE=" + dir.File("fonts.conf"),
                                 std::string("KV_FONT_HINTING=") + h.Style});
    EXPECT_TRUE(WIFEXITED(run.Status) && WEXITSTATUS(run.Status) == 0) << run.Output;
    EXPECT_NE(run.Output.find("[  PASSED  ] 1 test"), std::string::npos) << run.Output;
    return;
  }
  ASSERT_EQ(std::string(child), h.Style);
  // The configuration took effect: the face hinted as the desktop says
  // (the font's default preference) is wider than its design (no hinting)
  // under full hinting, and keeps its design widths otherwise.
  const QString probe = QString::fromUtf8("Filtre réjecteur centré sur fréquence générateur (1000 Hz)");
  QFont desktop = WindowFont(), design = WindowFont();
  desktop.setHintingPreference(QFont::PreferDefaultHinting);
  design.setHintingPreference(QFont::PreferNoHinting);
  const int designWidth = QFontMetrics(design).horizontalAdvance(probe);
  const int desktopWidth = QFontMetrics(desktop).horizontalAdvance(probe);
  if (h.Widens) {
    EXPECT_GT(desktopWidth, designWidth);
  } else {
    EXPECT_EQ(desktopWidth, designWidth);
  }
  GTEST_LOG_(INFO) << h.Name << " hinting: the probe is " << desktopWidth << " px as the desktop hints it, "
                   << designWidth << " px unhinted, " << QFontMetrics(WindowFont()).horizontalAdvance(probe)
                   << " px in the window's font";
  // Each face of the window, its texts as they are drawn under this hinting.
  for (bool fallback : {false, true}) {
    SCOPED_TRACE(fallback ? "fallback face" : "Tahoma-compatible face");
    ForceFallbackWindowFont(fallback);
    QApplication::setFont(WindowFont());
    CreateForm();
    ProcessEventsFor(200);
    ExpectTextsFit(*Form);
    ExpectDisabledControlsLookDisabled(*Form);
    QDir().mkpath(KV_APP_ARTIFACT_DIR);
    EXPECT_TRUE(Form->grab().save(QString::fromUtf8(KV_APP_ARTIFACT_DIR) + "/korvelt-window-" +
                                  (fallback ? "fallback" : "tahoma") + "-hint" + QString::fromUtf8(h.Name).toLower() +
                                  ".png"));
    Form.reset();
    DrainMainThreadCalls();
  }
  ForceFallbackWindowFont(false);
  QApplication::setFont(WindowFont());
}

INSTANTIATE_TEST_SUITE_P(Hinting, WindowFontsUnderHinting,
                         ::testing::Values(THinting{"Full", "hintfull", true}, THinting{"Slight", "hintslight", false},
                                           THinting{"None", "hintnone", false}),
                         [](const ::testing::TestParamInfo<THinting>& AInfo) { return std::string(AInfo.param.Name); });

}  // namespace
}  // namespace kvtest
