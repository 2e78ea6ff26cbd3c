#pragma once

#include "LoftsoundMacKit/System/SystemHelpers.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace loftsound {

// Installs the plug-in bundle "LoftsoundDriver.driver", which ships in the application's resources,
// into the system plug-in folder that the audio host searches, through pkexec and the fixed
// install helper (source and target passed as arguments; the helper checks both, copies into a
// staging folder, gives the copy to root:root with modes 0755/0644 and swaps it in, so no file of
// an older version remains). Afterwards the running application reloads its audio host, and the
// devices appear without a restart.
namespace DriverInstaller {

inline constexpr const char* bundleName = "LoftsoundDriver.driver";

// "/usr/local/lib/loftsound/Plug-Ins/HAL/LoftsoundDriver.driver".
const std::filesystem::path& installedURL();
// The bundle among the application's resources ("<exe>/../share/loftsound", then beside the
// executable), when something is there.
std::optional<std::filesystem::path> bundledDriverURL();

struct InstallError {
    enum class Kind { scriptFailed, driverMissingFromBundle };
    Kind kind = Kind::scriptFailed;
    std::string message; // scriptFailed: the text for the user
    // The text for the user: the message, or "LoftsoundDriver.driver is missing from the app bundle."
    std::string description() const;
};

struct Environment {
    // Absent: bundledDriverURL(). A bundle that is not there counts as missing.
    std::optional<std::filesystem::path> bundledDriver;
    std::filesystem::path target = installedURL();
    // The install helper; absent: the installed one (SystemHelpers::find).
    std::optional<std::filesystem::path> helper;
    std::vector<std::string> pkexec = SystemHelpers::pkexecCommand();
    MainPoster toMain;
    // Main thread, after a successful install and before the completion: makes the audio host load
    // the new bundle. Absent: the process-wide reload (setAudioHostReload), if any.
    std::function<void()> reloadAudioHost;
};

// The reload that installs without their own use: the application registers one at start-up.
void setAudioHostReload(std::function<void()> reload);

// Absent on success.
using Completion = std::function<void(const std::optional<InstallError>& failure)>;

// Called on the main thread. The completion runs exactly once on the main thread: before this
// returns when the bundle is missing, later otherwise. The administrator's dialog and the copy run
// on a thread of their own.
void install(Completion completion, Environment environment);

} // namespace DriverInstaller

} // namespace loftsound
