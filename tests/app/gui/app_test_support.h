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
#include <QTimer>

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
// the predicate's last value.  The loop waits for its events as the
// program's own does: a test thread that polls without waiting takes a whole
// core from the threads under test (on a two-core runner the capture of
// 192 kHz sound then overran).  A 2 ms tick bounds how late the predicate
// sees what other threads change outside the event loop.
inline bool ProcessEventsUntil(const std::function<bool()>& APredicate, int AMilliseconds) {
  QElapsedTimer t;
  t.start();
  QTimer tick;
  tick.start(2);
  while (!APredicate()) {
    if (t.elapsed() > AMilliseconds) return APredicate();
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
  }
  return true;
}

inline void ProcessEventsFor(int AMilliseconds) {
  ProcessEventsUntil([] { return false; }, AMilliseconds);
}

}  // namespace kvtest
