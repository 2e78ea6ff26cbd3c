// These run the real `openssl` tool (through a recording wrapper) and make RSA keys: a few seconds.
#include "LoftsoundCore/Security/CertStore.h"

#include "LoftsoundCore/Security/AtomicFile.h"
#include "FakeOpenssl.h"
#include "TempFolder.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <csignal>
#include <cstdlib>
#include <map>
#include <thread>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace loftsound;
using Calls = std::vector<std::vector<std::string>>;

namespace {

const std::vector<std::string> ips = {"192.168.1.20"};
const std::vector<std::string> names = {"Mac.local", "loftsound.local"};
const char* allFiles[] = {"ca-key.pem",    "ca-cert.pem",  "loftsound-ca.crt", "leaf-key.pem",
                          "leaf-cert.pem", "identity.p12", "sans.txt",         "leaf.cnf"};

class CertStoreOpensslTest : public ::testing::Test {
protected:
    std::filesystem::path dir() const { return temp_.path() / "data" / "Loftsound"; }
    std::string path(const char* name) const { return (dir() / name).string(); }
    std::string read(const char* name) const { return AtomicFile::read(dir() / name).value_or("<missing>"); }
    // The store finds its folder as the application does, in the (temporary) data home.
    CertStore store(const std::string& passphrase = CertStore::defaultPassphrase) const {
        return CertStore(std::nullopt, passphrase, {fake_.path()});
    }
    void SetUp() override {
        for (const char* name : {"XDG_DATA_HOME", "HOME"})
            if (const char* value = std::getenv(name)) saved_[name] = value;
        ::setenv("XDG_DATA_HOME", (temp_.path() / "data").c_str(), 1);
        ::setenv("HOME", (temp_.path() / "home").c_str(), 1);
        ASSERT_EQ(CertStore::defaultDirectory(), dir());
    }
    void TearDown() override {
        ::unsetenv("XDG_DATA_HOME");
        for (const auto& [name, value] : saved_)
            ::setenv(name.c_str(), value.c_str(), 1);
    }
    static std::string tool(const std::vector<std::string>& arguments) {
        return CertStore::run("/usr/bin/openssl", arguments);
    }
    bool leafVerifiesAgainstCA() const {
        try {
            tool({"verify", "-CAfile", path("ca-cert.pem"), path("leaf-cert.pem")});
            return true;
        } catch (const CertError&) {
            return false;
        }
    }
    std::string leafNames() const {
        return tool({"x509", "-in", path("leaf-cert.pem"), "-noout", "-ext", "subjectAltName"});
    }
    // Replaces the leaf certificate by one of the same key that runs out tomorrow.
    void makeLeafExpireTomorrow() const {
        tool({"req", "-x509", "-key", path("leaf-key.pem"), "-out", path("leaf-cert.pem"), "-days", "1",
              "-subj", "/CN=Loftsound"});
    }
    static mode_t modeOf(const std::string& file) {
        struct stat info {};
        EXPECT_EQ(::stat(file.c_str(), &info), 0) << file;
        return info.st_mode & 07777;
    }

    TempFolder temp_;
    std::map<std::string, std::string> saved_;
    FakeOpenssl fake_{temp_.path() / "bin"};
};

} // namespace

