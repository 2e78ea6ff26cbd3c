#pragma once

#include "LoftsoundMacKit/App/Edition.h"

#include <functional>
#include <memory>

namespace loftsound {

class LaunchSeams;

// Makes the application's part of the launch, once Qt runs; `headless` when there is no display.
using MakeLaunch = std::function<std::shared_ptr<LaunchSeams>(bool headless)>;

// The application: chooses the edition (once, before anything logs), starts Qt as a tray
// application with no window and no taskbar entry (offscreen, without a tray, when there is no
// display), runs the launch sequence and the event loop, and the quit sequence on the way out
// (also on SIGTERM, SIGINT and SIGHUP). Returns 0 after a quit, 1 when the launch could not build
// the engine or, without a display, found no audio plug-in to run with. Takes no arguments of its own.
// `makeLaunch` gives the steps the shell leaves to the application (system services, models, tray).
int runMacApp(const Edition& edition, int argc, char** argv, const MakeLaunch& makeLaunch);

} // namespace loftsound
