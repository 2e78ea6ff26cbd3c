/*
 * Checks how a window is chosen for capture and how the pace of a capture is reported. The choice
 * is tested in two layers: choices and pick work on bare candidates (id, on screen or not, area),
 * while choose starts from listed windows and also gives the label, the menu titles and the
 * problem text. Both layers use tables of rows whose "why" is printed on a failure. The cadence
 * test hands in its own times, counted from the period's start, so five seconds pass without
 * waiting.
 */
#include "LoftsoundCore/Video/CaptureCadence.h"
#include "LoftsoundCore/Video/WindowChoice.h"

#include <gtest/gtest.h>

#include <cctype>

using namespace loftsound;

namespace {

// Follows the app's name directly, so it opens with the possessive: "notes" gives "notes’s window
// isn’t on screen." The rows compare the whole text, so a change of wording has to be made here
// too.
const std::string offScreen =
    "’s window isn’t on screen. The desktop doesn’t draw minimized windows — restore it "
    "on the computer (behind other windows is fine) and the picture continues.";
// Opens with a space because it follows a complete name or list of names, as in "Notes, Safari has
// no open window on screen".
const std::string noWindow = " has no open window on screen — open one on the computer.";

// The title has three cases: left out it is "Doc", std::nullopt means the window has none, and an
// empty string is a title without text. Layer 0 is what an eligible window has; one row passes 25
// to be left out.
ListedWindow window(uint32_t id, const char* app, double w, double h, bool onScreen,
                    std::optional<std::string> title = std::string("Doc"), int64_t layer = 0) {
    // "Safari" gets the identity "safari", which matches the list of apps, while labels keep the
    // capital.
    std::string identity = app; // apps are picked by their binary name, shown by their display name
    // tolower is defined only for values of unsigned char and EOF, so a negative char has to be
    // cast first.
    for (char& c : identity)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return ListedWindow{id, ListedWindow::Owner{identity, app}, layer, w, h, onScreen, std::move(title)};
}

// Off-screen windows enter the menu only when they are preferred or current, so a window of area
// 9e6 loses to one of 1e5 if only the small one is on screen.
TEST(WindowChoice, PicksThePreferredThenTheCurrentOnScreenThenTheLargestOnScreen) {
    using C = WindowCandidate;
    const std::optional<uint32_t> none;
    struct Row {
        const char* why;
        std::vector<C> candidates;
        std::optional<uint32_t> preferred, current;
        // The ids expected from choices, in the order of the candidates; the comparison below
        // fails on a different order too.
        std::vector<uint32_t> menu;
        std::optional<uint32_t> picked;
    } rows[] = {
        {"large off screen, small on screen: the small one, alone in the menu",
         {{1, false, 9e6}, {2, true, 1e5}},
         none,
         none,
         {2},
         2},
        {"preferred but minimised stays chosen and listed",
         {{1, false, 1e5}, {2, true, 9e6}},
         1,
         none,
         {1, 2},
         1},
        {"current minimised, another on screen: the on-screen one (rule 3 before 4)",
         {{1, false, 9e6}, {2, true, 1e5}},
         none,
         1,
         {1, 2},
         2},
        {"current on screen beats a larger one", {{1, true, 1e5}, {2, true, 9e6}}, none, 1, {1, 2}, 1},
        {"equal areas: the first listed", {{1, true, 5e5}, {2, true, 5e5}}, none, none, {1, 2}, 1},
        {"all minimised, current among them: the current",
         {{1, false, 9e6}, {2, false, 1e5}},
         none,
         2,
         {2},
         2},
        {"all minimised, nothing preferred or current: none",
         {{1, false, 9e6}, {2, false, 1e5}},
         none,
         none,
         {},
         none},
        {"preferred window gone: falls through to the largest",
         {{1, true, 1e5}, {2, true, 9e6}},
         7,
         none,
         {1, 2},
         2},
        {"no windows", {}, 1, 2, {}, none},
    };
    for (const auto& row : rows) {
        // The menu, not the full candidate list, goes on to pick. That is why two minimised
        // windows with nothing preferred or current give none: the menu is already empty. Called
        // directly with off-screen windows, as after this loop, pick does return the largest, and
        // the first listed of two equal ones.
        const auto menu = WindowChoice::choices(row.candidates, row.preferred, row.current);
        std::vector<uint32_t> ids;
        for (const auto& c : menu)
            ids.push_back(c.id);
        EXPECT_EQ(ids, row.menu) << row.why;
        const auto picked = WindowChoice::pick(menu, row.preferred, row.current);
        EXPECT_EQ(picked ? std::optional(picked->id) : std::nullopt, row.picked) << row.why;
    }
    // Among the choices alone, the largest of all wins when none is on screen and none is current.
    EXPECT_EQ(
        WindowChoice::pick({{1, false, 1e5}, {2, false, 9e6}, {3, false, 9e6}}, std::nullopt, std::nullopt)
            ->id,
        2u);
}

// Sizes are judged per side: 159 × 600 and 800 × 119 both fail, although their areas exceed that
// of 160 × 120, which passes.
TEST(WindowChoice, TitlesLabelsAndProblemTexts) {
    // Identities in lower case, as window() makes them; "editor" is missing, so its window is not
    // eligible.
    const std::vector<std::string> apps{"notes", "safari"};
    struct Row {
        const char* why;
        std::vector<ListedWindow> windows;
        std::optional<uint32_t> preferred;
        // In order: the label, the menu of ids and titles, the selected id and the problem. A
        // problem can stand beside a selected id, as for a preferred window that is minimised.
        VideoSourceInfo info;
    } rows[] = {
        {"one window on screen",
         {window(1, "notes", 800, 600, true, "Shopping")},
         std::nullopt,
         {"notes — Shopping", {{1, "notes — Shopping"}}, 1, std::nullopt}},
        {"an empty title lists the app alone",
         {window(1, "notes", 800, 600, true, std::string())},
         std::nullopt,
         {"notes", {{1, "notes"}}, 1, std::nullopt}},
        {"a preferred minimised window names its app in the problem",
         {window(1, "notes", 800, 600, false, std::nullopt), window(2, "safari", 900, 700, true)},
         1,
         {"notes", {{1, "notes"}, {2, "safari — Doc"}}, 1, "notes" + offScreen}},
        {"all minimised: apps named once, sorted by scalar value",
         {window(1, "Safari", 800, 600, false), window(2, "Notes", 800, 600, false),
          window(3, "Safari", 900, 700, false)},
         std::nullopt,
         {"Notes, Safari", {}, std::nullopt, "Notes, Safari" + noWindow}},
        {"only windows too small, on another layer or of other apps",
         {window(1, "notes", 159, 600, true), window(2, "notes", 800, 119, true),
          window(3, "notes", 800, 600, true, "Menu", 25), window(4, "editor", 800, 600, true)},
         std::nullopt,
         {"The selected app", {}, std::nullopt, "The selected app" + noWindow}},
        {"exactly 160 × 120 is eligible",
         {window(1, "notes", 160, 120, true)},
         std::nullopt,
         {"notes — Doc", {{1, "notes — Doc"}}, 1, std::nullopt}},
    };
    for (const auto& row : rows) {
        const auto outcome = WindowChoice::choose(row.windows, apps, row.preferred, std::nullopt);
        EXPECT_EQ(outcome.info, row.info) << row.why;
        // The chosen window and the id told to viewers are separate results and must agree, also
        // when both are empty.
        EXPECT_EQ(outcome.chosen ? std::optional(outcome.chosen->id) : std::nullopt,
                  row.info.selectedWindowID)
            << row.why;
    }
    // Without an owner the title falls back to "Window", but no app can match it, so even being
    // both preferred and current does not get it chosen.
    const ListedWindow ownerless{9, std::nullopt, 0, 800, 600, true, std::string("Untitled")};
    EXPECT_EQ(WindowChoice::title(ownerless), "Window — Untitled");
    EXPECT_FALSE(WindowChoice::choose({ownerless}, apps, 9, 9).chosen)
        << "an ownerless window is not eligible";
}

TEST(CaptureCadence, ReportsOncePerFiveSecondsAndStartsAgain) {
    CaptureCadence cadence;
    const auto start = cadence.since;
    cadence.recordIdleCallback();
    std::optional<std::string> line;
    int lines = 0;
    // 60 frames per second for a little over 5 s: one line, at the first frame past the mark.
    for (int i = 1; i <= 301; ++i) {
        // The frame's own time in milliseconds serves for the gaps, and the time point passed
        // beside it for the length of the period. The two need no common origin.
        const double ms = 1000.0 + i * (1000.0 / 60);
        if (auto l =
                cadence.recordFrame("window", ms, start + std::chrono::microseconds(int64_t(i * 1e6 / 60)))) {
            line = l;
            ++lines;
        }
    }
    EXPECT_EQ(lines, 1);
    // Frame 300 falls at exactly 5,000,000 µs and counts itself, so 300 / 5 gives 60.0. The gap of
    // 16.67 ms is rounded to 17. Frame 301 is then the one left in the count.
    EXPECT_EQ(line, "video capture (window): 60.0 fps from the source, longest gap 17 ms, 1 idle callbacks");
    EXPECT_EQ(cadence.frames, 1) << "the frame after the line opens the new period";
    EXPECT_EQ(cadence.idleCallbacks, 0);
    EXPECT_EQ(cadence.longestGapMs, 0) << "the first gap of a new period is not measured";

    // A period without frames gives no line until a frame arrives; the pause then is a gap.
    CaptureCadence quiet;
    const auto t0 = quiet.since;
    EXPECT_FALSE(quiet.recordFrame("screen", 100, t0 + std::chrono::seconds(1)));
    // The late frame counts in the period it ends: 2 frames in 8 s are 0.25, printed as 0.2, and
    // the gap is 7100 - 100 ms.
    EXPECT_EQ(quiet.recordFrame("screen", 7100, t0 + std::chrono::seconds(8)),
              "video capture (screen): 0.2 fps from the source, longest gap 7000 ms, 0 idle callbacks");
    // A clock reading before the period's start (which a wall clock could give) reports nothing.
    EXPECT_FALSE(quiet.recordFrame("screen", 7200, t0));
}

} // namespace