TEST_F(CertStoreOpensslTest, TheFirstStartMakesAVerifiableCAAndLeaf) {
    const auto material = store().prepare(ips, names, false);
    EXPECT_TRUE(material.regenerated);
    for (const char* name : allFiles)
        EXPECT_TRUE(std::filesystem::exists(dir() / name)) << name;
    EXPECT_FALSE(std::filesystem::exists(dir() / "leaf.csr"));
    EXPECT_TRUE(leafVerifiesAgainstCA());
    EXPECT_NE(leafNames().find("DNS:*.local, DNS:Mac.local, DNS:localhost, DNS:loftsound.local, "
                               "IP Address:127.0.0.1, IP Address:192.168.1.20"),
              std::string::npos)
        << leafNames();
    EXPECT_EQ(
        read("sans.txt"),
        "DNS:*.local\nDNS:Mac.local\nDNS:localhost\nDNS:loftsound.local\nIP:127.0.0.1\nIP:192.168.1.20");

    // Private files and their folder are the owner's alone.
    EXPECT_EQ(modeOf(dir().string()), 0700u);
    for (const char* name : {"ca-key.pem", "leaf-key.pem", "identity.p12"})
        EXPECT_EQ(modeOf(path(name)), 0600u) << name;

    // The material: the CA for download, the identity ready for a TLS context.
    EXPECT_EQ(std::string(material.caDER.begin(), material.caDER.end()), read("loftsound-ca.crt"));
    EXPECT_EQ(material.caPEMPath, path("ca-cert.pem"));
    EXPECT_EQ(material.p12Path, dir() / "identity.p12");
    EXPECT_EQ(material.passphrase, "loftsound");
    ASSERT_TRUE(material.identity);
    EXPECT_EQ(X509_check_private_key(material.identity.certificate(), material.identity.privateKey()), 1);
    EXPECT_EQ(material.identity.certificatePEM(), read("leaf-cert.pem"));
    EXPECT_EQ(material.identity.chainPEM(), read("ca-cert.pem"));
    EXPECT_EQ(material.identity.certificateChainPEM(), read("leaf-cert.pem") + read("ca-cert.pem"));
    EXPECT_EQ(material.identity.privateKeyPEM().rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);

    // The tool got exactly these argument lists.
    const Calls expected = {
        {"version"},
        {"req", "-x509", "-newkey", "rsa:2048", "-sha256", "-nodes", "-days", "3650", "-keyout",
         path("ca-key.pem"), "-out", path("ca-cert.pem"), "-subj", "/CN=Loftsound Local CA/O=Loftsound",
         "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"},
        {"x509", "-in", path("ca-cert.pem"), "-outform", "DER", "-out", path("loftsound-ca.crt")},
        {"req", "-newkey", "rsa:2048", "-nodes", "-keyout", path("leaf-key.pem"), "-out", path("leaf.csr"),
         "-subj", "/CN=Loftsound/O=Loftsound"},
        {"x509", "-req", "-sha256", "-days", "398", "-in", path("leaf.csr"), "-CA", path("ca-cert.pem"),
         "-CAkey", path("ca-key.pem"), "-CAcreateserial", "-out", path("leaf-cert.pem"), "-extfile",
         path("leaf.cnf"), "-extensions", "v3_leaf"},
        {"pkcs12",    "-export",           "-inkey",   path("leaf-key.pem"), "-in",     path("leaf-cert.pem"),
         "-certfile", path("ca-cert.pem"), "-out",     path("identity.p12"), "-name",   "Loftsound",
         "-keypbe",   "PBE-SHA1-3DES",     "-certpbe", "PBE-SHA1-3DES",      "-macalg", "SHA1",
         "-passout",  "pass:loftsound"},
    };
    EXPECT_EQ(fake_.calls(), expected);
}

TEST_F(CertStoreOpensslTest, ASecondStartReusesEverything) {
    store().prepare(ips, names, false);
    std::map<std::string, std::string> before;
    for (const char* name : allFiles)
        before[name] = read(name);
    fake_.clear();

    const auto material = store().prepare(ips, names, false);
    EXPECT_FALSE(material.regenerated);
    for (const char* name : allFiles)
        EXPECT_EQ(read(name), before[name]) << name;
    EXPECT_EQ(fake_.calls(),
              (Calls{{"version"}, {"x509", "-in", path("leaf-cert.pem"), "-noout", "-checkend", "2592000"}}));
}

