#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

namespace loftsound {

// Why a listener could not be opened. The description is what the shell shows when the engine
// cannot start, so it is built once, at construction, from the case and its payload.
class ServerError : public std::runtime_error {
public:
    enum class Kind { portBusy, listenFailed, listenTimeout };

    static ServerError portBusy(uint16_t port, std::optional<std::string> owner);
    // `error` is the network layer's error; `errorText` its description (kept apart so that a
    // failure the network layer describes better than the error code, such as a TLS identity it
    // cannot load, keeps its words).
    static ServerError listenFailed(uint16_t port, std::error_code error, std::string errorText,
                                    std::optional<std::string> owner);
    static ServerError listenTimeout(uint16_t port);

    Kind kind() const { return kind_; }
    uint16_t port() const { return port_; }
    const std::optional<std::string>& owner() const { return owner_; }
    std::error_code error() const { return error_; }

    // True for a busy port, and for a listen failure whose cause is "address already in use".
    static bool isAddressInUse(const std::exception& error);

    // An error's text for a log line where the engine keeps running (the HTTPS port, a standard
    // port): without the advice to quit the holder and start again, which only fits a failed start.
    static std::string textWhileRunning(const std::exception& error);

    // The programs that usually hold a port of this number, for the error texts.
    static std::optional<std::string> likelyOwner(uint16_t port);

private:
    ServerError(Kind kind, uint16_t port, std::optional<std::string> owner, std::error_code error,
                std::string text);

    Kind kind_;
    uint16_t port_;
    std::optional<std::string> owner_;
    std::error_code error_;
};

} // namespace loftsound
