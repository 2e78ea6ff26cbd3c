#pragma once

#include <filesystem>
#include <memory>
#include <map>
#include <optional>
#include <string>

namespace loftsound {

class SyncLatencyStore;

// "sync-latencies.json" in the support folder: one JSON object of device ID to that device's
// playback latency in milliseconds (fractions and negative values allowed), always written whole.
namespace SyncLatencyFile {

inline constexpr const char* fileName = "sync-latencies.json";

using Latencies = std::map<std::string, double>;

// The stored latencies; absent when the file is missing or unreadable, or when its content is not
// one object whose every value is a finite number (such a file is ignored as a whole).
std::optional<Latencies> load(const std::filesystem::path& file);
// Parses the file's content with the same rules.
std::optional<Latencies> decode(const std::string& text);
// Compact JSON of the map.
std::string encode(const Latencies& latencies);
// Replaces the file atomically. Returns false (and changes nothing) when it cannot be written.
bool save(const std::filesystem::path& file, const Latencies& latencies);
// The sync hub's store backed by `file`.
std::shared_ptr<SyncLatencyStore> store(std::filesystem::path file);

} // namespace SyncLatencyFile
} // namespace loftsound
