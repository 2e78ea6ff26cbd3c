/*
 * Checks the WebSocket frame codec against frames written out byte by byte, without any
 * connection. Encoding is tested at the sizes where the length field changes form, and the result
 * goes back through decoding. The buffer form of decode removes a frame from the front of a
 * vector, while the pointer form advances an offset; both report an incomplete frame as an empty
 * result and leave their position alone. Lengths over the limit are errors instead, raised from
 * the header before the payload has arrived. The handshake key and the opcode lookup are covered
 * separately.
 */
#include "LoftsoundCore/Wire/WSCodec.h"

#include <gtest/gtest.h>

using namespace loftsound;

namespace {
// Takes ints so that hex values and character literals can share one list without narrowing
// errors.
std::vector<uint8_t> bytes(std::initializer_list<int> values) {
    std::vector<uint8_t> out;
    for (int v : values)
        out.push_back(uint8_t(v));
    return out;
}
// The frame must hold at least n bytes; the caller asserts the frame size before it gets here.
std::vector<uint8_t> header(const std::vector<uint8_t>& frame, size_t n) {
    return {frame.begin(), frame.begin() + ptrdiff_t(n)};
}
} // namespace

TEST(WSCodec, EncodesTheThreeLengthFormsByteForByte) {
    struct Case {
        const char* why;
        WebSocketOpcode opcode;
        size_t size;
        std::vector<uint8_t> header;
    };
    // The first byte is the FIN bit 0x80 plus the opcode, so a final text frame starts with 0x81.
    // The second byte holds lengths up to 125 itself; 0x7E announces two length bytes and 0x7F
    // eight, most significant first. So 126 becomes 7E 00 7E, and 65536 needs the long form with
    // 00 01 00 00 at its end.
    const Case cases[] = {
        {"largest 7-bit length", WebSocketOpcode::text, 125, bytes({0x81, 0x7D})},
        {"smallest 16-bit length", WebSocketOpcode::text, 126, bytes({0x81, 0x7E, 0x00, 0x7E})},
        {"largest 16-bit length", WebSocketOpcode::binary, 65535, bytes({0x82, 0x7E, 0xFF, 0xFF})},
        {"smallest 64-bit length", WebSocketOpcode::binary, 65536,
         bytes({0x82, 0x7F, 0, 0, 0, 0, 0, 1, 0, 0})},
        {"empty ping", WebSocketOpcode::ping, 0, bytes({0x89, 0x00})},
        {"empty pong", WebSocketOpcode::pong, 0, bytes({0x8A, 0x00})},
        {"close", WebSocketOpcode::close, 2, bytes({0x88, 0x02})},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> payload(c.size);
        // Neighbouring bytes differ, so a payload shifted by one position does not compare equal.
        for (size_t i = 0; i < payload.size(); ++i)
            payload[i] = uint8_t(i * 7);
        const auto frame = WSCodec::encode(c.opcode, payload);
        // An ASSERT, because the header copy and the comparison below read the frame up to this
        // size.
        ASSERT_EQ(frame.size(), c.header.size() + c.size) << c.why;
        EXPECT_EQ(header(frame, c.header.size()), c.header) << c.why;
        EXPECT_TRUE(std::equal(payload.begin(), payload.end(), frame.begin() + ptrdiff_t(c.header.size())))
            << c.why;
        // The header alone, as a frame built in place starts.
        std::vector<uint8_t> alone;
        WSCodec::appendHeader(alone, c.opcode, c.size);
        EXPECT_EQ(alone, c.header) << c.why;
        // Callers can reserve this much ahead of a payload; the longest header in the table takes
        // 2 + 8 = 10 bytes.
        EXPECT_LE(alone.size(), WSCodec::maxHeaderBytes) << c.why;
        // What we encode decodes to the same frame.
        auto buffer = frame;
        // Decoding consumes its input, hence the copy in buffer.
        const auto decoded = WSCodec::decode(buffer);
        ASSERT_TRUE(decoded) << c.why;
        EXPECT_EQ(decoded->opcode, c.opcode) << c.why;
        EXPECT_EQ(decoded->payload, payload) << c.why;
        EXPECT_TRUE(buffer.empty()) << c.why;
    }
}

