#pragma once

class QQmlEngine;

namespace loftsound {

// Makes the settings view's QML importable as "Loftsound.Settings" (with the design kit); once per
// process, then for each engine.
void installSettingsTypes(QQmlEngine& engine);

} // namespace loftsound
