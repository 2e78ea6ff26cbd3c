#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace loftsound {

// The web client's files as the server serves them: "index.html", the top-level scripts, and
// "pair.html" (only ever as the body of the pairing answer). They are looked up in the folder that
// LOFTSOUND_WEB_DIR names, then in the installed "Web" folder found relative to the executable.
namespace WebAssets {

// "text/html; charset=utf-8" for "index.html", "application/javascript; charset=utf-8" for a
// name ending in ".js" without "/", absent for everything else (which is never served).
std::optional<std::string> contentType(std::string_view name);

// The bytes of the file `name`, absent when no folder holds a readable one. `name` is used as
// given (not percent-decoded); a name that could leave the folder is refused.
std::optional<std::string> asset(std::string_view name);

// The web files of the folder in use ("index.html" and top-level scripts), sorted.
std::vector<std::string> names();

// The first 8 bytes of SHA-256 over the files of `names()` in order, as 16 lower-case hex digits.
// Reads and hashes every file: the server computes it once per start.
std::string version();

// The folder the installed files live in: "Web" next to the executable, else
// "../share/loftsound/Web" from it; absent when neither exists.
std::optional<std::string> installedDirectory();

} // namespace WebAssets
} // namespace loftsound
