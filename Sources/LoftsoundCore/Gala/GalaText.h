#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The event edition's name rules. Lengths count user-perceived characters (extended grapheme
// clusters), so "e" with a combining accent, or CR LF, is one character.
namespace loftsound::GalaText {

// The longest file-safe name.
inline constexpr size_t fileSafeLength = 80;

// 8 to 64 characters, each an ASCII letter, digit, "-" or "_".
bool validDevice(std::string_view device);

// Every character that is not an ASCII letter, digit, "-" or "_" becomes one "_"; the result is
// cut to `limit` characters; an empty result becomes "_".
std::string fileSafe(std::string_view text, size_t limit = fileSafeLength);

// User-perceived characters in UTF-8 text (a malformed byte counts as one).
size_t characterCount(std::string_view text);

// The stored file name of a photo, without its extension: the name made file-safe. A name that
// would be longer than the file-safe limit keeps its start and its number (the piece after its last
// "-") and has its middle replaced by a short hash of the whole name, so that long device or
// question ids still give one distinct file per photo.
std::string photoFileBase(std::string_view photoName);

} // namespace loftsound::GalaText
