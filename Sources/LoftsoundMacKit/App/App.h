#pragma once

#include "LoftsoundMacKit/App/Edition.h"

namespace loftsound {

// The application: chooses the edition (once, before anything logs), starts Qt as a tray
// application with no window and no taskbar entry (offscreen, without a tray, when there is no
// display), runs the launch sequence and the event loop, and the quit sequence on the way out
// (also on SIGTERM, SIGINT and SIGHUP). Returns 0 after a quit, 1 when the launch could not build
// the engine. Takes no arguments of its own.
int runMacApp(const Edition& edition, int argc, char** argv);

} // namespace loftsound
