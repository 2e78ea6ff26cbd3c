#pragma once

#include <mutex>

namespace loftsound {

// The HEVC switch: one process-wide instance, written by the runtime when it builds the server and
// read by the server when it makes a quality. Any thread; the flag has its own mutex.
class VideoCodecChoice {
public:
    static VideoCodecChoice& shared();

    bool hevc() const;
    void setHEVC(bool wantsHEVC);

private:
    VideoCodecChoice() = default;
    mutable std::mutex lock_;
    bool wantsHEVC_ = false;
};

} // namespace loftsound
