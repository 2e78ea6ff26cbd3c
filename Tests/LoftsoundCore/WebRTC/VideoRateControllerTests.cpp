#include "LoftsoundCore/WebRTC/VideoRateController.h"
#include "LoftsoundCore/WebRTC/PictureBudget.h"
#include "LoftsoundCore/WebRTC/ResendGate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

using namespace loftsound;
using Observation = VideoRateController::Observation;

namespace {

// A path with a bottleneck: what is sent above its capacity fills a queue of at most `queueLimit`
// seconds, then is lost; on top, a random loss of its own. The page reports once a second (as
// Chromium does for video), the session polls four times a second, and the encoder sends its
// target (a busy screen).
struct Path {
    double capacity = 2000000 - 150000; // 2 Mb/s, less the sound's share
    double baseRoundTrip = 0.040;
    double randomLoss = 0.01;
    double queueLimit = 0.1;
    double queue = 0; // seconds of data waiting
    std::mt19937 random{7};

    // One second of sending at `rate`: the report's loss and round trip.
    Observation second(double rate, double now) {
        double lost = 0;
        queue = std::max(0.0, queue + (rate - capacity) / capacity);
        if (queue > queueLimit) {
            lost = (queue - queueLimit) * capacity / std::max(rate, 1.0);
            queue = queueLimit;
        }
        std::binomial_distribution<int> randomly(std::max(1, int(rate / 12000)), randomLoss);
        lost += double(randomly(random)) / std::max(1.0, rate / 12000);
        return {now, true, std::min(lost, 1.0), baseRoundTrip + queue, rate};
    }
};

// Runs `seconds` of the loop; returns the targets at each whole second.
std::vector<int64_t> run(VideoRateController& controller, Path& path, double from, double seconds) {
    std::vector<int64_t> targets;
    for (double t = from; t < from + seconds; t += 1.0) {
        const double rate = double(controller.target());
        for (int poll = 1; poll < 4; ++poll)
            controller.update({t + poll * 0.25, false, 0, 0, rate});
        controller.update(path.second(rate, t + 1.0));
        targets.push_back(controller.target());
    }
    return targets;
}

// A path as the page reports it four times a second: a bottleneck with a router queue of
// `queueLimit`, tail drop beyond it, and the radio's own random loss counted in packets (at a low
// rate a report covers ten packets, and one lost packet is 10 %). The round trip is what the page
// measured from the sender's last report, answered every `senderReportEvery` seconds (the engine
// reports as a sender every quarter second): between two, every report repeats the same round
// trip, however the queue changed since.
// The page may report less often (`reportEvery`: Chromium's receiver reports for video come about
// once a second), and each round trip may be longer at random by as much as one picture takes to
// pass the bottleneck (`picturesPerSecond` of them sent: 0, none counted): the sender's report
// queued behind a picture on a narrow path. Packets the queue dropped are counted. The page asks
// again for each packet lost, once, a quarter second later.
struct ReportedPath {
    double capacity;
    double queueLimit = 0.4;
    double baseRoundTrip = 0.040;
    double randomLoss = 0.01;
    double senderReportEvery = 0.25;
    double reportEvery = 0.25;
    double picturesPerSecond = 0;
    double queue = 0; // seconds of data waiting
    double measuredRoundTrip = 0.040;
    double nextSenderReport = 0;
    double nextReport = 0;
    double dropped = 0; // packets, since the start
    double lostSinceReport = 0, packetsSinceReport = 0;
    double asking = 0; // bits lost in the last quarter, which the page asks for in this one
    std::mt19937 random{11};

    static constexpr double packetBits = 1200 * 8;
    static constexpr double interval = 0.25;

    Observation quarter(double rate, double now) {
        double dropped = 0;
        queue = std::max(0.0, queue + (rate - capacity) * interval / capacity);
        if (queue > queueLimit) {
            dropped = (queue - queueLimit) * capacity / packetBits;
            queue = queueLimit;
        }
        const int packets = std::max(1, int(rate * interval / packetBits + 0.5));
        std::binomial_distribution<int> randomly(packets, randomLoss);
        this->dropped += dropped;
        const double lost = std::min(double(packets), dropped + randomly(random));
        lostSinceReport += lost;
        packetsSinceReport += packets;
        const double asked = asking / interval;
        asking = lost * packetBits;
        if (now >= nextSenderReport) {
            const double picture = picturesPerSecond > 0 ? rate / picturesPerSecond / capacity : 0;
            measuredRoundTrip =
                baseRoundTrip + queue + std::uniform_real_distribution<double>(0, picture)(random);
            nextSenderReport = now + senderReportEvery;
        }
        if (now + 1e-9 < nextReport) return {now, false, 0, 0, rate, 0, asked};
        nextReport = now + reportEvery;
        const double fraction = lostSinceReport / packetsSinceReport;
        lostSinceReport = packetsSinceReport = 0;
        return {now, true, fraction, measuredRoundTrip, rate, 0, asked};
    }
};

// The low-data benchmark's path: 2 Mb/s less the sound's share, a queue of 200 ms, the page
// reporting once a second, each round trip longer by up to a picture's time through the path (some
// 30 ms at 25 pictures a second: the sender's report queued behind a picture).
ReportedPath benchmarkPath() {
    ReportedPath path{2000000 - 265000, 0.2};
    path.reportEvery = 1.0;
    path.picturesPerSecond = 25;
    return path;
}

// The quarter second up to `now` of an encoder that would send `encoderRate` in eight pictures,
// paid from `budget` as in the session: the rate of the pictures it admits.
double admitted(PictureBudget& budget, double encoderRate, double now) {
    double sent = 0;
    for (int i = 0; i < 8; ++i) {
        const double at = now - 0.25 + i / 32.0;
        if (!budget.admits(at)) continue;
        budget.spent(int64_t(encoderRate / 32 / 8), at);
        sent += encoderRate / 8;
    }
    return sent;
}

} // namespace

