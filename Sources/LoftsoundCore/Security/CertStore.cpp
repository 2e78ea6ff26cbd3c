/*
 * Keeps a local certificate authority and a leaf certificate as files in one folder and brings
 * them up to date on request. `prepare` drives the rest: it makes the folder private, finds the
 * tool, makes the authority when its certificate is missing, works out the wanted names, makes a
 * new leaf if the present one no longer fits, and loads the bundle. "sans.txt" links one run to
 * the next by recording which names the leaf covers. Nothing here locks the folder, so two
 * `prepare` calls on it must not overlap.
 */
#include "LoftsoundCore/Security/CertStore.h"

#include "LoftsoundCore/Security/AtomicFile.h"

#include <algorithm>
#include <cstdlib>
#include <set>

#include <arpa/inet.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace loftsound {

namespace {

constexpr const char* caKeyFile = "ca-key.pem";
constexpr const char* caCertFile = "ca-cert.pem";
constexpr const char* caDERFile = "loftsound-ca.crt";
constexpr const char* leafKeyFile = "leaf-key.pem";
constexpr const char* leafCertFile = "leaf-cert.pem";
constexpr const char* p12File = "identity.p12";
// The names the current leaf covers, one per line; `prepare` compares it byte for byte with the
// names wanted now.
constexpr const char* sansFile = "sans.txt";
constexpr const char* leafConfigFile = "leaf.cnf";
// Lives only while `makeLeaf` runs, which removes it at the end.
constexpr const char* csrFile = "leaf.csr";

// No newline follows the last line: {"a", "b"} gives "a\nb". `prepare` writes and compares this
// same form, so changing it would make stored lists look stale and cause a new leaf.
std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) text += '\n';
        text += lines[i];
    }
    return text;
}

// Checks one label at a time. An empty label fails, so "a..b" and a name with a closing dot such
// as "host." are both refused.
bool isValidHostName(std::string_view name) {
    if (name.empty() || name.size() > 253) return false;
    size_t start = 0;
    for (;;) {
        const size_t dot = name.find('.', start);
        const auto label =
            name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (!CertStore::isValidLabel(label)) return false;
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

// inet_pton wants all four decimal parts, so "127.1" and IPv6 addresses are refused.
bool isDottedIPv4(const std::string& text) {
    in_addr parsed{};
    return inet_pton(AF_INET, text.c_str(), &parsed) == 1;
}

} // namespace

// Only settles the settings; no file is touched and no tool is started before `prepare`.
CertStore::CertStore(std::optional<std::filesystem::path> directory, std::string passphrase,
                     std::vector<std::filesystem::path> opensslCandidates)
    : directory_(directory ? *directory : defaultDirectory()), passphrase_(std::move(passphrase)),
      opensslCandidates_(opensslCandidates.empty() ? defaultOpensslCandidates()
                                                   : std::move(opensslCandidates)) {}

std::filesystem::path CertStore::defaultDirectory() {
    // A relative XDG_DATA_HOME is ignored, since the folder would then depend on where the process
    // was started.
    if (const char* data = std::getenv("XDG_DATA_HOME"); data != nullptr && data[0] == '/')
        return std::filesystem::path(data) / "Loftsound";
    std::filesystem::path home;
    // An empty HOME counts as unset, and the user's passwd entry is asked instead.
    if (const char* value = std::getenv("HOME"); value != nullptr && value[0] != '\0') {
        home = value;
    } else if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_dir != nullptr) {
        home = entry->pw_dir;
    }
    return home / ".local" / "share" / "Loftsound";
}

bool CertStore::isValidLabel(std::string_view label) {
    if (label.empty() || label.size() > 63) return false;
    if (label.front() == '-' || label.back() == '-') return false;
    // Spelled out in ASCII so that the locale has no say. "*" fails too, so the only wildcard in
    // the leaf is the fixed "*.local" entry of `sanList`.
    return std::all_of(label.begin(), label.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    });
}

