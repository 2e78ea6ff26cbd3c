/*
 * Guards one process-wide flag with a mutex, so threads may read and set it at the same time.
 */
#include "LoftsoundCore/Video/VideoCodecChoice.h"

namespace loftsound {

VideoCodecChoice& VideoCodecChoice::shared() {
    static VideoCodecChoice instance;
    return instance;
}

bool VideoCodecChoice::hevc() const {
    std::lock_guard guard(lock_);
    return wantsHEVC_;
}

void VideoCodecChoice::setHEVC(bool wantsHEVC) {
    std::lock_guard guard(lock_);
    wantsHEVC_ = wantsHEVC;
}

} // namespace loftsound
