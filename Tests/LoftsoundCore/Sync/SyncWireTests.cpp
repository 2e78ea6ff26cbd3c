/*
 * Pins the format shared with pages, both the binary packet header and the JSON messages. Packets
 * are built and read back against fixed bytes; messages are parsed and run through the readers,
 * which treat each member separately, so one bad member falls back or goes missing without
 * spoiling the rest. A reader gives an empty result only when the message as a whole is unusable.
 * Text limits count bytes, but cuts respect whole characters and whole escapes.
 */
#include "LoftsoundCore/Sync/SyncWire.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstring>
#include <limits>

using namespace loftsound;
using nlohmann::json;

namespace {

// Takes ints so that the tables can list plain numbers without a narrowing error in braces.
std::vector<uint8_t> bytesOf(std::initializer_list<int> values) {
    std::vector<uint8_t> out;
    for (int v : values)
        out.push_back(uint8_t(v));
    return out;
}

} // namespace

TEST(SyncWire, HeadersAreByteExact) {
    struct Row {
        const char* why;
        SyncPacketType type;
        bool keyframe;
        double stamp;
        std::vector<uint8_t> header;
    };
    // Byte 0 is the type, byte 1 the keyframe flag, bytes 2 to 7 are zero, and bytes 8 to 15 hold
    // the stamp as a little-endian double. 1.0 is 0x3FF0000000000000, so its bytes end in F0 3F.
    // The flag is written for video only, even if a caller sets it on PCM.
    const std::vector<Row> rows = {
        {"PCM at 1.0", SyncPacketType::pcm, false, 1.0,
         bytesOf({1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F})},
        {"AAC at -2.5", SyncPacketType::aac, false, -2.5,
         bytesOf({2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x04, 0xC0})},
        {"video keyframe", SyncPacketType::video, true, 0.0,
         bytesOf({3, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})},
        {"video delta", SyncPacketType::video, false, 0.0,
         bytesOf({3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})},
        {"the flag is video's alone", SyncPacketType::pcm, true, 0.0,
         bytesOf({1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})},
        {"reference at 1e12", SyncPacketType::reference, false, 1e12,
         bytesOf({4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xA2, 0x94, 0x1A, 0x6D, 0x42})},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        std::vector<uint8_t> header;
        SyncWire::appendHeader(header, row.type, row.stamp, row.keyframe);
        EXPECT_EQ(header, row.header);
        const auto back = SyncWire::readHeader(header.data(), header.size());
        ASSERT_TRUE(back);
        EXPECT_EQ(back->type, row.type);
        EXPECT_EQ(back->stampMs, row.stamp);
    }
}

TEST(SyncWire, PacketIsHeaderThenPayload) {
    const std::vector<uint8_t> chunk(1024, 0x5A);
    const auto p = SyncWire::packet(SyncPacketType::pcm, 1234.5, chunk.data(), chunk.size());
    // 16 bytes of header and 1024 of payload.
    ASSERT_EQ(p.size(), 1040u);
    EXPECT_EQ(p[0], 1);
    EXPECT_EQ(p[1], 0);
    double stamp;
    // Copied out because a double may not be read in place from a byte buffer. The comparison
    // holds on a little-endian machine, whose byte order matches the wire.
    std::memcpy(&stamp, p.data() + 8, 8);
    EXPECT_EQ(stamp, 1234.5);
    EXPECT_EQ(std::vector<uint8_t>(p.begin() + 16, p.end()), chunk);
}

TEST(SyncWire, ReadHeaderRefusesWhatIsNoPacket) {
    // A header without payload is a valid packet, and a null pointer is accepted when the size is
    // 0.
    auto good = SyncWire::packet(SyncPacketType::aac, 1, nullptr, 0);
    EXPECT_TRUE(SyncWire::readHeader(good.data(), good.size()));
    EXPECT_FALSE(SyncWire::readHeader(good.data(), 15)) << "short";
    // Types run from 1 to 4, so 0 and 5 are refused; so are a flag of 2 and a nonzero byte in the
    // reserved range. Each case changes one byte of a fresh copy, so nothing else can cause the
    // refusal.
    for (auto [at, value] : {std::pair{0, 0}, {0, 5}, {1, 2}, {5, 1}}) {
        auto bad = good;
        bad[size_t(at)] = uint8_t(value);
        EXPECT_FALSE(SyncWire::readHeader(bad.data(), bad.size())) << "byte " << at << " = " << value;
    }
}

