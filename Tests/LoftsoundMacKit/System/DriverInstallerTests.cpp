/*
 * Runs the driver installer end to end inside a temporary directory, with shell scripts standing
 * in for pkexec and the real install helper working on a root that LOFTSOUND_HELPER_ROOT points
 * at. Three tests go through DriverInstaller::install, which reports through a callback; the
 * fixture pumps its own main queue until that callback has run. The last test skips the installer
 * and starts the helper script itself, to check which arguments it turns down. The outcome is read
 * from three places: the callback's error, the log lines added since a mark, and what lies on
 * disk.
 */
#include "LoftsoundMacKit/System/DriverInstaller.h"

#include "LoftsoundMacKit/System/ChildProcess.h"
#include "SystemTestSupport.h"

#include <gtest/gtest.h>

namespace loftsound {
namespace {

using test::FakeTools;
namespace fs = std::filesystem;

// A temporary root with a bundle to install and the plug-in folder the helper writes under it.
class DriverInstall : public ::testing::Test {
protected:
    // The variable has to be in the environment before a helper starts, because the child process
    // inherits it. setenv copies the text, so the temporary path string may die at the end of the
    // statement.
    void SetUp() override {
        ::setenv("LOFTSOUND_HELPER_ROOT", (tools.root() / "root").c_str(), 1);
        // Repeats the absolute plug-in path below the temporary root, so the helper's writes land
        // under `tools.root()`.
        folder = tools.root() / "root/usr/local/lib/loftsound/Plug-Ins/HAL";
        target = folder / DriverInstaller::bundleName;
    }
    // The environment belongs to the whole test process, so the variable would otherwise stay set
    // for tests that run later.
    void TearDown() override { ::unsetenv("LOFTSOUND_HELPER_ROOT"); }

    // A bundle at `where` (made with its parents) holding a library and a manifest.
    static fs::path makeBundle(const fs::path& where, const std::string& version) {
        // Creating the inner folder also creates `where` and its parents. Each stream below is a
        // temporary, closed and flushed at the end of its own statement.
        fs::create_directories(where / "Resources");
        std::ofstream(where / "LoftsoundDriver.so") << "library " << version;
        std::ofstream(where / "Resources/Manifest.json") << "{\"version\":\"" << version << "\"}";
        // 0700 differs from the 0644 expected after an install, so a helper that merely kept the
        // source's mode would be noticed.
        fs::permissions(where / "LoftsoundDriver.so", fs::perms(0700));
        return where;
    }

    DriverInstaller::Environment environment() {
        DriverInstaller::Environment environment;
        environment.target = target;
        environment.helper = test::helperPath(SystemHelpers::installDriver);
        environment.toMain = main.poster();
        // Captures the fixture, so an environment must not be used after the test that made it has
        // ended.
        environment.reloadAudioHost = [this] { ++reloads; };
        return environment;
    }

    // The outer optional tells whether the callback has run, the inner one holds the failure.
    // Success is therefore an outer value with nothing inside. If the wait gives up, the result is
    // also nullopt, and only the EXPECT inside marks the test as failed.
    std::optional<DriverInstaller::InstallError> installAndWait(DriverInstaller::Environment env) {
        std::optional<std::optional<DriverInstaller::InstallError>> result;
        DriverInstaller::install([&](const auto& failure) { result = failure; }, std::move(env));
        EXPECT_TRUE(main.runUntil([&] { return result.has_value(); }));
        return result.value_or(std::nullopt);
    }

    // pkexec stand-in that runs the helper directly, unprivileged, against the temporary root.
    void passThroughPkexec() {
        // Leaves with 99 unless the first argument is the expected option, then drops it and
        // executes the rest with each argument kept whole. Because of exec, the helper's exit
        // status becomes that of pkexec. The short PATH keeps the fake tools out of the helper's
        // reach.
        tools.tool("pkexec", "[ \"$1\" = --disable-internal-agent ] || exit 99; shift; "
                             "PATH=/usr/bin:/bin exec \"$@\"");
    }

