/*
 * Copies the driver bundle into the system plug-in folder by running a privileged helper, then
 * tells the running application to reload its audio host. The install call settles the source path
 * and reload callback on the caller's thread, runs the helper on a detached thread, and posts a
 * closure through toMain that judges the outcome and calls the completion. A missing bundle skips
 * all of that and completes before the call returns. The registered reload is the one piece of
 * changing shared state, guarded by a mutex.
 */
#include "LoftsoundMacKit/System/DriverInstaller.h"

#include "LoftsoundMacKit/App/AppLog.h"
#include "LoftsoundMacKit/System/ChildProcess.h"

#include <mutex>
#include <thread>

namespace loftsound::DriverInstaller {

namespace {

// Gives an empty path when the link cannot be read, which bundledDriverURL treats as no bundle.
std::filesystem::path executableFolder() {
    std::error_code error;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::filesystem::path() : exe.parent_path();
}

std::mutex reloadLock;
std::function<void()>& registeredReload() {
    static std::function<void()> reload;
    return reload;
}

} // namespace

const std::filesystem::path& installedURL() {
    static const std::filesystem::path url =
        std::filesystem::path("/usr/local/lib/loftsound/Plug-Ins/HAL") / bundleName;
    return url;
}

std::optional<std::filesystem::path> bundledDriverURL() {
    const auto folder = executableFolder();
    if (folder.empty()) return std::nullopt;
    // For an executable in /opt/x/bin this tries /opt/x/share/loftsound first, then /opt/x/bin
    // itself; the first folder that holds the bundle name wins.
    for (const auto& resources : {folder.parent_path() / "share/loftsound", folder}) {
        std::error_code error;
        if (std::filesystem::exists(resources / bundleName, error)) return resources / bundleName;
    }
    return std::nullopt;
}

std::string InstallError::description() const {
    if (kind == Kind::driverMissingFromBundle)
        return "LoftsoundDriver.driver is missing from the app bundle.";
    return message;
}

void setAudioHostReload(std::function<void()> reload) {
    std::lock_guard lock(reloadLock);
    registeredReload() = std::move(reload);
}

void install(Completion completion, Environment environment) {
    AppLog::info("driver install requested");
    auto source = environment.bundledDriver ? environment.bundledDriver : bundledDriverURL();
    std::error_code error;
    if (!source || !std::filesystem::exists(*source, error)) {
        AppLog::error("driver install failed: LoftsoundDriver.driver missing from bundle (" +
                      executableFolder().string() + ")");
        completion(InstallError{InstallError::Kind::driverMissingFromBundle, {}});
        return;
    }
    // The helper copies from the real folder: a bundle reached through a link (the build tree's
    // resources) is passed as the path it stands for.
    const auto canonical = std::filesystem::canonical(*source, error);
    if (!error) source = canonical;
    // The registered callback is copied under the lock now, so a later setAudioHostReload does not
    // change an install already under way.
    if (!environment.reloadAudioHost) {
        std::lock_guard lock(reloadLock);
        environment.reloadAudioHost = registeredReload();
    }

    std::thread([source = *source, environment = std::move(environment), completion = std::move(completion)] {
        const auto helper =
            environment.helper ? environment.helper : SystemHelpers::find(SystemHelpers::installDriver);
        // Stays empty only when no helper was found, so the closure below must test helper before
        // it dereferences outcome.
        std::optional<ChildOutcome> outcome;
        if (helper) {
            auto argv = environment.pkexec;
            argv.push_back(helper->string());
            argv.push_back(source.string());
            argv.push_back(environment.target.string());
            // No deadline: the administrator's dialog waits for a person.
            outcome = runChild(argv);
        }
        // Everything is captured by value because this thread may have ended by the time the main
        // thread runs the closure.
        environment.toMain(
            [helper, outcome, target = environment.target, reload = environment.reloadAudioHost, completion] {
                auto fail = [&](const std::string& message) {
                    completion(InstallError{InstallError::Kind::scriptFailed, message});
                };
                if (!helper) {
                    AppLog::error(std::string("driver install failed: the helper ") +
                                  SystemHelpers::installDriver + " is not installed root-owned");
                    return fail("The install helper is not installed (see the README).");
                }
                if (outcome->started && outcome->exitStatus == 0) {
                    AppLog::info("driver installed successfully at " + target.string());
                    // The reload comes before the completion, so whoever is told of success finds
                    // the audio host already asked to load the new bundle.
                    if (reload) reload();
                    return completion(std::nullopt);
                }
                if (outcome->exitStatus == SystemHelpers::dismissedStatus) {
                    AppLog::info("driver install cancelled by user");
                    return fail("Cancelled.");
                }
                // The logged number is the exit status if there is one, -1 for a helper that
                // started but ended without one, and the start's errno otherwise.
                const int number = outcome->exitStatus.value_or(outcome->started ? -1 : outcome->startError);
                std::string message = outcome->lastMessageLine();
                if (message.empty()) message = "installation failed";
                AppLog::error("driver install failed (" + std::to_string(number) + "): " + message);
                fail(message);
            });
    }).detach();
}

} // namespace loftsound::DriverInstaller
