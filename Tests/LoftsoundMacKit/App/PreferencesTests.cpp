/*
 * Checks how stored preferences become runtime options and how runtime statistics become one log
 * line. The preference tests put INI text or typed values into a store in a temporary folder, then
 * read them back through the restoring code, which replaces a missing, mistyped or refused value
 * with the default instead of failing. The statistics tests need no files: they fill a struct and
 * compare the text. Most tests are tables, so a new rule is usually one more row.
 */
#include "LoftsoundMacKit/App/AppShell.h"
#include "LoftsoundMacKit/App/Preferences.h"
#include "LoftsoundCore/Security/TempFolder.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

namespace loftsound {
namespace {

// The restored options of a preferences file holding exactly `lines` (INI text, as a user or an
// older version may have left it).
Runtime::Options restoredFrom(const std::string& lines) {
    TempFolder folder;
    // The temporary stream closes at the end of this statement, so the store opens a complete
    // file.
    std::ofstream(folder / "Loftsound.conf") << "[General]\n" << lines << "\n";
    PreferenceStore store(folder / "Loftsound.conf");
    return restoredOptions(store);
}

std::string yesNo(bool value) {
    return value ? "true" : "false";
}

TEST(Preferences, FreshUserGetsTheDefaultRecord) {
    // Leaves just the section header, so every key is absent.
    const Runtime::Options restored = restoredFrom("");
    const Runtime::Options defaults;
    EXPECT_EQ(restored.hostLabel, std::optional<std::string>("loftsound"));
    EXPECT_FALSE(restored.openAccess);
    EXPECT_EQ(restored.videoQuality, defaults.videoQuality);
    EXPECT_FALSE(restored.syncEnabled);
    EXPECT_EQ(restored.syncDelayMs, 500);
    EXPECT_EQ(restored.syncCodec, "pcm");
    EXPECT_FALSE(restored.tvScreen || restored.hevcVideo || restored.videoPerDevice || restored.lowDataMode);
    // Fields without a key keep their defaults.
    EXPECT_EQ(restored.httpPort, defaults.httpPort);
    // Settings without a stored key must come out exactly as a default-constructed record has
    // them.
    EXPECT_EQ(restored.captureSource, defaults.captureSource);
    EXPECT_TRUE(restored.announcesOnNetwork);
}

// Each key with a right value, a value of the wrong kind and a value the engine would refuse.
TEST(Preferences, RestoredStrictlyByTypeAndValidated) {
    using Field = std::function<std::string(const Runtime::Options&)>;
    // Each accessor turns one option into text, so that a single table can hold flags, numbers and
    // names.
    const Field label = [](const Runtime::Options& o) { return o.hostLabel.value_or("(none)"); };
    const Field access = [](const Runtime::Options& o) { return yesNo(o.openAccess); };
    // Joins size and bit rate, so a preset that gets only one of them right still fails: 1080 must
    // give "1920x1080@12000000".
    const Field quality = [](const Runtime::Options& o) {
        return std::to_string(o.videoQuality.maxWidth) + "x" + std::to_string(o.videoQuality.maxHeight) +
               "@" + std::to_string(o.videoQuality.bitRate);
    };
    const Field delay = [](const Runtime::Options& o) { return std::to_string(o.syncDelayMs); };
    const Field codec = [](const Runtime::Options& o) { return o.syncCodec; };
    const Field sync = [](const Runtime::Options& o) { return yesNo(o.syncEnabled); };
    const Field tv = [](const Runtime::Options& o) { return yesNo(o.tvScreen); };
    const Field hevc = [](const Runtime::Options& o) { return yesNo(o.hevcVideo); };
    const Field perDevice = [](const Runtime::Options& o) { return yesNo(o.videoPerDevice); };
    const Field lowData = [](const Runtime::Options& o) { return yesNo(o.lowDataMode); };
    // The field is a reference to one of the accessors above, which outlive the table. Some rows
    // sit on a limit: a label of 63 characters is kept and one of 64 falls back. A delay must be a
    // whole number and one of those offered, so 300 and 60000 stay while 750, "1000.0" and a
    // 20-digit number beyond 64 bits all give 500. Flags accept only lower-case "true", and codec
    // names are matched by case as well.
    struct Case {
        std::string ini;
        const Field& field;
        std::string expected;
    } cases[] = {
        {"hostLabel=studio-1", label, "studio-1"},
        {"hostLabel=-studio", label, "loftsound"},                 // leading hyphen
        {"hostLabel=" + std::string(64, 'a'), label, "loftsound"}, // 64 characters
        {"hostLabel=" + std::string(63, 'a'), label, std::string(63, 'a')},
        {"hostLabel=my studio", label, "loftsound"},
        {"hostLabel=", label, "loftsound"},
        {"openAccess=true", access, "true"},
        {"openAccess=yes", access, "false"}, // text, not a Bool
        {"openAccess=1", access, "false"},
        {"openAccess=TRUE", access, "false"},
        {"videoQuality=1080", quality, "1920x1080@12000000"},
        {"videoQuality=2160", quality, "3840x2160@35000000"},
        {"videoQuality=900", quality, "1280x720@6000000"}, // no preset
        {"videoQuality=1080p", quality, "1280x720@6000000"},
        {"videoQuality=true", quality, "1280x720@6000000"},
        {"syncDelayMs=750", delay, "500"}, // not offered
        {"syncDelayMs=60000", delay, "60000"},
        {"syncDelayMs=300", delay, "300"},
        {"syncDelayMs=1000.0", delay, "500"},
        {"syncDelayMs=abc", delay, "500"},
        {"syncDelayMs=99999999999999999999", delay, "500"},
        {"syncCodec=aac", codec, "aac"},
        {"syncCodec=AAC", codec, "pcm"},
        {"syncCodec=opus", codec, "pcm"},
        {"syncEnabled=true", sync, "true"},
        {"syncEnabled=on", sync, "false"},
        {"tvScreen=true", tv, "true"},
        {"hevcVideo=true", hevc, "true"},
        {"videoPerDevice=true", perDevice, "true"},
        {"lowDataMode=true", lowData, "true"},
        {"lowDataMode=false", lowData, "false"},
    };
    // Each row gets a folder and a store of its own, so no value carries over to the next.
    for (const auto& c : cases)
        EXPECT_EQ(c.field(restoredFrom(c.ini)), c.expected) << c.ini;
}

TEST(Preferences, WrittenValuesReadBackAfterReopening) {
    TempFolder folder;
    // "sub" does not exist yet; the values can only be read back if the store creates it.
    const auto file = folder / "sub" / "Loftsound.conf";
    {
        // The inner scope ends this store before the file is opened again, so the second one reads
        // what reached the disk.
        PreferenceStore store(file);
        store.set(Preferences::openAccess, true);
        store.set(Preferences::syncDelayMs, int64_t(2000));
        store.set(Preferences::hostLabel, std::string("stage"));
        store.set(Preferences::syncCodec, std::string("aac, please")); // a comma stays one text
        // A value of another kind than the key's reads as absent, also before it is written out.
        store.set(Preferences::videoQuality.key, std::string("1080p"));
        EXPECT_EQ(Preferences::videoQuality.value(store), 720);
        EXPECT_EQ(store.boolValue(Preferences::openAccess), true);
        // A flag is not converted to 1 when asked for as a number.
        EXPECT_EQ(store.intValue(Preferences::openAccess), std::nullopt);
        store.sync();
    }
    PreferenceStore reopened(file);
    const Runtime::Options options = restoredOptions(reopened);
    EXPECT_TRUE(options.openAccess);
    EXPECT_EQ(options.syncDelayMs, 2000);
    EXPECT_EQ(options.hostLabel, std::optional<std::string>("stage"));
    // Storing and validating are separate steps: the store returns the text unchanged, comma
    // included, while the restored options refuse it and use "pcm".
    EXPECT_EQ(reopened.textValue(Preferences::syncCodec), "aac, please");
    EXPECT_EQ(options.syncCodec, "pcm");
    // A key that was never written gives the fallback named in the preference.
    EXPECT_EQ((Preference<bool>{"askedScreenRecording", false}.value(reopened)), false);
}

TEST(Preferences, ForwardingPageForTheQRCode) {
    // A page is kept if it starts with http or https, names a host and has no space or fragment; a
    // slash at its end is dropped. Anything else reads as the empty string, the same as no page at
    // all.
    struct Case {
        std::string stored;
        std::string page;
    } cases[] = {
        {"", ""},
        {"https://pair.example.org", "https://pair.example.org"},
        {"https://pair.example.org/go/", "https://pair.example.org/go"},
        {"http://10.0.0.2:8080", "http://10.0.0.2:8080"},
        {"https://", ""},
        {"ftp://pair.example.org", ""},
        {"javascript:alert(1)", ""},
        {"https://pair.example.org/a b", ""},
        {"https://pair.example.org/#x", ""},
    };
    for (const auto& c : cases) {
        TempFolder folder;
        PreferenceStore store(folder / "p.conf");
        store.set(Preferences::qrForwardingPage, c.stored);
        EXPECT_EQ(Preferences::forwardingPage(store), c.page) << c.stored;
    }
    TempFolder folder;
    // A store whose file does not exist behaves like one with an empty value.
    EXPECT_EQ(Preferences::forwardingPage(PreferenceStore(folder / "none.conf")), "");
}

TEST(StatisticsLine, OnlyWhileSomeoneListens) {
    // A count of one in PCM, AAC or talk listeners is enough for a line; the three video viewers
    // in the second row are not.
    struct Case {
        int64_t pcm, aac, talk, video;
        bool logged;
    } cases[] = {
        {0, 0, 0, 0, false}, {0, 0, 0, 3, false}, // video viewers alone do not count
        {1, 0, 0, 0, true},  {0, 1, 0, 0, true},  {0, 0, 1, 0, true},
    };
    for (const auto& c : cases) {
        Runtime::Stats stats;
        stats.listeners = c.pcm;
        stats.aacListeners = c.aac;
        stats.talkListeners = c.talk;
        stats.videoListeners = c.video;
        EXPECT_EQ(statisticsLine(stats).has_value(), c.logged) << c.pcm << c.aac << c.talk << c.video;
    }
}

TEST(StatisticsLine, FieldsAndRoundTrips) {
    Runtime::Stats stats;
    stats.listeners = 2;
    stats.aacListeners = 1;
    stats.talkListeners = 0;
    stats.ioCallbacks = 937;
    stats.ioMaxGapMs = 6.04;
    stats.ioLateCallbacks = 3;
    stats.ioPeakLevel = 0.5f;
    stats.senderMaxGapMs = 5.35;
    stats.senderPeakBurstMs = 10.66;
    stats.clientBacklogMs = 21.4;
    stats.dropped = 4;
    // The middle client has no measured round trip, so it must be left out of the list rather than
    // shown as zero.
    stats.pings = {{"a", 12.4}, {"b", std::nullopt}, {"c", 30.6}};
    // Gaps and bursts have one decimal, the level three, backlog and round trips none: 6.04 gives
    // 6.0, 10.66 gives 10.7, 21.4 gives 21, and 12.4 and 30.6 give "12,31". 5.35 gives 5.3 because
    // the nearest double lies just below it.
    EXPECT_EQ(statisticsLine(stats).value(),
              "[stats] clients=2 bg=1 talk=0  ioproc: 937 cb, max gap 6.0 ms, late 3, peak level 0.500  |  "
              "sender: max gap 5.3 ms, peak burst 10.7 ms  |  client backlog: 21 ms, dropped 4  |  ws rtt: "
              "12,31 ms");
    // Clients without a measurement and no clients at all read the same, a single question mark,
    // so the field is never empty.
    stats.pings = {{"a", std::nullopt}};
    EXPECT_NE(statisticsLine(stats)->find("ws rtt: ? ms"), std::string::npos);
    stats.pings.clear();
    EXPECT_NE(statisticsLine(stats)->find("ws rtt: ? ms"), std::string::npos);
}

} // namespace
} // namespace loftsound
