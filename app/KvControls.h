// Small standard controls of the main window: a label that can size itself
// to its text and reports clicks, a track bar with step buttons, and a
// drop-down list with its caption label.
#pragma once

#include <QComboBox>
#include <QLabel>
#include <QSlider>
#include <QToolButton>
#include <QWidget>

namespace kv::app {

class TKvLabel : public QLabel {
  Q_OBJECT
public:
  explicit TKvLabel(QWidget* AParent = nullptr);
  // With AutoSize the label keeps its top-left corner and takes the size of
  // its text at every change.
  void SetAutoSize(bool AValue);
  bool AutoSize() const noexcept { return FAutoSize; }
  void SetCaption(const QString& AText);
  void SetColors(const QColor& AFont, const QColor& ABackground = QColor());
  QColor FontColor() const;
  QColor BackgroundColor() const;

signals:
  void clicked();

protected:
  void mouseReleaseEvent(QMouseEvent* AEvent) override;

private:
  bool FAutoSize = true;
};

class TKvTrackBar : public QWidget {
  Q_OBJECT
public:
  explicit TKvTrackBar(QWidget* AParent = nullptr);
  void SetRange(int AMin, int AMax);
  int Position() const;
  void SetPosition(int AValue);
  int Max() const;
  QSlider* Slider() const noexcept { return FSlider; }

signals:
  void changed();

protected:
  void resizeEvent(QResizeEvent* AEvent) override;

private:
  QToolButton* FDown;
  QToolButton* FUp;
  QSlider* FSlider;
  int FButtonSize = 16;
};

// Drop-down list (no editing) with a caption label above its top-left corner.
class TKvComboBox : public QComboBox {
  Q_OBJECT
public:
  explicit TKvComboBox(QWidget* AParent = nullptr);
  void SetLabel(const QString& ACaption, int AMargin = 2);
  QLabel* Label() const noexcept { return FLabel; }
  void PlaceLabel();

protected:
  void moveEvent(QMoveEvent* AEvent) override;

private:
  QLabel* FLabel = nullptr;
  int FMargin = 2;
};

}  // namespace kv::app
