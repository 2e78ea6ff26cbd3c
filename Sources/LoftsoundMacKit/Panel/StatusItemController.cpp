#include "LoftsoundMacKit/Panel/StatusItemController.h"

#include "LoftsoundMacKit/App/AppLog.h"
#include "LoftsoundMacKit/Design/DesignKit.h"
#include "LoftsoundMacKit/Design/SymbolItem.h"
#include "LoftsoundMacKit/Design/Theme.h"
#include "LoftsoundMacKit/Panel/PanelText.h"

#include <QApplication>
#include <QCursor>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QIcon>
#include <QMenu>
#include <QPainter>
#include <QPointer>
#include <QQuickItem>
#include <QQuickView>
#include <QScreen>
#include <QSvgRenderer>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QWidget>

#include <xcb/xcb.h>

#include <algorithm>
#include <cmath>

namespace loftsound {

namespace {

// A click on the icon that takes the focus from the open panel closes it first; the click's own
// activation then must not open it again.
constexpr qint64 reopenGuardMs = 300;
constexpr int gap = 6;

// The badge of the panel's header, as the tray icon: the symbol in white on an accent square, which
// reads on light and dark trays alike.
QIcon trayIconImage() {
    QIcon icon;
    for (int size : {16, 22, 24, 32, 48, 64}) {
        QPixmap pixmap(size, size);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(Theme::light.accent);
        painter.drawRoundedRect(QRectF(0, 0, size, size), size * 0.29, size * 0.29);
        QImage mask(size, size, QImage::Format_ARGB32_Premultiplied);
        mask.fill(Qt::transparent);
        {
            QPainter maskPainter(&mask);
            maskPainter.setRenderHint(QPainter::Antialiasing);
            QSvgRenderer(SymbolItem::path("dot.radiowaves.left.and.right"))
                .render(&maskPainter, QRectF(size * 0.17, size * 0.17, size * 0.66, size * 0.66));
            maskPainter.setCompositionMode(QPainter::CompositionMode_SourceIn);
            maskPainter.fillRect(mask.rect(), Qt::white);
        }
        painter.drawImage(0, 0, mask);
        painter.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}

bool statusNotifierHost() {
    // Only an existing session bus: asking for one where there is none could start one.
    if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) return false;
    auto bus = QDBusConnection::sessionBus();
    return bus.isConnected() && bus.interface() &&
           bus.interface()->isServiceRegistered("org.kde.StatusNotifierWatcher").value();
}

// Where an XEmbed tray icon really is. Qt reports the icon window's geometry from before the tray
// host reparented it (at the origin); the X server knows where it sits now.
std::optional<QRect> embeddedIconGeometry() {
    auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
    if (!x11 || !x11->connection()) return std::nullopt;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (qstrcmp(widget->metaObject()->className(), "QSystemTrayIconSys") != 0 || !widget->isVisible())
            continue;
        xcb_connection_t* connection = x11->connection();
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
        auto* reply = xcb_translate_coordinates_reply(
            connection, xcb_translate_coordinates(connection, xcb_window_t(widget->winId()), root, 0, 0),
            nullptr);
        if (!reply) return std::nullopt;
        const qreal ratio = widget->devicePixelRatioF();
        const QRect rect(QPoint(int(reply->dst_x / ratio), int(reply->dst_y / ratio)), widget->size());
        std::free(reply);
        return rect;
    }
    return std::nullopt;
}

} // namespace

QRect StatusItemController::iconGeometry() const {
    if (QGuiApplication::platformName() == "xcb")
        if (const auto embedded = embeddedIconGeometry()) return *embedded;
    return tray_->geometry();
}

