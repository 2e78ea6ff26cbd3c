// A small X client for the capture tests: it opens plain windows of one colour and changes them
// on commands read line by line from standard input, answering each line once the display server
// has applied it. No window manager is needed.
//
//   open W H X Y RRGGBB TITLE   -> the new window's number
//   colour ID RRGGBB | resize ID W H | move ID X Y | map ID | unmap ID | raise ID | close ID -> ok

#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <unistd.h>

namespace {

xcb_atom_t atom(xcb_connection_t* c, const char* name) {
    auto* reply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(std::strlen(name)), name), nullptr);
    const xcb_atom_t a = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    std::free(reply);
    return a;
}

void setText(xcb_connection_t* c, xcb_window_t w, xcb_atom_t property, xcb_atom_t type,
             const std::string& text) {
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, property, type, 8, uint32_t(text.size()), text.data());
}

// One round trip: everything sent before it has been handled by the server.
void sync(xcb_connection_t* c) {
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
}

} // namespace

int main() {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c)) {
        std::fprintf(stderr, "no display\n");
        return 1;
    }
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const xcb_atom_t netWMName = atom(c, "_NET_WM_NAME"), utf8 = atom(c, "UTF8_STRING"),
                     netWMPid = atom(c, "_NET_WM_PID");
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string command;
        uint32_t id = 0;
        in >> command;
        if (command == "open") {
            int w = 0, h = 0, x = 0, y = 0;
            std::string colour, title;
            in >> w >> h >> x >> y >> colour;
            std::getline(in >> std::ws, title);
            id = xcb_generate_id(c);
            const uint32_t values[] = {uint32_t(std::stoul(colour, nullptr, 16))};
            xcb_create_window(c, XCB_COPY_FROM_PARENT, id, screen->root, int16_t(x), int16_t(y), uint16_t(w),
                              uint16_t(h), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                              XCB_CW_BACK_PIXEL, values);
            setText(c, id, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, title);
            setText(c, id, netWMName, utf8, title);
            const std::string classes("loftsound-test-windows\0Test Windows\0", 36);
            setText(c, id, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, classes);
            const uint32_t pid = uint32_t(getpid());
            xcb_change_property(c, XCB_PROP_MODE_REPLACE, id, netWMPid, XCB_ATOM_CARDINAL, 32, 1, &pid);
            xcb_map_window(c, id);
            sync(c);
            std::cout << id << std::endl;
            continue;
        }
        in >> id;
        if (command == "colour") {
            std::string colour;
            in >> colour;
            const uint32_t value = uint32_t(std::stoul(colour, nullptr, 16));
            xcb_change_window_attributes(c, id, XCB_CW_BACK_PIXEL, &value);
            xcb_clear_area(c, 0, id, 0, 0, 0, 0);
        } else if (command == "resize" || command == "move") {
            uint32_t a = 0, b = 0;
            in >> a >> b;
            const uint32_t values[] = {a, b};
            xcb_configure_window(c, id,
                                 command == "resize" ? XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT
                                                     : XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y,
                                 values);
        } else if (command == "map") {
            xcb_map_window(c, id);
        } else if (command == "unmap") {
            xcb_unmap_window(c, id);
        } else if (command == "raise") {
            const uint32_t above = XCB_STACK_MODE_ABOVE;
            xcb_configure_window(c, id, XCB_CONFIG_WINDOW_STACK_MODE, &above);
        } else if (command == "close") {
            xcb_destroy_window(c, id);
        } else {
            std::cout << "unknown" << std::endl;
            continue;
        }
        sync(c);
        std::cout << "ok" << std::endl;
    }
    xcb_disconnect(c);
    return 0;
}
