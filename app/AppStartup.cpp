#include "app/AppStartup.h"

#include <QCoreApplication>
#include <QFontDatabase>
#include <QMetaObject>

#include <cstdlib>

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

void InstallMainThreadWakeUp() {
  SetMainThreadWakeUp([] {
    if (QCoreApplication* app = QCoreApplication::instance()) {
      QMetaObject::invokeMethod(app, [] { DrainMainThreadCalls(); }, Qt::QueuedConnection);
    }
  });
}

void RemoveMainThreadWakeUp() { SetMainThreadWakeUp({}); }

}  // namespace kv::app
