#include "LoftsoundMacKit/Models/CaptureAppWatcher.h"
#include "LoftsoundMacKit/Models/FakeEngine.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

#include <atomic>

namespace loftsound {
namespace {

TEST(CaptureAppCatalog, GroupsByResponsibleProcessAndSorts) {
    const std::vector<CaptureStream> streams = {
        {200, 200, 9, "firefox", "Firefox"},
        {201, 200, 4, "firefox-bin", "Web Content"}, // a helper counts with its app
        {201, 200, 4, "firefox-bin", "Web Content"}, // a second stream of that helper
        {300, 300, 12, "banana", "Banana"},
        {310, 310, 13, "apple", "apple"},
        {400, 400, 14, "", ""},          // no identity
        {500, 500, 0, "gone", "Gone"},   // no process object
        {600, 600, 15, "mpv", ""},       // no name: the binary
        {700, 700, 16, "mpv", "mpv"},    // a second copy: a second entry
        {42, 42, 17, "ours", "Ours"},    // this process
        {800, 42, 18, "child", "Child"}, // a process we are responsible for
        {900, 900, 19, "models-tests", "Us again"},
    };
    const auto apps = CaptureAppCatalog::group(streams, 42, "models-tests");
    std::vector<std::string> names;
    for (const auto& app : apps)
        names.push_back(app.name);
    EXPECT_EQ(names, (std::vector<std::string>{"apple", "Banana", "Firefox", "mpv", "mpv"}));
    EXPECT_EQ(apps[2], (CaptureApp{"firefox", "Firefox", {4, 9}}));

    EXPECT_EQ(CaptureAppCatalog::objectIDs({"mpv", "apple", "nothing"}, apps),
              (std::vector<uint32_t>{13, 15, 16}));
    EXPECT_TRUE(CaptureAppCatalog::objectIDs({}, apps).empty());
    EXPECT_TRUE(CaptureAppCatalog::objectIDs({"mpv"}, {}).empty());
}

TEST(CaptureAppWatcher, ListsOffTheMainThreadAndFoldsChanges) {
    test::qtApp();
    std::atomic<int> listings{0};
    std::atomic<uint32_t> object{1};
    CaptureAppWatcher watcher([&] {
        ++listings;
        return std::vector<CaptureApp>{{"mpv", "mpv", {object.load()}}};
    });
    QSignalSpy changed(&watcher, &CaptureAppWatcher::appsChanged);
    ASSERT_TRUE(changed.wait(10000));
    EXPECT_EQ(watcher.apps(), (std::vector<CaptureApp>{{"mpv", "mpv", {1}}}));
    // An unchanged listing announces nothing; a changed one does.
    watcher.invalidate();
    EXPECT_FALSE(changed.wait(300));
    object = 2;
    watcher.invalidate();
    ASSERT_TRUE(changed.wait(10000));
    EXPECT_EQ(watcher.apps()[0].objectIDs, std::vector<uint32_t>{2});
    EXPECT_LE(listings.load(), 3);
}

} // namespace
} // namespace loftsound