TEST(VideoRateController, StartsModeratelyAndNeverLeavesItsBounds) {
    struct Case {
        int64_t ceiling, start;
    };
    for (const Case& c :
         {Case{6000000, VideoRateController::startBitrate}, Case{500000, 500000}, Case{100000, 100000}}) {
        VideoRateController controller(c.ceiling);
        EXPECT_EQ(controller.target(), c.start) << c.ceiling;
        // A clean path for a minute: up to the ceiling, never past it.
        for (double t = 1; t < 60; t += 1)
            EXPECT_LE(controller.update({t, true, 0, 0.03, double(controller.target())}), c.ceiling);
        EXPECT_EQ(controller.target(), c.ceiling);
        // A path that loses everything for a minute: down to the floor (or the ceiling below it), no lower.
        for (double t = 60; t < 120; t += 1)
            controller.update({t, true, 1.0, 0.03, double(controller.target())});
        EXPECT_EQ(controller.target(), std::min(c.ceiling, VideoRateController::floorBitrate)) << c.ceiling;
    }
}

TEST(VideoRateController, ReactsToEachKindOfReport) {
    struct Case {
        const char* what;
        double fractionLost, roundTrip;
        int direction; // -1 lower at once, 0 hold, +1 rise
    };
    for (const Case& c : {Case{"clean", 0, 0.04, +1}, Case{"the radio's own 1 % loss", 0.01, 0.04, +1},
                          Case{"5 % loss", 0.05, 0.04, 0}, Case{"30 % loss", 0.30, 0.04, -1},
                          Case{"a queue of 80 ms", 0, 0.12, -1}, Case{"a queue of 20 ms", 0, 0.06, +1}}) {
        VideoRateController controller(6000000);
        // Settled at 2 Mb/s on a 40 ms path, sending all of it.
        for (double t = 1; controller.target() < 2000000; t += 1)
            controller.update({t, true, 0, 0.04, double(controller.target())});
        const int64_t before = controller.target();
        // A queue lasts three reports running; one or two long round trips (a keyframe, a late
        // thread on a busy computer) change nothing.
        if (c.roundTrip > 0.1) {
            for (const double t : {99.0, 99.5})
                EXPECT_EQ(controller.update({t, true, c.fractionLost, c.roundTrip - 0.01, double(before)}),
                          before)
                    << c.what;
        }
        const int64_t after = controller.update({100, true, c.fractionLost, c.roundTrip, double(before)});
        if (c.direction < 0) {
            EXPECT_LE(after, before * 0.9) << c.what;
        } else if (c.direction == 0) {
            EXPECT_EQ(after, before) << c.what;
        } else {
            EXPECT_GT(after, before) << c.what;
        }
    }
}

TEST(VideoRateController, LowersFromWhatIsSentNotFromAnUnusedTarget) {
    VideoRateController controller(6000000);
    for (double t = 1; t < 40; t += 1)
        controller.update({t, true, 0, 0.04, 5000000});
    ASSERT_EQ(controller.target(), 6000000);
    // The screen went still for two seconds (800 kb/s sent), then busy again into a path that
    // loses half: the new target is near what was sent, not a share of the unused 6 Mb/s.
    for (double t = 40.25; t < 42; t += 0.25)
        controller.update({t, false, 0, 0, 800000});
    EXPECT_LE(controller.update({42, true, 0.5, 0.04, 0}), 1200000);
}

TEST(VideoRateController, HalvesWhenThePageStopsReportingButNotBeforeItsFirstReport) {
    VideoRateController controller(6000000);
    for (double t = 0.25; t < 10; t += 0.25) // connecting: no report yet
        controller.update({t, false, 0, 0, 0});
    EXPECT_EQ(controller.target(), VideoRateController::startBitrate);
    controller.update({10, true, 0, 0.04, 1000000});
    const int64_t reported = controller.target();
    for (double t = 10.25; t < 13.5; t += 0.25)
        controller.update({t, false, 0, 0, 0});
    EXPECT_EQ(controller.target(), reported / 2);
}

