#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace loftsound::AtomicFile {

// Replaces `path` with `bytes` so that readers see the old file or the new one, never a part, and
// a crash leaves no half-written file under the name: a temporary file in the same folder, created
// with `mode` from its first byte (never wider), written and flushed to disk, renamed over the old
// name, and the folder flushed. Throws std::system_error.
void write(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0600);

// Like `write`, but never replaces a file: when `path` already exists it throws std::system_error
// with EEXIST and leaves both the old file and the folder as they were.
void writeNew(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0600);

// Flushes the folder's entries (names made, renamed or removed in it) to disk. Throws
// std::system_error.
void syncFolder(const std::filesystem::path& folder);

// The whole file, or absent when it cannot be opened or read.
std::optional<std::string> read(const std::filesystem::path& path);

// The whole file; throws std::system_error with the reason it cannot be read, EFBIG when it holds
// more than `maxBytes` (then no more than that is read).
std::string readOrThrow(const std::filesystem::path& path, size_t maxBytes = SIZE_MAX);

// Creates `directory` and missing parents; the folders it makes get `mode`. Throws std::system_error.
void createDirectories(const std::filesystem::path& directory, mode_t mode = 0700);

} // namespace loftsound::AtomicFile