StatusItemController::StatusItemController(PanelModels models, std::function<void()> openSettings,
                                           Environment environment, QObject* parent)
    : QObject(parent), environment_(std::move(environment)), openSettings_(std::move(openSettings)),
      panel_(std::make_unique<QuickPanel>(models)) {
    if (!environment_.trayAvailable)
        environment_.trayAvailable = [] { return QSystemTrayIcon::isSystemTrayAvailable(); };
    if (!environment_.statusNotifier) environment_.statusNotifier = statusNotifierHost;
    if (!environment_.applicationActive)
        environment_.applicationActive = [] {
            return QGuiApplication::applicationState() == Qt::ApplicationActive;
        };

    // The icon.
    tray_ = std::make_unique<QSystemTrayIcon>(trayIconImage());
    tray_->setToolTip(PanelText::appName());
    connect(tray_.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        // Two quick clicks are two toggles, as two slow ones are.
        if (reason != QSystemTrayIcon::Trigger && reason != QSystemTrayIcon::DoubleClick) return;
        pointer_ = iconGeometry().isEmpty() ? std::optional<QPoint>(QCursor::pos()) : std::nullopt;
        togglePanel();
    });
    // Trays that open menus rather than pass clicks still reach the panel and the settings.
    menu_ = std::make_unique<QMenu>();
    menu_->addAction("Open Panel", this, [this] { showPanel(); });
    menu_->addAction("Settings\u2026", this, [this] { panel_->openSettings(); });
    menu_->addSeparator();
    menu_->addAction("Quit", this, [this] { panel_->quit(); });
    tray_->setContextMenu(menu_.get());
    tray_->show();

    // The panel: a frameless tool window that closes when it loses the focus.
    QQuickView& window = panel_->window();
    window.setFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    connect(&window, &QWindow::activeChanged, this, [this] {
        QQuickView& window = panel_->window();
        if (windowMode_ || window.isActive() || !window.isVisible()) return;
        closedByFocusLoss_.start();
        closePanel();
    });
    connect(&window, &QWindow::heightChanged, this, [this] {
        if (!windowMode_ && panel_->window().isVisible()) placePanel();
    });
    connect(&window, &QWindow::visibleChanged, this, [this](bool shown) { emit panelShownChanged(shown); });
    connect(panel_.get(), &QuickPanel::openSettingsRequested, this, [this] {
        closePanel();
        if (openSettings_) openSettings_();
    });
    connect(panel_.get(), &QuickPanel::closeRequested, this, [this] {
        if (!windowMode_) closePanel();
    });
    connect(panel_.get(), &QuickPanel::quitRequested, this, [] { QCoreApplication::quit(); });
}

// The panel's window goes with this object: its last signals must not reach the listeners.
StatusItemController::~StatusItemController() {
    QObject::disconnect(&panel_->window(), nullptr, this, nullptr);
    QObject::disconnect(panel_.get(), nullptr, this, nullptr);
}

bool StatusItemController::isPanelShown() const {
    return panel_->window().isVisible();
}

bool StatusItemController::iconVisible() const {
    if (!tray_->isVisible() || !environment_.trayAvailable()) return false;
    // StatusNotifier hosts draw the icon themselves and never say where.
    return !iconGeometry().isEmpty() || environment_.statusNotifier();
}

void StatusItemController::showPanel() {
    if (isPanelShown()) return;
    panel_->refreshModels();
    QQuickView& window = panel_->window();
    if (!windowMode_)
        placePanel();
    else
        fitWindowToScreen();
    window.show();
    window.raise();
    window.requestActivate();
}

void StatusItemController::closePanel() {
    panel_->window().hide();
}

void StatusItemController::togglePanel() {
    if (isPanelShown()) {
        closePanel();
        return;
    }
    if (closedByFocusLoss_.isValid() && closedByFocusLoss_.elapsed() < reopenGuardMs) {
        closedByFocusLoss_.invalidate();
        return;
    }
    showPanel();
}