TEST(VideoRateController, SettlesUnderABottleneckAndClimbsBackWhenItLifts) {
    VideoRateController controller(6000000);
    Path path; // 2 Mb/s, 1 % loss, 40 ms round trip
    const auto limited = run(controller, path, 0, 40);
    std::string trace;
    for (const int64_t target : limited)
        trace += std::to_string(target / 1000) + " ";
    // Settled within 10 s: each 5 s after it averages under the limit while using most of the
    // path, and no second probes more than 10 % over it.
    for (size_t from = 10; from + 5 <= limited.size(); from += 5) {
        double sum = 0;
        for (size_t second = from; second < from + 5; ++second) {
            EXPECT_LT(limited[second], 2000000 * 1.1) << "second " << second << ": " << trace;
            sum += double(limited[second]);
        }
        EXPECT_LT(sum / 5, 2000000) << "from " << from << ": " << trace;
        EXPECT_GT(sum / 5, 1200000) << "from " << from << ": " << trace;
    }

    path.capacity = 100e6; // the limit lifts
    const auto lifted = run(controller, path, 40, 20);
    trace.clear();
    for (const int64_t target : lifted)
        trace += std::to_string(target / 1000) + " ";
    EXPECT_EQ(lifted.back(), 6000000) << trace;
}

TEST(VideoRateController, ClimbsBackWhenALowBottleneckClearsThoughTheEncoderSendsLess) {
    // A path congested at a low rate, then clear but for its 1 % loss; an encoder that sends less
    // than its target (a screen that needs less, frames it drops) and follows a new target only
    // over about a second.
    struct Case {
        double capacity, encoderShare;
    };
    for (const Case& c : {Case{2000000 - 265000, 0.8}, Case{600000, 0.8}, Case{600000, 0.7}}) {
        VideoRateController controller(6000000);
        ReportedPath path{c.capacity};
        double sent = c.encoderShare * double(controller.target());
        const auto step = [&](double now) {
            sent += (c.encoderShare * double(controller.target()) - sent) / 3;
            return controller.update(path.quarter(sent, now));
        };
        std::string trace;
        double limitedSum = 0;
        int limitedCount = 0;
        for (double t = 0.25; t <= 40; t += 0.25) {
            const int64_t target = step(t);
            if (t > 10) {
                limitedSum += sent;
                ++limitedCount;
            }
            if (std::fmod(t, 1.0) == 0) trace += std::to_string(target / 1000) + " ";
        }
        // While limited, most of the path is used: a queue that drained, or a packet the radio
        // lost, does not keep pushing the rate down.
        EXPECT_GT(limitedSum / limitedCount, 0.5 * c.capacity) << c.capacity << ": " << trace;

        path.capacity = 100e6; // the limit lifts
        trace += "| ";
        double reachedAt = -1;
        for (double t = 40.25; t <= 70 && reachedAt < 0; t += 0.25) {
            const int64_t target = step(t);
            if (std::fmod(t, 1.0) == 0) trace += std::to_string(target / 1000) + " ";
            if (target >= controller.ceiling()) reachedAt = t - 40;
        }
        EXPECT_GE(reachedAt, 0) << c.capacity << " " << c.encoderShare << ": " << trace;
        EXPECT_LE(reachedAt, 20) << c.capacity << " " << c.encoderShare << ": " << trace;
    }
}

TEST(VideoRateController, ProbesWithoutOverflowingTheBottleneckAndClimbsSoonAfterItLifts) {
    // As the benchmark's path meets it (benchmarkPath), with a busy screen's encoder that sends
    // 80 % of its target and follows a new one over about a second. The mark is what was sent:
    // held, probing and past the mark are judged by what is sent too (judged by the target, the
    // hold was lower than meant, and a probe forgot the bottleneck before it reached it and grew
    // fast into it). The limit lifts at moments all through the controller's cycle of holding and
    // probing.
    for (const double liftAt : {60.0, 61.5, 63.0, 64.5, 66.0, 67.5, 69.0, 70.5}) {
        VideoRateController controller(6000000);
        ReportedPath path = benchmarkPath();
        double sent = 0.8 * double(controller.target());
        std::string trace;
        double droppedAtTen = 0, droppedAtLift = 0, reachedAt = -1;
        for (double t = 0.25; t <= liftAt + 30 && reachedAt < 0; t += 0.25) {
            if (t == 10) droppedAtTen = path.dropped;
            if (t == liftAt) {
                droppedAtLift = path.dropped;
                path.capacity = 100e6;
                trace += "| ";
            }
            sent += (0.8 * double(controller.target()) - sent) / 3;
            const int64_t target = controller.update(path.quarter(sent, t));
            if (std::fmod(t, 1.0) == 0) trace += std::to_string(target / 1000) + " ";
            if (t > liftAt && target >= controller.ceiling()) reachedAt = t - liftAt;
        }
        EXPECT_LT(droppedAtLift - droppedAtTen, 5) << "lift at " << liftAt << ": " << trace;
        EXPECT_GE(reachedAt, 0) << "lift at " << liftAt << ": " << trace;
        EXPECT_LE(reachedAt, 18) << "lift at " << liftAt << ": " << trace;
    }
}

