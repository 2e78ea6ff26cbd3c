/*
 * Checks the certificate store from the pure text steps up to running an external tool. Name and
 * address lists go through sanList, whose result leafConfig turns into an extension file. The
 * process tests use small shell scripts in a temporary folder as the tool, so exit status, output
 * and recorded arguments are under the test's control. Failures are told apart by type: CertError
 * carries a kind and details, while a file or program that is not there surfaces as
 * std::system_error.
 */
#include "LoftsoundCore/Security/CertStore.h"

#include "FakeOpenssl.h"
#include "TempFolder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

using namespace loftsound;

TEST(CertStore, BuildsTheSortedAlternativeNameList) {
    struct Case {
        const char* why;
        std::vector<std::string> ips;
        std::vector<std::string> hostnames;
        std::vector<std::string> expected;
    } cases[] = {
        {"names and an address",
         {"192.168.1.20"},
         {"Mac.local", "loftsound.local"},
         {"DNS:*.local", "DNS:Mac.local", "DNS:localhost", "DNS:loftsound.local", "IP:127.0.0.1",
          "IP:192.168.1.20"}},
        {"repeats, loopback and empty texts add nothing",
         {"10.0.0.5", "10.0.0.5", "127.0.0.1", ""},
         {"", "localhost"},
         {"DNS:*.local", "DNS:localhost", "IP:10.0.0.5", "IP:127.0.0.1"}},
        {"addresses sort as text",
         {"192.168.1.9", "192.168.1.10"},
         {},
         {"DNS:*.local", "DNS:localhost", "IP:127.0.0.1", "IP:192.168.1.10", "IP:192.168.1.9"}},
        {"only labels that follow the rule become names",
         {},
         {"ok-name.local", "-bad.local", "bad-.local", "under_score.local", "Living Room.local", "a..local",
          std::string(63, 'a') + ".local", std::string(64, 'b') + ".local", "trailing.", "br\u00fcck.local",
          "evil.local\nDNS.9 = attacker.example"},
         {"DNS:*.local", "DNS:" + std::string(63, 'a') + ".local", "DNS:localhost", "DNS:ok-name.local",
          "IP:127.0.0.1"}},
        {"only dotted IPv4 addresses become addresses",
         {"1.2.3", "fe80::1", "10.0.0.1\nIP.9 = 1.1.1.1", "300.1.1.1", "10.1.1.1"},
         {},
         {"DNS:*.local", "DNS:localhost", "IP:10.1.1.1", "IP:127.0.0.1"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CertStore::sanList(c.ips, c.hostnames), c.expected) << c.why;
}

TEST(CertStore, WritesTheLeafExtensionFile) {
    const auto sans = CertStore::sanList({"192.168.1.20"}, {"Mac.local", "loftsound.local"});
    EXPECT_EQ(CertStore::leafConfig(sans), "[v3_leaf]\n"
                                           "basicConstraints = CA:FALSE\n"
                                           "keyUsage = critical, digitalSignature, keyEncipherment\n"
                                           "extendedKeyUsage = serverAuth\n"
                                           "subjectAltName = @alt\n"
                                           "\n"
                                           "[alt]\n"
                                           "DNS.1 = *.local\n"
                                           "DNS.2 = Mac.local\n"
                                           "DNS.3 = localhost\n"
                                           "DNS.4 = loftsound.local\n"
                                           "IP.1 = 127.0.0.1\n"
                                           "IP.2 = 192.168.1.20\n");
}

TEST(CertStore, WithoutAWorkingToolOnlyTheFolderIsMade) {
    TempFolder temp;
    std::ofstream(temp / "not-executable") << "#!/bin/sh\nexit 0\n";
    std::ofstream(temp / "failing") << "#!/bin/sh\nexit 1\n";
    ::chmod((temp / "failing").c_str(), 0755);
    std::filesystem::create_directory(temp / "a-folder");
    // Each candidate is unusable in its own way: absent, lacking the execute permission, exiting
    // with status 1, and being a directory. The search must pass over all four without letting any
    // single failure escape as a different error.
    CertStore store(temp / "certs", CertStore::defaultPassphrase,
                    {temp / "missing", temp / "not-executable", temp / "failing", temp / "a-folder"});
    try {
        store.prepare({"192.168.1.20"}, {"host"}, false);
        // FAIL returns from the test at once, so the folder checks below run only after prepare
        // has thrown.
        FAIL() << "prepare succeeded";
    } catch (const CertError& error) {
        EXPECT_EQ(error.kind(), CertError::Kind::opensslMissing);
        EXPECT_STREQ(error.what(), "openssl not found \u2014 HTTPS disabled");
    }
    ASSERT_TRUE(std::filesystem::is_directory(temp / "certs"));
    EXPECT_TRUE(std::filesystem::is_empty(temp / "certs"));
    // The mask keeps just the nine read, write and execute bits, so a set-group-ID bit inherited
    // from the parent folder would not upset the comparison.
    EXPECT_EQ(std::filesystem::status(temp / "certs").permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
}

TEST(CertStore, PicksTheFirstCandidateThatRuns) {
    TempFolder temp;
    std::ofstream(temp / "failing") << "#!/bin/sh\nexit 1\n";
    ::chmod((temp / "failing").c_str(), 0755);
    FakeOpenssl fake(temp / "tool");
    // The failing script stands before the fake and the system's tool after it, so the expected
    // path shows both that a bad candidate is skipped and that the search stops at the first good
    // one.
    CertStore store(temp / "certs", CertStore::defaultPassphrase,
                    {temp / "failing", fake.path(), "/usr/bin/openssl"});
    EXPECT_EQ(store.opensslPath(), fake.path());
    // The log proves how a candidate is tried: a single run with the one argument "version".
    EXPECT_EQ(fake.calls(), (std::vector<std::vector<std::string>>{{"version"}}));
}

// The script writes one line to each output stream, and the error must hold both in the order
// written. The message is put together from the subcommand, which is the first argument, and that
// output: "req" and the two lines give "openssl req failed: out req\nerr line\n".
TEST(CertStore, AFailingRunReportsItsSubcommandAndOutput) {
    TempFolder temp;
    std::ofstream(temp / "tool") << "#!/bin/sh\necho \"out $1\"\necho 'err line' >&2\nexit 2\n";
    ::chmod((temp / "tool").c_str(), 0755);
    try {
        CertStore::run(temp / "tool", {"req", "-x"});
        FAIL() << "run succeeded";
    } catch (const CertError& error) {
        EXPECT_EQ(error.kind(), CertError::Kind::commandFailed);
        EXPECT_EQ(error.command(), "req");
        EXPECT_EQ(error.output(), "out req\nerr line\n");
        EXPECT_STREQ(error.what(), "openssl req failed: out req\nerr line\n");
    }
    // Output that is not UTF-8 is reported as empty; a tool that cannot start throws the system's error.
    std::ofstream(temp / "binary") << "#!/bin/sh\nprintf '\\377\\376'\nexit 1\n";
    ::chmod((temp / "binary").c_str(), 0755);
    try {
        // With no arguments there is no subcommand to name, so the error falls back to the path of
        // the tool.
        CertStore::run(temp / "binary", {});
        FAIL() << "run succeeded";
    } catch (const CertError& error) {
        EXPECT_EQ(error.command(), (temp / "binary").string());
        EXPECT_EQ(error.output(), "");
    }
    EXPECT_THROW(CertStore::run(temp / "missing", {"version"}), std::system_error);
    EXPECT_EQ(CertStore::run("/bin/echo", {"a b", "$HOME"}), "a b $HOME\n"); // no shell in between
}

TEST(CertStore, AnUnreadableBundleGivesTheImportError) {
    TempFolder temp;
    std::ofstream(temp / "identity.p12") << "not a PKCS#12 bundle";
    try {
        CertStore::loadIdentity(temp / "identity.p12", "loftsound");
        FAIL() << "import succeeded";
    } catch (const CertError& error) {
        EXPECT_EQ(error.kind(), CertError::Kind::importFailed);
        EXPECT_NE(error.status(), 0);
        // Only the start of the message is compared, because the error number after it depends on
        // the OpenSSL library in use. Calling rfind with position 0 can match nowhere but at the
        // beginning.
        EXPECT_EQ(std::string(error.what()).rfind("could not load identity.p12 (OpenSSL error ", 0), 0u)
            << error.what();
    }
    EXPECT_THROW(CertStore::loadIdentity(temp / "missing.p12", "loftsound"), std::system_error);
}

// The environment belongs to the whole process, so both variables are put back at the end. The
// checks use EXPECT, which carries on after a failure, so that the restoring lines are still
// reached.
TEST(CertStore, TheDefaultFolderFollowsTheDataHome) {
    const char* savedData = std::getenv("XDG_DATA_HOME");
    // The text is copied because a later setenv may invalidate the pointer from getenv. Afterwards
    // savedData serves only to tell whether the variable was set.
    const std::string saved = savedData ? savedData : "";
    const std::string savedHome = std::getenv("HOME") ? std::getenv("HOME") : "";
    ::setenv("XDG_DATA_HOME", "/data/home", 1);
    EXPECT_EQ(CertStore::defaultDirectory(), "/data/home/Loftsound");
    EXPECT_EQ(CertStore().directory(), "/data/home/Loftsound");
    ::setenv("XDG_DATA_HOME", "relative/is/ignored", 1);
    ::setenv("HOME", "/home/someone", 1);
    EXPECT_EQ(CertStore::defaultDirectory(), "/home/someone/.local/share/Loftsound");
    ::unsetenv("XDG_DATA_HOME");
    EXPECT_EQ(CertStore::defaultDirectory(), "/home/someone/.local/share/Loftsound");
    if (savedData) ::setenv("XDG_DATA_HOME", saved.c_str(), 1);
    ::setenv("HOME", savedHome.c_str(), 1);
    EXPECT_EQ(CertStore().passphrase(), "loftsound");
}