std::vector<std::string> CertStore::sanList(const std::vector<std::string>& ips,
                                            const std::vector<std::string>& hostnames) {
    // The set sorts and drops duplicates, so the same names arriving in another order give the
    // same list and do not cause a new leaf.
    std::set<std::string> entries = {"DNS:localhost", "DNS:*.local", "IP:127.0.0.1"};
    // Names and addresses end up as lines of the tool's configuration file: only well-formed ones
    // pass, so no text from outside can add a line or a name of its choosing.
    for (const auto& name : hostnames)
        if (isValidHostName(name)) entries.insert("DNS:" + name);
    for (const auto& ip : ips)
        if (isDottedIPv4(ip)) entries.insert("IP:" + ip);
    return {entries.begin(), entries.end()};
}

std::string CertStore::leafConfig(const std::vector<std::string>& sans) {
    std::string text = "[v3_leaf]\nbasicConstraints = CA:FALSE\nkeyUsage = critical, digitalSignature, "
                       "keyEncipherment\nextendedKeyUsage = serverAuth\nsubjectAltName = @alt\n\n[alt]\n";
    int dnsIndex = 0;
    int ipIndex = 0;
    for (const auto& entry : sans) {
        // Whatever does not start with "IP:" is taken as a DNS entry and loses its first four
        // characters; the min keeps substr from throwing on a shorter entry.
        if (entry.starts_with("IP:"))
            text += "IP." + std::to_string(++ipIndex) + " = " + entry.substr(3) + "\n";
        else
            text += "DNS." + std::to_string(++dnsIndex) + " = " +
                    entry.substr(std::min<size_t>(4, entry.size())) + "\n";
    }
    return text;
}

void CertStore::restrict(const char* name) const {
    // The folder is already private; the key files are made private too, whatever mode the tool
    // created them with, so that they stay so if the folder is ever opened up.
    ::chmod(file(name).c_str(), 0600);
}

CertStore::Material CertStore::prepare(const std::vector<std::string>& ips,
                                       const std::vector<std::string>& hostnames, bool forceRegenerate) {
    // The folder holds private keys in the clear: private from the start, and tightened when an
    // older version left it open.
    AtomicFile::createDirectories(directory_, 0700);
    struct stat info {};
    // `createDirectories` sets the mode only on folders it makes, so an existing one is checked
    // here. 077 masks the group and other bits: 0755 leaves 055 and is tightened, 0700 leaves 0
    // and is not touched.
    if (::stat(directory_.c_str(), &info) == 0 && info.st_uid == ::getuid() && (info.st_mode & 077) != 0)
        ::chmod(directory_.c_str(), 0700);

    // Looked up before anything is deleted, so a forced regeneration without a usable tool leaves
    // the old files in place.
    const auto openssl = opensslPath();
    if (!openssl) throw CertError::opensslMissing();

    // The authority goes as well, so devices that trusted the old one must install the new
    // "loftsound-ca.crt".
    if (forceRegenerate) {
        for (const char* name :
             {caKeyFile, caCertFile, caDERFile, leafKeyFile, leafCertFile, p12File, sansFile})
            ::unlink(file(name).c_str());
    }

    if (!std::filesystem::exists(file(caCertFile))) {
        makeCA(*openssl);
        // A leaf signed by the old CA would be rejected by every device that trusts the new one:
        // forget which names the current leaf covers, so that a new leaf is made now, and again on
        // the next start if this one fails half-way.
        ::unlink(file(sansFile).c_str());
    }

    const auto sans = sanList(ips, hostnames);
    const std::string wanted = joined(sans);
    // A missing list reads as "", which never equals `wanted`, because `sanList` always contains
    // its three fixed entries.
    const std::string stored = AtomicFile::read(file(sansFile)).value_or("");

    Material material;
    // Cheap tests come first: the expiry check starts a process and runs only when the bundle
    // exists and the names agree.
    const bool needLeaf =
        !std::filesystem::exists(file(p12File)) || stored != wanted || leafExpiringSoon(*openssl);
    if (needLeaf) {
        makeLeaf(*openssl, sans);
        // Recorded only after the leaf is made. If `makeLeaf` throws after the names changed, the
        // old list still differs and the next call tries again.
        AtomicFile::write(file(sansFile), wanted, 0644);
        material.regenerated = true;
    }

    material.identity = loadIdentity(file(p12File), passphrase_);
    const std::string der = AtomicFile::readOrThrow(file(caDERFile));
    material.caDER.assign(der.begin(), der.end());
    material.caPEMPath = file(caCertFile).string();
    material.p12Path = file(p12File);
    material.passphrase = passphrase_;
    return material;
}

