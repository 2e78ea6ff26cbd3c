#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace loftsound {

// The video failures; what() is the text that is logged and sent to the viewers.
class VideoError : public std::runtime_error {
public:
    enum class Kind { encoder, noPermission, noDisplay };

    // The encoder could not be opened; status is libavcodec's (negative) error code. The text names
    // H.264 whichever codec failed.
    static VideoError encoder(int32_t status);
    static VideoError noPermission();
    static VideoError noDisplay();

    Kind kind() const { return kind_; }
    int32_t status() const { return status_; }
    bool operator==(const VideoError& other) const {
        return kind_ == other.kind_ && status_ == other.status_;
    }

private:
    VideoError(Kind kind, int32_t status, const std::string& text)
        : std::runtime_error(text), kind_(kind), status_(status) {}
    Kind kind_;
    int32_t status_;
};

} // namespace loftsound