void StatusItemController::showPanelWhenReady(int attempt) {
    if (windowMode_) {
        showPanel();
        return;
    }
    if (iconVisible()) {
        if (environment_.applicationActive() || attempt >= 10) {
            pointer_.reset(); // not a click: under the icon, or at the corner
            showPanel();
            return;
        }
    } else if (attempt >= 30) {
        AppLog::error(environment_.trayAvailable()
                          ? "status item never became visible — quick panel opened as a window"
                          : "no system tray — quick panel opened as a window");
        useWindowMode();
        showPanel();
        return;
    }
    QTimer::singleShot(100, this, [self = QPointer<StatusItemController>(this), attempt] {
        if (self) self->showPanelWhenReady(attempt + 1);
    });
}

void StatusItemController::useWindowMode() {
    windowMode_ = true;
    QQuickView& window = panel_->window();
    const bool shown = window.isVisible();
    window.hide();
    window.setFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                    Qt::WindowMinimizeButtonHint);
    if (shown) window.show();
}

// Under the icon (above it when the icon sits in the lower half of the screen), within the work
// area of the icon's screen, never over the icon: the panel is told the height it has there and
// scrolls its middle when it needs more. Beside a tray along the left or right edge (the icon nearer
// that edge than the top or bottom) the panel stands next to it with the work area's whole height,
// level with the icon as far as it fits.
void StatusItemController::placePanel() {
    QQuickView& window = panel_->window();
    const QRect icon = iconGeometry();
    QScreen* screen = nullptr;
    if (!icon.isEmpty())
        screen = QGuiApplication::screenAt(icon.center());
    else if (pointer_)
        screen = QGuiApplication::screenAt(*pointer_);
    if (!screen) screen = QGuiApplication::primaryScreen();
    if (!screen) return;
    const QRect area = screen->availableGeometry();
    const QRect full = screen->geometry();

    const QRect anchor = !icon.isEmpty() ? icon : pointer_ ? QRect(*pointer_, QSize(1, 1)) : QRect();
    const bool below = anchor.isEmpty() || anchor.center().y() < full.center().y();
    const bool beside =
        !anchor.isEmpty() && std::min(anchor.left() - full.left(), full.right() - anchor.right()) <
                                 std::min(anchor.top() - full.top(), full.bottom() - anchor.bottom());
    int top = area.top() + gap;
    int bottom = area.bottom() + 1 - gap;
    if (!anchor.isEmpty() && !beside) {
        if (below)
            top = std::max(top, anchor.bottom() + 1 + gap);
        else
            bottom = std::min(bottom, anchor.top() - gap);
    }
    const int room = std::max(1, bottom - top);
    int height = window.height();
    if (QQuickItem* root = panel_->root()) {
        if (root->property("maxHeight").toInt() != room) root->setProperty("maxHeight", room);
        height = int(std::ceil(root->height()));
    }
    height = std::min(height, room);
    const int width = window.width();
    const int left = area.left() + gap;
    const int right = std::max(left, area.right() + 1 - width - gap);
    int x = anchor.isEmpty() ? right : anchor.center().x() - width / 2;
    int y = below ? top : bottom - height;
    if (beside) {
        const bool onTheRight = anchor.center().x() > full.center().x();
        x = onTheRight ? std::min(right, anchor.left() - gap - width)
                       : std::max(left, anchor.right() + 1 + gap);
        y = std::clamp(anchor.center().y() - height / 2, top, bottom - height);
    } else {
        x = std::clamp(x, left, right);
    }
    window.setPosition(QPoint(x, y));
}

// As a window of its own: no taller than the work area leaves with the window's frame.
void StatusItemController::fitWindowToScreen() {
    QScreen* screen =
        panel_->window().screen() ? panel_->window().screen() : QGuiApplication::primaryScreen();
    QQuickItem* root = panel_->root();
    if (!screen || !root) return;
    constexpr int frameAllowance = 64;
    root->setProperty("maxHeight", std::max(1, screen->availableGeometry().height() - frameAllowance));
}

} // namespace loftsound
