/*
 * Exercises the log from single lines up to process exit: line format, escaping, concurrent
 * writers, the journal, reopening of the file, and the forced exit that logs before it ends the
 * process. Most log tests share one pattern: count the lines, act, then read only what was added,
 * since every test in a process writes to the same file. That file lies in the state folder which
 * the support header sets up before main. The edition and the environment variables are
 * process-wide too, so code that changes the edition or ends the process runs in a death test's
 * child.
 */
#include "LoftsoundMacKit/App/AppLog.h"
#include "LoftsoundMacKit/App/Edition.h"
#include "LoftsoundMacKit/App/ForcedExit.h"
#include "LoftsoundCore/Security/TempFolder.h"
#include "AppTestSupport.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <set>
#include <thread>

namespace loftsound {
namespace {

using namespace std::chrono_literals;

// Whether `line` starts with a time stamp "yyyy-MM-dd HH:mm:ss.SSS" and " [LEVEL] ".
bool hasStampAndLevel(const std::string& line, const std::string& level) {
    // A lower-case 'd' stands for one digit and every other character for itself. The level names
    // are upper case, so the D of a level would not be taken for a digit. For "INFO" the shape is
    // 31 characters long: 23 for the stamp, 2 for " [", 4 for the level and 2 for "] ".
    const std::string shape = "dddd-dd-dd dd:dd:dd.ddd [" + level + "] ";
    // Keeps line[i] in range below; a line cut off within the prefix fails here.
    if (line.size() < shape.size()) return false;
    // The cast in the digit test matters: isdigit is undefined for negative values, which a plain
    // char holding a UTF-8 byte can have.
    for (size_t i = 0; i < shape.size(); ++i)
        if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(line[i])) : line[i] != shape[i])
            return false;
    return true;
}

// The relative XDG_CONFIG_HOME must be passed over, so the preferences path falls back to HOME
// plus ".config". XDG_STATE_HOME is left alone here because the log folder has to stay the test's
// own.
TEST(Edition, ValuesAndFolders) {
    EXPECT_EQ(Edition::standard,
              (Edition{"Loftsound", "Loftsound", "Loftsound", "com.loftsound.app", false}));
    EXPECT_EQ(Edition::gala,
              (Edition{"Loftsound+", "Loftsound_gala", "Loftsound_gala", "com.loftsound.gala", true}));

    ::setenv("XDG_DATA_HOME", "/data", 1);
    ::setenv("XDG_CONFIG_HOME", "relative/is/ignored", 1);
    ::setenv("HOME", "/home/u", 1);
    EXPECT_EQ(Edition::gala.supportDirectory(), "/data/Loftsound_gala");
    EXPECT_EQ(Edition::gala.logDirectory(), test::stateHome / "Loftsound_gala");
    EXPECT_EQ(Edition::standard.preferencesFile(), "/home/u/.config/Loftsound/Loftsound.conf");
}