    FakeTools tools;
    test::MainQueue main;
    fs::path folder, target;
    int reloads = 0;
};

TEST_F(DriverInstall, MissingBundleFailsAtOnceWithoutPrompt) {
    tools.tool("pkexec", "touch '" + (tools.root() / "prompted").string() + "'");
    auto env = environment();
    env.bundledDriver = tools.root() / "nowhere" / DriverInstaller::bundleName;
    const size_t from = test::logLineCount();
    std::optional<DriverInstaller::InstallError> failure;
    // Kept apart from `failure`, since an empty `failure` alone could mean either success or a
    // callback that never came. The queue is not pumped in this test, so the callback has to run
    // inside install itself.
    bool called = false;
    DriverInstaller::install(
        [&](const auto& error) {
            called = true;
            failure = error;
        },
        env);
    ASSERT_TRUE(called); // before install returned
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->kind, DriverInstaller::InstallError::Kind::driverMissingFromBundle);
    EXPECT_EQ(failure->description(), "LoftsoundDriver.driver is missing from the app bundle.");
    const auto lines = test::logLinesSince(from);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(test::messageOf(lines[0]), "driver install requested");
    // rfind with start position 0 can match only at the beginning, so this is a prefix test. The
    // rest of the line is a path that changes with the temporary root.
    EXPECT_EQ(test::messageOf(lines[1]).rfind(
                  "driver install failed: LoftsoundDriver.driver missing from bundle (/", 0),
              0u);
    EXPECT_FALSE(fs::exists(tools.root() / "prompted"));
}

TEST_F(DriverInstall, PkexecRefusalsReachTheCaller) {
    struct Row {
        std::string pkexec;
        std::string description;
        std::string logLine; // empty: no ERROR line, the INFO line below instead
    };
    // The number in the log is pkexec's exit status, except in the last row, where no process
    // started and 2 is ENOENT. Status 126 is a dismissed dialog and counts as a cancellation, not
    // an error. Status 5 comes without any output, so the general text takes the place of the
    // tool's message.
    const Row rows[] = {
        {"echo 'Error executing command as another user: Request dismissed' >&2; exit 126", "Cancelled.", ""},
        {"echo 'Error executing command as another user: Not authorized' >&2; exit 127",
         "Error executing command as another user: Not authorized",
         "driver install failed (127): Error executing command as another user: Not authorized"},
        {"exit 5", "installation failed", "driver install failed (5): installation failed"},
        {"", "could not start pkexec: No such file or directory", // not installed
         "driver install failed (2): could not start pkexec: No such file or directory"},
    };
    auto env = environment();
    env.bundledDriver = makeBundle(tools.root() / "app" / DriverInstaller::bundleName, "1");
    // installAndWait takes the environment by value, so one `env` serves all rows; only the pkexec
    // script changes between them.
    for (const auto& row : rows) {
        tools.tool("pkexec", row.pkexec);
        const size_t from = test::logLineCount();
        const auto failure = installAndWait(env);
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->kind, DriverInstaller::InstallError::Kind::scriptFailed);
        EXPECT_EQ(failure->description(), row.description);
        const auto lines = test::logLinesSince(from);
        if (row.logLine.empty()) {
            EXPECT_TRUE(test::containsLine(lines, "driver install cancelled by user"));
            EXPECT_FALSE(test::hasError(lines));
        } else {
            EXPECT_TRUE(test::containsLine(lines, row.logLine));
        }
    }
    // Checked once after the loop, because a reload or a copied bundle in one row would still show
    // here.
    EXPECT_EQ(reloads, 0);
    EXPECT_FALSE(fs::exists(target));
}

// Quotes, blanks, a line feed and a command substitution in the path reach the helper as one
// argument and run nothing; an older copy is replaced whole; the audio host reloads once.
TEST_F(DriverInstall, InstallsAndReplacesThroughTheHelper) {
    passThroughPkexec();
    const fs::path awkward = tools.root() / "it's a \"test\" \\ $(touch pwned) `touch pwned2`\nline two";
    auto env = environment();
    env.bundledDriver = makeBundle(awkward / DriverInstaller::bundleName, "2");
    makeBundle(target, "1");
    // A copy laid over the old bundle would leave this file behind; only a real replacement
    // removes it.
    std::ofstream(target / "only-in-the-old-version") << "stale";

    const size_t from = test::logLineCount();
    ASSERT_EQ(installAndWait(env), std::nullopt);
    EXPECT_TRUE(
        test::containsLine(test::logLinesSince(from), "driver installed successfully at " + target.string()));
    EXPECT_EQ(reloads, 1);
    EXPECT_EQ(test::readFile(target / "LoftsoundDriver.so"), "library 2");
    EXPECT_FALSE(fs::exists(target / "only-in-the-old-version"));
    EXPECT_EQ(test::modeOf(target), 0755u);
    EXPECT_EQ(test::modeOf(target / "Resources"), 0755u);
    EXPECT_EQ(test::modeOf(target / "LoftsoundDriver.so"), 0644u);
    EXPECT_EQ(test::modeOf(target / "Resources/Manifest.json"), 0644u);
    // Nothing else is left in the plug-in folder (no staging folder), and nothing ran.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
    // Covers both `pwned` and `pwned2`. The awkward folder holds these words in its own name too,
    // but that name starts with "it's", so the prefix test passes over it.
    for (const auto& entry : fs::recursive_directory_iterator(tools.root()))
        EXPECT_EQ(entry.path().filename().string().rfind("pwned", 0), std::string::npos) << entry.path();
}

