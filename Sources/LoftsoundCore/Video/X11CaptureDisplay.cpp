// Screen and window capture on X11 through xcb: RandR for the main display, the EWMH client list
// (or the root's children when no window manager runs) for the windows, X-Resource for their
// processes, and per stream MIT-SHM grabs of the root or of a window's Composite pixmap (so a
// covered window still shows), DAMAGE to learn what changed, a 60 Hz tick and the XFixes cursor.

#include "LoftsoundCore/Video/CaptureDisplay.h"

#include "LoftsoundPlatform/HostClock.h"
#include "LoftsoundPlatform/RealtimeThread.h"
#include "LoftsoundCore/Video/NV12Converter.h"
#include "LoftsoundCore/Video/PixelBufferPool.h"
#include "LoftsoundCore/Video/VideoError.h"

#include <xcb/composite.h>
#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/res.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>
#include <unistd.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ipc.h>
#include <sys/shm.h>

namespace loftsound {

namespace {

// xcb hands out replies and errors as malloc'ed blocks that the caller must release with free, so
// unique_ptr's default delete would be wrong for them.
struct FreeReply {
    void operator()(void* p) const { std::free(p); }
};
template <class T> using Reply = std::unique_ptr<T, FreeReply>;

// Pixels are read as 32-bit words; other depths' layouts are not supported.
constexpr int bitsPerPixel = 32;
// The stream's pool: enough pictures for the encoder's queue depth.
constexpr int poolDepth = 5;
// Used both as the shortest gap between two grabs and as the period of the regular tick.
constexpr auto tickInterval = std::chrono::nanoseconds(16'666'667);

// One connection to the display named by $DISPLAY. Throws VideoError::noDisplay when there is none.
class Connection {
public:
    // Each failure below disconnects by hand, because a constructor that throws does not run its
    // destructor. xcb_connect returns an object even when it fails, and that object has to be
    // disconnected too.
    Connection() {
        const char* name = std::getenv("DISPLAY");
        if (!name || !*name) throw VideoError::noDisplay();
        int screenNumber = 0;
        c_ = xcb_connect(name, &screenNumber);
        if (xcb_connection_has_error(c_)) {
            xcb_disconnect(c_);
            throw VideoError::noDisplay();
        }
        auto it = xcb_setup_roots_iterator(xcb_get_setup(c_));
        // Walks to the screen named in DISPLAY, so ":0.1" takes one step. A number past the end
        // leaves rem at 0, which is reported as no display.
        for (int i = 0; i < screenNumber && it.rem; ++i)
            xcb_screen_next(&it);
        if (!it.rem) {
            xcb_disconnect(c_);
            throw VideoError::noDisplay();
        }
        // Points into the setup data that the connection owns, so it is valid only until the
        // disconnect.
        screen_ = it.data;
    }
    ~Connection() { xcb_disconnect(c_); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    xcb_connection_t* get() const { return c_; }
    xcb_screen_t* screen() const { return screen_; }
    xcb_window_t root() const { return screen_->root; }
    bool broken() const { return xcb_connection_has_error(c_) != 0; }
    bool has(xcb_extension_t* extension) const {
        // xcb caches this answer and keeps ownership of it, so it must not be freed. The first
        // question about an extension costs a round trip.
        const auto* data = xcb_get_extension_data(c_, extension);
        return data && data->present;
    }
    const xcb_query_extension_reply_t* extension(xcb_extension_t* extension) const {
        return xcb_get_extension_data(c_, extension);
    }

    xcb_atom_t atom(const char* name) const {
        // The 0 asks the server to create the name if it does not exist yet, so XCB_ATOM_NONE
        // comes back only when the request itself fails.
        Reply<xcb_intern_atom_reply_t> r(
            xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, uint16_t(std::strlen(name)), name), nullptr));
        return r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
    }

    int bitsPerPixelOf(uint8_t depth) const {
        const xcb_setup_t* setup = xcb_get_setup(c_);
        for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem; xcb_format_next(&it))
            if (it.data->depth == depth) return it.data->bits_per_pixel;
        // A depth the server does not list gives 0, which fails the stream's comparison with
        // bitsPerPixel.
        return 0;
    }

private:
    xcb_connection_t* c_ = nullptr;
    xcb_screen_t* screen_ = nullptr;
};

std::string propertyText(xcb_get_property_reply_t* reply) {
    // An absent property still gets a reply, but with format 0, so it ends here as empty text.
    if (!reply || reply->format != 8) return {};
    const int length = xcb_get_property_value_length(reply);
    if (length <= 0) return {};
    return std::string(static_cast<const char*>(xcb_get_property_value(reply)), size_t(length));
}

