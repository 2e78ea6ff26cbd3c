/*
 * Hosts the panel's QML view and connects it to models known only as QObjects. Properties and
 * methods are reached by name through the meta-object system, so renaming one in a model breaks
 * the link at run time, not at compile time. The constructor registers the QML types, hands over
 * the models, the clock and itself as initial properties, and only then loads the view. Later
 * actions from the view come back as calls on this host, which either acts on a model or emits a
 * signal.
 */
#include "LoftsoundMacKit/Panel/QuickPanel.h"

#include "LoftsoundMacKit/Design/DesignKit.h"
#include "LoftsoundMacKit/Design/Theme.h"
#include "LoftsoundMacKit/Panel/PanelClock.h"
#include "LoftsoundMacKit/Panel/PanelText.h"
#include "LoftsoundMacKit/Panel/RingItem.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QUrl>
#include <QVariantMap>

// Q_INIT_RESOURCE declares a function at global scope, so it has to be used outside any namespace;
// hence these two helpers.
static void initPanelResources() {
    Q_INIT_RESOURCE(panel);
}
static void initDesignResources() {
    Q_INIT_RESOURCE(design);
}

namespace loftsound {

void installPanelTypes(QQmlEngine& engine) {
    // The initialiser of a function-local static runs once, so further engines skip the
    // registration.
    static const bool registered = [] {
        // The resources live in static libraries: make sure their initialisers are linked in.
        initDesignResources();
        initPanelResources();
        constexpr const char* uri = "Loftsound.Panel";
        qmlRegisterSingletonType<PanelText>(uri, 1, 0, "PanelText",
                                            [](QQmlEngine*, QJSEngine*) { return new PanelText; });
        qmlRegisterType<RingItem>(uri, 1, 0, "CountdownRing");
        // Each name serves as both the QML file name and the type name, so the two must match.
        for (const char* component :
             {"Notice", "CaptureHealthNotice", "PermissionsNotice", "BroadcastSummaryCard", "PairingCard",
              "PairingQRCode", "PairingCodeCountdown", "PanelFooter"})
            qmlRegisterType(QUrl(QString("qrc:/loftsound/Panel/%1.qml").arg(component)), uri, 1, 0,
                            component);
        return true;
    }();
    (void)registered;
    // Outside the static block because each engine needs it, not just the first.
    DesignKit::install(engine);
}

QuickPanel::QuickPanel(PanelModels models, PanelClock* clock, QObject* parent)
    : QObject(parent), models_(models), clock_(clock) {
    if (!clock_) {
        // Owned only when no clock was passed in; a caller's clock stays the caller's and must
        // outlive the panel.
        ownClock_ = std::make_unique<PanelClock>(true);
        clock_ = ownClock_.get();
    }
    window_ = std::make_unique<QQuickView>();
    installPanelTypes(*window_->engine());
    window_->setTitle(PanelText::appName());
    window_->setColor(DesignKit::theme().panel());
    // The window is the connection's context, so the connection ends with the window and the
    // captured pointer is not used after it.
    connect(&DesignKit::theme(), &Theme::changed, window_.get(),
            [window = window_.get()] { window->setColor(DesignKit::theme().panel()); });
    window_->setResizeMode(QQuickView::SizeViewToRootObject);
    // Must precede setSource, which creates the root object with these values already in place.
    window_->setInitialProperties({{"audio", QVariant::fromValue(models_.audio)},
                                   {"pairing", QVariant::fromValue(models_.pairing)},
                                   {"permissions", QVariant::fromValue(models_.permissions)},
                                   {"host", QVariant::fromValue(static_cast<QObject*>(this))},
                                   {"clock", QVariant::fromValue(static_cast<QObject*>(clock_))}});
    window_->setSource(QUrl("qrc:/loftsound/Panel/QuickPanelView.qml"));
    DesignKit::useKeyboard(*window_, [this] { emit closeRequested(); });
}

// Defined here, where the clock and view types are complete, as unique_ptr needs to delete them.
// Members go in reverse order, so the window is destroyed before the clock it binds to.
QuickPanel::~QuickPanel() = default;

QQuickItem* QuickPanel::root() const {
    return window_->rootObject();
}

void QuickPanel::refreshModels() {
    for (QObject* model : {models_.audio, models_.pairing, models_.permissions})
        if (model) QMetaObject::invokeMethod(model, "refresh");
}

void QuickPanel::selectMode(int mode) {
    if (!models_.audio) return;
    const bool broadcastOn = models_.audio->property("syncEnabled").toBool();
    // Acts only on a real change; a mode other than 0 or 1 does nothing.
    if (mode == 1 && !broadcastOn)
        QMetaObject::invokeMethod(models_.audio, "setSyncEnabled", Q_ARG(bool, true));
    else if (mode == 0 && broadcastOn)
        QMetaObject::invokeMethod(models_.audio, "setSyncEnabled", Q_ARG(bool, false));
}

bool QuickPanel::copyLink() {
    QString link;
    // The checks run in order and stop at the first failure: no model, no callable pairingLink, or
    // an empty link. The clipboard is reached only after all three pass.
    if (!models_.pairing ||
        !QMetaObject::invokeMethod(models_.pairing, "pairingLink", Q_RETURN_ARG(QString, link)) ||
        link.isEmpty())
        return false;
    QClipboard* clipboard = QGuiApplication::clipboard();
    clipboard->clear();
    clipboard->setText(link);
    return true;
}

} // namespace loftsound
