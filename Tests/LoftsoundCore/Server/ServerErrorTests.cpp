/*
 * Pins the exact texts of the server's start-up errors and the helpers that work on them. The
 * factories build the exceptions, likelyOwner supplies the optional program name in their texts,
 * textWhileRunning shortens a text for a server that is already up, and isAddressInUse sorts
 * errors by cause. The tests open no port, so they don't depend on what the machine is running.
 */
#include "LoftsoundCore/Server/ServerError.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace loftsound {
namespace {

TEST(ServerErrorTests, PortBusyTextNamesTheOwnerOnlyWhenKnown) {
    // Port 7788 has no likely owner, so the first line ends after "in use"; for 631 the owner adds
    // "by CUPS". The port number also appears in the search command.
    EXPECT_STREQ(ServerError::portBusy(7788, ServerError::likelyOwner(7788)).what(),
                 "port 7788 is already in use.\n"
                 "Find it with:  ss -ltnp 'sport = :7788'\n"
                 "Quit that program, then start again.");
    EXPECT_STREQ(ServerError::portBusy(631, ServerError::likelyOwner(631)).what(),
                 "port 631 is already in use by CUPS.\n"
                 "Find it with:  ss -ltnp 'sport = :631'\n"
                 "Quit that program, then start again.");
}

TEST(ServerErrorTests, TextWhileRunningDropsOnlyTheAdviceToStartAgain) {
    // The last line goes together with the line break before it, while the command for finding the
    // program stays.
    EXPECT_EQ(ServerError::textWhileRunning(ServerError::portBusy(631, ServerError::likelyOwner(631))),
              "port 631 is already in use by CUPS.\nFind it with:  ss -ltnp 'sport = :631'");
    const auto refused = std::make_error_code(std::errc::permission_denied);
    // A listen failure carries no advice to start again, so its text comes through whole.
    EXPECT_EQ(ServerError::textWhileRunning(
                  ServerError::listenFailed(80, refused, "Permission denied", std::nullopt)),
              "could not listen on port 80: Permission denied");
    // Exceptions of other types are accepted too and give their plain what() text.
    EXPECT_EQ(ServerError::textWhileRunning(std::runtime_error("other")), "other");
}

TEST(ServerErrorTests, ListenFailedAndTimeoutTexts) {
    const auto refused = std::make_error_code(std::errc::permission_denied);
    // A known owner is appended in parentheses; with nullopt, as in the next check, the
    // parentheses are left out as well.
    EXPECT_STREQ(
        ServerError::listenFailed(8080, refused, "Permission denied", ServerError::likelyOwner(8080)).what(),
        "could not listen on port 8080: Permission denied (likely a development server)");
    EXPECT_STREQ(ServerError::listenFailed(7789, refused, "Permission denied", std::nullopt).what(),
                 "could not listen on port 7789: Permission denied");
    EXPECT_STREQ(ServerError::listenTimeout(7788).what(), "listener on port 7788 never became ready");
}

TEST(ServerErrorTests, AddressInUseCoversBusyPortsAndEADDRINUSEOnly) {
    struct Case {
        const char* why;
        // An exception_ptr lets one table hold different exception types without slicing them.
        std::exception_ptr error;
        bool inUse;
    };
    // Two rows come from listenFailed and differ in their error code: EADDRINUSE counts as in use,
    // EACCES does not. The factory alone therefore doesn't decide the answer.
    const Case cases[] = {
        {"probe found a server", std::make_exception_ptr(ServerError::portBusy(80, std::nullopt)), true},
        {"bind said in use",
         std::make_exception_ptr(
             ServerError::listenFailed(80, std::error_code(EADDRINUSE, std::system_category()),
                                       "Address already in use", std::nullopt)),
         true},
        {"bind said permission",
         std::make_exception_ptr(ServerError::listenFailed(
             80, std::error_code(EACCES, std::system_category()), "Permission denied", std::nullopt)),
         false},
        {"never ready", std::make_exception_ptr(ServerError::listenTimeout(80)), false},
        {"another error", std::make_exception_ptr(std::runtime_error("x")), false},
    };
    for (const Case& c : cases) {
        try {
            // Rethrowing gives isAddressInUse a base class reference to the original object, so it
            // has to tell the types apart itself.
            std::rethrow_exception(c.error);
        } catch (const std::exception& e) {
            EXPECT_EQ(ServerError::isAddressInUse(e), c.inUse) << c.why;
        }
    }
}

TEST(ServerErrorTests, LikelyOwners) {
    EXPECT_EQ(ServerError::likelyOwner(631), "CUPS");
    for (uint16_t port : {3000, 8000, 8080})
        EXPECT_EQ(ServerError::likelyOwner(port), "a development server");
    // For these three ports only the presence of a name is checked, not its wording. Port 7788
    // must have none, which the busy-port text in the first test relies on.
    EXPECT_TRUE(ServerError::likelyOwner(5000));
    EXPECT_TRUE(ServerError::likelyOwner(5900));
    EXPECT_TRUE(ServerError::likelyOwner(7000));
    EXPECT_FALSE(ServerError::likelyOwner(7788));
}

} // namespace
} // namespace loftsound
