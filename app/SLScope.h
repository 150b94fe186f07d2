// Scope display: a plot of the newest buffer of each channel.
//
// Each channel has a real sink pin.  Delivery (in whatever thread feeds the
// pin) only copies the buffer's samples into the channel's slot under the
// channel's mutex, replacing what was there (the slot's storage is reused, so
// a delivery allocates nothing once the size is reached): the scope keeps the
// newest buffer per channel and never sends anything upstream.  A 100 ms
// timer on the GUI thread repaints when a slot changed; the paint takes the
// newest samples over by exchanging storage with the slot.  The grid, the
// frame and the tick labels are drawn once into a cached picture and drawn
// again only when the size, the ranges or the ticks change; so are the
// samples' horizontal positions, per channel, until the number of samples,
// the rate, the horizontal range or the plot change.  A channel whose
// stream started with a spectrum start operation is drawn against frequency
// (sample i at i * rate / (2 * count) Hz); any other stream against the
// sample index.
#pragma once

#include <QColor>
#include <QFont>
#include <QPainterPath>
#include <QPixmap>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "data/SLStreamTypes.h"

class QPainter;

namespace kv::app {

enum TSLScaleMode { smLinear, smLogarithmic };
enum TSLAxisTicksMode { atmNormal, atmFrequency };

// Axis settings (GUI thread only).
struct TSLScopeAxis {
  bool Visible = true;
  bool AxisLabelVisible = true;
  bool AutoScale = true;
  double Min = 0.0;
  double Max = 1000.0;
  double MajorTickStep = 0.0;  // 0: chosen from the range
  TSLScaleMode ScaleMode = smLinear;
  TSLAxisTicksMode TicksMode = atmNormal;
  // Custom tick label: the tick's value and the label the scope proposes,
  // which the handler may replace.
  std::function<void(double ASampleValue, std::string& AAxisLabel)> OnCustomLabel;
};

class TSLScope;

// One trace and its input pin.
class TSLScopeChannel : public IOWPinOwner {
public:
  TSLScopeChannel(TSLScope& AScope, std::string AName, QColor AColor);
  ~TSLScopeChannel() override;

  const std::string& Name() const noexcept { return FName; }
  QColor Color() const noexcept { return FColor; }
  void SetColor(QColor AColor) { FColor = AColor; }
  TSLOWRealSinkPin& InputPin() noexcept { return *FInputPin; }
  std::string PinOwnerName() const override;

  // Snapshot of the newest buffer (empty before the first one).
  struct TSnapshot {
    std::vector<double> Samples;
    double SampleRate = 0.0;
    bool Spectrum = false;
    uint64_t Serial = 0;  // counts the buffers received
  };
  TSnapshot Snapshot() const;
  // Buffers received so far.
  uint64_t Serial() const;

private:
  friend class TSLScope;
  TOWNotifyResult PinOperation(const TOWOperationRef& AOperation);
  // GUI thread: the newest buffer, taken over from the slot without a copy.
  const TSnapshot& TakeNewest();

  TSLScope& FScope;
  std::string FName;
  QColor FColor;
  mutable std::mutex FMutex;
  TSnapshot FData;   // guarded by FMutex; its samples are stale once taken (same serial as FShown)
  TSnapshot FShown;  // written by the GUI thread under FMutex, read there without it
  std::unique_ptr<TSLOWRealSinkPin> FInputPin;
};

class TSLScope : public QWidget {
  Q_OBJECT
public:
  explicit TSLScope(QWidget* AParent = nullptr);
  ~TSLScope() override;

  TSLScopeChannel& AddChannel(const std::string& AName, QColor AColor = QColor(255, 255, 0));
  size_t ChannelCount() const noexcept { return FChannels.size(); }
  TSLScopeChannel& Channel(size_t AIndex) { return *FChannels.at(AIndex); }

  TSLScopeAxis& YAxis() noexcept { return FYAxis; }
  TSLScopeAxis& XAxis() noexcept { return FXAxis; }
  bool TitleVisible = false;
  bool LegendVisible = false;

