#pragma once

#include "LoftsoundCore/Security/CertError.h"
#include "LoftsoundCore/Security/TLSIdentity.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace loftsound {

// The server's HTTPS identity: a small certificate authority of this computer's own and a leaf
// certificate it signs, whose alternative names cover every name and address phones use. Keys and
// certificates are made by the `openssl` tool; the store keeps the files and loads the result.
// No state beyond its settings: everything lives in the folder. One `prepare` at a time per folder.
class CertStore {
public:
    struct Material {
        TLSIdentity identity;          // the leaf's key and certificate, with the CA as chain
        std::vector<uint8_t> caDER;    // "loftsound-ca.crt", the file phones download
        std::string caPEMPath;         // "ca-cert.pem"
        std::filesystem::path p12Path; // "identity.p12", for listeners that load PKCS#12 themselves
        std::string passphrase;        // its passphrase
        bool regenerated = false;      // this call made a new leaf
    };

    // The passphrase of "identity.p12" unless the settings name another. It protects nothing that
    // the folder's permissions do not already (the leaf key lies unencrypted beside it).
    static constexpr const char* defaultPassphrase = "loftsound";

    // `directory` absent: the data folder shared by both editions (`defaultDirectory()`).
    // `opensslCandidates` empty: the usual install paths of the tool, tried in order.
    explicit CertStore(std::optional<std::filesystem::path> directory = std::nullopt,
                       std::string passphrase = defaultPassphrase,
                       std::vector<std::filesystem::path> opensslCandidates = {});

    // Makes whatever is missing or stale and loads the identity. Blocks while the tool runs.
    // Throws CertError, or std::system_error for a file operation or a process that cannot start.
    Material prepare(const std::vector<std::string>& ips, const std::vector<std::string>& hostnames,
                     bool forceRegenerate);

    const std::filesystem::path& directory() const { return directory_; }
    const std::string& passphrase() const { return passphrase_; }

    // $XDG_DATA_HOME/Loftsound, else ~/.local/share/Loftsound.
    static std::filesystem::path defaultDirectory();
    static std::vector<std::filesystem::path> defaultOpensslCandidates();

    // The sorted set of "DNS:" and "IP:" entries: localhost, *.local and 127.0.0.1, the host names
    // whose every label follows the DNS label rule, and the addresses that are dotted IPv4.
    static std::vector<std::string> sanList(const std::vector<std::string>& ips,
                                            const std::vector<std::string>& hostnames);
    // The extension file of the leaf signing for that list.
    static std::string leafConfig(const std::vector<std::string>& sans);
    // 1 to 63 ASCII letters, digits or hyphens, no hyphen at either end.
    static bool isValidLabel(std::string_view label);

    // The first candidate that is an executable file and runs "version" successfully.
    std::optional<std::filesystem::path> opensslPath() const;
    // Runs the tool with exactly `arguments` (no shell) and returns its output (standard output
    // and error together). Throws CertError::commandFailed on a non-zero status.
    static std::string run(const std::filesystem::path& tool, const std::vector<std::string>& arguments);

    // Loads "identity.p12" of `directory` with `passphrase`.
    static TLSIdentity loadIdentity(const std::filesystem::path& p12Path, const std::string& passphrase);

private:
    std::filesystem::path file(const char* name) const { return directory_ / name; }
    void makeCA(const std::filesystem::path& openssl);
    bool leafExpiringSoon(const std::filesystem::path& openssl);
    void makeLeaf(const std::filesystem::path& openssl, const std::vector<std::string>& sans);
    void restrict(const char* name) const;

    std::filesystem::path directory_;
    std::string passphrase_;
    std::vector<std::filesystem::path> opensslCandidates_;
};

} // namespace loftsound
