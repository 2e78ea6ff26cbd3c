#pragma once

#include "LoftsoundMacKit/App/Edition.h"

#include <functional>
#include <memory>

namespace loftsound {

class LaunchSeams;

// Joins the interface (models, views, tray) to the desktop's own seams, which it passes on to.
using InterfaceSeams = std::function<std::shared_ptr<LaunchSeams>(std::shared_ptr<LaunchSeams> desktop)>;

// The application: chooses the edition (once, before anything logs), starts Qt as a tray
// application with no window and no taskbar entry (offscreen, without a tray, when there is no
// display), runs the launch sequence and the event loop, and the quit sequence on the way out
// (also on SIGTERM, SIGINT and SIGHUP). Returns 0 after a quit, 1 when the launch could not build
// the engine. Takes no arguments of its own. With a display, `interface` joins the launch.
int runMacApp(const Edition& edition, int argc, char** argv, const InterfaceSeams& interface = {});

} // namespace loftsound
