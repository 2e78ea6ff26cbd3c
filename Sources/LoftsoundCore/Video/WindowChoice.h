#pragma once

#include "LoftsoundCore/Video/VideoSourceInfo.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace loftsound {

// One window as the window choice weighs it.
struct WindowCandidate {
    uint32_t id = 0;
    bool isOnScreen = false; // a minimised window is not
    double area = 0;         // frame width × height

    bool operator==(const WindowCandidate&) const = default;
};

// One window of the capture's window list, in the order the display server lists it.
struct ListedWindow {
    struct Owner {
        std::string identity; // what the user picked the app by (its binary name on Linux)
        std::string name;     // what the viewer is shown
        bool operator==(const Owner&) const = default;
    };

    uint32_t id = 0;
    std::optional<Owner> owner; // absent when no application owns the window
    int64_t layer = 0;          // 0 for ordinary windows, not menus, panels or overlays
    double width = 0;           // frame size in source units
    double height = 0;
    bool isOnScreen = false;
    std::optional<std::string> title;

    bool operator==(const ListedWindow&) const = default;
};

// Which window of the chosen apps is shown, what the viewer's window menu lists and what the
// viewer is told when there is no usable window. The viewer's pick comes first, then the window
// already captured while it is on screen, then the largest window on screen. Pure functions.
namespace WindowChoice {

// The candidates, in order, that are on screen or are the current or preferred window.
std::vector<WindowCandidate> choices(const std::vector<WindowCandidate>& candidates,
                                     std::optional<uint32_t> preferredID, std::optional<uint32_t> currentID);

std::optional<WindowCandidate> pick(const std::vector<WindowCandidate>& among,
                                    std::optional<uint32_t> preferredID, std::optional<uint32_t> currentID);

// The owning app's name (or "Window"), then " — " and the title when it has a non-empty one.
std::string title(const ListedWindow& window);

struct Outcome {
    VideoSourceInfo info;
    std::optional<ListedWindow> chosen;
    bool operator==(const Outcome&) const = default;
};

// The whole choice over the window list: eligible windows are those of the apps named in
// appIdentities, on layer 0 and at least 160 × 120.
Outcome choose(const std::vector<ListedWindow>& windows, const std::vector<std::string>& appIdentities,
               std::optional<uint32_t> preferredID, std::optional<uint32_t> currentID);

} // namespace WindowChoice
} // namespace loftsound
