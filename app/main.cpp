// Korvelt start-up: binds the kernels, registers the data model with the pin
// framework, opens the measurement window and runs Qt's event loop; at exit
// the window's components go first, then the vendor libraries.
#include <QApplication>
#include <QMessageBox>

#include <cstdio>
#include <exception>
#include <memory>
#include <string>

#include "app/AppStartup.h"
#include "app/frmMain.h"
#include "kernels/IppBinding.h"
#include "kernels/ipps.h"
#include "platform/MainThread.h"

int main(int argc, char** argv) {
  // Before any other thread exists.
  ippInit();
  kv::SetMainThread();

  kv::app::RegisterComponentTypes();

  if (!kv::app::DisplayAvailable()) {
    std::fprintf(stderr,
                 "korvelt: no display (DISPLAY, WAYLAND_DISPLAY and QT_QPA_PLATFORM are unset); "
                 "the measurement window needs one.\n");
    kv::ipp::ippRelease();
    return 2;
  }

  int rc = 0;
  {
    kv::app::BeginPlatformStart();  // a display that cannot be opened ends here, with one line
    QApplication app(argc, argv);
    kv::app::EndPlatformStart();
    QApplication::setStyle("Fusion");
    QApplication::setFont(kv::app::WindowFont());
    kv::app::InstallMainThreadWakeUp();
    std::unique_ptr<kv::app::TfmMain> form;
    try {
      form = std::make_unique<kv::app::TfmMain>();
    } catch (const std::exception& e) {
      // Which device could not be opened and why (no sound server answered,
      // no such device, format refused): one line on stderr, then the box.
      kv::app::ReportStartFailure(e, [](const QString& AText) { QMessageBox::critical(nullptr, "Korvelt", AText); });
      rc = 1;
    }
    if (form) {
      form->show();
      kv::app::SetExitGuard(true);
      rc = app.exec();
      kv::app::SetExitGuard(false);
      form.reset();  // the components go before the application object
    }
    kv::DrainMainThreadCalls();
    kv::app::RemoveMainThreadWakeUp();
  }

  kv::ipp::ippRelease();
  return rc;
}
