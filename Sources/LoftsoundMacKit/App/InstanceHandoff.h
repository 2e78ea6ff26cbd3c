#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace loftsound {

// Where running instances of either edition note themselves (they share ports and devices, so a new
// one of either takes over from any other). One file per instance, named by its process id and
// holding the process's start time, so an entry whose process ended and whose id was reused by
// another program is recognised as stale and never acted on.
class InstanceRegistry {
public:
    struct Entry {
        pid_t pid = 0;
        uint64_t startTime = 0; // clock ticks since boot (/proc/<pid>/stat, field 22)
        bool operator==(const Entry&) const = default;
    };

    // "$XDG_RUNTIME_DIR/Loftsound/instances", else "/tmp/loftsound-<uid>/instances".
    static std::filesystem::path defaultFolder();
    explicit InstanceRegistry(std::filesystem::path folder = defaultFolder());

    // Notes this process; the folder is made (0700) when missing. False when it cannot be used (for
    // instance a folder that another user owns).
    bool registerSelf() const;
    // Drops this process's entry (at quit; a crash leaves a stale entry, which is harmless).
    void unregisterSelf() const;
    // Every entry, in the order the instances started.
    std::vector<Entry> entries() const;
    void remove(pid_t pid) const;
    const std::filesystem::path& folder() const { return folder_; }

private:
    bool folderIsOurs(bool create) const;
    std::filesystem::path folder_;
};

// The start time of a live process (see Entry::startTime); absent when there is no such process.
std::optional<uint64_t> processStartTime(pid_t pid);

namespace InstanceHandoff {

// Asks every other registered instance to quit (SIGTERM), waits for them up to `timeout`, then
// force-quits (SIGKILL) those still running and pauses 0.3 s. Signals go through process file
// descriptors opened after the entry's start time was checked, so a process id that was reused in
// the meantime is never signalled. Blocks the calling thread; never fails.
//
// When `cancel` (a descriptor, or -1) turns readable meanwhile (the launch is asked to quit), the
// wait ends at once, nothing is force-quit, and the answer is false; otherwise true. Nothing is
// read from `cancel`.
bool waitForPreviousInstances(std::chrono::duration<double> timeout,
                              const InstanceRegistry& registry = InstanceRegistry(), int cancel = -1);

} // namespace InstanceHandoff
} // namespace loftsound
