/*
 * Paints a fixed card with cairo into a heap buffer and wraps that buffer, uncopied, in a video
 * frame. Cairo only borrows the pixels, so its objects are released before the frame is built,
 * while the buffer lives on with the frame. A failed surface or context gives a null pointer.
 */
#include "LoftsoundCore/WebRTC/PlaceholderCard.h"

#include <cairo.h>

#include <vector>

namespace loftsound::PlaceholderCard {

namespace {

// Centres by the text's advance: one 200 wide starts at x = (480 - 200) / 2 = 140. A baseline 132
// from the bottom lands at y = 270 - 132 = 138.
void drawCentred(cairo_t* cr, const char* text, double size, cairo_font_weight_t weight, double alpha,
                 double baselineFromBottom) {
    cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, weight);
    cairo_set_font_size(cr, size);
    cairo_text_extents_t extents;
    cairo_text_extents(cr, text, &extents);
    cairo_set_source_rgba(cr, 1, 1, 1, alpha);
    // The layout counts y upwards from the bottom edge; cairo counts downwards from the top.
    cairo_move_to(cr, (width - extents.x_advance) / 2, height - baselineFromBottom);
    cairo_show_text(cr, text);
}

} // namespace

std::shared_ptr<const RTCVideoFrame> make() {
    const int stride = cairo_format_stride_for_width(CAIRO_FORMAT_ARGB32, width);
    // Cairo reports an unusable width as -1, which the cast to size_t below would turn into a huge
    // size.
    if (stride <= 0) return nullptr;
    auto bytes = std::make_shared<std::vector<uint8_t>>(size_t(stride) * height);
    cairo_surface_t* surface =
        cairo_image_surface_create_for_data(bytes->data(), CAIRO_FORMAT_ARGB32, width, height, stride);
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
        // On failure cairo returns an error surface, not null, so it is destroyed as well.
        cairo_surface_destroy(surface);
        return nullptr;
    }
    cairo_t* cr = cairo_create(surface);
    const bool ok = cairo_status(cr) == CAIRO_STATUS_SUCCESS;
    if (ok) {
        // Light orange at the top left to deeper orange at the bottom right, nothing beyond the ends.
        cairo_pattern_t* gradient = cairo_pattern_create_linear(0, 0, width, height);
        cairo_pattern_add_color_stop_rgba(gradient, 0, 0.97, 0.69, 0.46, 1);
        cairo_pattern_add_color_stop_rgba(gradient, 1, 0.85, 0.41, 0.17, 1);
        cairo_pattern_set_extend(gradient, CAIRO_EXTEND_PAD);
        cairo_set_source(cr, gradient);
        cairo_paint(cr);
        // The context holds its own reference to the gradient.
        cairo_pattern_destroy(gradient);
        drawCentred(cr, "Loftsound", 44, CAIRO_FONT_WEIGHT_BOLD, 1, 132);
        drawCentred(cr, "Mac audio", 22, CAIRO_FONT_WEIGHT_NORMAL, 0.85, 98);
        cairo_surface_flush(surface);
    }
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
    if (!ok) return nullptr;

    auto frame = std::make_shared<RTCVideoFrame>();
    // ARGB32 is a native-endian word with alpha on top: on a little-endian machine its bytes lie
    // as B, G, R, A.
    frame->format = RTCVideoFrame::Format::bgra;
    frame->width = width;
    frame->height = height;
    frame->stride = stride;
    frame->data = bytes->data();
    frame->size = bytes->size();
    frame->owner = bytes;
    return frame;
}

} // namespace loftsound::PlaceholderCard
