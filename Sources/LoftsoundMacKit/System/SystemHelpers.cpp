/*
 * Picks the first acceptable helper file out of two install places, and accepts one only after
 * checking it and every folder above it for ownership and write permission.
 */
#include "LoftsoundMacKit/System/SystemHelpers.h"

#include <sys/stat.h>

namespace loftsound::SystemHelpers {

namespace {

bool rootOwnedAndClosed(const std::filesystem::path& path, bool folder) {
    struct stat info {};
    // lstat does not follow links, so a symbolic link is neither S_ISREG nor S_ISDIR and is
    // refused at any level.
    if (::lstat(path.c_str(), &info) != 0) return false;
    if (folder ? !S_ISDIR(info.st_mode) : !S_ISREG(info.st_mode)) return false;
    if (info.st_uid != 0 || (info.st_mode & (S_IWGRP | S_IWOTH))) return false;
    return folder || (info.st_mode & S_IXUSR);
}

} // namespace

bool isTrusted(const std::filesystem::path& path) {
    // Only an absolute path is walked, so the loop ends at "/": /usr/local/x checks /usr/local,
    // /usr, then "/".
    if (!path.is_absolute() || !rootOwnedAndClosed(path, false)) return false;
    for (auto folder = path.parent_path();; folder = folder.parent_path()) {
        if (!rootOwnedAndClosed(folder, true)) return false;
        if (folder == folder.root_path()) return true;
    }
}

std::optional<std::filesystem::path> find(const std::string& name) {
    std::vector<std::filesystem::path> candidates;
    std::error_code error;
    // For /opt/app/bin/tool the candidate is /opt/app/libexec/loftsound/<name>; if the link cannot
    // be read, only the fixed folder is tried.
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
    // pkexec matches the path it is given against the polkit actions: give it the plain form.
    if (!error)
        candidates.push_back(
            (exe.parent_path().parent_path() / "libexec/loftsound" / name).lexically_normal());
    candidates.push_back(std::filesystem::path("/usr/local/libexec/loftsound") / name);
    for (const auto& candidate : candidates)
        if (isTrusted(candidate)) return candidate;
    return std::nullopt;
}

} // namespace loftsound::SystemHelpers
