/*
 * Keeps the two built-in editions, the process-wide choice between them and the per-user folders
 * that follow from an edition. Readers go through one atomic pointer, which starts at the standard
 * constant and can move once to a private copy. The path methods append an edition's folder names
 * to the XDG base folders, which are read from the environment at each call. Nothing here creates
 * a folder.
 */
#include "LoftsoundMacKit/App/Edition.h"

#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

namespace loftsound {

const Edition Edition::standard{"Loftsound", "Loftsound", "Loftsound", "com.loftsound.app", false};
const Edition Edition::gala{"Loftsound+", "Loftsound_gala", "Loftsound_gala", "com.loftsound.gala", true};

namespace {
std::once_flag currentSet;
// Points at a constant or at the copy made by the one `setCurrent`; read from any thread.
std::atomic<const Edition*> currentEdition{&Edition::standard};
} // namespace

const Edition& Edition::current() {
    return *currentEdition.load(std::memory_order_acquire);
}

bool Edition::setCurrent(const Edition& edition) {
    bool changed = false;
    std::call_once(currentSet, [&] {
        // Kept for the life of the process: readers hold references to it.
        static const Edition chosen = edition;
        // Pairs with the acquire load in current(): a thread that sees the new pointer also sees
        // the finished strings behind it.
        currentEdition.store(&chosen, std::memory_order_release);
        changed = true;
    });
    return changed;
}

std::filesystem::path Edition::supportDirectory() const {
    return XDGFolders::dataHome() / supportFolder;
}
std::filesystem::path Edition::logDirectory() const {
    return XDGFolders::stateHome() / logFolder;
}
std::filesystem::path Edition::preferencesFile() const {
    // Both editions share the "Loftsound" folder and differ by file name, "Loftsound.conf" against
    // "Loftsound_gala.conf".
    return XDGFolders::configHome() / "Loftsound" / (supportFolder + ".conf");
}

namespace XDGFolders {

namespace {
std::filesystem::path fromVariable(const char* variable, const char* fallback) {
    // An empty or relative value is passed over, as if the variable were unset.
    if (const char* value = std::getenv(variable); value && value[0] == '/') return value;
    return home() / fallback;
}
} // namespace

std::filesystem::path home() {
    if (const char* value = std::getenv("HOME"); value && *value) return value;
    if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir) return entry->pw_dir;
    return "/";
}

std::filesystem::path dataHome() {
    return fromVariable("XDG_DATA_HOME", ".local/share");
}
std::filesystem::path stateHome() {
    return fromVariable("XDG_STATE_HOME", ".local/state");
}
std::filesystem::path configHome() {
    return fromVariable("XDG_CONFIG_HOME", ".config");
}

} // namespace XDGFolders

} // namespace loftsound