// The app's identity: the name of the process's binary, as the sound server names it too. When the
// binary cannot be read (another user's process), the kernel's command name.
std::optional<std::string> processIdentity(uint32_t pid) {
    if (pid == 0) return std::nullopt;
    const std::string base = "/proc/" + std::to_string(pid);
    char target[4096];
    // readlink adds no terminating zero, so the text is built from the returned length.
    const ssize_t n = readlink((base + "/exe").c_str(), target, sizeof target - 1);
    if (n > 0) {
        std::string path(target, size_t(n));
        // Linux adds this suffix once a running program's file has been removed or replaced, as an
        // update does. Cutting it keeps the identity the same: "/usr/bin/player (deleted)" still
        // gives "player".
        const std::string deleted = " (deleted)";
        if (path.size() > deleted.size() && path.ends_with(deleted))
            path.resize(path.size() - deleted.size());
        const auto slash = path.rfind('/');
        return slash == std::string::npos ? path : path.substr(slash + 1);
    }
    // The kernel cuts this name to 15 characters, so it may differ from the binary's full name.
    std::ifstream comm(base + "/comm");
    std::string name;
    if (std::getline(comm, name) && !name.empty()) return name;
    return std::nullopt;
}

// The window's process: X-Resource knows the client's pid; _NET_WM_PID is what the app says.
struct WindowRequests {
    xcb_window_t window;
    xcb_get_window_attributes_cookie_t attributes;
    xcb_get_geometry_cookie_t geometry;
    xcb_get_property_cookie_t netName, name, pid, type, wmClass;
    std::optional<xcb_res_query_client_ids_cookie_t> clientIDs;
};

// Captures one screen or window on a thread and an X connection of its own. The constructor sets
// everything up on the caller's thread and starts the thread last; after that other threads only
// set the two atomics and write to the eventfd. The thread sleeps in poll until an X event, a
// wake-up or the next tick.
class X11Stream final : public CaptureStream {
public:
    X11Stream(const CapturePlan& plan, CaptureDisplay::FrameSink onFrame, CaptureDisplay::StopSink onStopped)
        : plan_(plan), onFrame_(std::move(onFrame)), onStopped_(std::move(onStopped)),
          pool_(int(plan.width), int(plan.height), poolDepth),
          converter_(NV12Converter::helpersForCapture()) {
        // A trial picture, made only to turn an unusable size into an error for the caller before
        // the thread exists.
        if (!PixelBuffer::make(int(plan.width), int(plan.height)))
            throw std::runtime_error("The capture size is not usable.");
        setUp();
        wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (wake_ < 0) throw std::runtime_error("The capture stream could not be started.");
        // Started last, so that run finds the connection, the damage object and the eventfd ready,
        // and a throw above leaves no thread running.
        thread_ = std::thread([this] { run(); });
    }

    ~X11Stream() override {
        // The thread must have ended before the memory it reads and the descriptor it polls are
        // released. The server drops the damage object, pixmap and redirection when the connection
        // closes.
        stop();
        if (shm_) shmdt(shm_);
        if (wake_ >= 0) close(wake_);
    }

    void stop() override {
        std::lock_guard guard(stopLock_);
        // Set before the wake-up, so that the woken thread sees it on its next pass.
        stopping_ = true;
        wake();
        // A thread cannot join itself, so a stop from inside a callback only sets the flag, and
        // the loop ends once the callback returns. The lock keeps two callers from joining at the
        // same time.
        if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
    }

    void requestFrame() override {
        // A flag and not a count: several requests before the next grab are met by one picture.
        frameOwed_ = true;
        wake();
    }

private:
    void wake() {
        if (wake_ < 0) return;
        const uint64_t one = 1;
        // The result can be ignored: the descriptor does not block, and the write would be refused
        // only with the counter nearly full, when poll reports it readable anyway.
        [[maybe_unused]] const auto written = write(wake_, &one, sizeof one);
    }