// Members come out in the order they were added, which a plain json object would sort by key.
TEST(SyncWire, WriterKeepsOrderAndRefusesWhatHasNoJSONForm) {
    nlohmann::ordered_json m;
    m["type"] = "x";
    m["a"] = 1;
    m["b"] = true;
    m["s"] = "q\"\n/";
    EXPECT_EQ(SyncWire::writeInOrder(m), R"({"type":"x","a":1,"b":true,"s":"q\"\n/"})");
    // The JSON library would write NaN as null by itself; the writer gives up the whole message
    // instead, so a page never gets a null where it expects a number.
    m["nan"] = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(SyncWire::writeInOrder(m), "{}");
    nlohmann::ordered_json badText;
    badText["name"] = std::string("\xff\xfe");
    EXPECT_EQ(SyncWire::writeInOrder(badText), "{}");
}

TEST(SyncWire, LatencyMessageHasSortedKeys) {
    // Whole values are written without a fraction, 13 and not 13.0, while 0.5 keeps its own.
    EXPECT_EQ(SyncWire::latencyMessage(13), R"({"ms":13,"type":"sync-latency"})");
    EXPECT_EQ(SyncWire::latencyMessage(-1000), R"({"ms":-1000,"type":"sync-latency"})");
    EXPECT_EQ(SyncWire::latencyMessage(0.5), R"({"ms":0.5,"type":"sync-latency"})");
}

