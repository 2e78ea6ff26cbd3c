#pragma once

#include <cstdint>
#include <mutex>

namespace loftsound {

// Which of the screen's pictures go to the encoder, so that what it sends follows a lower target at
// once. The encoder's own rate control spends from a buffer of a second: given a lower target, it
// goes on sending the rate before for a second or two, and through a narrow path whose queue is
// already full every picture of that time is lost. Here the encoded bytes are paid from a budget
// that fills at the target, with as much saved up as the encoder's own buffer holds
// (`depthSeconds`: its keyframes and bursts pass as they did); a decrease takes the savings away.
// While the budget is overdrawn the next pictures are left out, and the encoder's next picture
// covers their time. It is overdrawn by no more than `debtSeconds` of the target: at a low rate a
// busy screen's keyframe may be larger than seconds of it, and pictures held back longer than this
// are a frozen picture on the page.
// Any thread: pictures pass on the streaming threads, the poll sets the rate.
class PictureBudget {
public:
    static constexpr double depthSeconds = 1.0;
    static constexpr double debtSeconds = 0.1;

    // The encoder's target (bits per second).
    void setRate(double bitsPerSecond);
    // Whether the picture arriving at `seconds` (monotonic) goes to the encoder.
    bool admits(double seconds);
    // The encoder made `bytes` of pictures.
    void spent(int64_t bytes, double seconds);
    // Pictures left out so far.
    int64_t skipped() const;

private:
    void fill(double seconds);

    mutable std::mutex lock_;
    double rate_ = 0;
    double tokens_ = 0; // bits; below zero, overdrawn
    double filledAt_ = -1;
    int64_t skipped_ = 0;
};

} // namespace loftsound