TEST_F(CertStoreOpensslTest, EachRegenerationRuleMakesWhatItMust) {
    store().prepare(ips, names, false);
    struct Case {
        const char* why;
        std::function<void()> change;
        std::vector<std::string> ips;
        bool newCA;
        bool newLeaf;
    } cases[] = {
        {"nothing changed", [] {}, ips, false, false},
        {"a new address", [] {}, {"192.168.1.20", "10.0.0.7"}, false, true},
        {"sans.txt missing",
         [&] { std::filesystem::remove(dir() / "sans.txt"); },
         {"192.168.1.20", "10.0.0.7"},
         false,
         true},
        {"identity.p12 missing",
         [&] { std::filesystem::remove(dir() / "identity.p12"); },
         {"10.0.0.7"},
         false,
         true},
        {"leaf certificate missing",
         [&] { std::filesystem::remove(dir() / "leaf-cert.pem"); },
         {"10.0.0.7"},
         false,
         true},
        {"leaf expiring within 30 days", [&] { makeLeafExpireTomorrow(); }, {"10.0.0.7"}, false, true},
        {"CA certificate missing: a new CA forces a new leaf",
         [&] { std::filesystem::remove(dir() / "ca-cert.pem"); },
         {"10.0.0.7"},
         true,
         true},
    };
    for (const auto& c : cases) {
        const std::string ca = read("ca-cert.pem");
        const std::string leaf = read("leaf-cert.pem");
        c.change();
        const auto material = store().prepare(c.ips, names, false);
        EXPECT_EQ(material.regenerated, c.newLeaf) << c.why;
        EXPECT_EQ(read("ca-cert.pem") != ca, c.newCA) << c.why;
        EXPECT_EQ(read("leaf-cert.pem") != leaf, c.newLeaf) << c.why;
        EXPECT_TRUE(leafVerifiesAgainstCA()) << c.why;
        EXPECT_EQ(read("sans.txt"), [&] {
            std::string text;
            for (const auto& entry : CertStore::sanList(c.ips, names))
                text += (text.empty() ? "" : "\n") + entry;
            return text;
        }()) << c.why;
    }
    EXPECT_NE(leafNames().find("IP Address:10.0.0.7"), std::string::npos);
    EXPECT_EQ(leafNames().find("192.168.1.20"), std::string::npos);
}

TEST_F(CertStoreOpensslTest, ForcedRegenerationSkipsAbsentFilesAndMakesAll) {
    store().prepare(ips, names, false);
    const std::string ca = read("ca-cert.pem");
    const std::string leaf = read("leaf-cert.pem");
    std::filesystem::remove(dir() / "ca-key.pem");
    std::filesystem::remove(dir() / "sans.txt");
    const auto material = store().prepare(ips, names, true);
    EXPECT_TRUE(material.regenerated);
    EXPECT_NE(read("ca-cert.pem"), ca);
    EXPECT_NE(read("leaf-cert.pem"), leaf);
    EXPECT_TRUE(leafVerifiesAgainstCA());
}

TEST_F(CertStoreOpensslTest, MissingPiecesOfTheCAFailAsTheyShould) {
    store().prepare(ips, names, false);
    // The DER copy is read, not remade.
    std::filesystem::remove(dir() / "loftsound-ca.crt");
    EXPECT_THROW(store().prepare(ips, names, false), std::system_error);
    EXPECT_FALSE(std::filesystem::exists(dir() / "loftsound-ca.crt"));
    store().prepare(ips, names, true);

    // Without the CA key the CA is not remade, and signing the next leaf fails.
    std::filesystem::remove(dir() / "ca-key.pem");
    try {
        store().prepare({"10.9.9.9"}, names, false);
        FAIL() << "prepare succeeded";
    } catch (const CertError& error) {
        EXPECT_EQ(error.kind(), CertError::Kind::commandFailed);
        EXPECT_EQ(error.command(), "x509");
    }
    EXPECT_FALSE(std::filesystem::exists(dir() / "ca-key.pem"));
}

TEST_F(CertStoreOpensslTest, TheFirstFailingRunStopsTheLeaf) {
    store().prepare(ips, names, false);
    fake_.failOn("pkcs12 -export");
    try {
        store().prepare({"10.1.1.1"}, names, false);
        FAIL() << "prepare succeeded";
    } catch (const CertError& error) {
        EXPECT_EQ(error.command(), "pkcs12");
        EXPECT_EQ(error.output(), "fake failure of pkcs12\n");
    }
    // The bundle was removed before the export, the request stays, and the names were not recorded,
    // so the next start tries again.
    EXPECT_FALSE(std::filesystem::exists(dir() / "identity.p12"));
    EXPECT_TRUE(std::filesystem::exists(dir() / "leaf.csr"));
    fake_.clear();
    EXPECT_TRUE(store().prepare({"10.1.1.1"}, names, false).regenerated);
}