    // On the caller's thread, so that a failure is the restart's error.
    void setUp() {
        auto* c = x_.get();
        // Required, because damage events are how the loop learns that pixels changed. Shared
        // memory and the cursor are optional: without them grabs use plain image replies and show
        // no pointer.
        if (!x_.has(&xcb_damage_id)) throw std::runtime_error("The display has no DAMAGE extension.");
        // The protocol wants the version negotiated before other requests of the extension. The
        // temporary only frees the reply.
        Reply<xcb_damage_query_version_reply_t>(
            xcb_damage_query_version_reply(c, xcb_damage_query_version(c, 1, 1), nullptr));
        if (x_.has(&xcb_xfixes_id))
            hasCursor_ = Reply<xcb_xfixes_query_version_reply_t>(xcb_xfixes_query_version_reply(
                             c, xcb_xfixes_query_version(c, 4, 0), nullptr)) != nullptr;
        if (x_.has(&xcb_shm_id)) {
            Reply<xcb_shm_query_version_reply_t> v(
                xcb_shm_query_version_reply(c, xcb_shm_query_version(c), nullptr));
            hasShm_ = v != nullptr;
        }
        if (plan_.windowID) {
            window_ = *plan_.windowID;
            if (!x_.has(&xcb_composite_id))
                throw std::runtime_error("The display has no Composite extension.");
            Reply<xcb_composite_query_version_reply_t>(
                xcb_composite_query_version_reply(c, xcb_composite_query_version(c, 0, 4), nullptr));
            Reply<xcb_get_window_attributes_reply_t> attributes(
                xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, window_), nullptr));
            if (!attributes) throw std::runtime_error("The window has closed.");
            mapped_ = attributes->map_state == XCB_MAP_STATE_VIEWABLE;
            const uint32_t events = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
            // Subscribes to map, unmap, resize and destroy events of the window, which run uses to
            // renew the pixmap or end the stream.
            xcb_change_window_attributes(c, window_, XCB_CW_EVENT_MASK, &events);
            // Off-screen storage for the window and its children, still drawn on screen as before.
            xcb_composite_redirect_window(c, window_, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
            drawable_ = window_;
        } else {
            // No structure events are selected for the root, so mapped_ stays true for a screen
            // capture.
            drawable_ = x_.root();
            mapped_ = true;
        }
        Reply<xcb_get_geometry_reply_t> geometry(
            xcb_get_geometry_reply(c, xcb_get_geometry(c, drawable_), nullptr));
        if (!geometry) throw std::runtime_error("The window has closed.");
        // Depth 24 usually comes with 32 bits per pixel. A 16-bit display is refused here, since
        // the grabs assume four bytes per pixel when they size buffers and rows.
        if (x_.bitsPerPixelOf(geometry->depth) != bitsPerPixel)
            throw std::runtime_error("The display's pixel format is not supported.");
        damage_ = xcb_generate_id(c);
        // This level reports once when the damage goes from empty to non-empty, then stays quiet
        // until it is subtracted. run therefore has to subtract before each grab to hear of later
        // drawing.
        xcb_damage_create(c, damage_, drawable_, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
        xcb_flush(c);
        if (x_.broken()) throw std::runtime_error("The display connection was lost.");
    }

