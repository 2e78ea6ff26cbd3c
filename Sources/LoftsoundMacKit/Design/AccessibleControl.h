#pragma once

namespace loftsound {

// What a screen reader is told of the kit's controls beyond what Qt Quick says: a control that is
// greyed out (not enabled) reads as disabled, as a disabled widget does (Qt Quick 6.4 reports it as
// enabled). Installed once per process, before the first view asks for its accessible interfaces.
namespace AccessibleControl {
void install();
} // namespace AccessibleControl

} // namespace loftsound
