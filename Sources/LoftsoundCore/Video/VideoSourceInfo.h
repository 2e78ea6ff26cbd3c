#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace loftsound {

// What a capture shows; a source publishes a new one only when it differs from the last.
struct VideoSourceInfo {
    struct Window {
        uint32_t id = 0;
        std::string title;
        bool operator==(const Window&) const = default;
    };

    std::string label;                        // e.g. "Whole screen", or an app and window title
    std::vector<Window> windows;              // what the viewer may switch to
    std::optional<uint32_t> selectedWindowID; // the window being captured
    std::optional<std::string> problem;       // why the picture may be missing

    bool operator==(const VideoSourceInfo&) const = default;
};

} // namespace loftsound