TEST_F(DriverInstall, HelperRefusesPathsOutsideItsFolders) {
    // The versions tell the bundles apart: 1 is installed, 2 and 3 are sources. If a row got
    // through and replaced the target, its library would no longer read "library 1".
    const fs::path good = makeBundle(tools.root() / "app" / DriverInstaller::bundleName, "2");
    makeBundle(target, "1");
    fs::create_symlink(good, tools.root() / "link.driver");
    makeBundle(tools.root() / "odd" / DriverInstaller::bundleName, "3");
    fs::create_symlink("/etc/passwd", tools.root() / "odd" / DriverInstaller::bundleName / "escape");
    struct Row {
        const char* why;
        std::vector<std::string> arguments;
        int status;
    };
    const std::string folderText = folder.string();
    // Status 2 means the arguments themselves were turned down. The last row gets 1: both of its
    // paths have an acceptable form, and the refusal comes from the link inside the bundle. A path
    // converts to std::string implicitly, so `good` and `target` can stand among the strings.
    const Row rows[] = {
        {"no arguments", {}, 2},
        {"one argument", {good}, 2},
        {"target outside the plug-in folder", {good, (tools.root() / "LoftsoundDriver.driver").string()}, 2},
        {"target climbing out", {good, folderText + "/../../../../../etc/LoftsoundDriver.driver"}, 2},
        {"target in a sub-folder", {good, folderText + "/sub/LoftsoundDriver.driver"}, 2},
        {"target not a bundle", {good, folderText + "/LoftsoundDriver"}, 2},
        {"target hidden", {good, folderText + "/.driver"}, 2},
        {"target with a line feed", {good, folderText + "/Loftsound\nDriver.driver"}, 2},
        {"the plug-in folder itself", {good, folderText}, 2},
        {"relative source", {"app/LoftsoundDriver.driver", target}, 2},
        {"source through a link", {(tools.root() / "link.driver").string(), target}, 2},
        {"source not canonical", {(tools.root() / "app/./LoftsoundDriver.driver").string(), target}, 2},
        {"source not a bundle", {(tools.root() / "app").string(), target}, 2},
        {"source inside the plug-in folder", {target, folderText + "/Other.driver"}, 2},
        {"bundle holding a link", {(tools.root() / "odd" / DriverInstaller::bundleName).string(), target}, 1},
    };
    for (const auto& row : rows) {
        // env replaces PATH and passes on the other variables, among them LOFTSOUND_HELPER_ROOT,
        // so the helper still works on the temporary root.
        std::vector<std::string> argv{"/usr/bin/env", "PATH=/usr/bin:/bin", "/bin/sh",
                                      test::helperPath(SystemHelpers::installDriver)};
        argv.insert(argv.end(), row.arguments.begin(), row.arguments.end());
        const auto outcome = runChild(argv, std::chrono::seconds(20));
        EXPECT_EQ(outcome.exitStatus, row.status) << row.why << ": " << outcome.err;
        // The installed copy is untouched and nothing was left behind.
        EXPECT_EQ(test::readFile(target / "LoftsoundDriver.so"), "library 1") << row.why;
        // The one entry is the bundle from the setup. A row that installed under another name,
        // such as Other.driver, would raise the count to 2.
        EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1) << row.why;
    }
    EXPECT_FALSE(fs::exists(tools.root() / "etc"));
}

} // namespace
} // namespace loftsound
