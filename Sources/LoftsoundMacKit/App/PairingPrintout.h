#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace loftsound {

class Runtime;

// The pairing link: the scheme ("https" with an identity), "://", the current numeric address (else
// the preferred host when the last start found addresses, else no link), the port suffix, then "/"
// with open access or "/?p=" and the link token.
std::optional<std::string> composePairingLink(const std::optional<std::string>& currentIP, bool hasAddresses,
                                              const std::string& preferredHost, bool tls,
                                              const std::string& portSuffix, bool openAccess,
                                              const std::string& linkToken);

// What a user without a tray or panel reads on the terminal to let a device in: where to open, the
// pairing code, the pairing link and its QR code.
struct PairingFacts {
    std::string name; // the edition's display name
    bool headless = false;
    // Addresses to open by hand, best first (numeric addresses before host names).
    std::vector<std::string> addresses;
    std::string code;
    bool openAccess = false;
    std::optional<std::string> link;
    // What the QR code carries (the forwarding page with the link, or the link itself).
    std::string qrText;
    bool operator==(const PairingFacts&) const = default;
};

// The facts as the runtime has them now (reading them rotates an expired code and link token).
// The ".local" name is left out when its registration failed: nothing answers for it.
PairingFacts currentPairingFacts(Runtime& runtime, const std::string& name, bool headless,
                                 const std::string& forwardingPage);

// The QR code in text: two rows of modules per line, with a quiet zone of two modules.
std::string terminalQR(const std::string& text);

// The whole block as printed.
std::string pairingBlock(const PairingFacts& facts, bool again);

// Prints the block, and prints it again whenever the code or the link changes (the link's token
// expires with the code, so a link printed earlier no longer lets anyone in).
class PairingPrinter {
public:
    explicit PairingPrinter(std::ostream& out) : out_(out) {}
    void print(const PairingFacts& facts);
    // True when it printed.
    bool update(const PairingFacts& facts);

private:
    std::ostream& out_;
    std::optional<PairingFacts> shown_;
};

} // namespace loftsound