TEST_F(CertStoreOpensslTest, AWrongPassphraseGivesTheImportError) {
    store().prepare(ips, names, false);
    try {
        store("another").prepare(ips, names, false);
        FAIL() << "prepare succeeded";
    } catch (const CertError& error) {
        EXPECT_EQ(error.kind(), CertError::Kind::importFailed);
        EXPECT_NE(error.status(), 0);
        EXPECT_NE(std::string(error.what()).find("mac verify failure"), std::string::npos) << error.what();
    }
    // A passphrase from the settings is used for export and import alike.
    EXPECT_TRUE(store("another").prepare(ips, names, true).identity);
}

TEST_F(CertStoreOpensslTest, LoadsALegacyBundle) {
    store().prepare(ips, names, false);
    tool({"pkcs12", "-export", "-legacy", "-inkey", path("leaf-key.pem"), "-in", path("leaf-cert.pem"),
          "-certfile", path("ca-cert.pem"), "-out", path("identity.p12"), "-passout", "pass:loftsound"});
    const auto material = store().prepare(ips, names, false);
    EXPECT_FALSE(material.regenerated);
    ASSERT_TRUE(material.identity);
    EXPECT_EQ(material.identity.certificatePEM(), read("leaf-cert.pem"));
}

namespace {

// A TLS context made only from the PEM texts, as a listener that does not read the files would.
SSL_CTX* serverContextFromPEM(const TLSIdentity& identity) {
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    const std::string chain = identity.certificateChainPEM();
    BIO* bio = BIO_new_mem_buf(chain.data(), static_cast<int>(chain.size()));
    X509* leaf = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    EXPECT_EQ(SSL_CTX_use_certificate(context, leaf), 1);
    X509_free(leaf);
    while (X509* extra = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr))
        SSL_CTX_add0_chain_cert(context, extra);
    BIO_free(bio);
    const std::string keyText = identity.privateKeyPEM();
    bio = BIO_new_mem_buf(keyText.data(), static_cast<int>(keyText.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    EXPECT_EQ(SSL_CTX_use_PrivateKey(context, key), 1);
    EVP_PKEY_free(key);
    EXPECT_EQ(SSL_CTX_check_private_key(context), 1);
    return context;
}

// One handshake over a socket pair; the client trusts only `caFile` and checks `host` or `ip`.
long handshake(const TLSIdentity& identity, const std::string& caFile, const char* host, const char* ip) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    SSL_CTX* serverContext = serverContextFromPEM(identity);
    std::thread server([&] {
        SSL* ssl = SSL_new(serverContext);
        SSL_set_fd(ssl, fds[0]);
        SSL_accept(ssl);
        SSL_free(ssl);
        ::close(fds[0]); // ends the client's wait when the handshake failed
    });
    SSL_CTX* clientContext = SSL_CTX_new(TLS_client_method());
    SSL_CTX_load_verify_locations(clientContext, caFile.c_str(), nullptr);
    SSL_CTX_set_verify(clientContext, SSL_VERIFY_PEER, nullptr);
    SSL* ssl = SSL_new(clientContext);
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    if (host != nullptr) X509_VERIFY_PARAM_set1_host(param, host, 0);
    if (ip != nullptr) X509_VERIFY_PARAM_set1_ip_asc(param, ip);
    SSL_set_fd(ssl, fds[1]);
    const int connected = SSL_connect(ssl);
    const long verdict = connected == 1 ? SSL_get_verify_result(ssl) : -1 - SSL_get_verify_result(ssl);
    SSL_free(ssl);
    ::close(fds[1]);
    server.join();
    SSL_CTX_free(clientContext);
    SSL_CTX_free(serverContext);
    return verdict;
}

} // namespace

TEST_F(CertStoreOpensslTest, TheIdentityServesTLSForItsNamesOnly) {
    ::signal(SIGPIPE, SIG_IGN); // a refused peer may close while the other side still writes
    const auto material = store().prepare(ips, names, false);
    EXPECT_EQ(handshake(material.identity, material.caPEMPath, "Mac.local", nullptr), X509_V_OK);
    EXPECT_EQ(handshake(material.identity, material.caPEMPath, nullptr, "192.168.1.20"), X509_V_OK);
    EXPECT_NE(handshake(material.identity, material.caPEMPath, nullptr, "192.168.1.21"), X509_V_OK);
    EXPECT_NE(handshake(material.identity, material.caPEMPath, "example.com", nullptr), X509_V_OK);
}
