// What a user without a tray reads on the terminal: the pairing link with the numeric address, its
// QR code, the addresses and the code; printed again once the code (and the link's token with it)
// rotates, and not otherwise.
#include "LoftsoundMacKit/App/PairingPrintout.h"

#include <gtest/gtest.h>

#include <sstream>

namespace loftsound {
namespace {

PairingFacts facts(const std::string& code, const std::string& token) {
    PairingFacts f;
    f.name = "Loftsound";
    f.headless = true;
    f.addresses = {"https://192.168.1.20:7789/", "http://192.168.1.20:7788/"};
    f.code = code;
    f.link = composePairingLink("192.168.1.20", true, "loftsound.local", true, ":7789", false, token);
    f.qrText = "https://example.org/p#" + *f.link;
    return f;
}

TEST(PairingLink, NumericAddressFirstThenTheHostThenNone) {
    struct Case {
        std::optional<std::string> ip;
        bool hasAddresses;
        bool tls;
        bool open;
        std::optional<std::string> link;
    } cases[] = {
        {"10.0.0.7", true, true, false, "https://10.0.0.7:7789/?p=tok"},
        {"10.0.0.7", false, false, false, "http://10.0.0.7:7789/?p=tok"},
        {"10.0.0.7", true, true, true, "https://10.0.0.7:7789/"},
        {std::nullopt, true, true, false, "https://studio.local:7789/?p=tok"},
        {std::nullopt, false, true, false, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(composePairingLink(c.ip, c.hasAddresses, "studio.local", c.tls, ":7789", c.open, "tok"),
                  c.link)
            << c.ip.value_or("-") << c.hasAddresses << c.tls << c.open;
}

TEST(PairingPrintout, BlockCarriesTheLinkItsQRTheAddressesAndTheCode) {
    const auto f = facts("123456", "tok1");
    const std::string block = pairingBlock(f, false);
    EXPECT_NE(block.find("Loftsound is running (no display: no tray)."), std::string::npos);
    EXPECT_NE(block.find("  https://192.168.1.20:7789/?p=tok1\n"), std::string::npos) << block;
    EXPECT_NE(block.find(terminalQR(f.qrText)), std::string::npos);
    EXPECT_FALSE(terminalQR(f.qrText).empty());
    EXPECT_NE(block.find("  https://192.168.1.20:7789/\n  or http://192.168.1.20:7788/\n"),
              std::string::npos);
    EXPECT_NE(block.find("pairing code 123456."), std::string::npos);
    EXPECT_EQ(block.find(".local"), std::string::npos);

    // Open access: no code to enter, the link carries no token.
    auto open = f;
    open.openAccess = true;
    open.link = "https://192.168.1.20:7789/";
    EXPECT_EQ(pairingBlock(open, false).find("pairing code"), std::string::npos);

    // No address at all: said plainly, no QR.
    auto none = f;
    none.link.reset();
    none.addresses.clear();
    EXPECT_NE(pairingBlock(none, false).find("no network address yet"), std::string::npos);
    EXPECT_EQ(pairingBlock(none, false).find("scan"), std::string::npos);
}

TEST(PairingPrintout, PrintedAgainWhenTheCodeOrTheLinkChanges) {
    std::ostringstream out;
    PairingPrinter printer(out);
    printer.print(facts("123456", "tok1"));
    EXPECT_FALSE(printer.update(facts("123456", "tok1")));
    const size_t first = out.str().size();

    // The rotation: a new code and token; the whole block again, with the new link and its QR.
    EXPECT_TRUE(printer.update(facts("654321", "tok2")));
    const std::string again = out.str().substr(first);
    EXPECT_NE(again.find("New pairing code and link"), std::string::npos);
    EXPECT_NE(again.find("?p=tok2"), std::string::npos);
    EXPECT_NE(again.find(terminalQR(facts("654321", "tok2").qrText)), std::string::npos);
    EXPECT_NE(again.find("654321"), std::string::npos);
    EXPECT_FALSE(printer.update(facts("654321", "tok2")));

    // A new address (another network) changes the link: printed again.
    auto moved = facts("654321", "tok2");
    moved.link = composePairingLink("10.1.1.4", true, "", true, ":7789", false, "tok2");
    EXPECT_TRUE(printer.update(moved));

    // With open access a new code alone is not worth a block: the link has no token.
    auto open = moved;
    open.openAccess = true;
    open.link = "https://10.1.1.4:7789/";
    EXPECT_TRUE(printer.update(open));
    open.code = "111111";
    EXPECT_FALSE(printer.update(open));
}

} // namespace
} // namespace loftsound
