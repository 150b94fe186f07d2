// The display widgets: what their pins keep, what the GUI timer paints and
// how the axes are labelled.
#include "app_test_support.h"

#include <atomic>
#include <cmath>
#include <thread>

#include "app/ILProgressBar.h"
#include "app/SLScope.h"
#include "data/SLStreamTypes.h"

namespace kvtest {
namespace {

using namespace kv;
using namespace kv::app;

TRef<ISLData> Ramp(uint32_t AN, double AStart) {
  auto b = TSLRealBuffer::CreateSize(AN);
  double* p = b->Write();
  for (uint32_t i = 0; i < AN; ++i) p[i] = AStart + i;
  return TRef<ISLData>(static_cast<ISLRealBuffer*>(b.get()));
}

TEST(Scope, KeepsTheNewestBufferPerChannelAndRepaintsFromItsTimer) {
  TSLScope scope;
  scope.resize(379, 201);
  scope.show();
  scope.AddChannel("Channel0");
  scope.AddChannel("Channel1");
  EXPECT_EQ(scope.RefreshInterval(), 100);
  TSLOWRealSourcePin left(nullptr, nullptr, nullptr, {});
  TSLOWRealSourcePin right(nullptr, nullptr, nullptr, {});
  ASSERT_TRUE(left.Connect(scope.Channel(0).InputPin()));
  ASSERT_TRUE(right.Connect(scope.Channel(1).InputPin()));
  ProcessEventsFor(150);
  const uint64_t paintsBefore = scope.PaintCount();

  // A producer thread delivers many buffers while the GUI timer reads.
  std::atomic<bool> done{false};
  std::thread producer([&] {
    left.Notify(TOWOperationRef(new TOWStartSpectrumOperation(48000.0)));
    right.Notify(TOWOperationRef(new TOWStartSampleRateOperation(44100.0)));
    for (int k = 0; k < 200; ++k) {
      left.SubmitBuffer(Ramp(512, k));
      right.SubmitBuffer(Ramp(128, -k));
    }
    done = true;
  });
  ProcessEventsUntil([&] { return done.load(); }, 20000);
  producer.join();
  ASSERT_TRUE(ProcessEventsUntil([&] { return scope.PaintCount() > paintsBefore; }, 5000));

  const auto l = scope.Channel(0).Snapshot();
  ASSERT_EQ(l.Samples.size(), 512u);
  EXPECT_EQ(l.Samples[0], 199.0);  // the newest buffer only
  EXPECT_EQ(l.Serial, 200u);
  EXPECT_TRUE(l.Spectrum);
  EXPECT_EQ(l.SampleRate, 48000.0);
  const auto r = scope.Channel(1).Snapshot();
  ASSERT_EQ(r.Samples.size(), 128u);
  EXPECT_EQ(r.Samples[0], -199.0);
  EXPECT_FALSE(r.Spectrum);
  EXPECT_EQ(r.SampleRate, 44100.0);

  // No new buffer: the timer does not repaint.
  ProcessEventsFor(250);
  const uint64_t settled = scope.PaintCount();
  ProcessEventsFor(350);
  EXPECT_EQ(scope.PaintCount(), settled);
}

TEST(Scope, YLabelsComeFromTheCustomLabelEvent) {
  TSLScope scope;
  scope.resize(379, 201);
  scope.YAxis().AutoScale = false;
  scope.YAxis().Min = 0.0;
  scope.YAxis().Max = 32767.0;
  std::vector<double> asked;
  scope.YAxis().OnCustomLabel = [&](double v, std::string& s) {
    asked.push_back(v);
    s = "L" + std::to_string(static_cast<int>(v));
  };
  const auto lin = scope.YTicks();
  ASSERT_GE(lin.size(), 3u);
  EXPECT_EQ(lin.front().first, 0.0);
  for (auto& [v, s] : lin) {
    EXPECT_GE(v, 0.0);
    EXPECT_LE(v, 32767.0);
    EXPECT_EQ(s, "L" + std::to_string(static_cast<int>(v)));
  }
  EXPECT_EQ(asked.size(), lin.size());

  // Logarithmic: one tick per decade from one step of the range to its top.
  scope.YAxis().ScaleMode = smLogarithmic;
  std::vector<double> decades;
  for (auto& t : scope.YTicks()) decades.push_back(t.first);
  EXPECT_EQ(decades, (std::vector<double>{1.0, 10.0, 100.0, 1000.0, 10000.0}));
}

TEST(Scope, LogarithmicFrequencyAxisNamesItsDecades) {
  TSLScope scope;
  scope.resize(379, 201);
  scope.XAxis().AutoScale = false;
  scope.XAxis().Max = 24000.0;
  scope.XAxis().ScaleMode = smLogarithmic;
  scope.XAxis().TicksMode = atmFrequency;
  std::vector<std::string> labels;
  for (auto& t : scope.XTicks()) labels.push_back(t.second);
  EXPECT_EQ(labels, (std::vector<std::string>{"20", "50", "100", "200", "500", "1K", "2K", "5K", "10K", "20K"}));
}

TEST(ProgressBar, ShowsTheNewestRangedValueFromAnyThread) {
  TILProgressBar bar;
  bar.resize(14, 185);
  bar.show();
  TOWRealRangedSourcePin meter(nullptr, {});
  ASSERT_TRUE(meter.Connect(bar.InputPin()));
  EXPECT_EQ(bar.Fraction(), 0.0);
  std::thread producer([&] {
    for (int k = 0; k <= 100; ++k) meter.SubmitValueRange(-90.0 + k * 0.5, -90.309, 6.0206);
  });
  producer.join();
  const auto v = bar.CurrentValue();
  EXPECT_TRUE(v.Valid);
  EXPECT_EQ(v.Value, -40.0);
  EXPECT_NEAR(bar.Fraction(), (-40.0 + 90.309) / (6.0206 + 90.309), 1e-12);
  const uint64_t before = bar.PaintCount();
  EXPECT_TRUE(ProcessEventsUntil([&] { return bar.PaintCount() > before; }, 5000));
  // Out-of-range values are held at the ends.
  meter.SubmitValueRange(12.0, -90.309, 6.0206);
  EXPECT_EQ(bar.Fraction(), 1.0);
  meter.SubmitValueRange(-200.0, -90.309, 6.0206);
  EXPECT_EQ(bar.Fraction(), 0.0);
}

// The bars' timer outlives any bar but the last: every bar left, and a bar
// made after all were gone, shows each new value's blocks at its pace.
TEST(ProgressBar, EveryBarLeftRepaintsFromTheTimer) {
  auto shows = [](TILProgressBar& ABar, TOWRealRangedSourcePin& AMeter, double AFraction) {
    AMeter.SubmitValueRange(AFraction * 100.0, 0.0, 100.0);
    const uint64_t before = ABar.PaintCount();
    // A step of the timer paints it (several steps for a loaded machine).
    const bool painted = ProcessEventsUntil([&] { return ABar.PaintCount() > before; }, 5000);
    return painted && ABar.Fraction() == AFraction;
  };
  EXPECT_EQ(TILProgressBar::RefreshInterval(), 50);
  auto first = std::make_unique<TILProgressBar>();
  auto second = std::make_unique<TILProgressBar>();
  for (TILProgressBar* b : {first.get(), second.get()}) {
    b->resize(14, 185);
    b->show();
  }
  ProcessEventsFor(100);  // the first paints, which come from showing them
  TOWRealRangedSourcePin meter1(nullptr, {}), meter2(nullptr, {});
  ASSERT_TRUE(meter1.Connect(first->InputPin()));
  ASSERT_TRUE(meter2.Connect(second->InputPin()));
  EXPECT_TRUE(shows(*first, meter1, 0.5));
  EXPECT_TRUE(shows(*second, meter2, 0.5));
  first.reset();
  EXPECT_TRUE(shows(*second, meter2, 0.25));
  EXPECT_TRUE(shows(*second, meter2, 1.0));
  second.reset();
  TILProgressBar third;
  third.resize(14, 185);
  third.show();
  ProcessEventsFor(100);
  TOWRealRangedSourcePin meter3(nullptr, {});
  ASSERT_TRUE(meter3.Connect(third.InputPin()));
  EXPECT_TRUE(shows(third, meter3, 0.75));
}

}  // namespace
}  // namespace kvtest
