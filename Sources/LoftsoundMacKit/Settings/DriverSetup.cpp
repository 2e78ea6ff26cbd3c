/*
 * Keeps the driver card's flags and message in step with one install at a time. install() marks
 * the run as started, emits changed() and hands a completion to runInstall(); the completion
 * settles the flags and emits changed() again. The lookup and the installer each ask a
 * process-wide replacement first and do the real work only when it is empty.
 */
#include "LoftsoundMacKit/Settings/DriverSetup.h"

#include "LoftsoundHAL/HAL.h"
#include "LoftsoundMacKit/Settings/SettingsText.h"

#include <QCoreApplication>
#include <QPointer>

#include <filesystem>

namespace loftsound {

namespace {

std::function<bool()> checkOverride;
DriverSetup::Install installOverride;

bool bundleInstalled() {
    if (checkOverride) return checkOverride();
    // The audio host loads the bundle from the system folder or the user's own (where a
    // per-user install puts it): either one makes the devices appear.
    for (const auto& folder : HAL::defaultPlugInFolders()) {
        // With an error_code, a folder that cannot be read counts as not holding the bundle
        // instead of throwing.
        std::error_code error;
        if (std::filesystem::exists(folder / DriverInstaller::bundleName, error)) return true;
    }
    return false;
}

void runInstall(DriverInstaller::Completion completion) {
    if (installOverride) return installOverride(std::move(completion));
    DriverInstaller::Environment environment;
    // The installer's results are queued to the application's event loop, because the card's
    // fields have no lock.
    environment.toMain = [](std::function<void()> task) {
        QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(task), Qt::QueuedConnection);
    };
    DriverInstaller::install(std::move(completion), std::move(environment));
}

} // namespace

DriverSetup::DriverSetup(QObject* parent)
    : QObject(parent), installed_(bundleInstalled()), message_(SettingsText::driverNotInstalled()) {}

void DriverSetup::setInstalledCheck(std::function<bool()> check) {
    checkOverride = std::move(check);
}

void DriverSetup::setInstall(Install install) {
    installOverride = std::move(install);
}

void DriverSetup::install() {
    if (installing_) return;
    installing_ = true;
    message_ = SettingsText::driverInstalling();
    emit changed();
    // Becomes null if the card is destroyed during the install, so a late completion touches
    // nothing.
    QPointer<DriverSetup> self(this);
    runInstall([self](const std::optional<DriverInstaller::InstallError>& failure) {
        if (!self) return;
        self->installing_ = false;
        if (failure)
            self->message_ = SettingsText::driverFailed(QString::fromStdString(failure->description()));
        else
            self->installed_ = true;
        emit self->changed();
    });
}

} // namespace loftsound
