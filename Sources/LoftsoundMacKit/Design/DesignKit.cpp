#include "LoftsoundMacKit/Design/DesignKit.h"

#include "LoftsoundMacKit/Design/AppMode.h"
#include "LoftsoundMacKit/Design/PixelImageItem.h"
#include "LoftsoundMacKit/Design/SymbolItem.h"
#include "LoftsoundMacKit/Design/Theme.h"

#include <QQmlEngine>
#include <QQuickStyle>
#include <QUrl>

namespace loftsound {

namespace DesignKit {

Theme& theme() {
    static Theme* instance = new Theme; // lives as long as the process, like the colours it stands for
    return *instance;
}

void install(QQmlEngine& engine) {
    static const bool registered = [] {
        // The platform's default style draws its own chrome; the kit draws everything itself.
        QQuickStyle::setStyle("Basic");
        constexpr const char* uri = "Loftsound.Design";
        // One instance per engine (the engine owns it): the panel and the settings window each have one.
        qmlRegisterSingletonType<Theme>(uri, 1, 0, "Theme",
                                        [](QQmlEngine*, QJSEngine*) { return new Theme; });
        qmlRegisterSingletonType<AppModes>(uri, 1, 0, "AppModes",
                                           [](QQmlEngine*, QJSEngine*) { return new AppModes; });
        qmlRegisterType<SymbolItem>(uri, 1, 0, "Symbol");
        qmlRegisterType<PixelImageItem>(uri, 1, 0, "PixelImage");
        for (const char* component :
             {"Glass", "GlassCard", "AppHeader", "LiveBadge", "ToggleTile", "MicAndSoundTiles",
              "CapsuleButton", "PressableBackground", "PoweredBy", "ModeSwitch"})
            qmlRegisterType(QUrl(QString("qrc:/loftsound/Design/%1.qml").arg(component)), uri, 1, 0,
                            component);
        return true;
    }();
    (void)registered;
    (void)engine;
}

} // namespace DesignKit

} // namespace loftsound