TEST(WSCodec, IncompleteFramesLeaveTheBufferUntouched) {
    // The inputs stop at different points: inside the length, inside the masking key and inside
    // the payload. 0x85 is the mask bit 0x80 plus a length of 5. In the last case 0x400000 is
    // 4194304, which is still allowed, so the decoder waits instead of throwing.
    const std::vector<std::pair<const char*, std::vector<uint8_t>>> cases = {
        {"empty", {}},
        {"one byte", bytes({0x81})},
        {"16-bit length with 3 bytes", bytes({0x82, 0x7E, 0x01})},
        {"64-bit length with 9 bytes", bytes({0x82, 0x7F, 0, 0, 0, 0, 0, 0, 1})},
        {"masked, key incomplete", bytes({0x81, 0x85, 1, 2, 3})},
        {"masked, payload incomplete", bytes({0x81, 0x85, 1, 2, 3, 4, 'a'})},
        {"unmasked, payload incomplete", bytes({0x82, 0x03, 1, 2})},
        {"64-bit length of exactly 4 MiB waits for its payload",
         bytes({0x82, 0x7F, 0, 0, 0, 0, 0, 0x40, 0, 0, 1})},
    };
    for (const auto& [why, input] : cases) {
        auto buffer = input;
        EXPECT_FALSE(WSCodec::decode(buffer)) << why;
        // The bytes must stay, since the caller appends the next read to them and tries again.
        EXPECT_EQ(buffer, input) << why;
    }
}

TEST(WSCodec, OversizedLengthsThrowBeforeAnyPayload) {
    // 0x400001 is 4194305, one over the limit. A length with its top bit set is reported as a
    // signed number, so eight 0xFF bytes come out as -1; the check has to refuse such values too
    // and not take them for small ones.
    const std::vector<std::pair<std::vector<uint8_t>, int64_t>> cases = {
        {bytes({0x82, 0x7F, 0, 0, 0, 0, 0, 0x40, 0, 1}), 4194305},
        {bytes({0x82, 0xFF, 0, 0, 0, 0, 0, 0x40, 0, 1}), 4194305}, // masked, key not there yet
        {bytes({0x82, 0x7F, 0x80, 0, 0, 0, 0, 0, 0, 0}), INT64_MIN},
        {bytes({0x82, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), -1},
    };
    for (const auto& [input, announced] : cases) {
        auto buffer = input;
        try {
            WSCodec::decode(buffer);
            // Reached when decode returns normally, which would otherwise let the case pass
            // unnoticed.
            ADD_FAILURE() << "no error for " << announced;
        } catch (const WebSocketError& e) {
            EXPECT_EQ(e.announcedLength(), announced);
        }
    }
}

TEST(WSCodec, DecodesMaskedUnmaskedAndOddFrames) {
    // "Hello" masked with the RFC 6455 example key.
    auto masked = bytes({0x81, 0x85, 0x37, 0xfa, 0x21, 0x3d, 0x7f, 0x9f, 0x4d, 0x51, 0x58});
    auto unmasked = bytes({0x81, 0x05, 'H', 'e', 'l', 'l', 'o'});
    // Both forms must give the same text. In the masked one 0x7F ^ 0x37 is 0x48, the letter H, and
    // the fifth byte uses the first key byte again: 0x58 ^ 0x37 is 0x6F, the letter o.
    for (auto* buffer : {&masked, &unmasked}) {
        const auto frame = WSCodec::decode(*buffer);
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->opcode, WebSocketOpcode::text);
        EXPECT_EQ(std::string(frame->payload.begin(), frame->payload.end()), "Hello");
        EXPECT_TRUE(buffer->empty());
    }

    struct Case {
        const char* why;
        std::vector<uint8_t> input;
        WebSocketOpcode opcode;
    };
    // The codec does not reassemble fragments: a frame without FIN and a continuation are each
    // handed out alone, so joining them is up to the caller.
    const Case cases[] = {
        {"reserved opcode 3 reads as binary", bytes({0x83, 0x00}), WebSocketOpcode::binary},
        {"reserved opcode 0xB reads as binary", bytes({0x8B, 0x00}), WebSocketOpcode::binary},
        {"text with FIN clear is returned whole", bytes({0x01, 0x01, 'x'}), WebSocketOpcode::text},
        {"continuation comes back as such", bytes({0x80, 0x01, 'y'}), WebSocketOpcode::continuation},
    };
    for (const auto& c : cases) {
        auto buffer = c.input;
        const auto frame = WSCodec::decode(buffer);
        ASSERT_TRUE(frame) << c.why;
        EXPECT_EQ(frame->opcode, c.opcode) << c.why;
    }

    // A long masked payload: the key cycles every four bytes.
    std::vector<uint8_t> payload(300);
    for (size_t i = 0; i < payload.size(); ++i)
        payload[i] = uint8_t(i);
    // 0xFE is the mask bit plus the marker for a 16-bit length, 0x012C is 300, and the last four
    // bytes are the key.
    auto frame = bytes({0x82, 0xFE, 0x01, 0x2C, 0xA1, 0xB2, 0xC3, 0xD4});
    const uint8_t key[] = {0xA1, 0xB2, 0xC3, 0xD4};
    for (size_t i = 0; i < payload.size(); ++i)
        frame.push_back(payload[i] ^ key[i % 4]);
    const auto decoded = WSCodec::decode(frame);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->payload, payload);
}

