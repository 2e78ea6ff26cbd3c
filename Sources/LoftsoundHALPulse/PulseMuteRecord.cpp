/*
 * Stores as JSON, under each null sink's name, its module index and the streams moved there with
 * the sink they came from. A change goes through update(), which reads the file, applies a small
 * lambda and writes the whole file back under one lock. save() writes a temporary file and renames
 * it over the old one. Nothing is cached between calls, so objects with the same path see one
 * another's changes.
 */
#include "LoftsoundHALPulse/PulseMuteRecord.h"

#include "LoftsoundPlatform/Log.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <mutex>
#include <sstream>

namespace loftsound {

namespace {
// One lock for the whole process: two objects may name the same file, and overlapping
// read-change-write rounds would lose a change.
std::mutex& recordLock() {
    static std::mutex lock;
    return lock;
}

// Creates the parent folders only: for /a/b/c.json it makes /a and /a/b. The search starts at 1 to
// skip the root slash.
void makeFolders(const std::string& path) {
    for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1)) {
        std::string folder = path.substr(0, at);
        if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return;
    }
}
} // namespace

PulseMuteRecord::Sinks PulseMuteRecord::load() const {
    Sinks sinks;
    std::ifstream in(path_);
    if (!in) return sinks;
    try {
        nlohmann::json doc = nlohmann::json::parse(in);
        for (auto& [name, entry] : doc.at("sinks").items()) {
            MuteSink sink;
            sink.module = entry.at("module").get<uint32_t>();
            for (auto& [index, original] : entry.at("inputs").items())
                sink.inputs[static_cast<uint32_t>(std::stoul(index))] = original.get<std::string>();
            sinks[name] = std::move(sink);
        }
    } catch (const std::exception&) {
        Log::error("muted-stream record unreadable; ignoring " + Log::escape(path_));
        return {};
    }
    return sinks;
}

void PulseMuteRecord::save(const Sinks& sinks) const {
    nlohmann::json doc;
    // load() demands this key, so it is written even when there are no sinks.
    doc["sinks"] = nlohmann::json::object();
    for (auto& [name, sink] : sinks) {
        nlohmann::json inputs = nlohmann::json::object();
        for (auto& [index, original] : sink.inputs)
            inputs[std::to_string(index)] = original;
        doc["sinks"][name] = {{"module", sink.module}, {"inputs", inputs}};
    }
    std::string text = doc.dump();
    makeFolders(path_);
    std::string temporary = path_ + ".tmp";
    int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        Log::error("cannot write muted-stream record " + Log::escape(path_));
        return;
    }
    // The data is synced before the rename, so the real name never points at a half-written file;
    // a short write counts as failure.
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && fsync(fd) == 0;
    close(fd);
    if (!ok || rename(temporary.c_str(), path_.c_str()) != 0) {
        unlink(temporary.c_str());
        Log::error("cannot write muted-stream record " + Log::escape(path_));
    }
}

template <class Change> void PulseMuteRecord::update(Change change) {
    std::lock_guard guard(recordLock());
    Sinks sinks = load();
    change(sinks);
    save(sinks);
}

void PulseMuteRecord::addSink(const std::string& sink, uint32_t module) {
    update([&](Sinks& sinks) { sinks[sink].module = module; });
}

void PulseMuteRecord::addInput(const std::string& sink, uint32_t input, const std::string& originalSink) {
    update([&](Sinks& sinks) { sinks[sink].inputs[input] = originalSink; });
}

void PulseMuteRecord::removeInput(const std::string& sink, uint32_t input) {
    update([&](Sinks& sinks) {
        auto found = sinks.find(sink);
        // Found rather than indexed, so a removal does not create an entry for an unknown sink.
        if (found != sinks.end()) found->second.inputs.erase(input);
    });
}

void PulseMuteRecord::removeSink(const std::string& sink) {
    update([&](Sinks& sinks) { sinks.erase(sink); });
}

} // namespace loftsound
