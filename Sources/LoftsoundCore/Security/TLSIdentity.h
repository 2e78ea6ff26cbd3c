#pragma once

#include <memory>
#include <string>

// OpenSSL's own structure names, declared here so that this header needs no OpenSSL header.
struct evp_pkey_st;
struct x509_st;
struct stack_st_X509;

namespace loftsound {

// The HTTPS listener's identity: the leaf's private key and certificate, with the certificates of
// the chain (our CA). Immutable once made; copies share the same objects and may be read from any
// thread.
class TLSIdentity {
public:
    TLSIdentity() = default; // empty: no identity
    // Takes over the three objects (as PKCS12_parse returns them). `chain` may be null.
    TLSIdentity(evp_pkey_st* privateKey, x509_st* certificate, stack_st_X509* chain);

    explicit operator bool() const { return impl_ != nullptr; }

    // PEM texts, as a TLS context loads them from memory.
    std::string certificatePEM() const;      // the leaf certificate
    std::string chainPEM() const;            // the chain certificates (the CA), leaf excluded
    std::string certificateChainPEM() const; // leaf first, then the chain
    std::string privateKeyPEM() const;       // unencrypted PKCS#8: keep it in memory, never log it

    // The OpenSSL objects themselves, owned by this identity (callers that keep them take a reference).
    evp_pkey_st* privateKey() const;
    x509_st* certificate() const;
    stack_st_X509* chain() const;

private:
    struct Impl;
    std::shared_ptr<const Impl> impl_;
};

} // namespace loftsound