TEST(SyncWire, JoinMembersFallBackToTheirDefaults) {
    struct Row {
        const char* why;
        std::string message;
        std::vector<std::string> codecs;
        bool video;
        std::string deviceID;
        std::optional<std::string> name;
    };
    const std::string longID(200, 'd');
    // A missing or wrongly typed codecs member means PCM, but an empty array is taken as it
    // stands. One entry that is not text voids the whole list, while an overlong name only loses
    // its own place. The name tells absent from empty, so the caller can choose a fallback for the
    // first.
    const std::vector<Row> rows = {
        {"only the type", R"({"type":"sync-join"})", {"pcm"}, false, "", std::nullopt},
        {"all members",
         R"({"codecs":["pcm","aac"],"video":true,"deviceId":"D1","name":"Kitchen"})",
         {"pcm", "aac"},
         true,
         "D1",
         "Kitchen"},
        {"empty codecs", R"({"codecs":[]})", std::vector<std::string>{}, false, "", std::nullopt},
        {"codecs with a non-text", R"({"codecs":["aac",3]})", {"pcm"}, false, "", std::nullopt},
        {"codecs not an array", R"({"codecs":"aac"})", {"pcm"}, false, "", std::nullopt},
        {"wrong types", R"({"video":"yes","deviceId":7,"name":false})", {"pcm"}, false, "", std::nullopt},
        {"empty name is taken", R"({"name":""})", {"pcm"}, false, "", ""},
        {"a long device id is cut",
         R"({"deviceId":")" + longID + R"("})",
         {"pcm"},
         false,
         std::string(SyncWire::maxDeviceIDBytes, 'd'),
         std::nullopt},
        {"overlong codec names are skipped",
         R"({"codecs":["aac",")" + longID + R"("]})",
         {"aac"},
         false,
         "",
         std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        const auto join = SyncWire::readJoin(json::parse(row.message));
        ASSERT_TRUE(join);
        EXPECT_EQ(join->codecs, row.codecs);
        EXPECT_EQ(join->video, row.video);
        EXPECT_EQ(join->deviceID, row.deviceID);
        EXPECT_EQ(join->name, row.name);
    }
    EXPECT_FALSE(SyncWire::readJoin(json::parse("[1,2]")));
    json many = {{"codecs", json::array()}};
    for (int i = 0; i < 1000; ++i)
        many["codecs"].push_back("c" + std::to_string(i));
    // The list is cut at maxCodecs, so a join cannot make the hub hold a thousand names.
    EXPECT_EQ(SyncWire::readJoin(many)->codecs.size(), SyncWire::maxCodecs);
}

TEST(SyncWire, CutsTextOnACharacterBoundary) {
    EXPECT_EQ(SyncWire::utf8Prefix("abc", 5), "abc");
    // The limit of 3 bytes would fall inside the two-byte character, so the cut moves back to 2.
    EXPECT_EQ(SyncWire::utf8Prefix("ab\xC3\xA9", 3), "ab") << "never half of é";
    EXPECT_EQ(SyncWire::utf8Prefix("ab\xC3\xA9", 4), "ab\xC3\xA9");
    // The first character needs four bytes, so nothing fits into 3 and the result is empty.
    EXPECT_EQ(SyncWire::utf8Prefix("\xF0\x9F\x8E\xB5x", 3), "");
}

TEST(SyncWire, ADeviceNameIsOneLineAndCapped) {
    const size_t cap = SyncWire::maxNameBytes;
    struct Row {
        const char* why;
        std::string name;
        std::string kept;
    };
    // An escape such as \x09 takes four bytes. With two bytes left below the cap the tab is
    // dropped whole, and so is a two-byte character when one byte is left.
    const Row rows[] = {
        {"a page's name as it is", "Android phone (Pixel 7)", "Android phone (Pixel 7)"},
        {"control characters escaped", "Den\n\x1b[31mred\x7f", "Den\\x0a\\x1b[31mred\\x7f"},
        {"a long name cut to the cap", std::string(300, 'n'), std::string(cap, 'n')},
        {"never half an escape", std::string(cap - 2, 'n') + "\t", std::string(cap - 2, 'n')},
        {"never half a character", std::string(cap - 1, 'n') + "\xC3\xA9", std::string(cap - 1, 'n')},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        EXPECT_EQ(SyncWire::deviceName(row.name), row.kept);
        // Names arrive by join and by report, and both ways must give the same text as deviceName,
        // or a listener's name would depend on the message that brought it.
        EXPECT_EQ(SyncWire::readJoin(json{{"name", row.name}})->name, row.kept);
        EXPECT_EQ(SyncWire::readReport(json{{"name", row.name}})->name, row.kept);
    }
}

TEST(SyncWire, ReportAndSetLatencyCheckTypeAndRange) {
    auto message = json::parse(R"({"latencyMs":"5","soundRunning":1,"errorMs":-3.5,"outputLatencyMs":2e7,
                                    "rttMs":12,"decoderShiftMs":null,"name":"Den"})");
    // JSON text cannot express infinity, so the value is put in after parsing.
    message["heardBehindMs"] =
        std::numeric_limits<double>::infinity(); // a decoder other than ours may let it in
    const auto report = SyncWire::readReport(message);
    ASSERT_TRUE(report);
    EXPECT_FALSE(report->latencyMs) << "text is not a number";
    EXPECT_FALSE(report->heardBehindMs) << "not finite";
    EXPECT_FALSE(report->soundRunning) << "1 is not a bool";
    EXPECT_EQ(report->errorMs, -3.5);
    // The limit on numbers is separate from the finite check: 2e7 is finite and still refused.
    EXPECT_FALSE(report->outputLatencyMs) << "out of range";
    EXPECT_EQ(report->rttMs, 12);
    EXPECT_FALSE(report->decoderShiftMs);
    EXPECT_EQ(report->name, "Den");
    EXPECT_FALSE(SyncWire::readReport(json::parse("\"sync-report\"")));

    EXPECT_EQ(SyncWire::readSetLatency(json::parse(R"({"ms":12.5})")), 12.5);
    // This reader checks only the type and that the value is finite. -5000 passes here and is
    // limited to -1000 by the hub later.
    EXPECT_EQ(SyncWire::readSetLatency(json::parse(R"({"ms":-5000})")), -5000) << "the clamp is the hub's";
    EXPECT_FALSE(SyncWire::readSetLatency(json::parse(R"({"ms":"12"})")));
    EXPECT_FALSE(SyncWire::readSetLatency(json{{"ms", std::numeric_limits<double>::quiet_NaN()}}));
    EXPECT_FALSE(SyncWire::readSetLatency(json::parse(R"({})")));
}

TEST(SyncWire, MalformedLineIsEscapedAndCapped) {
    // The newline would otherwise start a second log line of the sender's choosing, and the 500
    // letters would make the line as long as the sender likes.
    const auto line = SyncWire::malformedLine("sync-report", "12\n[server] forged" + std::string(500, 'x'));
    EXPECT_EQ(line.find('\n'), std::string::npos);
    EXPECT_LT(line.size(), 200u);
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(line.rfind("sync: ignored a malformed sync-report from 12\\x0a", 0), 0u) << line;
}

TEST(SyncWire, Base64) {
    // Two bytes are 16 bits, padded to 18 and split into 4, 25 and 0, which are E, Z and A; one
    // "=" fills the group of four.
    EXPECT_EQ(SyncWire::base64({0x11, 0x90}), "EZA=");
    EXPECT_EQ(SyncWire::base64({}), "");
    // Four bytes leave one over after the first group of three, hence two padding signs; three
    // bytes need none.
    EXPECT_EQ(SyncWire::base64({'f', 'o', 'o', 'b'}), "Zm9vYg==");
    EXPECT_EQ(SyncWire::base64({'f', 'o', 'o'}), "Zm9v");
}
