/*
 * Decides which window to capture and what the viewer's menu and messages say. choose filters the
 * window list, lets choices cut it to what the menu shows, has pick select one of those, and maps
 * the ids back to full windows. With nothing to pick it returns a message in place of a window. No
 * state is kept, so the caller must pass in the current and preferred ids.
 */
#include "LoftsoundCore/Video/WindowChoice.h"

#include <algorithm>
#include <set>

namespace loftsound::WindowChoice {

namespace {

// The largest area among the candidates that pass, the earlier one winning ties.
template <typename Filter>
std::optional<WindowCandidate> largest(const std::vector<WindowCandidate>& among, Filter passes) {
    std::optional<WindowCandidate> best;
    for (const auto& c : among)
        if (passes(c) && (!best || c.area > best->area)) best = c;
    return best;
}

const ListedWindow* firstWithID(const std::vector<const ListedWindow*>& eligible, uint32_t id) {
    for (const ListedWindow* w : eligible)
        if (w->id == id) return w;
    return nullptr;
}

} // namespace

std::vector<WindowCandidate> choices(const std::vector<WindowCandidate>& candidates,
                                     std::optional<uint32_t> preferredID, std::optional<uint32_t> currentID) {
    std::vector<WindowCandidate> out;
    // Comparing an id with an empty optional gives false, so absent ids admit nothing.
    for (const auto& c : candidates)
        if (c.isOnScreen || c.id == currentID || c.id == preferredID) out.push_back(c);
    return out;
}

std::optional<WindowCandidate> pick(const std::vector<WindowCandidate>& among,
                                    std::optional<uint32_t> preferredID, std::optional<uint32_t> currentID) {
    const auto first = [&](auto passes) -> std::optional<WindowCandidate> {
        const auto it = std::find_if(among.begin(), among.end(), passes);
        return it == among.end() ? std::nullopt : std::optional(*it);
    };
    // The preferred window is taken even when it is off screen, while the current one has to be on
    // screen at this stage.
    if (preferredID)
        if (auto c = first([&](const WindowCandidate& w) { return w.id == *preferredID; })) return c;
    if (currentID)
        if (auto c = first([&](const WindowCandidate& w) { return w.id == *currentID && w.isOnScreen; }))
            return c;
    if (auto c = largest(among, [](const WindowCandidate& w) { return w.isOnScreen; })) return c;
    // Reached only when no window is on screen. If current window 7 is minimised and 9 is visible,
    // 9 was picked above; without 9 the choice stays on 7.
    if (currentID)
        if (auto c = first([&](const WindowCandidate& w) { return w.id == *currentID; })) return c;
    // Through choose this finds nothing: its list holds only on-screen, current and preferred
    // windows, all tried above.
    return largest(among, [](const WindowCandidate&) { return true; });
}

std::string title(const ListedWindow& window) {
    std::string text = window.owner ? window.owner->name : "Window";
    if (window.title && !window.title->empty()) text += " \u2014 " + *window.title;
    return text;
}

Outcome choose(const std::vector<ListedWindow>& windows, const std::vector<std::string>& appIdentities,
               std::optional<uint32_t> preferredID, std::optional<uint32_t> currentID) {
    std::vector<const ListedWindow*> eligible;
    std::vector<WindowCandidate> candidates;
    for (const auto& w : windows) {
        const bool ofApps = w.owner && std::find(appIdentities.begin(), appIdentities.end(),
                                                 w.owner->identity) != appIdentities.end();
        // The sizes are tested by negation so that NaN is rejected too.
        if (!ofApps || w.layer != 0 || !(w.width >= 160) || !(w.height >= 120)) continue;
        // Points into the caller's vector, which stays unchanged during the call.
        eligible.push_back(&w);
        candidates.push_back({w.id, w.isOnScreen, w.width * w.height});
    }
    // Picking from the listed windows, not from all candidates, keeps the selected window in the
    // viewer's menu.
    const auto listed = choices(candidates, preferredID, currentID);
    const auto picked = pick(listed, preferredID, currentID);
    const ListedWindow* chosen = picked ? firstWithID(eligible, picked->id) : nullptr;

    Outcome outcome;
    if (chosen) {
        outcome.chosen = *chosen;
        outcome.info.label = title(*chosen);
        for (const auto& c : listed)
            if (const ListedWindow* w = firstWithID(eligible, c.id))
                outcome.info.windows.push_back({w->id, title(*w)});
        outcome.info.selectedWindowID = chosen->id;
        if (!chosen->isOnScreen)
            outcome.info.problem =
                (chosen->owner ? chosen->owner->name : std::string("The app")) +
                "\u2019s window isn\u2019t on screen. The desktop doesn\u2019t draw minimized windows \u2014 "
                "restore "
                "it on the computer (behind other windows is fine) and the picture continues.";
        return outcome;
    }
    // std::set orders UTF-8 text byte by byte, which is the order of the Unicode scalar values.
    std::set<std::string> names;
    // Eligible windows passed the owner test above, so owner can be dereferenced. They can exist
    // without a choice when all are off screen and none is current or preferred. The set merges
    // repeats: two windows of Files and one of Music give "Files, Music".
    for (const ListedWindow* w : eligible)
        names.insert(w->owner->name);
    std::string apps;
    for (const auto& name : names)
        apps += (apps.empty() ? "" : ", ") + name;
    if (apps.empty()) apps = "The selected app";
    outcome.info.label = apps;
    outcome.info.problem = apps + " has no open window on screen \u2014 open one on the computer.";
    return outcome;
}

} // namespace loftsound::WindowChoice
