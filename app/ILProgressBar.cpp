#include "app/ILProgressBar.h"

#include <QPainter>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <vector>

#include "platform/pins/OWStreams.h"

namespace kv::app {

namespace {

// The bars' timer (GUI thread): one timer steps every bar there is, made
// with the first bar and gone with the last.
class TBarTicker {
public:
  static void Add(TILProgressBar* ABar) {
    if (!gTicker) gTicker = new TBarTicker;
    gTicker->FBars.push_back(ABar);
  }
  static void Remove(TILProgressBar* ABar) {
    if (!gTicker) return;
    std::erase(gTicker->FBars, ABar);
    if (gTicker->FBars.empty()) {
      delete gTicker;
      gTicker = nullptr;
    }
  }
  static constexpr int kInterval = 50;

private:
  TBarTicker() {
    FTimer.setInterval(kInterval);
    QObject::connect(&FTimer, &QTimer::timeout, [this] {
      // A bar's step never adds or removes bars.
      for (TILProgressBar* bar : FBars) bar->RefreshStep();
    });
    FTimer.start();
  }
  static inline TBarTicker* gTicker = nullptr;
  std::vector<TILProgressBar*> FBars;
  QTimer FTimer;
};

}  // namespace

int TILProgressBar::RefreshInterval() { return TBarTicker::kInterval; }

TILProgressBar::TILProgressBar(QWidget* AParent) : QWidget(AParent) {
  setAttribute(Qt::WA_OpaquePaintEvent);
  FInputPin = std::make_unique<TOWSinkPin>(
      this,
      [this](TOWPin&, const TGUID&, TOWNotifyState, const TOWOperationRef& AOperation) {
        return PinOperation(AOperation);
      });
  FInputPin->SetName("InputPin");
  FInputPin->SetIgnoreUpstream(true);
  const TOWSubmit direct = [](TOWPin& AHandler, const TGUID& AID, const TOWOperationRef& AOp, TOWNotifyState AState) {
    return AHandler.Dispatch(AID, AOp, AState);
  };
  FInputPin->AddDataType(IID_IOWRealRangedStream, direct);
  FInputPin->AddStream(IID_IOWRealRangedStream);
  TBarTicker::Add(this);
}

TILProgressBar::~TILProgressBar() {
  TBarTicker::Remove(this);
  FInputPin->DisconnectAll();
}

TOWNotifyResult TILProgressBar::PinOperation(const TOWOperationRef& AOperation) {
  if (auto* v = dynamic_cast<TOWRealRangedOperation*>(AOperation.get())) {
    std::lock_guard g(FMutex);
    FValue.Value = v->Value;
    FValue.Min = v->Min;
    FValue.Max = v->Max;
    FValue.Valid = true;
    ++FValue.Serial;
  }
  return 0;
}

TILProgressBar::TValue TILProgressBar::CurrentValue() const {
  std::lock_guard g(FMutex);
  return FValue;
}

double TILProgressBar::Fraction() const {
  const TValue v = CurrentValue();
  if (!v.Valid || !(v.Max > v.Min) || std::isnan(v.Value)) return 0.0;
  return std::clamp((v.Value - v.Min) / (v.Max - v.Min), 0.0, 1.0);
}

QRect TILProgressBar::Inner() const {
  const int gap = static_cast<int>(std::lround(BorderGap));
  return rect().adjusted(gap, gap, -gap, -gap);
}

int TILProgressBar::FilledLength(double AFraction) const {
  const QRect inner = Inner();
  return static_cast<int>(std::lround(AFraction * (Vertical ? inner.height() : inner.width())));
}

int TILProgressBar::BlocksShown(int AFilled) const {
  const int pitch = std::max(1, BlockSize + BlockGap);
  return AFilled < BlockSize ? 0 : (AFilled - BlockSize) / pitch + 1;
}

void TILProgressBar::RefreshStep() {
  const uint64_t serial = CurrentValue().Serial;
  if (serial == FPainted) return;
  FPainted = serial;
  // A new value that shows as many blocks as drawn needs no paint.
  if (BlocksShown(FilledLength(Fraction())) != FDrawnBlocks || size() != FDrawnSize) update();
}

void TILProgressBar::paintEvent(QPaintEvent*) {
  ++FPaintCount;
  QPainter p(this);
  p.fillRect(rect(), Color);
  const QRect inner = Inner();
  p.fillRect(inner, BackgroundColor);
  const int filled = FilledLength(Fraction());
  FDrawnBlocks = BlocksShown(filled);
  FDrawnSize = size();
  const int pitch = std::max(1, BlockSize + BlockGap);
  if (Vertical) {
    for (int y = 0; y + BlockSize <= filled; y += pitch) {
      p.fillRect(QRect(inner.left() + 1, inner.bottom() - y - BlockSize + 1, inner.width() - 2, BlockSize), GaugeColor);
    }
  } else {
    for (int x = 0; x + BlockSize <= filled; x += pitch) {
      p.fillRect(QRect(inner.left() + x, inner.top() + 1, BlockSize, inner.height() - 2), GaugeColor);
    }
  }
}

}  // namespace kv::app