  // Refresh interval of the repaint timer, in milliseconds (100).
  int RefreshInterval() const { return FTimer.interval(); }
  // Timer step: repaints when a channel received a buffer since the last one.
  void RefreshStep();

  // The Y tick values and their labels as the next paint draws them.
  std::vector<std::pair<double, std::string>> YTicks() const;
  std::vector<std::pair<double, std::string>> XTicks() const;
  // Number of paints so far.
  uint64_t PaintCount() const noexcept { return FPaintCount; }

  // Plot area inside the widget.
  QRect PlotRect() const;

  // A tick label as the next paint draws it: its text and the box its line
  // of text takes in the widget (the text's advance by the font's height).
  // No two labels' boxes meet: an X label is left out where it would meet
  // the one before it; a Y label that would meet an X label is raised clear
  // of it, and left out if it then meets another Y label.
  struct TTickLabel {
    std::string Text;
    QRect Box;
  };
  struct TTickLabels {
    std::vector<TTickLabel> Y, X;
  };
  TTickLabels TickLabels() const;

protected:
  void paintEvent(QPaintEvent* AEvent) override;

private:
  friend class TSLScopeChannel;
  struct TRange {
    double Lo, Hi;
    bool operator==(const TRange&) const = default;
  };
  using TTicks = std::vector<std::pair<double, std::string>>;
  using TData = std::vector<const TSLScopeChannel::TSnapshot*>;
  TRange YRange(const TData& AData) const;
  TRange XRange(const TData& AData) const;
  TTicks Ticks(const TSLScopeAxis& AAxis, TRange ARange) const;
  std::vector<TSLScopeChannel::TSnapshot> Snapshots() const;
  static TData Pointers(const std::vector<TSLScopeChannel::TSnapshot>& ASnapshots);
  QRect PlotRectFor(const TTicks& AYTicks) const;
  // Where the tick labels go on plot APlot.
  TTickLabels LayOutLabels(const QRect& APlot, TRange AYRange, TRange AXRange, const TTicks& AYTicks,
                           const TTicks& AXTicks) const;
  // Everything but the traces, for the given ranges and ticks.
  void PaintBackground(QPainter& APainter, const QRect& APlot, TRange AYRange, TRange AXRange, const TTicks& AYTicks,
                       const TTicks& AXTicks) const;
  double MapX(double AX, TRange AXRange, const QRect& APlot) const;
  double MapY(double AY, TRange AYRange, const QRect& APlot) const;

  std::vector<std::unique_ptr<TSLScopeChannel>> FChannels;
  TSLScopeAxis FYAxis;
  TSLScopeAxis FXAxis;
  QTimer FTimer;
  std::vector<uint64_t> FPainted;  // serial drawn last, per channel
  uint64_t FPaintCount = 0;
  // The cached background and what it was drawn for.
  struct TBackgroundKey {
    QSize Size;
    qreal PixelRatio = 0.0;
    QFont Font;
    bool YVisible = false, XVisible = false;
    TSLScaleMode YMode = smLinear, XMode = smLinear;
    TRange YRange{0.0, 0.0}, XRange{0.0, 0.0};
    TTicks YTicks, XTicks;
    bool operator==(const TBackgroundKey&) const = default;
  };
  TBackgroundKey FBackgroundKey;
  QPixmap FBackground;
  QRect FBackgroundPlot;
  TData FPaintData;  // reused by every paint
  // Per channel, the horizontal position of every sample on the plot and
  // what it was computed for (NaN: a sample the axis cannot show), and the
  // trace's path, whose storage every paint reuses.
  struct TTrace {
    double SampleRate = 0.0;
    bool Spectrum = false;
    TRange XRange{0.0, 0.0};
    QRect Plot;
    TSLScaleMode Mode = smLinear;
    std::vector<double> X;
    QPainterPath Path;
  };
  std::vector<TTrace> FTraces;
  // The positions of channel AChannel's samples for data AData.
  const std::vector<double>& TraceX(size_t AChannel, const TSLScopeChannel::TSnapshot& AData, TRange AXRange,
                                    const QRect& APlot);
};

}  // namespace kv::app
