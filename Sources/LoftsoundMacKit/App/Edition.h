#pragma once

#include <filesystem>
#include <string>

namespace loftsound {

// Which build of the application runs: the standard one or the event one. The two differ only in
// their display name, their folders and their log identity; the event edition also opens the event
// store. Plain value, no Qt, so the engine host and tools can read it too.
struct Edition {
    std::string name;          // display name: window and alert titles, tray icon description
    std::string supportFolder; // folder of the runtime's data under $XDG_DATA_HOME
    std::string logFolder;     // folder of "app.log" under $XDG_STATE_HOME
    std::string subsystem;     // the system log's identifier
    bool isGala = false;       // the event edition

    bool operator==(const Edition&) const = default;

    static const Edition standard;
    static const Edition gala;

    // The process-wide edition: `standard` until `setCurrent` replaces it. Set once, before the
    // interface starts; a later call changes nothing and answers false.
    static const Edition& current();
    static bool setCurrent(const Edition& edition);

    // "$XDG_DATA_HOME/<supportFolder>" (default ~/.local/share), the runtime's support directory.
    std::filesystem::path supportDirectory() const;
    // "$XDG_STATE_HOME/<logFolder>" (default ~/.local/state), where "app.log" lives.
    std::filesystem::path logDirectory() const;
    // "$XDG_CONFIG_HOME/Loftsound/<supportFolder>.conf" (default ~/.config), the preferences file.
    std::filesystem::path preferencesFile() const;
};

// The per-user XDG base folders: the variable when it holds an absolute path, else its usual folder
// under the home directory.
namespace XDGFolders {
std::filesystem::path dataHome();
std::filesystem::path stateHome();
std::filesystem::path configHome();
std::filesystem::path home();
} // namespace XDGFolders

} // namespace loftsound
