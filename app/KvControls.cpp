#include "app/KvControls.h"

#include <QMouseEvent>

#include <algorithm>

namespace kv::app {

TKvLabel::TKvLabel(QWidget* AParent) : QLabel(AParent) {
  setTextFormat(Qt::PlainText);
  setMargin(0);
  setIndent(0);
}

void TKvLabel::SetAutoSize(bool AValue) {
  FAutoSize = AValue;
  if (FAutoSize) adjustSize();
}

void TKvLabel::SetCaption(const QString& AText) {
  setText(AText);
  if (FAutoSize) adjustSize();
}

void TKvLabel::SetColors(const QColor& AFont, const QColor& ABackground) {
  QPalette pal = palette();
  pal.setColor(QPalette::WindowText, AFont);
  pal.setColor(QPalette::Disabled, QPalette::WindowText, AFont);
  if (ABackground.isValid()) {
    pal.setColor(QPalette::Window, ABackground);
    setAutoFillBackground(true);
  }
  setPalette(pal);
}

QColor TKvLabel::FontColor() const { return palette().color(QPalette::WindowText); }
QColor TKvLabel::BackgroundColor() const { return palette().color(QPalette::Window); }

void TKvLabel::mouseReleaseEvent(QMouseEvent* AEvent) {
  QLabel::mouseReleaseEvent(AEvent);
  if (AEvent->button() == Qt::LeftButton && rect().contains(AEvent->position().toPoint())) emit clicked();
}

TKvTrackBar::TKvTrackBar(QWidget* AParent) : QWidget(AParent) {
  FDown = new QToolButton(this);
  FUp = new QToolButton(this);
  FDown->setArrowType(Qt::LeftArrow);
  FUp->setArrowType(Qt::RightArrow);
  FDown->setAutoRepeat(true);
  FUp->setAutoRepeat(true);
  FDown->setFocusPolicy(Qt::NoFocus);
  FUp->setFocusPolicy(Qt::NoFocus);
  FSlider = new QSlider(Qt::Horizontal, this);
  FSlider->setTickPosition(QSlider::NoTicks);
  FSlider->setSingleStep(1);
  connect(FSlider, &QSlider::valueChanged, this, [this] { emit changed(); });
  connect(FDown, &QToolButton::clicked, this, [this] { FSlider->triggerAction(QAbstractSlider::SliderSingleStepSub); });
  connect(FUp, &QToolButton::clicked, this, [this] { FSlider->triggerAction(QAbstractSlider::SliderSingleStepAdd); });
}

void TKvTrackBar::SetRange(int AMin, int AMax) {
  FSlider->setRange(AMin, AMax);
  FSlider->setPageStep(std::max(1, (AMax - AMin) / 32));
}
int TKvTrackBar::Position() const { return FSlider->value(); }
void TKvTrackBar::SetPosition(int AValue) { FSlider->setValue(AValue); }
int TKvTrackBar::Max() const { return FSlider->maximum(); }

void TKvTrackBar::resizeEvent(QResizeEvent*) {
  const int h = height();
  FDown->setGeometry(0, 0, FButtonSize, h);
  FUp->setGeometry(width() - FButtonSize, 0, FButtonSize, h);
  FSlider->setGeometry(FButtonSize, 0, std::max(1, width() - 2 * FButtonSize), h);
}

TKvComboBox::TKvComboBox(QWidget* AParent) : QComboBox(AParent) { setEditable(false); }

void TKvComboBox::SetLabel(const QString& ACaption, int AMargin) {
  if (!FLabel) FLabel = new QLabel(parentWidget());
  FLabel->setText(ACaption);
  FLabel->adjustSize();
  FMargin = AMargin;
  PlaceLabel();
}

void TKvComboBox::PlaceLabel() {
  if (FLabel) FLabel->move(x(), y() - FLabel->height() - FMargin);
}

void TKvComboBox::moveEvent(QMoveEvent* AEvent) {
  QComboBox::moveEvent(AEvent);
  PlaceLabel();
}

}  // namespace kv::app
