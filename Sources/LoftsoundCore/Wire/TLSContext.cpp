/*
 * Turns a server certificate and private key, given as PEM text or as a PKCS#12 bundle, into an
 * OpenSSL context that connections can share. Both routes start from the same base context,
 * install the leaf, its key and the rest of the chain, and check that key and leaf belong together
 * before the context is handed out. Until that last step smart pointers own the context, so a
 * failure on the way releases it. Failures surface as TLSError carrying OpenSSL's own reason where
 * there is one.
 */
#include "LoftsoundCore/Wire/TLSContext.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>

namespace loftsound {

namespace {

// Takes the oldest entry of this thread's OpenSSL error queue, usually nearest the cause, and
// empties the rest so that a later failure does not report a stale reason. With an empty queue the
// message is `what` alone.
std::string lastError(const std::string& what) {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return what;
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return what + ": " + text;
}

struct BIODeleter {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
struct X509Deleter {
    void operator()(X509* x) const { X509_free(x); }
};
struct KeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CtxDeleter {
    void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
using BIOPtr = std::unique_ptr<BIO, BIODeleter>;
using X509Ptr = std::unique_ptr<X509, X509Deleter>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using CtxPtr = std::unique_ptr<SSL_CTX, CtxDeleter>;

// The BIO reads the caller's bytes in place without copying them, so `data` must outlive it.
BIOPtr memoryBIO(std::string_view data) {
    return BIOPtr(BIO_new_mem_buf(data.data(), int(data.size())));
}

CtxPtr newServerContext() {
    CtxPtr ctx(SSL_CTX_new(TLS_server_method()));
    if (!ctx) throw TLSError(lastError("cannot create a TLS context"));
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    SSL_CTX_set_options(ctx.get(), SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
    // Lets OpenSSL give back a connection's read and write buffers while it is idle, which saves
    // memory when many clients stay connected.
    SSL_CTX_set_mode(ctx.get(), SSL_MODE_RELEASE_BUFFERS);
    return ctx;
}

void finish(SSL_CTX* ctx) {
    if (SSL_CTX_check_private_key(ctx) != 1)
        throw TLSError(lastError("the private key does not match the certificate"));
}

} // namespace

std::shared_ptr<TLSContext> TLSContext::fromPEM(std::string_view certificateChainPEM,
                                                std::string_view privateKeyPEM) {
    auto ctx = newServerContext();
    auto certs = memoryBIO(certificateChainPEM);
    X509Ptr leaf(PEM_read_bio_X509(certs.get(), nullptr, nullptr, nullptr));
    if (!leaf) throw TLSError(lastError("no certificate in the PEM text"));
    // The context takes its own reference to the leaf, so `leaf` still frees the one held here.
    if (SSL_CTX_use_certificate(ctx.get(), leaf.get()) != 1) throw TLSError(lastError("certificate refused"));
    while (X509* extra = PEM_read_bio_X509(certs.get(), nullptr, nullptr, nullptr)) {
        // On success the context takes over `extra` without a new reference; only a refused
        // certificate is still ours to free.
        if (SSL_CTX_add0_chain_cert(ctx.get(), extra) != 1) {
            X509_free(extra);
            throw TLSError(lastError("chain certificate refused"));
        }
    }
    ERR_clear_error(); // the end of the chain reads as an error
    auto keyBIO = memoryBIO(privateKeyPEM);
    KeyPtr key(PEM_read_bio_PrivateKey(keyBIO.get(), nullptr, nullptr, nullptr));
    if (!key) throw TLSError(lastError("no private key in the PEM text"));
    if (SSL_CTX_use_PrivateKey(ctx.get(), key.get()) != 1) throw TLSError(lastError("private key refused"));
    finish(ctx.get());
    // From here the TLSContext owns the raw context. The constructor is private, which rules out
    // make_shared.
    return std::shared_ptr<TLSContext>(new TLSContext(ctx.release()));
}

std::shared_ptr<TLSContext> TLSContext::fromPKCS12File(const std::string& path,
                                                       const std::string& passphrase) {
    std::ifstream file(path, std::ios::binary);
    if (!file) throw TLSError("cannot read " + path);
    const std::string der((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    return fromPKCS12(der, passphrase);
}

std::shared_ptr<TLSContext> TLSContext::fromPKCS12(std::string_view der, const std::string& passphrase) {
    // Run up to twice, so each call opens a new BIO: the first attempt has already read the old
    // one to its end.
    const auto parse = [&](EVP_PKEY** key, X509** cert, STACK_OF(X509) * *chain) {
        auto bio = memoryBIO(der);
        PKCS12* p12 = d2i_PKCS12_bio(bio.get(), nullptr);
        if (!p12) return false;
        const bool ok = PKCS12_parse(p12, passphrase.c_str(), key, cert, chain) == 1;
        PKCS12_free(p12);
        return ok;
    };
    EVP_PKEY* rawKey = nullptr;
    X509* rawCert = nullptr;
    STACK_OF(X509)* chain = nullptr;
    // Any failure leads to the second attempt, a wrong passphrase included; the error reported is
    // then that of the second attempt.
    if (!parse(&rawKey, &rawCert, &chain)) {
        // Files made with the old RC2-40 default need the legacy provider; load it only when needed.
        ERR_clear_error();
        static std::once_flag providers;
        std::call_once(providers, [] {
            // Kept loaded for the life of the process, and unloaded before OpenSSL's own cleanup.
            static OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
            // Loading a provider explicitly turns off OpenSSL's automatic fallback to the default
            // one, so without this line the ordinary algorithms could become unavailable after the
            // legacy load.
            static OSSL_PROVIDER* standard = OSSL_PROVIDER_load(nullptr, "default");
            std::atexit([] {
                if (legacy) OSSL_PROVIDER_unload(legacy);
                if (standard) OSSL_PROVIDER_unload(standard);
            });
        });
        if (!parse(&rawKey, &rawCert, &chain)) throw TLSError(lastError("cannot read the PKCS#12 identity"));
    }
    KeyPtr key(rawKey);
    X509Ptr cert(rawCert);
    auto ctx = newServerContext();
    // A bundle can parse well and still lack a key or a certificate, which leaves the pointer
    // null; both are tested before use.
    bool ok = key && cert && SSL_CTX_use_certificate(ctx.get(), cert.get()) == 1 &&
              SSL_CTX_use_PrivateKey(ctx.get(), key.get()) == 1;
    if (ok && chain) {
        while (sk_X509_num(chain) > 0) {
            // Shifting takes the certificate off the stack, so the stack's cleanup below cannot
            // free one the context now owns.
            X509* extra = sk_X509_shift(chain);
            if (SSL_CTX_add0_chain_cert(ctx.get(), extra) != 1) {
                X509_free(extra);
                ok = false;
                break;
            }
        }
    }
    // Frees what a refused certificate left behind in the stack; a null chain is accepted.
    sk_X509_pop_free(chain, X509_free);
    if (!ok) throw TLSError(lastError("the PKCS#12 identity has no usable certificate and key"));
    finish(ctx.get());
    return std::shared_ptr<TLSContext>(new TLSContext(ctx.release()));
}

// Drops this object's reference only; OpenSSL counts references, and each SSL made from the
// context holds its own.
TLSContext::~TLSContext() {
    SSL_CTX_free(static_cast<SSL_CTX*>(context_));
}

} // namespace loftsound