TEST(VideoRateController, AnEarlyOverflowSetsTheMarkAtWhatThePathCarried) {
    // The benchmark's path (see above). In its first seconds the encoder sends more than its target
    // (`overshoot` of it: its buffer filling, keyframes), and the growing rate overflows the
    // bottleneck's queue: a decrease for the queue, then one for the page's requests a poll or two
    // later. The mark is what the path carried then. Taken from the target the first decrease had
    // already lowered, it stood far below: held under it until the next probe, the screen sent
    // little more than half what the path carries, and a probe then forgot the mark on its way up
    // and grew fast into the bottleneck (traced: 2.3-2.6 Mb/s offered, a second frozen).
    for (const double overshoot : {1.2, 1.4, 1.6}) {
        VideoRateController controller(6000000);
        ReportedPath path = benchmarkPath();
        double sent = 0.8 * double(controller.target());
        std::string trace;
        double heldSum = 0;
        int held = 0;
        for (double t = 0.25; t <= 13; t += 0.25) {
            sent += ((t < 8 ? overshoot : 0.8) * double(controller.target()) - sent) / 3;
            const int64_t target = controller.update(path.quarter(sent, t));
            if (std::fmod(t, 1.0) == 0) trace += std::to_string(target / 1000) + " ";
            if (t > 10) {
                heldSum += sent;
                ++held;
            }
        }
        // Held until the next probe (8 s after the last decrease).
        EXPECT_GT(heldSum / held, 0.7 * path.capacity) << overshoot << ": " << trace;
    }
}

TEST(VideoRateController, FindsTheBottleneckFromTheStartWithLittleOverflow) {
    // The benchmark's path (see above), from the session's first second. The encoder's pictures
    // pass a budget, as in the session; in its first seconds it sends more than its target
    // (`overshoot` of it: its buffer filling, keyframes), then a busy screen's 80 %, and it follows
    // a new target over `lag` quarter seconds. The page reports once a second, so a queue shows
    // on its round trips a second or two late: a climb that goes on until then has already sent
    // more than the bottleneck's 200 ms queue takes, and every packet past it is lost (the sound's
    // too: traced, a sound gap of 114 ms in the first seconds).
    struct Case {
        double overshoot;
        int lag;
    };
    for (const Case& c : {Case{1.0, 3}, Case{1.3, 3}, Case{1.6, 3}, Case{1.3, 6}}) {
        VideoRateController controller(6000000);
        PictureBudget budget;
        ReportedPath path = benchmarkPath();
        double encoder = double(controller.encoderTarget());
        std::string trace;
        double usedSum = 0, droppedAtFifteen = 0;
        int used = 0;
        for (double t = 0.25; t <= 30; t += 0.25) {
            const double share = t < 8 ? c.overshoot : 0.8;
            encoder += (share * double(controller.encoderTarget()) - encoder) / c.lag;
            budget.setRate(double(controller.encoderTarget()));
            const double sent = admitted(budget, encoder, t);
            const int64_t target = controller.update(path.quarter(sent, t));
            if (t == 15) droppedAtFifteen = path.dropped;
            if (t > 15) {
                usedSum += sent;
                ++used;
            }
            if (std::fmod(t, 1.0) == 0)
                trace += std::to_string(target / 1000) + "/" + std::to_string(int(path.queue * 1000)) + " ";
        }
        // The climb and the congestion that ends it lose a few packets at most (at 20 % a second,
        // 14-20 of them; probes have their own tests).
        EXPECT_LT(droppedAtFifteen, 10) << c.overshoot << " " << c.lag << ": " << trace;
        // And the path is used: the climb stops near the bottleneck, not far below it.
        EXPECT_GT(usedSum / used, 0.6 * path.capacity) << c.overshoot << " " << c.lag << ": " << trace;
    }
}

