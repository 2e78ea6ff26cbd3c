/*
 * Converts NAL units between start-code and length-prefixed framing and reads bit fields from
 * them. The split functions return spans into the caller's bytes, which must outlive the result;
 * the others copy. Emulation prevention has to be removed before BitReader parses a payload, and
 * its overrun flag stays set, so a parser can check once at the end.
 */
#include "LoftsoundCore/Video/NALUnits.h"

namespace loftsound::NALUnits {

std::vector<std::span<const uint8_t>> splitAnnexB(std::span<const uint8_t> stream) {
    std::vector<std::span<const uint8_t>> units;
    const size_t n = stream.size();
    size_t start = SIZE_MAX; // first byte of the current unit
    const auto close = [&](size_t end) {
        if (start == SIZE_MAX) return;
        // In 00 00 00 01 the match begins at the second zero, leaving the first on this unit.
        // Trimming loses no data, as a NAL unit cannot end in a zero byte.
        while (end > start && stream[end - 1] == 0)
            --end; // the next start code's leading zero(s)
        if (end > start) units.push_back(stream.subspan(start, end - start));
    };
    for (size_t i = 0; i + 2 < n;) {
        if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1) {
            close(i);
            start = i + 3;
            i += 3;
        } else {
            ++i;
        }
    }
    close(n);
    return units;
}

// nal must not point into out, whose growth may move the bytes.
void appendLengthPrefixed(Bytes& out, std::span<const uint8_t> nal) {
    const auto size = uint32_t(nal.size());
    out.push_back(uint8_t(size >> 24));
    out.push_back(uint8_t(size >> 16));
    out.push_back(uint8_t(size >> 8));
    out.push_back(uint8_t(size));
    out.insert(out.end(), nal.begin(), nal.end());
}

bool appendShortLengthPrefixed(Bytes& out, std::span<const uint8_t> nal) {
    if (nal.size() > 0xFFFF) return false;
    out.push_back(uint8_t(nal.size() >> 8));
    out.push_back(uint8_t(nal.size()));
    out.insert(out.end(), nal.begin(), nal.end());
    return true;
}

std::vector<std::span<const uint8_t>> splitLengthPrefixed(std::span<const uint8_t> accessUnit) {
    std::vector<std::span<const uint8_t>> units;
    size_t at = 0;
    while (at < accessUnit.size()) {
        if (accessUnit.size() - at < 4) return {};
        const size_t length = size_t(accessUnit[at]) << 24 | size_t(accessUnit[at + 1]) << 16 |
                              size_t(accessUnit[at + 2]) << 8 | size_t(accessUnit[at + 3]);
        at += 4;
        // Comparing with what remains avoids a sum that could wrap. A bad length also discards the
        // units already found.
        if (length > accessUnit.size() - at) return {};
        units.push_back(accessUnit.subspan(at, length));
        at += length;
    }
    return units;
}

Bytes removeEmulationPrevention(std::span<const uint8_t> nal) {
    Bytes out;
    out.reserve(nal.size());
    int zeros = 0;
    for (const uint8_t b : nal) {
        // Restarting the count keeps a real 03 after the removed one: 00 00 03 03 becomes 00 00
        // 03.
        if (zeros >= 2 && b == 3) {
            zeros = 0;
            continue;
        }
        zeros = b == 0 ? zeros + 1 : 0;
        out.push_back(b);
    }
    return out;
}

uint64_t BitReader::bits(int count) {
    uint64_t value = 0;
    for (int i = 0; i < count; ++i) {
        const size_t byte = position_ / 8;
        uint64_t bit = 0;
        if (byte < bytes_.size())
            bit = (bytes_[byte] >> (7 - position_ % 8)) & 1;
        else
            overrun_ = true;
        value = value << 1 | bit;
        ++position_;
    }
    return value;
}

void BitReader::skip(size_t count) {
    position_ += count;
    // Landing exactly on the end is not an overrun.
    if (position_ > bytes_.size() * 8) overrun_ = true;
}

uint64_t BitReader::ue() {
    int leadingZeros = 0;
    while (bits(1) == 0) {
        if (overrun_ || ++leadingZeros > 31) {
            overrun_ = true;
            return 0;
        }
    }
    // For 00101, two zeros precede the 1 and the last two bits are 1, giving 4 - 1 + 1 = 4.
    return (uint64_t(1) << leadingZeros) - 1 + bits(leadingZeros);
}

} // namespace loftsound::NALUnits
