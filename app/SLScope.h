// Scope display: a plot of the newest buffer of each channel.
//
// Each channel has a real sink pin.  Delivery (in whatever thread feeds the
// pin) only copies the buffer's samples into the channel's slot under the
// channel's mutex, replacing what was there: the scope keeps the newest
// buffer per channel and never sends anything upstream.  A 100 ms timer on
// the GUI thread repaints when a slot changed.  A channel whose stream
// started with a spectrum start operation is drawn against frequency
// (sample i at i * rate / (2 * count) Hz); any other stream against the
// sample index.
#pragma once

#include <QColor>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "data/SLStreamTypes.h"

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

private:
  TOWNotifyResult PinOperation(const TOWOperationRef& AOperation);

  TSLScope& FScope;
  std::string FName;
  QColor FColor;
  mutable std::mutex FMutex;
  TSnapshot FData;  // guarded by FMutex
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

protected:
  void paintEvent(QPaintEvent* AEvent) override;

private:
  friend class TSLScopeChannel;
  struct TRange {
    double Lo, Hi;
  };
  TRange YRange(const std::vector<TSLScopeChannel::TSnapshot>& AData) const;
  TRange XRange(const std::vector<TSLScopeChannel::TSnapshot>& AData) const;
  std::vector<std::pair<double, std::string>> Ticks(const TSLScopeAxis& AAxis, TRange ARange) const;
  std::vector<TSLScopeChannel::TSnapshot> Snapshots() const;

  std::vector<std::unique_ptr<TSLScopeChannel>> FChannels;
  TSLScopeAxis FYAxis;
  TSLScopeAxis FXAxis;
  QTimer FTimer;
  std::vector<uint64_t> FPainted;  // serial drawn last, per channel
  uint64_t FPaintCount = 0;
};

}  // namespace kv::app
