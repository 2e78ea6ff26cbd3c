#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace loftsound {

// The byte-level shapes of H.264 and HEVC NAL units that the encoder converts between.
namespace NALUnits {

using Bytes = std::vector<uint8_t>;

// The NAL units of an Annex B stream (3- or 4-byte start codes), in order, each without its start
// code and without trailing zero bytes. Bytes before the first start code are not a unit.
std::vector<std::span<const uint8_t>> splitAnnexB(std::span<const uint8_t> stream);

// Appends the unit behind a 4-byte big-endian length.
void appendLengthPrefixed(Bytes& out, std::span<const uint8_t> nal);

// Appends the unit behind a 2-byte big-endian length, as the decoder configuration records hold
// parameter sets; false, with nothing appended, for a unit longer than 65535 bytes.
bool appendShortLengthPrefixed(Bytes& out, std::span<const uint8_t> nal);

// The units of a 4-byte length-prefixed access unit; empty when a length runs past the end.
std::vector<std::span<const uint8_t>> splitLengthPrefixed(std::span<const uint8_t> accessUnit);

// The payload with every emulation-prevention byte (the 03 of 00 00 03) taken out.
Bytes removeEmulationPrevention(std::span<const uint8_t> nal);

// Reads bits most-significant first; past the end it reads zeros and remembers the overrun.
class BitReader {
public:
    explicit BitReader(std::span<const uint8_t> bytes) : bytes_(bytes) {}
    uint64_t bits(int count);
    void skip(size_t count);
    // Exp-Golomb unsigned; an over-long prefix counts as an overrun.
    uint64_t ue();
    bool overrun() const { return overrun_; }

private:
    std::span<const uint8_t> bytes_;
    size_t position_ = 0;
    bool overrun_ = false;
};

} // namespace NALUnits
} // namespace loftsound
