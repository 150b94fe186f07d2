#include "app/AppStartup.h"

#include <QCoreApplication>
#include <QFontDatabase>
#include <QPointer>
#include <QSocketNotifier>
#include <QtGlobal>

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/MainThread.h"

namespace kv::app {

namespace {

bool EnvSet(const char* AName) {
  const char* v = std::getenv(AName);
  return v != nullptr && v[0] != '\0';
}

QString gFamily;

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

QString LoadWindowFontFamily() {
  if (!gFamily.isEmpty()) return gFamily;
  const char* tahoma[] = {"/usr/share/wine/fonts/tahoma.ttf", "/usr/share/wine/fonts/tahomabd.ttf"};
  QString family;
  for (const char* path : tahoma) {
    const int id = QFontDatabase::addApplicationFont(QString::fromUtf8(path));
    if (id >= 0 && family.isEmpty()) {
      const QStringList f = QFontDatabase::applicationFontFamilies(id);
      if (!f.isEmpty()) family = f.first();
    }
  }
  const char* dejavu[] = {"/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
                          "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf"};
  QString fallback;
  for (const char* path : dejavu) {
    const int id = QFontDatabase::addApplicationFont(QString::fromUtf8(path));
    if (id >= 0 && fallback.isEmpty()) {
      const QStringList f = QFontDatabase::applicationFontFamilies(id);
      if (!f.isEmpty()) fallback = f.first();
    }
  }
  gFamily = !family.isEmpty() ? family : !fallback.isEmpty() ? fallback : QStringLiteral("DejaVu Sans");
  return gFamily;
}

QFont WindowFont(bool ABold) {
  QFont f(LoadWindowFontFamily());
  f.setPixelSize(11);
  f.setBold(ABold);
  f.setStyleStrategy(QFont::PreferAntialias);
  return f;
}

namespace {

// The wake-up channel: an event counter that any thread bumps and the GUI
// thread's event loop watches.  Its descriptor closes with the last holder.
struct TWakeChannel {
  int Fd = -1;
  TWakeChannel() : Fd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~TWakeChannel() {
    if (Fd >= 0) close(Fd);
  }
  void Signal() const {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(Fd, &one, sizeof one);
  }
  void Reset() const {
    uint64_t count = 0;
    [[maybe_unused]] ssize_t n = read(Fd, &count, sizeof count);
  }
};

std::shared_ptr<TWakeChannel> gWakeChannel;
QPointer<QSocketNotifier> gWakeNotifier;

}  // namespace

void InstallMainThreadWakeUp() {
  RemoveMainThreadWakeUp();
  auto channel = std::make_shared<TWakeChannel>();
  if (channel->Fd < 0) return;
  gWakeChannel = channel;
  gWakeNotifier = new QSocketNotifier(channel->Fd, QSocketNotifier::Read, QCoreApplication::instance());
  QObject::connect(gWakeNotifier.data(), &QSocketNotifier::activated, [channel] {
    channel->Reset();
    DrainMainThreadCalls();
  });
  SetMainThreadWakeUp([channel] { channel->Signal(); });
}

void RemoveMainThreadWakeUp() {
  SetMainThreadWakeUp({});
  delete gWakeNotifier.data();
  gWakeNotifier = nullptr;
  gWakeChannel.reset();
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