    void run() {
        setCurrentThreadName("loftsound.video.x11");
        auto* c = x_.get();
        // The server assigns extension event numbers when it starts, so the number has to be
        // worked out from first_event.
        const int damageEvent = x_.extension(&xcb_damage_id)->first_event + XCB_DAMAGE_NOTIFY;
        auto nextTick = std::chrono::steady_clock::now() + tickInterval;
        // Put one interval in the past so that the first grab can run at once; dirty starts true
        // for the same reason, without waiting for damage.
        auto lastGrab = std::chrono::steady_clock::now() - tickInterval;
        bool dirty = true, grabbedThisTick = false;
        while (!stopping_) {
            // Events first: the replies of the last grab may have brought some into xcb's queue,
            // where polling the socket would not see them.
            bool ended = false;
            while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
                // The top bit marks events that another client sent, such as a window manager's
                // own ConfigureNotify. Masking it makes them count like the server's.
                const int type = event->response_type & 0x7f;
                if (type == damageEvent) {
                    dirty = true;
                } else if (type == XCB_CONFIGURE_NOTIFY || type == XCB_MAP_NOTIFY) {
                    if (type == XCB_MAP_NOTIFY) mapped_ = true;
                    dropPixmap(); // a new size or a new mapping needs a newly named pixmap
                    dirty = true;
                } else if (type == XCB_UNMAP_NOTIFY) {
                    mapped_ = false;
                    dropPixmap();
                } else if (type == XCB_DESTROY_NOTIFY) {
                    ended = true;
                }
                // Errors of unchecked requests arrive here too, with type 0; they match no branch
                // and are just freed.
                std::free(event);
            }
            if (ended || x_.broken()) {
                // Reported only when the window or the connection went away by itself, not when
                // stop asked for the end.
                if (!stopping_) onStopped_();
                return;
            }
            auto now = std::chrono::steady_clock::now();
            // While the window is unmapped, dirty and frameOwed_ keep their values, so a frame
            // requested in that time is grabbed after the window is mapped again.
            const bool wanted = (dirty || frameOwed_) && mapped_;
            // Caps grabs at the tick rate. A change 5 ms after the last grab waits about 11.7 ms
            // more, and further changes in that time join the same picture.
            if (wanted && now >= lastGrab + tickInterval) {
                dirty = false;
                frameOwed_ = false;
                // Cleared before the grab, so that drawing during the grab is seen next time.
                xcb_damage_subtract(c, damage_, XCB_NONE, XCB_NONE);
                lastGrab = now;
                if (grab()) grabbedThisTick = true;
                // Goes back to the event queue first. The tick is not starved, because another
                // grab is barred for a full interval.
                continue;
            }
            if (now >= nextTick) {
                // A grab has already called the sink itself. A tick without one passes a null
                // picture, so the sink is still called while the picture stands still or the
                // window is unmapped.
                if (!grabbedThisTick) onFrame_(nullptr, HostClock::nowMs());
                grabbedThisTick = false;
                // Counting from the planned time, not from now, stops small delays from adding up.
                // When the loop is more than one interval behind, the schedule starts again from
                // now instead of firing a burst of late ticks.
                nextTick += tickInterval;
                if (nextTick < now) nextTick = now + tickInterval;
            }
            // Sleep until the next tick, a change, or the earliest moment a wanted grab may run.
            auto deadline = nextTick;
            if (wanted) deadline = std::min(deadline, lastGrab + tickInterval);
            pollfd fds[2] = {{xcb_get_file_descriptor(c), POLLIN, 0}, {wake_, POLLIN, 0}};
            // Rounded up, because 0.4 ms cut to 0 would make poll return at once and the loop spin
            // until the deadline.
            const auto waitMs = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
            // Requests still in xcb's buffer, such as the damage subtraction, must reach the
            // server before the sleep, or the event being waited for might not come.
            xcb_flush(c);
            // A negative timeout would mean waiting without limit, hence the 0.
            poll(fds, 2, int(std::max<int64_t>(0, waitMs)));
            uint64_t drained;
            // Resets the eventfd's counter, since poll would otherwise return immediately from
            // then on. The loop ends because a read of an empty counter fails instead of blocking.
            while (read(wake_, &drained, sizeof drained) > 0) {
            }
        }
    }

    void dropPixmap() {
        if (pixmap_) xcb_free_pixmap(x_.get(), pixmap_);
        // Zero makes prepareSource name a new pixmap on the next grab; it also makes this call
        // harmless when nothing is held, as in a screen capture.
        pixmap_ = 0;
    }

    // Where the next grab reads: the window's pixmap (named afresh after each map or resize) or
    // the plan's part of the root. False when there is nothing to read now.
    bool prepareSource() {
        auto* c = x_.get();
        if (!plan_.windowID) {
            const auto* screen = x_.screen();
            // The crop is relative to the display, while grabs need root coordinates. A display at
            // (1920, 0) with the crop {0, 60, 1920, 1080} is read from (1920, 60).
            const TVShape::Rect area =
                plan_.crop ? TVShape::Rect{plan_.display.x + plan_.crop->x, plan_.display.y + plan_.crop->y,
                                           plan_.crop->width, plan_.crop->height}
                           : plan_.display;
            // The server refuses an image request that reaches outside the root, so the corner is
            // clamped first and the size is then cut to what remains to the right and below.
            x0_ = std::clamp(int(area.x), 0, int(screen->width_in_pixels) - 1);
            y0_ = std::clamp(int(area.y), 0, int(screen->height_in_pixels) - 1);
            width_ = std::min(int(area.width), int(screen->width_in_pixels) - x0_);
            height_ = std::min(int(area.height), int(screen->height_in_pixels) - y0_);
            originX_ = x0_;
            originY_ = y0_;
            return width_ > 0 && height_ > 0;
        }
        // The size and origin below are measured once per pixmap. Resizes and moves arrive as
        // ConfigureNotify, which drops the pixmap and so forces a new measurement.
        if (pixmap_) return true;
        Reply<xcb_get_geometry_reply_t> geometry(
            xcb_get_geometry_reply(c, xcb_get_geometry(c, window_), nullptr));
        if (!geometry) return false;
        const xcb_pixmap_t pixmap = xcb_generate_id(c);
        // Checked at once because the window may have been unmapped since the last event, and then
        // it has no pixmap to name. The error stays out of the event queue and pixmap_ stays 0, so
        // a later grab tries again.
        if (auto* error =
                xcb_request_check(c, xcb_composite_name_window_pixmap_checked(c, window_, pixmap))) {
            std::free(error);
            return false;
        }
        pixmap_ = pixmap;
        // The pixmap includes the border; the picture is the inside.
        x0_ = geometry->border_width;
        y0_ = geometry->border_width;
        width_ = geometry->width;
        height_ = geometry->height;
        // Finds where the window's inside lies on the root. Only the cursor needs this, so a
        // failed answer falls back to 0 and does not stop the grab.
        Reply<xcb_translate_coordinates_reply_t> place(xcb_translate_coordinates_reply(
            c, xcb_translate_coordinates(c, window_, x_.root(), 0, 0), nullptr));
        originX_ = place ? place->dst_x : 0;
        originY_ = place ? place->dst_y : 0;
        return true;
    }

    bool attachShm(size_t bytes) {
        // The segment only grows: one made for 1920 × 1080 (8,294,400 bytes) also serves any
        // smaller picture.
        if (shm_ && shmBytes_ >= bytes) return true;
        auto* c = x_.get();
        if (shm_) {
            xcb_shm_detach(c, segment_);
            shmdt(shm_);
            // Cleared before the new segment is tried, so that a failure below leaves no pointer
            // to unmapped memory for the destructor or the next call.
            shm_ = nullptr;
        }
        const int id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
        // False makes grab use a plain image reply for this picture. The next grab tries again,
        // because hasShm_ is left as it is.
        if (id < 0) return false;
        void* address = shmat(id, nullptr, 0);
        if (address == reinterpret_cast<void*>(-1)) {
            shmctl(id, IPC_RMID, nullptr);
            return false;
        }
        segment_ = xcb_generate_id(c);
        // Waiting for the answer does two things: it shows whether the server can attach, which
        // one on another machine cannot, and it makes sure the removal below comes after the
        // attachment.
        auto* error = xcb_request_check(c, xcb_shm_attach_checked(c, segment_, uint32_t(id), 0));
        // Marked for removal once both sides are attached: it goes away with the last of them.
        shmctl(id, IPC_RMID, nullptr);
        if (error) {
            std::free(error);
            shmdt(address);
            return false;
        }
        shm_ = static_cast<uint8_t*>(address);
        shmBytes_ = bytes;
        return true;
    }

    // Reads the picture, draws the cursor in, converts it into a pooled picture and hands it on.
    // The cursor is asked for along with the picture: both answers come in one round trip.
    bool grab() {
        if (!prepareSource()) return false;
        auto picture = pool_.take();
        if (!picture) return false; // every picture is still with the encoder: this one is dropped
        auto* c = x_.get();
        // Taken before the image is requested, so the time spent on transfer, cursor and
        // conversion is not counted into it.
        const double captureMs = HostClock::nowMs();
        const xcb_drawable_t from = plan_.windowID ? pixmap_ : drawable_;
        const size_t bytes = size_t(width_) * size_t(height_) * 4;
        uint8_t* pixels = nullptr;
        Reply<xcb_get_image_reply_t> plain;
        // Asked for before the image. If a step below returns early, the destructor discards the
        // answer.
        PendingCursor cursor(c, hasCursor_);
        if (hasShm_ && attachShm(bytes)) {
            xcb_generic_error_t* error = nullptr;
            Reply<xcb_shm_get_image_reply_t> reply(xcb_shm_get_image_reply(
                c,
                xcb_shm_get_image(c, from, int16_t(x0_), int16_t(y0_), uint16_t(width_), uint16_t(height_),
                                  ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, segment_, 0),
                &error));
            if (error || !reply) {
                std::free(error);
                // The pixmap may be out of date, so the next grab names a new one.
                dropPixmap();
                return false;
            }
            pixels = shm_;
        } else {
            plain.reset(
                xcb_get_image_reply(c,
                                    xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, from, int16_t(x0_),
                                                  int16_t(y0_), uint16_t(width_), uint16_t(height_), ~0u),
                                    nullptr));
            // A shorter reply would make the cursor drawing and the conversion read past its end.
            if (!plain || size_t(xcb_get_image_data_length(plain.get())) < bytes) {
                dropPixmap();
                return false;
            }
            pixels = xcb_get_image_data(plain.get());
        }
        // Blends into the grabbed copy, in shared memory or in the reply, so the screen itself is
        // not changed.
        drawCursor(pixels, cursor.take());
        // At 32 bits per pixel the rows have no padding, so the stride is exactly four bytes per
        // column.
        if (!converter_.convert(pixels, width_, height_, width_ * 4, *picture)) return false;
        onFrame_(std::move(picture), captureMs);
        return true;
    }

    // The cursor's image asked for ahead of its use; an answer not taken is thrown away unread.
    class PendingCursor {
    public:
        PendingCursor(xcb_connection_t* c, bool wanted) : c_(c) {
            if (wanted) cookie_ = xcb_xfixes_get_cursor_image(c);
        }
        ~PendingCursor() {
            // Without this, xcb would keep the unread reply queued for as long as the connection
            // lives.
            if (cookie_) xcb_discard_reply(c_, cookie_->sequence);
        }
        PendingCursor(const PendingCursor&) = delete;
        PendingCursor& operator=(const PendingCursor&) = delete;

        // The answer (null without one).
        Reply<xcb_xfixes_get_cursor_image_reply_t> take() {
            if (!cookie_) return nullptr;
            // Emptying cookie_ keeps the destructor from discarding a reply that was already
            // collected, and makes a second call return null.
            const auto cookie = *std::exchange(cookie_, std::nullopt);
            return Reply<xcb_xfixes_get_cursor_image_reply_t>(
                xcb_xfixes_get_cursor_image_reply(c_, cookie, nullptr));
        }

    private:
        xcb_connection_t* c_;
        std::optional<xcb_xfixes_get_cursor_image_cookie_t> cookie_;
    };

    // The pointer's image, alpha-blended where it lies over the picture (premultiplied ARGB).
    void drawCursor(uint8_t* pixels, const Reply<xcb_xfixes_get_cursor_image_reply_t>& cursor) {
        if (!cursor) return;
        const uint32_t* image = xcb_xfixes_get_cursor_image_cursor_image(cursor.get());
        // The hotspot is the pixel that points. With the pointer at (500, 300), hotspot (4, 4) and
        // origin (100, 50), the image starts at (396, 246) of the picture.
        const int left = cursor->x - cursor->xhot - originX_, top = cursor->y - cursor->yhot - originY_;
        for (int y = std::max(0, -top); y < cursor->height && top + y < height_; ++y) {
            // Clips to the picture on both sides: with left at -3 the first cursor column drawn is
            // 3.
            for (int x = std::max(0, -left); x < cursor->width && left + x < width_; ++x) {
                const uint32_t p = image[y * cursor->width + x];
                const uint32_t alpha = p >> 24;
                if (alpha == 0) continue;
                uint8_t* d = pixels + (size_t(top + y) * size_t(width_) + size_t(left + x)) * 4;
                for (int k = 0; k < 3; ++k) {
                    const uint32_t source = (p >> (8 * k)) & 0xff;
                    // The source is already multiplied by alpha, so only the picture is scaled.
                    // With alpha 128, source 64 and 200 below, it is 64 + 200 × 127 / 255 = 163;
                    // the cap keeps odd cursor data from wrapping round.
                    d[k] = uint8_t(std::min<uint32_t>(255, source + d[k] * (255 - alpha) / 255));
                }
            }
        }
    }

    const CapturePlan plan_;
    // Called on the capture thread with no lock held.
    CaptureDisplay::FrameSink onFrame_;
    CaptureDisplay::StopSink onStopped_;
    Connection x_; // the stream's own, read only by its thread once started
    PixelBufferPool pool_;
    NV12Converter converter_;
    bool hasShm_ = false, hasCursor_ = false;
    xcb_window_t window_ = 0;
    xcb_drawable_t drawable_ = 0;
    xcb_pixmap_t pixmap_ = 0;
    xcb_damage_damage_t damage_ = 0;
    xcb_shm_seg_t segment_ = 0;
    uint8_t* shm_ = nullptr;
    // Meaningful only while shm_ is set, which is why attachShm tests the pointer first.
    size_t shmBytes_ = 0;
    bool mapped_ = false;
    int x0_ = 0, y0_ = 0, width_ = 0, height_ = 0; // the grabbed rectangle in the drawable
    int originX_ = 0, originY_ = 0;                // its top-left corner on the screen
    // An eventfd that ends the thread's poll early; -1 until the constructor has made it.
    int wake_ = -1;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> frameOwed_{false};
    std::mutex stopLock_;
    std::thread thread_;
};

