// Pieces of the program's start-up: the registrations the window's
// components need, and those that need Qt (the display check, the window
// font, and the main-thread wake-up that drains the hand-off queue from Qt's
// event loop).
#pragma once

#include <QFont>
#include <QString>

#include <exception>
#include <functional>
#include <string>

namespace kv::app {

// Registers the pin framework, the buffer types, the stream operations and
// the snippet triggers: once, on the main thread, before any component of the
// window is made.
void RegisterComponentTypes();

// True when a display can be reached: QT_QPA_PLATFORM names a platform, or
// DISPLAY or WAYLAND_DISPLAY is set.
bool DisplayAvailable();

// Around the making of the application object: Qt's messages are held back
// meanwhile; when no platform can be initialised (a display that does not
// answer, a platform that cannot be loaded) the program ends with one line
// on stderr and exit code 2 instead of Qt's abort.  EndPlatformStart passes
// the held messages on and restores the previous message handler.
void BeginPlatformStart();
void EndPlatformStart();

// Registers the window font with the application (Wine's metric-compatible
// Tahoma; DejaVu Sans, regular and bold, as the fallback) and answers the
// family to use.  Needs a QGuiApplication.
QString LoadWindowFontFamily();

// True when the window uses the fallback face.
bool WindowFontIsFallback();

// Makes the window use the fallback face even where the Tahoma-compatible
// one is installed (AOn), or the face found first again.  For tests of the
// fallback; takes effect with the next WindowFont.
void ForceFallbackWindowFont(bool AOn);

// The window font.  Tahoma at 11 pixels (8 points at 96 dpi), the face the
// window's control sizes were made for, hinted vertically only whatever the
// desktop's hinting setting, so that its texts keep their design widths; its
// bold is the regular face emboldened, half a pixel wider per letter (Wine's
// bold face draws regular strokes on bold widths).  The fallback, DejaVu
// Sans, is wider: it is used at 10 pixels, a tenth of a pixel narrower per
// letter, where its texts fit the same controls, with its own bold.
QFont WindowFont(bool ABold = false);

// Installs the hand-off wake-up: queueing a call bumps an event counter
// (eventfd) that a socket notifier of the GUI thread watches; its handler runs
// DrainMainThreadCalls.  A call queued within 50 ms of the last drain does
// not bump it: a timer of the GUI thread drains it at its next 50 ms pass,
// so hand-offs wake the GUI thread at most at the display's pace.  No Qt
// call is made from other threads.  Needs the application object; remove it
// before the application object goes.
void InstallMainThreadWakeUp();
void RemoveMainThreadWakeUp();

// A device error as the user reads it: the sound component's text (AError,
// "Can't open audio device. - 6 - 6"), then, when the component told why an
// open failed (AWhy, as ALLastOpenFailure words it: the device picked and
// the reason), a second line that says so: "Cannot open <AWhy>.".
std::string DeviceErrorText(const std::string& AError, const std::string& AWhy);

// The window could not be made (AError, raised by its construction on this
// thread): one line on stderr that names the device and says why, for a
// start without a screen to read ("korvelt: cannot open <why> (<error>)"),
// then the same, as DeviceErrorText words it, to AShowBox.
void ReportStartFailure(const std::exception& AError, const std::function<void(const QString& AText)>& AShowBox);

// An exit() from inside the run (Qt ends the program that way when the
// display's connection breaks) would destroy static objects while the sound
// threads still use them.  While the guard is on, such an exit ends the
// process at once with exit code 1, standard streams flushed, before any
// static object made before SetExitGuard(true) is destroyed.
void SetExitGuard(bool AOn);

}  // namespace kv::app
