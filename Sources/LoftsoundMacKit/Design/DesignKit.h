#pragma once

#include <functional>

class QQmlEngine;
class QQuickWindow;

namespace loftsound {

class Theme;

// Makes the kit importable as "Loftsound.Design": the Theme singleton, the painted Symbol and
// PixelImage items, and the QML components of the kit (GlassCard, AppHeader, LiveBadge, ToggleTile,
// MicAndSoundTiles, CapsuleButton, PoweredBy, ModeSwitch, Glass), from the compiled-in resources.
// Also selects the Basic style of Qt Quick Controls (before any QML is loaded). Safe to call for
// several engines; the types are registered once per process.
namespace DesignKit {
void install(QQmlEngine& engine);
// The process's theme (made on first use, main thread).
Theme& theme();
// Keyboard use of a window of the kit: Return and Enter press the focused button, switch or menu
// as Space does; Escape, unless a popup of the window takes it, runs `escape`. Lives as long as
// the window.
void useKeyboard(QQuickWindow& window, std::function<void()> escape);
} // namespace DesignKit

} // namespace loftsound
