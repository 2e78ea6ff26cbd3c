#include "LoftsoundCore/Security/AtomicFile.h"

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace loftsound::AtomicFile {

namespace {

[[noreturn]] void fail(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// Writes `bytes` to a new dot-named temporary file beside `path` (so no listing of the folder picks
// it up), flushed to disk; returns its name. Throws std::system_error and leaves nothing behind.
std::string writeTemporary(const std::filesystem::path& path, const std::filesystem::path& folder,
                           std::string_view bytes, mode_t mode) {
    std::string pattern = (folder / ("." + path.filename().string() + ".XXXXXX")).string();
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    // mkstemp opens with O_EXCL and mode 0600, so a secret is never readable by others, not even
    // for an instant; fchmod only ever widens it to what the caller asked for.
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) fail("create temporary file in " + folder.string());
    const std::string temporary(name.data());
    auto abandon = [&](const std::string& what) {
        const int savedErrno = errno;
        ::close(fd);
        ::unlink(temporary.c_str());
        errno = savedErrno;
        fail(what);
    };
    if (::fchmod(fd, mode & 0777) != 0) abandon("chmod " + temporary);
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) abandon("write " + temporary);
        done += static_cast<size_t>(n);
    }
    if (::fsync(fd) != 0) abandon("fsync " + temporary);
    if (::close(fd) != 0) {
        const int savedErrno = errno;
        ::unlink(temporary.c_str());
        errno = savedErrno;
        fail("close " + temporary);
    }
    return temporary;
}

std::filesystem::path folderOf(const std::filesystem::path& path) {
    return path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
}

[[noreturn]] void discard(const std::string& temporary, const std::string& what) {
    const int savedErrno = errno;
    ::unlink(temporary.c_str());
    errno = savedErrno;
    fail(what);
}

} // namespace

void syncFolder(const std::filesystem::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) fail("open " + folder.string());
    const int result = ::fsync(fd);
    const int savedErrno = errno;
    ::close(fd);
    errno = savedErrno;
    // Some file systems cannot flush a folder; the rename has happened all the same.
    if (result != 0 && errno != EINVAL && errno != EROFS) fail("fsync " + folder.string());
}

void write(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
    const auto folder = folderOf(path);
    const std::string temporary = writeTemporary(path, folder, bytes, mode);
    if (::rename(temporary.c_str(), path.c_str()) != 0) discard(temporary, "rename " + path.string());
    syncFolder(folder);
}

void writeNew(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
    const auto folder = folderOf(path);
    const std::string temporary = writeTemporary(path, folder, bytes, mode);
    if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0) {
        if (errno != EINVAL && errno != ENOSYS) discard(temporary, "create " + path.string());
        // The file system cannot rename without replacing: a hard link fails just as atomically
        // when the name is taken.
        if (::link(temporary.c_str(), path.c_str()) != 0) discard(temporary, "create " + path.string());
        ::unlink(temporary.c_str());
    }
    syncFolder(folder);
}

std::string readOrThrow(const std::filesystem::path& path, size_t maxBytes) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) fail("open " + path.string());
    std::string result;
    char buffer[8192];
    for (;;) {
        if (result.size() > maxBytes) {
            ::close(fd);
            errno = EFBIG;
            fail("read " + path.string());
        }
        // One byte past the limit is enough to tell that the file is too large.
        const size_t room = maxBytes - result.size();
        const ssize_t n = ::read(fd, buffer, room < sizeof buffer ? room + 1 : sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int savedErrno = errno;
            ::close(fd);
            errno = savedErrno;
            fail("read " + path.string());
        }
        if (n == 0) break;
        result.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return result;
}

std::optional<std::string> read(const std::filesystem::path& path) {
    try {
        return readOrThrow(path);
    } catch (const std::system_error&) {
        return std::nullopt;
    }
}

void createDirectories(const std::filesystem::path& directory, mode_t mode) {
    if (directory.empty()) return;
    struct stat info {};
    if (::stat(directory.c_str(), &info) == 0) {
        if (S_ISDIR(info.st_mode)) return;
        errno = ENOTDIR;
        fail("create folder " + directory.string());
    }
    if (directory.has_parent_path() && directory.parent_path() != directory)
        createDirectories(directory.parent_path(), mode);
    if (::mkdir(directory.c_str(), mode) != 0 && errno != EEXIST) fail("create folder " + directory.string());
}

} // namespace loftsound::AtomicFile
