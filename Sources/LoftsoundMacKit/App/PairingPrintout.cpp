/*
 * Builds the pairing text for a terminal and decides when it is worth printing again. Runtime
 * state is first gathered into a plain set of facts, from which the block is composed as a string
 * with the link, a QR code and the addresses. The printer remembers the facts it last showed,
 * compares new ones against them and writes only on a change that matters to the reader.
 */
#include "LoftsoundMacKit/App/PairingPrintout.h"

#include "LoftsoundCore/Presence/MDNSHostAlias.h"
#include "LoftsoundCore/QR/QRTerminal.h"
#include "LoftsoundCore/Runtime/Runtime.h"
#include "LoftsoundCore/Security/PairingStore.h"

#include <sstream>

namespace loftsound {

std::optional<std::string> composePairingLink(const std::optional<std::string>& currentIP, bool hasAddresses,
                                              const std::string& preferredHost, bool tls,
                                              const std::string& portSuffix, bool openAccess,
                                              const std::string& linkToken) {
    std::string host;
    if (currentIP)
        host = *currentIP;
    else if (hasAddresses && !preferredHost.empty())
        host = preferredHost;
    else
        return std::nullopt;
    const std::string link = std::string(tls ? "https" : "http") + "://" + host + portSuffix;
    return link + (openAccess ? "/" : "/?p=" + linkToken);
}

PairingFacts currentPairingFacts(Runtime& runtime, const std::string& name, bool headless,
                                 const std::string& forwardingPage) {
    PairingFacts facts;
    facts.name = name;
    facts.headless = headless;
    const bool tls = runtime.hasIdentity();
    const auto addresses = runtime.addresses();
    const auto ip = runtime.currentIP();
    // A ".local" alias whose registration failed names nothing: the numeric address stands in.
    std::string host = runtime.preferredHost();
    if (const auto alias = runtime.hostAlias();
        alias && host == alias->hostName() && alias->status().kind == MDNSHostAlias::Status::Kind::failed)
        host = ip ? *ip : addresses.empty() ? std::string() : addresses.front().ip;

    // Lists a host's https address ahead of its http one, the former only with an identity; an
    // empty host adds nothing.
    auto add = [&](const std::string& where) {
        if (where.empty()) return;
        if (tls) facts.addresses.push_back("https://" + where + runtime.linkPortSuffix(true) + "/");
        facts.addresses.push_back("http://" + where + runtime.linkPortSuffix(false) + "/");
    };
    add(ip.value_or(""));
    // Without this test a host that fell back to the numeric address would be listed twice.
    if (host != ip.value_or("")) add(host);

    PairingStore& pairing = runtime.pairing();
    facts.code = pairing.currentCode().code;
    facts.openAccess = pairing.openAccess();
    // With open access no token is asked for, as the link would not carry one.
    facts.link = composePairingLink(ip, !addresses.empty(), host, tls, runtime.linkPortSuffix(tls),
                                    facts.openAccess, facts.openAccess ? "" : pairing.currentLinkToken());
    // Behind a forwarding page the link travels after the '#', a part that browsers do not send to
    // the page's server.
    if (facts.link)
        facts.qrText = forwardingPage.empty() ? *facts.link : forwardingPage + "/p#" + *facts.link;
    return facts;
}

std::string terminalQR(const std::string& text) {
    const auto modules = QRTerminal::modules(text);
    // Text that cannot be encoded yields an empty string, and the pairing block then shows the
    // link without a code to scan.
    if (!modules) return {};
    const int size = int(modules->size());
    constexpr int quiet = 2;
    // Takes coordinates that include the margin. Whatever lies outside the symbol counts as light,
    // which draws the margin and also covers a row past the end.
    auto dark = [&](int row, int column) {
        row -= quiet;
        column -= quiet;
        return row >= 0 && column >= 0 && row < size && column < size &&
               (*modules)[size_t(row)][size_t(column)];
    };
    std::string out;
    // Each text line carries two rows of modules as half blocks, which keeps them about square. A
    // symbol of 21 modules has 25 rows with its margin and takes 13 lines; the lower half of the
    // last one is row 25, past the end, and reads as light.
    for (int row = 0; row < size + 2 * quiet; row += 2) {
        out += "  ";
        for (int column = 0; column < size + 2 * quiet; ++column) {
            const bool top = dark(row, column);
            const bool bottom = dark(row + 1, column);
            // Light modules are drawn, dark ones left blank: reads on dark terminals.
            out += !top && !bottom ? "\u2588" : !top ? "\u2580" : !bottom ? "\u2584" : " ";
        }
        out += '\n';
    }
    return out;
}

std::string pairingBlock(const PairingFacts& facts, bool again) {
    std::ostringstream out;
    out << "\n";
    if (again)
        out << (facts.openAccess ? "The pairing link changed:\n"
                                 : "New pairing code and link (the earlier ones no longer work):\n");
    else
        out << facts.name << (facts.headless ? " is running (no display: no tray).\n" : " is running.\n");
    // Without a link there is nothing to scan or open, so the block ends here. The link's later
    // appearance counts as a change in PairingPrinter::update, which then prints the full block.
    if (!facts.link) {
        out << "This computer has no network address yet: the pairing link follows once it has one.\n";
        return out.str();
    }
    out << "On a phone, tablet or computer of this network, open the pairing link\n  " << *facts.link
        << "\nor scan:\n"
        << terminalQR(facts.qrText);
    // Ends before the pairing code, which nobody has to enter while access is open.
    if (facts.openAccess) {
        out << "Open access is on: any device of this network can also just open\n";
        for (size_t i = 0; i < facts.addresses.size(); ++i)
            out << (i ? "  or " : "  ") << facts.addresses[i] << "\n";
        return out.str();
    }
    out << "or open\n";
    for (size_t i = 0; i < facts.addresses.size(); ++i)
        out << (i ? "  or " : "  ") << facts.addresses[i] << "\n";
    out << "and enter the pairing code " << facts.code
        << ".\nThe code and the link change every 10 minutes; the new ones are printed here.\n";
    return out.str();
}

void PairingPrinter::print(const PairingFacts& facts) {
    // The wording depends on whether anything was shown before, so the facts are stored only after
    // the block is composed. The flush brings the block out at once even when the output is
    // buffered.
    out_ << pairingBlock(facts, shown_.has_value()) << std::flush;
    shown_ = facts;
}

bool PairingPrinter::update(const PairingFacts& facts) {
    // With open access the code is not needed: only a new link is worth printing.
    if (shown_ && shown_->link == facts.link && (facts.openAccess || shown_->code == facts.code))
        return false;
    print(facts);
    return true;
}

} // namespace loftsound
