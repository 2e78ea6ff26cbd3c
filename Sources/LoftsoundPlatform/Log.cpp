/*
 * Sends each message to the installed sink or, without one, to standard error, and escapes outside
 * text for use in messages.
 */
#include "LoftsoundPlatform/Log.h"

#include <cstdio>
#include <mutex>

namespace loftsound::Log {

namespace {
std::mutex sinkLock;
// Built on first use, so other static initialisers can already log.
Sink& sink() {
    static Sink current;
    return current;
}

void write(Level level, const std::string& message) {
    Sink copy;
    {
        // The sink is copied under the lock and called after it is released, so a sink may itself
        // log or call setSink without deadlock.
        std::lock_guard lock(sinkLock);
        copy = sink();
    }
    if (copy) {
        copy(level, message);
        return;
    }
    std::fprintf(stderr, "[%s] %s\n", level == Level::error ? "ERROR" : "INFO", message.c_str());
}
} // namespace

void setSink(Sink newSink) {
    std::lock_guard lock(sinkLock);
    sink() = std::move(newSink);
}

void info(const std::string& message) { write(Level::info, message); }
void error(const std::string& message) { write(Level::error, message); }

std::string escape(std::string_view text, size_t maxLength) {
    std::string out;
    out.reserve(std::min(text.size(), maxLength) + 8);
    size_t shown = 0;
    for (unsigned char c : text) {
        // The limit counts input bytes, not output: a newline counts as one but becomes the four
        // characters \x0a. Text of exactly maxLength bytes gets no "...".
        if (shown == maxLength) {
            out += "...";
            break;
        }
        ++shown;
        if (c == '\\') {
            out += "\\\\";
        } else if (c < 0x20 || c == 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        } else {
            out += char(c);
        }
    }
    return out;
}

} // namespace loftsound::Log
