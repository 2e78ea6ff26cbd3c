#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace loftsound {

// The engine's own log: two levels, one process-wide sink (standard error until the shell installs
// its own). Never called from a real-time audio thread.
namespace Log {

enum class Level { info, error };
using Sink = std::function<void(Level, const std::string&)>;

void setSink(Sink sink);
void info(const std::string& message);
void error(const std::string& message);

// Text that came from outside (a peer's path, a device name) made safe for a log line: control
// characters and backslashes escaped, cut to `maxLength` characters with a trailing "...".
std::string escape(std::string_view text, size_t maxLength = 200);

} // namespace Log
} // namespace loftsound
