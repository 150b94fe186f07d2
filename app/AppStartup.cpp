#include "app/AppStartup.h"

#include <QCoreApplication>
#include <QFontDatabase>
#include <QPointer>
#include <QSocketNotifier>
#include <QTimer>
#include <QtGlobal>

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "components/SLSnippetTrigger.h"
#include "devices/ALAudioDevice.h"
#include "data/ALSimpleAudioBuffer.h"
#include "data/SLSimpleDataBuffer.h"
#include "data/StreamRegistration.h"
#include "platform/MainThread.h"
#include "platform/pins/OWStreams.h"

namespace kv::app {

void RegisterComponentTypes() {
  OWInitPinFramework();
  SLSimpleDataBufferInit();
  ALSimpleAudioBufferInit();
  KvRegisterStreaming();
  SLSnippetTriggerInit();
}

namespace {

bool EnvSet(const char* AName) {
  const char* v = std::getenv(AName);
  return v != nullptr && v[0] != '\0';
}

}  // namespace

bool DisplayAvailable() {
  return EnvSet("QT_QPA_PLATFORM") || EnvSet("DISPLAY") || EnvSet("WAYLAND_DISPLAY");
}

namespace {

struct THeldMessage {
  QtMsgType Type;
  std::string Category, File, Function;
  int Line;
  QString Text;
};

std::mutex gHeldMutex;
std::vector<THeldMessage> gHeld;
QtMessageHandler gPreviousHandler = nullptr;

// The display the user asked for, as the environment names it.
std::string DisplayDescription() {
  for (const char* name : {"QT_QPA_PLATFORM", "WAYLAND_DISPLAY", "DISPLAY"}) {
    if (EnvSet(name)) return std::string(name) + "=" + std::getenv(name);
  }
  return "none";
}

void PlatformStartHandler(QtMsgType AType, const QMessageLogContext& AContext, const QString& AText) {
  if (AType == QtFatalMsg) {
    std::fprintf(stderr, "korvelt: the display cannot be opened (%s); the measurement window needs one.\n",
                 DisplayDescription().c_str());
    std::fflush(stderr);
    // Nothing half made is torn down: no window exists yet.
    std::_Exit(2);
  }
  std::lock_guard g(gHeldMutex);
  gHeld.push_back(THeldMessage{AType, AContext.category ? AContext.category : "", AContext.file ? AContext.file : "",
                               AContext.function ? AContext.function : "", AContext.line, AText});
}

}  // namespace

void BeginPlatformStart() {
  std::lock_guard g(gHeldMutex);
  gHeld.clear();
  gPreviousHandler = qInstallMessageHandler(PlatformStartHandler);
}

void EndPlatformStart() {
  std::vector<THeldMessage> held;
  {
    std::lock_guard g(gHeldMutex);
    qInstallMessageHandler(gPreviousHandler);
    gPreviousHandler = nullptr;
    held.swap(gHeld);
  }
  for (const THeldMessage& m : held) {
    const QMessageLogContext context(m.File.empty() ? nullptr : m.File.c_str(), m.Line,
                                     m.Function.empty() ? nullptr : m.Function.c_str(),
                                     m.Category.empty() ? nullptr : m.Category.c_str());
    qt_message_output(m.Type, context, m.Text);
  }
}

namespace {

// The families registered, found once: Tahoma's is empty when it is missing.
struct TWindowFaces {
  QString Tahoma, Fallback;
};

const TWindowFaces& WindowFaces() {
  static const TWindowFaces faces = [] {
    TWindowFaces r;
    // Only the regular face of Wine's Tahoma: its bold face draws regular
    // strokes, and the bold of the window font is made from the regular one.
    const int id = QFontDatabase::addApplicationFont(QStringLiteral("/usr/share/wine/fonts/tahoma.ttf"));
    if (id >= 0 && !QFontDatabase::applicationFontFamilies(id).isEmpty())
      r.Tahoma = QFontDatabase::applicationFontFamilies(id).first();
    for (const char* path : {"/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
                             "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf"}) {
      const int f = QFontDatabase::addApplicationFont(QString::fromUtf8(path));
      if (f >= 0 && r.Fallback.isEmpty() && !QFontDatabase::applicationFontFamilies(f).isEmpty())
        r.Fallback = QFontDatabase::applicationFontFamilies(f).first();
    }
    if (r.Fallback.isEmpty()) r.Fallback = QStringLiteral("DejaVu Sans");
    return r;
  }();
  return faces;
}

std::atomic<bool> gForceFallback{false};

}  // namespace

QString LoadWindowFontFamily() {
  const TWindowFaces& faces = WindowFaces();
  return WindowFontIsFallback() ? faces.Fallback : faces.Tahoma;
}

bool WindowFontIsFallback() { return gForceFallback.load() || WindowFaces().Tahoma.isEmpty(); }

void ForceFallbackWindowFont(bool AOn) { gForceFallback.store(AOn); }

QFont WindowFont(bool ABold) {
  QFont f(LoadWindowFontFamily());
  f.setStyleStrategy(QFont::PreferAntialias);
  // Glyphs fit to the pixel grid vertically only, whatever hinting the
  // desktop (or a bare fontconfig) sets: the texts keep the widths of the
  // face's design, which the controls were sized for.  Full hinting rounds
  // every advance to whole pixels and widens the captions past their
  // controls.
  f.setHintingPreference(QFont::PreferVerticalHinting);
  if (WindowFontIsFallback()) {
    // A tenth of a pixel less per letter brings the longest caption, the
    // manual filter's radio button, within its control.
    f.setPixelSize(10);
    f.setLetterSpacing(QFont::AbsoluteSpacing, -0.1);
    f.setBold(ABold);
    return f;
  }
  f.setPixelSize(11);
  if (ABold) {
    // The regular face asked for bold is emboldened by the font engine.
    f.setStyleName(QStringLiteral("Regular"));
    f.setWeight(QFont::Bold);
    f.setLetterSpacing(QFont::AbsoluteSpacing, 0.5);
  }
  return f;
}

namespace {

// The wake-up channel: an event counter that any thread bumps and the GUI
// thread's event loop watches.  Its descriptor closes with the last holder.
// A hand-off that comes within kWakeGap of the GUI thread's last drain does
// not wake the loop: it is marked deferred and drained at the loop's next
// pass of the gap timer (kWakeGap), so that the results the display shows
// at its own refresh wake the GUI thread at most at that pace.
constexpr std::chrono::milliseconds kWakeGap{50};

int64_t WakeClockNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

struct TWakeChannel {
  int Fd = -1;
  std::atomic<int64_t> LastDrain{0};  // steady-clock nanoseconds of the GUI thread's last drain
  std::atomic<bool> Deferred{false};
  TWakeChannel() : Fd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~TWakeChannel() {
    if (Fd >= 0) close(Fd);
  }
  void Signal() {
    const int64_t gap = std::chrono::duration_cast<std::chrono::nanoseconds>(kWakeGap).count();
    if (WakeClockNow() - LastDrain.load() < gap) {
      Deferred.store(true);
      return;
    }
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(Fd, &one, sizeof one);
  }
  void Reset() const {
    uint64_t count = 0;
    [[maybe_unused]] ssize_t n = read(Fd, &count, sizeof count);
  }
  // GUI thread: runs the queued calls.
  void Drain() {
    Deferred.store(false);
    LastDrain.store(WakeClockNow());
    DrainMainThreadCalls();
  }
};

std::shared_ptr<TWakeChannel> gWakeChannel;
QPointer<QSocketNotifier> gWakeNotifier;
QPointer<QTimer> gWakeTimer;

}  // namespace

void InstallMainThreadWakeUp() {
  RemoveMainThreadWakeUp();
  auto channel = std::make_shared<TWakeChannel>();
  if (channel->Fd < 0) return;
  gWakeChannel = channel;
  gWakeNotifier = new QSocketNotifier(channel->Fd, QSocketNotifier::Read, QCoreApplication::instance());
  QObject::connect(gWakeNotifier.data(), &QSocketNotifier::activated, [channel] {
    channel->Reset();
    channel->Drain();
  });
  gWakeTimer = new QTimer(QCoreApplication::instance());
  gWakeTimer->setInterval(kWakeGap);
  QObject::connect(gWakeTimer.data(), &QTimer::timeout, [channel] {
    if (channel->Deferred.load()) channel->Drain();
  });
  gWakeTimer->start();
  SetMainThreadWakeUp([channel] { channel->Signal(); });
}

void RemoveMainThreadWakeUp() {
  SetMainThreadWakeUp({});
  delete gWakeNotifier.data();
  gWakeNotifier = nullptr;
  delete gWakeTimer.data();
  gWakeTimer = nullptr;
  gWakeChannel.reset();
}

std::string DeviceErrorText(const std::string& AError, const std::string& AWhy) {
  if (AWhy.empty()) return AError;
  return AError + "\nCannot open " + AWhy + ".";
}

void ReportStartFailure(const std::exception& AError, const std::function<void(const QString& AText)>& AShowBox) {
  const std::string why = ALLastOpenFailure().Words;
  if (why.empty())
    std::fprintf(stderr, "korvelt: %s\n", AError.what());
  else
    std::fprintf(stderr, "korvelt: cannot open %s (%s)\n", why.c_str(), AError.what());
  std::fflush(stderr);
  // The box says the same, for a user who started the program from a
  // desktop menu and sees no standard error.
  if (AShowBox) AShowBox(QString::fromStdString(DeviceErrorText(AError.what(), why)));
}

namespace {

std::atomic<bool> gExitGuard{false};

void EndWithoutStatics() {
  if (!gExitGuard.load()) return;
  std::fflush(nullptr);
  std::_Exit(1);
}

}  // namespace

void SetExitGuard(bool AOn) {
  static std::once_flag registered;
  // The hand-off queue is made first, so that it counts among the objects
  // made before the guard.
  (void)PendingMainThreadCalls();
  std::call_once(registered, [] { std::atexit(EndWithoutStatics); });
  gExitGuard.store(AOn);
}

}  // namespace kv::app
