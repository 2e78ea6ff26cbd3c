// A clock for the live-video browser test: a window over the whole X display ($DISPLAY) that shows
// the wall-clock time (CLOCK_REALTIME, the clock of a page's Date.now()) as a pattern a page can
// read back from its canvas, repainted about 60 times a second until standard input closes.
//
// The pattern, from the top-left corner: 8 rows of 8 square cells of CELL pixels, row by row and
// left to right, black for 1 and white for 0: the low 32 bits of the time in milliseconds, most
// significant first, then the same 32 bits inverted, so that a misread cell shows. Prints "ready"
// once the first picture is on the display.

#include <xcb/xcb.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <poll.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int cell = 48;
constexpr int cellsPerRow = 8;
constexpr long frameNs = 16'666'667;

uint64_t nowMs() {
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    return uint64_t(t.tv_sec) * 1000 + uint64_t(t.tv_nsec) / 1'000'000;
}

xcb_gcontext_t solid(xcb_connection_t* c, xcb_window_t window, uint32_t colour) {
    const xcb_gcontext_t gc = xcb_generate_id(c);
    const uint32_t values[] = {colour, 0};
    xcb_create_gc(c, gc, window, XCB_GC_FOREGROUND | XCB_GC_GRAPHICS_EXPOSURES, values);
    return gc;
}

// The pattern is drawn off screen and then copied to the window in one request, which the display
// server carries out whole: a capture never sees half of one time and half of the next.
void paint(xcb_connection_t* c, xcb_window_t window, xcb_pixmap_t pixmap, xcb_gcontext_t black,
           xcb_gcontext_t white, uint32_t ms) {
    std::vector<xcb_rectangle_t> ones, zeros;
    const uint64_t bits = uint64_t(ms) << 32 | uint32_t(~ms);
    for (int i = 0; i < 64; ++i) {
        const xcb_rectangle_t r{int16_t(i % cellsPerRow * cell), int16_t(i / cellsPerRow * cell), cell, cell};
        (bits >> (63 - i) & 1 ? ones : zeros).push_back(r);
    }
    xcb_poly_fill_rectangle(c, pixmap, black, uint32_t(ones.size()), ones.data());
    xcb_poly_fill_rectangle(c, pixmap, white, uint32_t(zeros.size()), zeros.data());
    xcb_copy_area(c, pixmap, window, black, 0, 0, 0, 0, cellsPerRow * cell, 64 / cellsPerRow * cell);
}

bool inputClosed() {
    pollfd p{STDIN_FILENO, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0) return false;
    char byte;
    return read(STDIN_FILENO, &byte, 1) <= 0;
}

} // namespace

int main() {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c)) {
        std::fprintf(stderr, "no display\n");
        return 1;
    }
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const xcb_window_t window = xcb_generate_id(c);
    const uint32_t values[] = {screen->white_pixel, 1};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, screen->width_in_pixels,
                      screen->height_in_pixels, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    xcb_map_window(c, window);
    const xcb_pixmap_t pixmap = xcb_generate_id(c);
    xcb_create_pixmap(c, screen->root_depth, pixmap, window, cellsPerRow * cell, 64 / cellsPerRow * cell);
    const xcb_gcontext_t black = solid(c, window, screen->black_pixel);
    const xcb_gcontext_t white = solid(c, window, screen->white_pixel);

    timespec next{};
    clock_gettime(CLOCK_MONOTONIC, &next);
    bool announced = false;
    while (!inputClosed()) {
        paint(c, window, pixmap, black, white, uint32_t(nowMs()));
        // One round trip: the picture is on the display before "ready".
        std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
        if (xcb_connection_has_error(c)) return 1;
        if (!announced) {
            std::printf("ready\n");
            std::fflush(stdout);
            announced = true;
        }
        next.tv_nsec += frameNs;
        if (next.tv_nsec >= 1'000'000'000) {
            next.tv_nsec -= 1'000'000'000;
            ++next.tv_sec;
        }
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) == EINTR) {
        }
    }
    xcb_disconnect(c);
    return 0;
}