// Answers questions about the display and its windows over one shared connection, with lock_ held
// for the whole of each query. Streams open their own connections, so their events and replies do
// not mix with these.
class X11CaptureDisplay final : public CaptureDisplay {
public:
    TVShape::Rect mainDisplay() override {
        std::lock_guard guard(lock_);
        Connection& x = connection();
        auto* c = x.get();
        const auto* screen = x.screen();
        if (x.has(&xcb_randr_id)) {
            Reply<xcb_randr_get_output_primary_reply_t> primary(
                xcb_randr_get_output_primary_reply(c, xcb_randr_get_output_primary(c, x.root()), nullptr));
            // Goes from the primary output to its CRTC to the rectangle, and a missing link falls
            // through to the whole root. With two 1920 × 1080 monitors side by side, that fallback
            // is 3840 × 1080.
            if (primary && primary->output) {
                Reply<xcb_randr_get_output_info_reply_t> output(xcb_randr_get_output_info_reply(
                    c, xcb_randr_get_output_info(c, primary->output, XCB_CURRENT_TIME), nullptr));
                if (output && output->crtc) {
                    Reply<xcb_randr_get_crtc_info_reply_t> crtc(xcb_randr_get_crtc_info_reply(
                        c, xcb_randr_get_crtc_info(c, output->crtc, XCB_CURRENT_TIME), nullptr));
                    if (crtc && crtc->width > 0 && crtc->height > 0)
                        return {double(crtc->x), double(crtc->y), double(crtc->width), double(crtc->height)};
                }
            }
        }
        if (screen->width_in_pixels == 0 || screen->height_in_pixels == 0) throw VideoError::noDisplay();
        return {0, 0, double(screen->width_in_pixels), double(screen->height_in_pixels)};
    }

