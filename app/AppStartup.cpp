#include "app/AppStartup.h"

#include <QCoreApplication>
#include <QFontDatabase>
#include <QPointer>
#include <QSocketNotifier>

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>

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

}  // namespace kv::app
