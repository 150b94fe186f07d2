// The spectrum scope's tick labels on the window at its only size, on the
// linear and the logarithmic axis: no label runs into another (the lowest
// level's label stood on the frequency axis' first one), the lowest level
// still reads, and the boxes said to hold the labels are where the labels'
// pixels are.  Screenshots: build/tests/app/korvelt-window-scope-lin.png
// and -log.png.
#include "window_test_support.h"

#include <QDir>
#include <QImage>
#include <QRadioButton>

#include <string>
#include <vector>

namespace kvtest {
namespace {

}  // namespace

TEST_F(WindowOnLoopback, TheSpectrumScopesLabelsStandApartOnBothAxes) {
  CreateForm();
  ASSERT_TRUE(WaitFundamental(kToneDb));
  EXPECT_EQ(Form->size(), QSize(698, 458));
  TSLScope* scope = Form->SLScope1;
  const struct {
    const char* Name;
    QRadioButton* Button;
    const char* Lowest;  // the lowest level's label
  } table[] = {
      {"lin", Form->rbScopeVertAxisLin, "-90.3"},
      {"log", Form->rbScopeVertAxisLog, "-144.5"},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.Name);
    c.Button->click();
    ProcessEventsFor(400);
    const TSLScope::TTickLabels labels = scope->TickLabels();
    std::vector<TSLScope::TTickLabel> all = labels.Y;
    all.insert(all.end(), labels.X.begin(), labels.X.end());
    ASSERT_FALSE(labels.Y.empty());
    ASSERT_FALSE(labels.X.empty());
    for (size_t i = 0; i < all.size(); ++i) {
      EXPECT_TRUE(scope->rect().contains(all[i].Box)) << all[i].Text << " outside the scope";
      for (size_t j = i + 1; j < all.size(); ++j)
        EXPECT_FALSE(all[i].Box.intersects(all[j].Box))
            << "\"" << all[i].Text << "\" runs into \"" << all[j].Text << "\"";
    }
    // The lowest level still reads, below every other level's label.
    EXPECT_EQ(labels.Y.front().Text, c.Lowest);
    for (size_t i = 1; i < labels.Y.size(); ++i) EXPECT_GT(labels.Y.front().Box.top(), labels.Y[i].Box.top());
    // What the scope shows: every lit pixel off the plot and the lowest
    // level's grid line just below it (where only the labels are drawn)
    // lies in a label's box.
    ProcessEventsFor(150);
    const QImage image = scope->grab().toImage().convertToFormat(QImage::Format_RGB32);
    const QRect plot = scope->PlotRect().adjusted(0, 0, 0, 1);
    int stray = 0;
    QPoint first;
    for (int y = 0; y < image.height(); ++y) {
      for (int x = 0; x < image.width(); ++x) {
        if (plot.contains(x, y) || qGray(image.pixel(x, y)) < 0x30) continue;
        bool inLabel = false;
        for (const auto& l : all) inLabel = inLabel || l.Box.contains(x, y);
        if (!inLabel && stray++ == 0) first = QPoint(x, y);
      }
    }
    EXPECT_EQ(stray, 0) << "lit pixels off the plot and off every label, the first at " << first.x() << ","
                        << first.y();
    QDir().mkpath(KV_APP_ARTIFACT_DIR);
    EXPECT_TRUE(Form->grab().save(QString::fromUtf8(KV_APP_ARTIFACT_DIR) + "/korvelt-window-scope-" + c.Name + ".png"));
  }
}

}  // namespace kvtest