    std::vector<ListedWindow> windows() override {
        std::lock_guard guard(lock_);
        Connection& x = connection();
        auto* c = x.get();
        if (!atoms_) atoms_ = Atoms(x);
        std::vector<xcb_window_t> list;
        Reply<xcb_get_property_reply_t> stacking(xcb_get_property_reply(
            c, xcb_get_property(c, 0, x.root(), atoms_->clientListStacking, XCB_ATOM_WINDOW, 0, 1 << 16),
            nullptr));
        if (stacking && stacking->format == 32 && xcb_get_property_value_length(stacking.get()) > 0) {
            const auto* ids = static_cast<const xcb_window_t*>(xcb_get_property_value(stacking.get()));
            // The length is in bytes and an id takes four, so 12 bytes are three windows.
            list.assign(ids, ids + xcb_get_property_value_length(stacking.get()) / 4);
        } else {
            Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, xcb_query_tree(c, x.root()), nullptr));
            if (!tree) throw std::runtime_error("The window list could not be read.");
            const auto* ids = xcb_query_tree_children(tree.get());
            list.assign(ids, ids + xcb_query_tree_children_length(tree.get()));
        }
        // Both lists run bottom to top; windows are listed front to back.
        std::reverse(list.begin(), list.end());

        // Every request goes out before the first reply is read: one round trip for the lot.
        const bool hasRes = x.has(&xcb_res_id);
        std::vector<WindowRequests> requests;
        requests.reserve(list.size());
        for (const xcb_window_t w : list) {
            WindowRequests r{w,
                             xcb_get_window_attributes(c, w),
                             xcb_get_geometry(c, w),
                             xcb_get_property(c, 0, w, atoms_->netWMName, atoms_->utf8String, 0, 1024),
                             xcb_get_property(c, 0, w, XCB_ATOM_WM_NAME, XCB_ATOM_ANY, 0, 1024),
                             xcb_get_property(c, 0, w, atoms_->netWMPid, XCB_ATOM_CARDINAL, 0, 1),
                             xcb_get_property(c, 0, w, atoms_->netWMWindowType, XCB_ATOM_ATOM, 0, 32),
                             xcb_get_property(c, 0, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 256),
                             std::nullopt};
            if (hasRes) {
                // Any resource id identifies its client to X-Resource, so the window's own id is
                // enough to ask for the process.
                xcb_res_client_id_spec_t wanted{w, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
                r.clientIDs = xcb_res_query_client_ids(c, 1, &wanted);
            }
            requests.push_back(r);
        }
        std::vector<ListedWindow> out;
        for (auto& r : requests) {
            // All replies are collected before the window is judged; skipping earlier would leave
            // the rest unread in xcb's queue.
            Reply<xcb_get_window_attributes_reply_t> attributes(
                xcb_get_window_attributes_reply(c, r.attributes, nullptr));
            Reply<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(c, r.geometry, nullptr));
            Reply<xcb_get_property_reply_t> netName(xcb_get_property_reply(c, r.netName, nullptr));
            Reply<xcb_get_property_reply_t> name(xcb_get_property_reply(c, r.name, nullptr));
            Reply<xcb_get_property_reply_t> pidProperty(xcb_get_property_reply(c, r.pid, nullptr));
            Reply<xcb_get_property_reply_t> type(xcb_get_property_reply(c, r.type, nullptr));
            Reply<xcb_get_property_reply_t> wmClass(xcb_get_property_reply(c, r.wmClass, nullptr));
            Reply<xcb_res_query_client_ids_reply_t> clientIDs;
            if (r.clientIDs) clientIDs.reset(xcb_res_query_client_ids_reply(c, *r.clientIDs, nullptr));
            // A window that vanished between the list and the questions is left out.
            if (!attributes || !geometry || attributes->_class == XCB_WINDOW_CLASS_INPUT_ONLY) continue;

            ListedWindow window;
            window.id = r.window;
            window.width = geometry->width;
            window.height = geometry->height;
            window.isOnScreen = attributes->map_state == XCB_MAP_STATE_VIEWABLE;
            // WindowChoice::choose accepts only layer 0, so 1 simply rules the window out.
            window.layer = isOrdinary(attributes.get(), type.get()) ? 0 : 1;
            if (auto title = propertyText(netName.get()); !title.empty())
                window.title = title;
            else if (auto plainTitle = propertyText(name.get()); !plainTitle.empty())
                window.title = plainTitle;
            // Without a process there is no owner, and choose then passes the window over because
            // it matches no app.
            if (auto identity = processIdentity(pidOf(clientIDs.get(), pidProperty.get()))) {
                // WM_CLASS holds the instance and then the class name, which is what people call the app.
                const std::string classes = propertyText(wmClass.get());
                // For "player\0Player\0" the text after the first zero is "Player\0", and the next
                // step cuts the closing zero. With no zero at all, the name falls back to the
                // identity.
                const auto split = classes.find('\0');
                std::string appName = split == std::string::npos ? "" : classes.substr(split + 1);
                if (const auto end = appName.find('\0'); end != std::string::npos) appName.resize(end);
                window.owner = ListedWindow::Owner{*identity, appName.empty() ? *identity : appName};
            }
            out.push_back(std::move(window));
        }
        return out;
    }

    std::unique_ptr<CaptureStream> startStream(const CapturePlan& plan, FrameSink onFrame,
                                               StopSink onStopped) override {
        // Setup errors thrown by the constructor reach the caller from here.
        return std::make_unique<X11Stream>(plan, std::move(onFrame), std::move(onStopped));
    }

