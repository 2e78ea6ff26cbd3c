#pragma once

#include "LoftsoundMacKit/Panel/QuickPanel.h"

#include <QElapsedTimer>
#include <QObject>
#include <QPoint>
#include <QRect>

#include <functional>
#include <memory>
#include <optional>

class QMenu;
class QSystemTrayIcon;

namespace loftsound {

// The tray icon and the quick panel it opens. A click on the icon toggles the panel, placed under
// the icon (above it when the tray is at the bottom of the screen), at the pointer where the tray
// tells nothing of where the icon is (StatusNotifier hosts), or at the top-right corner of the
// screen; a change of the panel's height places it again. The panel closes when it loses focus.
// With no tray at all the panel opens as an ordinary window instead. Main thread only.
class StatusItemController : public QObject {
    Q_OBJECT

public:
    // Whether the machine's tray host shows icons: the probe is a seam so tests can refuse one.
    struct Environment {
        std::function<bool()> trayAvailable;     // default: QSystemTrayIcon::isSystemTrayAvailable
        std::function<bool()> statusNotifier;    // default: a StatusNotifier host on the session bus
        std::function<bool()> applicationActive; // default: the application state is active
    };

    StatusItemController(PanelModels models, std::function<void()> openSettings, Environment environment = {},
                         QObject* parent = nullptr);
    ~StatusItemController() override;

    // Opens the panel (refreshing the models first) unless it is open already.
    void showPanel();
    // Opens the panel once the icon is on screen: at once when the application is active, else from
    // the tenth attempt (about 1 s); after 30 attempts (about 3 s) without an icon the panel opens as
    // an ordinary window. Attempts are 0.1 s apart.
    void showPanelWhenReady(int attempt = 0);
    // The icon's action: closes an open panel, else opens it.
    void togglePanel();
    void closePanel();

    bool isPanelShown() const;
    // True once the panel has fallen back to an ordinary window.
    bool opensAsWindow() const { return windowMode_; }
    QSystemTrayIcon* trayIcon() const { return tray_.get(); }
    // Where the icon is on the screen; empty while unknown (not yet in a tray, or a StatusNotifier
    // host, which never says).
    QRect iconGeometry() const;
    QuickPanel& panel() { return *panel_; }

signals:
    void panelShownChanged(bool shown);

private:
    bool iconVisible() const;
    void placePanel();
    void fitWindowToScreen();
    void useWindowMode();

    Environment environment_;
    std::function<void()> openSettings_;
    std::unique_ptr<QuickPanel> panel_;
    std::unique_ptr<QSystemTrayIcon> tray_;
    std::unique_ptr<QMenu> menu_;
    bool windowMode_ = false;
    std::optional<QPoint> pointer_; // where the icon was clicked, when the tray gives no geometry
    QElapsedTimer closedByFocusLoss_;
};

} // namespace loftsound