TEST(WSCodec, TakesOneFrameAtATime) {
    auto first = WSCodec::encode(WebSocketOpcode::text, std::string_view("one"));
    const auto second = WSCodec::encode(WebSocketOpcode::binary, std::string_view("second frame"));
    auto buffer = first;
    buffer.insert(buffer.end(), second.begin(), second.end());
    const auto frame = WSCodec::decode(buffer);
    ASSERT_TRUE(frame);
    EXPECT_EQ(std::string(frame->payload.begin(), frame->payload.end()), "one");
    // What remains is exactly the second frame, ready for the next call.
    EXPECT_EQ(buffer, second);
}

TEST(WSCodec, AcceptKeyFollowsTheProtocolExample) {
    // The key and answer are the handshake example of RFC 6455.
    EXPECT_EQ(WSCodec::acceptKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    // The answer is a SHA-1 digest of 20 bytes in Base64, so it has 28 characters whatever the
    // length of the key.
    EXPECT_EQ(WSCodec::acceptKey("x").size(), 28u);
}

TEST(WSCodec, OpcodeFromRawValue) {
    // Goes through all byte values. 0x81 is not an opcode although its low bits are, so the FIN
    // bit has to be masked off before the lookup.
    for (int raw = 0; raw < 256; ++raw) {
        const bool known = raw == 0 || raw == 1 || raw == 2 || raw == 8 || raw == 9 || raw == 10;
        EXPECT_EQ(webSocketOpcode(uint8_t(raw)).has_value(), known) << raw;
    }
}

TEST(WSCodec, DecodesAtAnAdvancingOffsetAndCapsTextFromTheHeader) {
    const auto one = WSCodec::encode(WebSocketOpcode::text, std::string_view("one"));
    const auto two = WSCodec::encode(WebSocketOpcode::binary, std::string_view("second frame"));
    auto read = one;
    read.insert(read.end(), two.begin(), two.end());
    read.push_back(0x81); // the first byte of a third frame
    size_t offset = 0;
    ASSERT_TRUE(WSCodec::decode(read.data(), read.size(), offset));
    // The first frame takes 2 + 3 = 5 bytes and the second 2 + 12 = 14, so the offset goes from 0
    // to 5 to 19 and stays there for the lone last byte.
    EXPECT_EQ(offset, one.size());
    const auto second = WSCodec::decode(read.data(), read.size(), offset);
    ASSERT_TRUE(second);
    EXPECT_EQ(std::string(second->payload.begin(), second->payload.end()), "second frame");
    EXPECT_FALSE(WSCodec::decode(read.data(), read.size(), offset)) << "incomplete";
    EXPECT_EQ(offset, one.size() + two.size()) << "an incomplete frame leaves the offset";

    // Text above the limit is refused as soon as its length is readable; binary keeps the 4 MiB cap.
    const auto header = [](uint8_t first, uint16_t length) {
        // A masked frame header with a 16-bit length: 1001 is 0x03E9, giving the bytes 03 and E9.
        // Neither key nor payload follows.
        return bytes({first, 0xFE, uint8_t(length >> 8), uint8_t(length & 0xFF)});
    };
    const auto text = header(0x81, 1001);
    // The offset is shared by the calls, so it has to go back to the start for a new buffer.
    offset = 0;
    EXPECT_THROW(WSCodec::decode(text.data(), text.size(), offset, 1000), WebSocketError);
    const auto binary = header(0x82, 1001);
    offset = 0;
    EXPECT_FALSE(WSCodec::decode(binary.data(), binary.size(), offset, 1000)) << "awaits its payload";
}
