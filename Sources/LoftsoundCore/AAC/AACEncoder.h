#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace loftsound {

// Turns wire-format PCM (48 kHz, stereo, signed 16-bit little-endian) into AAC-LC packets of 1024
// frames, and knows the framing the clients need to decode them (ADTS, AudioSpecificConfig, codec
// string). Backed by libavcodec's native "aac" encoder. Not safe for concurrent use: one thread or
// serial queue per encoder.
class AACEncoder {
public:
    using Bytes = std::vector<uint8_t>;

    class EncoderError : public std::runtime_error {
    public:
        enum class Kind { formatUnsupported };
        explicit EncoderError(Kind kind);
        Kind kind() const { return kind_; }
        bool operator==(const EncoderError& other) const { return kind_ == other.kind_; }

    private:
        Kind kind_;
    };

    static constexpr int framesPerPacket = 1024;
    static constexpr int samplesPerPacket = 2048;
    // The encoder's delay: the first packet carries this many frames of silence before the input's
    // first frame. Decoders that want sample-exact timing skip it.
    static constexpr int primingFrames = 1024;

    // Throws EncoderError(formatUnsupported) when the codec cannot be opened at this rate.
    explicit AACEncoder(int bitRate);
    ~AACEncoder();
    AACEncoder(const AACEncoder&) = delete;
    AACEncoder& operator=(const AACEncoder&) = delete;

    // Appends the chunk's whole samples (an odd last byte is dropped, not carried over) and encodes
    // every complete block of 1024 frames. Returns the raw packets (no ADTS header) completed by
    // this chunk, in order, possibly none. Fewer than 2048 samples stay pending between calls.
    std::vector<Bytes> push(const uint8_t* pcm, size_t count);
    std::vector<Bytes> push(const Bytes& pcm) { return push(pcm.data(), pcm.size()); }

    size_t pendingSamples() const;
    // What libavcodec reports as the stream's global header (the AudioSpecificConfig, possibly
    // followed by an explicit "no SBR" signal).
    Bytes extradata() const;
    // The encoder's real priming in frames, as libavcodec reports it.
    int encoderDelayFrames() const;

    // The payload behind a 7-byte ADTS header (AAC LC, 48 kHz, stereo, no CRC, VBR fullness).
    static Bytes wrapADTS(const Bytes& payload);
    // 0x11 0x90: AAC LC, 48000 Hz, two channels, 1024-sample frames, no extensions.
    static const Bytes& audioSpecificConfig();
    static const std::string mimeCodec;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace loftsound
