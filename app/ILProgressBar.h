// Vertical block bar graph fed by a ranged value pin.
//
// The input pin takes ranged values (value, minimum, maximum) from any thread
// and only stores the newest one under a mutex; a 50 ms timer on the GUI
// thread, one for all the bars there are, repaints a bar when it changed
// what the bar shows (the number of blocks).  The
// bar fills (value - min) / (max - min) of its height in blocks of the gauge
// colour.
#pragma once

#include <QColor>
#include <QWidget>

#include <memory>
#include <mutex>

#include "platform/pins/OWPins.h"

namespace kv::app {

class TILProgressBar : public QWidget, public IOWPinOwner {
  Q_OBJECT
public:
  explicit TILProgressBar(QWidget* AParent = nullptr);
  ~TILProgressBar() override;

  TOWSinkPin& InputPin() noexcept { return *FInputPin; }
  std::string PinOwnerName() const override { return FPinOwnerName; }
  void SetPinOwnerName(std::string AName) { FPinOwnerName = std::move(AName); }

  // Display settings (GUI thread).
  QColor Color = QColor(0x2F, 0x4F, 0x4F);       // frame: dark slate grey
  QColor BackgroundColor = Qt::black;
  QColor GaugeColor = QColor(0x00, 0xFF, 0x00);  // blocks
  double BorderGap = 1.0;                        // pixels between frame and gauge
  int BlockSize = 3;                             // block height in pixels
  int BlockGap = 1;
  bool Vertical = true;

  struct TValue {
    double Value = 0.0, Min = 0.0, Max = 0.0;
    bool Valid = false;
    uint64_t Serial = 0;
  };
  TValue CurrentValue() const;
  // Fraction of the range the bar shows now (0..1).
  double Fraction() const;
  // Timer step: repaints when a new value changed the blocks shown.
  void RefreshStep();
  // Refresh interval of the bars' timer, in milliseconds (50).
  static int RefreshInterval();
  uint64_t PaintCount() const noexcept { return FPaintCount; }

protected:
  void paintEvent(QPaintEvent* AEvent) override;

private:
  TOWNotifyResult PinOperation(const TOWOperationRef& AOperation);
  // The gauge's inner rectangle, the length of it that fraction AFraction
  // fills and the blocks drawn for a filled length.
  QRect Inner() const;
  int FilledLength(double AFraction) const;
  int BlocksShown(int AFilled) const;

  std::string FPinOwnerName;
  mutable std::mutex FMutex;
  TValue FValue;  // guarded by FMutex
  uint64_t FPainted = 0;
  int FDrawnBlocks = -1;  // blocks of the last paint
  QSize FDrawnSize;
  uint64_t FPaintCount = 0;
  std::unique_ptr<TOWSinkPin> FInputPin;
};

}  // namespace kv::app
