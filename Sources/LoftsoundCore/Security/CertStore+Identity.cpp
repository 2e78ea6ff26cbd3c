#include "LoftsoundCore/Security/CertStore.h"

#include "LoftsoundCore/Security/AtomicFile.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <mutex>

namespace loftsound {

namespace {

struct ImportResult {
    TLSIdentity identity;
    bool parsed = false;
    int32_t status = 0;
    std::string reason;
};

ImportResult import(const std::string& bytes, const std::string& passphrase) {
    ImportResult result;
    ERR_clear_error();
    BIO* bio = BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size()));
    PKCS12* bundle = bio != nullptr ? d2i_PKCS12_bio(bio, nullptr) : nullptr;
    BIO_free(bio);
    EVP_PKEY* key = nullptr;
    X509* certificate = nullptr;
    STACK_OF(X509)* chain = nullptr;
    if (bundle != nullptr && PKCS12_parse(bundle, passphrase.c_str(), &key, &certificate, &chain) == 1) {
        result.parsed = true;
        if (key != nullptr && certificate != nullptr) {
            result.identity = TLSIdentity(key, certificate, chain);
        } else {
            EVP_PKEY_free(key);
            X509_free(certificate);
            sk_X509_pop_free(chain, X509_free);
        }
    } else {
        const unsigned long error = ERR_peek_last_error();
        result.status = static_cast<int32_t>(ERR_GET_REASON(error));
        if (const char* text = ERR_reason_error_string(error)) result.reason = text;
    }
    PKCS12_free(bundle);
    ERR_clear_error();
    return result;
}

// Bundles written with older algorithms (RC2, single DES) need the legacy provider; loading any
// provider by hand stops the default one from loading itself, so both are loaded, once.
// They stay loaded until the process exits, and are unloaded before OpenSSL's own clean-up (which
// would otherwise leave their memory behind).
OSSL_PROVIDER* legacyProvider = nullptr;
OSSL_PROVIDER* defaultProvider = nullptr;

void loadLegacyProviders() {
    static std::once_flag once;
    std::call_once(once, [] {
        legacyProvider = OSSL_PROVIDER_load(nullptr, "legacy");
        defaultProvider = OSSL_PROVIDER_load(nullptr, "default");
        std::atexit([] {
            if (legacyProvider != nullptr) OSSL_PROVIDER_unload(legacyProvider);
            if (defaultProvider != nullptr) OSSL_PROVIDER_unload(defaultProvider);
        });
    });
}

} // namespace

TLSIdentity CertStore::loadIdentity(const std::filesystem::path& p12Path, const std::string& passphrase) {
    const std::string bytes = AtomicFile::readOrThrow(p12Path);
    ImportResult result = import(bytes, passphrase);
    if (!result.parsed) {
        loadLegacyProviders();
        result = import(bytes, passphrase);
    }
    if (!result.parsed) throw CertError::importFailed(result.status, result.reason);
    if (!result.identity) throw CertError::importFailed(0);
    return result.identity;
}

} // namespace loftsound