// The key is left unencrypted (-nodes) and the subject is given, because the tool has no input to
// ask for a passphrase or a name. The second run only converts the same certificate to DER.
void CertStore::makeCA(const std::filesystem::path& openssl) {
    const auto path = [&](const char* name) { return file(name).string(); };
    run(openssl,
        {"req", "-x509", "-newkey", "rsa:2048", "-sha256", "-nodes", "-days", "3650", "-keyout",
         path(caKeyFile), "-out", path(caCertFile), "-subj", "/CN=Loftsound Local CA/O=Loftsound", "-addext",
         "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
    restrict(caKeyFile);
    run(openssl, {"x509", "-in", path(caCertFile), "-outform", "DER", "-out", path(caDERFile)});
}

bool CertStore::leafExpiringSoon(const std::filesystem::path& openssl) {
    if (!std::filesystem::exists(file(leafCertFile))) return true;
    try {
        // The tool ends with a non-zero status when the certificate expires within 2592000 seconds
        // (30 × 86400), and `run` turns that into the exception caught below.
        run(openssl, {"x509", "-in", file(leafCertFile).string(), "-noout", "-checkend", "2592000"});
        return false;
    } catch (const std::exception&) {
        return true; // expiring within 30 days, unreadable, or the tool did not start
    }
}

// Needs the authority's key and certificate in place. The order matters: the request needs the new
// key, the signing needs the request and the extension file, and the bundle needs the signed leaf.
void CertStore::makeLeaf(const std::filesystem::path& openssl, const std::vector<std::string>& sans) {
    const auto path = [&](const char* name) { return file(name).string(); };
    AtomicFile::write(file(leafConfigFile), leafConfig(sans), 0644);
    run(openssl, {"req", "-newkey", "rsa:2048", "-nodes", "-keyout", path(leafKeyFile), "-out", path(csrFile),
                  "-subj", "/CN=Loftsound/O=Loftsound"});
    restrict(leafKeyFile);
    // The extensions, alternative names included, come from the configuration file and not from
    // the request. With 398 days of validity and the 30-day margin, `prepare` replaces a leaf from
    // about day 368 on.
    run(openssl, {"x509", "-req", "-sha256", "-days", "398", "-in", path(csrFile), "-CA", path(caCertFile),
                  "-CAkey", path(caKeyFile), "-CAcreateserial", "-out", path(leafCertFile), "-extfile",
                  path(leafConfigFile), "-extensions", "v3_leaf"});
    ::unlink(path(p12File).c_str());
    // The old bundle is already removed here, so a failed export leaves none and the next
    // `prepare` makes a new leaf instead of loading a stale one.
    run(openssl, {"pkcs12",    "-export",
                  "-inkey",    path(leafKeyFile),
                  "-in",       path(leafCertFile),
                  "-certfile", path(caCertFile),
                  "-out",      path(p12File),
                  "-name",     "Loftsound",
                  "-keypbe",   "PBE-SHA1-3DES",
                  "-certpbe",  "PBE-SHA1-3DES",
                  "-macalg",   "SHA1",
                  "-passout",  "pass:" + passphrase_});
    restrict(p12File);
    ::unlink(path(csrFile).c_str());
}

} // namespace loftsound