TEST(VideoRateController, AnOverflowingQueueDrainsWithinASecond) {
    // The mark was set low (the path was weaker when it last congested), the path now carries
    // more, and the round trips stay quiet on the way up (the page reports once a second, the
    // sender's reports come two seconds apart): the rate forgets the old mark, grows fast into
    // the new bottleneck, and its 200 ms queue overflows; from then on every picture is lost until
    // it drains. The encoder follows a new target only over one and a half to two seconds (its
    // buffer) and a busy screen's sends 80 % of it; its pictures pass a budget, as in the session.
    // The page's requests for the lost packets show the overflow before its next report, and the
    // decrease goes well below what the path carries: the queue overflows for a second at most.
    struct Case {
        double weakFor;
        int lag; // quarter seconds the encoder takes to follow
    };
    for (const Case& c : {Case{12, 6}, Case{20, 6}, Case{20, 8}}) {
        VideoRateController controller(6000000);
        PictureBudget budget;
        ReportedPath path{700000, 0.2};
        path.reportEvery = 1.0;
        path.senderReportEvery = 2.0;
        double encoder = 0.8 * double(controller.target()); // what the encoder would send
        std::string trace;
        double overflowing = 0, longest = 0, dropped = 0;
        for (double t = 0.25; t <= c.weakFor + 40; t += 0.25) {
            if (t == c.weakFor) path.capacity = 2000000 - 265000;
            encoder += (0.8 * double(controller.encoderTarget()) - encoder) / c.lag;
            budget.setRate(double(controller.encoderTarget()));
            const double sent = admitted(budget, encoder, t);
            const int64_t target = controller.update(path.quarter(sent, t));
            overflowing = path.dropped > dropped ? overflowing + 0.25 : 0;
            dropped = path.dropped;
            if (t > c.weakFor) longest = std::max(longest, overflowing);
            // Per second: the target in kb/s, the queue in ms.
            if (std::fmod(t, 1.0) == 0)
                trace += std::to_string(target / 1000) + "/" + std::to_string(int(path.queue * 1000)) + " ";
        }
        EXPECT_LE(longest, 1.0) << c.weakFor << " " << c.lag << ": " << trace;
    }
}

TEST(VideoRateController, AProbeForgetsTheBottleneckOnlyPastItWithNoQueue) {
    // Congested by a queue at 2 Mb/s (the mark), then clean for 10 s: the probe grows 8 % a
    // second. Past 1.15 times the mark, a bottleneck whose queue still shows on the round trip (20
    // ms, under what stops a probe) is there yet: growth stays the probe's; with none, it has gone
    // and growth is fast.
    for (const double queueing : {0.02, 0.0}) {
        VideoRateController controller(6000000);
        double t = 0;
        while (controller.target() < 2000000)
            controller.update({t += 0.25, true, 0, 0.04, double(controller.target())});
        for (int i = 0; i < 3; ++i)
            controller.update({t += 0.25, true, 0, 0.12, double(controller.target())});
        ASSERT_LT(controller.target(), 1800000);
        for (const double until = t + 10; t < until;)
            controller.update({t += 0.25, true, 0, 0.04, double(controller.target())});
        while (controller.target() < 2000000 * 1.2)
            controller.update({t += 0.25, true, 0, 0.04 + queueing, double(controller.target())});
        const double past = double(controller.target());
        for (const double until = t + 1; t < until;)
            controller.update({t += 0.25, true, 0, 0.04 + queueing, double(controller.target())});
        if (queueing > 0) {
            EXPECT_LT(double(controller.target()), past * 1.15) << queueing;
        } else {
            EXPECT_GT(double(controller.target()), past * 1.3) << queueing;
        }
    }
}

TEST(VideoRateController, AShortQueueAloneNeverTakesTheMarkLower) {
    // Congested by a queue at 2 Mb/s (the mark), then held below it, sending all of the target.
    // Every 5 s two reports show a queue of `queueing`: a picture's burst on a narrow path
    // (traced: 25-50 ms at half the path's rate) lowers the rate for a moment but leaves the
    // mark, and the hold comes back to it; a longer one says the path weakened, and the mark
    // follows it down. (Each short queue set the mark at what was sent while held, a fifth under
    // the last: after four, the hold stood at half what the path carries.)
    struct Case {
        double queueing;
        bool keeps;
    };
    for (const Case& c : {Case{0.03, true}, Case{0.045, true}, Case{0.08, false}}) {
        VideoRateController controller(6000000);
        double t = 0;
        const auto report = [&](double roundTrip) {
            controller.update({t += 0.25, true, 0, roundTrip, double(controller.target())});
        };
        while (controller.target() < 2000000)
            report(0.04);
        for (int i = 0; i < 3; ++i)
            report(0.12);
        while (t < 100 && controller.target() < 1500000)
            report(0.04);
        const double held = double(controller.target());
        std::string trace;
        for (int episode = 0; episode < 4; ++episode) {
            for (int i = 0; i < 2; ++i)
                report(0.04 + c.queueing);
            for (const double until = t + 5; t < until;)
                report(0.04);
            trace += std::to_string(controller.target() / 1000) + " ";
        }
        if (c.keeps) {
            EXPECT_GE(double(controller.target()), 0.95 * held) << c.queueing << ": " << held << " " << trace;
        } else {
            EXPECT_LT(double(controller.target()), 0.8 * held) << c.queueing << ": " << held << " " << trace;
        }
    }
}

