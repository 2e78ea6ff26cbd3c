/*
 * Carries a failure as a kind to branch on, the status that came with it and a readable text held
 * by std::runtime_error. The constructor is private, so the factories keep kind and text matched.
 */
#pragma once

#include "LoftsoundDriver/AudioTypes.h"

#include <stdexcept>
#include <string>

namespace loftsound {

// Why a process tap could not be made or started.
class ProcessTapError : public std::runtime_error {
public:
    enum class Kind { createTapFailed, createAggregateFailed, ioProcFailed, noProcessesSelected };

    static ProcessTapError createTapFailed(OSStatus status);
    static ProcessTapError createAggregateFailed(OSStatus status);
    static ProcessTapError ioProcFailed(OSStatus status);
    static ProcessTapError noProcessesSelected();

    Kind kind() const { return kind_; }
    OSStatus status() const { return status_; }
    // The text is not compared: the factories derive it from the kind and status.
    bool operator==(const ProcessTapError& other) const {
        return kind_ == other.kind_ && status_ == other.status_;
    }

private:
    ProcessTapError(Kind kind, OSStatus status, const std::string& description)
        : std::runtime_error(description), kind_(kind), status_(status) {}
    Kind kind_;
    OSStatus status_;
};

} // namespace loftsound
