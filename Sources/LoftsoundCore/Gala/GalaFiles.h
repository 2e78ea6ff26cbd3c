#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <sys/types.h>

// Every file of the event edition (the configuration, stored answers, photos, published answers) is
// written through here, so that readers, listings and publications see a whole file or none: the
// bytes go to a dot-named temporary file in the same folder, are flushed to disk, renamed into
// place, and the folder is flushed.
namespace loftsound::GalaFiles {

inline constexpr mode_t fileMode = 0644;
inline constexpr mode_t folderMode = 0700;

// Replaces `path`. Throws std::system_error.
void write(const std::filesystem::path& path, std::string_view bytes, mode_t mode = fileMode);

// Creates `path`, never replacing a file: throws std::system_error with EEXIST when it exists.
void writeNew(const std::filesystem::path& path, std::string_view bytes, mode_t mode = fileMode);

// Keeps the current content of `file` under "<name>.bak-<unixTime>" (then "-2", "-3", ... when that
// name is taken) in the same folder, without copying when the file system allows a second link;
// returns the copy's path. Throws std::system_error when no copy could be made.
std::filesystem::path keepCopy(const std::filesystem::path& file, int64_t unixTime);

} // namespace loftsound::GalaFiles