namespace {

// A bottleneck as the page's requests for lost packets meet it: the screen's packets and their
// resends share a queue of `queueLimit` (tail drop beyond it, the radio's own random loss on top);
// the page asks for each lost packet again every quarter second until it arrives, at most eight
// times; the engine answers through a ResendGate. The round trip is current at every report (the
// sender reports every quarter second).
struct ResendingPath {
    double capacity;
    double queueLimit = 0.2;
    double baseRoundTrip = 0.040;
    double randomLoss = 0.01;
    double queue = 0; // seconds of data waiting
    uint16_t nextSequence = 0;
    std::vector<std::pair<uint16_t, int>> missing{}; // sequence, asks left
    std::mt19937 random{5};

    static constexpr uint32_t ssrc = 1234;
    static constexpr int64_t packetBytes = 1200;
    static constexpr double interval = 0.25;

    // One quarter second of `encoderRate`: the observation, and the bits offered and resent.
    Observation quarter(ResendGate& gate, double encoderRate, double now, double& offered, double& resent) {
        struct Packet {
            uint16_t sequence;
            bool resend;
        };
        std::vector<Packet> packets;
        const int originals = std::max(1, int(encoderRate * interval / (packetBytes * 8) + 0.5));
        for (int i = 0; i < originals; ++i) {
            packets.push_back({nextSequence, false});
            gate.sent(ssrc, nextSequence++, packetBytes, now - interval + interval * i / originals);
        }
        const int64_t askedBefore = gate.counts().askedBytes;
        std::vector<std::pair<uint16_t, int>> stillMissing;
        for (auto [sequence, asks] : missing) {
            if (gate.request(ssrc, sequence, now))
                packets.push_back({sequence, true});
            else if (asks > 1)
                stillMissing.emplace_back(sequence, asks - 1);
        }
        missing = std::move(stillMissing);
        const double bits = double(packets.size() * packetBytes * 8);
        queue = std::max(0.0, queue + (bits / interval - capacity) * interval / capacity);
        size_t dropped = 0;
        if (queue > queueLimit) {
            dropped =
                std::min(packets.size(), size_t((queue - queueLimit) * capacity / (packetBytes * 8) + 0.5));
            queue = queueLimit;
        }
        std::bernoulli_distribution radio(randomLoss);
        int lostOriginals = 0, resends = 0;
        for (size_t i = 0; i < packets.size(); ++i) {
            resends += packets[i].resend;
            if (i + dropped < packets.size() && !radio(random)) continue;
            lostOriginals += !packets[i].resend;
            missing.emplace_back(packets[i].sequence, 8);
        }
        offered = bits / interval;
        resent = double(resends * packetBytes * 8) / interval;
        gate.resent(resends * packetBytes);
        const double asked = double(gate.counts().askedBytes - askedBefore) * 8 / interval;
        return {now, true, double(lostOriginals) / originals, baseRoundTrip + queue, offered, resent, asked};
    }
};

} // namespace

TEST(VideoRateController, KeepsResendsInsideTheRateThroughACongestedPath) {
    // 2 Mb/s less the sound's share; from 30 s the radio weakens to 1 Mb/s (the queue overflows
    // and the page asks for every packet it lost); from 60 s the limit lifts. An encoder that
    // follows its target over about a second.
    VideoRateController controller(6000000);
    ResendGate gate;
    ResendingPath path{2000000 - 250000};
    double encoderRate = double(controller.encoderTarget());
    double offeredSecond = 0, resentSecond = 0;
    int secondsWithin = 0, secondsJudged = 0;
    std::string trace;
    double reachedAt = -1;
    for (double t = 0.25; t <= 90 && reachedAt < 0; t += 0.25) {
        if (t == 30.25) path.capacity = 1000000 - 250000;
        if (t == 60.25) path.capacity = 100e6;
        gate.setRate(double(controller.target()));
        encoderRate += (double(controller.encoderTarget()) - encoderRate) / 3;
        double offered = 0, resent = 0;
        controller.update(path.quarter(gate, encoderRate, t, offered, resent));
        gate.answeredUntil(controller.overflowAnsweredAt());
        offeredSecond += offered / 4;
        resentSecond += resent / 4;
        if (std::fmod(t, 1.0) != 0) continue;
        // Per second: offered and resent kb/s, the target, the queue in ms.
        trace += std::to_string(int(offeredSecond / 1000)) + "/" + std::to_string(int(resentSecond / 1000)) +
                 "/" + std::to_string(controller.target() / 1000) + "/" +
                 std::to_string(int(path.queue * 1000)) + " ";
        // After the first 10 s of each limit: what is offered, resends included, stays within what
        // the path carries.
        if ((t > 10 && t <= 30) || (t > 40 && t <= 60)) {
            ++secondsJudged;
            secondsWithin += offeredSecond <= path.capacity;
        }
        // Resends never take more than their budget and a little saved up, even as the path
        // weakens under them.
        if (t > 2 && t <= 60) {
            EXPECT_LE(resentSecond, 0.15 * offeredSecond) << t << ": " << trace;
        }
        if (t > 60 && controller.target() >= controller.ceiling()) reachedAt = t - 60;
        offeredSecond = resentSecond = 0;
    }
    EXPECT_GE(secondsWithin, 0.9 * secondsJudged) << trace;
    EXPECT_GE(reachedAt, 0) << trace;
    EXPECT_LE(reachedAt, 20) << trace;
    EXPECT_GT(gate.counts().refused, 0);
}

