/*
 * Converts latencies between a map and JSON text and keeps them in a file. Loading passes the
 * file's text through decode, and saving writes what encode returns; failures come back as an
 * absent value or false. FileStore holds just the path, so each load reads the file afresh.
 */
#include "LoftsoundCore/Runtime/SyncLatencyFile.h"

#include "LoftsoundCore/Security/AtomicFile.h"
#include "LoftsoundCore/Sync/SyncLatencyStore.h"

#include <nlohmann/json.hpp>

#include <cmath>

namespace loftsound::SyncLatencyFile {

std::optional<Latencies> decode(const std::string& text) {
    // The false argument makes malformed text yield a discarded value instead of an exception.
    const nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
    if (json.is_discarded() || !json.is_object()) return std::nullopt;
    Latencies result;
    for (const auto& [key, value] : json.items()) {
        if (!value.is_number()) return std::nullopt;
        const double ms = value.get<double>();
        if (!std::isfinite(ms)) return std::nullopt;
        result[key] = ms;
    }
    return result;
}

std::optional<Latencies> load(const std::filesystem::path& file) {
    const auto text = AtomicFile::read(file);
    if (!text) return std::nullopt;
    return decode(*text);
}

std::string encode(const Latencies& latencies) {
    // Starting from an object makes an empty map encode as {}, which decode accepts; a default
    // json value would give null, which it rejects.
    nlohmann::json json = nlohmann::json::object();
    for (const auto& [device, ms] : latencies) {
        // A latency that is not finite has no JSON form; it is not stored.
        if (std::isfinite(ms)) json[device] = ms;
    }
    return json.dump();
}

bool save(const std::filesystem::path& file, const Latencies& latencies) {
    // Encoding is inside the try too: dump throws on a key that is not valid UTF-8, before the
    // file is touched.
    try {
        // Not a secret: readable like the rest of the support folder's settings.
        AtomicFile::write(file, encode(latencies), 0644);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

namespace {

class FileStore final : public SyncLatencyStore {
public:
    explicit FileStore(std::filesystem::path file) : file_(std::move(file)) {}
    // The qualifier is needed because a plain load would find this member instead of the
    // namespace's function.
    std::optional<Latencies> load() override { return SyncLatencyFile::load(file_); }
    bool save(const Latencies& latencies) override { return SyncLatencyFile::save(file_, latencies); }

private:
    const std::filesystem::path file_;
};

} // namespace

std::shared_ptr<SyncLatencyStore> store(std::filesystem::path file) {
    return std::make_shared<FileStore>(std::move(file));
}

} // namespace loftsound::SyncLatencyFile