// In a child process, so that the rest of this process keeps the standard edition.
TEST(Edition, CurrentIsSetOnce) {
    // This style starts the test program afresh for the child instead of only forking, so the
    // child begins with no edition set, whatever ran earlier in this process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The checks are folded into the exit code because a failed expectation inside the child would
    // not count as a failure in the parent. Code 0 needs all four to hold, including that the
    // refused second call left gala in place.
    EXPECT_EXIT(
        {
            const bool standardFirst = Edition::current() == Edition::standard;
            const bool set = Edition::setCurrent(Edition::gala);
            const bool setAgain = Edition::setCurrent(Edition::standard);
            std::exit(standardFirst && set && !setAgain && Edition::current() == Edition::gala ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(AppLog, LineFormatAndFolder) {
    // The folder follows the current edition (standard, unless this process set another first).
    EXPECT_EQ(AppLog::fileURL(), test::stateHome / Edition::current().logFolder / "app.log");
    // Taken before the first write, so lines left by other tests in this process are not compared.
    const size_t before = test::logLineCount();
    AppLog::info("first message");
    AppLog::error("second message");
    const auto lines = test::logLinesSince(before);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(hasStampAndLevel(lines[0], "INFO")) << lines[0];
    EXPECT_TRUE(hasStampAndLevel(lines[1], "ERROR")) << lines[1];
    EXPECT_NE(lines[0].find(" [INFO] first message"), std::string::npos);
    EXPECT_NE(lines[1].find(" [ERROR] second message"), std::string::npos);

    // A fixed moment in local time.
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    // 1,700,000,000 s is 22:13:20 UTC on that day and the remaining 42 ms must be padded to
    // ".042". The zone has to be set before formatting, or the expected hour would depend on the
    // machine.
    const auto moment = std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'042));
    EXPECT_EQ(AppLog::formatLine(AppLog::Level::info, "hi", moment), "2023-11-14 22:13:20.042 [INFO] hi\n");
}

// Outside text cannot add lines or pose as another line.
TEST(AppLog, ControlCharactersAreEscaped) {
    // Control bytes become \x and two lower-case hex digits, and a backslash is doubled, so typed
    // text such as "\x0a" stays distinct from an escaped line feed. Bytes of UTF-8 letters and
    // dashes pass unchanged.
    struct Case {
        std::string message;
        std::string written;
    } cases[] = {
        {"page \"a\nb\"", "page \"a\\x0ab\""},
        {"x\r\n2026-01-01 00:00:00.000 [ERROR] forged", "x\\x0d\\x0a2026-01-01 00:00:00.000 [ERROR] forged"},
        {"tab\there\x1b[31m", "tab\\x09here\\x1b[31m"},
        {"C:\\path", "C:\\\\path"},
        {"d\xc3\xa9j\xc3\xa0 \xe2\x80\x94 ok", "d\xc3\xa9j\xc3\xa0 \xe2\x80\x94 ok"},
    };
    for (const auto& c : cases) {
        const size_t before = test::logLineCount();
        AppLog::info(c.message);
        const auto lines = test::logLinesSince(before);
        // A line feed that got through would give two lines here.
        ASSERT_EQ(lines.size(), 1u) << c.message;
        EXPECT_EQ(test::messageOf(lines[0]), c.written);
    }
}

// The padding makes each line over 120 bytes long, so a line written in pieces would likely be
// mixed with another thread's and fail the parse below.
TEST(AppLog, WholeLinesFromEightThreads) {
    const size_t before = test::logLineCount();
    constexpr int threads = 8, perThread = 2000;
    const std::string padding(120, 'x');
    std::vector<std::thread> writers;
    // The thread number is captured by value because the loop changes it; the padding can be
    // shared by reference because it outlives the joins.
    for (int t = 0; t < threads; ++t)
        writers.emplace_back([t, &padding] {
            for (int i = 0; i < perThread; ++i)
                AppLog::info("thread " + std::to_string(t) + " line " + std::to_string(i) + " " + padding);
        });
    for (auto& writer : writers)
        writer.join();
    const auto lines = test::logLinesSince(before);
    ASSERT_EQ(lines.size(), size_t(threads * perThread));
    std::set<std::pair<int, int>> seen;
    for (const auto& line : lines) {
        ASSERT_TRUE(hasStampAndLevel(line, "INFO")) << line;
        int thread = -1, number = -1, consumed = 0;
        const std::string message = test::messageOf(line);
        ASSERT_EQ(std::sscanf(message.c_str(), "thread %d line %d %n", &thread, &number, &consumed), 2)
            << line;
        ASSERT_EQ(message.substr(size_t(consumed)), padding) << line;
        seen.insert({thread, number});
    }
    // The set drops duplicates, so 16,000 distinct pairs in 16,000 lines means none was lost or
    // written twice.
    EXPECT_EQ(seen.size(), size_t(threads * perThread));
}

// journald where one runs; the lines are read back under the edition's identifier.
TEST(AppLog, JournalCarriesTheLines) {
    if (::access("/run/systemd/journal/socket", W_OK) != 0 || ::access("/usr/bin/journalctl", X_OK) != 0)
        GTEST_SKIP() << "no journal runs here; the file alone carries the lines";
    // The process id keeps lines of other recent runs, still inside the 60 second window, from
    // matching.
    const std::string marker = "journal check " + std::to_string(::getpid());
    AppLog::error(marker);
    const std::string command = "journalctl -q --no-pager -o cat -t " + Edition::current().subsystem +
                                " -p err --since -60s 2>/dev/null | grep -c '" + marker + "'";
    bool found = false;
    // A line may reach the journal with some delay, so the query is repeated up to 50 times with
    // 100 ms between tries.
    for (int attempt = 0; attempt < 50 && !found; ++attempt) {
        FILE* pipe = ::popen(command.c_str(), "r");
        char count[16] = {};
        // grep -c prints 0 when nothing matches, so the number decides, not the presence of
        // output.
        if (pipe && std::fgets(count, sizeof count, pipe)) found = std::atoi(count) > 0;
        if (pipe) ::pclose(pipe);
        if (!found) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(found);
}

// The file is kept open; a removed file is made again at the next line, and one moved away (rotated)
// at the first line after the path check interval;
// a folder that is gone makes writes fail quietly until it is back.
TEST(AppendFile, ReopensAfterRemovalAndRotation) {
    TempFolder folder;
    const auto path = folder / "logs" / "app.log";
    std::filesystem::create_directories(path.parent_path());
    AppendFile file(path);
    ASSERT_TRUE(file.append("one\n"));
    ASSERT_TRUE(file.append("two\n"));
    EXPECT_EQ(test::readLines(path), (std::vector<std::string>{"one", "two"}));

    std::filesystem::remove(path);
    // No wait is needed after a removal, unlike the rename below.
    ASSERT_TRUE(file.append("three\n"));
    EXPECT_EQ(test::readLines(path), (std::vector<std::string>{"three"}));

    std::filesystem::rename(path, folder / "logs" / "app.log.1");
    std::this_thread::sleep_for(AppendFile::pathCheckInterval); // a moved file is followed after this
    ASSERT_TRUE(file.append("four\n"));
    EXPECT_EQ(test::readLines(path), (std::vector<std::string>{"four"}));
    EXPECT_EQ(test::readLines(folder / "logs" / "app.log.1"), (std::vector<std::string>{"three"}));

    std::filesystem::remove_all(path.parent_path());
    // The refused line is not kept for later: once the folder is back, the file holds "five"
    // alone.
    EXPECT_FALSE(file.append("lost\n"));
    EXPECT_FALSE(std::filesystem::exists(path));
    std::filesystem::create_directories(path.parent_path());
    ASSERT_TRUE(file.append("five\n"));
    EXPECT_EQ(test::readLines(path), (std::vector<std::string>{"five"}));
}

class ForcedExitDeath : public ::testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// The child would leave with 3 after 30 s, so code 0 can only come from the forced exit. The child
// inherits the state folder through the environment, which is why the parent finds its error line
// in the same log.
TEST_F(ForcedExitDeath, ExitsWithZeroAfterTheDelay) {
    const size_t before = test::logLineCount();
    EXPECT_EXIT(
        {
            ForcedExit forcedExit;
            forcedExit.arm(100ms);
            std::this_thread::sleep_for(30s);
            std::exit(3);
        },
        ::testing::ExitedWithCode(0), "");
    const auto lines = test::logLinesSince(before);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(test::messageOf(lines[0]), "shutdown took over 3 s — exiting anyway");
    EXPECT_NE(lines[0].find("[ERROR]"), std::string::npos);
}

// The sleep is five times the armed delay, so if either arm were live the child would end with 0
// before it reaches its own exit with 7.
TEST_F(ForcedExitDeath, DisarmedNeverFires) {
    EXPECT_EXIT(
        {
            ForcedExit forcedExit;
            forcedExit.arm(100ms);
            forcedExit.disarm();
            forcedExit.arm(100ms); // a second arm after the disarm changes nothing
            std::this_thread::sleep_for(500ms);
            std::exit(7);
        },
        ::testing::ExitedWithCode(7), "");
}

} // namespace
} // namespace loftsound
