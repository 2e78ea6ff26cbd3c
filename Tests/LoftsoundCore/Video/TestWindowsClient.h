#pragma once

// The window-opening helper (TestWindows.cpp) of the capture tests.

#include "Support/Xvfb.h"

#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>

namespace loftsound::test {

// The helper that opens windows (TestWindows.cpp), on the display in $DISPLAY.
class TestWindows {
public:
    static constexpr const char* identity = "loftsound-test-windows";
    static constexpr const char* appName = "Test Windows";

    TestWindows() : child_({LOFTSOUND_BINARY_DIR "/Tests/LoftsoundCore/Video/loftsound-test-windows"}) {}

    // A window of one colour (0xRRGGBB) at x, y; its number.
    uint32_t open(int w, int h, int x, int y, uint32_t colour, const std::string& title) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "%06x", colour);
        const std::string answer =
            child_.ask("open " + std::to_string(w) + " " + std::to_string(h) + " " + std::to_string(x) + " " +
                       std::to_string(y) + " " + hex + " " + title);
        if (answer.empty()) throw std::runtime_error("the window helper did not answer");
        return uint32_t(std::stoul(answer));
    }
    // colour, resize, move, map, unmap, raise or close, with its arguments.
    bool command(const std::string& what, uint32_t id, const std::string& args = "") {
        return child_.ask(what + " " + std::to_string(id) + (args.empty() ? "" : " " + args)) == "ok";
    }

private:
    Child child_;
};

} // namespace loftsound::test
