#include "app/SLScope.h"

#include <QFontMetrics>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>
#include <limits>

#include "app/uFormat.h"

namespace kv::app {

// ---------------------------------------------------------------- channel

TSLScopeChannel::TSLScopeChannel(TSLScope& AScope, std::string AName, QColor AColor)
    : FScope(AScope), FName(std::move(AName)), FColor(AColor) {
  FInputPin = std::make_unique<TSLOWRealSinkPin>(
      this, nullptr,
      [this](TOWPin&, const TGUID&, TOWNotifyState, const TOWOperationRef& AOperation) {
        return PinOperation(AOperation);
      });
  FInputPin->SetName(FName);
}

TSLScopeChannel::~TSLScopeChannel() {
  // Unlinks first (waiting for deliveries in flight) so no delivery sees a
  // half-destroyed channel.
  FInputPin->DisconnectAll();
}

std::string TSLScopeChannel::PinOwnerName() const { return FName; }

TSLScopeChannel::TSnapshot TSLScopeChannel::Snapshot() const {
  std::lock_guard g(FMutex);
  TSnapshot r;
  r.Samples = FData.Serial == FShown.Serial ? FShown.Samples : FData.Samples;
  r.SampleRate = FData.SampleRate;
  r.Spectrum = FData.Spectrum;
  r.Serial = FData.Serial;
  return r;
}

uint64_t TSLScopeChannel::Serial() const {
  std::lock_guard g(FMutex);
  return FData.Serial;
}

const TSLScopeChannel::TSnapshot& TSLScopeChannel::TakeNewest() {
  std::lock_guard g(FMutex);
  if (FData.Serial != FShown.Serial) {
    // The slot keeps the storage drawn before, for the next delivery to fill.
    FShown.Samples.swap(FData.Samples);
    FShown.Serial = FData.Serial;
  }
  FShown.SampleRate = FData.SampleRate;
  FShown.Spectrum = FData.Spectrum;
  return FShown;
}

TOWNotifyResult TSLScopeChannel::PinOperation(const TOWOperationRef& AOperation) {
  if (!AOperation) return 0;
  if (auto* start = dynamic_cast<TOWStartSampleRateOperation*>(AOperation.get())) {
    std::lock_guard g(FMutex);
    FData.SampleRate = start->SampleRate;
    FData.Spectrum = AOperation->IsType<TOWStartSpectrumOperation>();
    return 0;
  }
  if (AOperation->IsType<TOWSuppliedBufferOperation>()) {
    TRef<ISLData> data = SLOperationData(AOperation);
    if (!data) return 0;
    TRef<ISLRealBuffer> real = data.As<ISLRealBuffer>();
    if (!real) real = TSLRealBuffer::CreateUniversal(data);
    if (!real) return 0;
    const uint32_t n = real->GetSize();
    const double* p = real->Read();
    std::lock_guard g(FMutex);
    FData.Samples.assign(p, p + n);
    ++FData.Serial;
  }
  return 0;
}

// ---------------------------------------------------------------- scope

TSLScope::TSLScope(QWidget* AParent) : QWidget(AParent) {
  setAttribute(Qt::WA_OpaquePaintEvent);
  FTimer.setInterval(100);
  connect(&FTimer, &QTimer::timeout, this, [this] { RefreshStep(); });
  FTimer.start();
}

TSLScope::~TSLScope() {
  FTimer.stop();
  FChannels.clear();
}

TSLScopeChannel& TSLScope::AddChannel(const std::string& AName, QColor AColor) {
  FChannels.push_back(std::make_unique<TSLScopeChannel>(*this, AName, AColor));
  FPainted.push_back(0);
  FTraces.emplace_back();
  return *FChannels.back();
}

std::vector<TSLScopeChannel::TSnapshot> TSLScope::Snapshots() const {
  std::vector<TSLScopeChannel::TSnapshot> r;
  r.reserve(FChannels.size());
  for (auto& c : FChannels) r.push_back(c->Snapshot());
  return r;
}

TSLScope::TData TSLScope::Pointers(const std::vector<TSLScopeChannel::TSnapshot>& ASnapshots) {
  TData r;
  r.reserve(ASnapshots.size());
  for (auto& s : ASnapshots) r.push_back(&s);
  return r;
}

void TSLScope::RefreshStep() {
  bool changed = false;
  for (size_t i = 0; i < FChannels.size(); ++i) {
    const uint64_t serial = FChannels[i]->Serial();
    if (serial != FPainted[i]) {
      FPainted[i] = serial;
      changed = true;
    }
  }
  if (changed) update();
}

QRect TSLScope::PlotRect() const { return PlotRectFor(YTicks()); }

QRect TSLScope::PlotRectFor(const TTicks& AYTicks) const {
  const QFontMetrics fm(font());
  int left = 4, bottom = 4, top = 4, right = 4;
  if (FYAxis.Visible) {
    int w = 0;
    for (auto& t : AYTicks) w = std::max(w, fm.horizontalAdvance(QString::fromStdString(t.second)));
    left = w + 8;
    top = fm.height() / 2 + 2;
  }
  if (FXAxis.Visible) {
    bottom = fm.height() + 6;
    right = 12;
  }
  return QRect(left, top, std::max(1, width() - left - right), std::max(1, height() - top - bottom));
}

TSLScope::TRange TSLScope::YRange(const TData& AData) const {
  if (!FYAxis.AutoScale) {
    double lo = FYAxis.Min, hi = FYAxis.Max;
    if (FYAxis.ScaleMode == smLogarithmic) {
      if (!(hi > 0)) hi = 1.0;
      if (!(lo > 0)) lo = hi / 32768.0;  // one step of a 16-bit range below the top
    }
    if (!(hi > lo)) hi = lo + 1.0;
    return {lo, hi};
  }
  double m = 0.0;
  for (const auto* d : AData) {
    for (double v : d->Samples) {
      if (std::isfinite(v)) m = std::max(m, std::fabs(v));
    }
  }
  if (!(m > 0)) m = 1.0;
  if (FYAxis.ScaleMode == smLogarithmic) return {m / 32768.0, m * 1.1};
  return {-m * 1.1, m * 1.1};
}

TSLScope::TRange TSLScope::XRange(const TData& AData) const {
  double lo = FXAxis.Min, hi = FXAxis.Max;
  if (FXAxis.AutoScale) {
    hi = 0.0;
    for (const auto* d : AData) {
      const double n = static_cast<double>(d->Samples.size());
      hi = std::max(hi, d->Spectrum && d->SampleRate > 0 ? d->SampleRate / 2.0 : n);
    }
    if (!(hi > 0)) hi = FXAxis.Max;
  }
  if (FXAxis.ScaleMode == smLogarithmic && !(lo > 0)) {
    lo = FXAxis.TicksMode == atmFrequency ? 20.0 : hi / 10000.0;
  }
  if (!(hi > lo)) hi = lo + 1.0;
  return {lo, hi};
}

namespace {

std::string FrequencyText(double AValue) {
  if (AValue >= 1000.0) {
    const double k = AValue / 1000.0;
    return (std::fabs(k - std::round(k)) < 1e-9 ? FormatFixed(k, 0) : FormatFixed(k, 1)) + "K";
  }
  return FormatFixed(AValue, AValue < 10.0 && std::fabs(AValue - std::round(AValue)) > 1e-9 ? 1 : 0);
}

std::string PlainText(double AValue, double AStep) {
  int decimals = 0;
  if (AStep > 0 && AStep < 1.0) decimals = std::min(6, static_cast<int>(std::ceil(-std::log10(AStep) - 1e-9)));
  return FormatFixed(AValue, decimals);
}

}  // namespace

TSLScope::TTicks TSLScope::Ticks(const TSLScopeAxis& AAxis, TRange ARange) const {
  TTicks r;
  auto add = [&](double v, std::string text) {
    if (AAxis.OnCustomLabel) AAxis.OnCustomLabel(v, text);
    r.emplace_back(v, std::move(text));
  };
  if (AAxis.ScaleMode == smLogarithmic) {
    const int k0 = static_cast<int>(std::floor(std::log10(ARange.Lo) + 1e-9));
    const int k1 = static_cast<int>(std::ceil(std::log10(ARange.Hi) - 1e-9));
    const double mults[] = {1.0, 2.0, 5.0};
    for (int k = k0; k <= k1; ++k) {
      for (double m : mults) {
        if (AAxis.TicksMode != atmFrequency && m != 1.0) continue;
        const double v = m * std::pow(10.0, k);
        if (v < ARange.Lo * (1 - 1e-9) || v > ARange.Hi * (1 + 1e-9)) continue;
        add(v, AAxis.TicksMode == atmFrequency ? FrequencyText(v) : PlainText(v, v));
      }
    }
    return r;
  }
  const double span = ARange.Hi - ARange.Lo;
  double step = AAxis.MajorTickStep;
  if (!(step > 0) || span / step > 12) {
    const double raw = span / 5.0;
    const double mag = std::pow(10.0, std::floor(std::log10(raw)));
    const double f = raw / mag;
    step = (f < 1.5 ? 1.0 : f < 3.5 ? 2.0 : f < 7.5 ? 5.0 : 10.0) * mag;
  }
  const double first = std::ceil(ARange.Lo / step - 1e-9) * step;
  for (double v = first; v <= ARange.Hi + step * 1e-9; v += step) {
    const double tick = std::fabs(v) < step * 1e-9 ? 0.0 : v;
    add(tick, AAxis.TicksMode == atmFrequency ? FrequencyText(tick) : PlainText(tick, step));
  }
  return r;
}

std::vector<std::pair<double, std::string>> TSLScope::YTicks() const {
  if (!FYAxis.Visible) return {};
  // The data matter to the range only when it follows them.
  return Ticks(FYAxis, FYAxis.AutoScale ? YRange(Pointers(Snapshots())) : YRange(TData{}));
}

std::vector<std::pair<double, std::string>> TSLScope::XTicks() const {
  if (!FXAxis.Visible) return {};
  return Ticks(FXAxis, FXAxis.AutoScale ? XRange(Pointers(Snapshots())) : XRange(TData{}));
}

double TSLScope::MapX(double AX, TRange AXRange, const QRect& APlot) const {
  const double f = FXAxis.ScaleMode == smLogarithmic
                       ? (std::log10(AX) - std::log10(AXRange.Lo)) / (std::log10(AXRange.Hi) - std::log10(AXRange.Lo))
                       : (AX - AXRange.Lo) / (AXRange.Hi - AXRange.Lo);
  return APlot.left() + f * APlot.width();
}

double TSLScope::MapY(double AY, TRange AYRange, const QRect& APlot) const {
  double f;
  if (FYAxis.ScaleMode == smLogarithmic) {
    AY = std::max(AY, AYRange.Lo);
    f = (std::log10(AY) - std::log10(AYRange.Lo)) / (std::log10(AYRange.Hi) - std::log10(AYRange.Lo));
  } else {
    f = (AY - AYRange.Lo) / (AYRange.Hi - AYRange.Lo);
  }
  f = std::clamp(f, -0.01, 1.01);
  return APlot.bottom() + 1 - f * APlot.height();
}

TSLScope::TTickLabels TSLScope::LayOutLabels(const QRect& APlot, TRange AYRange, TRange AXRange,
                                             const TTicks& AYTicks, const TTicks& AXTicks) const {
  const QFontMetrics fm(font());
  const int h = fm.height();
  TTickLabels r;
  if (FXAxis.Visible) {
    int lastRight = -1000;
    for (auto& [v, label] : AXTicks) {
      const int x = static_cast<int>(std::lround(MapX(v, AXRange, APlot)));
      const int w = fm.horizontalAdvance(QString::fromStdString(label));
      if (x - w / 2 <= lastRight + 3) continue;  // it would run into the one before
      r.X.push_back({label, QRect(x - w / 2 - 1, APlot.bottom() + 3, w + 2, h)});
      lastRight = x + w / 2;
    }
  }
  if (FYAxis.Visible) {
    for (auto& [v, label] : AYTicks) {
      const int y = static_cast<int>(std::lround(MapY(v, AYRange, APlot)));
      const int w = fm.horizontalAdvance(QString::fromStdString(label));
      QRect box(APlot.left() - 4 - w, y - h / 2, w, h);
      // Near the plot's foot a label would run into the X axis' first
      // labels: it is raised to stand just above them.  Where the ticks
      // stand closer than a line (a low scope, many decades), the next
      // labels up are raised onto the lowest one and left out below.
      for (const TTickLabel& x : r.X)
        if (box.intersects(x.Box)) box.moveBottom(x.Box.top() - 1);
      bool apart = box.top() >= 0;
      for (const TTickLabel& other : r.Y) apart = apart && !box.intersects(other.Box);
      if (apart) r.Y.push_back({label, box});
    }
  }
  return r;
}

TSLScope::TTickLabels TSLScope::TickLabels() const {
  const auto snapshots = Snapshots();
  const TData data = Pointers(snapshots);
  const TRange yr = YRange(data), xr = XRange(data);
  const TTicks yTicks = FYAxis.Visible ? Ticks(FYAxis, yr) : TTicks{};
  const TTicks xTicks = FXAxis.Visible ? Ticks(FXAxis, xr) : TTicks{};
  return LayOutLabels(PlotRectFor(yTicks), yr, xr, yTicks, xTicks);
}

void TSLScope::PaintBackground(QPainter& p, const QRect& APlot, TRange AYRange, TRange AXRange, const TTicks& AYTicks,
                               const TTicks& AXTicks) const {
  p.fillRect(rect(), Qt::black);
  const QColor grid(0x38, 0x48, 0x38);
  const QColor text(0xC0, 0xC0, 0xC0);
  QPen gridPen(grid);
  gridPen.setStyle(Qt::DotLine);

  p.setPen(gridPen);
  if (FYAxis.Visible) {
    for (auto& t : AYTicks) {
      const int y = static_cast<int>(std::lround(MapY(t.first, AYRange, APlot)));
      p.drawLine(APlot.left(), y, APlot.right(), y);
    }
  }
  if (FXAxis.Visible) {
    for (auto& t : AXTicks) {
      const int x = static_cast<int>(std::lround(MapX(t.first, AXRange, APlot)));
      p.drawLine(x, APlot.top(), x, APlot.bottom());
    }
  }
  const TTickLabels labels = LayOutLabels(APlot, AYRange, AXRange, AYTicks, AXTicks);
  p.setPen(text);
  for (const TTickLabel& l : labels.Y)
    p.drawText(l.Box, Qt::AlignRight | Qt::AlignVCenter, QString::fromStdString(l.Text));
  for (const TTickLabel& l : labels.X) p.drawText(l.Box, Qt::AlignCenter, QString::fromStdString(l.Text));
  p.setPen(QColor(0x60, 0x60, 0x60));
  p.drawRect(APlot.adjusted(0, 0, -1, -1));
}

const std::vector<double>& TSLScope::TraceX(size_t AChannel, const TSLScopeChannel::TSnapshot& AData, TRange AXRange,
                                            const QRect& APlot) {
  TTrace& t = FTraces[AChannel];
  const size_t count = AData.Samples.size();
  if (t.X.size() == count && t.SampleRate == AData.SampleRate && t.Spectrum == AData.Spectrum &&
      t.XRange == AXRange && t.Plot == APlot && t.Mode == FXAxis.ScaleMode) {
    return t.X;
  }
  t.X.resize(count);
  const double n = static_cast<double>(count);
  for (size_t i = 0; i < count; ++i) {
    const double x = AData.Spectrum && AData.SampleRate > 0 ? static_cast<double>(i) * AData.SampleRate / (2.0 * n)
                                                            : static_cast<double>(i);
    t.X[i] = FXAxis.ScaleMode == smLogarithmic && !(x > 0) ? std::numeric_limits<double>::quiet_NaN()
                                                           : MapX(x, AXRange, APlot);
  }
  t.SampleRate = AData.SampleRate;
  t.Spectrum = AData.Spectrum;
  t.XRange = AXRange;
  t.Plot = APlot;
  t.Mode = FXAxis.ScaleMode;
  return t.X;
}

void TSLScope::paintEvent(QPaintEvent*) {
  ++FPaintCount;
  FPaintData.clear();
  for (auto& c : FChannels) FPaintData.push_back(&c->TakeNewest());
  const TData& data = FPaintData;
  const TRange yr = YRange(data);
  const TRange xr = XRange(data);

  // Grid, frame and labels come from the cached picture unless what they
  // show changed.
  TBackgroundKey key;
  key.Size = size();
  key.PixelRatio = devicePixelRatioF();
  key.Font = font();
  key.YVisible = FYAxis.Visible;
  key.XVisible = FXAxis.Visible;
  key.YMode = FYAxis.ScaleMode;
  key.XMode = FXAxis.ScaleMode;
  key.YRange = yr;
  key.XRange = xr;
  if (FYAxis.Visible) key.YTicks = Ticks(FYAxis, yr);
  if (FXAxis.Visible) key.XTicks = Ticks(FXAxis, xr);
  if (FBackground.isNull() || !(key == FBackgroundKey)) {
    FBackgroundPlot = PlotRectFor(key.YTicks);
    FBackground = QPixmap(size() * key.PixelRatio);
    FBackground.setDevicePixelRatio(key.PixelRatio);
    QPainter b(&FBackground);
    b.setFont(font());
    PaintBackground(b, FBackgroundPlot, yr, xr, key.YTicks, key.XTicks);
    FBackgroundKey = std::move(key);
  }
  const QRect plot = FBackgroundPlot;

  QPainter p(this);
  p.drawPixmap(0, 0, FBackground);

  p.setClipRect(plot);
  p.setRenderHint(QPainter::Antialiasing, true);
  for (size_t c = 0; c < data.size(); ++c) {
    const auto& d = *data[c];
    if (d.Samples.size() < 1) continue;
    const std::vector<double>& xs = TraceX(c, d, xr, plot);
    QPainterPath& path = FTraces[c].Path;
    path.clear();
    bool started = false;
    for (size_t i = 0; i < d.Samples.size(); ++i) {
      if (std::isnan(xs[i])) continue;
      const double v = d.Samples[i];
      if (!std::isfinite(v)) continue;
      const QPointF pt(xs[i], MapY(v, yr, plot));
      if (!started) {
        path.moveTo(pt);
        started = true;
      } else {
        path.lineTo(pt);
      }
    }
    p.setPen(QPen(FChannels[c]->Color(), 1.0));
    p.drawPath(path);
  }
}

}  // namespace kv::app
