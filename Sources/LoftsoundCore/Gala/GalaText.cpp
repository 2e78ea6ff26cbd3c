#include "LoftsoundCore/Gala/GalaText.h"

#include <unicode/ubrk.h>
#include <unicode/utext.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace loftsound::GalaText {

namespace {

bool isNameByte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// The byte offsets at which the characters of `text` end.
std::vector<size_t> characterEnds(std::string_view text) {
    std::vector<size_t> ends;
    if (text.empty()) return ends;
    // ASCII without CR LF (every id and device name in practice) is one character per byte; the
    // break rules cost far more than the names they measure.
    bool plain = true;
    for (size_t i = 0; i < text.size() && plain; ++i)
        plain = static_cast<unsigned char>(text[i]) < 0x80 && !(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n');
    if (plain) {
        ends.reserve(text.size());
        for (size_t i = 1; i <= text.size(); ++i)
            ends.push_back(i);
        return ends;
    }
    UErrorCode status = U_ZERO_ERROR;
    UText* utext = utext_openUTF8(nullptr, text.data(), int64_t(text.size()), &status);
    std::unique_ptr<UText, decltype(&utext_close)> textGuard(utext, utext_close);
    UBreakIterator* breaks = ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status);
    std::unique_ptr<UBreakIterator, decltype(&ubrk_close)> breakGuard(breaks, ubrk_close);
    if (U_SUCCESS(status)) ubrk_setUText(breaks, utext, &status);
    if (U_FAILURE(status)) {
        // Without the break rules, every byte is a character: still a safe, if longer, name.
        for (size_t i = 1; i <= text.size(); ++i)
            ends.push_back(i);
        return ends;
    }
    // A UTF-8 UText indexes by byte offset.
    for (int32_t end = ubrk_next(breaks); end != UBRK_DONE; end = ubrk_next(breaks))
        ends.push_back(size_t(end));
    return ends;
}

uint64_t fnv1a(std::string_view text) {
    uint64_t hash = 1469598103934665603ull;
    for (const char c : text) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 1099511628211ull;
    }
    return hash;
}

} // namespace

bool validDevice(std::string_view device) {
    if (device.size() < 8 || device.size() > 64) return false;
    for (const char c : device)
        if (!isNameByte(c)) return false;
    return true;
}

std::string fileSafe(std::string_view text, size_t limit) {
    std::string safe;
    size_t start = 0;
    size_t count = 0;
    for (const size_t end : characterEnds(text)) {
        if (count == limit) break;
        safe += end - start == 1 && isNameByte(text[start]) ? text[start] : '_';
        start = end;
        ++count;
    }
    return safe.empty() ? "_" : safe;
}

size_t characterCount(std::string_view text) {
    return characterEnds(text).size();
}

std::string photoFileBase(std::string_view photoName) {
    // File-safe names are ASCII, so bytes are characters here.
    std::string safe = fileSafe(photoName, SIZE_MAX);
    if (safe.size() <= fileSafeLength) return safe;
    const size_t dash = safe.rfind('-');
    std::string number = dash == std::string::npos ? std::string() : safe.substr(dash);
    if (number.size() > 24) number = number.substr(number.size() - 24);
    static constexpr char digits[] = "0123456789abcdef";
    std::string hash = "-";
    const uint64_t value = fnv1a(photoName);
    for (int shift = 60; shift >= 28; shift -= 4)
        hash += digits[(value >> shift) & 0xf];
    return safe.substr(0, fileSafeLength - hash.size() - number.size()) + hash + number;
}

} // namespace loftsound::GalaText
