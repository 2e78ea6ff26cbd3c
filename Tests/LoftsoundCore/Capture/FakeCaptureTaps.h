/*
 * Replaces process taps with in-memory ones: provider() hands out callbacks that make taps, and
 * each tap writes its start and stop calls into one event list held by its owner. A test sets the
 * public fields, passes the provider to the code under test and then compares events(). Callbacks
 * and taps hold the fake by shared pointer, so it lives at least as long as they do.
 */
#pragma once

#include "LoftsoundCore/Capture/CaptureTap.h"
#include "LoftsoundCore/Capture/ProcessTapError.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace loftsound {

// The tap seam served from memory: records what the capture service asks of it, in order, and
// fails starts on request.
class FakeCaptureTaps : public std::enable_shared_from_this<FakeCaptureTaps> {
public:
    bool available = true;
    bool outputIsLoftsound = false;
    // Used up by the first start that reaches fail(), so a retry after it succeeds.
    std::optional<ProcessTapError> failNextStart;
    // Copied into a tap when it is made; a later change affects just the taps made afterwards.
    uint64_t callbacksOfNextTap = 0;

    std::vector<std::string> events() {
        std::lock_guard guard(lock_);
        return events_;
    }
    void record(std::string event) {
        std::lock_guard guard(lock_);
        events_.push_back(std::move(event));
    }
    void clear() {
        std::lock_guard guard(lock_);
        events_.clear();
    }

    CaptureTapProvider provider() {
        CaptureTapProvider p;
        // Needs the fake to be owned by a shared_ptr already; on a plain local object this throws
        // std::bad_weak_ptr.
        auto self = shared_from_this();
        // Reads the field at call time, so a test can flip it after handing out the provider.
        p.available = [self] { return self->available; };
        p.systemOutputIsLoftsound = [self] { return self->outputIsLoftsound; };
        p.make = [self](std::shared_ptr<PCMPipe>) -> std::unique_ptr<CaptureTap> {
            const int number = ++self->made_;
            self->record("make #" + std::to_string(number));
            return std::make_unique<Tap>(self, number, self->callbacksOfNextTap);
        };
        return p;
    }

private:
    class Tap : public CaptureTap {
    public:
        Tap(std::shared_ptr<FakeCaptureTaps> owner, int number, uint64_t callbacks)
            : owner_(std::move(owner)), number_(number), callbacks_(callbacks) {}
        void startSystemWide(bool muted) override {
            owner_->record(name() + " startSystemWide(" + (muted ? "muted" : "unmuted") + ")");
            fail();
        }
        void start(const std::vector<AudioObjectID>& processes, bool muted) override {
            std::string list;
            for (auto p : processes)
                list += (list.empty() ? "" : ",") + std::to_string(p);
            // Recorded before anything can throw, so failed starts show up too. Processes 7 and 9
            // on the first tap, unmuted, give "#1 start([7,9], unmuted)".
            owner_->record(name() + " start([" + list + "], " + (muted ? "muted" : "unmuted") + ")");
            // Thrown ahead of fail(), so an error waiting in failNextStart stays pending for the
            // next start.
            if (processes.empty()) throw ProcessTapError::noProcessesSelected();
            fail();
        }
        void stop() override { owner_->record(name() + " stop"); }
        uint64_t totalCallbacks() const override { return callbacks_; }
        AudioBridge::IOHealth takeHealth() override { return {}; }

    private:
        std::string name() const { return "#" + std::to_string(number_); }
        void fail() {
            if (owner_->failNextStart) {
                // Copied out first, since reset() destroys the stored error.
                const ProcessTapError error = *owner_->failNextStart;
                owner_->failNextStart.reset();
                throw error;
            }
        }
        std::shared_ptr<FakeCaptureTaps> owner_;
        int number_;
        uint64_t callbacks_;
    };

    std::mutex lock_;
    std::vector<std::string> events_;
    int made_ = 0;
};

} // namespace loftsound
