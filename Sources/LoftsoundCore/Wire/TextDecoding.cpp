/*
 * Makes printable text of untrusted bytes by walking them once, copying each well-formed UTF-8
 * sequence whole and putting a replacement character in place of each byte that starts none.
 */
#include "LoftsoundCore/Wire/TextDecoding.h"

#include <algorithm>

namespace loftsound::TextDecoding {

namespace {

// The length of the well-formed sequence starting at `at`, or 0 (Unicode's table of well-formed
// byte sequences: no overlong forms, no surrogates, nothing above U+10FFFF).
size_t sequenceLength(const uint8_t* data, size_t at, size_t size) {
    const uint8_t lead = data[at];
    if (lead < 0x80) return 1;
    size_t length = 0;
    // Bounds for the second byte only, narrowed below for four leads: E0 80 80 is overlong and
    // fails because 80 is under A0.
    uint8_t low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (at + length > size) return 0;
    if (data[at + 1] < low || data[at + 1] > high) return 0;
    for (size_t k = 2; k < length; ++k)
        if ((data[at + k] & 0xC0) != 0x80) return 0;
    return length;
}

} // namespace

std::string utf8Lossy(const std::vector<uint8_t>& data, size_t limit) {
    const size_t size = std::min(data.size(), limit);
    std::string text;
    text.reserve(size);
    size_t at = 0;
    while (at < size) {
        const size_t length = sequenceLength(data.data(), at, size);
        if (length == 0) {
            text += "\xEF\xBF\xBD";
            // Moves on by one byte, so a good sequence right after a bad byte is kept. E2 82 AC
            // cut by a limit of 2 gives two replacement characters, one for E2 and one for 82.
            ++at;
        } else {
            text.append(reinterpret_cast<const char*>(data.data() + at), length);
            at += length;
        }
    }
    return text;
}

} // namespace loftsound::TextDecoding
