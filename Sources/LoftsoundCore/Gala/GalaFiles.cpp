#include "LoftsoundCore/Gala/GalaFiles.h"

#include "LoftsoundCore/Security/AtomicFile.h"

#include <cerrno>
#include <string>
#include <system_error>

#include <unistd.h>

namespace loftsound::GalaFiles {

void write(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
    AtomicFile::write(path, bytes, mode);
}

void writeNew(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
    AtomicFile::writeNew(path, bytes, mode);
}

std::filesystem::path keepCopy(const std::filesystem::path& file, int64_t unixTime) {
    const auto folder = file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
    const std::string base = file.filename().string() + ".bak-" + std::to_string(unixTime);
    constexpr int attempts = 1000;
    for (int n = 1; n <= attempts; ++n) {
        const auto copy = folder / (n == 1 ? base : base + "-" + std::to_string(n));
        // A second link keeps the very bytes on disk whatever their size, and appears at once:
        // replacing the original afterwards leaves this name holding the old content.
        if (::link(file.c_str(), copy.c_str()) == 0) {
            AtomicFile::syncFolder(folder);
            return copy;
        }
        if (errno == EEXIST) continue;
        if (errno == ENOENT)
            throw std::system_error(errno, std::generic_category(), "keep a copy of " + file.string());
        // The file system has no second links: copy the bytes instead.
        try {
            AtomicFile::writeNew(copy, AtomicFile::readOrThrow(file), fileMode);
            return copy;
        } catch (const std::system_error& error) {
            if (error.code() != std::errc::file_exists) throw;
        }
    }
    throw std::system_error(EEXIST, std::generic_category(), "keep a copy of " + file.string());
}

} // namespace loftsound::GalaFiles