private:
    struct Atoms {
        explicit Atoms(const Connection& x)
            : clientListStacking(x.atom("_NET_CLIENT_LIST_STACKING")), netWMName(x.atom("_NET_WM_NAME")),
              utf8String(x.atom("UTF8_STRING")), netWMPid(x.atom("_NET_WM_PID")),
              netWMWindowType(x.atom("_NET_WM_WINDOW_TYPE")),
              normalType(x.atom("_NET_WM_WINDOW_TYPE_NORMAL")) {}
        xcb_atom_t clientListStacking, netWMName, utf8String, netWMPid, netWMWindowType, normalType;
    };

    // Connected on first use and again once the connection broke (the server restarted).
    Connection& connection() {
        if (connection_ && connection_->broken()) {
            connection_.reset();
            // Atom numbers belong to one run of the server, so they are looked up again on the new
            // connection.
            atoms_.reset();
        }
        if (!connection_) connection_ = std::make_unique<Connection>();
        return *connection_;
    }

    // Layer 0: of the normal type (or none given) and not override-redirect (menus, tooltips,
    // pop-ups). Every window of the manager's list is managed; without a manager, the root's
    // children stand in for it.
    bool isOrdinary(const xcb_get_window_attributes_reply_t* attributes,
                    xcb_get_property_reply_t* type) const {
        if (attributes->override_redirect) return false;
        if (!type || type->format != 32 || xcb_get_property_value_length(type) == 0) return true;
        const auto* types = static_cast<const xcb_atom_t*>(xcb_get_property_value(type));
        const int count = xcb_get_property_value_length(type) / 4;
        // A window may list several types in order of preference, and finding the normal one
        // anywhere is enough. A window that gives only the dialog type is not ordinary.
        return std::find(types, types + count, atoms_->normalType) != types + count;
    }

    static uint32_t pidOf(xcb_res_query_client_ids_reply_t* clientIDs,
                          xcb_get_property_reply_t* pidProperty) {
        if (clientIDs) {
            for (auto it = xcb_res_query_client_ids_ids_iterator(clientIDs); it.rem;
                 xcb_res_client_id_value_next(&it)) {
                // Which ids this entry holds, and then its values: the process id is one of them.
                const auto& [client, length] = *it.data;
                if ((client.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) &&
                    xcb_res_client_id_value_value_length(it.data) >= 1)
                    return *xcb_res_client_id_value_value(it.data);
            }
        }
        // Used when X-Resource gave no process id. Format and length are checked because clients
        // write this property themselves.
        if (pidProperty && pidProperty->format == 32 && xcb_get_property_value_length(pidProperty) >= 4)
            return *static_cast<const uint32_t*>(xcb_get_property_value(pidProperty));
        // processIdentity turns 0 into no identity.
        return 0;
    }

    // Guards connection_ and atoms_; the reference that connection() returns must be used only
    // while this is held.
    std::mutex lock_;
    std::unique_ptr<Connection> connection_;
    std::optional<Atoms> atoms_;
};

} // namespace

// Does not connect yet, so a missing display shows up as an error of the first query or stream.
std::shared_ptr<CaptureDisplay> makeX11CaptureDisplay() {
    return std::make_shared<X11CaptureDisplay>();
}

} // namespace loftsound
