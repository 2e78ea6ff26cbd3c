/*
 * Registers the settings types and QML components under one module name, then equips the given
 * engine with the icon provider and the design kit. Registration happens on the first call only,
 * the engine's part on each call. Call it before the engine loads QML that imports the module.
 */
#include "LoftsoundMacKit/Settings/SettingsTypes.h"

#include "LoftsoundMacKit/Design/DesignKit.h"
#include "LoftsoundMacKit/Settings/AccessCheck.h"
#include "LoftsoundMacKit/Settings/AppIcons.h"
#include "LoftsoundMacKit/Settings/DriverSetup.h"
#include "LoftsoundMacKit/Settings/SettingsText.h"

#include <QQmlEngine>
#include <QUrl>

// Kept outside the namespace because Q_INIT_RESOURCE declares a global function and does not work
// inside one.
static void initSettingsResources() {
    Q_INIT_RESOURCE(settings);
}

namespace loftsound {

void installSettingsTypes(QQmlEngine& engine) {
    static const bool registered = [] {
        // The resources live in a static library: make sure their initialiser is linked in.
        initSettingsResources();
        constexpr const char* uri = "Loftsound.Settings";
        // Each engine creates and owns its own instance.
        qmlRegisterSingletonType<SettingsText>(uri, 1, 0, "SettingsText",
                                               [](QQmlEngine*, QJSEngine*) { return new SettingsText; });
        qmlRegisterType<AccessCheck>(uri, 1, 0, "AccessCheck");
        qmlRegisterType<DriverSetup>(uri, 1, 0, "DriverSetup");
        // Each name serves as both the QML type and the resource's base name, so the two must
        // match.
        for (const char* component :
             {"TabBar", "AccessCard", "AddressField", "AccentSwitch", "LowDataSwitch", "GainSlider",
              "LevelsCard", "DevicesCard", "SourceRow", "SourcesCard", "PermissionRow", "PermissionsCard",
              "DriverCard", "SegmentedControl", "VideoQualityCard", "SyncCard", "SyncListenerRow",
              "AutoSyncStatus", "LatencyStepper", "MenuPicker", "SegmentPicker", "CheckMark",
              "EventIdentityCard", "EventFormsCard"})
            qmlRegisterType(QUrl(QString("qrc:/loftsound/Settings/%1.qml").arg(component)), uri, 1, 0,
                            component);
        return true;
    }();
    (void)registered;
    // The engine takes ownership of the provider; the test avoids replacing it on a repeated call.
    if (!engine.imageProvider("appicons")) engine.addImageProvider("appicons", new AppIconProvider);
    DesignKit::install(engine);
}

} // namespace loftsound
