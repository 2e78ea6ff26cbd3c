/*
 * Drives the event store from a periodic tick and turns its state into printed lines. A tick first
 * rereads a changed configuration, then checks the answers folder and republishes if a check is
 * due, and last compares the store's problems with what was printed before. Reporting comes last
 * so that it shows the outcome of the same tick's check.
 */
#include "LoftsoundMacKit/App/HeadlessEvent.h"

#include "LoftsoundCore/Gala/GalaStore.h"
#include "LoftsoundMacKit/App/AppLog.h"

#include <iostream>

namespace loftsound {

HeadlessEvent::HeadlessEvent(std::shared_ptr<GalaStore> store, Printer print, Clock clock)
    : store_(std::move(store)), print_(std::move(print)),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })) {}

void HeadlessEvent::tick() {
    if (store_->reloadIfChanged()) {
        const auto forms = store_->current().forms;
        size_t open = 0;
        for (const auto& form : forms)
            open += form.isOpen() ? 1 : 0;
        print_("Event: " + std::string(GalaStore::configFileName) + " read: " + std::to_string(forms.size()) +
               (forms.size() == 1 ? " form, " : " forms, ") + std::to_string(open) + " open.");
    }
    const auto now = clock_();
    // A folder that failed its check (made unusable before launch, say) is checked again too: an
    // answer published since proves nothing about the folder's problem, which only a check clears.
    const bool troubled = folderProblem_ || store_->publishProblem();
    // The first tick checks in any case, later ones only while there is trouble. With ticks every
    // 2 s, a check at 0 s that finds a problem is repeated at 6 s, the first tick at least 5 s
    // later.
    if (!checked_ || (troubled && now - lastCheck_ >= retryInterval)) {
        checked_ = true;
        lastCheck_ = now;
        folderProblem_ = store_->checkAnswersFolder();
        if (!folderProblem_) store_->publishAll();
    }
    report("the event's configuration", store_->configProblem());
    report("keeping answers", store_->storageProblem());
    report("publishing answers", folderProblem_ ? folderProblem_ : store_->publishProblem());
}

void HeadlessEvent::report(const std::string& topic, const std::optional<std::string>& problem) {
    const auto last = printed_.find(topic);
    if (problem) {
        // The same text stays silent, so a lasting problem is not printed again at each tick; a
        // changed text replaces the old one.
        if (last != printed_.end() && last->second == *problem) return;
        printed_[topic] = *problem;
        print_("Event problem, " + topic + ": " + *problem);
    } else if (last != printed_.end()) {
        // Forgetting the topic lets the same problem be printed again if it comes back.
        printed_.erase(last);
        print_("Event: " + topic + " works again.");
    }
}

std::unique_ptr<HeadlessEvent> makeHeadlessEvent(std::shared_ptr<GalaStore> store) {
    if (!store) return nullptr;
    return std::make_unique<HeadlessEvent>(std::move(store), [](const std::string& line) {
        AppLog::info(line);
        std::cout << line << std::endl;
    });
}

} // namespace loftsound
