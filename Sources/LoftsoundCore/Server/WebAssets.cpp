/*
 * Finds the web client's files on disk, names their content types and derives a version from their
 * bytes. Folders are resolved again on each call, with nothing cached, so changes on disk show at
 * once. The version is built from the sorted name list, with each file read through the same
 * lookup that serves it.
 */
#include "LoftsoundCore/Server/WebAssets.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

namespace loftsound {
namespace WebAssets {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> environmentDirectory() {
    const char* value = std::getenv("LOFTSOUND_WEB_DIR");
    if (!value || !*value) return std::nullopt;
    return std::string(value);
}

// Accepts a single path component only. A NUL is refused because the system's file calls would end
// the path there and open a different name from the one checked.
bool isSafeName(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

std::optional<std::string> readFile(const fs::path& path) {
    std::error_code error;
    // The error_code overload makes a missing file a plain false instead of an exception;
    // directories are turned away here too.
    if (!fs::is_regular_file(path, error)) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream bytes;
    bytes << in.rdbuf();
    // Only the input stream is tested: inserting an empty file sets the fail bit on `bytes`, yet
    // it should still return an empty string, not absence.
    if (in.bad()) return std::nullopt;
    return std::move(bytes).str();
}

bool isWebFileName(const std::string& name) {
    return contentType(name).has_value();
}

} // namespace

std::optional<std::string> contentType(std::string_view name) {
    if (name == "index.html") return std::string("text/html; charset=utf-8");
    // The size test comes first because a shorter name would make the subtraction wrap and substr
    // throw.
    if (name.size() >= 3 && name.substr(name.size() - 3) == ".js" && name.find('/') == std::string_view::npos)
        return std::string("application/javascript; charset=utf-8");
    return std::nullopt;
}

std::optional<std::string> installedDirectory() {
    std::error_code error;
    // The link gives the executable's real path on Linux, so the lookup does not depend on the
    // working directory.
    const fs::path executable = fs::read_symlink("/proc/self/exe", error);
    if (error) return std::nullopt;
    const fs::path folder = executable.parent_path();
    for (const fs::path& candidate : {folder / "Web", folder / ".." / "share" / "loftsound" / "Web"}) {
        if (fs::is_directory(candidate, error)) return fs::weakly_canonical(candidate, error).string();
    }
    return std::nullopt;
}

std::optional<std::string> asset(std::string_view name) {
    if (!isSafeName(name)) return std::nullopt;
    if (auto folder = environmentDirectory()) {
        // The fallback is per file: a name the environment folder lacks is still looked for in the
        // installed folder.
        if (auto bytes = readFile(fs::path(*folder) / std::string(name))) return bytes;
    }
    if (auto folder = installedDirectory()) return readFile(fs::path(*folder) / std::string(name));
    return std::nullopt;
}

std::vector<std::string> names() {
    std::vector<std::string> result;
    std::optional<std::string> folder = environmentDirectory();
    // Here one folder is chosen as a whole, unlike in asset(): if the variable is set, the
    // installed folder is not listed, even when the named one cannot be opened.
    if (!folder) folder = installedDirectory();
    if (!folder) return result;
    std::error_code error;
    fs::directory_iterator entries(*folder, error);
    if (error) return result;
    for (const auto& entry : entries) {
        std::string name = entry.path().filename().string();
        if (isWebFileName(name)) result.push_back(std::move(name));
    }
    // Directory iteration has no specified order; without the sort, version() could differ between
    // runs over the same files.
    std::sort(result.begin(), result.end());
    return result;
}

std::string version() {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
    for (const std::string& name : names()) {
        // A listed name that cannot be read adds nothing to the hash. With no files at all, the
        // result is the digest of empty input, still 16 digits.
        if (auto bytes = asset(name)) EVP_DigestUpdate(context, bytes->data(), bytes->size());
    }
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(context, digest.data(), &length);
    EVP_MD_CTX_free(context);
    static constexpr char hex[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < 8; ++i) {
        // High half first: a byte 0x3f becomes "3" and then "f".
        text += hex[digest[i] >> 4];
        text += hex[digest[i] & 0xF];
    }
    return text;
}

} // namespace WebAssets
} // namespace loftsound