TEST(VideoRateController, AnswersAnOverflowOnceThoughThePageAsksForItsLossesForAWhile) {
    // At 2 Mb/s the bottleneck's queue overflows for half a second and loses half the packets.
    // Behind the full queue the page notices its losses late and asks for them over the
    // `asksFor` seconds that follow (the packets themselves are resent or replaced by a keyframe;
    // nothing sent after the decrease is lost). The page reports once a second. The requests show
    // the overflow and the rate goes well below what the path carried, once: the requests that go
    // on for packets sent before that decrease were answered by it, and lowering again for them
    // would also take the mark (where the path congests) far below what it carries, which a probe
    // would then forget and grow fast into the bottleneck.
    for (const double asksFor : {1.0, 1.5, 2.0}) {
        VideoRateController controller(2000000);
        ResendGate gate;
        uint16_t sequence = 0;
        double t = 0;
        int64_t askedBefore = 0;
        std::vector<uint16_t> lost;
        size_t asked = 0;
        int decreases = 0;
        int64_t answeredAt = 0;
        std::string trace;
        for (int quarter = 1; quarter <= 4 * 20; ++quarter) {
            t = quarter * 0.25;
            const double rate = double(controller.target());
            const int packets = int(rate * 0.25 / 9600);
            for (int i = 0; i < packets; ++i) {
                gate.sent(1, sequence, 1200, t - 0.25 + 0.25 * i / packets);
                if (t > 10 && t <= 10.5 && i % 2 == 0) lost.push_back(sequence);
                ++sequence;
            }
            // From a quarter after the losses began, the page asks for them at an even pace.
            if (t > 10.25) {
                const size_t due = std::min(lost.size(), size_t(double(lost.size()) * (t - 10.25) / asksFor));
                for (; asked < due; ++asked)
                    gate.request(1, lost[asked], t);
            }
            const bool report = std::fmod(t, 1.0) == 0;
            const double fraction = report && t > 10 && t <= 11 ? 0.5 : 0;
            const int64_t askedBytes = gate.counts().askedBytes;
            const int64_t before = controller.target();
            controller.update({t, report, fraction, report ? 0.04 : 0, rate, 0,
                               double(askedBytes - askedBefore) * 8 / 0.25});
            askedBefore = askedBytes;
            gate.answeredUntil(controller.overflowAnsweredAt());
            if (t > 10 && controller.target() < before) {
                ++decreases;
                if (decreases == 1) answeredAt = controller.target();
            }
            if (std::fmod(t, 1.0) == 0) trace += std::to_string(controller.target() / 1000) + " ";
        }
        EXPECT_EQ(decreases, 1) << asksFor << ": " << trace;
        EXPECT_GE(controller.target(), answeredAt) << asksFor << ": " << trace;
    }
}

TEST(PictureBudget, HoldsTheEncoderToALowerTargetFromTheMomentItChanges) {
    // 30 pictures a second at 1 Mb/s, with a second's worth saved up (the encoder's own buffer).
    PictureBudget budget;
    budget.setRate(1000000);
    double t = 10;
    int admitted = 0;
    const auto second = [&](double pictureBits) {
        admitted = 0;
        for (int i = 0; i < 30; ++i, t += 1.0 / 30) {
            if (!budget.admits(t)) continue;
            ++admitted;
            budget.spent(int64_t(pictureBits / 8), t);
        }
    };
    second(1000000.0 / 30);
    EXPECT_EQ(admitted, 30) << "within the target";
    // A keyframe of a third of a second's worth passes, and the pictures after it too: the
    // encoder's bursts are its own.
    EXPECT_TRUE(budget.admits(t));
    budget.spent(330000 / 8, t);
    second(1000000.0 / 30);
    EXPECT_EQ(admitted, 30);
    // The target falls to 400 kb/s, the encoder still at 1.5 Mb/s: what was saved at the higher
    // rate is not spent, and from the first picture on what passes keeps to the new target (a
    // tenth of a second's more at most, and a picture).
    budget.setRate(400000);
    second(1500000.0 / 30);
    EXPECT_LE(admitted * 1500000.0 / 30, 400000 + 0.1 * 400000 + 1500000.0 / 30);
    EXPECT_GE(admitted * 1500000.0 / 30, 400000 - 1500000.0 / 30);
    EXPECT_GT(budget.skipped(), 0);
    // At 150 kb/s a keyframe of a megabit (a busy screen's, which the encoder cannot make smaller)
    // holds the next pictures back for a tenth of a second, not for seven.
    budget.setRate(150000);
    t += 1;
    ASSERT_TRUE(budget.admits(t));
    budget.spent(1000000 / 8, t);
    EXPECT_FALSE(budget.admits(t + 0.05));
    EXPECT_TRUE(budget.admits(t + 0.15));
}

