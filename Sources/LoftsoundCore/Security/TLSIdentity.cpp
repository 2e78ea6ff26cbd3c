/*
 * Owns one OpenSSL key, certificate and chain behind a shared pointer and turns them into PEM text
 * on request. Copies of an identity share one Impl, so the objects are freed when the last copy
 * goes. An empty identity yields empty strings and null pointers.
 */
#include "LoftsoundCore/Security/TLSIdentity.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <stdexcept>

namespace loftsound {

struct TLSIdentity::Impl {
    EVP_PKEY* key = nullptr;
    X509* certificate = nullptr;
    STACK_OF(X509) * chain = nullptr;

    // OpenSSL's free functions accept null, so an absent chain needs no check. The chain is freed
    // with its certificates, not just the stack.
    ~Impl() {
        EVP_PKEY_free(key);
        X509_free(certificate);
        sk_X509_pop_free(chain, X509_free);
    }
};

namespace {

template <typename Write> std::string pem(Write write) {
    BIO* bio = BIO_new(BIO_s_mem());
    if (bio == nullptr) throw std::bad_alloc();
    if (!write(bio)) {
        BIO_free(bio);
        throw std::runtime_error("PEM encoding failed");
    }
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    // The data belongs to the BIO and has no terminating zero, so it is copied by length before
    // the BIO is freed.
    std::string text(data, static_cast<size_t>(length));
    BIO_free(bio);
    return text;
}

} // namespace

TLSIdentity::TLSIdentity(evp_pkey_st* privateKey, x509_st* certificate, stack_st_X509* chain) {
    auto impl = std::make_shared<Impl>();
    impl->key = privateKey;
    impl->certificate = certificate;
    impl->chain = chain;
    impl_ = std::move(impl);
}

std::string TLSIdentity::certificatePEM() const {
    if (!impl_) return {};
    return pem([&](BIO* bio) { return PEM_write_bio_X509(bio, impl_->certificate) == 1; });
}

std::string TLSIdentity::chainPEM() const {
    if (!impl_ || impl_->chain == nullptr) return {};
    return pem([&](BIO* bio) {
        for (int i = 0; i < sk_X509_num(impl_->chain); ++i)
            if (PEM_write_bio_X509(bio, sk_X509_value(impl_->chain, i)) != 1) return false;
        return true;
    });
}

// With one CA in the chain this gives two PEM blocks; without a chain, the leaf's alone.
std::string TLSIdentity::certificateChainPEM() const {
    return certificatePEM() + chainPEM();
}

std::string TLSIdentity::privateKeyPEM() const {
    if (!impl_) return {};
    return pem([&](BIO* bio) {
        // The null cipher leaves the key unencrypted, so no passphrase is asked for.
        return PEM_write_bio_PrivateKey(bio, impl_->key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    });
}

evp_pkey_st* TLSIdentity::privateKey() const {
    return impl_ ? impl_->key : nullptr;
}

x509_st* TLSIdentity::certificate() const {
    return impl_ ? impl_->certificate : nullptr;
}

stack_st_X509* TLSIdentity::chain() const {
    return impl_ ? impl_->chain : nullptr;
}

} // namespace loftsound
