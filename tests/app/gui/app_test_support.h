// Shared set-up of the window tests: one QApplication (offscreen in the
// test environment), the window font, the data model's registrations and
// the main-thread wake-up, all made once on the test's main thread.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>

#include <QApplication>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>

#include <functional>

#include "app/AppStartup.h"
#include "platform/MainThread.h"

namespace kvtest {

class TAppEnvironment : public ::testing::Environment {
public:
  void SetUp() override {
    kv::SetMainThread();
    kv::app::RegisterComponentTypes();
#ifdef KV_APP_RUNTIME_DIR
    if (std::getenv("XDG_RUNTIME_DIR") == nullptr) setenv("XDG_RUNTIME_DIR", KV_APP_RUNTIME_DIR, 0);
#endif
    static int argc = 1;
    static char name[] = "kvtest_app";
    static char* argv[] = {name, nullptr};
    FApp = new QApplication(argc, argv);
    QApplication::setStyle("Fusion");
    QApplication::setFont(kv::app::WindowFont());
    kv::app::InstallMainThreadWakeUp();
  }
  void TearDown() override {
    kv::DrainMainThreadCalls();
    kv::app::RemoveMainThreadWakeUp();
    delete FApp;
    FApp = nullptr;
  }

private:
  QApplication* FApp = nullptr;
};

inline ::testing::Environment* const gAppEnvironment = ::testing::AddGlobalTestEnvironment(new TAppEnvironment);

// Runs Qt's event loop until APredicate holds or AMilliseconds pass; answers
// the predicate's last value.
inline bool ProcessEventsUntil(const std::function<bool()>& APredicate, int AMilliseconds) {
  QElapsedTimer t;
  t.start();
  while (!APredicate()) {
    if (t.elapsed() > AMilliseconds) return APredicate();
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

inline void ProcessEventsFor(int AMilliseconds) {
  ProcessEventsUntil([] { return false; }, AMilliseconds);
}

}  // namespace kvtest