TEST(ResendGate, AnswersOnlyWhatThePageCanStillUseWithinItsBudget) {
    // At 1 Mb/s the budget is 100 kb/s with a quarter second of it saved up: 25 kbit, some two
    // and a half packets.
    ResendGate gate;
    gate.setRate(1000000);
    for (uint16_t sequence = 0; sequence < 100; ++sequence)
        gate.sent(7, sequence, 1200, 10 + sequence * 0.001);
    EXPECT_FALSE(gate.request(7, 500, 10.2)) << "never sent";
    EXPECT_FALSE(gate.request(8, 5, 10.2)) << "another stream's";
    EXPECT_TRUE(gate.request(7, 50, 10.2));
    EXPECT_FALSE(gate.request(7, 50, 10.25)) << "resent a moment ago";
    EXPECT_TRUE(gate.request(7, 60, 10.25));
    EXPECT_TRUE(gate.request(7, 70, 10.25));
    EXPECT_FALSE(gate.request(7, 80, 10.25)) << "over the budget";
    // The budget refills at 100 kb/s: a packet's 9600 bits in a tenth of a second.
    EXPECT_TRUE(gate.request(7, 80, 10.35));
    EXPECT_TRUE(gate.request(7, 50, 10.5)) << "asked again once its resend had time to arrive";
    EXPECT_FALSE(gate.request(7, 5, 11.1)) << "older than the page can use";
    // The sequence numbers wrap: a packet sent after the wrap is found under its own number.
    gate.sent(7, 65535, 1200, 11);
    gate.sent(7, 0, 1200, 11.001);
    EXPECT_TRUE(gate.request(7, 0, 11.2));
    const ResendGate::Counts counts = gate.counts();
    EXPECT_EQ(counts.requests, 11);
    EXPECT_EQ(counts.refused, 5);
    EXPECT_EQ(counts.tooOld, 1);
    EXPECT_EQ(counts.tooSoon, 1);
    EXPECT_EQ(counts.overBudget, 1);
    EXPECT_EQ(counts.originalBytes, 102 * 1200);
}

TEST(ResendGate, AsksForAKeyframeWhenALossCannotBeResent) {
    // The page holds its picture from a lost packet on until the packet or a keyframe comes: when
    // its request is refused, a keyframe is asked for at once (the page itself would ask only
    // after seconds without a picture). At 1 Mb/s the budget holds 25 kbit, some two and a half
    // packets, and refills at 100 kb/s.
    ResendGate gate;
    gate.setRate(1000000);
    for (uint16_t sequence = 0; sequence < 100; ++sequence)
        gate.sent(7, sequence, 1200, 10 + sequence * 0.001);
    EXPECT_TRUE(gate.request(7, 10, 10.2));
    EXPECT_FALSE(gate.request(7, 10, 10.25));
    EXPECT_FALSE(gate.keyframeDue(10.25)) << "its resend is on its way";
    EXPECT_TRUE(gate.request(7, 20, 10.25));
    EXPECT_TRUE(gate.request(7, 30, 10.25));
    EXPECT_FALSE(gate.request(7, 40, 10.25)) << "over the budget";
    EXPECT_TRUE(gate.keyframeDue(10.25));
    EXPECT_FALSE(gate.keyframeDue(10.3)) << "one keyframe for one refusal";
    // A packet sent after that keyframe was asked for, refused: the next one waits until the first
    // had time to arrive.
    gate.sent(7, 100, 1200, 10.3);
    EXPECT_TRUE(gate.request(7, 60, 10.35));
    EXPECT_FALSE(gate.request(7, 100, 10.35)) << "over the budget";
    EXPECT_FALSE(gate.keyframeDue(10.35));
    EXPECT_TRUE(gate.keyframeDue(10.75));
    // The page asks again for a packet older than that keyframe: the keyframe replaces it.
    EXPECT_FALSE(gate.request(7, 50, 11.2)) << "too old";
    EXPECT_FALSE(gate.keyframeDue(11.3));
    EXPECT_EQ(gate.counts().keyframes, 2);
}
