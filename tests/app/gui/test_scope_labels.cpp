// The scope's tick labels where its Y ticks stand closer than a line of
// text at the plot's foot: a low scope, a Y axis of many decades, long
// label texts from the custom label events.  The lowest Y label, which
// would stand on the X axis' first label, is raised above it; the next ones
// up, raised as well, would then meet it and are left out.  No two labels
// meet, and every lit pixel off the plot is in a label's box.
// Screenshots: build/tests/app/korvelt-scope-labels-<case>.png.
#include "app_test_support.h"

#include <QDir>
#include <QFontMetrics>
#include <QImage>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "app/SLScope.h"

namespace kvtest {
namespace {

using namespace kv::app;

// The window's spectrum scope's frequency axis: 20 Hz to 24 kHz,
// logarithmic, its first label "20" at the plot's left edge.
void FrequencyAxis(TSLScope& AScope) {
  AScope.XAxis().AutoScale = false;
  AScope.XAxis().Max = 24000.0;
  AScope.XAxis().ScaleMode = smLogarithmic;
  AScope.XAxis().TicksMode = atmFrequency;
}

struct TLabelCase {
  const char* Name;
  QSize Size;
  double YMin, YMax;  // the Y axis' fixed range
  TSLScaleMode YMode;
  double YStep;  // 0: chosen from the range
  std::function<void(TSLScope&)> SetUp;
};

TEST(Scope, RaisedYLabelsNeverMeetAnotherLabel) {
  const TLabelCase cases[] = {
      // Thirteen decades on 50 pixels: a decade every few pixels.
      {"log", QSize(379, 50), 1e-6, 1e6, smLogarithmic, 0.0, FrequencyAxis},
      // Thirteen linear ticks on a low scope.
      {"lin", QSize(379, 52), 0.0, 12.0, smLinear, 1.0, FrequencyAxis},
      // The window's level range and its decibel texts, on a linear
      // frequency axis whose first label reads "0 Hz", wider than "20".
      {"custom", QSize(379, 40), 0.0, 32767.0, smLinear, 0.0,
       [](TSLScope& AScope) {
         AScope.YAxis().OnCustomLabel = [](double v, std::string& s) {
           s = v > 0 ? std::to_string(static_cast<int>(std::lround(20.0 * std::log10(v / 32767.0)))) + " dBFS"
                     : "silence";
         };
         AScope.XAxis().AutoScale = false;
         AScope.XAxis().Max = 24000.0;
         AScope.XAxis().OnCustomLabel = [](double v, std::string& s) {
           s = std::to_string(static_cast<int>(v)) + " Hz";
         };
       }},
  };
  for (const TLabelCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TSLScope scope;
    scope.resize(c.Size);
    scope.YAxis().AutoScale = false;
    scope.YAxis().Min = c.YMin;
    scope.YAxis().Max = c.YMax;
    scope.YAxis().ScaleMode = c.YMode;
    scope.YAxis().MajorTickStep = c.YStep;
    c.SetUp(scope);
    scope.show();
    ProcessEventsFor(150);

    const auto ticks = scope.YTicks();
    const TSLScope::TTickLabels labels = scope.TickLabels();
    const QRect plot = scope.PlotRect();
    const int lineHeight = QFontMetrics(scope.font()).height();
    ASSERT_GE(ticks.size(), 2u);
    ASSERT_FALSE(labels.Y.empty());
    ASSERT_FALSE(labels.X.empty());

    // The case is one where it matters: the two lowest ticks are less than
    // a quarter of a line apart, so both labels would stand on the X axis'
    // labels, and the lowest is at the plot's foot.
    auto height = [&](double v) {  // above the plot's foot, as a fraction of the plot
      return c.YMode == smLogarithmic ? std::log10(v / c.YMin) / std::log10(c.YMax / c.YMin)
                                      : (v - c.YMin) / (c.YMax - c.YMin);
    };
    EXPECT_DOUBLE_EQ(ticks[0].first, c.YMin);
    EXPECT_LT(height(ticks[1].first) * plot.height(), lineHeight / 4.0);

    // The lowest level still reads, raised clear above the X labels.
    EXPECT_EQ(labels.Y.front().Text, ticks.front().second);
    int xTop = scope.height();
    for (const auto& x : labels.X) xTop = std::min(xTop, x.Box.top());
    EXPECT_LT(labels.Y.front().Box.bottom(), xTop);
    EXPECT_LT(labels.Y.size(), ticks.size());

    std::vector<TSLScope::TTickLabel> all = labels.Y;
    all.insert(all.end(), labels.X.begin(), labels.X.end());
    for (size_t i = 0; i < all.size(); ++i) {
      EXPECT_TRUE(scope.rect().contains(all[i].Box)) << all[i].Text << " outside the scope";
      for (size_t j = i + 1; j < all.size(); ++j)
        EXPECT_FALSE(all[i].Box.intersects(all[j].Box))
            << "\"" << all[i].Text << "\" runs into \"" << all[j].Text << "\"";
    }

    // What the scope shows: every lit pixel off the plot (and off the grid
    // line just below it) lies in a label's box.
    const QImage image = scope.grab().toImage().convertToFormat(QImage::Format_RGB32);
    const QRect shown = plot.adjusted(0, 0, 0, 1);
    int stray = 0;
    QPoint first;
    for (int y = 0; y < image.height(); ++y) {
      for (int x = 0; x < image.width(); ++x) {
        if (shown.contains(x, y) || qGray(image.pixel(x, y)) < 0x30) continue;
        bool inLabel = false;
        for (const auto& l : all) inLabel = inLabel || l.Box.contains(x, y);
        if (!inLabel && stray++ == 0) first = QPoint(x, y);
      }
    }
    EXPECT_EQ(stray, 0) << "lit pixels off the plot and off every label, the first at " << first.x() << ","
                        << first.y();
    QDir().mkpath(KV_APP_ARTIFACT_DIR);
    EXPECT_TRUE(image.save(QString::fromUtf8(KV_APP_ARTIFACT_DIR) + "/korvelt-scope-labels-" + c.Name + ".png"));
  }
}

}  // namespace
}  // namespace kvtest
