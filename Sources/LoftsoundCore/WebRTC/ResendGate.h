#pragma once

#include <array>
#include <cstdint>
#include <mutex>

namespace loftsound {

// Which of the page's requests for a lost picture packet (NACK) are answered. On a congested path
// the page asks again and again for every packet the path dropped, and each resend, dropped in
// turn, is asked for once more: answered without limit, resends flood the path. A packet is resent
// only while the page can still use it, once per `repeatSeconds` at most (an earlier resend may
// still be on its way through the path's queue), and only within a budget: a share of the screen's
// rate, with a little saved up for a burst of losses. The page holds a picture that misses a packet,
// and every picture after it, until the packet comes or a keyframe replaces them: a packet it asks
// for a second after it left (its loss noticed behind a full queue, its request repeated) still
// ends a freeze sooner than the keyframe would; older ones are not resent. Also counts what the
// screen's stream sends, originals and resends, which the rate controller steers together.
// Any thread: the packets pass on the streaming threads, requests arrive on the RTCP thread, the
// poll reads the counts.
class ResendGate {
public:
    static constexpr double usefulSeconds = 1.0;
    static constexpr double repeatSeconds = 0.25;
    static constexpr double budgetShare = 0.1;
    static constexpr double budgetDepthSeconds = 0.25;
    static constexpr double keyframeSpacingSeconds = 0.5;

    // An original packet of the screen's stream (`ssrc`) left at `seconds` (monotonic).
    void sent(uint32_t ssrc, uint16_t sequence, int64_t bytes, double seconds);
    // The page asks for `sequence` of `ssrc` again: whether to resend it. An answered request
    // takes the packet's bits from the budget.
    bool request(uint32_t ssrc, uint16_t sequence, double seconds);
    // A resend left (its bytes count towards what the stream sends).
    void resent(int64_t bytes);
    // Whether the encoder should send a keyframe now: a request was refused for a packet the page
    // still misses (over the budget, or too old to resend), so its picture stands still until one
    // comes (the page itself asks only after seconds without a picture). Once per refused loss: a
    // packet sent before the last keyframe was asked for is replaced by it; and at most every
    // `keyframeSpacingSeconds`, the time a keyframe takes to arrive through a full queue.
    bool keyframeDue(double seconds);
    // The screen's current rate, which sets the budget.
    void setRate(double bitsPerSecond);
    // The rate went well below what the path carried at `seconds`, for a queue that overflowed:
    // the packets sent before then that the page asks for from now on are not counted as asked
    // for (that decrease answered their loss; behind the full queue the page notices it late and
    // its requests go on coming for a second or two, which counted would take the rate down again
    // for the same overflow, and the mark with it). They are still resent. An earlier or the same
    // time changes nothing.
    void answeredUntil(double seconds);

    struct Counts {
        int64_t originalBytes = 0, resentBytes = 0, requests = 0, refused = 0;
        // The packets asked for, each once however often it was asked for (what the page lost),
        // but for those sent before the last overflow was answered (see answeredUntil).
        int64_t askedBytes = 0;
        // Of the refused: sent too long ago, resent too recently, over the budget (the others
        // were never sent, or are no longer remembered).
        int64_t tooOld = 0, tooSoon = 0, overBudget = 0;
        // Keyframes asked for in their place.
        int64_t keyframes = 0;
    };
    Counts counts() const;

private:
    struct Packet {
        uint32_t ssrc = 0;
        int32_t sequence = -1; // -1: empty
        int64_t bytes = 0;
        double sentAt = 0;
        double resentAt = -1;
        bool asked = false;
    };
    double depth() const;

    static constexpr size_t remembered = 4096; // a few seconds of a busy screen's packets

    mutable std::mutex lock_;
    std::array<Packet, remembered> packets_{};
    double rate_ = 0;
    double tokens_ = 0; // bits the budget holds
    double filledAt_ = -1;
    double answeredUntil_ = -1e9;
    double keyframeAt_ = -1e9;         // when the last keyframe was asked for
    bool missedSinceKeyframe_ = false; // a refused packet sent after it
    Counts counts_;
};

} // namespace loftsound
