/*
 * Builds the errors for a listener that could not open and derives answers from them. The
 * factories compose the full message first and pass it to the private constructor with the kind,
 * port, owner and error code, so later callers read fields instead of parsing text. The two static
 * helpers accept any std::exception and use dynamic_cast, so an exception of another type passes
 * through as plain text or as "not in use".
 */
#include "LoftsoundCore/Server/ServerError.h"

#include <cerrno>
#include <string_view>

namespace loftsound {

namespace {
// Shared by portBusy(), which appends it last, and textWhileRunning(), which cuts it off only when
// the text ends with exactly these characters, leading newline included.
constexpr std::string_view quitAdvice = "\nQuit that program, then start again.";
}

ServerError::ServerError(Kind kind, uint16_t port, std::optional<std::string> owner, std::error_code error,
                         std::string text)
    : std::runtime_error(std::move(text)), kind_(kind), port_(port), owner_(std::move(owner)), error_(error) {
}

ServerError ServerError::portBusy(uint16_t port, std::optional<std::string> owner) {
    const std::string p = std::to_string(port);
    std::string text = "port " + p + " is already in use";
    if (owner) text += " by " + *owner;
    text += ".\n";
    // The application takes no arguments and keeps its ports fixed, so the way out is to find the
    // program holding the port and stop it.
    text += "Find it with:  ss -ltnp 'sport = :" + p + "'\n";
    text.pop_back(); // the advice begins on a line of its own
    text += quitAdvice;
    return ServerError(Kind::portBusy, port, std::move(owner),
                       std::make_error_code(std::errc::address_in_use), std::move(text));
}

ServerError ServerError::listenFailed(uint16_t port, std::error_code error, std::string errorText,
                                      std::optional<std::string> owner) {
    // For port 5000 with error text "denied" and owner "CUPS" this gives "could not listen on port
    // 5000: denied (likely CUPS)". The text must be complete before `owner` is moved below.
    std::string text = "could not listen on port " + std::to_string(port) + ": " + errorText;
    if (owner) text += " (likely " + *owner + ")";
    return ServerError(Kind::listenFailed, port, std::move(owner), error, std::move(text));
}

ServerError ServerError::listenTimeout(uint16_t port) {
    return ServerError(Kind::listenTimeout, port, std::nullopt, {},
                       "listener on port " + std::to_string(port) + " never became ready");
}

std::string ServerError::textWhileRunning(const std::exception& error) {
    std::string text = error.what();
    const auto* serverError = dynamic_cast<const ServerError*>(&error);
    // Only the final advice goes; the line with the `ss` command stays, as it still helps while
    // the engine runs.
    if (serverError && serverError->kind() == Kind::portBusy && text.ends_with(quitAdvice))
        text.resize(text.size() - quitAdvice.size());
    return text;
}

bool ServerError::isAddressInUse(const std::exception& error) {
    const auto* serverError = dynamic_cast<const ServerError*>(&error);
    if (!serverError) return false;
    switch (serverError->kind()) {
    case Kind::portBusy:
        return true;
    case Kind::listenFailed:
        // std::error_code equality compares category as well as value, so the same errno in the
        // system and the generic category counts as two different codes; both forms are tested.
        return serverError->error() == std::error_code(EADDRINUSE, std::system_category()) ||
               serverError->error() == std::make_error_code(std::errc::address_in_use);
    case Kind::listenTimeout:
        return false;
    }
    return false;
}

// Goes by the port number alone and inspects no running process, so the result is a guess; an
// unlisted port gives no owner.
std::optional<std::string> ServerError::likelyOwner(uint16_t port) {
    switch (port) {
    case 631:
        return "CUPS";
    case 3000:
    case 8000:
    case 8080:
        return "a development server";
    case 5000:
        return "an AirPlay receiver or a development server";
    case 5900:
        return "a VNC screen-sharing server";
    case 7000:
        return "an AirPlay receiver";
    default:
        return std::nullopt;
    }
}

} // namespace loftsound
