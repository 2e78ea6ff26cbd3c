/*
 * Builds one fixed-size window around a QML settings view and keeps it for the controller's
 * lifetime, so closing and showing only change its visibility. Types are installed and initial
 * properties set before the source loads, because the view needs both while it is created. The
 * event model is the exception: it is set on the root object that loading produced.
 */
#include "LoftsoundMacKit/Panel/SettingsWindowController.h"

#include "LoftsoundMacKit/Design/DesignKit.h"
#include "LoftsoundMacKit/Panel/PanelText.h"
#include "LoftsoundMacKit/Panel/QuickPanel.h"
#include "LoftsoundMacKit/Settings/SettingsTypes.h"

#include <QFile>
#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickView>
#include <QScreen>

namespace loftsound {

namespace {

QUrl settingsView(QUrl root) {
    for (const QUrl& url : {root, QUrl("qrc:/loftsound/Settings/SettingsView.qml")})
        if (!url.isEmpty() && QFile::exists(":" + url.path())) return url;
    return QUrl("qrc:/loftsound/Panel/SettingsPlaceholder.qml");
}

} // namespace

SettingsWindowController::SettingsWindowController(QObject* audio, QObject* permissions, QUrl root,
                                                   QObject* parent)
    : QObject(parent), window_(std::make_unique<QQuickView>()) {
    installPanelTypes(*window_->engine());
    installSettingsTypes(*window_->engine());
    window_->setTitle(PanelText::appName());
    window_->setResizeMode(QQuickView::SizeRootObjectToView);
    const QSize size(width, height);
    window_->resize(size);
    // Equal minimum and maximum sizes are what stop the user from resizing the window.
    window_->setMinimumSize(size);
    window_->setMaximumSize(size);
    window_->setInitialProperties(
        {{"audio", QVariant::fromValue(audio)}, {"permissions", QVariant::fromValue(permissions)}});
    window_->setSource(settingsView(std::move(root)));
    // Escape closes the window as its close button does (it is only hidden).
    DesignKit::useKeyboard(*window_, [window = window_.get()] { window->hide(); });
    if (QScreen* screen = QGuiApplication::primaryScreen())
        window_->setPosition(screen->availableGeometry().center() - QPoint(width / 2, height / 2));
}

SettingsWindowController::~SettingsWindowController() = default;

void SettingsWindowController::setEventModel(QObject* gala) {
    // There is no root object if the view failed to load; the model is then dropped silently.
    if (QQuickItem* root = window_->rootObject()) root->setProperty("gala", QVariant::fromValue(gala));
}

void SettingsWindowController::showWindow() {
    window_->show();
    window_->raise();
    window_->requestActivate();
}

} // namespace loftsound
